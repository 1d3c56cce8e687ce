#include "ftp/ftp_engine.hpp"

#include "base/fd.hpp"
#include "base/folder_walk.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "base/use_tuple.hpp"
#include "ftp/ftp_local_file.hpp"
#include "prepare/file_names.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <vector>

namespace {

using namespace kestrum;
using namespace kestrum::ftp;
using namespace kestrum::prepare;

// Size of one read of a file while its progress is reported.
constexpr std::size_t kReadChunk = 65536;

}

namespace {

// One file's read pass and its events. It may run ahead on the blocking pool while the file
// before it is being stored; its events are then held until the engine reaches the file and
// releases them, so the page sees every event exactly where a read in turn would send it:
// the release-level figures count the file before as stored, as they would have.
class FileRead {
public:
    FileRead(std::filesystem::path path, AppHandle app, std::shared_ptr<ProgressReporter> release)
        : path_(std::move(path))
        , app_(std::move(app))
        , release_(std::move(release))
    {
        std::string name = path_.filename().native();
        label_ = text::is_valid_utf8(name) ? name : "unknown";
    }

    std::filesystem::path const& path() const { return path_; }
    std::string const& label() const { return label_; }
    std::uint64_t file_size() const { return file_size_; }
    ReadFile const& read() const { return read_; }

    // Blocking: the metadata, the open and every read, each read with its events.
    [[nodiscard]] FtpStatus run()
    {
        std::error_code ec;
        file_size_ = std::filesystem::file_size(path_, ec);
        if (ec)
            return ftp_fail("Failed to get file metadata", ec.message());
        auto opened = LocalFile::open(path_);
        if (!opened)
            return ftp_fail("Failed to open file", std::move(opened.error()));
        read_.file = std::move(*opened);
        file_progress_.emplace(app_, label_, file_size_);
        return read_through(read_, kReadChunk, [this](std::uint64_t file_bytes_read) {
            {
                std::lock_guard lock(mutex_);
                if (!released_) {
                    held_.push_back(file_bytes_read);
                    return;
                }
            }
            report(file_bytes_read);
        });
    }

    // From now on the events go out: the held ones first, then each as its read ends. The
    // held ones are sent outside the lock; reads that end meanwhile join them in order.
    void release()
    {
        std::vector<std::uint64_t> held;
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                held.swap(held_);
                if (held.empty()) {
                    released_ = true;
                    return;
                }
            }
            for (auto file_bytes_read : held)
                report(file_bytes_read);
            held.clear();
        }
    }

private:
    // The two throttled sites of one read, release level first.
    void report(std::uint64_t file_bytes_read)
    {
        if (release_)
            release_->report(file_bytes_read);
        file_progress_->report(file_bytes_read);
    }

    std::filesystem::path path_;
    AppHandle app_;
    std::shared_ptr<ProgressReporter> release_;
    std::string label_;
    std::uint64_t file_size_ = 0;
    // Made once the size is known, before the first read.
    std::optional<ProgressReporter> file_progress_;
    ReadFile read_;
    std::mutex mutex_;
    bool released_ = false;
    // The running totals of the reads made before the release.
    std::vector<std::uint64_t> held_;
};

// Read passes started before their turn: the next files of one folder, read one after
// another by one task of the blocking pool (one hand-over for the lot instead of one per
// file), each file with its status and a signal when its read has ended.
class ReadAhead {
public:
    struct Slot {
        Slot(std::filesystem::path path, AppHandle app, std::shared_ptr<ProgressReporter> release)
            : file(std::move(path), std::move(app), std::move(release))
        {
        }
        FileRead file;
        FtpStatus status;
    };

    static std::shared_ptr<ReadAhead> start(asio::any_io_executor executor, runtime::Runtime& runtime,
        std::vector<std::filesystem::path> const& paths, AppHandle const& app,
        std::shared_ptr<ProgressReporter> const& release)
    {
        auto ahead = std::make_shared<ReadAhead>(std::move(executor), paths.size());
        for (auto const& path : paths)
            ahead->slots_.push_back(std::make_unique<Slot>(path, app, release));
        runtime.post_blocking([ahead] {
            for (auto& slot : ahead->slots_) {
                slot->status = slot->file.run();
                ahead->done_.try_send(boost::system::error_code {});
            }
        });
        return ahead;
    }

    ReadAhead(asio::any_io_executor executor, std::size_t count)
        : done_(std::move(executor), count)
    {
    }

    // Whether the next file not yet taken is `path`.
    bool next_is(std::filesystem::path const& path) const
    {
        return taken_ < slots_.size() && slots_[taken_]->file.path() == path;
    }
    bool exhausted() const { return taken_ == slots_.size(); }

