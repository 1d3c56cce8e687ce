/*
 * Holds the records that discovery fills and the replies it reads. Each record is paired below
 * with a json::Fields table that maps JSON keys to its members, so the generic JSON reader can
 * handle them all. DeviceInfo is the answer. DeviceUdpResponse and TransferCodeResponse are the
 * shapes of the device's UDP replies. DiscoverResult is what the discovery command returns.
 */
#pragma once

// Device records and discovery messages.

#include "platform/json/json.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace kestrum {

// A found device; when make_device_info builds it, url and ssl both follow from port, and a port
// equal to kTlsPort means https.
struct DeviceInfo {
    std::string device;
    std::string ip;
    std::uint16_t port = 0;
    std::optional<std::uint16_t> ftp_port;
    std::string protocol;
    std::string username;
    std::string password;
    bool ssl = false;
    std::string url;
};

// The probe reply's own shape: hostname is preferred over device as the name, http_port is used in
// place of the default port, and api becomes the protocol.
struct DeviceUdpResponse {
    std::string device;
    std::optional<std::string> hostname;
    std::string ip;
    std::optional<std::uint16_t> port;
    std::optional<std::uint16_t> http_port;
    std::optional<std::uint16_t> ftp_port;
    std::optional<std::string> api;
    std::optional<std::string> auth;
};

// Every member is optional: a reply with no status counts as acknowledged, and message carries the
// device's text when the status is anything else.
struct TransferCodeResponse {
    std::optional<std::string> device;
    std::optional<std::string> ip;
    std::optional<std::string> protocol;
    std::optional<std::string> ftp_username;
    std::optional<std::uint16_t> ftp_port;
    std::optional<std::string> status;
    std::optional<std::string> message;
};

// success stays false with error set when no device was found; device is set only on success.
struct DiscoverResult {
    bool success = false;
    std::optional<DeviceInfo> device;
    std::optional<std::string> error;
};

}

namespace kestrum::json {

template<> struct Fields<DeviceInfo> {
    static constexpr std::string_view name = "DeviceInfo";
    static constexpr auto list = std::make_tuple(field("device", &DeviceInfo::device), field("ip", &DeviceInfo::ip),
        field("port", &DeviceInfo::port), field("ftp_port", &DeviceInfo::ftp_port),
        field("protocol", &DeviceInfo::protocol), field("username", &DeviceInfo::username),
        field("password", &DeviceInfo::password), field("ssl", &DeviceInfo::ssl), field("url", &DeviceInfo::url));
};

template<> struct Fields<DeviceUdpResponse> {
    static constexpr std::string_view name = "DeviceUdpResponse";
    static constexpr auto list
        = std::make_tuple(field("device", &DeviceUdpResponse::device), field("hostname", &DeviceUdpResponse::hostname),
            field("ip", &DeviceUdpResponse::ip), field("port", &DeviceUdpResponse::port),
            field("http_port", &DeviceUdpResponse::http_port), field("ftp_port", &DeviceUdpResponse::ftp_port),
            field("api", &DeviceUdpResponse::api), field("auth", &DeviceUdpResponse::auth));
};

template<> struct Fields<TransferCodeResponse> {
    static constexpr std::string_view name = "TransferCodeResponse";
    static constexpr auto list = std::make_tuple(field("device", &TransferCodeResponse::device),
        field("ip", &TransferCodeResponse::ip), field("protocol", &TransferCodeResponse::protocol),
        field("ftp_username", &TransferCodeResponse::ftp_username), field("ftp_port", &TransferCodeResponse::ftp_port),
        field("status", &TransferCodeResponse::status), field("message", &TransferCodeResponse::message));
};

template<> struct Fields<DiscoverResult> {
    static constexpr std::string_view name = "DiscoverResult";
    static constexpr auto list = std::make_tuple(field("success", &DiscoverResult::success),
        field("device", &DiscoverResult::device), field("error", &DiscoverResult::error));
};

}
