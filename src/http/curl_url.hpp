#pragma once

// URLs taken apart by curl, as curl itself reads the ones it connects to.

#include "http/curl_functions.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace kestrum::http {

struct UrlCleanup {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlCleanup>;

// `reference` (a URL, or a relative one when `base` is given) resolved and taken apart by
// curl; null when it does not parse.
UrlHandle parse_url(char const* reference, char const* base = nullptr);

// One part of a parsed URL; empty when there is no URL or no such part.
std::string url_part(CURLU* url, CURLUPart which);

// curl's words for a URL that is not to be sent: its scheme is not one the client speaks, or
// it does not parse.
std::string unusable_url_cause(std::string const& url);

// curl's words for a scheme it is not to use.
std::string unsupported_protocol(std::string_view scheme);

}
