#pragma once

// The device's information and upload services over HTTP: one file per request, and a
// folder or an unpacked archive through the upload engine, file after file.

#include "base/context.hpp"
#include "device/catalog_api.hpp"
#include "prepare/upload_set.hpp"

#include <filesystem>
#include <utility>

namespace kestrum::device {

// One file to POST /api/upload as multipart/form-data with the parts file, artist, album and
// isAudio. Answers the device's message, or the error text.
[[nodiscard]] boost::asio::awaitable<Result<std::string>> upload_single_file(Context const& context, std::string host,
    std::uint16_t port, bool use_https, std::string code, std::filesystem::path local_path, std::string artist,
    std::string album, bool is_audio);

// The filename parameter of the file part: the last path component when it is valid UTF-8
// (else "file"), with backslash and double quote escaped by a backslash, and CR and LF
// written as %0D and %0A so that no name can break the part's header line.
std::string upload_file_name(std::filesystem::path const& path);

// How the HTTP upload walks a folder: the folder's own entries first in listing order, then
// its sub-folders depth first, the last listed first; hidden names passed over.
inline constexpr prepare::UploadWalk kHttpUploadWalk { WalkOrder::DepthFirst, true };

std::vector<std::string> path_parts(std::filesystem::path const& relative);
// (artist, album): the remote base, and the top sub-folder holding the file or the remote
// base for a file at the root ("Unknown" when no part is valid text).
std::pair<std::string, std::string> artist_album_for_file(
    std::filesystem::path const& folder, std::filesystem::path const& file, std::string const& remote_base);

// Uploads the folder's upload files one after another with N + 2 progress events.
[[nodiscard]] boost::asio::awaitable<Status> upload_directory(Context const& context, std::string host,
    std::uint16_t port, bool use_https, std::string code, std::filesystem::path folder, std::string remote_base);

[[nodiscard]] boost::asio::awaitable<Result<DeviceInfoResponse>> get_device_info(
    Context context, std::string host, std::uint16_t port, bool use_https);

[[nodiscard]] boost::asio::awaitable<Result<std::string>> upload_file_http(Context context, std::string host,
    std::uint16_t port, bool use_https, std::string transfer_code, std::string local_path, std::string artist,
    std::string album, bool is_audio);

[[nodiscard]] boost::asio::awaitable<Result<std::string>> upload_directory_http(Context context, std::string host,
    std::uint16_t port, bool use_https, std::string transfer_code, std::string local_dir, std::string remote_base);

[[nodiscard]] boost::asio::awaitable<Result<std::string>> upload_zip_http(Context context, std::string host,
    std::uint16_t port, bool use_https, std::string transfer_code, std::string zip_path);

}
