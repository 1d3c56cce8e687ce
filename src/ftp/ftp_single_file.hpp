#pragma once

// The single-file FTP upload: the transfer step and the command `upload_file_ftp`.

#include "base/result.hpp"
#include "ftp/ftp_client.hpp"
#include "ftp/ftp_error.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>

namespace kestrum {

[[nodiscard]] boost::asio::awaitable<FtpStatus> ftp_upload_file(
    FtpClient& client, std::string local_path, std::string remote_path);

[[nodiscard]] boost::asio::awaitable<Result<std::string>> upload_file_ftp(std::string host, std::uint16_t port,
    std::string username, std::string password, bool ssl, std::string local_path, std::string remote_path);

}
