#pragma once

// Reading local files for a store: an open file, the read pass that reports each chunk, and
// the store of what the read pass left.

#include "base/result.hpp"
#include "ftp/ftp_client.hpp"
#include "ftp/ftp_error.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrum {

// Files up to this size are held in memory between their read and their store; larger ones
// are read again from disk while they are stored, so memory stays bounded.
inline constexpr std::uint64_t kFtpInMemoryLimit = 8u << 20;

// An open file descriptor, closed when it goes.
class LocalFile {
public:
    LocalFile() = default;
    explicit LocalFile(int fd)
        : fd_(fd)
    {
    }
    LocalFile(LocalFile&& other) noexcept
        : fd_(std::exchange(other.fd_, -1))
    {
    }
    LocalFile& operator=(LocalFile&& other) noexcept
    {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~LocalFile();
    int fd() const { return fd_; }

    [[nodiscard]] static Result<LocalFile> open(std::filesystem::path const& path);

    // Reads up to `size` bytes at `offset`; 0 at the end of the file.
    [[nodiscard]] Result<std::size_t> read_at(char* into, std::size_t size, std::uint64_t offset) const;

private:
    int fd_ = -1;
};

// What the reading of a file left for its store: the content itself when it is small, or
// the open file and the number of bytes that were read, to be read again while sending.
struct ReadFile {
    LocalFile file;
    std::uint64_t bytes_read = 0;
    bool in_memory = true;
    std::vector<char> content;
};

// Stores what the read pass left: the content from memory, or the file read again.
[[nodiscard]] boost::asio::awaitable<FtpStatus> store_read_file(
    FtpClient& client, std::string_view remote, ReadFile const& read);

// Reads a file chunk by chunk from its start, calling `on_chunk(n, total_read)` after each
// read of n > 0 bytes. The content is kept while it stays within the in-memory limit.
template<typename OnChunk>
[[nodiscard]] FtpResult<void> read_through(ReadFile& read, std::size_t chunk_size, OnChunk on_chunk)
{
    std::vector<char> buffer(chunk_size);
    for (;;) {
        auto n = read.file.read_at(buffer.data(), buffer.size(), read.bytes_read);
        if (!n)
            return ftp_fail("Failed to read file chunk", std::move(n.error()));
        if (*n == 0)
            return {};
        if (read.in_memory) {
            if (read.bytes_read + *n <= kFtpInMemoryLimit) {
                read.content.insert(read.content.end(), buffer.data(), buffer.data() + *n);
            } else {
                read.in_memory = false;
                std::vector<char>().swap(read.content);
            }
        }
        read.bytes_read += *n;
        on_chunk(*n, read.bytes_read);
    }
}

}
