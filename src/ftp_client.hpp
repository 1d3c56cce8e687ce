#pragma once

// The FTP client session, the upload engine and the single-file transfer.

#include "platform/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>

namespace kestrum {

boost::asio::awaitable<Result<std::string>> upload_file_ftp(std::string host, std::uint16_t port, std::string username,
    std::string password, bool ssl, std::string local_path, std::string remote_path);

}
