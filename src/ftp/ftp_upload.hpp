#pragma once

// The FTP upload commands for a folder and for an archive.

#include "base/context.hpp"
#include "base/result.hpp"
#include "ftp/ftp_client.hpp"
#include "prepare/release_prepare.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

namespace kestrum::ftp {

// `remoteBase` and `ssl`, which the page sends as well, are accepted by the command table
// and change nothing: the remote folders come from the names, and both connections are
// plain.
[[nodiscard]] boost::asio::awaitable<Result<std::string>> upload_directory_ftp(
    Context context, FtpLogin login, std::string local_dir);

[[nodiscard]] boost::asio::awaitable<Result<std::string>> upload_zip_ftp(Context context, FtpLogin login,
    std::string zip_path, std::optional<std::vector<prepare::SkipRelease>> skip_releases);

}
