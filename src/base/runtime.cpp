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
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace kestrum::runtime {

namespace {

    using Guard = asio::executor_work_guard<asio::io_context::executor_type>;

    // Threads start as jobs need them, so that a command that never blocks, or blocks once,
    // pays for no idle threads. The cap keeps a burst of file work to a bounded number of
    // threads; the jobs beyond it wait for one of them.
    class BlockingPool {
    public:
        ~BlockingPool()
        {
            guard_.reset();
            io_.stop();
            for (auto& t : threads_)
                t.join();
        }

        void post(std::move_only_function<void()> job)
        {
            {
                std::lock_guard lock(mutex_);
                ++outstanding_;
                if (outstanding_ > threads_.size() && threads_.size() < kBlockingThreads)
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
            return threads_.size();
        }

    private:
        // Called with the mutex held.
        void start_thread()
        {
            try {
                threads_.emplace_back([this] { io_.run(); });
            } catch (std::system_error const&) {
                // The threads already running take the job in turn; with none at all it waits
                // for the next job's attempt.
            }
        }

        asio::io_context io_;
        std::optional<Guard> guard_ { io_.get_executor() };
        std::mutex mutex_;
        std::size_t outstanding_ = 0;
        std::vector<std::thread> threads_;
    };

}

struct IoThread::State {
    asio::io_context io { 1 };
    std::optional<Guard> guard { io.get_executor() };
    std::thread thread { [this] { io.run(); } };
};

IoThread::IoThread()
    : state_(std::make_unique<State>())
{
}

IoThread::~IoThread()
{
    state_->guard.reset();
    state_->io.stop();
    state_->thread.join();
}

asio::io_context& IoThread::io() { return state_->io; }

struct Runtime::State {
    asio::io_context io;
    std::optional<Guard> guard { io.get_executor() };
    std::vector<std::thread> workers;
    BlockingPool pool;

    State()
    {
        unsigned n = std::max(4u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < n; ++i)
            workers.emplace_back([this] { io.run(); });
    }
    ~State()
    {
        guard.reset();
        io.stop();
        for (auto& t : workers)
            t.join();
    }
};

Runtime::Runtime()
    : state_(std::make_unique<State>())
{
}

Runtime::~Runtime() = default;

asio::io_context& Runtime::io() { return state_->io; }

void Runtime::post_blocking(std::move_only_function<void()> job) { state_->pool.post(std::move(job)); }

std::size_t Runtime::blocking_threads() { return state_->pool.threads(); }

void Runtime::spawn(asio::awaitable<void> task) { asio::co_spawn(state_->io, std::move(task), asio::detached); }

asio::awaitable<void> Runtime::run_blocking(std::move_only_function<void()> job)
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
