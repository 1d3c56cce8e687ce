/*
 * Parses http and https URLs by the WHATWG rules and writes them back in canonical form, and
 * form-encodes query values. serialize_url trims controls, reads the scheme and cuts the authority
 * into userinfo, host and port. parse_host then takes one of three routes: the bracketed IPv6
 * parser, ICU's IDNA mapping, or plain lower-casing, and finally reads a numeric last label as
 * IPv4. The tail is split into path, query and fragment, the path's dot segments are resolved, and
 * each part is percent-encoded with its own byte set. Each helper depends only on its arguments;
 * no state is kept between calls.
 */
#include "http/url.hpp"

#include "base/ascii.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

namespace kestrum::http {

namespace {

    // Upper-case digits, so an encoded byte always reads like "%3F", never "%3f".
    constexpr char kHex[] = "0123456789ABCDEF";

    bool is_c0_or_space(unsigned char c) { return c <= 0x20; }

    bool ascii_hex(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

    int hex_value(char c)
    {
        if (is_ascii_digit(c))
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        // Only called after ascii_hex has accepted c; any other byte lands here and gives a
        // meaningless value.
        return c - 'A' + 10;
    }

    void percent_encode_byte(std::string& out, unsigned char c)
    {
        out += '%';
        // High four bits, then low four bits: 0xE9 becomes "%E9".
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }

    // The percent-encode sets of the URL standard, over UTF-8 bytes.
    bool in_c0_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
    bool in_fragment_set(unsigned char c)
    {
        return in_c0_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    }
    bool in_special_query_set(unsigned char c)
    {
        return in_c0_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    }
    bool in_path_set(unsigned char c) { return in_fragment_set(c) || c == '#' || c == '?' || c == '{' || c == '}'; }
    bool in_userinfo_set(unsigned char c)
    {
        // The range '[' to '^' takes in '[', backslash, ']' and '^'.
        return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^')
            || c == '|';
    }

    // Works on bytes, not code points, so each byte of a UTF-8 character is encoded on its own:
    // "é" (C3 A9) becomes "%C3%A9".
    template<typename Set> std::string encode(std::string_view s, Set in_set)
    {
        std::string out;
        for (unsigned char c : s) {
            if (in_set(c))
                percent_encode_byte(out, c);
            else
                out += static_cast<char>(c);
        }
        return out;
    }

    std::string percent_decode(std::string_view s)
    {
        std::string out;
        for (std::size_t i = 0; i < s.size(); ++i) {
            // A '%' is decoded only when two hex digits follow it; "%4G" or a trailing "%4" is
            // copied as it stands.
            if (s[i] == '%' && i + 2 < s.size() && ascii_hex(s[i + 1]) && ascii_hex(s[i + 2])) {
                out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
                i += 2;
            } else {
                out += s[i];
            }
        }
        return out;
    }

    // ---- IPv6 -------------------------------------------------------------------------

    using Ipv6Pieces = std::array<std::uint16_t, 8>;

    // The byte at i, or NUL past the end, as the address grammar reads it.
    char ipv6_char_at(std::string_view in, std::size_t i) { return i < in.size() ? in[i] : '\0'; }

    // The dotted IPv4 form of an address's last two pieces ("::ffff:192.0.2.1"), read from p
    // on to the end; false when it is not four decimal numbers of at most 255.
    bool parse_ipv4_tail(std::string_view in, std::size_t p, Ipv6Pieces& address, int& piece)
    {
        auto at = [&](std::size_t i) { return ipv6_char_at(in, i); };
        // Four bytes fill two pieces, so the dotted part may start no later than piece 6.
        if (piece > 6)
            return false;
        int numbers_seen = 0;
        while (p < in.size()) {
            std::optional<unsigned> ipv4_piece;
            if (numbers_seen > 0) {
                // After the first number, each of the next three must be preceded by a dot; a
                // fifth number or any other byte fails.
                if (at(p) == '.' && numbers_seen < 4)
                    ++p;
                else
                    return false;
            }
            if (!is_ascii_digit(at(p)))
                return false;
            while (is_ascii_digit(at(p))) {
                unsigned number = static_cast<unsigned>(at(p) - '0');
                if (!ipv4_piece)
                    ipv4_piece = number;
                else if (*ipv4_piece == 0)
                    return false;
                else
                    ipv4_piece = *ipv4_piece * 10 + number;
                // Checked after every digit, so "256" fails as soon as its last digit is read.
                if (*ipv4_piece > 255)
                    return false;
                ++p;
            }
            address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
            ++numbers_seen;
            if (numbers_seen == 2 || numbers_seen == 4)
                ++piece;
        }
        // Fewer than four numbers, as in "1.2.3", fail.
        return numbers_seen == 4;
    }

    // Moves the pieces read after "::" to the end of the address; the ones between are zero.
    void move_compressed_pieces(Ipv6Pieces& address, int piece, int compress)
    {
        // swaps counts the pieces read after "::". For "1::2" the parse leaves 1 at index 0 and 2
        // at index 2, with compress 2 and piece 3, so the single swap moves 2 to index 7, giving
        // 1:0:0:0:0:0:0:2.
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[compress + swaps - 1]);
            --piece;
            --swaps;
        }
    }

