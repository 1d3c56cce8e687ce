#include "zip/unpack.hpp"

#include "base/fd.hpp"
#include "base/tempdir.hpp"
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
            UniqueFd next = open_folder(current.get(), part.c_str());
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
            WritePass::stop_if_ending();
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

    // Where an entry goes below the destination: its path, and its pieces one per folder.
    struct EntryPath {
        fs::path target;
        std::vector<std::string> parts;
    };

    // The entry's name read as a path below `root`: backslashes count as '/', leading
    // slashes and empty or "." pieces are passed over. A ".." piece, or a path that would
    // lead outside `root`, fails with the caller's text.
    [[nodiscard]] Result<EntryPath> entry_path(fs::path const& root, std::string relative, UnpackTexts const& texts)
    {
        std::replace(relative.begin(), relative.end(), '\\', '/');
        relative.erase(0, relative.find_first_not_of('/'));

        EntryPath path { root, {} };
        std::size_t start = 0;
        while (start <= relative.size()) {
            std::size_t slash = std::min(relative.find('/', start), relative.size());
            std::string part = relative.substr(start, slash - start);
            start = slash + 1;
            if (part.empty() || part == ".")
                continue;
            if (part == "..")
                return fail(std::string(texts.traversal));
            path.target /= part;
            path.parts.push_back(std::move(part));
        }
        if (!begins_with(path.target, root))
            return fail(std::string(texts.escape));
        return path;
    }

    // What every entry of one unpacking shares.
    struct Unpacking {
        UnpackOptions const& options;
        std::span<std::byte> buffer;
    };

    // Creates entry `index` below the open destination `root`: its folder, or its file with
    // the data `reader` gives.
    [[nodiscard]] Status unpack_entry(Unpacking const& run, int root, std::size_t index, Entry const& entry,
        EntryReader& reader, EntryPath const& path)
    {
        auto const& [target, parts] = path;
        if (entry.is_dir()) {
            if (auto folder = open_folders(root, parts); !folder)
                return fail("Create dir: " + folder.error());
            return {};
        }
        // A file entry whose path is the destination itself names a folder.
        if (parts.empty())
            return fail("Create file: " + errno_text(EISDIR));
        auto parent = open_folders(root, std::span(parts).first(parts.size() - 1));
        if (!parent)
            return fail(std::string(run.options.texts.create_parent) + parent.error());
        if (!usable_part(parts.back()))
            return fail("Create file: " + errno_text(EINVAL));
        auto file = open_writable_file(parent->get(), parts.back(), WriteOpen::Replace);
        if (!file)
            return fail("Create file: " + errno_text(file.error().error != 0 ? file.error().error : EINVAL));
        // A keeper only looks at the files it wants: placing them on the disk is no gain.
        FileKeeper* keeper = run.options.keeper;
        bool keep = keeper == nullptr || keeper->wants(parts);
        if (keeper == nullptr)
            reserve(file->get(), entry);

        if (auto copied = copy_data(reader, keep ? file->get() : -1, run.buffer); !copied)
            return copied;
        if (int error = file->close(); error != 0)
            return fail("Write file: " + errno_text(error));
        if (keep && keeper != nullptr)
            keeper->written(index, parent->get(), parts.back(), target);
        return {};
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

    WritePass pass;
    std::vector<std::byte> buffer(kCopyBuffer);
    Unpacking const run { options, buffer };
    for (std::size_t index = 0; index < archive->size(); ++index) {
        WritePass::stop_if_ending();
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
        auto path = entry_path(root, entry.name, options.texts);
        if (!path)
            return fail(std::move(path.error()));
        UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (root_fd.get() < 0)
            return fail("Invalid dest dir: " + errno_text(errno));
        if (auto unpacked = unpack_entry(run, root_fd.get(), index, entry, *reader, *path); !unpacked)
            return unpacked;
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
