#pragma once

// The FTP session: one logged-in control connection to the device's FTP server, owned by the
// session, and the operations on it; the store is in ftp/ftp_store.cpp.

#include "base/result.hpp"
#include "base/time_limits.hpp"
#include "ftp/ftp_error.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace kestrum::ftp {

// Where and as whom a session logs in, as the commands give it.
struct FtpLogin {
    std::string host;
    std::uint16_t port = 0;
    std::string username;
    // The transfer code: it goes on the wire in PASS and nowhere else, never into a log.
    std::string password;
};

// Where the bytes of a stored file come from. `next` gives the next bytes to send, an
// empty span at the end, or the local failure; the bytes stay valid until the next call.
// It runs on the session's thread, so it must not wait for long.
struct FtpSource {
    virtual ~FtpSource() = default;
    [[nodiscard]] virtual Result<std::span<char const>> next() = 0;
};

class FtpClient {
public:
    FtpClient(FtpLogin login, FtpTimeouts timeouts);
    // A client that is still connected closes its control connection without QUIT.
    ~FtpClient();
    FtpClient(FtpClient const&) = delete;
    FtpClient& operator=(FtpClient const&) = delete;

    bool connected() const { return control_ != nullptr; }

    // Connects and logs in (USER, PASS when asked, TYPE I). Failure: "Failed to connect",
    // "Failed to login" or "Failed to set binary transfer mode"; a new connection is then
    // closed without QUIT and the client keeps what it held.
    [[nodiscard]] boost::asio::awaitable<FtpStatus> connect();

    // One MKD; the error is the FTP-level text and each caller decides what it means.
    [[nodiscard]] boost::asio::awaitable<Status> mkdir(std::string_view path);

    // MKD of every level of a remote file path's parent; refusals never fail it, and every
    // refusal but a 550 reply draws one "[FTP] mkdir failed" line. Fails only with "Not
    // connected".
    [[nodiscard]] boost::asio::awaitable<FtpStatus> ensure_remote_dirs(std::string_view remote_file);

    // PASV, STOR, the data connection and the replies. Failure: "Not connected" or "Failed
    // to upload file".
    [[nodiscard]] boost::asio::awaitable<FtpStatus> store_from(std::string_view remote_file, FtpSource& source);
    [[nodiscard]] boost::asio::awaitable<FtpStatus> store(std::string_view remote_file, std::span<char const> bytes);

    // QUIT, whatever answers it; always leaves the client not connected.
    boost::asio::awaitable<void> disconnect();

private:
    // The control connection (ftp/ftp_control.hpp).
    class Control;

    FtpLogin login_;
    FtpTimeouts timeouts_;
    std::unique_ptr<Control> control_;
};

// The cycle of an upload command: logs in, runs `body` in the session, then QUIT and
// "Upload successful", or the body's error after QUIT; a failed log-in answers "Connection
// error: " and its phrase. A body that fails with `SessionEnd::Abandon` ends the session
// without QUIT, which closes it.
enum class SessionEnd { Quit, Abandon };
struct SessionFailure {
    std::string text;
    SessionEnd end = SessionEnd::Quit;
};
using SessionStatus = std::expected<void, SessionFailure>;
using SessionBody = std::move_only_function<boost::asio::awaitable<SessionStatus>(FtpClient&)>;
[[nodiscard]] boost::asio::awaitable<Result<std::string>> run_session(
    FtpLogin login, FtpTimeouts timeouts, SessionBody body);

}
