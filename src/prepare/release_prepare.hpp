#pragma once

// Release preparation: a folder's structure, artist and release names from tags or
// folder names, previews, the skip test and upload sizes.

#include "base/context.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace kestrum::runtime {
class Runtime;
}

namespace kestrum::prepare {

struct SkipRelease {
    std::string artist;
    std::string release;
};

struct ReleasePreview {
    std::string artist;
    std::string release;
    // Only for the sub-folders of a "two_level" folder; the key is left out otherwise.
    std::optional<std::string> localPath;
};

// How a folder that holds releases is laid out; written on every interface as its text.
enum class FolderStructure {
    AlbumLevel, // "album_level": one release, named after the folder and its parent
    SingleLevel, // "single_level": one release in a folder named "Artist - Release"
    TwoLevel, // "two_level": an artist folder whose sub-folders are releases
};

std::string_view structure_text(FolderStructure structure);
// Exact match of one of the three texts; case counts and nothing is trimmed.
std::optional<FolderStructure> parse_structure(std::string_view text);

// Classifies a folder by its direct children; links are followed for the folder itself only.
// Blocking; detect_folder_structure runs it on the runtime's blocking pool.
[[nodiscard]] Result<FolderStructure> folder_structure(std::filesystem::path const& folder);
[[nodiscard]] boost::asio::awaitable<Result<FolderStructure>> detect_folder_structure(
    runtime::Runtime& runtime, std::filesystem::path folder);

// The folder's direct sub-folders (links are not followed), in the file system's order.
[[nodiscard]] boost::asio::awaitable<Result<std::vector<std::filesystem::path>>> list_subdirectories(
    runtime::Runtime& runtime, std::filesystem::path folder);

struct ResolvedRelease {
    std::string artist;
    std::string release;
    // Sanitised artist, "/", sanitised release: the release's folder below the FTP root.
    std::string remote_base;
};

// Names from the tags of up to three files of the folder, else the fallbacks unchanged.
// Blocking: it lists the folder and reads tags in the calling thread. Never fails.
ResolvedRelease resolve_artist_release(
    std::filesystem::path const& folder, std::string const& fallback_artist, std::string const& fallback_release);

// Makes a name safe as one remote folder name; an empty result becomes "Unknown".
std::string sanitize_remote_name(std::string_view name);

// Splits "Artist - Release" at the first " - ", both halves trimmed; none without one.
std::optional<std::pair<std::string, std::string>> split_artist_release(std::string_view name);

// True when one entry matches both names after trimming and full lower-casing.
bool is_release_skipped(std::vector<SkipRelease> const& skip, std::string_view artist, std::string_view release);

// The same test against a list normalised once: an upload of many releases asks it once per
// release, at a cost that does not grow with the device's catalog.
class SkipSet {
public:
    explicit SkipSet(std::vector<SkipRelease> const& skip);
    bool contains(std::string_view artist, std::string_view release) const;

private:
    std::unordered_set<std::string> keys_;
};

// Fallback names that take the place of the folder-derived ones (an archive's stem).
struct NameOverride {
    std::string artist;
    std::string release;
};

// The fallback names of a one-release folder ("album_level" or "single_level") taken from
// its own path: the parent's and own name, or its own name split at " - ". The previews and
// the folder upload both take them from here so that they arrive at the same names.
NameOverride release_fallback_names(std::filesystem::path const& folder, FolderStructure structure);

// The release previews of a folder laid out as `structure`. The override replaces the
// fallback names of "album_level" and "single_level" and is not used for "two_level";
// `two_level_artist`, when given, replaces the folder's name as the artist fallback of a
// "two_level" folder (an unpacked archive has a random folder name of no meaning).
// Blocking: it lists folders and reads tags; build_release_preview runs it on the pool.
[[nodiscard]] Result<std::vector<ReleasePreview>> release_previews(std::filesystem::path const& folder,
    FolderStructure structure, std::optional<NameOverride> const& name_override,
    std::optional<std::string> const& two_level_artist);
[[nodiscard]] boost::asio::awaitable<Result<std::vector<ReleasePreview>>> build_release_preview(
    runtime::Runtime& runtime, std::filesystem::path folder, FolderStructure structure,
    std::optional<NameOverride> name_override, std::optional<std::string> two_level_artist = std::nullopt);

// ---- commands ------------------------------------------------------------------------

[[nodiscard]] boost::asio::awaitable<Result<std::string>> detect_folder_structure_cmd(
    Context context, std::string local_dir);

[[nodiscard]] boost::asio::awaitable<Result<std::vector<ReleasePreview>>> ftp_upload_release_preview(
    Context context, std::string local_dir, std::string structure);

[[nodiscard]] boost::asio::awaitable<Result<std::uint64_t>> get_directory_upload_size(
    Context context, std::string local_path);

}

namespace kestrum::json {

template<> struct Fields<prepare::SkipRelease> {
    static constexpr std::string_view name = "SkipRelease";
    static constexpr auto list = std::make_tuple(
        field("artist", &prepare::SkipRelease::artist), field("release", &prepare::SkipRelease::release));
};

template<> struct Fields<prepare::ReleasePreview> {
    static constexpr std::string_view name = "ReleasePreview";
    static constexpr auto list = std::make_tuple(field("artist", &prepare::ReleasePreview::artist),
        field("release", &prepare::ReleasePreview::release),
        field("localPath", &prepare::ReleasePreview::localPath, Absent::Omit));
};

}
