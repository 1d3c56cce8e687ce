#include "ftp/ftp_io_thread.hpp"

#include "base/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <thread>

namespace {

using namespace kestrum;

// The FTP sessions' I/O thread, started on first use. Never destroyed: a session still
// running at exit is abandoned, like the tasks of the shared runtime.
asio::io_context& ftp_io()
{
    static auto* io = [] {
        auto* context = new asio::io_context(1);
        std::thread([context] {
            auto guard = asio::make_work_guard(*context);
            context->run();
        }).detach();
        return context;
    }();
    return *io;
}

}

namespace kestrum {

asio::awaitable<Result<std::string>> on_ftp_runtime(asio::awaitable<Result<std::string>> task)
{
    co_return co_await asio::co_spawn(ftp_io(), std::move(task), asio::use_awaitable);
}

}
