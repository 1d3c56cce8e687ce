#pragma once

// The upload engine: a local folder tree into one remote folder, with release- and
// file-level "upload-progress" events.

#include "base/app_handle.hpp"
#include "ftp/ftp_client.hpp"
#include "ftp/ftp_error.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kestrum {

// The release-level progress that every file of one run shares.
struct BatchProgress {
    struct Counter {
        std::mutex mutex;
        std::uint64_t value = 0;
    };
    std::string label;
    std::shared_ptr<Counter> completed_bytes;
    std::shared_ptr<Counter> last_emitted;
    AppHandle app;
    std::uint64_t total = 0;
};

// The throttle of both progress levels.
bool should_emit_progress(std::uint64_t transferred, std::uint64_t last, std::uint64_t total);

[[nodiscard]] boost::asio::awaitable<FtpStatus> ftp_put_file_with_progress(FtpClient& client, AppHandle const& app,
    std::filesystem::path local_path, std::string remote_path, BatchProgress* batch);

// Copies the contents of `local_dir` into `remote_dir` with release- and file-level events.
[[nodiscard]] boost::asio::awaitable<FtpStatus> ftp_upload_tree(FtpClient& client, AppHandle const& app,
    std::filesystem::path local_dir, std::string remote_dir, std::optional<std::string> progress_label);

}
