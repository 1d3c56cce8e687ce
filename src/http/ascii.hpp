#pragma once

// ASCII helpers for the protocol texts of HTTP (header names, media-type parameters),
// which compare without regard to ASCII case and never by the full Unicode rules.

#include <string>
#include <string_view>

namespace kestrum::http {

// A copy of `s` with only the ASCII capitals A-Z lowered; every other byte stays.
inline std::string lower_ascii(std::string_view s)
{
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}
