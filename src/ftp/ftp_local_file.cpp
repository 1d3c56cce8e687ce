#include "ftp/ftp_local_file.hpp"

#include "base/runtime.hpp"
#include "ftp/ftp_client.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <span>
#include <sys/sendfile.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace kestrum;
using namespace kestrum::ftp;

// Size of one read while a file is sent.
constexpr std::size_t kSendChunk = 256 * 1024;

// Sends the first `size` bytes of an open file, read again in large pieces. A file that
// became shorter since it was read fails the store rather than sending less than was
// counted. The pages are normally still cached from the read pass, so the reads on the
// session's thread do not wait for the disk.
class FileSource final : public FtpSource {
public:
    FileSource(LocalFile const& file, std::uint64_t size)
        : file_(file)
        , size_(size)
        , buffer_(static_cast<std::size_t>(std::min<std::uint64_t>(size, kSendChunk)))
    {
    }
    Result<std::span<char const>> next() override
    {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), size_ - at_));
        if (want == 0)
            return std::span<char const> {};
        auto n = file_.read_at(buffer_.data(), want, at_);
        if (!n)
            return fail("Failed to read local file: " + n.error());
        if (*n == 0)
            return fail("Failed to read local file: the file became shorter while it was sent");
        at_ += *n;
        return std::span<char const>(buffer_.data(), *n);
    }

private:
    LocalFile const& file_;
    std::uint64_t size_;
    std::uint64_t at_ = 0;
    std::vector<char> buffer_;
};

// Where read_and_drop sends the pages; -1 when it cannot be opened, and the bytes are then
// read plainly.
int null_sink()
{
    static int const fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    return fd;
}

}

namespace kestrum::ftp {

Result<LocalFile> LocalFile::open(std::filesystem::path const& path)
{
    auto file = open_regular_file(path);
    if (!file)
        return fail(file.error().text());
    return LocalFile(std::move(file->fd));
}

Result<std::size_t> LocalFile::read_at(char* into, std::size_t size, std::uint64_t offset) const
{
    return read_fully_at(fd_.get(), std::as_writable_bytes(std::span(into, size)), offset);
}

Result<std::size_t> LocalFile::read_and_drop(std::size_t size, std::uint64_t offset) const
{
    if (int sink = null_sink(); sink >= 0) {
        for (;;) {
            auto at = static_cast<off_t>(offset);
            ssize_t n = ::sendfile(sink, fd_.get(), &at, size);
            if (n >= 0)
                return static_cast<std::size_t>(n);
            if (errno == EINTR)
                continue;
            // A file system that cannot hand out its pages is read plainly below.
            if (errno != EINVAL && errno != ENOSYS)
                return fail(errno_text(errno));
            break;
        }
    }
    std::vector<char> buffer(size);
    return read_at(buffer.data(), size, offset);
}

asio::awaitable<FtpStatus> store_read_file(FtpClient& client, std::string_view remote, ReadFile const& read)
{
    FileSource source(read.file, read.bytes_read);
    co_return co_await client.store_from(remote, source);
}

}
