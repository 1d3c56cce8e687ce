#include "ftp/ftp_control.hpp"

#include "base/device_address.hpp"
#include "base/log.hpp"
#include "base/use_tuple.hpp"

#include <boost/asio/write.hpp>

#include <array>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <tuple>
#include <utility>

namespace kestrum::ftp::control {

std::string connection_error(boost::system::error_code ec) { return connection_error_text(ec.message()); }

void close_quietly(asio::ip::tcp::socket& socket)
{
    boost::system::error_code ignored;
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

std::optional<std::string_view> refused_argument(std::string_view argument)
{
    if (argument.find_first_of("\r\n") != std::string_view::npos)
        return "Invalid argument: contains CR or LF";
    if (argument.find('\0') != std::string_view::npos)
        return "Invalid argument: contains NUL";
    return std::nullopt;
}

}

namespace {

using namespace kestrum;
using namespace kestrum::ftp;
using namespace kestrum::ftp::control;
using tcp = asio::ip::tcp;

std::string invalid_response(FtpReply const& reply)
{
    return "Invalid response: [" + std::to_string(reply.code) + "] " + reply.text;
}

std::unexpected<ExchangeError> exchange_fail(std::string text, int reply_code = 0)
{
    return std::unexpected(ExchangeError { std::move(text), reply_code });
}

// A preliminary reply (150) is followed by nothing from us on this connection, so its
// acknowledgement would wait for the delayed-ACK timer, and a server that batches small
// writes (Nagle) then holds the final reply back for that long on every file. Acknowledging
// at once keeps the final reply moving; after any other reply our next command carries the
// acknowledgement.
void acknowledge_at_once(tcp::socket& socket)
{
    int quick = 1;
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_QUICKACK, &quick, sizeof quick);
}

}

