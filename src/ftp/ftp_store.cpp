// The session's store of one file: PASV, STOR, the passive data connection and its stall
// watch, and the replies.

#include "ftp/ftp_client.hpp"

#include "base/log.hpp"
#include "ftp/ftp_control.hpp"
#include "ftp/ftp_pasv.hpp"

#include <cerrno>
#include <sys/socket.h>

namespace {

using namespace kestrum;
using namespace kestrum::ftp;
using namespace kestrum::ftp::control;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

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

// Sends the rest, waiting for room whenever the socket is full. The writes need no timer;
// `last_progress` tells the stall watch below when the socket last took bytes.
[[nodiscard]] asio::awaitable<Status> pump(
    tcp::socket& socket, FtpSource& source, std::span<char const> pending, Clock::time_point& last_progress)
{
    for (;;) {
        auto [wait_error] = co_await socket.async_wait(tcp::socket::wait_write, use_tuple);
        if (wait_error)
            co_return fail(connection_error(wait_error));
        last_progress = Clock::now();
        auto done = send_ready(socket, source, pending);
        if (!done)
            co_return fail(std::move(done.error()));
        if (*done)
            co_return Status {};
    }
}

// Ends when no byte has gone out for `bound`: one timer for the whole transfer, moved on
// only when it comes due, instead of one per write.
asio::awaitable<void> stall_watch(Clock::time_point const& last_progress, std::chrono::milliseconds bound)
{
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_at(last_progress + bound);
        auto [ec] = co_await timer.async_wait(use_tuple);
        if (ec || Clock::now() >= last_progress + bound)
            co_return;
    }
}

// The data connection goes to the control connection's peer with the port of the reply, as
// mainstream clients do: a reply naming another host (another machine, 0.0.0.0, or this
// machine's own services) must not redirect the user's file, and a server behind NAT that
// names its inner address still works. A differing address is noted once per session.
[[nodiscard]] Result<tcp::endpoint> data_endpoint(FtpClient::Control& control, PassiveAddress const& named)
{
    if (!control.peer) {
        boost::system::error_code ec;
        auto endpoint = control.socket.remote_endpoint(ec);
        if (ec)
            return fail(connection_error(ec));
        control.peer = endpoint;
    }
    auto peer = *control.peer;
    auto address = peer.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    if (address.to_string() != named.host && !control.noted_other_pasv_host) {
        control.noted_other_pasv_host = true;
        log::diagnostic("[FTP] PASV reply names " + named.host + "; the data connection goes to the server's address "
            + address.to_string());
    }
    return tcp::endpoint(peer.address(), named.port);
}

// Closes a data connection on every path out of the store.
struct DataConnection {
    tcp::socket socket;
    ~DataConnection()
    {
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }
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
    if (remote_file.find_first_of("\r\n") != std::string_view::npos)
        co_return ftp_fail(kFailedToUpload, std::string(kLineBreakInArgument));

    auto pasv = co_await command(control, "PASV", std::nullopt, { 227 }, t.reply);
    if (!pasv)
        co_return ftp_fail(kFailedToUpload, std::move(pasv.error()));
    auto address = parse_pasv_group(pasv->text);
    if (!address)
        co_return ftp_fail(kFailedToUpload, "Invalid PASV reply: " + pasv->text);

    auto sent = co_await send_line(control, "STOR", remote_file, t.reply);
    if (!sent)
        co_return ftp_fail(kFailedToUpload, std::move(sent.error()));

    auto endpoint = data_endpoint(control, *address);
    if (!endpoint)
        co_return ftp_fail(kFailedToUpload, std::move(endpoint.error()));
    DataConnection data { tcp::socket(co_await asio::this_coro::executor) };
    auto opened = co_await until(data.socket.async_connect(*endpoint, use_tuple), Clock::now() + t.data_connect);
    if (!opened)
        co_return ftp_fail(kFailedToUpload, connection_error(asio::error::timed_out));
    if (auto [connect_error] = *opened; connect_error)
        co_return ftp_fail(kFailedToUpload, connection_error(connect_error));
    boost::system::error_code ec;
    data.socket.set_option(tcp::no_delay(true), ec);

    auto preliminary = co_await expect_reply(control, { 125, 150 }, t.reply);
    if (!preliminary)
        co_return ftp_fail(kFailedToUpload, std::move(preliminary.error()));

    // A small file fits the socket's buffer at once; only a file that fills it needs the
    // waits and their stall watch.
    data.socket.non_blocking(true, ec);
    if (ec)
        co_return ftp_fail(kFailedToUpload, connection_error(ec));
    std::span<char const> pending;
    auto done = send_ready(data.socket, source, pending);
    if (!done)
        co_return ftp_fail(kFailedToUpload, std::move(done.error()));
    if (!*done) {
        auto last_progress = Clock::now();
        auto pumped
            = co_await (pump(data.socket, source, pending, last_progress) || stall_watch(last_progress, t.data_write));
        if (pumped.index() == 1)
            co_return ftp_fail(kFailedToUpload, connection_error(asio::error::timed_out));
        if (auto& status = std::get<0>(pumped); !status)
            co_return ftp_fail(kFailedToUpload, std::move(status.error()));
    }
    // Closing the data connection marks the end of the file.
    data.socket.shutdown(tcp::socket::shutdown_send, ec);
    data.socket.close(ec);

    auto final_reply = co_await expect_reply(control, { 226, 250 }, t.reply);
    if (!final_reply)
        co_return ftp_fail(kFailedToUpload, std::move(final_reply.error()));
    co_return FtpStatus {};
}

asio::awaitable<FtpStatus> FtpClient::store(std::string_view remote_file, std::span<char const> bytes)
{
    SpanSource source(bytes);
    co_return co_await store_from(remote_file, source);
}

}
