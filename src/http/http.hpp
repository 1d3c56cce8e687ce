#pragma once

// Our HTTP client, for the device's service and the update host: libcurl's multi interface
// driven by the runtime's io_context, so that no thread waits for a reply. Every exchange gets
// its own client of one profile and its own connection; nothing is reused or cached.
//
// Inside: the engine (engine.hpp) drives the operations (operation.hpp) that the request
// builder sets up (request_builder.hpp), with the body streamed (body_stream.hpp), the
// certificate check hooked into each connection (tls_hook.hpp) and the redirects followed by
// the policy (redirect.hpp).
//
// The error texts are the page's: "builder error", "error sending request for url (…)",
// "error following redirect for url (…)" and, from the callers, "error decoding response
// body". The URL in them is the WHATWG serialisation of the request's URL.

#include "base/context.hpp"
#include "base/fd.hpp"
#include "base/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kestrum::http {

class Engine;

enum class Profile {
    // 15 s for the whole exchange, 10 s to connect.
    Catalog,
    // 60 s for the whole exchange (sending a file included), 10 s to connect.
    Upload,
    // The update host on the internet: HTTPS only, the system's roots (never the device's
    // certificate), the proxy the environment names, and the caller's time limits.
    Update,
};

// Redirect replies followed in a row; one more fails the exchange.
inline constexpr int kMaxRedirects = 10;

// The most of a failure reply's body that is read and quoted in an error text.
inline constexpr std::size_t kQuotedBodyLimit = 4096;

// The most of a 2xx body that a request reads unless it says otherwise: the device's replies
// but the release catalog are a few small fields.
inline constexpr std::size_t kSmallBodyLimit = 64 << 10;

// What the updater asks of the update profile.
struct UpdateClientOptions {
    // The engine the exchanges run on.
    Engine* engine = nullptr;
    // From the start of an exchange until its reply body has been read, redirects included.
    std::chrono::milliseconds total;
    // Establishing one connection.
    std::chrono::milliseconds connect;
    // A CA bundle trusted instead of the system's roots; empty for the system's.
    std::string roots_file;
    std::string user_agent;
};

class Client {
public:
    Profile profile() const { return profile_; }
    Engine& engine() const { return *engine_; }
    // True when the exchange's certificate check also takes the trusted device certificate
    // setting, which each exchange then reads anew.
    bool reads_device_setting() const { return reads_device_setting_; }
    std::chrono::milliseconds total_timeout() const { return total_; }
    std::chrono::milliseconds connect_timeout() const { return connect_; }
    // A CA bundle trusted instead of the system's roots; empty for the system's.
    std::string const& roots_file() const { return roots_file_; }
    // Sent as User-Agent when not empty.
    std::string const& user_agent() const { return user_agent_; }

private:
    friend Result<Client> build_client(Profile profile, bool use_https, Context const& context);
    friend Result<Client> build_update_client(UpdateClientOptions options);
    Client(Profile profile, Engine& engine, bool reads_device_setting, std::chrono::milliseconds total,
        std::chrono::milliseconds connect, std::string roots_file, std::string user_agent)
        : profile_(profile)
        , engine_(&engine)
        , reads_device_setting_(reads_device_setting)
        , total_(total)
        , connect_(connect)
        , roots_file_(std::move(roots_file))
        , user_agent_(std::move(user_agent))
    {
    }
    Profile profile_;
    Engine* engine_;
    bool reads_device_setting_;
    std::chrono::milliseconds total_;
    std::chrono::milliseconds connect_;
    std::string roots_file_;
    std::string user_agent_;
};

// A new client of the profile on the context's engine, with the context's limits; with
// use_https its exchanges also trust the device certificate setting. The error is "builder
// error".
[[nodiscard]] Result<Client> build_client(Profile profile, bool use_https, Context const& context);

// A new client of the update profile. The error is "builder error".
[[nodiscard]] Result<Client> build_update_client(UpdateClientOptions options);

// A file opened for a request body. Its bytes are read while they are sent, a stretch at
// a time on the blocking pool, so a large file is never held in memory.
class BodyFile {
public:
    // The error is the system's text for the failure. Blocking: call it on the blocking pool.
    [[nodiscard]] static Result<std::shared_ptr<BodyFile>> open(std::filesystem::path const& path);

