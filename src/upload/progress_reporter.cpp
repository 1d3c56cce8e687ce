#include "upload/progress_reporter.hpp"

#include "prepare/upload_set.hpp"

#include <utility>

namespace kestrum::upload {

bool should_emit_progress(std::uint64_t transferred, std::uint64_t last, std::uint64_t total)
{
    // Unsigned arithmetic wraps, so a figure below the last one counts as a big step.
    if (transferred - last > 65535)
        return true;
    if (total == 0)
        return false;
    double now = static_cast<double>(transferred) / static_cast<double>(total) * 100.0;
    double before = static_cast<double>(last) / static_cast<double>(total) * 100.0;
    return now - before >= 1.0;
}

ProgressReporter::ProgressReporter(AppHandle app, std::string label, std::uint64_t total, AfterFile after_file)
    : app_(std::move(app))
    , label_(std::move(label))
    , total_(total)
    , after_file_(after_file)
{
}

void ProgressReporter::start()
{
    std::lock_guard lock(mutex_);
    emit_progress(app_, label_, 0, total_);
}

void ProgressReporter::begin_file(std::uint64_t counted)
{
    std::lock_guard lock(mutex_);
    counted_ = counted;
    running_ = 0;
}

// The current file turned out `length` bytes long: the total takes the difference to what
// was counted for it. Adding the same amount to the done figure and the total never lowers
// their ratio while the done figure is at most the total, which this keeps true.
void ProgressReporter::adjust_to(std::uint64_t length)
{
    if (length > counted_)
        total_ = prepare::saturating_add(total_, length - counted_);
    else
        total_ -= counted_ - length;
    counted_ = length;
}

void ProgressReporter::send_locked(std::uint64_t transferred)
{
    last_sent_ = transferred;
    emit_progress(app_, label_, transferred, total_);
}

void ProgressReporter::report(std::uint64_t running)
{
    std::lock_guard lock(mutex_);
    if (running > counted_)
        adjust_to(running);
    running_ = running;
    std::uint64_t transferred = done_ + running;
    if (should_emit_progress(transferred, last_sent_, total_))
        send_locked(transferred);
}

void ProgressReporter::complete(std::uint64_t sent)
{
    std::lock_guard lock(mutex_);
    adjust_to(sent);
    done_ += sent;
    counted_ = 0;
    running_ = 0;
    if (after_file_ == AfterFile::Always || should_emit_progress(done_, last_sent_, total_))
        send_locked(done_);
}

void ProgressReporter::finish()
{
    std::lock_guard lock(mutex_);
    // Whatever was counted and not read (a file that shrank before its read ended) leaves the
    // total, so the last event is always the whole.
    total_ = done_ + running_;
    send_locked(total_);
}

}
