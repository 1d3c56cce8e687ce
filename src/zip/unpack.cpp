#include "zip/unpack.hpp"

#include "base/fd.hpp"
#include "zip/zip.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <span>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace kestrum::zip {

namespace fs = std::filesystem;

namespace {

    // Unpacked data goes through one buffer of this size, whatever the entry's size: large
    // enough that the system calls per GiB are few, small enough to stay in the cache.
    constexpr std::size_t kCopyBuffer = 256 * 1024;

    // Reserves the file's blocks up front, so the file system places it in one piece,
    // when the declared size is believable: about the stored size, as for audio. A
    // damaged entry stops the unpacking, so at most one entry's reservation is ever too
    // large. The size stays what is written; a failure here is only a lost hint.
    void reserve(int fd, Entry const& entry)
    {
        constexpr std::uint64_t kSlack = 1u << 20;
        if (entry.uncompressed_size < kCopyBuffer || entry.compressed_size > (UINT64_MAX - kSlack) / 2
            || entry.uncompressed_size > 2 * entry.compressed_size + kSlack)
            return;
        (void)::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(entry.uncompressed_size));
    }

    // A part holding a NUL byte would name a different file at the system call than in the
    // archive, so it is refused as an invalid name.
    bool usable_part(std::string const& part) { return part.find('\0') == std::string::npos; }

    // Opens each folder of `parts` below `root`, creating the missing ones. Every step is
    // relative to the folder before it and never follows a link, so nothing placed inside
    // the destination can redirect a later write outside it. The error is the system's text.
    [[nodiscard]] Result<UniqueFd> open_folders(int root, std::span<std::string const> parts)
    {
        UniqueFd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
        if (current.get() < 0)
            return fail(errno_text(errno));
        for (auto const& part : parts) {
            if (!usable_part(part))
                return fail(errno_text(EINVAL));
            if (::mkdirat(current.get(), part.c_str(), 0755) != 0 && errno != EEXIST)
                return fail(errno_text(errno));
            UniqueFd next(::openat(current.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (next.get() < 0)
                return fail(errno_text(errno));
            current = std::move(next);
        }
        return current;
    }

    [[nodiscard]] Status write_all(int fd, std::byte const* data, std::size_t size)
    {
        while (size > 0) {
            ssize_t n = ::write(fd, data, size);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return fail(errno_text(errno));
            }
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return {};
    }

    // Copies the rest of the entry's data into `fd`; a null `fd` only decodes and checks it.
    [[nodiscard]] Status copy_data(EntryReader& reader, int fd, std::span<std::byte> buffer)
    {
        for (;;) {
            auto got = reader.read(buffer);
            if (!got)
                return fail("Write file: " + got.error());
            if (*got == 0)
                return {};
            if (fd < 0)
                continue;
            if (auto written = write_all(fd, buffer.data(), *got); !written)
                return fail("Write file: " + written.error());
        }
    }

    // Whether the files that the archive declares fit in the free space of the folder's file
    // system, each rounded up to whole blocks. An archive of a few KB can declare terabytes;
    // finding out by writing would fill the disk for every other program first. A file
    // system that cannot tell is trusted.
    bool fits(fs::path const& destination, Archive const& archive, HiddenEntries hidden)
    {
        struct statvfs st;
        if (::statvfs(destination.c_str(), &st) != 0)
            return true;
        // The counts of free blocks are in units of the fragment size.
        std::uint64_t block = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
        if (block == 0)
            return true;
        std::uint64_t blocks = 0;
        for (auto const& entry : archive.entries()) {
            if (entry.is_dir() || (hidden == HiddenEntries::Skip && is_hidden_name(entry.name)))
                continue;
            std::uint64_t size = entry.uncompressed_size;
            std::uint64_t need = size / block + (size % block != 0);
            blocks = need > UINT64_MAX - blocks ? UINT64_MAX : blocks + need;
        }
        if (blocks == 0)
            return true;
        // Blocks kept for the administrator are there for its writes only.
        std::uint64_t free_blocks = ::geteuid() == 0 ? st.f_bfree : st.f_bavail;
        return blocks <= free_blocks;
    }

    // True when `path` begins with every component of `root`, in order.
    bool begins_with(fs::path const& path, fs::path const& root)
    {
        auto mismatch = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
        return mismatch.first == root.end();
    }

}

bool is_hidden_name(std::string name)
{
    std::replace(name.begin(), name.end(), '\\', '/');
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t slash = std::min(name.find('/', start), name.size());
        std::string_view piece = std::string_view(name).substr(start, slash - start);
        start = slash + 1;
        if (piece.size() >= 2 && piece.front() == '.' && piece != "..")
            return true;
    }
    return false;
}

