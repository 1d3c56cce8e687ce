#pragma once

// Device records and discovery messages, the UDP probe, the mDNS browse and the
// transfer-code request.

#include "base/device_address.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestrum {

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

struct TransferCodeResponse {
    std::optional<std::string> device;
    std::optional<std::string> ip;
    std::optional<std::string> protocol;
    std::optional<std::string> ftp_username;
    std::optional<std::uint16_t> ftp_port;
    std::optional<std::string> status;
    std::optional<std::string> message;
};

struct DiscoverResult {
    bool success = false;
    std::optional<DeviceInfo> device;
    std::optional<std::string> error;
};

inline constexpr std::uint16_t kDiscoveryPort = 9999;
inline constexpr std::string_view kProbePayload = "MARROWDENE_DISCOVERY";
inline constexpr std::string_view kCodeRequestPayload = "REQUEST_TRANSFER_CODE";
inline constexpr std::string_view kServiceType = "_marrowdene._tcp.local.";
inline constexpr std::string_view kNoDeviceFound = "No Marrowdene found";

inline constexpr std::size_t kProbeReplyBuffer = 1024;
inline constexpr std::size_t kCodeReplyBuffer = 4096;
inline constexpr std::chrono::milliseconds kProbePause { 100 };
inline constexpr std::chrono::seconds kProbeReceiveTimeout { 180 };
inline constexpr std::chrono::seconds kMdnsWait { 15 };
inline constexpr std::size_t kMdnsEventCapacity = 10;
inline constexpr std::chrono::seconds kCodeReplyWait { 3 };

// What one discovery task found: a device, nothing, or a failure whose text nobody shows.
struct NothingFound {
    bool operator==(NothingFound const&) const = default;
};
struct DiscoveryFailure {
    std::string text;
    bool operator==(DiscoveryFailure const&) const = default;
};
using DiscoveryOutcome = std::variant<DeviceInfo, NothingFound, DiscoveryFailure>;

struct DiscoveryReport {
    std::string_view source;
    DiscoveryOutcome outcome;
};

// The channels are defined in discovery_channel.hpp, so that only the code that sends or
// receives on them compiles Asio's channel templates.
struct ReportChannel;
using ReportSender = std::shared_ptr<ReportChannel>;
struct MdnsEventChannel;

// A record the program builds itself: ssl and the scheme follow the port, an IPv6 host is
// bracketed in the url only, and the user name and password are empty.
DeviceInfo make_device_info(std::string device, std::string ip, std::uint16_t port,
    std::optional<std::uint16_t> ftp_port, std::string protocol);

// "http://10.0.0.5:8080", "https://[fe80::1]:8443".
std::string device_url(std::string_view ip, std::uint16_t port);

// Reads a probe reply datagram: first as a DeviceUdpResponse, then as a whole DeviceInfo.
// A reading whose ip is not an IPv4 or IPv6 address is no reading: such a reply fails.
[[nodiscard]] DiscoveryOutcome read_probe_reply(std::string_view datagram);

// Where the probes go: the local IPv4 address with 255 as its last octet, or the limited
// broadcast address when the route gave none (or an IPv6 one). "a.b.c.255:9999".
std::string broadcast_destination(std::optional<boost::asio::ip::address> local);

// The probe's pauses and receive limit; tests shorten them.
struct ProbeLimits {
    std::chrono::steady_clock::duration pause = kProbePause;
    std::chrono::steady_clock::duration receive = kProbeReceiveTimeout;
};

// The UDP probe: three probes, then up to limits.receive for one reply. It waits on the
// runtime and holds no thread meanwhile.
[[nodiscard]] boost::asio::awaitable<DiscoveryOutcome> discover_udp(ProbeLimits limits);

// Runs discover_udp and sends its report with the source "udp".
boost::asio::awaitable<void> udp_discovery_task(ReportSender sender);
boost::asio::awaitable<void> udp_discovery_task_with(ReportSender sender, ProbeLimits limits);

namespace mdns {
    struct ResolvedService;
    class EventStream;
}

// The device a resolved mDNS service describes; nothing when it has no address.
std::optional<DeviceInfo> device_from_resolved(mdns::ResolvedService const& service);

// Moves the browse's events into the channel, waiting while it is full; ends when either
// side ends.
boost::asio::awaitable<void> forward_mdns_events(
    std::shared_ptr<mdns::EventStream> stream, std::shared_ptr<MdnsEventChannel> events);

// Waits up to `wait` for the first resolved service with an address.
boost::asio::awaitable<std::optional<DeviceInfo>> device_from_mdns_event(
    std::shared_ptr<MdnsEventChannel> events, std::chrono::steady_clock::duration wait = kMdnsWait);

// Browses for the device's service and sends one report with the source "mdns".
boost::asio::awaitable<void> discover_mdns(ReportSender sender);

// What a code-request reply means: the lines to write once it is received, and the result.
struct CodeReplyReading {
    std::vector<std::string> lines;
    Status result;
};
CodeReplyReading read_code_reply(std::string_view datagram);

// Asks the device at ip:port to show its transfer code. The lines go to standard error.
[[nodiscard]] boost::asio::awaitable<Status> request_transfer_code(std::string ip, std::uint16_t port);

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