    std::optional<Ipv6Pieces> parse_ipv6(std::string_view in)
    {
        Ipv6Pieces address {};
        int piece = 0;
        std::optional<int> compress;
        std::size_t p = 0;
        auto at = [&](std::size_t i) { return ipv6_char_at(in, i); };
        // A leading colon must begin "::"; ":1::" fails.
        if (at(p) == ':') {
            if (at(p + 1) != ':')
                return std::nullopt;
            p += 2;
            // compress records the index where the pieces after "::" begin; move_compressed_pieces
            // shifts from there.
            compress = ++piece;
        }
        while (p < in.size()) {
            // A ninth piece fails, so "1:2:3:4:5:6:7:8:9" is refused.
            if (piece == 8)
                return std::nullopt;
            if (at(p) == ':') {
                // A second "::" fails.
                if (compress)
                    return std::nullopt;
                ++p;
                compress = ++piece;
                continue;
            }
            unsigned value = 0;
            int length = 0;
            // A piece takes at most four hex digits; in "12345::" the fifth digit is neither ':'
            // nor '.', so it fails below.
            while (length < 4 && ascii_hex(at(p))) {
                value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
                ++p;
                ++length;
            }
            if (at(p) == '.') {
                // The piece's digits are read again, from their start, as decimal; "::." fails
                // because no digit came before the dot.
                if (length == 0 || !parse_ipv4_tail(in, p - static_cast<std::size_t>(length), address, piece))
                    return std::nullopt;
                break;
            }
            if (at(p) == ':') {
                ++p;
                // A single colon at the very end after a piece, as in "1:2:", fails.
                if (p >= in.size())
                    return std::nullopt;
            } else if (p < in.size()) {
                return std::nullopt;
            }
            address[piece++] = static_cast<std::uint16_t>(value);
        }
        // Without "::", all eight pieces must have been written; with it, the skipped pieces stay
        // zero.
        if (compress)
            move_compressed_pieces(address, piece, *compress);
        else if (piece != 8)
            return std::nullopt;
        return address;
    }

