#include "ftp/ftp_client.hpp"

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "prepare/file_names.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <new>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using namespace kestrum;

using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kFailedToConnect = "Failed to connect";
constexpr std::string_view kFailedToLogin = "Failed to login";
constexpr std::string_view kFailedToSetBinary = "Failed to set binary transfer mode";
constexpr std::string_view kNotConnected = "Not connected";
constexpr std::string_view kFailedToUpload = "Failed to upload file";

constexpr std::string_view kInvalidSyntax = "Response contains an invalid syntax";
constexpr std::string_view kLineBreakInArgument = "Invalid argument: contains CR or LF";

// Size of one write to a data connection.
constexpr std::size_t kDataChunk = 256 * 1024;
// Size of one read of a file while its progress is reported.
constexpr std::size_t kReadChunk = 65536;

template<typename T> using FtpResult = std::expected<T, FtpError>;

std::unexpected<FtpError> ftp_fail(std::string_view phrase, std::string cause = {})
{
    return std::unexpected(FtpError { std::string(phrase), std::move(cause) });
}

std::string connection_error(boost::system::error_code ec) { return "Connection error: " + ec.message(); }

std::string invalid_response(FtpReply const& reply)
{
    return "Invalid response: [" + std::to_string(reply.code) + "] " + reply.text;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The text of one reply line: what follows the code and its separator, line end removed.
std::string line_text(std::string_view line)
{
    line.remove_prefix(std::min<std::size_t>(4, line.size()));
    if (!line.empty() && line.back() == '\n')
        line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    return std::string(line);
}

std::mutex& defaults_mutex()
{
    static std::mutex m;
    return m;
}

FtpTimeouts& defaults()
{
    static FtpTimeouts t;
    return t;
}

// The FTP sessions' I/O thread, started on first use. Never destroyed: a session still
// running at exit is abandoned, like the tasks of the shared runtime.
asio::io_context& ftp_io()
{
    static auto* io = [] {
        auto* context = new asio::io_context(1);
        std::thread([context] {
            auto guard = asio::make_work_guard(*context);
            context->run();
        }).detach();
        return context;
    }();
    return *io;
}

}

namespace kestrum {

// ---- replies -----------------------------------------------------------------------------

void FtpReplyReader::feed(std::string_view bytes)
{
    // Consumed bytes are dropped now and then, so a long session does not grow the buffer.
    if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    } else if (start_ > kMaxLine) {
        buffer_.erase(0, start_);
        start_ = 0;
    }
    buffer_.append(bytes);
}

FtpReplyReader::State FtpReplyReader::poll(FtpReply& reply)
{
    for (;;) {
        auto lf = buffer_.find('\n', start_);
        if (lf == std::string::npos)
            return buffer_.size() - start_ >= kMaxLine ? State::Invalid : State::NeedMore;
        std::string_view line(buffer_.data() + start_, lf + 1 - start_);
        start_ = lf + 1;
        if (line.size() > kMaxLine)
            return State::Invalid;
        bool coded = line.size() >= 5 && is_digit(line[0]) && is_digit(line[1]) && is_digit(line[2]);
        if (!open_code_) {
            if (!coded)
                return State::Invalid;
            int code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
            if (line[3] == ' ') {
                reply = FtpReply { code, line_text(line) };
                return State::Complete;
            }
            // Anything but a space after the code opens a multi-line reply.
            open_code_ = std::string(line.substr(0, 3));
            continue;
        }
        if (coded && line.substr(0, 3) == *open_code_ && line[3] == ' ') {
            int code = std::stoi(*open_code_);
            open_code_.reset();
            reply = FtpReply { code, line_text(line) };
            return State::Complete;
        }
    }
}

