#pragma once

// The FTP upload commands for a folder and for an archive.

#include "base/app_handle.hpp"
#include "base/result.hpp"
#include "prepare/release_prepare.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrum {

[[nodiscard]] boost::asio::awaitable<Result<std::string>> upload_directory_ftp(AppHandle app, std::string host,
    std::uint16_t port, std::string username, std::string password, bool ssl, std::string local_dir,
    std::string remote_base);

[[nodiscard]] boost::asio::awaitable<Result<std::string>> upload_zip_ftp(AppHandle app, std::string host,
    std::uint16_t port, std::string username, std::string password, bool ssl, std::string zip_path,
    std::optional<std::vector<SkipRelease>> skip_releases);

}
