#include "base/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>

#include <algorithm>
#include <thread>

namespace kestrum::runtime {

namespace {

    struct Runtime {
        asio::io_context io;
        asio::executor_work_guard<asio::io_context::executor_type> guard { io.get_executor() };
        // Several discovery runs may each hold one pool thread for up to 180 s, so the pool is
        // sized well beyond the cores to keep file work moving.
        asio::thread_pool pool { 32 };

        Runtime()
        {
            unsigned n = std::max(4u, std::thread::hardware_concurrency());
            for (unsigned i = 0; i < n; ++i)
                std::thread([this] { io.run(); }).detach();
        }
    };

    Runtime& instance()
    {
        // Never destroyed: tasks still running at exit are abandoned, not joined.
        static auto* rt = new Runtime;
        return *rt;
    }

}

asio::io_context& io() { return instance().io; }
asio::thread_pool& blocking_pool() { return instance().pool; }

void spawn(asio::awaitable<void> task) { asio::co_spawn(io(), std::move(task), asio::detached); }

}
