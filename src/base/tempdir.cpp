#include "base/tempdir.hpp"

#include "base/fd.hpp"
#include "base/log.hpp"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kestrum {

namespace {

    // One folder on the way down from the root: how to find it again from its parent, and
    // the sub-folders of it that are still to be removed.
    struct Level {
        std::string name;
        dev_t device;
        ino_t inode;
        std::vector<std::string> folders;
    };

    // Unlinks every entry of the open folder that is not a folder and answers the names of
    // the folders. The first error is kept in `error`; the walk goes on past it.
    std::vector<std::string> clear_files(int fd, int& error)
    {
        std::vector<std::string> folders;
        UniqueFd listing_fd(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        DIR* listing = listing_fd.valid() ? ::fdopendir(listing_fd.get()) : nullptr;
        if (listing == nullptr) {
            error = error ? error : errno;
            return folders;
        }
        // The listing owns the descriptor from here on.
        listing_fd.release();
        while (dirent* item = ::readdir(listing)) {
            std::string_view name = item->d_name;
            if (name == "." || name == "..")
                continue;
            bool folder = item->d_type == DT_DIR;
            if (item->d_type == DT_UNKNOWN) {
                struct stat st;
                folder = ::fstatat(fd, item->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
            }
            if (folder)
                folders.emplace_back(name);
            else if (::unlinkat(fd, item->d_name, 0) != 0 && errno != ENOENT)
                error = error ? error : errno;
        }
        ::closedir(listing);
        return folders;
    }

}

Status remove_tree(std::filesystem::path const& root)
{
    // The walk holds one folder open at a time and steps down by name and back up by "..",
    // so neither the depth of the tree nor the length of its paths is bounded by the
    // descriptor limit or PATH_MAX. Each step up is checked against the folder that was
    // entered, so a folder moved away during the walk ends it instead of leading elsewhere.
    UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        if (errno == ENOENT)
            return {};
        if (errno == ENOTDIR && ::unlink(root.c_str()) == 0)
            return {};
        return fail(errno_text(errno));
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0)
        return fail(errno_text(errno));
    int error = 0;
    std::vector<Level> path;
    path.push_back({ {}, st.st_dev, st.st_ino, clear_files(fd.get(), error) });
    while (path.size() > 1 || !path.back().folders.empty()) {
        Level& here = path.back();
        if (!here.folders.empty()) {
            std::string name = std::move(here.folders.back());
            here.folders.pop_back();
            UniqueFd child(::openat(fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!child.valid()) {
                if (errno == ENOTDIR || errno == ELOOP) {
                    if (::unlinkat(fd.get(), name.c_str(), 0) != 0 && errno != ENOENT)
                        error = error ? error : errno;
                } else if (errno != ENOENT) {
                    error = error ? error : errno;
                }
                continue;
            }
            if (::fstat(child.get(), &st) != 0) {
                error = error ? error : errno;
                continue;
            }
            fd = std::move(child);
            path.push_back({ std::move(name), st.st_dev, st.st_ino, clear_files(fd.get(), error) });
            continue;
        }
        UniqueFd parent(::openat(fd.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        Level const& above = path[path.size() - 2];
        if (!parent.valid())
            return fail(errno_text(error ? error : errno));
        if (::fstat(parent.get(), &st) != 0 || st.st_dev != above.device || st.st_ino != above.inode)
            return fail(errno_text(error ? error : ESTALE));
        fd = std::move(parent);
        if (::unlinkat(fd.get(), here.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
            error = error ? error : errno;
        path.pop_back();
    }
    fd.reset();
    if (::rmdir(root.c_str()) != 0 && errno != ENOENT)
        error = error ? error : errno;
    if (error != 0)
        return fail(errno_text(error));
    return {};
}

Result<TempDir> TempDir::create()
{
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::error_code ec;
    auto base = std::filesystem::temp_directory_path(ec);
    if (ec)
        return fail(ec.message());
    std::random_device seed;
    std::mt19937_64 rng(seed());
    std::uniform_int_distribution<std::size_t> pick(0, sizeof alphabet - 2);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = ".tmp";
        for (int i = 0; i < 6; ++i)
            name += alphabet[pick(rng)];
        auto path = base / name;
        if (::mkdir(path.c_str(), 0700) == 0)
            return TempDir(std::move(path));
        if (errno != EEXIST)
            return fail(errno_text(errno));
    }
    return fail(errno_text(EEXIST));
}

TempDir::TempDir(TempDir&& other) noexcept
    : path_(std::exchange(other.path_, {}))
{
}

TempDir& TempDir::operator=(TempDir&& other) noexcept
{
    if (this != &other) {
        remove();
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

TempDir::~TempDir() { remove(); }

void TempDir::remove()
{
    if (path_.empty())
        return;
    if (auto removed = remove_tree(path_); !removed)
        log::get("kestrum_lib::tempdir")
            ->warn("Failed to remove temporary folder {}: {}", path_.string(), removed.error());
    path_.clear();
}

}
