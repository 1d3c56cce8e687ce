#pragma once

// Reading local files for a store: an open regular file, the read pass that reports each
// step, and the store of what the read pass counted.

#include "base/fd.hpp"
#include "base/result.hpp"
#include "ftp/ftp_client.hpp"
#include "ftp/ftp_error.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <utility>

namespace kestrum::ftp {

// An open regular file, closed when it goes.
class LocalFile {
public:
    LocalFile() = default;
    int fd() const { return fd_.get(); }

    // Opens a regular file (links followed). Anything else fails without waiting: opening
    // a FIFO or a device for reading could block for ever, and reading one never ends.
    [[nodiscard]] static Result<LocalFile> open(std::filesystem::path const& path);

    // Reads `size` bytes at `offset` into `into`, fewer only at the end of the file.
    [[nodiscard]] Result<std::size_t> read_at(char* into, std::size_t size, std::uint64_t offset) const;

    // Reads up to `size` bytes at `offset` and drops them; 0 at the end of the file. The
    // kernel moves the pages to /dev/null without copying them, so this proves the bytes
    // readable, counts them and leaves them cached for the store that reads them again.
    [[nodiscard]] Result<std::size_t> read_and_drop(std::size_t size, std::uint64_t offset) const;

private:
    explicit LocalFile(UniqueFd fd)
        : fd_(std::move(fd))
    {
    }
    UniqueFd fd_;
};

// What the read pass of a file left for its store: the open file and the number of bytes
// read, which the store reads again while it sends them, so memory stays flat in the size.
struct ReadFile {
    LocalFile file;
    std::uint64_t bytes_read = 0;
};

// Stores the bytes the read pass counted, read again from the file.
[[nodiscard]] boost::asio::awaitable<FtpStatus> store_read_file(
    FtpClient& client, std::string_view remote, ReadFile const& read);

// The read pass: reads the file from its start in steps of up to `step` bytes and calls
// `on_step(total_read)` after each step that gave bytes.
template<typename OnStep> [[nodiscard]] FtpResult<void> read_through(ReadFile& read, std::size_t step, OnStep on_step)
{
    for (;;) {
        auto n = read.file.read_and_drop(step, read.bytes_read);
        if (!n)
            return ftp_fail("Failed to read file chunk", std::move(n.error()));
        if (*n == 0)
            return {};
        read.bytes_read += *n;
        on_step(read.bytes_read);
    }
}

}