std::optional<PassiveAddress> parse_pasv_group(std::string_view text)
{
    for (std::size_t open = text.find('('); open != std::string_view::npos; open = text.find('(', open + 1)) {
        std::array<unsigned, 6> numbers {};
        std::size_t at = open + 1;
        bool matched = true;
        for (std::size_t i = 0; i < numbers.size() && matched; ++i) {
            std::size_t digits = 0;
            unsigned value = 0;
            while (at < text.size() && is_digit(text[at])) {
                // Saturates: any value above 255 is refused below, however long.
                value = std::min(value * 10 + unsigned(text[at] - '0'), 1000u);
                ++at;
                ++digits;
            }
            char expected = i + 1 < numbers.size() ? ',' : ')';
            if (digits == 0 || at >= text.size() || text[at] != expected) {
                matched = false;
                break;
            }
            numbers[i] = value;
            ++at;
        }
        if (!matched)
            continue;
        // The first group decides, also when one of its numbers is out of range.
        if (std::any_of(numbers.begin(), numbers.end(), [](unsigned n) { return n > 255; }))
            return std::nullopt;
        return PassiveAddress { std::to_string(numbers[0]) + "." + std::to_string(numbers[1]) + "."
                + std::to_string(numbers[2]) + "." + std::to_string(numbers[3]),
            static_cast<std::uint16_t>(numbers[4] * 256 + numbers[5]) };
    }
    return std::nullopt;
}

// ---- the client --------------------------------------------------------------------------

FtpTimeouts default_ftp_timeouts()
{
    std::lock_guard lock(defaults_mutex());
    return defaults();
}

void set_default_ftp_timeouts(FtpTimeouts timeouts)
{
    std::lock_guard lock(defaults_mutex());
    defaults() = timeouts;
}

struct FtpClient::Control {
    explicit Control(tcp::socket s)
        : socket(std::move(s))
    {
    }
    tcp::socket socket;
    FtpReplyReader reader;
};

FtpClient::FtpClient(std::string host, std::uint16_t port, std::string username, std::string password, bool ssl)
    : FtpClient(std::move(host), port, std::move(username), std::move(password), ssl, default_ftp_timeouts())
{
}

FtpClient::FtpClient(
    std::string host, std::uint16_t port, std::string username, std::string password, bool ssl, FtpTimeouts timeouts)
    : host_(std::move(host))
    , port_(port)
    , username_(std::move(username))
    , password_(std::move(password))
    , ssl_(ssl)
    , timeouts_(timeouts)
{
    (void)ssl_;
}

FtpClient::~FtpClient() = default;

}

namespace {

using namespace kestrum;

// Waits for `op` until `deadline`; nullopt when the deadline came first (the operation is
// then cancelled).
template<typename T> asio::awaitable<std::optional<T>> until(asio::awaitable<T> op, Clock::time_point deadline)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto result = co_await (std::move(op) || timer.async_wait(use_tuple));
    if (result.index() == 0)
        co_return std::move(std::get<0>(result));
    co_return std::nullopt;
}

asio::awaitable<Result<FtpReply>> read_reply(FtpClient::Control& c, std::chrono::milliseconds bound)
{
    auto deadline = Clock::now() + bound;
    std::array<char, 4096> buffer;
    for (;;) {
        FtpReply reply;
        switch (c.reader.poll(reply)) {
        case FtpReplyReader::State::Complete:
            co_return reply;
        case FtpReplyReader::State::Invalid:
            co_return fail(std::string(kInvalidSyntax));
        case FtpReplyReader::State::NeedMore:
            break;
        }
        auto read = co_await until(c.socket.async_read_some(asio::buffer(buffer), use_tuple), deadline);
        if (!read)
            co_return fail(connection_error(asio::error::timed_out));
        auto [ec, n] = *read;
        if (ec)
            co_return fail(connection_error(ec));
        c.reader.feed(std::string_view(buffer.data(), n));
        // A preliminary reply (150) is followed by nothing from us on this connection, so
        // its acknowledgement would wait for the delayed-ACK timer, and a server that
        // batches small writes (Nagle) then holds the final reply back for that long on
        // every file. Acknowledging at once keeps the next reply moving.
        int quick = 1;
        ::setsockopt(c.socket.native_handle(), IPPROTO_TCP, TCP_QUICKACK, &quick, sizeof quick);
    }
}

