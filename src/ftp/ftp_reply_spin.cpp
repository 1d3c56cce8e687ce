/*
 * Does one non-blocking read and, when nothing came, keeps asking the socket until the window ends
 * if the session's ReplySpin lets this wait spin.
 */
#include "ftp/ftp_reply_spin.hpp"

namespace kestrum::ftp {

std::size_t SpinningRead::read_some(
    asio::ip::tcp::socket& socket, asio::mutable_buffer buffer, boost::system::error_code& ec)
{
    using Clock = std::chrono::steady_clock;
    std::size_t n = socket.read_some(buffer, ec);
    if (ec != asio::error::would_block)
        return n;
    // Only the first empty read decides and sets the window, so later calls of the same wait reuse
    // them.
    if (state_ == State::NotAsked) {
        state_ = spin_.should_spin() ? State::Spinning : State::Over;
        end_ = Clock::now() + ReplySpin::kWindow;
    }
    if (state_ != State::Spinning)
        return n;
    while (ec == asio::error::would_block && Clock::now() < end_)
        n = socket.read_some(buffer, ec);
    if (ec == asio::error::would_block) {
        spin_.missed();
        state_ = State::Over;
    }
    return n;
}

}