    // Example [1,0,0,2,0,0,0,3]: the zero run at index 4 (length 3) beats the one at index 1
    // (length 2), giving "[1:0:0:2::3]". A run that reaches the end, as in [1,0,0,0,0,0,0,0],
    // gives "[1::]".
    std::string serialize_ipv6(std::array<std::uint16_t, 8> const& a)
    {
        // The first longest run of two or more zero pieces is written as "::".
        int best = -1, best_len = 1;
        for (int i = 0; i < 8;) {
            if (a[i] != 0) {
                ++i;
                continue;
            }
            int j = i;
            while (j < 8 && a[j] == 0)
                ++j;
            if (j - i > best_len) {
                best = i;
                best_len = j - i;
            }
            i = j;
        }
        std::string out = "[";
        bool ignore0 = false;
        for (int i = 0; i < 8; ++i) {
            if (ignore0 && a[i] == 0)
                continue;
            ignore0 = false;
            if (i == best) {
                // At index 0 both colons are written here; elsewhere the previous piece has
                // already written one.
                out += i == 0 ? "::" : ":";
                ignore0 = true;
                continue;
            }
            char buf[8];
            // Lower-case hex without leading zeros; a 16-bit piece needs at most four digits plus
            // the terminator, which fits in buf.
            std::snprintf(buf, sizeof buf, "%x", a[i]);
            out += buf;
            if (i != 7)
                out += ':';
        }
        out += ']';
        return out;
    }

    // ---- IPv4 -------------------------------------------------------------------------

