#include "base/tempdir.hpp"

#include "base/fd.hpp"
#include "base/log.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <random>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kestrum {

namespace {

    constexpr std::string_view kPrefix = "kestrum-";
    constexpr std::string_view kLockSuffix = ".lock";
    constexpr std::size_t kRandomChars = 6;

    auto logger() { return log::get("kestrum_lib::tempdir"); }

    std::filesystem::path lock_path(std::filesystem::path const& folder)
    {
        auto lock = folder;
        lock += kLockSuffix;
        return lock;
    }

    // The folders of this process that are still there, for a removal at exit. Never
    // destroyed: threads may create and remove folders until the process ends.
    struct Live {
        std::mutex mutex;
        std::vector<std::filesystem::path> folders;
    };
    Live& live()
    {
        static auto* folders = new Live;
        return *folders;
    }

    // The writers holding a WritePass, and whether the removal at the end has begun. Never
    // destroyed, like the list of folders.
    struct Writers {
        std::mutex mutex;
        std::condition_variable idle;
        std::size_t active = 0;
        std::atomic<bool> ending = false;
    };
    Writers& writers()
    {
        static auto* state = new Writers;
        return *state;
    }
    // The passes this thread holds; only the first of them counts among the writers.
    thread_local std::size_t passes_held = 0;

    void leave_writers()
    {
        auto& state = writers();
        std::lock_guard guard(state.mutex);
        if (--state.active == 0)
            state.idle.notify_all();
    }

    // The process ends soon after the removal; a writer that finds it begun waits for that
    // without touching anything more.
    [[noreturn]] void wait_for_the_end()
    {
        for (;;)
            ::pause();
    }

    bool same_file(struct stat const& a, struct stat const& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

    // Takes the lock of an existing lock file without waiting; none when another process
    // holds it, or the name no longer leads to the file that was locked (its owner removed
    // it meanwhile), or the file is not this user's.
    UniqueFd take_lock(int dir, char const* name)
    {
        auto fd = open_writable_file(dir, name, WriteOpen::Existing);
        struct stat held, named;
        if (!fd || ::fstat(fd->get(), &held) != 0 || held.st_uid != ::geteuid())
            return {};
        if (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0)
            return {};
        if (::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(held, named))
            return {};
        return std::move(*fd);
    }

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
    UniqueFd fd = open_folder(AT_FDCWD, root.c_str());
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
            UniqueFd child = open_folder(fd.get(), name.c_str());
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
        std::string name(kPrefix);
        for (std::size_t i = 0; i < kRandomChars; ++i)
            name += alphabet[pick(rng)];
        auto path = base / name;
        auto lock_file = lock_path(path);
        // The lock file comes first and goes last, so a folder is never without it. A sweep
        // may take the new file's lock before this does and remove it as left over: the
        // name is then simply tried anew.
        auto lock = open_writable_file(AT_FDCWD, lock_file, WriteOpen::CreateNew, 0600);
        if (!lock) {
            if (lock.error().error == EEXIST)
                continue;
            return fail(lock.error().text());
        }
        struct stat held, named;
        if (::flock(lock->get(), LOCK_EX | LOCK_NB) != 0 || ::fstat(lock->get(), &held) != 0
            || ::lstat(lock_file.c_str(), &named) != 0 || !same_file(held, named))
            continue;
        // Blocks for good once remove_live_temp_dirs has run: the process is ending.
        std::lock_guard guard(live().mutex);
        if (::mkdir(path.c_str(), 0700) != 0) {
            int error = errno;
            ::unlink(lock_file.c_str());
            if (error == EEXIST)
                continue;
            return fail(errno_text(error));
        }
        live().folders.push_back(path);
        return TempDir(std::move(path), std::move(*lock));
    }
    return fail(errno_text(EEXIST));
}

TempDir::TempDir(TempDir&& other) noexcept
    : path_(std::exchange(other.path_, {}))
    , lock_(std::move(other.lock_))
{
}

