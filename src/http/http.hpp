#pragma once

// Our HTTP client for the device's service: libcurl's multi interface driven by the
// runtime's io_context, so that no thread waits for a reply. Every exchange gets its own
// client of one profile and its own connection; nothing is reused or cached.
//
// The error texts are the page's: "builder error", "error sending request for url (…)",
// "error following redirect for url (…)" and, from the callers, "error decoding response
// body". The URL in them is the WHATWG serialisation of the request's URL.

#include "base/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kestrum::http {

struct TrustedDevice;

enum class Profile {
    // 15 s for the whole exchange, 10 s to connect.
    Catalog,
    // 60 s for the whole exchange (sending a file included), 10 s to connect.
    Upload,
};

class Client {
public:
    Profile profile() const { return profile_; }
    std::shared_ptr<TrustedDevice const> const& trusted() const { return trusted_; }

private:
    friend Result<Client> build_client(Profile profile, bool use_https);
    Client(Profile profile, std::shared_ptr<TrustedDevice const> trusted)
        : profile_(profile)
        , trusted_(std::move(trusted))
    {
    }
    Profile profile_;
    std::shared_ptr<TrustedDevice const> trusted_;
};

// A new client of the profile; with use_https it also carries the trusted device
// certificate setting, read now. The error is "builder error".
[[nodiscard]] Result<Client> build_client(Profile profile, bool use_https);

// A file opened for a request body. Its bytes are read while they are sent, a stretch at
// a time on the blocking pool, so a large file is never held in memory.
class BodyFile {
public:
    // The error is the system's text for the failure. Blocking: call it on the blocking pool.
    [[nodiscard]] static Result<std::shared_ptr<BodyFile>> open(std::filesystem::path const& path);
    ~BodyFile();
    BodyFile(BodyFile const&) = delete;
    BodyFile& operator=(BodyFile const&) = delete;

    std::uint64_t size() const { return size_; }
    int fd() const { return fd_; }

private:
    BodyFile(int fd, std::uint64_t size)
        : fd_(fd)
        , size_(size)
    {
    }
    int fd_;
    std::uint64_t size_;
};

// The first `length` bytes of a body file.
struct FileSpan {
    std::shared_ptr<BodyFile const> file;
    std::uint64_t length = 0;
};

using BodyPiece = std::variant<std::string, FileSpan>;

struct Request {
    std::string method = "GET";
    // As the caller formed it; send() checks and serialises it.
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    // The body in order; its size is sent as Content-Length. None for a GET.
    std::optional<std::vector<BodyPiece>> body;
    // An operation that succeeds on the status alone sets this to false: the body of a
    // 2xx reply is then not read at all.
    bool read_success_body = true;
};

struct Response {
    long status = 0;
    // The Content-Type header of the final reply, empty when it had none.
    std::string content_type;
    std::string body;
    // False when the body could not be read to its end (time-out, closed connection).
    bool body_complete = false;
};

// Sends the request and waits for the reply without blocking a thread. Fails only when no
// final status line arrived: then with the client's text. Runs on any executor.
[[nodiscard]] boost::asio::awaitable<Result<Response>> send(Client const& client, Request request);

inline bool is_success(long status) { return status >= 200 && status <= 299; }

// "404 Not Found", "599 <unknown status code>".
std::string status_text(long status);

// The body as text, decoded by the charset that the Content-Type names (UTF-8 when it
// names none or one that is not known), malformed bytes as U+FFFD; a byte order mark
// decides over the label. An incomplete body reads as the empty text.
std::string body_text(Response const& response);
std::string decode_text(std::string_view bytes, std::string_view content_type);

// True when the text may be sent as a header value: no control character but tab, no DEL.
bool valid_header_value(std::string_view value);

}
