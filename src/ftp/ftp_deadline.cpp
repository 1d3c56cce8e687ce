#include "ftp/ftp_deadline.hpp"

#include "base/use_tuple.hpp"

#include <algorithm>

namespace kestrum::ftp {

asio::awaitable<void> Deadline::passed()
{
    for (;;) {
        // The timer is set again when it came due before the deadline moved on, or when it
        // runs for a later deadline than this wait's; otherwise its running expiry serves.
        auto expiry = timer_.expiry();
        if (expiry > at_ || expiry <= Clock::now())
            timer_.expires_at(at_);
        auto [ec] = co_await timer_.async_wait(use_tuple);
        if (ec || Clock::now() >= at_)
            co_return;
    }
}

asio::awaitable<void> Deadline::sleep(std::chrono::milliseconds pause)
{
    timer_.expires_at(std::min(Clock::now() + pause, at_));
    co_await timer_.async_wait(use_tuple);
}

}
