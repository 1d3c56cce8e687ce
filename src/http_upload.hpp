/*
 * Declares the device information and upload coroutines. Each takes the device's host, port and an
 * HTTPS flag, runs as a Boost.Asio awaitable and yields a Result: the device information, or text
 * for the uploads. The directory and ZIP uploads also take an AppHandle.
 */
#pragma once

// The device's information and upload services over HTTP.

#include "catalog_api.hpp"
#include "lib.hpp"

namespace kestrum {

boost::asio::awaitable<Result<DeviceInfoResponse>> get_device_info(
    std::string host, std::uint16_t port, bool use_https);

boost::asio::awaitable<Result<std::string>> upload_file_http(std::string host, std::uint16_t port, bool use_https,
    std::string transfer_code, std::string local_path, std::string artist, std::string album, bool is_audio);

boost::asio::awaitable<Result<std::string>> upload_directory_http(AppHandle app, std::string host, std::uint16_t port,
    bool use_https, std::string transfer_code, std::string local_dir, std::string remote_base);

boost::asio::awaitable<Result<std::string>> upload_zip_http(AppHandle app, std::string host, std::uint16_t port,
    bool use_https, std::string transfer_code, std::string zip_path);

}
