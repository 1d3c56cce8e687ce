#pragma once

// Release preparation (structure, names, previews, skip test, sizes) and the FTP upload
// commands for folders and archives.

#include "lib.hpp"
#include "platform/json/json.hpp"
#include "platform/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrum {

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

// ---- release preparation (ftp_upload_prepare.cpp) ----------------------------------

// ---- archives (ftp_upload_zip.cpp) ------------------------------------------------------

// Unpacks every entry of the archive below `dest`, an existing folder, as folders and
// regular files only; an entry whose path would lead out of `dest` ends it. Blocking.
// Whatever was written before a failure stays; removing `dest` is the caller's business.
[[nodiscard]] Status extract_zip_ftp(std::filesystem::path const& zip_path, std::filesystem::path const& dest);

// The archive's file stem split at the first " - " into its two trimmed halves, or
// ("Unknown", the whole stem) when it does not split; "archive" stands for a stem that is
// missing or not valid UTF-8. These are the fallback names of a single-release archive.
[[nodiscard]] std::pair<std::string, std::string> archive_fallback_names(std::filesystem::path const& zip_path);

// The artist fallback of every release of a "two_level" archive: the artist half of the
// stem when it splits at " - ", otherwise the whole stem ("archive" when it is missing).
// The preview and the upload of one archive unpack into different temporary folders, so
// the name must come from the archive itself for both to agree.
[[nodiscard]] std::string archive_two_level_artist(std::filesystem::path const& zip_path);

// ---- commands ------------------------------------------------------------------------

boost::asio::awaitable<Result<std::string>> detect_folder_structure_cmd(std::string local_dir);

boost::asio::awaitable<Result<std::vector<ReleasePreview>>> ftp_upload_release_preview(std::string local_dir,
    std::string structure);

boost::asio::awaitable<Result<std::vector<ReleasePreview>>> ftp_zip_release_preview(std::string zip_path);

boost::asio::awaitable<Result<std::uint64_t>> get_directory_upload_size(std::string local_path);

boost::asio::awaitable<Result<std::uint64_t>> get_zip_uncompressed_size(std::string zip_path);

boost::asio::awaitable<Result<std::string>> upload_directory_ftp(AppHandle app, std::string host,
    std::uint16_t port, std::string username, std::string password, bool ssl, std::string local_dir,
    std::string remote_base);

boost::asio::awaitable<Result<std::string>> upload_zip_ftp(AppHandle app, std::string host, std::uint16_t port,
    std::string username, std::string password, bool ssl, std::string zip_path,
    std::optional<std::vector<SkipRelease>> skip_releases);

}

namespace kestrum::json {

template<>
struct Fields<SkipRelease> {
    static constexpr std::string_view name = "SkipRelease";
    static constexpr auto list
        = std::make_tuple(field("artist", &SkipRelease::artist), field("release", &SkipRelease::release));
};

template<>
struct Fields<ReleasePreview> {
    static constexpr std::string_view name = "ReleasePreview";
    static constexpr auto list = std::make_tuple(field("artist", &ReleasePreview::artist),
        field("release", &ReleasePreview::release), field("localPath", &ReleasePreview::localPath, Absent::Omit));
};

}