    std::uint64_t size() const { return size_; }
    int fd() const { return fd_.get(); }

private:
    BodyFile(UniqueFd fd, std::uint64_t size)
        : fd_(std::move(fd))
        , size_(size)
    {
    }
    UniqueFd fd_;
    std::uint64_t size_;
};

// The first `length` bytes of a body file.
struct FileSpan {
    std::shared_ptr<BodyFile const> file;
    std::uint64_t length = 0;
};

using BodyPiece = std::variant<std::string, FileSpan>;

// Where a 2xx body goes when it is not kept in memory: each stretch as it arrives, in order,
// one call at a time on the blocking pool, while the transfer waits for the sink once a
// small buffer of its own is full. The error ends the exchange; it becomes the reply's cause.
class BodySink {
public:
    virtual ~BodySink() = default;
    [[nodiscard]] virtual Status write(std::string_view bytes) = 0;
};

struct Request {
    std::string method = "GET";
    // As the caller formed it; send() checks and serialises it.
    std::string url;
    // The caller's headers, which travel only to the URL's own host (see send).
    std::vector<std::pair<std::string, std::string>> headers;
    // The body in order; its size is sent as Content-Length. None for a GET.
    std::optional<std::vector<BodyPiece>> body;
    // An operation that succeeds on the status alone sets this to false: the body of a
    // 2xx reply is then not read at all.
    bool read_success_body = true;
    // The most bytes of a 2xx body that are read; a longer one is not read on and counts
    // as a body that could not be read to its end.
    std::size_t body_limit = kSmallBodyLimit;
    // When set, a 2xx body goes here instead of into Response::body, still up to body_limit.
    std::shared_ptr<BodySink> sink;
    // When not zero, a reply whose body arrives at less than one byte a second for this long
    // ends the exchange (curl's cause then says "Operation too slow").
    std::chrono::seconds stall_limit { 0 };
};

struct Response {
    long status = 0;
    // The Content-Type header of the final reply, empty when it had none.
    std::string content_type;
    std::string body;
    // False when the body could not be read to its end (time-out, closed connection, too long).
    bool body_complete = false;
    // A failure reply's body that was longer than the quoted part: `body` holds its start.
    bool body_cut = false;
    // A 2xx body longer than the request's body limit, which was not read on.
    bool body_too_long = false;
    // curl's words for why the body could not be read to its end ("transfer closed with 500
    // bytes remaining to read"); empty when it was.
    std::string cause;
};

// An exchange that got no final status line: the client's text, and curl's words for the
// cause ("Couldn't connect to server") for a caller that words its own errors.
struct SendFailure {
    std::string text;
    std::string cause;
};

// Sends the request and waits for the reply without blocking a thread. Fails only when no
// final status line arrived: then with the client's text. Runs on any executor.
//
// Redirects (301, 302, 303, 307 and 308 with a Location) are followed, at most kMaxRedirects
// in a row, each on a new connection, all within the client's one total time-out. 303, and
// 301 or 302 after a POST, continue as a GET without the body. A redirect within the URL's
// own host keeps the request as it is. A redirect to another host carries none of the
// caller's headers (the transfer code stays with the device) and is refused when it would
// have to send the body again; a redirect from https to http is refused too. A refused
// redirect fails like too many: "error following redirect" for the URL that answered it.
[[nodiscard]] boost::asio::awaitable<Result<Response>> send(Client const& client, Request request);

// send() with the cause of a failure beside its text.
[[nodiscard]] boost::asio::awaitable<std::expected<Response, SendFailure>> exchange(
    Client const& client, Request request);

inline bool is_success(long status) { return status >= 200 && status <= 299; }

// "404 Not Found", "599 <unknown status code>".
std::string status_text(long status);

// The body as text, decoded by the charset that the Content-Type names (UTF-8 when it
// names none or one that is not known), malformed bytes as U+FFFD; a byte order mark
// decides over the label. At most kQuotedBodyLimit bytes of text, so that an error text
// stays readable; a body that could not be read to its end reads as the empty text.
std::string body_text(Response const& response);
// A text from a reply cut to at most kQuotedBodyLimit bytes, on a character boundary: every
// text a device sends is quoted at most that long in an error or a log line.
std::string quoted_text(std::string text);
std::string decode_text(std::string_view bytes, std::string_view content_type);

// True when the text may be sent as a header value: no control character but tab, no DEL.
bool valid_header_value(std::string_view value);

}
