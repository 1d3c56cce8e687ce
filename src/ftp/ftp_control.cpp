#include "ftp/ftp_control.hpp"

#include <boost/asio/write.hpp>

#include <array>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <tuple>

namespace kestrum::ftp::control {

std::string connection_error(boost::system::error_code ec) { return connection_error_text(ec.message()); }

namespace {

    std::string invalid_response(FtpReply const& reply)
    {
        return "Invalid response: [" + std::to_string(reply.code) + "] " + reply.text;
    }

}

using tcp = asio::ip::tcp;

asio::awaitable<void> watch_deadline(FtpClient::Control& c)
{
    for (;;) {
        // The timer is set again when it came due before the deadline moved on, or when it
        // runs for a later deadline than this wait's; otherwise its running expiry serves.
        auto expiry = c.watchdog.expiry();
        if (expiry > c.deadline || expiry <= Clock::now())
            c.watchdog.expires_at(c.deadline);
        auto [ec] = co_await c.watchdog.async_wait(use_tuple);
        if (ec || Clock::now() >= c.deadline)
            co_return;
    }
}

asio::awaitable<Result<FtpReply>> read_reply(FtpClient::Control& c, std::chrono::milliseconds bound)
{
    c.deadline = Clock::now() + bound;
    // This wait's spin: not asked for yet, running until spin_end, or over.
    enum class Spin { NotAsked, Running, Over } spin = Spin::NotAsked;
    Clock::time_point spin_end;
    // Whether part of this reply came already.
    bool partial = false;
    std::array<char, 4096> buffer;
    for (;;) {
        FtpReply reply;
        switch (c.reader.poll(reply)) {
        case FtpReplyReader::State::Complete:
            if (spin == Spin::Running)
                c.spin.caught();
            if (reply.code < 200) {
                // A preliminary reply (150) is followed by nothing from us on this connection,
                // so its acknowledgement would wait for the delayed-ACK timer, and a server
                // that batches small writes (Nagle) then holds the final reply back for that
                // long on every file. Acknowledging at once keeps the final reply moving;
                // after any other reply our next command carries the acknowledgement.
                int quick = 1;
                ::setsockopt(c.socket.native_handle(), IPPROTO_TCP, TCP_QUICKACK, &quick, sizeof quick);
            }
            co_return reply;
        case FtpReplyReader::State::Invalid:
            co_return fail(std::string(kInvalidSyntax));
        case FtpReplyReader::State::NeedMore:
            break;
        }
        // The reply is often there already (the 150 that the data connection waited for),
        // and a fast server's next one comes within the spin window.
        boost::system::error_code ec;
        std::size_t n = c.socket.read_some(asio::buffer(buffer), ec);
        if (ec == asio::error::would_block && spin == Spin::NotAsked) {
            spin = c.spin.should_spin() ? Spin::Running : Spin::Over;
            spin_end = Clock::now() + ReplySpin::kWindow;
        }
        if (ec == asio::error::would_block && spin == Spin::Running) {
            while (ec == asio::error::would_block && Clock::now() < spin_end)
                n = c.socket.read_some(asio::buffer(buffer), ec);
            if (ec == asio::error::would_block) {
                c.spin.missed();
                spin = Spin::Over;
            }
        }
        if (ec == asio::error::would_block && partial && spin == Spin::Over) {
            // The reply comes in pieces: let more of them gather before the next read. The
            // watchdog's timer serves as the pause; the next guarded wait sets it again.
            c.watchdog.expires_at(std::min(Clock::now() + ReplySpin::kPiecePause, c.deadline));
            co_await c.watchdog.async_wait(use_tuple);
            n = c.socket.read_some(asio::buffer(buffer), ec);
        }
        if (ec == asio::error::would_block) {
            auto read = co_await guarded(c, c.socket.async_read_some(asio::buffer(buffer), use_tuple));
            if (!read)
                co_return fail(connection_error(asio::error::timed_out));
            std::tie(ec, n) = *read;
        }
        if (ec)
            co_return fail(connection_error(ec));
        c.reader.feed(std::string_view(buffer.data(), n));
        partial = true;
    }
}

asio::awaitable<Status> send_line(FtpClient::Control& c, std::string_view verb,
    std::optional<std::string_view> argument, std::chrono::milliseconds bound)
{
    // A line break inside an argument would smuggle a second command onto the wire.
    if (argument && argument->find_first_of("\r\n") != std::string_view::npos)
        co_return fail(std::string(kLineBreakInArgument));
    std::string line(verb);
    if (argument) {
        line += ' ';
        line += *argument;
    }
    line += "\r\n";
    // A command line nearly always fits the socket's buffer at once; only the rest waits.
    boost::system::error_code ec;
    std::size_t at = c.socket.write_some(asio::buffer(line), ec);
    if (ec && ec != asio::error::would_block)
        co_return fail(connection_error(ec));
    if (at == line.size())
        co_return Status {};
    c.deadline = Clock::now() + bound;
    auto written
        = co_await guarded(c, asio::async_write(c.socket, asio::buffer(line.data() + at, line.size() - at), use_tuple));
    if (!written)
        co_return fail(connection_error(asio::error::timed_out));
    if (auto [write_error, n] = *written; write_error)
        co_return fail(connection_error(write_error));
    co_return Status {};
}

asio::awaitable<Result<FtpReply>> expect_reply(
    FtpClient::Control& c, Accepted accepted, std::chrono::milliseconds bound)
{
    auto reply = co_await read_reply(c, bound);
    if (!reply)
        co_return fail(std::move(reply.error()));
    if (!accepted.has(reply->code))
        co_return fail(invalid_response(*reply));
    co_return std::move(*reply);
}

asio::awaitable<Result<FtpReply>> command(FtpClient::Control& c, std::string_view verb,
    std::optional<std::string_view> argument, Accepted accepted, std::chrono::milliseconds bound)
{
    auto sent = co_await send_line(c, verb, argument, bound);
    if (!sent)
        co_return fail(std::move(sent.error()));
    co_return co_await expect_reply(c, accepted, bound);
}

}
