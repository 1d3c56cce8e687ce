#pragma once

// Unicode helpers used wherever the program compares or shows names and paths.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace kestrum::text {

// Full Unicode lower-casing of the whole text (final sigma, "İ" to "i̇"), locale independent.
std::string to_lower(std::string_view utf8);

// Removes characters with the Unicode White_Space property from both ends.
std::string trim_white_space(std::string_view utf8);

// Decodes bytes as UTF-8, each invalid sequence becoming U+FFFD (maximal subparts, as
// the WHATWG decoder does). Never fails.
std::string from_utf8_lossy(std::string_view bytes);

// A path written as text: its bytes decoded lossily.
inline std::string path_text(std::filesystem::path const& path) { return from_utf8_lossy(path.native()); }

// The start of the text, at most `max_bytes` long, cut on a character boundary.
std::string_view utf8_prefix(std::string_view utf8, std::size_t max_bytes);

// The same with "…" after it when anything was cut; a text that fits is answered whole. For
// texts from elsewhere that are only quoted in a log line or an error.
std::string shorten(std::string_view utf8, std::size_t max_bytes);

// True when the whole text is valid UTF-8.
bool is_valid_utf8(std::string_view bytes);

// Appends one code point, written as UTF-8.
void append_utf8(std::string& out, char32_t c);

}
