#pragma once

// The store of one file: PASV, STOR, the passive data connection and the replies.

#include "base/result.hpp"
#include "ftp/ftp_client.hpp"
#include "ftp/ftp_error.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kestrum {

// Where the bytes of a stored file come from. `read` fills up to `buffer.size()` bytes and
// returns how many (0 at the end) or the local failure.
struct FtpSource {
    virtual ~FtpSource() = default;
    [[nodiscard]] virtual boost::asio::awaitable<Result<std::size_t>> read(std::span<char> buffer) = 0;
    // An open file whose first `file_size()` bytes are the whole content, so that the kernel
    // can send them without a copy; -1 when the bytes come only through `read`.
    virtual int file_descriptor() const { return -1; }
    virtual std::uint64_t file_size() const { return 0; }
};

// PASV, STOR, the data connection and the replies. Failure: "Not connected" or "Failed to
// upload file".
[[nodiscard]] boost::asio::awaitable<FtpStatus> ftp_store_from(
    FtpClient& client, std::string_view remote_file, FtpSource& source);
[[nodiscard]] boost::asio::awaitable<FtpStatus> ftp_store(
    FtpClient& client, std::string_view remote_file, std::span<char const> bytes);

}
