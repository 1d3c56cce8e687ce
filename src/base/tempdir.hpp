#pragma once

#include "base/result.hpp"

#include <filesystem>

namespace kestrum {

// Removes `root` and everything below it, however deep, without following links. Goes on
// past a failure and answers the system's text for the first one; a missing root is no
// failure.
[[nodiscard]] Status remove_tree(std::filesystem::path const& root);

// A private folder inside the system's temporary folder, named ".tmp" and six random
// characters from A-Z, a-z and 0-9. It is removed with everything in it when the owner
// lets go of it; a removal that fails is logged as a warning.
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
    explicit TempDir(std::filesystem::path path)
        : path_(std::move(path))
    {
    }
    void remove();

    std::filesystem::path path_;
};

}
