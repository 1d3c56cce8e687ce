#include "base/runtime.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <mutex>
#include <system_error>
#include <thread>

namespace kestrum::runtime {

namespace {

    struct Workers {
        asio::io_context io;
        asio::executor_work_guard<asio::io_context::executor_type> guard { io.get_executor() };

        Workers()
        {
            unsigned n = std::max(4u, std::thread::hardware_concurrency());
            for (unsigned i = 0; i < n; ++i)
                std::thread([this] { io.run(); }).detach();
        }
    };

    // Threads start as jobs need them, so that a command that never blocks, or blocks once,
    // pays for no idle threads. Several discovery runs used to hold threads for minutes; no
    // job holds one for long now, but the cap keeps a burst of file work bounded.
    class BlockingPool {
    public:
        void post(std::move_only_function<void()> job)
        {
            {
                std::lock_guard lock(mutex_);
                ++outstanding_;
                if (outstanding_ > threads_ && threads_ < kBlockingThreads)
                    start_thread();
            }
            asio::post(io_, [this, job = std::move(job)]() mutable {
                job();
                std::lock_guard lock(mutex_);
                --outstanding_;
            });
        }

        std::size_t threads()
        {
            std::lock_guard lock(mutex_);
            return threads_;
        }

    private:
        // Called with the mutex held.
        void start_thread()
        {
            try {
                std::thread([this] { io_.run(); }).detach();
                ++threads_;
            } catch (std::system_error const&) {
                // The threads already running take the job in turn; with none at all it waits
                // for the next job's attempt.
            }
        }

        asio::io_context io_;
        asio::executor_work_guard<asio::io_context::executor_type> guard_ { io_.get_executor() };
        std::mutex mutex_;
        std::size_t outstanding_ = 0;
        std::size_t threads_ = 0;
    };

    // Never destroyed: tasks still running at exit are abandoned, not joined.
    Workers& workers()
    {
        static auto* w = new Workers;
        return *w;
    }

    BlockingPool& pool()
    {
        static auto* p = new BlockingPool;
        return *p;
    }

}

asio::io_context& io() { return workers().io; }

void post_blocking(std::move_only_function<void()> job) { pool().post(std::move(job)); }

std::size_t blocking_threads() { return pool().threads(); }

void spawn(asio::awaitable<void> task) { asio::co_spawn(io(), std::move(task), asio::detached); }

asio::awaitable<void> run_blocking(std::move_only_function<void()> job)
{
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [&](auto handler) {
            post_blocking([&job, handler = std::move(handler)]() mutable {
                job();
                // Back to the caller's executor; the caller's frame is only touched there.
                auto ex = asio::get_associated_executor(handler);
                asio::post(ex, std::move(handler));
            });
        },
        asio::use_awaitable);
}

}