Result<Archive> open_archive(fs::path const& archive_path)
{
    auto source = FileSource::open(archive_path);
    if (!source)
        return fail("Failed to open ZIP: " + source.error());
    auto archive = Archive::open(*source);
    if (!archive)
        return fail("Invalid ZIP: " + archive.error());
    return archive;
}

Status unpack(fs::path const& archive_path, fs::path const& destination, UnpackOptions const& options)
{
    auto archive = open_archive(archive_path);
    if (!archive)
        return fail(archive.error());

    if (!fits(destination, *archive, options.hidden))
        return fail("Write file: " + errno_text(ENOSPC));

    std::vector<std::byte> buffer(kCopyBuffer);
    for (std::size_t index = 0; index < archive->size(); ++index) {
        auto reader = archive->open_entry(index);
        if (!reader)
            return fail("ZIP entry error: " + reader.error());
        auto const& entry = archive->entry(index);
        if (options.hidden == HiddenEntries::Skip && is_hidden_name(entry.name))
            continue;

        // Made canonical anew for every entry, so a destination that moved or vanished
        // during the unpacking is noticed before anything more is written.
        std::error_code ec;
        fs::path root = fs::canonical(destination, ec);
        if (ec)
            return fail("Invalid dest dir: " + ec.message());

        std::string relative = entry.name;
        std::replace(relative.begin(), relative.end(), '\\', '/');
        relative.erase(0, relative.find_first_not_of('/'));

        fs::path target = root;
        std::vector<std::string> parts;
        std::size_t start = 0;
        while (start <= relative.size()) {
            std::size_t slash = std::min(relative.find('/', start), relative.size());
            std::string part = relative.substr(start, slash - start);
            start = slash + 1;
            if (part.empty() || part == ".")
                continue;
            if (part == "..")
                return fail(std::string(options.texts.traversal));
            target /= part;
            parts.push_back(std::move(part));
        }
        if (!begins_with(target, root))
            return fail(std::string(options.texts.escape));

        UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (root_fd.get() < 0)
            return fail("Invalid dest dir: " + errno_text(errno));

        if (entry.is_dir()) {
            if (auto folder = open_folders(root_fd.get(), parts); !folder)
                return fail("Create dir: " + folder.error());
            continue;
        }

        // A file entry whose path is the destination itself names a folder.
        if (parts.empty())
            return fail("Create file: " + errno_text(EISDIR));
        auto parent = open_folders(root_fd.get(), std::span(parts).first(parts.size() - 1));
        if (!parent)
            return fail(std::string(options.texts.create_parent) + parent.error());
        if (!usable_part(parts.back()))
            return fail("Create file: " + errno_text(EINVAL));
        // O_NOFOLLOW and O_NONBLOCK keep a link, a pipe or a device of that name from being
        // written through or waited on; only a regular file is accepted.
        UniqueFd file(::openat(parent->get(), parts.back().c_str(),
            O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
        if (file.get() < 0)
            return fail("Create file: " + errno_text(errno));
        struct stat st;
        if (::fstat(file.get(), &st) != 0)
            return fail("Create file: " + errno_text(errno));
        if (!S_ISREG(st.st_mode))
            return fail("Create file: " + errno_text(EINVAL));
        // A keeper only looks at the files it wants: placing them on the disk is no gain.
        bool keep = options.keeper == nullptr || options.keeper->wants(parts);
        if (options.keeper == nullptr)
            reserve(file.get(), entry);

        if (auto copied = copy_data(*reader, keep ? file.get() : -1, buffer); !copied)
            return copied;
        if (int error = file.close(); error != 0)
            return fail("Write file: " + errno_text(error));
        if (keep && options.keeper != nullptr)
            options.keeper->written(index, parent->get(), parts.back(), target);
    }
    return {};
}

Status write_entry(Archive const& archive, std::size_t index, int fd)
{
    auto reader = archive.open_entry(index);
    if (!reader)
        return fail("Write file: " + reader.error());
    std::vector<std::byte> buffer(kCopyBuffer);
    return copy_data(*reader, fd, buffer);
}

}
