#pragma once

// The asynchronous runtime: an io_context run by several worker threads, a separate pool
// for blocking work (file walks, tag reading, unpacking, removal), and single I/O threads
// for work whose completions should follow each other on one thread. The program builds
// one runtime at start and hands it on in its context (base/context.hpp).

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

namespace boost::asio {
class io_context;
}

namespace kestrum {

// The project's name for Asio; nothing is aliased in the global namespace of an includer.
namespace asio = boost::asio;

}

namespace kestrum::runtime {

// The most threads the pool for blocking work starts.
inline constexpr std::size_t kBlockingThreads = 32;

// An io_context run by one thread of its own. Neither it nor the runtime is copied: each
// owns its threads.
class IoThread {
public:
    IoThread();
    // Never called for the program's own: its sessions still running at exit are
    // abandoned, like the tasks of the runtime.
    ~IoThread();

    asio::io_context& io();

private:
    struct State;
    std::unique_ptr<State> state_;
};

class Runtime {
public:
    Runtime();
    ~Runtime();

    // The context the worker threads run.
    asio::io_context& io();

    // Runs `job` on the pool for blocking work. The pool starts a thread only when every
    // thread it has is busy, up to kBlockingThreads; further jobs wait their turn. Nothing is
    // started before the first job.
    void post_blocking(std::move_only_function<void()> job);

    // How many threads the pool has started so far.
    std::size_t blocking_threads();

    // Runs `task` on the workers; nobody waits for it and nothing cancels it.
    void spawn(asio::awaitable<void> task);

    // Runs `job` on the pool for blocking work and resumes the caller on its own executor
    // once it has run. The one place that suspends a task for the pool, so that each caller
    // of blocking() compiles a small coroutine instead of its own asynchronous operation.
    asio::awaitable<void> run_blocking(std::move_only_function<void()> job);

    // Runs `fn` on the blocking pool and resumes the caller on its own executor with the
    // result; an exception from `fn` is thrown in the caller.
    template<typename F> asio::awaitable<std::invoke_result_t<F&>> blocking(F fn)
    {
        using R = std::invoke_result_t<F&>;
        // The result travels through an optional so that R needs no default constructor.
        using Slot = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
        Slot result {};
        std::exception_ptr error;
        co_await run_blocking([&] {
            try {
                if constexpr (std::is_void_v<R>)
                    fn();
                else
                    result.emplace(fn());
            } catch (...) {
                error = std::current_exception();
            }
        });
        if (error)
            std::rethrow_exception(error);
        if constexpr (!std::is_void_v<R>)
            co_return std::move(*result);
    }

private:
    struct State;
    std::unique_ptr<State> state_;
};

}