TempDir& TempDir::operator=(TempDir&& other) noexcept
{
    if (this != &other) {
        remove();
        path_ = std::exchange(other.path_, {});
        lock_ = std::move(other.lock_);
    }
    return *this;
}

TempDir::~TempDir() { remove(); }

void TempDir::remove()
{
    if (path_.empty())
        return;
    // The lock file goes only with the folder: a folder that stays is the next run's to
    // remove, and only its lock file names it as this program's.
    if (auto removed = remove_tree(path_); !removed)
        logger()->warn("Failed to remove temporary folder {}: {}", path_.string(), removed.error());
    else
        ::unlink(lock_path(path_).c_str());
    {
        std::lock_guard guard(live().mutex);
        auto& folders = live().folders;
        if (auto it = std::find(folders.begin(), folders.end(), path_); it != folders.end())
            folders.erase(it);
    }
    lock_.reset();
    path_.clear();
}

WritePass::WritePass()
{
    if (passes_held++ > 0)
        return;
    auto& state = writers();
    std::unique_lock guard(state.mutex);
    if (state.ending) {
        guard.unlock();
        wait_for_the_end();
    }
    ++state.active;
}

WritePass::~WritePass()
{
    if (--passes_held == 0)
        leave_writers();
}

void WritePass::stop_if_ending()
{
    if (!writers().ending.load(std::memory_order_relaxed))
        return;
    if (passes_held > 0)
        leave_writers();
    wait_for_the_end();
}

void remove_live_temp_dirs()
{
    auto& writing = writers();
    {
        std::unique_lock guard(writing.mutex);
        writing.ending = true;
        writing.idle.wait_for(guard, kWritersWait, [&] { return writing.active == 0; });
    }
    // The mutex stays taken: the process ends after this, and no folder may be made or
    // forgotten meanwhile.
    auto& state = live();
    state.mutex.lock();
    for (auto const& folder : state.folders) {
        // A writer that held no pass, or one that outlasted the wait, may still be writing
        // into the folder; what it adds between the walk and the folder's own removal is
        // taken on the next round.
        bool removed = false;
        for (int round = 0; round < 3 && !removed; ++round)
            removed = remove_tree(folder).has_value();
        if (removed)
            ::unlink(lock_path(folder).c_str());
    }
    state.folders.clear();
}

void remove_stale_temp_dirs()
{
    std::error_code ec;
    auto base = std::filesystem::temp_directory_path(ec);
    if (ec)
        return;
    UniqueFd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    UniqueFd listing_fd(dir.valid() ? ::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0) : -1);
    DIR* listing = listing_fd.valid() ? ::fdopendir(listing_fd.get()) : nullptr;
    if (listing == nullptr)
        return;
    listing_fd.release();
    // The names are gathered first: the listing is not changed while it is read.
    std::vector<std::string> locks;
    while (dirent* item = ::readdir(listing)) {
        std::string_view name = item->d_name;
        if (name.size() == kPrefix.size() + kRandomChars + kLockSuffix.size() && name.starts_with(kPrefix)
            && name.ends_with(kLockSuffix))
            locks.emplace_back(name);
    }
    ::closedir(listing);

    for (auto const& lock_name : locks) {
        UniqueFd lock = take_lock(dir.get(), lock_name.c_str());
        if (!lock.valid())
            continue;
        std::string folder_name = lock_name.substr(0, lock_name.size() - kLockSuffix.size());
        struct stat st;
        if (::fstatat(dir.get(), folder_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
                continue;
            auto folder = base / folder_name;
            if (auto removed = remove_tree(folder); !removed) {
                logger()->warn("Failed to remove temporary folder {}: {}", folder.string(), removed.error());
                continue;
            }
            logger()->info("Removed the temporary folder of an earlier run: {}", folder.string());
        }
        ::unlinkat(dir.get(), lock_name.c_str(), 0);
    }
}

}