    std::optional<std::uint64_t> parse_ipv4_number(std::string_view s)
    {
        // A prefix "0x" or "0X" means hex, and any other leading 0 means octal: "0x1A" is 26,
        // "017" is 15, "08" fails, and "0x" alone is 0.
        if (s.empty())
            return std::nullopt;
        int radix = 10;
        if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
            s.remove_prefix(2);
            radix = 16;
        } else if (s.size() >= 2 && s[0] == '0') {
            s.remove_prefix(1);
            radix = 8;
        }
        if (s.empty())
            return 0;
        std::uint64_t value = 0;
        for (char c : s) {
            int d;
            if (radix == 16 && ascii_hex(c))
                d = hex_value(c);
            else if (is_ascii_digit(c) && c - '0' < radix)
                d = c - '0';
            else
                return std::nullopt;
            value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
            // The value is capped at 0xFFFFFFFF*256 so a long digit string cannot wrap. The cap is
            // still above every limit parse_ipv4 accepts, so such a number is refused there.
            if (value > 0xFFFFFFFFull * 256)
                value = 0xFFFFFFFFull * 256;
        }
        return value;
    }

    // Always returns at least one part and keeps empty parts: "a..b" gives "a", "", "b", and ""
    // gives one empty part.
    std::vector<std::string_view> split(std::string_view s, char sep)
    {
        std::vector<std::string_view> parts;
        std::size_t start = 0;
        for (;;) {
            auto pos = s.find(sep, start);
            parts.push_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
            if (pos == std::string_view::npos)
                return parts;
            start = pos + 1;
        }
    }

    // Decides whether the host must be read as IPv4. It is true when the last label, after
    // dropping one trailing dot, is all decimal digits or "0x" followed by hex digits.
    // "example.123" and "1.2.3.4." are true; "." and "example.com" are false; "foo.0x" is true and
    // then fails in parse_ipv4.
    bool ends_in_number(std::string_view host)
    {
        auto parts = split(host, '.');
        if (parts.back().empty()) {
            if (parts.size() == 1)
                return false;
            parts.pop_back();
        }
        auto last = parts.back();
        if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit))
            return true;
        if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X'))
            return std::all_of(last.begin() + 2, last.end(), ascii_hex);
        return false;
    }

    std::optional<std::string> parse_ipv4(std::string_view host)
    {
        auto parts = split(host, '.');
        // One trailing dot is allowed, as in "127.0.0.1."; the part list never becomes empty.
        if (parts.back().empty() && parts.size() > 1)
            parts.pop_back();
        if (parts.size() > 4)
            return std::nullopt;
        std::vector<std::uint64_t> numbers;
        for (auto part : parts) {
            auto n = parse_ipv4_number(part);
            if (!n)
                return std::nullopt;
            numbers.push_back(*n);
        }
        // Every part except the last must fit in one byte; the last part fills all the remaining
        // bytes.
        for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
            if (numbers[i] > 255)
                return std::nullopt;
        std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
        if (numbers.back() >= limit)
            return std::nullopt;
        std::uint64_t ipv4 = numbers.back();
        for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
            ipv4 += numbers[i] << (8 * (3 - i));
        return std::to_string((ipv4 >> 24) & 255) + "." + std::to_string((ipv4 >> 16) & 255) + "."
            + std::to_string((ipv4 >> 8) & 255) + "." + std::to_string(ipv4 & 255);
    }

    // ---- domains ----------------------------------------------------------------------

    bool forbidden_domain_byte(unsigned char c)
    {
        // Bytes not allowed in a domain after percent-decoding. Together with the default branch
        // this covers every C0 control, so a host containing "%2F" fails too.
        switch (c) {
        case 0:
        case '\t':
        case '\n':
        case '\r':
        case ' ':
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|':
        case '%':
        case 0x7F:
            return true;
        default:
            return c < 0x20;
        }
    }

    // UTS #46 ToASCII with the URL standard's options: non-transitional, bidi and joiner
    // checks on, hyphen and DNS length checks off.
    std::optional<std::string> domain_to_ascii(std::string const& domain)
    {
        // The IDNA object is opened and closed on each call. The output buffer starts at four
        // times the input plus 64 bytes; on U_BUFFER_OVERFLOW_ERROR the call is repeated with the
        // length ICU returned.
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* idna
            = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
        if (U_FAILURE(status))
            return std::nullopt;
        std::string out(domain.size() * 4 + 64, '\0');
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
            static_cast<int32_t>(out.size()), &info, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            status = U_ZERO_ERROR;
            out.resize(static_cast<std::size_t>(n));
            info = UIDNA_INFO_INITIALIZER;
            n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                static_cast<int32_t>(out.size()), &info, &status);
        }
        uidna_close(idna);
        if (U_FAILURE(status))
            return std::nullopt;
        // Empty or over-long labels and misplaced hyphens do not fail the host. Any other error
        // ICU reports, such as a disallowed code point or a bidi violation, does.
        constexpr uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG
            | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN
            | UIDNA_ERROR_HYPHEN_3_4;
        if (info.errors & ~ignored)
            return std::nullopt;
        out.resize(static_cast<std::size_t>(n));
        return out;
    }

    std::optional<std::string> parse_host(std::string_view input)
    {
        if (input.starts_with('[')) {
            if (!input.ends_with(']'))
                return std::nullopt;
            auto address = parse_ipv6(input.substr(1, input.size() - 2));
            if (!address)
                return std::nullopt;
            return serialize_ipv6(*address);
        }
        // The host is percent-decoded first, so "EX%41MPLE.com" becomes "example.com".
        std::string domain = percent_decode(input);
        bool ascii
            = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        std::string ascii_domain;
        // Plain ASCII with no "xn--" label only needs lower-casing. Punycode labels and non-ASCII
        // text go through ICU so they are checked and mapped.
        if (ascii && domain.find("xn--") == std::string::npos
            && lower_ascii(domain).find("xn--") == std::string::npos) {
            ascii_domain = lower_ascii(domain);
        } else {
            auto mapped = domain_to_ascii(domain);
            if (!mapped)
                return std::nullopt;
            ascii_domain = std::move(*mapped);
        }
        if (ascii_domain.empty())
            return std::nullopt;
        for (unsigned char c : ascii_domain)
            if (forbidden_domain_byte(c))
                return std::nullopt;
        // A numeric last label commits the host to IPv4: either it is a valid address, or the
        // whole URL fails.
        if (ends_in_number(ascii_domain))
            return parse_ipv4(ascii_domain);
        return ascii_domain;
    }

    // The percent-encoded dot counts in either case: "%2E" and "%2e" are both single dots.
    bool single_dot(std::string_view s) { return s == "." || lower_ascii(s) == "%2e"; }
    bool double_dot(std::string_view s)
    {
        auto l = lower_ascii(s);
        return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
    }

    // ---- the URL's parts --------------------------------------------------------------

    // Leading and trailing C0 controls and spaces go, and so does every tab and newline.
    std::string without_controls(std::string_view input)
    {
        // Bytes up to 0x20 are trimmed only at the ends; inside the text only tab, LF and CR are
        // dropped, so a newline inside "http" is simply removed.
        while (!input.empty() && is_c0_or_space(static_cast<unsigned char>(input.front())))
            input.remove_prefix(1);
        while (!input.empty() && is_c0_or_space(static_cast<unsigned char>(input.back())))
            input.remove_suffix(1);
        std::string s;
        for (char c : input)
            if (c != '\t' && c != '\n' && c != '\r')
                s += c;
        return s;
    }

    // Takes "user:password@" off the authority; written out again only when not empty.
    std::string take_userinfo(std::string_view& authority)
    {
        std::string userinfo;
        // The last '@' ends the credentials, so an earlier '@' belongs to them and is encoded:
        // "a@b:c@host" gives user "a%40b" and password "c".
        if (auto at = authority.rfind('@'); at != std::string_view::npos) {
            std::string_view credentials = authority.substr(0, at);
            authority.remove_prefix(at + 1);
            // Only the first ':' separates user from password; any later colon stays in the
            // password and is encoded as %3A.
            auto sep = credentials.find(':');
            std::string user = encode(credentials.substr(0, sep), in_userinfo_set);
            std::string password
                = sep == std::string_view::npos ? std::string {} : encode(credentials.substr(sep + 1), in_userinfo_set);
            // Empty credentials ("@host" or ":@host") write no userinfo, and an empty password
            // drops its colon.
            if (!user.empty() || !password.empty()) {
                userinfo = user;
                if (!password.empty())
                    userinfo += ":" + password;
                userinfo += "@";
            }
        }
        return userinfo;
    }

    struct HostAndPort {
        std::string_view host;
        std::optional<std::string_view> port;
    };

    // The port follows the last ':' that is not inside the brackets of an IPv6 address.
    HostAndPort split_host_and_port(std::string_view authority)
    {
        // Returns at the first colon outside brackets, so in "h:1:2" the port text is "1:2", which
        // serialize_port refuses.
        bool in_brackets = false;
        for (std::size_t i = 0; i < authority.size(); ++i) {
            if (authority[i] == '[')
                in_brackets = true;
            else if (authority[i] == ']')
                in_brackets = false;
            else if (authority[i] == ':' && !in_brackets)
                return { authority.substr(0, i), authority.substr(i + 1) };
        }
        return { authority, std::nullopt };
    }

    // The port as written out: empty when absent or the scheme's default.
    Result<std::string> serialize_port(std::optional<std::string_view> port_text, std::string_view scheme)
    {
        std::string port;
        if (port_text && !port_text->empty()) {
            if (!std::all_of(port_text->begin(), port_text->end(), is_ascii_digit))
                return fail("invalid port");
            std::uint64_t value = 0;
            for (char c : *port_text) {
                value = value * 10 + static_cast<std::uint64_t>(c - '0');
                // Checked after each digit, so a long digit string cannot overflow.
                if (value > 65535)
                    return fail("invalid port");
            }
            std::uint64_t default_port = scheme == "http" ? 80 : 443;
            if (value != default_port)
                port = std::to_string(value);
        }
        return port;
    }

    // What follows the authority: the path, then an optional query and fragment.
    struct PathQueryFragment {
        std::string_view path;
        std::optional<std::string_view> query;
        std::optional<std::string_view> fragment;
    };

    PathQueryFragment split_path_query_fragment(std::string_view tail)
    {
        PathQueryFragment parts { tail, std::nullopt, std::nullopt };
        // The fragment is cut off first, so a '?' after the '#' stays in the fragment.
        if (auto hash = tail.find('#'); hash != std::string_view::npos) {
            parts.fragment = tail.substr(hash + 1);
            parts.path = tail.substr(0, hash);
        }
        if (auto q = parts.path.find('?'); q != std::string_view::npos) {
            parts.query = parts.path.substr(q + 1);
            parts.path = parts.path.substr(0, q);
        }
        return parts;
    }

    // The path with "." and ".." segments resolved, backslashes read as slashes and each
    // segment percent-encoded; "/" when empty.
    std::string serialize_path(std::string_view path_text)
    {
        std::vector<std::string> segments;
        if (!path_text.empty()) {
            // The path is either empty or begins with a slash or backslash, because tail starts
            // where the authority ends; substr(1) drops only that separator.
            std::string normalised(path_text.substr(1));
            for (auto& c : normalised)
                if (c == '\\')
                    c = '/';
            auto parts = split(normalised, '/');
            for (std::size_t i = 0; i < parts.size(); ++i) {
                bool last = i + 1 == parts.size();
                // '..' removes the previous segment but never climbs above the root. A final '.'
                // or '..' adds an empty segment so the path ends in '/': "/a/b/.." gives "/a/",
                // and "/../x" gives "/x".
                if (double_dot(parts[i])) {
                    if (!segments.empty())
                        segments.pop_back();
                    if (last)
                        segments.emplace_back();
                } else if (single_dot(parts[i])) {
                    if (last)
                        segments.emplace_back();
                } else {
                    segments.push_back(encode(parts[i], in_path_set));
                }
            }
        }
        if (segments.empty())
            return "/";
        std::string path;
        for (auto const& segment : segments) {
            path += '/';
            path += segment;
        }
        return path;
    }

}

