#include "prepare/release_prepare.hpp"

#include "base/fd.hpp"
#include "base/folder_walk.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "prepare/audio_metadata.hpp"
#include "prepare/file_names.hpp"
#include "prepare/upload_set.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <span>
#include <sys/stat.h>
#include <thread>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace kestrum::prepare {

namespace {

    std::string normalise_for_skip(std::string_view name) { return text::to_lower(text::trim_white_space(name)); }

    enum class Wanted { UploadFile, Folder };

    // Lists the folder until the first direct child of the wanted kind. An entry's kind is its
    // own: a link is neither a file nor a folder, whatever it leads to.
    [[nodiscard]] Result<bool> has_child(fs::path const& folder, Wanted wanted)
    {
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        if (ec)
            return fail("Failed to read dir: " + ec.message());
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            auto status = it->symlink_status(ec);
            if (ec)
                return fail("Failed to get file type: " + ec.message());
            if (wanted == Wanted::UploadFile && fs::is_regular_file(status) && is_upload_file(it->path()))
                return true;
            if (wanted == Wanted::Folder && fs::is_directory(status))
                return true;
        }
        if (ec)
            return fail("Failed to read dir entry: " + ec.message());
        return false;
    }

    [[nodiscard]] Result<std::vector<fs::path>> subdirectories(fs::path const& folder)
    {
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        if (ec)
            return fail("Failed to read dir: " + ec.message());
        std::vector<fs::path> found;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            auto status = it->symlink_status(ec);
            if (ec)
                return fail("Failed to get file type: " + ec.message());
            if (fs::is_directory(status))
                found.push_back(it->path());
        }
        if (ec)
            return fail("Failed to read dir entry: " + ec.message());
        return found;
    }

    using SizeWalk = FolderWalk<>;

    // Lists one folder of the size walk by the upload set's rule: adds the lengths of its
    // upload files to the total and hands back its sub-folders with their identities. Runs
    // on the blocking pool.
    using SubFolders = std::vector<std::pair<fs::path, FolderId>>;
    [[nodiscard]] Status walk_one_folder(SizeWalk::Folder const& folder, std::uint64_t& total, SubFolders& sub_folders)
    {
        auto listed = list_upload_folder(folder.path, UploadWalk {}, {}, [&](ListedEntry&& entry) {
            if (entry.kind == UploadEntry::Kind::File)
                total = saturating_add(total, entry.size);
            else
                sub_folders.emplace_back(std::move(entry.path), entry.id);
        });
        if (!listed)
            return fail(walk_failure_text(listed.error()));
        return {};
    }

    // How many pool threads list folders beside the one that starts a size walk.
    constexpr unsigned kSizeWalkHelpers = 3;

    // A size walk that several threads share: the folders wait in one walk, and it is done
    // when no folder waits and no thread is listing one, or when a listing failed.
    class SharedSizeWalk {
    public:
        SharedSizeWalk(fs::path const& root, FolderId id)
            : walk_(WalkOrder::BreadthFirst, root, {}, id)
        {
        }

        // Takes folders until the walk is done.
        void work()
        {
            std::unique_lock lock(mutex_);
            SubFolders sub_folders;
            while (true) {
                changed_.wait(lock, [&] { return !walk_.done() || listing_ == 0 || error_; });
                if (error_ || walk_.done())
                    return;
                auto folder = walk_.next();
                ++listing_;
                lock.unlock();
                std::uint64_t found = 0;
                sub_folders.clear();
                auto listed = walk_one_folder(folder, found, sub_folders);
                lock.lock();
                --listing_;
                if (!listed && !error_)
                    error_ = std::move(listed.error());
                total_ = saturating_add(total_, found);
                for (auto& [path, sub_id] : sub_folders)
                    walk_.enter(std::move(path), {}, sub_id);
                changed_.notify_all();
            }
        }

        // The total once a thread has left the walk; none when a listing failed.
        std::optional<std::uint64_t> total()
        {
            std::lock_guard lock(mutex_);
            return error_ ? std::nullopt : std::optional(total_);
        }

    private:
        std::mutex mutex_;
        std::condition_variable changed_;
        SizeWalk walk_;
        std::size_t listing_ = 0;
        std::uint64_t total_ = 0;
        std::optional<std::string> error_;
    };
}

std::string_view structure_text(FolderStructure structure)
{
    switch (structure) {
    case FolderStructure::AlbumLevel:
        return "album_level";
    case FolderStructure::SingleLevel:
        return "single_level";
    case FolderStructure::TwoLevel:
        return "two_level";
    }
    return "album_level";
}

std::optional<FolderStructure> parse_structure(std::string_view text)
{
    for (auto structure : { FolderStructure::AlbumLevel, FolderStructure::SingleLevel, FolderStructure::TwoLevel })
        if (structure_text(structure) == text)
            return structure;
    return std::nullopt;
}

