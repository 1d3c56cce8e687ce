/*
 * Checks, repairs and transforms UTF-8 text. valid_sequence is the one decoder step: is_valid_utf8
 * walks the text with it and stops at the first invalid sequence, while from_utf8_lossy walks it
 * and writes U+FFFD for each invalid part. to_lower and trim_white_space repair their input with
 * from_utf8_lossy first, then hand it to ICU, so ICU only ever sees valid UTF-8. utf8_prefix and
 * shorten cut text only on character boundaries.
 */
#include "base/text.hpp"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <memory>

namespace kestrum::text {

namespace {

    // Length of the valid UTF-8 sequence at `i`, or 0 together with the length of the
    // maximal invalid subpart to replace with one U+FFFD.
    std::size_t valid_sequence(std::string_view s, std::size_t i, std::size_t& bad)
    {
        auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
        unsigned char b0 = byte(i);
        // bad starts at 1, so an ASCII byte or a lead byte that starts no sequence gets replaced
        // or skipped one byte at a time.
        bad = 1;
        if (b0 < 0x80)
            return 1;
        std::size_t need;
        // lo and hi bound only the first continuation byte; they are narrowed below to exclude
        // overlong forms (E0, F0), surrogates (ED) and code points above U+10FFFF (F4).
        unsigned char lo = 0x80, hi = 0xBF;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            need = 1;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            need = 2;
            if (b0 == 0xE0)
                lo = 0xA0;
            if (b0 == 0xED)
                hi = 0x9F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            need = 3;
            if (b0 == 0xF0)
                lo = 0x90;
            if (b0 == 0xF4)
                hi = 0x8F;
        } else {
            // Stray continuation bytes 80–BF, and C0, C1 and F5–FF, start no valid sequence.
            return 0;
        }
        for (std::size_t k = 1; k <= need; ++k) {
            // A sequence cut off by the end of the text: bad = k covers the lead byte and the k-1
            // continuation bytes that were valid, so "E2 82" at the end becomes a single U+FFFD.
            if (i + k >= s.size())
                return (bad = k, 0);
            unsigned char b = byte(i + k);
            unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
            // With E0 80, the 80 is below A0, so bad = 1: E0 alone becomes U+FFFD, and 80 then
            // gets its own U+FFFD on the next pass.
            if (b < l || b > h)
                return (bad = k, 0);
        }
        return need + 1;
    }

}

bool is_valid_utf8(std::string_view bytes)
{
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t bad;
        std::size_t n = valid_sequence(bytes, i, bad);
        if (!n)
            return false;
        i += n;
    }
    return true;
}

std::string from_utf8_lossy(std::string_view bytes)
{
    std::string out;
    // This is only a starting size: one invalid byte grows into the three bytes of U+FFFD.
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t bad;
        if (std::size_t n = valid_sequence(bytes, i, bad)) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {
            out += "\xEF\xBF\xBD";
            i += bad;
        }
    }
    return out;
}

std::string to_lower(std::string_view utf8)
{
    std::string input = from_utf8_lossy(utf8);
    UErrorCode status = U_ZERO_ERROR;
    // The empty locale name selects the root locale, so the result does not depend on the user's
    // language.
    std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status), ucasemap_close);
    if (U_FAILURE(status))
        return input;
    // Lower-casing can lengthen text, so three times the input plus 4 is tried first. On overflow
    // ICU reports the needed length and the second try uses exactly n + 1. A second overflow ends
    // the loop and answers the repaired input.
    std::string out(input.size() * 3 + 4, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        status = U_ZERO_ERROR;
        int32_t n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), input.data(),
            static_cast<int32_t>(input.size()), &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.assign(static_cast<std::size_t>(n) + 1, '\0');
            continue;
        }
        if (U_FAILURE(status))
            return input;
        out.resize(static_cast<std::size_t>(n));
        return out;
    }
    return input;
}

std::string trim_white_space(std::string_view utf8)
{
    // Because the input is repaired first, U8_NEXT and U8_PREV always decode real code points and
    // never an error value.
    std::string input = from_utf8_lossy(utf8);
    auto const* s = reinterpret_cast<uint8_t const*>(input.data());
    int32_t length = static_cast<int32_t>(input.size());
    int32_t begin = 0;
    while (begin < length) {
        int32_t next = begin;
        UChar32 c;
        U8_NEXT(s, next, length, c);
        if (!u_isUWhiteSpace(c))
            break;
        begin = next;
    }
    int32_t end = length;
    // The backward scan stops at begin, so a text made only of white space comes out empty.
    while (end > begin) {
        int32_t prev = end;
        UChar32 c;
        U8_PREV(s, begin, prev, c);
        if (!u_isUWhiteSpace(c))
            break;
        end = prev;
    }
    return input.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

void append_utf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string_view utf8_prefix(std::string_view utf8, std::size_t max_bytes)
{
    if (utf8.size() <= max_bytes)
        return utf8;
    std::size_t end = max_bytes;
    // Example: "aé" (61 C3 A9) with max_bytes 2: byte 2 is the continuation A9, so end moves back
    // to 1 and only "a" is kept.
    while (end > 0 && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80)
        --end;
    return utf8.substr(0, end);
}

std::string shorten(std::string_view utf8, std::size_t max_bytes)
{
    if (utf8.size() <= max_bytes)
        return std::string(utf8);
    // The ellipsis adds three bytes, so the result can be up to max_bytes + 3 long.
    return std::string(utf8_prefix(utf8, max_bytes)) + "\u2026";
}

}
