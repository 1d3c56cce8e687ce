#include "base/fd.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrum {

std::string errno_text(int error)
{
    char buffer[256];
    // The GNU form answers a pointer to the text, which need not be the buffer.
    return ::strerror_r(error, buffer, sizeof buffer);
}

void UniqueFd::reset()
{
    if (fd_ >= 0)
        ::close(std::exchange(fd_, -1));
}

int UniqueFd::close()
{
    int rc = ::close(std::exchange(fd_, -1));
    return rc == 0 ? 0 : errno;
}

std::string OpenFailure::text() const { return error != 0 ? errno_text(error) : "not a regular file"; }

std::expected<RegularFile, OpenFailure> open_regular_file(std::filesystem::path const& path)
{
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; it changes nothing for
    // a regular file, and is taken off again below.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid())
        return std::unexpected(OpenFailure { errno });
    struct stat st;
    if (::fstat(fd.get(), &st) != 0)
        return std::unexpected(OpenFailure { errno });
    if (!S_ISREG(st.st_mode))
        return std::unexpected(OpenFailure { 0, S_ISDIR(st.st_mode) });
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return RegularFile { std::move(fd), static_cast<std::uint64_t>(st.st_size) };
}

Result<std::size_t> read_fully_at(int fd, std::span<std::byte> out, std::uint64_t offset)
{
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(errno_text(errno));
        }
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

bool names_regular_file(std::filesystem::path const& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}
