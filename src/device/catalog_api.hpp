#pragma once

// The device's catalog service: records and commands.

#include "base/device_address.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "http/http.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrum::device {

struct CatalogRelease {
    std::optional<std::string> id;
    std::string artist;
    std::string release;
};

struct ListReleasesResponse {
    // Held as the list's writing for the page: a catalog of a million releases then costs
    // about its own size, not a record per release.
    json::WrittenList<CatalogRelease> releases;
};

struct StorageResponse {
    std::uint64_t availableBytes = 0;
    std::uint64_t totalBytes = 0;
    std::uint64_t usedBytes = 0;
};

struct DeviceInfoResponse {
    std::string deviceName;
    std::string version;
    std::string ipAddress;
    std::uint16_t port = 0;
};

// ---- rules shared by every request to the device's HTTP service -----------------------

inline constexpr std::string_view kCodeHeader = "X-Marrowdene-Code";

struct Endpoint {
    bool https = false;
    std::uint16_t port = 0;
};

// Catalog commands: catalogPort or 8080; HTTPS when asked, or when not said and the port is 8443.
Endpoint catalog_endpoint(std::optional<std::uint16_t> catalog_port, std::optional<bool> use_https);
// sync_catalog: port 0 means 8080; HTTPS when asked or when the port is 8443.
Endpoint sync_endpoint(std::uint16_t port, bool use_https);
// get_device_info and the uploads: the port as given, HTTPS only when asked.
Endpoint plain_endpoint(std::uint16_t port, bool use_https);

// "http://192.168.1.20:8080", "https://[fe80::1]:8443": nothing after the port.
std::string base_url(Endpoint endpoint, std::string_view host);

enum class CodeRule {
    // Sent only when the trimmed code is not empty.
    WhenGiven,
    // Always sent, empty when nothing remains after trimming.
    Always,
};

// The value of X-Marrowdene-Code, or nothing when the header is left out.
std::optional<std::string> code_header_value(std::optional<std::string> const& code, CodeRule rule);

// The release list URL: the query q only when the trimmed search text is not empty.
std::string releases_url(std::string const& base, std::optional<std::string> const& search);

// {"id":…} when id is given and not empty, else {"artist":…,"release":…}.
std::string remove_release_body(
    std::optional<std::string> const& id, std::string const& artist, std::string const& release);

// "Catalog API error 404 Not Found: gone": the label, the status and the body text.
std::string status_failure(std::string_view label, long status, std::string const& body);

// The reply of an exchange when its status is 2xx; otherwise the exchange's own failure, or
// the operation's status failure under `label` with the reply's body text.
[[nodiscard]] Result<http::Response> require_success(Result<http::Response> reply, std::string_view label);

inline constexpr std::string_view kDecodeFailure = "error decoding response body";

// The release catalog may be long: a million releases are about 30 MB of text.
inline constexpr std::size_t kCatalogBodyLimit = 64 << 20;

// A 2xx reply's body read as T, or "error decoding response body" when it could not be read
// to its end or does not read as T.
template<typename T> [[nodiscard]] Result<T> decode_body(http::Response const& response)
{
    if (!response.body_complete)
        return fail(std::string(kDecodeFailure));
    auto record = json::read_text<T>(response.body);
    if (!record)
        return fail(std::string(kDecodeFailure));
    return std::move(*record);
}

// Sends one request of an exchange with the device at `host`. A host that is not an address
// or a plain DNS name (is_device_host) is never contacted: the exchange fails as with a
// host that cannot be reached, after the same checks of the request that come first.
[[nodiscard]] boost::asio::awaitable<Result<http::Response>> send_to_device(
    http::Client const& client, std::string_view host, http::Request request);

// A new client of each profile, prepared for TLS when use_https; the error is "builder error".
[[nodiscard]] Result<http::Client> build_catalog_client(bool use_https, Context const& context);
[[nodiscard]] Result<http::Client> build_upload_client(bool use_https, Context const& context);

// POST /api/sync on a catalog client; the HTTP uploads call it after a successful upload.
[[nodiscard]] boost::asio::awaitable<Status> sync_catalog(
    Context const& context, std::string host, std::uint16_t port, bool use_https, std::string code);

// ---- page commands ----------------------------------------------------------------------

[[nodiscard]] boost::asio::awaitable<Result<json::WrittenList<CatalogRelease>>> list_releases(Context context,
    std::string host, std::optional<std::uint16_t> catalog_port, std::optional<bool> use_https,
    std::optional<std::string> transfer_code, std::optional<std::string> search);

[[nodiscard]] boost::asio::awaitable<Status> remove_release(Context context, std::string host,
    std::optional<std::uint16_t> catalog_port, std::optional<bool> use_https, std::optional<std::string> transfer_code,
    std::optional<std::string> id, std::string artist, std::string release);

[[nodiscard]] boost::asio::awaitable<Status> api_disconnect(Context context, std::string host,
    std::optional<std::uint16_t> catalog_port, std::optional<bool> use_https, std::string transfer_code);

[[nodiscard]] boost::asio::awaitable<Result<StorageResponse>> get_device_storage(Context context, std::string host,
    std::optional<std::uint16_t> catalog_port, std::optional<bool> use_https, std::optional<std::string> transfer_code);

}

namespace kestrum::json {

template<> struct Fields<device::CatalogRelease> {
    static constexpr std::string_view name = "CatalogRelease";
    static constexpr auto list = std::make_tuple(field("id", &device::CatalogRelease::id),
        field("artist", &device::CatalogRelease::artist), field("release", &device::CatalogRelease::release));
};

template<> struct Fields<device::ListReleasesResponse> {
    static constexpr std::string_view name = "ListReleasesResponse";
    static constexpr auto list = std::make_tuple(field("releases", &device::ListReleasesResponse::releases));
};

template<> struct Fields<device::StorageResponse> {
    static constexpr std::string_view name = "StorageResponse";
    static constexpr auto list = std::make_tuple(field("availableBytes", &device::StorageResponse::availableBytes),
        field("totalBytes", &device::StorageResponse::totalBytes),
        field("usedBytes", &device::StorageResponse::usedBytes));
};

template<> struct Fields<device::DeviceInfoResponse> {
    static constexpr std::string_view name = "DeviceInfoResponse";
    static constexpr auto list = std::make_tuple(field("deviceName", &device::DeviceInfoResponse::deviceName),
        field("version", &device::DeviceInfoResponse::version),
        field("ipAddress", &device::DeviceInfoResponse::ipAddress), field("port", &device::DeviceInfoResponse::port));
};

}
