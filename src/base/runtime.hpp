#pragma once

// The program's one asynchronous runtime: an io_context run by several worker threads,
// and a separate pool for blocking work (file walks, tag reading, the long UDP receive).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <type_traits>

namespace asio = boost::asio;

namespace kestrum::runtime {

// Both are started on first use and live until the process ends.
asio::io_context& io();
asio::thread_pool& blocking_pool();

// Runs `task` on the runtime; nobody waits for it and nothing cancels it.
void spawn(asio::awaitable<void> task);

// Runs `fn` on the blocking pool and resumes the caller on its own executor with the result.
template<typename F> asio::awaitable<std::invoke_result_t<F&>> blocking(F fn)
{
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
        co_await asio::co_spawn(
            blocking_pool(),
            [&]() -> asio::awaitable<void> {
                fn();
                co_return;
            },
            asio::use_awaitable);
    } else {
        // The result travels through an optional so that R needs no default constructor.
        std::optional<R> result;
        co_await asio::co_spawn(
            blocking_pool(),
            [&]() -> asio::awaitable<void> {
                result.emplace(fn());
                co_return;
            },
            asio::use_awaitable);
        co_return std::move(*result);
    }
}

}
