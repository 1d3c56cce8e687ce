#pragma once

// The origin the window's page comes from and which URIs belong to it. The window shows the
// page of exactly one origin, and only that origin's top frame may reach the native side.

#include <string_view>

namespace kestrum::shell {

// The program's own scheme, which serves the embedded page from the asset table.
inline constexpr std::string_view kScheme = "kestrum";
inline constexpr std::string_view kEmbeddedOrigin = "kestrum://app";
// Where `npm run dev` serves the page (strict port, loopback only); development builds made
// for it show the page from here instead of the embedded one.
inline constexpr std::string_view kDevServerOrigin = "http://127.0.0.1:1420";

// True for a URI of `origin`: exactly that scheme, host and port, then a path.
inline bool in_origin(std::string_view origin, std::string_view uri)
{
    return uri.size() > origin.size() && uri.starts_with(origin) && uri[origin.size()] == '/';
}

// Links the system's handler opens instead of the web view.
inline bool is_external_link(std::string_view uri)
{
    for (std::string_view scheme : { "http:", "https:", "mailto:", "tel:" })
        if (uri.size() > scheme.size() && uri.substr(0, scheme.size()) == scheme)
            return true;
    return false;
}

}