asio::awaitable<Status> send_line(FtpClient::Control& c, std::string_view verb,
    std::optional<std::string_view> argument, std::chrono::milliseconds bound)
{
    // A line break inside an argument would smuggle a second command onto the wire.
    if (argument && argument->find_first_of("\r\n") != std::string_view::npos)
        co_return fail(std::string(kLineBreakInArgument));
    std::string line(verb);
    if (argument) {
        line += ' ';
        line += *argument;
    }
    line += "\r\n";
    auto written = co_await until(asio::async_write(c.socket, asio::buffer(line), use_tuple), Clock::now() + bound);
    if (!written)
        co_return fail(connection_error(asio::error::timed_out));
    if (auto [ec, n] = *written; ec)
        co_return fail(connection_error(ec));
    co_return Status {};
}

// The reply codes a step accepts (one or two; GCC cannot copy an initializer_list into a
// coroutine frame).
struct Accepted {
    int first;
    int second = -1;
    bool has(int code) const { return code == first || code == second; }
};

asio::awaitable<Result<FtpReply>> expect_reply(
    FtpClient::Control& c, Accepted accepted, std::chrono::milliseconds bound)
{
    auto reply = co_await read_reply(c, bound);
    if (!reply)
        co_return fail(std::move(reply.error()));
    if (!accepted.has(reply->code))
        co_return fail(invalid_response(*reply));
    co_return std::move(*reply);
}

asio::awaitable<Result<FtpReply>> command(FtpClient::Control& c, std::string_view verb,
    std::optional<std::string_view> argument, Accepted accepted, std::chrono::milliseconds bound)
{
    auto sent = co_await send_line(c, verb, argument, bound);
    if (!sent)
        co_return fail(std::move(sent.error()));
    co_return co_await expect_reply(c, accepted, bound);
}

// Resolves and connects within one deadline, trying the addresses in the resolver's order.
asio::awaitable<Result<tcp::socket>> open_control(FtpClient const& client)
{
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

}

