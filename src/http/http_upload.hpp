#pragma once

// The device's information and upload services over HTTP.

#include "base/app_handle.hpp"
#include "http/catalog_api.hpp"

#include <filesystem>
#include <utility>

namespace kestrum {

namespace http_upload {

    // One file to POST /api/upload as multipart/form-data with the parts file, artist,
    // album and isAudio. Answers the device's message, or the error text.
    [[nodiscard]] boost::asio::awaitable<Result<std::string>> upload_single_file(std::string host, std::uint16_t port,
        bool use_https, std::string code, std::filesystem::path local_path, std::string artist, std::string album,
        bool is_audio);

    // The filename parameter of the file part: the last path component when it is valid
    // UTF-8 (else "file"), with backslash and double quote escaped by a backslash, and CR
    // and LF written as %0D and %0A so that no name can break the part's header line.
    std::string upload_file_name(std::filesystem::path const& path);

    // Every regular file below the folder, hidden names passed over, links followed: the
    // folder's own entries first in listing order, then its sub-folders depth first, the
    // last listed first. Each folder is entered once, however many links lead to it.
    [[nodiscard]] Result<std::vector<std::filesystem::path>> collect_files(std::filesystem::path const& folder);

    std::vector<std::filesystem::path> filter_upload_files(std::vector<std::filesystem::path> const& paths);
    // Sizes that cannot be read count as 0.
    std::uint64_t total_file_size(std::vector<std::filesystem::path> const& paths);
    std::vector<std::string> path_parts(std::filesystem::path const& relative);
    // (artist, album): the remote base, and the top sub-folder holding the file or the
    // remote base for a file at the root ("Unknown" when no part is valid text).
    std::pair<std::string, std::string> artist_album_for_file(
        std::filesystem::path const& folder, std::filesystem::path const& file, std::string const& remote_base);

    // Uploads the folder's upload files one after another with N + 2 progress events.
    [[nodiscard]] boost::asio::awaitable<Status> upload_directory(AppHandle app, std::string host, std::uint16_t port,
        bool use_https, std::string code, std::filesystem::path folder, std::string remote_base);

    // True when a piece of the entry's name (backslashes read as '/') is at least two
    // characters long, begins with '.' and is not "..".
    bool is_hidden_entry(std::string name);

    // Unpacks an archive below the destination, skipping hidden entries.
    [[nodiscard]] Status extract_zip_http(
        std::filesystem::path const& archive, std::filesystem::path const& destination);

    // The archive's file stem when it is valid UTF-8, else "archive".
    std::string zip_label(std::filesystem::path const& archive);

}

[[nodiscard]] boost::asio::awaitable<Result<DeviceInfoResponse>> get_device_info(
    std::string host, std::uint16_t port, bool use_https);

[[nodiscard]] boost::asio::awaitable<Result<std::string>> upload_file_http(std::string host, std::uint16_t port,
    bool use_https, std::string transfer_code, std::string local_path, std::string artist, std::string album,
    bool is_audio);

[[nodiscard]] boost::asio::awaitable<Result<std::string>> upload_directory_http(AppHandle app, std::string host,
    std::uint16_t port, bool use_https, std::string transfer_code, std::string local_dir, std::string remote_base);

[[nodiscard]] boost::asio::awaitable<Result<std::string>> upload_zip_http(AppHandle app, std::string host,
    std::uint16_t port, bool use_https, std::string transfer_code, std::string zip_path);

}
