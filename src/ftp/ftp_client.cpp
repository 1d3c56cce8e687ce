#include "ftp/ftp_client.hpp"

#include "base/device_address.hpp"
#include "base/log.hpp"
#include "base/shared_default.hpp"
#include "ftp/ftp_control.hpp"

#include <mutex>

namespace {

using namespace kestrum;
using namespace kestrum::ftp_control;
using tcp = asio::ip::tcp;

constexpr std::string_view kFailedToConnect = "Failed to connect";
constexpr std::string_view kFailedToLogin = "Failed to login";
constexpr std::string_view kFailedToSetBinary = "Failed to set binary transfer mode";

SharedDefault<FtpTimeouts>& defaults()
{
    static SharedDefault<FtpTimeouts> d;
    return d;
}

}

namespace kestrum {

FtpTimeouts default_ftp_timeouts() { return defaults().get(); }

void set_default_ftp_timeouts(FtpTimeouts timeouts) { defaults().set(timeouts); }

FtpClient::FtpClient(std::string host, std::uint16_t port, std::string username, std::string password, bool ssl)
    : FtpClient(std::move(host), port, std::move(username), std::move(password), ssl, default_ftp_timeouts())
{
}

FtpClient::FtpClient(
    std::string host, std::uint16_t port, std::string username, std::string password, bool, FtpTimeouts timeouts)
    : host_(std::move(host))
    , port_(port)
    , username_(std::move(username))
    , password_(std::move(password))
    , timeouts_(timeouts)
{
}

FtpClient::~FtpClient() = default;

}

namespace {

// Resolves and connects within one deadline, trying the addresses in the resolver's order.
[[nodiscard]] asio::awaitable<Result<tcp::socket>> open_control(FtpClient const& client)
{
    // Only an address or a plain host name is resolved: other text could carry a port or
    // more into the address, and is treated as a host that cannot be reached.
    if (!is_device_host(client.host()))
        co_return fail("not an address or a host name");
    auto executor = co_await asio::this_coro::executor;
    auto deadline = Clock::now() + client.timeouts().connect;
    tcp::resolver resolver(executor);
    auto resolved = co_await until(
        resolver.async_resolve(client.host(), std::to_string(client.port()), tcp::resolver::flags(), use_tuple),
        deadline);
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

namespace kestrum {

asio::awaitable<FtpStatus> ftp_connect(FtpClient& client)
{
    auto const& t = client.timeouts();
    auto socket = co_await open_control(client);
    if (!socket)
        co_return ftp_fail(kFailedToConnect, std::move(socket.error()));
    // Until the log-in is complete the connection is only ours; dropping it closes it
    // without QUIT.
    auto control = std::make_unique<FtpClient::Control>(std::move(*socket));

    auto greeting = co_await expect_reply(*control, { 220 }, t.reply);
    if (!greeting)
        co_return ftp_fail(kFailedToConnect, std::move(greeting.error()));

    auto user = co_await command(*control, "USER", client.username(), { 230, 331 }, t.reply);
    if (!user)
        co_return ftp_fail(kFailedToLogin, std::move(user.error()));
    if (user->code == 331) {
        auto pass = co_await command(*control, "PASS", client.password(), { 230 }, t.reply);
        if (!pass)
            co_return ftp_fail(kFailedToLogin, std::move(pass.error()));
    }

    // Passive mode needs nothing on the wire now: every data connection is found by PASV.
    auto type = co_await command(*control, "TYPE", "I", { 200 }, t.reply);
    if (!type)
        co_return ftp_fail(kFailedToSetBinary, std::move(type.error()));

    client.stream() = std::move(control);
    co_return FtpStatus {};
}

asio::awaitable<Status> ftp_mkdir(FtpClient& client, std::string_view path)
{
    if (!client.connected())
        co_return fail(std::string(kNotConnected));
    auto made = co_await command(*client.stream(), "MKD", path, { 257 }, client.timeouts().reply);
    if (!made)
        co_return fail(std::move(made.error()));
    co_return Status {};
}

asio::awaitable<FtpStatus> ftp_ensure_remote_dirs(FtpClient& client, std::string_view remote_file)
{
    if (!client.connected())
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
        auto made = co_await ftp_mkdir(client, running);
        // An existing folder is refused with 550 on every file of a release; only other
        // refusals are worth a line.
        if (!made && made.error().find("550") == std::string::npos)
            log::diagnostic("[FTP] mkdir failed for " + running + ": " + made.error());
    }
    co_return FtpStatus {};
}

asio::awaitable<void> ftp_disconnect(FtpClient& client)
{
    auto control = std::move(client.stream());
    if (!control)
        co_return;
    // Whatever answers QUIT, or nothing at all, the session is over.
    auto const bound = client.timeouts().quit;
    auto sent = co_await send_line(*control, "QUIT", std::nullopt, bound);
    if (sent)
        (void)co_await expect_reply(*control, { 221 }, bound);
    boost::system::error_code ignored;
    control->socket.shutdown(tcp::socket::shutdown_both, ignored);
    control->socket.close(ignored);
}

}
