/*
 * Hands a task to the FTP sessions' I/O context, suspends the caller until it finishes there, and
 * passes its result back unchanged.
 */
#include "ftp/ftp_io_thread.hpp"

#include "base/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrum::ftp {

asio::awaitable<Result<std::string>> on_io_thread(Context const& context, asio::awaitable<Result<std::string>> task)
{
    co_return co_await asio::co_spawn(context.ftp_io->io(), std::move(task), asio::use_awaitable);
}

}
