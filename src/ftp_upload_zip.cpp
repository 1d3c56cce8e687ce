// Archives: the safe unpacking of a ZIP archive into a folder, the archive's unpacked
// size, and the release preview of an archive.

#include "ftp_upload.hpp"

#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/tempdir/tempdir.hpp"
#include "platform/text/text.hpp"
#include "platform/zip/zip.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrum {

namespace fs = std::filesystem;

namespace {

    // Unpacked data goes through one buffer of this size, whatever the entry's size.
    constexpr std::size_t kCopyBuffer = 8 * 1024;

    class UniqueFd {
    public:
        explicit UniqueFd(int fd = -1)
            : fd_(fd)
        {
        }
        UniqueFd(UniqueFd&& other) noexcept
            : fd_(std::exchange(other.fd_, -1))
        {
        }
        UniqueFd& operator=(UniqueFd&& other) noexcept
        {
            if (this != &other) {
                reset();
                fd_ = std::exchange(other.fd_, -1);
            }
            return *this;
        }
        ~UniqueFd() { reset(); }
        int get() const { return fd_; }
        // Closes now and reports the system's error, for files whose last data a close may flush.
        int close()
        {
            int rc = ::close(std::exchange(fd_, -1));
            return rc == 0 ? 0 : errno;
        }

    private:
        void reset()
        {
            if (fd_ >= 0)
                ::close(fd_);
            fd_ = -1;
        }
        int fd_;
    };

    std::string system_text(int error) { return std::strerror(error); }

    // A part holding a NUL byte would name a different file at the system call than in the
    // archive, so it is refused as an invalid name.
    bool usable_part(std::string const& part) { return part.find('\0') == std::string::npos; }

