#pragma once

// File descriptors: the one owner that closes a descriptor on every path, and the
// system's text for an errno value.

#include "base/result.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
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

// A file opened read-only, with what fstat reported about it.
struct ReadOnlyFile {
    UniqueFd fd;
    std::uint64_t size = 0;
    bool is_directory = false;
};

// Opens the path read-only (links followed) and examines what it opened; the error is the
// system's text.
[[nodiscard]] Result<ReadOnlyFile> open_read_only(std::filesystem::path const& path);

}
