#pragma once

#include "base/fd.hpp"
#include "base/result.hpp"

#include <filesystem>

namespace kestrum {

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

// Removes every temporary folder of this process that is still there, for an end of the
// process that does not wait for their owners (the window closed, SIGTERM). Folders cannot
// be made afterwards. Any thread; not for a signal handler.
void remove_live_temp_dirs();

// Removes the temporary folders that ended processes left behind: those whose lock file
// no process holds. A folder in use by a running process stays untouched, and so does
// anything this user does not own. Blocking, and as long as the leftovers are large.
void remove_stale_temp_dirs();

}
