#include "ftp/ftp_store.hpp"

#include "ftp/ftp_control.hpp"
#include "ftp/ftp_pasv.hpp"

#include <boost/asio/write.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/sendfile.h>
#include <vector>

namespace {

using namespace kestrum;
using namespace kestrum::ftp_control;
using tcp = asio::ip::tcp;

// Size of one write to a data connection.
constexpr std::size_t kDataChunk = 256 * 1024;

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

}
