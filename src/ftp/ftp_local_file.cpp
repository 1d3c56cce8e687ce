#include "ftp/ftp_local_file.hpp"

#include "base/runtime.hpp"
#include "ftp/ftp_store.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

using namespace kestrum;

std::string errno_text(int error) { return std::strerror(error); }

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

}

namespace kestrum {

LocalFile::~LocalFile()
{
    if (fd_ >= 0)
        ::close(fd_);
}

Result<LocalFile> LocalFile::open(std::filesystem::path const& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail(errno_text(errno));
    return LocalFile(fd);
}

Result<std::size_t> LocalFile::read_at(char* into, std::size_t size, std::uint64_t offset) const
{
    for (;;) {
        ssize_t n = ::pread(fd_, into, size, static_cast<off_t>(offset));
        if (n >= 0)
            return static_cast<std::size_t>(n);
        if (errno != EINTR)
            return fail(errno_text(errno));
    }
}

asio::awaitable<FtpStatus> store_read_file(FtpClient& client, std::string_view remote, ReadFile const& read)
{
    if (read.in_memory)
        co_return co_await ftp_store(client, remote, read.content);
    FileSource source(read.file, read.bytes_read);
    co_return co_await ftp_store_from(client, remote, source);
}

}
