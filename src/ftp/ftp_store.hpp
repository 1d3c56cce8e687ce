#pragma once

// The store of one file: PASV, STOR, the passive data connection and the replies.

#include "base/result.hpp"
#include "ftp/ftp_client.hpp"
#include "ftp/ftp_error.hpp"

#include <boost/asio/awaitable.hpp>

#include <span>
#include <string_view>

namespace kestrum {

// Where the bytes of a stored file come from. `next` gives the next bytes to send, an
// empty span at the end, or the local failure; the bytes stay valid until the next call.
// It runs on the session's thread, so it must not wait for long.
struct FtpSource {
    virtual ~FtpSource() = default;
    [[nodiscard]] virtual Result<std::span<char const>> next() = 0;
};

// PASV, STOR, the data connection and the replies. Failure: "Not connected" or "Failed to
// upload file".
[[nodiscard]] boost::asio::awaitable<FtpStatus> ftp_store_from(
    FtpClient& client, std::string_view remote_file, FtpSource& source);
[[nodiscard]] boost::asio::awaitable<FtpStatus> ftp_store(
    FtpClient& client, std::string_view remote_file, std::span<char const> bytes);

}
