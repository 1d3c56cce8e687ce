// The session's store of one file: PASV, STOR, the passive data connection and the replies.

#include "ftp/ftp_client.hpp"

#include "base/use_tuple.hpp"
#include "ftp/ftp_control.hpp"
#include "ftp/ftp_pasv.hpp"

#include <boost/asio/this_coro.hpp>

#include <cerrno>
#include <sys/socket.h>

namespace {

using namespace kestrum;
using namespace kestrum::ftp;
using namespace kestrum::ftp::control;
using tcp = asio::ip::tcp;

// The whole of a buffer that is already in memory, in one piece.
class SpanSource final : public FtpSource {
public:
    explicit SpanSource(std::span<char const> bytes)
        : bytes_(bytes)
    {
    }
    Result<std::span<char const>> next() override { return std::exchange(bytes_, {}); }

private:
    std::span<char const> bytes_;
};

boost::system::error_code errno_code(int error) { return { error, boost::system::system_category() }; }

// Sends what the source gives until the socket is full or the source is done; `pending`
// keeps what the socket did not take. True when everything went out.
[[nodiscard]] Result<bool> send_ready(tcp::socket& socket, FtpSource& source, std::span<char const>& pending)
{
    for (;;) {
        if (pending.empty()) {
            auto next = source.next();
            if (!next)
                return fail(std::move(next.error()));
            if (next->empty())
                return true;
            pending = *next;
        }
        ssize_t n = ::send(socket.native_handle(), pending.data(), pending.size(), MSG_NOSIGNAL);
        if (n > 0) {
            pending = pending.subspan(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return false;
        return fail(connection_error(errno_code(n < 0 ? errno : EPIPE)));
    }
}

// Sends the rest, waiting for room whenever the socket is full. Each time the socket has
// room again it took bytes, so the deadline moves on by `stall_limit`: the transfer fails
// only when no byte has gone out for that long.
[[nodiscard]] asio::awaitable<Status> pump(tcp::socket& socket, FtpSource& source, std::span<char const> pending,
    Deadline& deadline, std::chrono::milliseconds stall_limit)
{
    for (;;) {
        auto [wait_error] = co_await socket.async_wait(tcp::socket::wait_write, use_tuple);
        if (wait_error)
            co_return fail(connection_error(wait_error));
        deadline.set(stall_limit);
        auto done = send_ready(socket, source, pending);
        if (!done)
            co_return fail(std::move(done.error()));
        if (*done)
            co_return Status {};
    }
}

// Connects the data connection within `limit`.
[[nodiscard]] asio::awaitable<Status> open_data(
    tcp::socket& socket, tcp::endpoint endpoint, Deadline& deadline, std::chrono::milliseconds limit)
{
    auto opened = co_await deadline.within(limit, socket.async_connect(endpoint, use_tuple));
    if (!opened)
        co_return fail(connection_error(asio::error::timed_out));
    if (auto [connect_error] = *opened; connect_error)
        co_return fail(connection_error(connect_error));
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    co_return Status {};
}

// Sends the whole file on the data connection. A small file fits the socket's buffer at
// once; only a file that fills it waits, against the deadline.
[[nodiscard]] asio::awaitable<Status> send_file(
    tcp::socket& socket, FtpSource& source, Deadline& deadline, std::chrono::milliseconds stall_limit)
{
    boost::system::error_code ec;
    socket.non_blocking(true, ec);
    if (ec)
        co_return fail(connection_error(ec));
    std::span<char const> pending;
    auto done = send_ready(socket, source, pending);
    if (!done)
        co_return fail(std::move(done.error()));
    if (*done)
        co_return Status {};
    deadline.set(stall_limit);
    auto pumped = co_await deadline.guard(pump(socket, source, pending, deadline, stall_limit));
    if (!pumped)
        co_return fail(connection_error(asio::error::timed_out));
    co_return std::move(*pumped);
}

// Closes a data connection on every path out of the store.
struct DataConnection {
    tcp::socket socket;
    ~DataConnection() { close_quietly(socket); }
};

}

namespace kestrum::ftp {

asio::awaitable<FtpStatus> FtpClient::store_from(std::string_view remote_file, FtpSource& source)
{
    if (!connected())
        co_return ftp_fail(kNotConnected);
    auto& control = *control_;
    auto const& t = timeouts_;
    // Refused before PASV, so that nothing of this store reaches the wire.
    if (auto refused = refused_argument(remote_file))
        co_return ftp_fail(kFailedToUpload, std::string(*refused));

    auto pasv = co_await control.command("PASV", std::nullopt, { 227 }, t.reply);
    if (!pasv)
        co_return ftp_fail(kFailedToUpload, std::move(pasv.error().text));
    auto address = parse_pasv_group(pasv->text);
    if (!address)
        co_return ftp_fail(kFailedToUpload, "Invalid PASV reply: " + pasv->text);

    auto sent = co_await control.send_line("STOR", remote_file, t.reply);
    if (!sent)
        co_return ftp_fail(kFailedToUpload, std::move(sent.error()));

    auto endpoint = control.data_endpoint(*address);
    if (!endpoint)
        co_return ftp_fail(kFailedToUpload, std::move(endpoint.error()));
    DataConnection data { tcp::socket(co_await asio::this_coro::executor) };
    auto opened = co_await open_data(data.socket, *endpoint, control.deadline, t.data_connect);
    if (!opened)
        co_return ftp_fail(kFailedToUpload, std::move(opened.error()));

    auto preliminary = co_await control.expect_reply({ 125, 150 }, t.reply);
    if (!preliminary)
        co_return ftp_fail(kFailedToUpload, std::move(preliminary.error().text));

    auto written = co_await send_file(data.socket, source, control.deadline, t.data_write);
    if (!written)
        co_return ftp_fail(kFailedToUpload, std::move(written.error()));
    // Closing the data connection marks the end of the file.
    boost::system::error_code ec;
    data.socket.shutdown(tcp::socket::shutdown_send, ec);
    data.socket.close(ec);

    auto final_reply = co_await control.expect_reply({ 226, 250 }, t.reply);
    if (!final_reply)
        co_return ftp_fail(kFailedToUpload, std::move(final_reply.error().text));
    co_return FtpStatus {};
}

asio::awaitable<FtpStatus> FtpClient::store(std::string_view remote_file, std::span<char const> bytes)
{
    SpanSource source(bytes);
    co_return co_await store_from(remote_file, source);
}

}
