#pragma once

// ASCII case for protocol texts, extensions and keys, which compare without regard to
// ASCII case and never by the full Unicode rules (those are in text.hpp).

#include <algorithm>
#include <string>
#include <string_view>

namespace kestrum {

constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Only the ASCII capitals A-Z are lowered; every other byte stays.
constexpr char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string lower_ascii(std::string_view s)
{
    std::string out(s);
    for (auto& c : out)
        c = lower_ascii(c);
    return out;
}

// Equal once both sides have their ASCII capitals lowered.
constexpr bool equals_ignoring_ascii_case(std::string_view a, std::string_view b)
{
    return a.size() == b.size()
        && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower_ascii(x) == lower_ascii(y); });
}

}
