#pragma once

// The device's HTTP ports, which discovery, the catalog commands and the uploads share.

#include <cstdint>

namespace kestrum {

// The HTTP port when the device names none.
inline constexpr std::uint16_t kDefaultHttpPort = 8080;
// The port on which the device speaks HTTPS.
inline constexpr std::uint16_t kTlsPort = 8443;

}
