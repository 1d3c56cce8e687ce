#pragma once

// The redirect policy: which replies are followed, and what of the request goes on to the
// next hop.

#include "base/result.hpp"
#include "http/http.hpp"

#include <string>

namespace kestrum::http {

// 301, 302, 303, 307 and 308; followed when they carry a Location.
bool is_redirect(long status);

// The hop after a redirect reply (`status`, `location`) to `current`, the `redirects`-th in a
// row counting from 0; `request` is changed to what goes on. The error is the cause of a
// refusal, in the words curl gives the same refusals.
[[nodiscard]] Result<std::string> next_hop(
    Request& request, std::string const& current, long status, std::string const& location, int redirects);

}
