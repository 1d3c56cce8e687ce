#pragma once

// Where a ZIP archive's bytes come from: a file read with pread, or bytes in memory.

#include "base/fd.hpp"
#include "base/result.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

namespace kestrum::zip {

// Where the archive's bytes come from.
class Source {
public:
    virtual ~Source() = default;
    virtual std::uint64_t size() const = 0;
    // Reads up to out.size() bytes at `offset`; fewer only at the end of the data.
    [[nodiscard]] virtual Result<std::size_t> read_at(std::uint64_t offset, std::span<std::byte> out) = 0;
};

// An archive file read with pread, so several entry streams never disturb each other.
class FileSource final : public Source {
public:
    // The error is the system's text (no prefix), for the caller's own message.
    [[nodiscard]] static Result<std::shared_ptr<FileSource>> open(std::filesystem::path const& path);

    std::uint64_t size() const override { return size_; }
    [[nodiscard]] Result<std::size_t> read_at(std::uint64_t offset, std::span<std::byte> out) override;

private:
    FileSource(UniqueFd fd, std::uint64_t size)
        : fd_(std::move(fd))
        , size_(size)
    {
    }
    UniqueFd fd_;
    std::uint64_t size_;
};

// Bytes held in memory; used by the tests and the fuzz target.
class MemorySource final : public Source {
public:
    explicit MemorySource(std::vector<std::byte> bytes)
        : bytes_(std::move(bytes))
    {
    }
    std::uint64_t size() const override { return bytes_.size(); }
    [[nodiscard]] Result<std::size_t> read_at(std::uint64_t offset, std::span<std::byte> out) override;

private:
    std::vector<std::byte> bytes_;
};

}
