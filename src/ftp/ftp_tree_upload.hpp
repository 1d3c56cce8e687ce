#pragma once

// The FTP tree upload: a local folder tree into one remote folder through the upload engine,
// with release- and file-level "upload-progress" events.

#include "base/context.hpp"
#include "ftp/ftp_client.hpp"
#include "ftp/ftp_error.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace kestrum::ftp {

// Copies the contents of `local_dir` into `remote_dir` with release- and file-level events;
// blocking work goes to the context's pool, events to its app. The release-level label is
// `progress_label`, else `remote_dir`.
[[nodiscard]] boost::asio::awaitable<FtpStatus> ftp_upload_tree(FtpClient& client, Context const& context,
    std::filesystem::path local_dir, std::string remote_dir, std::optional<std::string> progress_label);

}