// Scheme, authority and tail are cut out in that order; each failure returns at once with its own
// text.
Result<std::string> serialize_url(std::string_view input)
{
    std::string s = without_controls(input);

    auto colon = s.find(':');
    if (colon == std::string::npos)
        return fail("relative URL without a base");
    // The scheme is matched without regard to case: "HTTPS:" is accepted and written as "https".
    std::string scheme = lower_ascii(s.substr(0, colon));
    if (scheme != "http" && scheme != "https")
        return fail("unsupported scheme");
    std::string_view rest = std::string_view(s).substr(colon + 1);
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\'))
        rest.remove_prefix(1);

    auto authority_end = rest.find_first_of("/\\?#");
    std::string_view authority = rest.substr(0, authority_end);
    // tail keeps its first byte ('/', backslash, '?' or '#'), which split_path_query_fragment and
    // serialize_path depend on.
    std::string_view tail = authority_end == std::string_view::npos ? std::string_view {} : rest.substr(authority_end);

    std::string userinfo = take_userinfo(authority);
    auto [host_text, port_text] = split_host_and_port(authority);
    if (host_text.empty())
        return fail("empty host");
    auto host = parse_host(host_text);
    if (!host)
        return fail("invalid host");
    auto port = serialize_port(port_text, scheme);
    if (!port)
        return fail(port.error());

    auto [path_text, query_text, fragment_text] = split_path_query_fragment(tail);
    std::string out = scheme + "://" + userinfo + *host;
    if (!port->empty())
        out += ":" + *port;
    out += serialize_path(path_text);
    // A query or fragment that is present but empty still writes its '?' or '#'.
    if (query_text) {
        out += '?';
        out += encode(*query_text, in_special_query_set);
    }
    if (fragment_text) {
        out += '#';
        out += encode(*fragment_text, in_fragment_set);
    }
    return out;
}

// Example: "a b&c~" becomes "a+b%26c%7E", since '~' is outside the kept set.
std::string form_urlencode(std::string_view text)
{
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-'
            || c == '.' || c == '_')
            out += static_cast<char>(c);
        else if (c == ' ')
            out += '+';
        else
            percent_encode_byte(out, c);
    }
    return out;
}

}