namespace {

using namespace kestrum;

// Slices of a buffer that is already in memory.
class SpanSource final : public FtpSource {
public:
    explicit SpanSource(std::span<char const> bytes)
        : bytes_(bytes)
    {
    }
    asio::awaitable<Result<std::size_t>> read(std::span<char> buffer) override
    {
        std::size_t n = std::min(buffer.size(), bytes_.size() - at_);
        // An empty file has no buffer at all, and memcpy must not see its null pointer.
        if (n > 0)
            std::memcpy(buffer.data(), bytes_.data() + at_, n);
        at_ += n;
        co_return n;
    }

private:
    std::span<char const> bytes_;
    std::size_t at_ = 0;
};

// Sends the first `size` bytes of an open file with sendfile(2), waiting for the socket
// whenever it is full. The file was read through just before, so its pages are normally
// in memory and the call does not wait for the disk.
asio::awaitable<Status> send_file(tcp::socket& socket, int fd, std::uint64_t size, std::chrono::milliseconds bound)
{
    boost::system::error_code ec;
    socket.non_blocking(true, ec);
    if (ec)
        co_return fail(connection_error(ec));
    off_t offset = 0;
    std::uint64_t left = size;
    while (left > 0) {
        ssize_t n = ::sendfile(socket.native_handle(), fd, &offset, std::min<std::uint64_t>(left, 16u << 20));
        if (n > 0) {
            left -= static_cast<std::uint64_t>(n);
            continue;
        }
        if (n == 0)
            co_return fail("Failed to read local file: the file became shorter while it was sent");
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN)
            co_return fail(connection_error(boost::system::error_code(errno, boost::system::system_category())));
        auto writable = co_await until(socket.async_wait(tcp::socket::wait_write, use_tuple), Clock::now() + bound);
        if (!writable)
            co_return fail(connection_error(asio::error::timed_out));
        if (auto [wait_error] = *writable; wait_error)
            co_return fail(connection_error(wait_error));
    }
    co_return Status {};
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

namespace kestrum {

asio::awaitable<FtpStatus> ftp_store_from(FtpClient& client, std::string_view remote_file, FtpSource& source)
{
    if (!client.connected())
        co_return ftp_fail(kNotConnected);
    auto& control = *client.stream();
    auto const& t = client.timeouts();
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

    // The address is used as the server gives it, also when it is not the control
    // connection's address.
    boost::system::error_code ec;
    auto ip = asio::ip::make_address_v4(address->host, ec);
    if (ec)
        co_return ftp_fail(kFailedToUpload, connection_error(ec));
    DataConnection data { tcp::socket(co_await asio::this_coro::executor) };
    auto opened = co_await until(
        data.socket.async_connect(tcp::endpoint(ip, address->port), use_tuple), Clock::now() + t.data_connect);
    if (!opened)
        co_return ftp_fail(kFailedToUpload, connection_error(asio::error::timed_out));
    if (auto [connect_error] = *opened; connect_error)
        co_return ftp_fail(kFailedToUpload, connection_error(connect_error));
    data.socket.set_option(tcp::no_delay(true), ec);

    auto preliminary = co_await expect_reply(control, { 125, 150 }, t.reply);
    if (!preliminary)
        co_return ftp_fail(kFailedToUpload, std::move(preliminary.error()));

    if (source.file_descriptor() >= 0) {
        auto sent = co_await send_file(data.socket, source.file_descriptor(), source.file_size(), t.data_write);
        if (!sent)
            co_return ftp_fail(kFailedToUpload, std::move(sent.error()));
    }
    std::vector<char> chunk(source.file_descriptor() >= 0 ? 0 : kDataChunk);
    while (source.file_descriptor() < 0) {
        auto n = co_await source.read(chunk);
        if (!n)
            co_return ftp_fail(kFailedToUpload, std::move(n.error()));
        if (*n == 0)
            break;
        auto written = co_await until(
            asio::async_write(data.socket, asio::buffer(chunk.data(), *n), use_tuple), Clock::now() + t.data_write);
        if (!written)
            co_return ftp_fail(kFailedToUpload, connection_error(asio::error::timed_out));
        if (auto [write_error, m] = *written; write_error)
            co_return ftp_fail(kFailedToUpload, connection_error(write_error));
    }
    // Closing the data connection marks the end of the file.
    data.socket.shutdown(tcp::socket::shutdown_send, ec);
    data.socket.close(ec);

    auto final_reply = co_await expect_reply(control, { 226, 250 }, t.reply);
    if (!final_reply)
        co_return ftp_fail(kFailedToUpload, std::move(final_reply.error()));
    co_return FtpStatus {};
}

asio::awaitable<FtpStatus> ftp_store(FtpClient& client, std::string_view remote_file, std::span<char const> bytes)
{
    SpanSource source(bytes);
    co_return co_await ftp_store_from(client, remote_file, source);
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

// ---- local files -------------------------------------------------------------------------

}

namespace {

using namespace kestrum;

std::string errno_text(int error) { return std::strerror(error); }

// An open file descriptor, closed when it goes.
class LocalFile {
public:
    LocalFile() = default;
    explicit LocalFile(int fd)
        : fd_(fd)
    {
    }
    LocalFile(LocalFile&& other) noexcept
        : fd_(std::exchange(other.fd_, -1))
    {
    }
    LocalFile& operator=(LocalFile&& other) noexcept
    {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~LocalFile()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int fd() const { return fd_; }

    static Result<LocalFile> open(std::filesystem::path const& path)
    {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return fail(errno_text(errno));
        return LocalFile(fd);
    }

    // Reads up to `size` bytes at `offset`; 0 at the end of the file.
    Result<std::size_t> read_at(char* into, std::size_t size, std::uint64_t offset) const
    {
        for (;;) {
            ssize_t n = ::pread(fd_, into, size, static_cast<off_t>(offset));
            if (n >= 0)
                return static_cast<std::size_t>(n);
            if (errno != EINTR)
                return fail(errno_text(errno));
        }
    }

private:
    int fd_ = -1;
};

// What the reading of a file left for its store: the content itself when it is small, or
// the open file and the number of bytes that were read, to be read again while sending.
struct ReadFile {
    LocalFile file;
    std::uint64_t bytes_read = 0;
    bool in_memory = true;
    std::vector<char> content;
};

// Sends the first `size` bytes of an open file, read again from disk. A file that became
// shorter since it was read fails the store rather than sending less than was announced.
class FileSource final : public FtpSource {
public:
    FileSource(LocalFile const& file, std::uint64_t size)
        : file_(file)
        , size_(size)
    {
    }
    asio::awaitable<Result<std::size_t>> read(std::span<char> buffer) override
    {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size_ - at_));
        if (want == 0)
            co_return std::size_t { 0 };
        auto n = co_await runtime::blocking([&] { return file_.read_at(buffer.data(), want, at_); });
        if (!n)
            co_return fail("Failed to read local file: " + n.error());
        if (*n == 0)
            co_return fail("Failed to read local file: the file became shorter while it was sent");
        at_ += *n;
        co_return *n;
    }

