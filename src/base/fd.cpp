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

Result<ReadOnlyFile> open_read_only(std::filesystem::path const& path)
{
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return fail(errno_text(errno));
    struct stat st;
    if (::fstat(fd.get(), &st) != 0)
        return fail(errno_text(errno));
    return ReadOnlyFile { std::move(fd), static_cast<std::uint64_t>(st.st_size), S_ISDIR(st.st_mode) };
}

}
