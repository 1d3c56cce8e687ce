#pragma once

// The FTP client session, the upload engine and the single-file transfer.

#include "base/app_handle.hpp"
#include "base/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestrum {

// ---- replies -----------------------------------------------------------------------------

struct FtpReply {
    int code = 0;
    // The text of the reply's last line after the code and its separator, line end removed.
    std::string text;
};

// Reads control-connection replies by RFC 959's rules from bytes handed to it; it owns no
// socket, so the rules are tested without a network. Bytes after a complete reply stay
// buffered for the next one.
class FtpReplyReader {
public:
    enum class State { NeedMore, Complete, Invalid };

    // A longer line (line end included) cannot be a reply of a sane server.
    static constexpr std::size_t kMaxLine = 8192;

    void feed(std::string_view bytes);
    // Complete fills `reply`; Invalid is final for the connection.
    State poll(FtpReply& reply);

private:
    std::string buffer_;
    std::size_t start_ = 0;
    // Set while the lines of a multi-line reply are being skipped.
    std::optional<std::string> open_code_;
};

// The first "(h1,h2,h3,h4,p1,p2)" group of a PASV reply's text, as host and port.
struct PassiveAddress {
    std::string host;
    std::uint16_t port = 0;
};
std::optional<PassiveAddress> parse_pasv_group(std::string_view text);

// ---- errors ------------------------------------------------------------------------------

// An operation's failure: the phrase is the whole display text, the cause (the FTP-level
// or system error) is kept beneath it for diagnostics and never shown to the page.
struct FtpError {
    std::string phrase;
    std::string cause;
};

using FtpStatus = std::expected<void, FtpError>;

// ---- the client --------------------------------------------------------------------------

// Every network wait of a session has a bound; a wait that runs out fails its step with
// the step's usual phrase. Tests shorten them.
struct FtpTimeouts {
    // Resolving the host and making the control connection, all addresses together.
    std::chrono::milliseconds connect { std::chrono::seconds(15) };
    // Each reply on the control connection, and each command line written to it.
    std::chrono::milliseconds reply { std::chrono::seconds(60) };
    // Opening one passive data connection.
    std::chrono::milliseconds data_connect { std::chrono::seconds(15) };
    // Each write of file data that the server does not take.
    std::chrono::milliseconds data_write { std::chrono::seconds(60) };
    // The reply to QUIT, whose outcome is ignored anyway.
    std::chrono::milliseconds quit { std::chrono::seconds(5) };
};

// The bounds that clients get when they are built without their own. Tests shorten them;
// the value is read when a client is built.
FtpTimeouts default_ftp_timeouts();
void set_default_ftp_timeouts(FtpTimeouts timeouts);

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
    // Kept as the commands give it; both connections are always plain.
    bool ssl_;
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

// Where the bytes of a stored file come from. `read` fills up to `buffer.size()` bytes and
// returns how many (0 at the end) or the local failure.
struct FtpSource {
    virtual ~FtpSource() = default;
    [[nodiscard]] virtual boost::asio::awaitable<Result<std::size_t>> read(std::span<char> buffer) = 0;
    // An open file whose first `file_size()` bytes are the whole content, so that the kernel
    // can send them without a copy; -1 when the bytes come only through `read`.
    virtual int file_descriptor() const { return -1; }
    virtual std::uint64_t file_size() const { return 0; }
};

// PASV, STOR, the data connection and the replies. Failure: "Not connected" or "Failed to
// upload file".
[[nodiscard]] boost::asio::awaitable<FtpStatus> ftp_store_from(
    FtpClient& client, std::string_view remote_file, FtpSource& source);
[[nodiscard]] boost::asio::awaitable<FtpStatus> ftp_store(
    FtpClient& client, std::string_view remote_file, std::span<char const> bytes);

// QUIT, whatever answers it; always leaves the client not connected.
boost::asio::awaitable<void> ftp_disconnect(FtpClient& client);

// ---- the upload engine -------------------------------------------------------------------

// The release-level progress that every file of one run shares.
struct BatchProgress {
    struct Counter {
        std::mutex mutex;
        std::uint64_t value = 0;
    };
    std::string label;
    std::shared_ptr<Counter> completed_bytes;
    std::shared_ptr<Counter> last_emitted;
    AppHandle app;
    std::uint64_t total = 0;
};

// The throttle of both progress levels.
bool should_emit_progress(std::uint64_t transferred, std::uint64_t last, std::uint64_t total);

// Files up to this size are held in memory between their read and their store; larger ones
// are read again from disk while they are stored, so memory stays bounded.
inline constexpr std::uint64_t kFtpInMemoryLimit = 8u << 20;

[[nodiscard]] boost::asio::awaitable<FtpStatus> ftp_put_file_with_progress(FtpClient& client, AppHandle const& app,
    std::filesystem::path local_path, std::string remote_path, BatchProgress* batch);

// Copies the contents of `local_dir` into `remote_dir` with release- and file-level events.
[[nodiscard]] boost::asio::awaitable<FtpStatus> ftp_upload_tree(FtpClient& client, AppHandle const& app,
    std::filesystem::path local_dir, std::string remote_dir, std::optional<std::string> progress_label);

// ---- the FTP runtime ---------------------------------------------------------------------

// Runs a task on the FTP sessions' own I/O thread and resumes the caller with its result.
// A session makes many short exchanges in a row; on one thread their completions follow
// each other directly instead of waking another worker of the shared runtime each time,
// which costs more than the exchange itself on a fast network.
boost::asio::awaitable<Result<std::string>> on_ftp_runtime(boost::asio::awaitable<Result<std::string>> task);

// ---- the single-file transfer ------------------------------------------------------------

[[nodiscard]] boost::asio::awaitable<FtpStatus> ftp_upload_file(
    FtpClient& client, std::string local_path, std::string remote_path);

boost::asio::awaitable<Result<std::string>> upload_file_ftp(std::string host, std::uint16_t port, std::string username,
    std::string password, bool ssl, std::string local_path, std::string remote_path);

}
