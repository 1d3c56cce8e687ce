/*
 * Runs an FTP client session over a control connection. connect() opens the connection, waits for
 * the 220 greeting, logs in with USER (and PASS when 331 asks for it) and switches to binary type.
 * Only after all of that succeeds is the connection kept in control_. mkdir() and
 * ensure_remote_dirs() send MKD over it, and disconnect() takes control_ away, sends QUIT and
 * closes the socket. run_session() ties these together around a caller-supplied body.
 */
#include "ftp/ftp_client.hpp"

#include "base/log.hpp"
#include "ftp/ftp_control.hpp"

#include <boost/asio/this_coro.hpp>

#include <utility>

namespace {

using namespace kestrum;
using namespace kestrum::ftp;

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

asio::awaitable<FtpStatus> FtpClient::connect()
{
    auto const& t = timeouts_;
    // Until the log-in is complete the connection is only ours; dropping it closes it
    // without QUIT.
    auto control = std::make_unique<Control>(co_await asio::this_coro::executor);
    auto opened = co_await control->open(login_, t.connect);
    if (!opened)
        co_return ftp_fail(kFailedToConnect, std::move(opened.error()));

    auto greeting = co_await control->expect_reply({ 220 }, t.reply);
    if (!greeting)
        co_return ftp_fail(kFailedToConnect, std::move(greeting.error().text));

    // A reply of 230 means logged in without a password; 331 means a password is wanted.
    auto user = co_await control->command("USER", login_.username, { 230, 331 }, t.reply);
    if (!user)
        co_return ftp_fail(kFailedToLogin, std::move(user.error().text));
    if (user->code == 331) {
        auto pass = co_await control->command("PASS", login_.password, { 230 }, t.reply);
        if (!pass)
            co_return ftp_fail(kFailedToLogin, std::move(pass.error().text));
    }

    // Passive mode needs nothing on the wire now: every data connection is found by PASV.
    auto type = co_await control->command("TYPE", "I", { 200 }, t.reply);
    if (!type)
        co_return ftp_fail(kFailedToSetBinary, std::move(type.error().text));

    control_ = std::move(control);
    co_return FtpStatus {};
}

asio::awaitable<Status> FtpClient::mkdir(std::string_view path)
{
    if (!connected())
        co_return fail(std::string(kNotConnected));
    auto made = co_await control_->command("MKD", path, { 257 }, timeouts_.reply);
    if (!made)
        co_return fail(std::move(made.error().text));
    co_return Status {};
}

// Creates each parent folder of a remote file path, shortest first: "a/./b/f.bin" sends MKD a,
// then MKD a/b. Failures are logged at most and are never returned.
asio::awaitable<FtpStatus> FtpClient::ensure_remote_dirs(std::string_view remote_file)
{
    if (!connected())
        co_return ftp_fail(kNotConnected);
    auto slash = remote_file.rfind('/');
    // With no slash, or only one at the front, there is no folder to create.
    if (slash == std::string_view::npos || slash == 0)
        co_return FtpStatus {};
    std::string_view parent = remote_file.substr(0, slash);
    std::string running;
    while (!parent.empty()) {
        auto next = parent.find('/');
        std::string_view part = parent.substr(0, next);
        parent = next == std::string_view::npos ? std::string_view {} : parent.substr(next + 1);
        // Empty and "." parts, such as those from doubled slashes or "./", add nothing to the
        // path.
        if (part.empty() || part == ".")
            continue;
        if (!running.empty())
            running += '/';
        running += part;
        auto made = co_await control_->command("MKD", running, { 257 }, timeouts_.reply);
        // An existing folder is refused with 550 on every file of a release; only other
        // refusals are worth a line.
        if (!made && made.error().reply_code != 550)
            log::diagnostic("[FTP] mkdir failed for " + running + ": " + made.error().text);
    }
    co_return FtpStatus {};
}

asio::awaitable<void> FtpClient::disconnect()
{
    // control_ is emptied first, so a second call returns at once whatever QUIT does.
    auto control = std::move(control_);
    if (!control)
        co_return;
    // Whatever answers QUIT, or nothing at all, the session is over.
    auto const limit = timeouts_.quit;
    auto sent = co_await control->send_line("QUIT", std::nullopt, limit);
    // The reply is awaited only if QUIT was sent, and it is then ignored. The socket is closed
    // either way.
    if (sent)
        (void)co_await control->expect_reply({ 221 }, limit);
    control::close_quietly(control->socket);
}

// A connect failure becomes the connection error text. Any outcome other than an abandoned body
// ends with disconnect() before the result is returned.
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
