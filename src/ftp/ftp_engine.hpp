#pragma once

// The upload engine: a local folder tree into one remote folder, with release- and
// file-level "upload-progress" events.

#include "base/app_handle.hpp"
#include "base/context.hpp"
#include "ftp/ftp_client.hpp"
#include "ftp/ftp_error.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace kestrum::ftp {

// The throttle of both progress levels.
bool should_emit_progress(std::uint64_t transferred, std::uint64_t last, std::uint64_t total);

// One "upload-progress" label and its throttle: the bytes counted as done, the figure last
// sent, one lock for both. Each figure is decided and sent under the lock, so that figures
// from two threads go out in the order they were decided. Called from any thread.
class ProgressReporter {
public:
    ProgressReporter(AppHandle app, std::string label, std::uint64_t total);

    // The figure is what is done plus `running` (the part of a file read so far).
    void report(std::uint64_t running);
    // Counts `bytes` more as done and reports that.
    void complete(std::uint64_t bytes);

private:
    AppHandle app_;
    std::string label_;
    std::uint64_t total_;
    std::mutex mutex_;
    std::uint64_t done_ = 0;
    std::uint64_t last_sent_ = 0;
};

// Copies the contents of `local_dir` into `remote_dir` with release- and file-level events;
// blocking work goes to the context's pool, events to its app.
[[nodiscard]] boost::asio::awaitable<FtpStatus> ftp_upload_tree(FtpClient& client, Context const& context,
    std::filesystem::path local_dir, std::string remote_dir, std::optional<std::string> progress_label);

}
