#pragma once

// The one deadline of an FTP session, which every network wait of the session runs against.

#include "base/runtime.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <optional>
#include <utility>
#include <variant>

namespace kestrum::ftp {

// One moving deadline and the one timer that watches it. Each wait sets the deadline to its
// own limit from now before it starts, and a wait that makes progress (a data connection
// taking bytes) moves it on while it runs; the timer is set again only when it comes due
// before the deadline, so moving the deadline costs no timer operation.
class Deadline {
public:
    using Clock = std::chrono::steady_clock;

    explicit Deadline(asio::any_io_executor executor)
        : timer_(std::move(executor))
    {
    }

    // Puts the deadline `limit` from now.
    void set(std::chrono::milliseconds limit) { at_ = Clock::now() + limit; }

    // Waits for `op` until the deadline; nullopt when the deadline came first (the operation
    // is then cancelled). `op` may move the deadline on while it runs.
    template<typename T> asio::awaitable<std::optional<T>> guard(asio::awaitable<T> op)
    {
        using namespace asio::experimental::awaitable_operators;
        auto result = co_await (std::move(op) || passed());
        if (result.index() == 0)
            co_return std::move(std::get<0>(result));
        co_return std::nullopt;
    }

    // Sets the deadline `limit` from now and waits for `op` until then.
    template<typename T>
    asio::awaitable<std::optional<T>> within(std::chrono::milliseconds limit, asio::awaitable<T> op)
    {
        set(limit);
        return guard(std::move(op));
    }

    // Sleeps for `pause`, or until the deadline when that comes first. The timer serves as
    // the pause; the next guarded wait sets it again.
    asio::awaitable<void> sleep(std::chrono::milliseconds pause);

private:
    // Ends when the deadline has passed.
    asio::awaitable<void> passed();

    asio::steady_timer timer_;
    Clock::time_point at_;
};

}
