#pragma once

// The data address of a PASV reply.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrum::ftp {

// The first "(h1,h2,h3,h4,p1,p2)" group of a PASV reply's text, as host and port.
struct PassiveAddress {
    std::string host;
    std::uint16_t port = 0;
};
std::optional<PassiveAddress> parse_pasv_group(std::string_view text);

}
