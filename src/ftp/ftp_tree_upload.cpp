#include "ftp/ftp_tree_upload.hpp"

#include "base/fd.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "base/use_tuple.hpp"
#include "ftp/ftp_local_file.hpp"
#include "prepare/upload_set.hpp"
#include "upload/progress_reporter.hpp"
#include "upload/tree_upload.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <vector>

namespace {

using namespace kestrum;
using namespace kestrum::ftp;
using namespace kestrum::prepare;
using upload::ProgressReporter;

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
    FileRead(std::filesystem::path path, AppHandle app, ProgressReporter* release)
        : path_(std::move(path))
        , app_(std::move(app))
        , release_(release)
    {
        std::string name = path_.filename().native();
        label_ = text::is_valid_utf8(name) ? name : "unknown";
    }

    std::filesystem::path const& path() const { return path_; }
    ReadFile const& read() const { return read_; }
    // The file's 100 % event, once its read has ended.
    void finish() { file_progress_->finish(); }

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
        file_progress_->begin_file(file_size_);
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
    ProgressReporter* release_;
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
        Slot(std::filesystem::path path, AppHandle app, ProgressReporter* release)
            : file(std::move(path), std::move(app), release)
        {
        }
        FileRead file;
        FtpStatus status;
    };

    static std::shared_ptr<ReadAhead> start(asio::any_io_executor executor, runtime::Runtime& runtime,
        std::vector<std::filesystem::path> const& paths, AppHandle const& app, ProgressReporter* release)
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
    std::filesystem::path local_path, ProgressReporter* release, std::shared_ptr<ReadAhead> ahead)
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
    file->finish();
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

namespace {

using namespace kestrum;
using namespace kestrum::ftp;
using namespace kestrum::prepare;

// How far the reads run ahead: the next files of the folder up to this many bytes in all
// (at least one file) and this many files, so that the pages read ahead stay cached for
// their store and few files are open at once.
constexpr std::uint64_t kReadAheadBytes = 32u << 20;
constexpr std::size_t kReadAheadFiles = 256;

// The files after `index` that come from the same folder listing, within the bounds above.
std::vector<std::filesystem::path> next_upload_files(UploadSet const& set, std::size_t index)
{
    std::vector<std::filesystem::path> next;
    std::uint64_t bytes = 0;
    std::size_t const listing = set.entries[index].listing;
    for (std::size_t i = index + 1;
         i < set.entries.size() && set.entries[i].listing == listing && next.size() < kReadAheadFiles; ++i) {
        auto const& entry = set.entries[i];
        if (entry.kind != UploadEntry::Kind::File)
            continue;
        if (!next.empty() && bytes + entry.size > kReadAheadBytes)
            break;
        bytes += entry.size;
        next.push_back(entry.path);
    }
    return next;
}

upload::UploadError upload_error(FtpError error) { return { std::move(error.phrase), std::move(error.cause) }; }

// The FTP side of the tree upload: one MKD per folder in its turn, and per file its read
// pass with file-level events, then its MKD chain and STOR. While a file is being stored,
// the read passes of the next files of the same folder run ahead (`ahead_`), their events
// held; a file's events are released when the engine reaches it. The server and the page
// see the same commands and events, in the same order, as when every read waits for its
// turn; the read time hides behind the store.
class FtpSink final : public upload::UploadSink {
public:
    FtpSink(FtpClient& client, Context const& context, std::string remote_dir)
        : client_(client)
        , context_(context)
        , remote_dir_(std::move(remote_dir))
    {
    }

    UploadWalk walk_rule() const override { return { WalkOrder::BreadthFirst, false }; }

    upload::UploadError walk_failed(WalkFailure const& failure) const override
    {
        return { failure.step == WalkFailure::Step::ListFolder ? "Failed to read directory"
                                                               : "Failed to read directory entry",
            failure.system_text };
    }

    upload::AfterFile after_file() const override { return upload::AfterFile::Throttled; }

    asio::awaitable<upload::UploadStatus> begin() override
    {
        if (!client_.connected())
            co_return std::unexpected(upload_error({ std::string(kNotConnected), {} }));
        // The release folder may exist already, or its parent may be missing; the file
        // stores create what they need either way.
        (void)co_await client_.mkdir(remote_dir_);
        co_return upload::UploadStatus {};
    }

    asio::awaitable<upload::UploadStatus> folder(UploadEntry const& entry) override
    {
        if (!client_.connected())
            co_return std::unexpected(upload_error({ std::string(kNotConnected), {} }));
        (void)co_await client_.mkdir(remote_name(entry));
        co_return upload::UploadStatus {};
    }

    asio::awaitable<std::expected<std::uint64_t, upload::UploadError>> file(
        UploadSet const& set, std::size_t index, ProgressReporter& release) override
    {
        auto const& entry = set.entries[index];
        if (ahead_ && !ahead_->next_is(entry.path)) {
            co_await ahead_->finish();
            ahead_.reset();
        }
        auto read = co_await read_with_events(context_, entry.path, &release, ahead_);
        if (!read)
            co_return std::unexpected(upload_error(std::move(read.error())));
        if (!ahead_ || ahead_->exhausted()) {
            ahead_.reset();
            if (auto next = next_upload_files(set, index); !next.empty()) {
                auto executor = co_await asio::this_coro::executor;
                ahead_ = ReadAhead::start(executor, *context_.runtime, next, context_.app, &release);
            }
        }
        auto stored = co_await store_file(client_, **read, remote_name(entry));
        if (!stored)
            co_return std::unexpected(upload_error(std::move(stored.error())));
        co_return (*read)->read().bytes_read;
    }

    // A read started ahead of a turn that never came is waited for, so that nothing of the
    // run outlives it; its events were never released.
    asio::awaitable<void> end() override
    {
        if (ahead_)
            co_await ahead_->finish();
        ahead_.reset();
    }

private:
    std::string remote_name(UploadEntry const& entry) const
    {
        return remote_dir_.empty() ? entry.relative : remote_dir_ + "/" + entry.relative;
    }

    FtpClient& client_;
    Context const& context_;
    std::string remote_dir_;
    std::shared_ptr<ReadAhead> ahead_;
};

}

namespace kestrum::ftp {

asio::awaitable<FtpStatus> ftp_upload_tree(FtpClient& client, Context const& context, std::filesystem::path local_dir,
    std::string remote_dir, std::optional<std::string> progress_label)
{
    std::string label = progress_label ? *progress_label : remote_dir;
    FtpSink sink(client, context, std::move(remote_dir));
    auto sent = co_await upload::upload_tree(sink, context, std::move(local_dir), std::move(label));
    if (!sent)
        co_return ftp_fail(sent.error().phrase, std::move(sent.error().cause));
    co_return FtpStatus {};
}

}
