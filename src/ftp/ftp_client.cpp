#include "ftp/ftp_client.hpp"

#include "base/device_address.hpp"
#include "base/log.hpp"
#include "ftp/ftp_control.hpp"

#include <utility>

namespace {

using namespace kestrum;
using namespace kestrum::ftp;
using namespace kestrum::ftp::control;
using tcp = asio::ip::tcp;

constexpr std::string_view kFailedToConnect = "Failed to connect";
constexpr std::string_view kFailedToLogin = "Failed to login";
constexpr std::string_view kFailedToSetBinary = "Failed to set binary transfer mode";

}

namespace kestrum::ftp {

FtpClient::FtpClient(FtpLogin login, FtpTimeouts timeouts)
    : login_(std::move(login))
    , timeouts_(timeouts)
{
}

FtpClient::~FtpClient() = default;

}

namespace {

// Resolves and connects within one deadline, trying the addresses in the resolver's order.
[[nodiscard]] asio::awaitable<Result<tcp::socket>> open_control(FtpLogin const& login, std::chrono::milliseconds bound)
{
    // Only an address or a plain host name is resolved: other text could carry a port or
    // more into the address, and is treated as a host that cannot be reached.
    if (!is_device_host(login.host))
        co_return fail("not an address or a host name");
    auto executor = co_await asio::this_coro::executor;
    auto deadline = Clock::now() + bound;
    tcp::resolver resolver(executor);
    auto resolved = co_await until(
        resolver.async_resolve(login.host, std::to_string(login.port), tcp::resolver::flags(), use_tuple), deadline);
    if (!resolved)
        co_return fail(connection_error(asio::error::timed_out));
    auto& [resolve_error, results] = *resolved;
    if (resolve_error)
        co_return fail(connection_error(resolve_error));
    if (results.empty())
        co_return fail("could not resolve to any addresses");
    boost::system::error_code last;
    for (auto const& entry : results) {
        tcp::socket socket(executor);
        auto connected = co_await until(socket.async_connect(entry.endpoint(), use_tuple), deadline);
        if (!connected)
            co_return fail(connection_error(asio::error::timed_out));
        if (auto [ec] = *connected; !ec) {
            // Command lines are small and each waits for its reply; Nagle's delay would
            // only hold them back.
            boost::system::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            co_return std::move(socket);
        } else
            last = ec;
    }
    co_return fail(connection_error(last));
}

}

namespace kestrum::ftp {

asio::awaitable<FtpStatus> FtpClient::connect()
{
    auto const& t = timeouts_;
    auto socket = co_await open_control(login_, t.connect);
    if (!socket)
        co_return ftp_fail(kFailedToConnect, std::move(socket.error()));
    // Until the log-in is complete the connection is only ours; dropping it closes it
    // without QUIT.
    auto control = std::make_unique<Control>(std::move(*socket));

    auto greeting = co_await expect_reply(*control, { 220 }, t.reply);
    if (!greeting)
        co_return ftp_fail(kFailedToConnect, std::move(greeting.error()));

    auto user = co_await command(*control, "USER", login_.username, { 230, 331 }, t.reply);
    if (!user)
        co_return ftp_fail(kFailedToLogin, std::move(user.error()));
    if (user->code == 331) {
        auto pass = co_await command(*control, "PASS", login_.password, { 230 }, t.reply);
        if (!pass)
            co_return ftp_fail(kFailedToLogin, std::move(pass.error()));
    }

    // Passive mode needs nothing on the wire now: every data connection is found by PASV.
    auto type = co_await command(*control, "TYPE", "I", { 200 }, t.reply);
    if (!type)
        co_return ftp_fail(kFailedToSetBinary, std::move(type.error()));

    control_ = std::move(control);
    co_return FtpStatus {};
}

asio::awaitable<Status> FtpClient::mkdir(std::string_view path)
{
    if (!connected())
        co_return fail(std::string(kNotConnected));
    auto made = co_await command(*control_, "MKD", path, { 257 }, timeouts_.reply);
    if (!made)
        co_return fail(std::move(made.error()));
    co_return Status {};
}

asio::awaitable<FtpStatus> FtpClient::ensure_remote_dirs(std::string_view remote_file)
{
    if (!connected())
        co_return ftp_fail(kNotConnected);
    auto slash = remote_file.rfind('/');
    if (slash == std::string_view::npos || slash == 0)
        co_return FtpStatus {};
    std::string_view parent = remote_file.substr(0, slash);
    std::string running;
    while (!parent.empty()) {
        auto next = parent.find('/');
        std::string_view part = parent.substr(0, next);
        parent = next == std::string_view::npos ? std::string_view {} : parent.substr(next + 1);
        if (part.empty() || part == ".")
            continue;
        if (!running.empty())
            running += '/';
        running += part;
        auto made = co_await mkdir(running);
        // An existing folder is refused with 550 on every file of a release; only other
        // refusals are worth a line.
        if (!made && made.error().find("550") == std::string::npos)
            log::diagnostic("[FTP] mkdir failed for " + running + ": " + made.error());
    }
    co_return FtpStatus {};
}

asio::awaitable<void> FtpClient::disconnect()
{
    auto control = std::move(control_);
    if (!control)
        co_return;
    // Whatever answers QUIT, or nothing at all, the session is over.
    auto const bound = timeouts_.quit;
    auto sent = co_await send_line(*control, "QUIT", std::nullopt, bound);
    if (sent)
        (void)co_await expect_reply(*control, { 221 }, bound);
    boost::system::error_code ignored;
    control->socket.shutdown(tcp::socket::shutdown_both, ignored);
    control->socket.close(ignored);
}

asio::awaitable<Result<std::string>> run_session(FtpLogin login, FtpTimeouts timeouts, SessionBody body)
{
    FtpClient client(std::move(login), timeouts);
    auto connected = co_await client.connect();
    if (!connected)
        co_return fail(connection_error_text(connected.error().phrase));
    auto worked = co_await body(client);
    // An abandoned session is closed without QUIT when the client goes.
    if (!worked && worked.error().end == SessionEnd::Abandon)
        co_return fail(std::move(worked.error().text));
    co_await client.disconnect();
    if (!worked)
        co_return fail(std::move(worked.error().text));
    co_return std::string("Upload successful");
}

}