namespace kestrum::ftp {

FtpClient::Control::Control(asio::any_io_executor executor)
    : socket(executor)
    , deadline(executor)
{
}

asio::awaitable<Status> FtpClient::Control::open(FtpLogin const& login, std::chrono::milliseconds limit)
{
    // Only an address or a plain host name is resolved: other text could carry a port or
    // more into the address, and is treated as a host that cannot be reached.
    if (!is_device_host(login.host))
        co_return fail("not an address or a host name");
    deadline.set(limit);
    tcp::resolver resolver(socket.get_executor());
    auto resolved = co_await deadline.guard(
        resolver.async_resolve(login.host, std::to_string(login.port), tcp::resolver::flags(), use_tuple));
    if (!resolved)
        co_return fail(connection_error(asio::error::timed_out));
    auto& [resolve_error, results] = *resolved;
    if (resolve_error)
        co_return fail(connection_error(resolve_error));
    if (results.empty())
        co_return fail("could not resolve to any addresses");
    boost::system::error_code ec;
    for (auto const& entry : results) {
        // A failed attempt leaves the socket open; the next connect opens it afresh.
        socket.close(ec);
        auto connected = co_await deadline.guard(socket.async_connect(entry.endpoint(), use_tuple));
        if (!connected)
            co_return fail(connection_error(asio::error::timed_out));
        std::tie(ec) = *connected;
        if (!ec)
            break;
    }
    if (ec)
        co_return fail(connection_error(ec));
    // Command lines are small and each waits for its reply; Nagle's delay would only hold
    // them back.
    socket.set_option(tcp::no_delay(true), ec);
    socket.non_blocking(true, ec);
    auto endpoint = socket.remote_endpoint(ec);
    if (!ec)
        peer_ = endpoint;
    co_return Status {};
}

asio::awaitable<Result<FtpReply>> FtpClient::Control::read_reply(std::chrono::milliseconds limit)
{
    deadline.set(limit);
    SpinningRead read(spin_);
    // Whether part of this reply came already.
    bool partial = false;
    std::array<char, 4096> buffer;
    for (;;) {
        FtpReply reply;
        switch (reader_.poll(reply)) {
        case FtpReplyReader::State::Complete:
            read.completed();
            if (reply.code < 200)
                acknowledge_at_once(socket);
            co_return reply;
        case FtpReplyReader::State::Invalid:
            co_return fail(std::string(kInvalidSyntax));
        case FtpReplyReader::State::NeedMore:
            break;
        }
        auto n = co_await read_more(read, partial, asio::buffer(buffer));
        if (!n)
            co_return fail(std::move(n.error()));
        reader_.feed(std::string_view(buffer.data(), *n));
        partial = true;
    }
}

asio::awaitable<Result<std::size_t>> FtpClient::Control::read_more(
    SpinningRead& read, bool partial, asio::mutable_buffer buffer)
{
    // The reply is often there already (the 150 that the data connection waited for), and a
    // fast server's next one comes within the spin window.
    boost::system::error_code ec;
    std::size_t n = read.read_some(socket, buffer, ec);
    if (ec == asio::error::would_block && partial && read.over()) {
        // The reply comes in pieces: let more of them gather before the next read.
        co_await deadline.sleep(ReplySpin::kPiecePause);
        n = socket.read_some(buffer, ec);
    }
    if (ec == asio::error::would_block) {
        auto waited = co_await deadline.guard(socket.async_read_some(buffer, use_tuple));
        if (!waited)
            co_return fail(connection_error(asio::error::timed_out));
        std::tie(ec, n) = *waited;
    }
    if (ec)
        co_return fail(connection_error(ec));
    co_return n;
}

asio::awaitable<Status> FtpClient::Control::send_line(
    std::string_view verb, std::optional<std::string_view> argument, std::chrono::milliseconds limit)
{
    if (argument)
        if (auto refused = refused_argument(*argument))
            co_return fail(std::string(*refused));
    std::string line(verb);
    if (argument) {
        line += ' ';
        line += *argument;
    }
    line += "\r\n";
    // A command line nearly always fits the socket's buffer at once; only the rest waits.
    boost::system::error_code ec;
    std::size_t at = socket.write_some(asio::buffer(line), ec);
    if (ec && ec != asio::error::would_block)
        co_return fail(connection_error(ec));
    if (at == line.size())
        co_return Status {};
    auto written = co_await deadline.within(
        limit, asio::async_write(socket, asio::buffer(line.data() + at, line.size() - at), use_tuple));
    if (!written)
        co_return fail(connection_error(asio::error::timed_out));
    if (auto [write_error, n] = *written; write_error)
        co_return fail(connection_error(write_error));
    co_return Status {};
}

asio::awaitable<ExchangeResult<FtpReply>> FtpClient::Control::expect_reply(
    Accepted accepted, std::chrono::milliseconds limit)
{
    auto reply = co_await read_reply(limit);
    if (!reply)
        co_return exchange_fail(std::move(reply.error()));
    if (!accepted.has(reply->code))
        co_return exchange_fail(invalid_response(*reply), reply->code);
    co_return std::move(*reply);
}

asio::awaitable<ExchangeResult<FtpReply>> FtpClient::Control::command(
    std::string_view verb, std::optional<std::string_view> argument, Accepted accepted, std::chrono::milliseconds limit)
{
    auto sent = co_await send_line(verb, argument, limit);
    if (!sent)
        co_return exchange_fail(std::move(sent.error()));
    co_return co_await expect_reply(accepted, limit);
}

// The data connection goes to the control connection's peer with the port of the reply, as
// mainstream clients do: a reply naming another host (another machine, 0.0.0.0, or this
// machine's own services) must not redirect the user's file, and a server behind NAT that
// names its inner address still works. A differing address is noted once per session.
Result<tcp::endpoint> FtpClient::Control::data_endpoint(PassiveAddress const& named)
{
    if (!peer_) {
        boost::system::error_code ec;
        auto endpoint = socket.remote_endpoint(ec);
        if (ec)
            return fail(connection_error(ec));
        peer_ = endpoint;
    }
    auto address = peer_->address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    if (address.to_string() != named.host && !noted_other_pasv_host_) {
        noted_other_pasv_host_ = true;
        log::diagnostic("[FTP] PASV reply names " + named.host + "; the data connection goes to the server's address "
            + address.to_string());
    }
    return tcp::endpoint(peer_->address(), named.port);
}

}
