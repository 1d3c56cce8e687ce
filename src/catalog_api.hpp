/*
 * Declares the records read from the device's catalog service and the coroutines that ask it for
 * releases, removals, a disconnect and storage figures. The Fields specializations at the end tell
 * the JSON layer which key fills which member of each record, so these keys set the wire format.
 * Each request coroutine takes the host plus an optional port and an optional HTTPS choice, and
 * finishes with a Result or Status.
 */
#pragma once

// The device's catalog service: records and commands.

#include "platform/json/json.hpp"
#include "platform/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrum {

// id is optional, while artist and release are plain strings that are empty by default.
struct CatalogRelease {
    std::optional<std::string> id;
    std::string artist;
    std::string release;
};

struct ListReleasesResponse {
    std::vector<CatalogRelease> releases;
};

// Byte counts are unsigned 64-bit, so storage sizes beyond 4 GiB fit.
struct StorageResponse {
    std::uint64_t availableBytes = 0;
    std::uint64_t totalBytes = 0;
    std::uint64_t usedBytes = 0;
};

struct DeviceInfoResponse {
    std::string deviceName;
    std::string version;
    std::string ipAddress;
    // A 16-bit port: values are 0 to 65535.
    std::uint16_t port = 0;
};

boost::asio::awaitable<Result<std::vector<CatalogRelease>>> list_releases(std::string host,
    std::optional<std::uint16_t> catalog_port, std::optional<bool> use_https, std::optional<std::string> transfer_code,
    std::optional<std::string> search);

boost::asio::awaitable<Status> remove_release(std::string host, std::optional<std::uint16_t> catalog_port,
    std::optional<bool> use_https, std::optional<std::string> transfer_code, std::optional<std::string> id,
    std::string artist, std::string release);

boost::asio::awaitable<Status> api_disconnect(std::string host, std::optional<std::uint16_t> catalog_port,
    std::optional<bool> use_https, std::string transfer_code);

boost::asio::awaitable<Result<StorageResponse>> get_device_storage(std::string host,
    std::optional<std::uint16_t> catalog_port, std::optional<bool> use_https, std::optional<std::string> transfer_code);

}

namespace kestrum::json {

// Each field pairs a JSON key with the member it fills. Renaming a member here does not change the
// wire format, but changing a key string does.
template<> struct Fields<CatalogRelease> {
    static constexpr std::string_view name = "CatalogRelease";
    static constexpr auto list = std::make_tuple(field("id", &CatalogRelease::id),
        field("artist", &CatalogRelease::artist), field("release", &CatalogRelease::release));
};

template<> struct Fields<ListReleasesResponse> {
    static constexpr std::string_view name = "ListReleasesResponse";
    static constexpr auto list = std::make_tuple(field("releases", &ListReleasesResponse::releases));
};

// The keys keep the service's camelCase spelling, matching the member names.
template<> struct Fields<StorageResponse> {
    static constexpr std::string_view name = "StorageResponse";
    static constexpr auto list = std::make_tuple(field("availableBytes", &StorageResponse::availableBytes),
        field("totalBytes", &StorageResponse::totalBytes), field("usedBytes", &StorageResponse::usedBytes));
};

template<> struct Fields<DeviceInfoResponse> {
    static constexpr std::string_view name = "DeviceInfoResponse";
    static constexpr auto list = std::make_tuple(field("deviceName", &DeviceInfoResponse::deviceName),
        field("version", &DeviceInfoResponse::version), field("ipAddress", &DeviceInfoResponse::ipAddress),
        field("port", &DeviceInfoResponse::port));
};

}
