#pragma once

// The request builder: one hop's easy handle, set up from the client and the request.

#include "http/http.hpp"

#include <chrono>
#include <memory>
#include <string>

namespace kestrum::http {

struct Operation;
struct TrustedDevice;

// Sets up the operation for one hop of the exchange: `url` with `total` left of the client's
// time, and the device certificates the exchange trusts besides the roots (none when null).
// False when curl refuses an option (a builder error).
[[nodiscard]] bool prepare(Operation& op, Client const& client, std::shared_ptr<TrustedDevice const> trusted,
    Request const& request, std::string const& url, std::chrono::milliseconds total);

}