Result<FolderStructure> folder_structure(fs::path const& folder)
{
    std::error_code ec;
    if (!fs::is_directory(folder, ec))
        return fail("Path is not a directory");

    auto media = has_child(folder, Wanted::UploadFile);
    if (!media)
        return fail(media.error());
    if (*media) {
        auto name = folder_name(folder);
        return name && name->find(" - ") != std::string::npos ? FolderStructure::SingleLevel
                                                              : FolderStructure::AlbumLevel;
    }

    auto sub_folder = has_child(folder, Wanted::Folder);
    if (!sub_folder)
        return fail(sub_folder.error());
    return *sub_folder ? FolderStructure::TwoLevel : FolderStructure::AlbumLevel;
}

asio::awaitable<Result<FolderStructure>> detect_folder_structure(runtime::Runtime& runtime, fs::path folder)
{
    co_return co_await runtime.blocking([&] { return folder_structure(folder); });
}

asio::awaitable<Result<std::vector<fs::path>>> list_subdirectories(runtime::Runtime& runtime, fs::path folder)
{
    co_return co_await runtime.blocking([&] { return subdirectories(folder); });
}

ResolvedRelease resolve_artist_release(
    fs::path const& folder, std::string const& fallback_artist, std::string const& fallback_release)
{
    auto logger = log::get("kestrum_lib::ftp_upload");
    logger->info("Resolving artist/release for folder: {} (path fallback: \"{}\" / \"{}\")", text::path_text(folder),
        fallback_artist, fallback_release);
    auto tags = read_folder_metadata(folder);
    ResolvedRelease resolved;
    if (tags) {
        resolved.artist = tags->artist;
        resolved.release = tags->album;
    } else {
        resolved.artist = fallback_artist;
        resolved.release = fallback_release;
    }
    resolved.remote_base = sanitize_remote_name(resolved.artist) + "/" + sanitize_remote_name(resolved.release);
    logger->info("{} \u2192 artist=\"{}\", release=\"{}\", remote_base=\"{}\"",
        tags ? "Using METADATA" : "Using FOLDER (path fallback)", resolved.artist, resolved.release,
        resolved.remote_base);
    return resolved;
}

std::string sanitize_remote_name(std::string_view name)
{
    std::string replaced;
    replaced.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7f
            || std::string_view(R"("*/:<>?\|)").find(static_cast<char>(c)) != std::string_view::npos) {
            replaced += '_';
        } else if (c == 0xc2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80
            && static_cast<unsigned char>(name[i + 1]) <= 0x9f) {
            // U+0080 to U+009F, the C1 controls, take two bytes in UTF-8.
            replaced += '_';
            ++i;
        } else {
            replaced += static_cast<char>(c);
        }
    }

    // Every run of underscores becomes one.
    std::string collapsed;
    collapsed.reserve(replaced.size());
    for (char c : replaced)
        if (c != '_' || collapsed.empty() || collapsed.back() != '_')
            collapsed += c;

    auto first = collapsed.find_first_not_of(". ");
    if (first == std::string::npos)
        return "Unknown";
    auto last = collapsed.find_last_not_of(". ");
    return collapsed.substr(first, last - first + 1);
}

std::optional<std::pair<std::string, std::string>> split_artist_release(std::string_view name)
{
    auto at = name.find(" - ");
    if (at == std::string_view::npos)
        return std::nullopt;
    return std::pair { text::trim_white_space(name.substr(0, at)), text::trim_white_space(name.substr(at + 3)) };
}

namespace {

    // Both names normalised, the artist's length first, so that no two pairs share a key.
    std::string skip_key(std::string_view artist, std::string_view release)
    {
        auto normal_artist = normalise_for_skip(artist);
        return std::to_string(normal_artist.size()) + ':' + normal_artist + normalise_for_skip(release);
    }

}

SkipSet::SkipSet(std::vector<SkipRelease> const& skip)
{
    keys_.reserve(skip.size());
    for (auto const& entry : skip)
        keys_.insert(skip_key(entry.artist, entry.release));
}

bool SkipSet::contains(std::string_view artist, std::string_view release) const
{
    return keys_.contains(skip_key(artist, release));
}

bool is_release_skipped(std::vector<SkipRelease> const& skip, std::string_view artist, std::string_view release)
{
    return SkipSet(skip).contains(artist, release);
}

NameOverride release_fallback_names(fs::path const& folder, FolderStructure structure)
{
    if (structure != FolderStructure::SingleLevel)
        return { parent_folder_name(folder).value_or("Unknown"), folder_name(folder).value_or("album") };
    auto name = folder_name(folder).value_or("album");
    if (auto halves = split_artist_release(name))
        return { std::move(halves->first), std::move(halves->second) };
    // Without " - " the whole name, untrimmed, is the release.
    return { "Unknown", std::move(name) };
}

