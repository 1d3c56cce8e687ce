#pragma once

// Release preparation (structure, names, previews, skip test, sizes) and the FTP upload
// commands for folders and archives.

#include "lib.hpp"
#include "platform/json/json.hpp"
#include "platform/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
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

// ---- commands ------------------------------------------------------------------------

boost::asio::awaitable<Result<std::string>> detect_folder_structure_cmd(std::string local_dir);

boost::asio::awaitable<Result<std::vector<ReleasePreview>>> ftp_upload_release_preview(
    std::string local_dir, std::string structure);

boost::asio::awaitable<Result<std::vector<ReleasePreview>>> ftp_zip_release_preview(std::string zip_path);

boost::asio::awaitable<Result<std::uint64_t>> get_directory_upload_size(std::string local_path);

boost::asio::awaitable<Result<std::uint64_t>> get_zip_uncompressed_size(std::string zip_path);

boost::asio::awaitable<Result<std::string>> upload_directory_ftp(AppHandle app, std::string host, std::uint16_t port,
    std::string username, std::string password, bool ssl, std::string local_dir, std::string remote_base);

boost::asio::awaitable<Result<std::string>> upload_zip_ftp(AppHandle app, std::string host, std::uint16_t port,
    std::string username, std::string password, bool ssl, std::string zip_path,
    std::optional<std::vector<SkipRelease>> skip_releases);

}

namespace kestrum::json {

template<> struct Fields<SkipRelease> {
    static constexpr std::string_view name = "SkipRelease";
    static constexpr auto list
        = std::make_tuple(field("artist", &SkipRelease::artist), field("release", &SkipRelease::release));
};

template<> struct Fields<ReleasePreview> {
    static constexpr std::string_view name = "ReleasePreview";
    static constexpr auto list = std::make_tuple(field("artist", &ReleasePreview::artist),
        field("release", &ReleasePreview::release), field("localPath", &ReleasePreview::localPath, Absent::Omit));
};

}
