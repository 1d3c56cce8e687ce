#pragma once

// The device's HTTP ports and the origin of its URLs, which discovery and the HTTP service
// share.

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrum {

// The HTTP port when the device names none.
inline constexpr std::uint16_t kDefaultHttpPort = 8080;
// The port on which the device speaks HTTPS.
inline constexpr std::uint16_t kTlsPort = 8443;

// True when the text is an IPv6 address as a program would write it (no brackets).
bool is_ipv6_address(std::string_view host);

// True when the text is an IPv4 address in dotted decimal or an IPv6 address, as a program
// writes them: no brackets, no zone, nothing around it.
bool is_address_literal(std::string_view host);

// The one rule for the host of every exchange with the device: an address literal, or a
// plain DNS name (letters, digits, hyphens and dots; labels of 1 to 63 characters, 253 in
// all). Anything else could carry a port, a path or user information into a URL or an FTP
// address, so it is never contacted.
bool is_device_host(std::string_view host);

// "http://10.0.0.5:8080", "https://[fe80::1]:8443": the scheme, "://", the host (an IPv6
// address in square brackets, any other text unchanged), ":" and the port, nothing after.
std::string origin_url(std::string_view scheme, std::string_view host, std::uint16_t port);

}
