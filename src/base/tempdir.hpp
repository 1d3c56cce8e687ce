#pragma once

#include "base/fd.hpp"
#include "base/result.hpp"

#include <chrono>
#include <filesystem>

namespace kestrum {

// How long remove_live_temp_dirs waits for the writers to stop. A writer stops at its next
// entry or buffer, so this is only reached by one that hangs in a system call.
inline constexpr std::chrono::seconds kWritersWait { 5 };

// Removes `root` and everything below it, however deep, without following links. Goes on
// past a failure and answers the system's text for the first one; a missing root is no
// failure.
[[nodiscard]] Status remove_tree(std::filesystem::path const& root);

// A private folder inside the system's temporary folder, named "kestrum-" and six random
// characters from A-Z, a-z and 0-9. Beside it lies a lock file of the same name with
// ".lock", locked (flock) by its owner for the folder's whole life, so that a later run
// can tell a folder left behind by a process that ended from one still in use. The folder
// is removed with everything in it when the owner lets go of it; a removal that fails is
// logged as a warning and leaves the lock file for the next run's sweep.
class TempDir {
public:
    // The error is the system's text for the failure.
    [[nodiscard]] static Result<TempDir> create();

    TempDir(TempDir&& other) noexcept;
    TempDir& operator=(TempDir&& other) noexcept;
    TempDir(TempDir const&) = delete;
    TempDir& operator=(TempDir const&) = delete;
    ~TempDir();

    std::filesystem::path const& path() const { return path_; }

private:
    TempDir(std::filesystem::path path, UniqueFd lock)
        : path_(std::move(path))
        , lock_(std::move(lock))
    {
    }
    void remove();

    std::filesystem::path path_;
    UniqueFd lock_;
};

// Held by blocking work while it makes or writes files, so that remove_live_temp_dirs waits
// for the writes under way instead of racing them: a folder removed while an unpacking still
// adds to it would stay behind. Passes on one thread count as one, so a writer may call
// another that takes its own.
class WritePass {
public:
    // Once the removal has begun, waits for the end of the process, which follows it.
    WritePass();
    ~WritePass();
    WritePass(WritePass const&) = delete;
    WritePass& operator=(WritePass const&) = delete;

    // Called between two writes: once the removal has begun, gives up this thread's pass
    // and waits for the end of the process.
    static void stop_if_ending();
};

// Removes every temporary folder of this process that is still there, for an end of the
// process that does not wait for their owners (the window closed, SIGTERM). The writers
// holding a WritePass are stopped first (waited for up to kWritersWait, after which the
// folders go regardless); no folder can be made or written afterwards. Any thread but a
// writer's; not for a signal handler.
void remove_live_temp_dirs();

// Removes the temporary folders that ended processes left behind: those whose lock file
// no process holds. A folder in use by a running process stays untouched, and so does
// anything this user does not own. Blocking, and as long as the leftovers are large.
void remove_stale_temp_dirs();

}
