#pragma once

// The control connection of a session: its socket and reply reader, and the exchange of
// one command line and its reply within a bound. The session and the store share it.

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "base/use_tuple.hpp"
#include "ftp/ftp_client.hpp"
#include "ftp/ftp_reply.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kestrum::ftp {

// Whether a reply wait asks the socket again for a short while before it sleeps in the
// reactor. A server on this machine or across a fast link answers within tens of
// microseconds, about as long as a sleeping thread takes to be woken, and a small file's
// store waits for five or six replies in a row. One wait spins for at most the window in
// all, however its bytes arrive, and only a reply completed within it is caught: one still
// partial when the window ends is missed, like one of which nothing came. A miss makes the
// next waits sleep at once, twice as many after each miss in a row, so that a slow link,
// or a server that drips its replies, costs one short spin now and then.
class ReplySpin {
public:
    static constexpr std::chrono::microseconds kWindow { 100 };
    static constexpr unsigned kMostSkipped = 64;
    // A reply that still comes in pieces after the spin is read at most this often: each
    // wake-up of the thread costs more than a dripped byte or two is worth.
    static constexpr std::chrono::milliseconds kPiecePause { 1 };

    // Whether this wait spins; a wait that is skipped counts down the skips.
    bool should_spin()
    {
        if (skip_ == 0)
            return true;
        --skip_;
        return false;
    }
    void caught() { backoff_ = 0; }
    void missed()
    {
        backoff_ = std::min(backoff_ * 2 + 1, kMostSkipped);
        skip_ = backoff_;
    }

private:
    // The waits skipped after the last miss: 0 once a reply was caught, else 1, 3, 7, ...
    unsigned backoff_ = 0;
    // Those of them still to come.
    unsigned skip_ = 0;
};

struct FtpClient::Control {
    // The socket is put in non-blocking mode, so that a line or reply that can move at once
    // does so without a wait.
    explicit Control(asio::ip::tcp::socket s)
        : socket(std::move(s))
        , watchdog(socket.get_executor())
    {
        boost::system::error_code ec;
        socket.non_blocking(true, ec);
        auto endpoint = socket.remote_endpoint(ec);
        if (!ec)
            peer = endpoint;
    }
    asio::ip::tcp::socket socket;
    // The server's address, where every data connection goes.
    std::optional<asio::ip::tcp::endpoint> peer;
    FtpReplyReader reader;
    // Whether the line about a PASV reply naming another host was written in this session.
    bool noted_other_pasv_host = false;
    ReplySpin spin;
    // The connection's one watchdog: each reply wait and each command line moves the
    // deadline on, and the timer is set again only when it comes due before the deadline
    // (see guarded()), as the data connection's stall watch does.
    asio::steady_timer watchdog;
    std::chrono::steady_clock::time_point deadline;
};

}

namespace kestrum::ftp::control {

using Clock = std::chrono::steady_clock;

inline constexpr std::string_view kInvalidSyntax = "Response contains an invalid syntax";
inline constexpr std::string_view kLineBreakInArgument = "Invalid argument: contains CR or LF";

// Waits for `op` until `deadline`; nullopt when the deadline came first (the operation is
// then cancelled). For the single waits before a control connection exists and of a data
// connection's connect; the control connection's waits go through its watchdog.
template<typename T> asio::awaitable<std::optional<T>> until(asio::awaitable<T> op, Clock::time_point deadline)
{
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto result = co_await (std::move(op) || timer.async_wait(use_tuple));
    if (result.index() == 0)
        co_return std::move(std::get<0>(result));
    co_return std::nullopt;
}

// Ends when the connection's deadline has passed.
asio::awaitable<void> watch_deadline(FtpClient::Control& c);

// Waits for `op` on the connection until its deadline; nullopt when the deadline came first
// (the operation is then cancelled).
template<typename T> asio::awaitable<std::optional<T>> guarded(FtpClient::Control& c, asio::awaitable<T> op)
{
    using namespace asio::experimental::awaitable_operators;
    auto result = co_await (std::move(op) || watch_deadline(c));
    if (result.index() == 0)
        co_return std::move(std::get<0>(result));
    co_return std::nullopt;
}

std::string connection_error(boost::system::error_code ec);

// The reply codes a step accepts (one or two; GCC cannot copy an initializer_list into a
// coroutine frame).
struct Accepted {
    int first;
    int second = -1;
    bool has(int code) const { return code == first || code == second; }
};

[[nodiscard]] asio::awaitable<Result<FtpReply>> read_reply(FtpClient::Control& c, std::chrono::milliseconds bound);

// One command line: the verb, a space and the argument when there is one, CR LF. An
// argument with a line break is refused before anything is written.
[[nodiscard]] asio::awaitable<Status> send_line(FtpClient::Control& c, std::string_view verb,
    std::optional<std::string_view> argument, std::chrono::milliseconds bound);

// The next reply, failing with "Invalid response: [code] text" unless its code is accepted.
[[nodiscard]] asio::awaitable<Result<FtpReply>> expect_reply(
    FtpClient::Control& c, Accepted accepted, std::chrono::milliseconds bound);

// A command line and its reply.
[[nodiscard]] asio::awaitable<Result<FtpReply>> command(FtpClient::Control& c, std::string_view verb,
    std::optional<std::string_view> argument, Accepted accepted, std::chrono::milliseconds bound);

}
