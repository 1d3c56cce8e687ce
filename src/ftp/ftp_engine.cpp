#include "ftp/ftp_engine.hpp"

#include "base/runtime.hpp"
#include "base/text.hpp"
#include "ftp/ftp_local_file.hpp"
#include "prepare/file_names.hpp"

#include <algorithm>
#include <deque>
#include <sys/stat.h>
#include <vector>

namespace {

using namespace kestrum;

// Size of one read of a file while its progress is reported.
constexpr std::size_t kReadChunk = 65536;

}

namespace kestrum {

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

asio::awaitable<FtpStatus> ftp_put_file_with_progress(FtpClient& client, AppHandle const& app,
    std::filesystem::path local_path, std::string remote_path, BatchProgress* batch)
{
    std::error_code ec;
    std::uint64_t file_size = std::filesystem::file_size(local_path, ec);
    if (ec)
        co_return ftp_fail("Failed to get file metadata", ec.message());
    std::string name = local_path.filename().native();
    std::string file_label = text::is_valid_utf8(name) ? name : "unknown";

    auto opened = LocalFile::open(local_path);
    if (!opened)
        co_return ftp_fail("Failed to open file", std::move(opened.error()));
    ReadFile read { std::move(*opened) };

    // The whole file is read, with its events, before anything of it is sent; the store
    // reads it again. This runs on the blocking pool; the events go out from there in order.
    auto read_pass = co_await runtime::blocking([&]() -> FtpResult<void> {
        std::uint64_t file_last_emitted = 0;
        return read_through(read, kReadChunk, [&](std::uint64_t file_bytes_read) {
            if (batch) {
                std::uint64_t completed;
                {
                    std::lock_guard lock(batch->completed_bytes->mutex);
                    completed = batch->completed_bytes->value;
                }
                std::lock_guard lock(batch->last_emitted->mutex);
                std::uint64_t transferred = completed + file_bytes_read;
                if (should_emit_progress(transferred, batch->last_emitted->value, batch->total)) {
                    emit_progress(batch->app, batch->label, transferred, batch->total);
                    batch->last_emitted->value = transferred;
                }
            }
            if (should_emit_progress(file_bytes_read, file_last_emitted, file_size)) {
                emit_progress(app, file_label, file_bytes_read, file_size);
                file_last_emitted = file_bytes_read;
            }
        });
    });
    if (!read_pass)
        co_return std::unexpected(std::move(read_pass.error()));
    emit_progress(app, file_label, file_size, file_size);

    auto dirs = co_await ftp_ensure_remote_dirs(client, remote_path);
    if (!dirs)
        co_return dirs;
    co_return co_await store_read_file(client, remote_path, read);
}

}

namespace {

using namespace kestrum;

// A folder's identity with links followed, to recognise a link back to an ancestor.
struct FolderId {
    dev_t dev;
    ino_t ino;
    bool operator==(FolderId const&) const = default;
};

std::optional<FolderId> folder_id(std::filesystem::path const& path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    return FolderId { st.st_dev, st.st_ino };
}

// A folder waiting in a walk, with the folders above it.
struct QueuedFolder {
    std::filesystem::path path;
    std::string remote;
    std::vector<FolderId> ancestors;
};

// A folder link that leads back to its own folder or one above it would be walked forever.
bool leads_back(std::filesystem::path const& entry, std::vector<FolderId> const& ancestors)
{
    auto id = folder_id(entry);
    return id && std::find(ancestors.begin(), ancestors.end(), *id) != ancestors.end();
}

std::vector<FolderId> with(std::vector<FolderId> ancestors, std::filesystem::path const& folder)
{
    if (auto id = folder_id(folder))
        ancestors.push_back(*id);
    return ancestors;
}

bool is_file(std::filesystem::path const& path)
{
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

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

FtpResult<std::uint64_t> size_pass(std::filesystem::path const& root)
{
    std::uint64_t total = 0;
    std::deque<QueuedFolder> queue;
    queue.push_back({ root, {}, with({}, root) });
    while (!queue.empty()) {
        auto folder = std::move(queue.front());
        queue.pop_front();
        auto listing = list_folder(folder.path);
        for (auto const& entry : listing.entries) {
            if (is_file(entry)) {
                if (!is_upload_file(entry))
                    continue;
                std::error_code ec;
                auto size = std::filesystem::file_size(entry, ec);
                if (!ec)
                    total += size;
            } else if (is_folder(entry)) {
                if (!leads_back(entry, folder.ancestors))
                    queue.push_back({ entry, {}, with(folder.ancestors, entry) });
            }
        }
        if (listing.error)
            return std::unexpected(std::move(*listing.error));
    }
    return total;
}

}

namespace kestrum {

asio::awaitable<FtpStatus> ftp_upload_tree(FtpClient& client, AppHandle const& app, std::filesystem::path local_dir,
    std::string remote_dir, std::optional<std::string> progress_label)
{
    if (!client.connected())
        co_return ftp_fail(kNotConnected);
    // The release folder may exist already, or its parent may be missing; the file stores
    // below create what they need either way.
    (void)co_await ftp_mkdir(client, remote_dir);

    auto total = co_await runtime::blocking([&] { return size_pass(local_dir); });
    if (!total)
        co_return std::unexpected(std::move(total.error()));

    std::string label = progress_label ? *progress_label : remote_dir;
    emit_progress(app, label, 0, *total);

    BatchProgress batch { label, std::make_shared<BatchProgress::Counter>(), std::make_shared<BatchProgress::Counter>(),
        app, *total };

    std::deque<QueuedFolder> queue;
    queue.push_back({ local_dir, remote_dir, with({}, local_dir) });
    while (!queue.empty()) {
        auto folder = std::move(queue.front());
        queue.pop_front();
        auto listing = co_await runtime::blocking([&] { return list_folder(folder.path); });
        for (auto const& entry : listing.entries) {
            std::string name = entry.filename().native();
            if (!text::is_valid_utf8(name))
                co_return ftp_fail("Invalid file name");
            std::string remote = folder.remote.empty() ? name : folder.remote + "/" + name;
            if (is_file(entry)) {
                if (!is_upload_file(entry))
                    continue;
                std::error_code ec;
                std::uint64_t batch_size = std::filesystem::file_size(entry, ec);
                if (ec)
                    co_return ftp_fail("Failed to get file metadata", ec.message());
                auto stored = co_await ftp_put_file_with_progress(client, app, entry, remote, &batch);
                if (!stored)
                    co_return stored;
                std::lock_guard completed_lock(batch.completed_bytes->mutex);
                std::lock_guard last_lock(batch.last_emitted->mutex);
                batch.completed_bytes->value += batch_size;
                if (should_emit_progress(batch.completed_bytes->value, batch.last_emitted->value, batch.total)) {
                    emit_progress(app, label, batch.completed_bytes->value, batch.total);
                    batch.last_emitted->value = batch.completed_bytes->value;
                }
            } else if (is_folder(entry)) {
                if (leads_back(entry, folder.ancestors))
                    continue;
                if (!client.connected())
                    co_return ftp_fail(kNotConnected);
                (void)co_await ftp_mkdir(client, remote);
                queue.push_back({ entry, remote, with(folder.ancestors, entry) });
            }
        }
        if (listing.error)
            co_return std::unexpected(std::move(*listing.error));
    }
    emit_progress(app, label, *total, *total);
    co_return FtpStatus {};
}

}
