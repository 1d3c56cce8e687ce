#pragma once

// The one path of "upload-progress": every event of an upload goes through a reporter, which
// throttles the steps, keeps the figures from running backwards and ends them at the total.

#include "base/app_handle.hpp"

#include <cstdint>
#include <mutex>
#include <string>

namespace kestrum::upload {

// The throttle of every stepped figure: a step of more than 65,535 bytes, or one of a whole
// percentage point of the total.
bool should_emit_progress(std::uint64_t transferred, std::uint64_t last, std::uint64_t total);

// What a reporter sends when a file is done.
enum class AfterFile {
    Throttled, // the step, when the throttle lets it through (FTP's release level)
    Always, // one event per file (the HTTP upload)
};

// One "upload-progress" label. The total starts as the counted lengths; as each file is read
// and sent it follows what the file really gave, so a file longer or shorter than counted
// (one in /proc counts 0) moves the total by the difference and the figure never runs
// backwards. Each figure is decided and sent under one lock, so that figures from two
// threads go out in the order they were decided. Called from any thread.
class ProgressReporter {
public:
    ProgressReporter(
        AppHandle app, std::string label, std::uint64_t total, AfterFile after_file = AfterFile::Throttled);

    // Sends (0, total), unthrottled.
    void start();
    // The next file is counted as `counted` bytes of the total.
    void begin_file(std::uint64_t counted);
    // Sends, when the throttle lets it through, what is done plus `running` (the part of the
    // current file read so far).
    void report(std::uint64_t running);
    // The current file is done with `sent` bytes: they count as done and the total follows.
    void complete(std::uint64_t sent);
    // Sends the end, unthrottled: everything done, the total what was really sent.
    void finish();

private:
    void adjust_to(std::uint64_t length);
    void send_locked(std::uint64_t transferred);

    AppHandle app_;
    std::string label_;
    std::uint64_t total_;
    AfterFile after_file_;
    std::mutex mutex_;
    std::uint64_t done_ = 0;
    std::uint64_t counted_ = 0;
    std::uint64_t running_ = 0;
    std::uint64_t last_sent_ = 0;
};

}