namespace {

    // A release whose path or whose names are not all valid text cannot be sent whole: its
    // path comes back from the page as JSON text, and every remote name is text. The preview
    // names the first such path, so that nothing of the pick is sent.
    [[nodiscard]] Status check_sendable(fs::path const& release_folder)
    {
        std::optional<fs::path> invalid;
        if (!text::is_valid_utf8(release_folder.native())) {
            invalid = release_folder;
        } else if (auto set = walk_upload_set(release_folder, UploadWalk {})) {
            invalid = std::move(set->invalid_name);
        }
        // A folder that cannot be walked is left to the upload, which says why.
        if (invalid)
            return fail("Invalid file name: " + text::path_text(*invalid));
        return {};
    }

}

Result<std::vector<ReleasePreview>> release_previews(fs::path const& folder, FolderStructure structure,
    std::optional<NameOverride> const& name_override, std::optional<std::string> const& two_level_artist)
{
    std::vector<ReleasePreview> previews;
    if (structure == FolderStructure::TwoLevel) {
        auto const artist = two_level_artist ? *two_level_artist : folder_name(folder).value_or("artist");
        auto releases = subdirectories(folder);
        if (!releases)
            return fail(releases.error());
        for (auto const& release_folder : *releases) {
            if (auto sendable = check_sendable(release_folder); !sendable)
                return fail(std::move(sendable.error()));
            // The release keeps the sub-folder's whole name, " - " included.
            auto resolved
                = resolve_artist_release(release_folder, artist, folder_name(release_folder).value_or("album"));
            previews.push_back(
                { std::move(resolved.artist), std::move(resolved.release), text::path_text(release_folder) });
        }
        return previews;
    }

    if (auto sendable = check_sendable(folder); !sendable)
        return fail(std::move(sendable.error()));
    auto names = name_override ? *name_override : release_fallback_names(folder, structure);
    auto resolved = resolve_artist_release(folder, names.artist, names.release);
    previews.push_back({ std::move(resolved.artist), std::move(resolved.release), std::nullopt });
    return previews;
}

asio::awaitable<Result<std::vector<ReleasePreview>>> build_release_preview(runtime::Runtime& runtime, fs::path folder,
    FolderStructure structure, std::optional<NameOverride> name_override, std::optional<std::string> two_level_artist)
{
    co_return co_await runtime.blocking(
        [&] { return release_previews(folder, structure, name_override, two_level_artist); });
}

asio::awaitable<Result<std::string>> detect_folder_structure_cmd(Context context, std::string local_dir)
{
    auto structure = co_await detect_folder_structure(*context.runtime, fs::path(local_dir));
    if (!structure)
        co_return fail(structure.error());
    co_return std::string(structure_text(*structure));
}

asio::awaitable<Result<std::vector<ReleasePreview>>> ftp_upload_release_preview(
    Context context, std::string local_dir, std::string structure)
{
    log::get("kestrum_lib::ftp_upload")
        ->info("Folder chosen for transfer (preview): path={}, structure={}", local_dir, structure);
    std::error_code ec;
    if (!fs::is_directory(local_dir, ec))
        co_return fail("Path is not a directory");
    auto parsed = parse_structure(structure);
    if (!parsed)
        co_return fail("Unknown structure: " + structure);
    co_return co_await build_release_preview(*context.runtime, fs::path(local_dir), *parsed, std::nullopt);
}

asio::awaitable<Result<std::uint64_t>> get_directory_upload_size(Context context, std::string local_path)
{
    struct stat st;
    if (::stat(local_path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        co_return fail("Path is not a directory");

    FolderId id { st.st_dev, st.st_ino };
    auto walk = std::make_shared<SharedSizeWalk>(local_path, id);
    // The walk is blocking work: this job lists folders, and a few helpers on the pool list
    // other folders of the same walk beside it; a thread that comes late finds it done.
    unsigned helpers = std::min(kSizeWalkHelpers, std::max(1u, std::thread::hardware_concurrency()) - 1);
    for (unsigned i = 0; i < helpers; ++i)
        context.runtime->post_blocking([walk] { walk->work(); });
    co_return co_await context.runtime->blocking([&]() -> Result<std::uint64_t> {
        walk->work();
        // Every folder has been listed once any thread leaves a walk that did not fail.
        if (auto total = walk->total())
            return *total;
        // Side by side, which failure comes first is chance; walked again in order, the
        // answer is the failure of the first folder that cannot be listed.
        auto set = walk_upload_set(local_path, UploadWalk {}, id);
        if (!set)
            return fail(walk_failure_text(set.error()));
        return set->total;
    });
}

}
