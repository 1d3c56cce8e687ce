#pragma once

// File descriptors: the one owner that closes a descriptor on every path, the system's text
// for an errno value, and the one rule for opening local files: what may be opened for
// reading and for writing, how a file is read, what counts as a regular file, and how a
// folder is entered without following a link.

#include "base/result.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <sys/types.h>
#include <utility>

namespace kestrum {

// The system's message for an errno value. Safe on any thread, unlike std::strerror,
// which may share one buffer between threads.
std::string errno_text(int error);

// Owns one file descriptor (or none, as -1) and closes it when it goes.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd)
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
    UniqueFd(UniqueFd const&) = delete;
    UniqueFd& operator=(UniqueFd const&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Gives the descriptor up to a new owner; this one then holds none.
    int release() { return std::exchange(fd_, -1); }
    // Closes now, ignoring the outcome.
    void reset();
    // Closes now and answers 0 or the system's errno, for files whose last data a close may
    // flush.
    int close();

private:
    int fd_ = -1;
};

// A regular file opened for reading, and its size when it was opened.
struct RegularFile {
    UniqueFd fd;
    std::uint64_t size = 0;
};

// Why open_regular_file or open_writable_file opened nothing.
struct OpenFailure {
    // The system's errno from the open or the fstat; 0 when the path names something other
    // than a regular file.
    int error = 0;
    // With error 0: what the path names is a directory.
    bool directory = false;

    // The system's text, or "not a regular file".
    std::string text() const;
};

// Opens a regular file for reading (links followed). Anything else fails without waiting on
// it: opening a FIFO or a device for reading could block for ever, and reading one never ends.
[[nodiscard]] std::expected<RegularFile, OpenFailure> open_regular_file(std::filesystem::path const& path);

// Reads out.size() bytes at `offset`, fewer only at the end of the file; an interrupted read
// is resumed. The error is the system's text.
[[nodiscard]] Result<std::size_t> read_fully_at(int fd, std::span<std::byte> out, std::uint64_t offset);

// Reads a whole regular file of at most `limit` bytes by the rule of open_regular_file:
// nothing when the path names nothing, the whole text, or an error: the system's text, "not
// a regular file", or "larger than N bytes" for a file past the limit (also one that grows
// past it while it is read).
[[nodiscard]] Result<std::optional<std::string>> read_regular_file(
    std::filesystem::path const& path, std::size_t limit);

// True when the path (links followed) names a regular file; false for anything else and for
// a path that cannot be examined.
bool names_regular_file(std::filesystem::path const& path);

// What open_writable_file does with the name.
enum class WriteOpen {
    // Makes the file, or empties the one of that name.
    Replace,
    // Makes the file; a name already taken fails with EEXIST.
    CreateNew,
    // Empties the file of that name; a missing one is not made.
    Truncate,
    // Opens the file of that name as it is; a missing one is not made.
    Existing,
};

// Opens a regular file for writing: `name` inside the open folder `dir`, or the path `name`
// with AT_FDCWD. A link of that name is not followed, and a FIFO or a device of that name is
// neither written nor waited on: anything but a regular file fails. A new file gets `mode`.
[[nodiscard]] std::expected<UniqueFd, OpenFailure> open_writable_file(
    int dir, std::filesystem::path const& name, WriteOpen how, mode_t mode = 0644);

// Opens the folder `name` inside the open folder `dir` (the path `name` with AT_FDCWD), for
// listing it or as the base of the next step down. A link of that name is not followed, so
// nothing placed inside a tree can lead a walk or a write outside it. None, with errno set,
// when it cannot be opened.
UniqueFd open_folder(int dir, char const* name);

}
