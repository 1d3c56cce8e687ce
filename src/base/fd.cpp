/*
 * Implements the descriptor owner and the opening rules that fd.hpp declares. Every open goes
 * through only_regular, which wraps the raw descriptor at once so that each failure path closes
 * it, keeps only regular files and clears O_NONBLOCK again. Reads build on read_fully_at, which
 * loops over pread until the span is full or the file ends; read_regular_file grows its buffer
 * past the size seen at open to notice a file that has grown since.
 */
#include "base/fd.hpp"

#include <algorithm>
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
    // fd_ becomes -1 before the close, so a second reset or the destructor that follows does
    // nothing.
    if (fd_ >= 0)
        ::close(std::exchange(fd_, -1));
}

int UniqueFd::close()
{
    int rc = ::close(std::exchange(fd_, -1));
    // errno is read straight after ::close, before another call can overwrite it.
    return rc == 0 ? 0 : errno;
}

std::string OpenFailure::text() const { return error != 0 ? errno_text(error) : "not a regular file"; }

namespace {

    // Every file is opened with O_NONBLOCK, which keeps the open of a FIFO from waiting for
    // the other end and changes nothing for a regular file. What was opened is then kept
    // only when it is a regular file, and made blocking again.
    std::expected<UniqueFd, OpenFailure> only_regular(int opened, struct stat& st)
    {
        // Wrapped before any check, so the descriptor is closed on every return below.
        UniqueFd fd(opened);
        if (!fd.valid())
            return std::unexpected(OpenFailure { errno });
        if (::fstat(fd.get(), &st) != 0)
            return std::unexpected(OpenFailure { errno });
        // Error 0 marks something other than a regular file; the directory flag lets a caller tell
        // a folder apart.
        if (!S_ISREG(st.st_mode))
            return std::unexpected(OpenFailure { 0, S_ISDIR(st.st_mode) });
        ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
        return fd;
    }

}

std::expected<RegularFile, OpenFailure> open_regular_file(std::filesystem::path const& path)
{
    struct stat st;
    auto fd = only_regular(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK), st);
    if (!fd)
        return std::unexpected(fd.error());
    // The size is the one fstat saw; the file may change after.
    return RegularFile { std::move(*fd), static_cast<std::uint64_t>(st.st_size) };
}

std::expected<UniqueFd, OpenFailure> open_writable_file(
    int dir, std::filesystem::path const& name, WriteOpen how, mode_t mode)
{
    // O_NOFOLLOW makes the open fail when the last part of the name is a link, rather than writing
    // through it.
    int flags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    switch (how) {
    case WriteOpen::Replace:
        flags |= O_CREAT | O_TRUNC;
        break;
    case WriteOpen::CreateNew:
        flags |= O_CREAT | O_EXCL;
        break;
    case WriteOpen::Truncate:
        flags |= O_TRUNC;
        break;
    case WriteOpen::Existing:
        break;
    }
    struct stat st;
    return only_regular(::openat(dir, name.c_str(), flags, mode), st);
}

UniqueFd open_folder(int dir, char const* name)
{
    return UniqueFd(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

Result<std::size_t> read_fully_at(int fd, std::span<std::byte> out, std::uint64_t offset)
{
    std::size_t done = 0;
    while (done < out.size()) {
        // pread leaves the descriptor's file offset untouched and reads from the given offset.
        ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(errno_text(errno));
        }
        // Zero bytes means the end of the file, so fewer than out.size() bytes are answered.
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

Result<std::optional<std::string>> read_regular_file(std::filesystem::path const& path, std::size_t limit)
{
    auto file = open_regular_file(path);
    if (!file) {
        if (file.error().error == ENOENT)
            return std::optional<std::string> {};
        return fail(file.error().text());
    }
    auto too_large = [&] { return fail("larger than " + std::to_string(limit) + " bytes"); };
    if (file->size > limit)
        return too_large();
    // One byte more than the file had, so that a file that grew since is seen to.
    std::string text(static_cast<std::size_t>(file->size) + 1, '\0');
    std::size_t done = 0;
    while (true) {
        auto got = read_fully_at(file->fd.get(), std::as_writable_bytes(std::span(text)).subspan(done), done);
        if (!got)
            return fail(std::move(got.error()));
        done += *got;
        if (done > limit)
            return too_large();
        // A short read means the end was reached; a full buffer means the file may hold more, so
        // it is grown.
        if (done < text.size())
            break;
        // Example: a 10-byte file with limit 100 starts with 11 bytes; if all 11 are read, the
        // buffer grows to min(22, 101) = 22 and reading resumes at offset 11. The cap of limit + 1
        // lets one byte past the limit show the file too large.
        text.resize(std::min(text.size() * 2, limit + 1));
    }
    text.resize(done);
    return std::optional<std::string>(std::move(text));
}

bool names_regular_file(std::filesystem::path const& path)
{
    struct stat st;
    // stat follows links, so a link to a regular file counts.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}
