#include "base/fd.hpp"

#include <cerrno>
#include <cstring>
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

}