    int file_descriptor() const override { return file_.fd(); }
    std::uint64_t file_size() const override { return size_; }

private:
    LocalFile const& file_;
    std::uint64_t size_;
    std::uint64_t at_ = 0;
};

asio::awaitable<FtpStatus> store_read_file(FtpClient& client, std::string_view remote, ReadFile const& read)
{
    if (read.in_memory)
        co_return co_await ftp_store(client, remote, read.content);
    FileSource source(read.file, read.bytes_read);
    co_return co_await ftp_store_from(client, remote, source);
}

// Reads a file chunk by chunk from its start, calling `on_chunk(n, total_read)` after each
// read of n > 0 bytes. The content is kept while it stays within the in-memory limit.
template<typename OnChunk> FtpResult<void> read_through(ReadFile& read, std::size_t chunk_size, OnChunk on_chunk)
{
    std::vector<char> buffer(chunk_size);
    for (;;) {
        auto n = read.file.read_at(buffer.data(), buffer.size(), read.bytes_read);
        if (!n)
            return ftp_fail("Failed to read file chunk", std::move(n.error()));
        if (*n == 0)
            return {};
        if (read.in_memory) {
            if (read.bytes_read + *n <= kFtpInMemoryLimit) {
                read.content.insert(read.content.end(), buffer.data(), buffer.data() + *n);
            } else {
                read.in_memory = false;
                std::vector<char>().swap(read.content);
            }
        }
        read.bytes_read += *n;
        on_chunk(*n, read.bytes_read);
    }
}

}

namespace kestrum {

// ---- the upload engine -------------------------------------------------------------------

bool should_emit_progress(std::uint64_t transferred, std::uint64_t last, std::uint64_t total)
{
    // Unsigned arithmetic wraps, so a figure below the last one counts as a big step.
    if (transferred - last > 65535)
        return true;
    if (total == 0)
        return false;
    double now = static_cast<double>(transferred) / static_cast<double>(total) * 100.0;
    double before = static_cast<double>(last) / static_cast<double>(total) * 100.0;
    return now - before >= 1.0;
}

asio::awaitable<FtpStatus> ftp_put_file_with_progress(FtpClient& client, AppHandle const& app,
    std::filesystem::path local_path, std::string remote_path, BatchProgress* batch)
{
    std::error_code ec;
    std::uint64_t file_size = std::filesystem::file_size(local_path, ec);
    if (ec)
        co_return ftp_fail("Failed to get file metadata", ec.message());
    std::string name = local_path.filename().native();
    std::string file_label = text::is_valid_utf8(name) ? name : "unknown";

    auto opened = LocalFile::open(local_path);
    if (!opened)
        co_return ftp_fail("Failed to open file", std::move(opened.error()));
    ReadFile read { std::move(*opened) };
    read.in_memory = file_size <= kFtpInMemoryLimit;
    if (read.in_memory)
        read.content.reserve(file_size);

    // The whole file is read, with its events, before anything of it is sent. This runs on
    // the blocking pool; the events go out from there in order.
    auto read_pass = co_await runtime::blocking([&]() -> FtpResult<void> {
        std::uint64_t file_last_emitted = 0;
        return read_through(read, kReadChunk, [&](std::size_t, std::uint64_t file_bytes_read) {
            if (batch) {
                std::uint64_t completed;
                {
                    std::lock_guard lock(batch->completed_bytes->mutex);
                    completed = batch->completed_bytes->value;
                }
                std::lock_guard lock(batch->last_emitted->mutex);
                std::uint64_t transferred = completed + file_bytes_read;
                if (should_emit_progress(transferred, batch->last_emitted->value, batch->total)) {
                    emit_progress(batch->app, batch->label, transferred, batch->total);
                    batch->last_emitted->value = transferred;
                }
            }
            if (should_emit_progress(file_bytes_read, file_last_emitted, file_size)) {
                emit_progress(app, file_label, file_bytes_read, file_size);
                file_last_emitted = file_bytes_read;
            }
        });
    });
    if (!read_pass)
        co_return std::unexpected(std::move(read_pass.error()));
    emit_progress(app, file_label, file_size, file_size);

    auto dirs = co_await ftp_ensure_remote_dirs(client, remote_path);
    if (!dirs)
        co_return dirs;
    co_return co_await store_read_file(client, remote_path, read);
}

}

namespace {

using namespace kestrum;

// A folder's identity with links followed, to recognise a link back to an ancestor.
struct FolderId {
    dev_t dev;
    ino_t ino;
    bool operator==(FolderId const&) const = default;
};

std::optional<FolderId> folder_id(std::filesystem::path const& path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    return FolderId { st.st_dev, st.st_ino };
}

// A folder waiting in a walk, with the folders above it.
struct QueuedFolder {
    std::filesystem::path path;
    std::string remote;
    std::vector<FolderId> ancestors;
};

// A folder link that leads back to its own folder or one above it would be walked forever.
bool leads_back(std::filesystem::path const& entry, std::vector<FolderId> const& ancestors)
{
    auto id = folder_id(entry);
    return id && std::find(ancestors.begin(), ancestors.end(), *id) != ancestors.end();
}

std::vector<FolderId> with(std::vector<FolderId> ancestors, std::filesystem::path const& folder)
{
    if (auto id = folder_id(folder))
        ancestors.push_back(*id);
    return ancestors;
}

bool is_file(std::filesystem::path const& path)
{
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

bool is_folder(std::filesystem::path const& path)
{
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
}

// One folder's entries in the order the file system lists them. A failure part way is
// kept after the entries read before it, so that they are handled first.
struct Listing {
    std::vector<std::filesystem::path> entries;
    std::optional<FtpError> error;
};

Listing list_folder(std::filesystem::path const& folder)
{
    Listing listing;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) {
        listing.error = FtpError { "Failed to read directory", ec.message() };
        return listing;
    }
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        listing.entries.push_back(it->path());
    }
    if (ec)
        listing.error = FtpError { "Failed to read directory entry", ec.message() };
    return listing;
}

FtpResult<std::uint64_t> size_pass(std::filesystem::path const& root)
{
    std::uint64_t total = 0;
    std::deque<QueuedFolder> queue;
    queue.push_back({ root, {}, with({}, root) });
    while (!queue.empty()) {
        auto folder = std::move(queue.front());
        queue.pop_front();
        auto listing = list_folder(folder.path);
        for (auto const& entry : listing.entries) {
            if (is_file(entry)) {
                if (!is_upload_file(entry))
                    continue;
                std::error_code ec;
                auto size = std::filesystem::file_size(entry, ec);
                if (!ec)
                    total += size;
            } else if (is_folder(entry)) {
                if (!leads_back(entry, folder.ancestors))
                    queue.push_back({ entry, {}, with(folder.ancestors, entry) });
            }
        }
        if (listing.error)
            return std::unexpected(std::move(*listing.error));
    }
    return total;
}

}