    // Takes the next file: releases its events and waits for the end of its read, whose
    // status is then settled.
    asio::awaitable<Slot*> take()
    {
        Slot* slot = slots_[taken_++].get();
        slot->file.release();
        co_await receive();
        co_return slot;
    }

    // Waits for every read not taken; their events stay held for good.
    asio::awaitable<void> finish()
    {
        while (received_ < slots_.size())
            co_await receive();
    }

private:
    asio::awaitable<void> receive()
    {
        // A read that has ended already is taken at once, without a turn through the
        // scheduler: the reads ahead are usually done long before the store reaches them.
        if (!done_.try_receive([](boost::system::error_code) {}))
            (void)co_await done_.async_receive(use_tuple);
        ++received_;
    }

    std::vector<std::unique_ptr<Slot>> slots_;
    std::size_t taken_ = 0;
    std::size_t received_ = 0;
    // One signal per ended read, in the order of the slots.
    asio::experimental::concurrent_channel<void(boost::system::error_code)> done_;
};

// The read pass of one file with its events, in its turn, then the file's 100 % event: all
// of a file's read-time events go out before anything about it is sent. `ahead` holds the
// file's read as its next one when it was started before its turn, or is null.
[[nodiscard]] asio::awaitable<FtpResult<std::shared_ptr<FileRead>>> read_with_events(Context const& context,
    std::filesystem::path local_path, std::shared_ptr<ProgressReporter> const& release,
    std::shared_ptr<ReadAhead> ahead)
{
    auto const& app = context.app;
    std::shared_ptr<FileRead> file;
    FtpStatus status;
    if (ahead) {
        auto* slot = co_await ahead->take();
        status = std::move(slot->status);
        file = std::shared_ptr<FileRead>(ahead, &slot->file);
    } else {
        file = std::make_shared<FileRead>(std::move(local_path), app, release);
        file->release();
        status = co_await context.runtime->blocking([&] { return file->run(); });
    }
    if (!status)
        co_return std::unexpected(std::move(status.error()));
    emit_progress(app, file->label(), file->file_size(), file->file_size());
    co_return file;
}

// The MKD chain of the file's remote folder, then its store from what the read pass counted.
[[nodiscard]] asio::awaitable<FtpStatus> store_file(
    FtpClient& client, FileRead const& file, std::string const& remote_path)
{
    auto dirs = co_await client.ensure_remote_dirs(remote_path);
    if (!dirs)
        co_return dirs;
    co_return co_await store_read_file(client, remote_path, file.read());
}

}

namespace kestrum::ftp {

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

ProgressReporter::ProgressReporter(AppHandle app, std::string label, std::uint64_t total)
    : app_(std::move(app))
    , label_(std::move(label))
    , total_(total)
{
}

void ProgressReporter::report(std::uint64_t running)
{
    std::lock_guard lock(mutex_);
    std::uint64_t transferred = done_ + running;
    if (!should_emit_progress(transferred, last_sent_, total_))
        return;
    last_sent_ = transferred;
    emit_progress(app_, label_, transferred, total_);
}

void ProgressReporter::complete(std::uint64_t bytes)
{
    {
        std::lock_guard lock(mutex_);
        done_ += bytes;
    }
    report(0);
}

}

namespace {

using namespace kestrum;
using namespace kestrum::ftp;
using namespace kestrum::prepare;

// The walks of a tree keep each folder's remote path with it.
using TreeWalk = FolderWalk<std::string>;

bool is_folder(std::filesystem::path const& path)
{
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
}

// One folder's entries in the order the file system lists them. A failure part way is
// kept after the entries read before it, so that they are handled first.
struct Listing {
    std::vector<std::filesystem::path> entries;
    std::optional<FtpError> error;
};

Listing list_folder(std::filesystem::path const& folder)
{
    Listing listing;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) {
        listing.error = FtpError { "Failed to read directory", ec.message() };
        return listing;
    }
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        listing.entries.push_back(it->path());
    }
    if (ec)
        listing.error = FtpError { "Failed to read directory entry", ec.message() };
    return listing;
}

[[nodiscard]] FtpResult<std::uint64_t> size_pass(std::filesystem::path const& root)
{
    std::uint64_t total = 0;
    TreeWalk walk(WalkOrder::BreadthFirst, root);
    while (!walk.done()) {
        auto folder = walk.next();
        auto listing = list_folder(folder.path);
        for (auto const& entry : listing.entries) {
            if (names_regular_file(entry)) {
                if (!is_upload_file(entry))
                    continue;
                std::error_code ec;
                auto size = std::filesystem::file_size(entry, ec);
                if (!ec)
                    total += size;
            } else if (is_folder(entry)) {
                walk.enter(entry);
            }
        }
        if (listing.error)
            return std::unexpected(std::move(*listing.error));
    }
    return total;
}

