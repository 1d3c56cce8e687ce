#pragma once

// The single-file FTP upload: the transfer step and the command `upload_file_ftp`.

#include "base/context.hpp"
#include "base/result.hpp"
#include "ftp/ftp_client.hpp"
#include "ftp/ftp_error.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace kestrum::ftp {

[[nodiscard]] boost::asio::awaitable<FtpStatus> ftp_upload_file(
    FtpClient& client, Context const& context, std::string local_path, std::string remote_path);

// `ssl`, which the page sends as well, is accepted by the command table and changes nothing.
[[nodiscard]] boost::asio::awaitable<Result<std::string>> upload_file_ftp(
    Context context, FtpLogin login, std::string local_path, std::string remote_path);

}
