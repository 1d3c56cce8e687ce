#pragma once

// The request builder: one hop's easy handle, set up from the client and the request.

#include "http/http.hpp"

#include <chrono>
#include <string>

namespace kestrum::http {

struct Operation;

// Sets up the operation for one hop of the exchange: `url` with `total` left of the client's
// time. False when curl refuses an option (a builder error).
[[nodiscard]] bool prepare(Operation& op, Client const& client, Request const& request, std::string const& url,
    std::chrono::milliseconds total);

}
