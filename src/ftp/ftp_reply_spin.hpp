#pragma once

// Asking the control connection again for a reply that is not there yet, before the reply
// wait sleeps in the reactor.

#include "base/runtime.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>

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

// One reply wait's reads without sleeping. The first read that finds nothing asks the
// session's ReplySpin whether this wait spins; a spinning wait asks the socket again until
// its window ends, and the window is not opened again for the same wait. The reply wait
// calls `completed` when its reply is whole, so that the spin counts as caught or missed.
class SpinningRead {
public:
    explicit SpinningRead(ReplySpin& spin)
        : spin_(spin)
    {
    }

    // Reads what the socket holds, spinning while the window is open; `ec` is would_block
    // when nothing came.
    std::size_t read_some(asio::ip::tcp::socket& socket, asio::mutable_buffer buffer, boost::system::error_code& ec);

    // The reply is whole: caught, when it came while the window was open.
    void completed()
    {
        if (state_ == State::Spinning)
            spin_.caught();
    }

    // Whether the window is shut for this wait (missed or skipped): a reply still arriving
    // in pieces then waits for its pieces to gather.
    bool over() const { return state_ == State::Over; }

private:
    // Not asked yet, spinning until `end_`, or over.
    enum class State { NotAsked, Spinning, Over };

    ReplySpin& spin_;
    State state_ = State::NotAsked;
    std::chrono::steady_clock::time_point end_;
};

}