namespace kestrum {

asio::awaitable<FtpStatus> ftp_upload_tree(FtpClient& client, AppHandle const& app, std::filesystem::path local_dir,
    std::string remote_dir, std::optional<std::string> progress_label)
{
    if (!client.connected())
        co_return ftp_fail(kNotConnected);
    // The release folder may exist already, or its parent may be missing; the file stores
    // below create what they need either way.
    (void)co_await ftp_mkdir(client, remote_dir);

    auto total = co_await runtime::blocking([&] { return size_pass(local_dir); });
    if (!total)
        co_return std::unexpected(std::move(total.error()));

    std::string label = progress_label ? *progress_label : remote_dir;
    emit_progress(app, label, 0, *total);

    BatchProgress batch { label, std::make_shared<BatchProgress::Counter>(), std::make_shared<BatchProgress::Counter>(),
        app, *total };

    std::deque<QueuedFolder> queue;
    queue.push_back({ local_dir, remote_dir, with({}, local_dir) });
    while (!queue.empty()) {
        auto folder = std::move(queue.front());
        queue.pop_front();
        auto listing = co_await runtime::blocking([&] { return list_folder(folder.path); });
        for (auto const& entry : listing.entries) {
            std::string name = entry.filename().native();
            if (!text::is_valid_utf8(name))
                co_return ftp_fail("Invalid file name");
            std::string remote = folder.remote.empty() ? name : folder.remote + "/" + name;
            if (is_file(entry)) {
                if (!is_upload_file(entry))
                    continue;
                std::error_code ec;
                std::uint64_t batch_size = std::filesystem::file_size(entry, ec);
                if (ec)
                    co_return ftp_fail("Failed to get file metadata", ec.message());
                auto stored = co_await ftp_put_file_with_progress(client, app, entry, remote, &batch);
                if (!stored)
                    co_return stored;
                std::lock_guard completed_lock(batch.completed_bytes->mutex);
                std::lock_guard last_lock(batch.last_emitted->mutex);
                batch.completed_bytes->value += batch_size;
                if (should_emit_progress(batch.completed_bytes->value, batch.last_emitted->value, batch.total)) {
                    emit_progress(app, label, batch.completed_bytes->value, batch.total);
                    batch.last_emitted->value = batch.completed_bytes->value;
                }
            } else if (is_folder(entry)) {
                if (leads_back(entry, folder.ancestors))
                    continue;
                if (!client.connected())
                    co_return ftp_fail(kNotConnected);
                (void)co_await ftp_mkdir(client, remote);
                queue.push_back({ entry, remote, with(folder.ancestors, entry) });
            }
        }
        if (listing.error)
            co_return std::unexpected(std::move(*listing.error));
    }
    emit_progress(app, label, *total, *total);
    co_return FtpStatus {};
}

// ---- the single-file transfer ------------------------------------------------------------

asio::awaitable<FtpStatus> ftp_upload_file(FtpClient& client, std::string local_path, std::string remote_path)
{
    // The file is read through before anything about it is sent; a large one is then read
    // again while it is sent instead of being held whole in memory.
    auto read = co_await runtime::blocking([&]() -> FtpResult<ReadFile> {
        auto opened = LocalFile::open(local_path);
        if (!opened)
            return ftp_fail("Failed to read local file", std::move(opened.error()));
        ReadFile read { std::move(*opened) };
        auto through = read_through(read, kDataChunk, [](std::size_t, std::uint64_t) {});
        if (!through)
            return ftp_fail("Failed to read local file", std::move(through.error().cause));
        return read;
    });
    if (!read)
        co_return std::unexpected(std::move(read.error()));
    auto dirs = co_await ftp_ensure_remote_dirs(client, remote_path);
    if (!dirs)
        co_return dirs;
    co_return co_await store_read_file(client, remote_path, *read);
}

asio::awaitable<Result<std::string>> on_ftp_runtime(asio::awaitable<Result<std::string>> task)
{
    co_return co_await asio::co_spawn(ftp_io(), std::move(task), asio::use_awaitable);
}

}

namespace {

asio::awaitable<Result<std::string>> upload_file_ftp_task(std::string host, std::uint16_t port, std::string username,
    std::string password, bool ssl, std::string local_path, std::string remote_path)
{
    FtpClient client(std::move(host), port, std::move(username), std::move(password), ssl);
    auto connected = co_await ftp_connect(client);
    if (!connected)
        co_return fail("Connection error: " + connected.error().phrase);
    std::optional<std::string> kept;
    auto uploaded = co_await ftp_upload_file(client, std::move(local_path), std::move(remote_path));
    if (!uploaded)
        kept = "Upload error: " + uploaded.error().phrase;
    co_await ftp_disconnect(client);
    if (kept)
        co_return fail(std::move(*kept));
    co_return std::string("Upload successful");
}

}

namespace kestrum {

asio::awaitable<Result<std::string>> upload_file_ftp(std::string host, std::uint16_t port, std::string username,
    std::string password, bool ssl, std::string local_path, std::string remote_path)
{
    co_return co_await on_ftp_runtime(upload_file_ftp_task(std::move(host), port, std::move(username),
        std::move(password), ssl, std::move(local_path), std::move(remote_path)));
}

}
