#pragma once

// URL text for the device's HTTP service: the WHATWG serialisation that error texts show,
// and the form encoding of query values.

#include "base/result.hpp"

#include <string>
#include <string_view>

namespace kestrum::http {

// Parses an http or https URL by the WHATWG URL rules and answers its serialisation
// (lower-case host, IPv6 compressed, IPv4 numbers normalised, default port dropped,
// "." and ".." path segments applied, the path and query percent-encoded). Other schemes
// and URLs that do not parse are errors; the error text is not shown to anybody.
[[nodiscard]] Result<std::string> serialize_url(std::string_view input);

// application/x-www-form-urlencoded: a space becomes "+", every byte other than ASCII
// letters, digits and "*-._" becomes "%" and two upper-case hexadecimal digits.
std::string form_urlencode(std::string_view text);

}