// How far the reads run ahead: the next files of the folder up to this many bytes in all
// (at least one file) and this many files, so that the pages read ahead stay cached for
// their store and few files are open at once.
constexpr std::uint64_t kReadAheadBytes = 32u << 20;
constexpr std::size_t kReadAheadFiles = 256;

// The entries after `index` that the store pass will store next, within the bounds above.
std::vector<std::filesystem::path> next_upload_files(
    std::vector<std::filesystem::path> const& entries, std::size_t index)
{
    std::vector<std::filesystem::path> next;
    std::uint64_t bytes = 0;
    for (std::size_t i = index + 1; i < entries.size() && next.size() < kReadAheadFiles; ++i) {
        if (!names_regular_file(entries[i]) || !is_upload_file(entries[i]))
            continue;
        std::error_code ec;
        std::uint64_t size = std::filesystem::file_size(entries[i], ec);
        if (!next.empty() && (ec || bytes + size > kReadAheadBytes))
            break;
        bytes += size;
        next.push_back(entries[i]);
    }
    return next;
}

// The store pass. While a file is being stored, the read passes of the next files of the
// same folder run ahead (`ahead`), their events held; the engine releases a file's events
// when it reaches that file. The server and the page see the same commands and events, in the same order,
// as when every read waits for its turn; the read time hides behind the store.
[[nodiscard]] asio::awaitable<FtpStatus> store_pass(FtpClient& client, Context const& context,
    std::filesystem::path const& local_dir, std::string const& remote_dir,
    std::shared_ptr<ProgressReporter> const& release, std::shared_ptr<ReadAhead>& ahead)
{
    auto executor = co_await asio::this_coro::executor;
    TreeWalk walk(WalkOrder::BreadthFirst, local_dir, remote_dir);
    while (!walk.done()) {
        auto folder = walk.next();
        auto listing = co_await context.runtime->blocking([&] { return list_folder(folder.path); });
        for (std::size_t index = 0; index < listing.entries.size(); ++index) {
            auto const& entry = listing.entries[index];
            std::string name = entry.filename().native();
            if (!text::is_valid_utf8(name))
                co_return ftp_fail("Invalid file name");
            std::string remote = folder.extra.empty() ? name : folder.extra + "/" + name;
            if (names_regular_file(entry)) {
                if (!is_upload_file(entry))
                    continue;
                std::error_code ec;
                std::uint64_t batch_size = std::filesystem::file_size(entry, ec);
                if (ec)
                    co_return ftp_fail("Failed to get file metadata", ec.message());
                if (ahead && !ahead->next_is(entry)) {
                    co_await ahead->finish();
                    ahead.reset();
                }
                auto read = co_await read_with_events(context, entry, release, ahead);
                if (!read)
                    co_return std::unexpected(std::move(read.error()));
                if (!ahead || ahead->exhausted()) {
                    ahead.reset();
                    if (auto next = next_upload_files(listing.entries, index); !next.empty())
                        ahead = ReadAhead::start(executor, *context.runtime, next, context.app, release);
                }
                auto stored = co_await store_file(client, **read, remote);
                if (!stored)
                    co_return stored;
                release->complete(batch_size);
            } else if (is_folder(entry)) {
                if (!walk.enter(entry, remote))
                    continue;
                if (!client.connected())
                    co_return ftp_fail(kNotConnected);
                (void)co_await client.mkdir(remote);
            }
        }
        if (listing.error)
            co_return std::unexpected(std::move(*listing.error));
    }
    co_return FtpStatus {};
}

}

namespace kestrum::ftp {

asio::awaitable<FtpStatus> ftp_upload_tree(FtpClient& client, Context const& context, std::filesystem::path local_dir,
    std::string remote_dir, std::optional<std::string> progress_label)
{
    auto const& app = context.app;
    if (!client.connected())
        co_return ftp_fail(kNotConnected);
    // The release folder may exist already, or its parent may be missing; the file stores
    // below create what they need either way.
    (void)co_await client.mkdir(remote_dir);

    auto total = co_await context.runtime->blocking([&] { return size_pass(local_dir); });
    if (!total)
        co_return std::unexpected(std::move(total.error()));

    std::string label = progress_label ? *progress_label : remote_dir;
    emit_progress(app, label, 0, *total);

    auto release = std::make_shared<ProgressReporter>(app, label, *total);

    std::shared_ptr<ReadAhead> ahead;
    auto stored = co_await store_pass(client, context, local_dir, remote_dir, release, ahead);
    // A read started ahead of a turn that never came is waited for, so that nothing of the
    // run outlives it; its events were never released.
    if (ahead)
        co_await ahead->finish();
    if (!stored)
        co_return stored;
    emit_progress(app, label, *total, *total);
    co_return FtpStatus {};
}

}
