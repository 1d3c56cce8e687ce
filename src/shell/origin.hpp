#pragma once

// The program's own origin and which URIs belong to it. The page is served only from
// here, and only pages from here may reach the native side.

#include <string_view>

namespace kestrum::shell {

inline constexpr std::string_view kScheme = "kestrum";
inline constexpr std::string_view kOrigin = "kestrum://app";

// True for a URI of the program's own origin: exactly scheme "kestrum", host "app" and a path.
inline bool is_own_origin(std::string_view uri) { return uri.starts_with("kestrum://app/"); }

// Documents a frame may show besides the own origin: the empty document of a new frame.
inline bool is_blank_document(std::string_view uri) { return uri == "about:blank" || uri == "about:srcdoc"; }

// Links the system's handler opens instead of the web view.
inline bool is_external_link(std::string_view uri)
{
    for (std::string_view scheme : { "http:", "https:", "mailto:", "tel:" })
        if (uri.size() > scheme.size() && uri.substr(0, scheme.size()) == scheme)
            return true;
    return false;
}

}
