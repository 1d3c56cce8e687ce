#pragma once

// The FTP client session: one logged-in control connection to the device's FTP server, and
// the operations on it besides the store (ftp/ftp_store.hpp).

#include "base/result.hpp"
#include "ftp/ftp_error.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kestrum {

// Every network wait of a session has a bound; a wait that runs out fails its step with
// the step's usual phrase. Tests shorten them.
struct FtpTimeouts {
    // Resolving the host and making the control connection, all addresses together.
    std::chrono::milliseconds connect { std::chrono::seconds(15) };
    // Each reply on the control connection, and each command line written to it.
    std::chrono::milliseconds reply { std::chrono::seconds(60) };
    // Opening one passive data connection.
    std::chrono::milliseconds data_connect { std::chrono::seconds(15) };
    // A data connection that takes no byte of the file for this long.
    std::chrono::milliseconds data_write { std::chrono::seconds(60) };
    // The reply to QUIT, whose outcome is ignored anyway.
    std::chrono::milliseconds quit { std::chrono::seconds(5) };
};

// The bounds that clients get when they are built without their own. Tests shorten them;
// the value is read when a client is built.
FtpTimeouts default_ftp_timeouts();
void set_default_ftp_timeouts(FtpTimeouts timeouts);

// `ssl` is taken as the commands give it and changes nothing: both connections are always
// plain.
class FtpClient {
public:
    FtpClient(std::string host, std::uint16_t port, std::string username, std::string password, bool ssl);
    FtpClient(std::string host, std::uint16_t port, std::string username, std::string password, bool ssl,
        FtpTimeouts timeouts);
    // A client that is still connected closes its control connection without QUIT.
    ~FtpClient();
    FtpClient(FtpClient const&) = delete;
    FtpClient& operator=(FtpClient const&) = delete;

    bool connected() const { return stream_ != nullptr; }

    // The control connection; only the operations below touch it.
    struct Control;
    std::unique_ptr<Control>& stream() { return stream_; }
    std::string const& host() const { return host_; }
    std::uint16_t port() const { return port_; }
    std::string const& username() const { return username_; }
    std::string const& password() const { return password_; }
    FtpTimeouts const& timeouts() const { return timeouts_; }

private:
    std::string host_;
    std::uint16_t port_;
    std::string username_;
    // The transfer code: it goes on the wire in PASS and nowhere else, never into a log.
    std::string password_;
    FtpTimeouts timeouts_;
    std::unique_ptr<Control> stream_;
};

// Connects and logs in (USER, PASS when asked, TYPE I). Failure: "Failed to connect",
// "Failed to login" or "Failed to set binary transfer mode"; a new connection is then
// closed without QUIT and the client keeps what it held.
[[nodiscard]] boost::asio::awaitable<FtpStatus> ftp_connect(FtpClient& client);

// One MKD; the error is the FTP-level text and each caller decides what it means.
[[nodiscard]] boost::asio::awaitable<Status> ftp_mkdir(FtpClient& client, std::string_view path);

// MKD of every level of a remote file path's parent; refusals never fail it, those whose
// text lacks "550" draw one "[FTP] mkdir failed" line. Fails only with "Not connected".
[[nodiscard]] boost::asio::awaitable<FtpStatus> ftp_ensure_remote_dirs(FtpClient& client, std::string_view remote_file);

// QUIT, whatever answers it; always leaves the client not connected.
boost::asio::awaitable<void> ftp_disconnect(FtpClient& client);

}