    // Opens each folder of `parts` below `root`, creating the missing ones. Every step is
    // relative to the folder before it and never follows a link, so nothing placed inside
    // the destination can redirect a later write outside it. The error is the system's text.
    Result<UniqueFd> open_folders(int root, std::span<std::string const> parts)
    {
        UniqueFd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
        if (current.get() < 0)
            return fail(system_text(errno));
        for (auto const& part : parts) {
            if (!usable_part(part))
                return fail(system_text(EINVAL));
            if (::mkdirat(current.get(), part.c_str(), 0755) != 0 && errno != EEXIST)
                return fail(system_text(errno));
            UniqueFd next(::openat(current.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (next.get() < 0)
                return fail(system_text(errno));
            current = std::move(next);
        }
        return current;
    }

    Status write_all(int fd, std::byte const* data, std::size_t size)
    {
        while (size > 0) {
            ssize_t n = ::write(fd, data, size);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return fail(system_text(errno));
            }
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return {};
    }

    // True when `path` begins with every component of `root`, in order.
    bool begins_with(fs::path const& path, fs::path const& root)
    {
        auto [root_end, path_end] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
        (void)path_end;
        return root_end == root.end();
    }

    std::optional<std::string> archive_stem(fs::path const& zip_path)
    {
        auto stem = zip_path.filename().stem().native();
        if (stem.empty() || !text::is_valid_utf8(stem))
            return std::nullopt;
        return stem;
    }

}

Status extract_zip_ftp(fs::path const& zip_path, fs::path const& dest)
{
    auto source = zip::FileSource::open(zip_path);
    if (!source)
        return fail("Failed to open ZIP: " + source.error());
    auto archive = zip::Archive::open(*source);
    if (!archive)
        return fail("Invalid ZIP: " + archive.error());

    std::array<std::byte, kCopyBuffer> buffer;
    for (std::size_t index = 0; index < archive->size(); ++index) {
        auto reader = archive->open_entry(index);
        if (!reader)
            return fail("ZIP entry error: " + reader.error());

        // Made canonical anew for every entry, so a destination that moved or vanished
        // during the unpacking is noticed before anything more is written.
        std::error_code ec;
        fs::path root = fs::canonical(dest, ec);
        if (ec)
            return fail("Invalid dest dir: " + ec.message());

        auto const& entry = archive->entry(index);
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
                return fail("ZIP entry path traversal (..) is not allowed");
            target /= part;
            parts.push_back(std::move(part));
        }
        if (!begins_with(target, root))
            return fail("ZIP entry path escapes destination");

        UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (root_fd.get() < 0)
            return fail("Invalid dest dir: " + system_text(errno));

        if (entry.is_dir()) {
            if (auto folder = open_folders(root_fd.get(), parts); !folder)
                return fail("Create dir: " + folder.error());
            continue;
        }

        // A file entry whose path is the destination itself names a folder.
        if (parts.empty())
            return fail("Create file: " + system_text(EISDIR));
        auto parent = open_folders(root_fd.get(), std::span(parts).first(parts.size() - 1));
        if (!parent)
            return fail("Create parent dir: " + parent.error());
        if (!usable_part(parts.back()))
            return fail("Create file: " + system_text(EINVAL));
        // O_NOFOLLOW and O_NONBLOCK keep a link, a pipe or a device of that name from being
        // written through or waited on; only a regular file is accepted.
        UniqueFd file(::openat(parent->get(), parts.back().c_str(),
            O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
        if (file.get() < 0)
            return fail("Create file: " + system_text(errno));
        struct stat st;
        if (::fstat(file.get(), &st) != 0)
            return fail("Create file: " + system_text(errno));
        if (!S_ISREG(st.st_mode))
            return fail("Create file: " + system_text(EINVAL));

        for (;;) {
            auto got = reader->read(buffer);
            if (!got)
                return fail("Write file: " + got.error());
            if (*got == 0)
                break;
            if (auto written = write_all(file.get(), buffer.data(), *got); !written)
                return fail("Write file: " + written.error());
        }
        if (int error = file.close(); error != 0)
            return fail("Write file: " + system_text(error));
    }
    return {};
}

NameOverride archive_fallback_names(fs::path const& zip_path)
{
    std::string stem = archive_stem(zip_path).value_or("archive");
    if (auto halves = split_artist_release(stem))
        return { std::move(halves->first), std::move(halves->second) };
    return { "Unknown", std::move(stem) };
}

std::string archive_two_level_artist(fs::path const& zip_path)
{
    std::string stem = archive_stem(zip_path).value_or("archive");
    if (auto halves = split_artist_release(stem))
        return std::move(halves->first);
    return stem;
}

asio::awaitable<Result<std::vector<ReleasePreview>>> ftp_zip_release_preview(std::string zip_path)
{
    std::error_code ec;
    if (!fs::is_regular_file(fs::path(zip_path), ec))
        co_return fail("ZIP path is not a file");
    log::get("kestrum_lib::ftp_upload")->info("ZIP chosen for transfer (preview): {}", zip_path);

    // The temporary folder goes with `temp` on every path out of this function.
    auto temp = TempDir::create();
    if (!temp)
        co_return fail("Temp dir: " + temp.error());
    if (auto unpacked = extract_zip_ftp(zip_path, temp->path()); !unpacked)
        co_return fail(unpacked.error());
    auto structure = co_await detect_folder_structure(temp->path());
    if (!structure)
        co_return fail(structure.error());

    auto previews = co_await build_release_preview(
        temp->path(), *structure, archive_fallback_names(zip_path), archive_two_level_artist(zip_path));
    if (!previews)
        co_return fail(previews.error());
    // The sub-folders a path would name are gone with the temporary folder before the
    // page sees the answer, so an archive's previews carry no path.
    for (auto& preview : *previews)
        preview.localPath.reset();
    co_return std::move(*previews);
}

asio::awaitable<Result<std::uint64_t>> get_zip_uncompressed_size(std::string zip_path)
{
    std::error_code ec;
    if (!fs::is_regular_file(fs::path(zip_path), ec))
        co_return fail("ZIP path is not a file");
    auto source = zip::FileSource::open(zip_path);
    if (!source)
        co_return fail("Failed to open ZIP: " + source.error());
    auto archive = zip::Archive::open(*source);
    if (!archive)
        co_return fail("Invalid ZIP: " + archive.error());
    std::uint64_t total = 0;
    for (std::size_t index = 0; index < archive->size(); ++index) {
        if (auto record = archive->open_record(index); !record)
            co_return fail("ZIP entry: " + record.error());
        // Declared sizes are the archive's word and may add up past 64 bits; the total
        // then stays at the largest value, which no device's free space can hold.
        std::uint64_t size = archive->entry(index).uncompressed_size;
        total = size > UINT64_MAX - total ? UINT64_MAX : total + size;
    }
    co_return total;
}

}
