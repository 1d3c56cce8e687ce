/*
 * Finds the first parenthesised group of six comma-separated numbers in a PASV reply's text and
 * turns it into a dotted host and a port.
 */
#include "ftp/ftp_pasv.hpp"

#include "base/ascii.hpp"

#include <algorithm>
#include <array>

namespace kestrum::ftp {

std::optional<PassiveAddress> parse_pasv_group(std::string_view text)
{
    // Each '(' is tried in turn: a group missing a digit, or with a wrong separator such as a
    // space or a missing ')', is skipped and the search moves to the next '('.
    for (std::size_t open = text.find('('); open != std::string_view::npos; open = text.find('(', open + 1)) {
        std::array<unsigned, 6> numbers {};
        std::size_t at = open + 1;
        bool matched = true;
        for (std::size_t i = 0; i < numbers.size() && matched; ++i) {
            std::size_t digits = 0;
            unsigned value = 0;
            while (at < text.size() && is_ascii_digit(text[at])) {
                // Saturates: any value above 255 is refused below, however long.
                value = std::min(value * 10 + unsigned(text[at] - '0'), 1000u);
                ++at;
                ++digits;
            }
            char expected = i + 1 < numbers.size() ? ',' : ')';
            if (digits == 0 || at >= text.size() || text[at] != expected) {
                matched = false;
                break;
            }
            numbers[i] = value;
            ++at;
        }
        if (!matched)
            continue;
        // The first group decides, also when one of its numbers is out of range.
        if (std::any_of(numbers.begin(), numbers.end(), [](unsigned n) { return n > 255; }))
            return std::nullopt;
        return PassiveAddress { std::to_string(numbers[0]) + "." + std::to_string(numbers[1]) + "."
                + std::to_string(numbers[2]) + "." + std::to_string(numbers[3]),
            static_cast<std::uint16_t>(numbers[4] * 256 + numbers[5]) };
    }
    return std::nullopt;
}

}
