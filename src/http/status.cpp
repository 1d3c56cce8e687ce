/*
 * Turns a reply into text for messages. status_text pairs a code with its reason phrase.
 * decode_text turns body bytes into UTF-8: a byte order mark wins, then the charset of the
 * Content-Type, mapped by converter_for to an ICU converter name, and otherwise UTF-8. In the ICU
 * path each undecodable sequence becomes U+FFFD through write_replacement; any ICU failure falls
 * back to the lossy UTF-8 reading. body_text chains decoding with quoted_text, which cuts the
 * UTF-8 result at kQuotedBodyLimit bytes on a character boundary.
 */
#include "http/http.hpp"

#include "base/ascii.hpp"
#include "base/text.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <memory>

namespace kestrum::http {

namespace {

    struct Phrase {
        long code;
        std::string_view text;
    };

    // Searched linearly by status_text; a code missing here, such as 200 or 599, is reported as
    // "<unknown status code>".
    constexpr std::array kPhrases = {
        Phrase { 100, "Continue" },
        Phrase { 101, "Switching Protocols" },
        Phrase { 102, "Processing" },
        Phrase { 103, "Early Hints" },
        Phrase { 300, "Multiple Choices" },
        Phrase { 301, "Moved Permanently" },
        Phrase { 302, "Found" },
        Phrase { 303, "See Other" },
        Phrase { 304, "Not Modified" },
        Phrase { 305, "Use Proxy" },
        Phrase { 307, "Temporary Redirect" },
        Phrase { 308, "Permanent Redirect" },
        Phrase { 400, "Bad Request" },
        Phrase { 401, "Unauthorized" },
        Phrase { 402, "Payment Required" },
        Phrase { 403, "Forbidden" },
        Phrase { 404, "Not Found" },
        Phrase { 405, "Method Not Allowed" },
        Phrase { 406, "Not Acceptable" },
        Phrase { 407, "Proxy Authentication Required" },
        Phrase { 408, "Request Timeout" },
        Phrase { 409, "Conflict" },
        Phrase { 410, "Gone" },
        Phrase { 411, "Length Required" },
        Phrase { 412, "Precondition Failed" },
        Phrase { 413, "Payload Too Large" },
        Phrase { 414, "URI Too Long" },
        Phrase { 415, "Unsupported Media Type" },
        Phrase { 416, "Range Not Satisfiable" },
        Phrase { 417, "Expectation Failed" },
        Phrase { 418, "I'm a teapot" },
        Phrase { 421, "Misdirected Request" },
        Phrase { 422, "Unprocessable Entity" },
        Phrase { 423, "Locked" },
        Phrase { 424, "Failed Dependency" },
        Phrase { 425, "Too Early" },
        Phrase { 426, "Upgrade Required" },
        Phrase { 428, "Precondition Required" },
        Phrase { 429, "Too Many Requests" },
        Phrase { 431, "Request Header Fields Too Large" },
        Phrase { 451, "Unavailable For Legal Reasons" },
        Phrase { 500, "Internal Server Error" },
        Phrase { 501, "Not Implemented" },
        Phrase { 502, "Bad Gateway" },
        Phrase { 503, "Service Unavailable" },
        Phrase { 504, "Gateway Timeout" },
        Phrase { 505, "HTTP Version Not Supported" },
        Phrase { 506, "Variant Also Negotiates" },
        Phrase { 507, "Insufficient Storage" },
        Phrase { 508, "Loop Detected" },
        Phrase { 510, "Not Extended" },
        Phrase { 511, "Network Authentication Required" },
    };

    // Trims only spaces and tabs, the whitespace allowed around Content-Type parameters.
    std::string_view trim(std::string_view s)
    {
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
            s.remove_prefix(1);
        while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
            s.remove_suffix(1);
        return s;
    }

    // The charset parameter of a Content-Type value, lower-cased, or empty.
    std::string charset_of(std::string_view content_type)
    {
        std::size_t pos = content_type.find(';');
        // pos is always the index of a ';' in the whole value. For "text/html; q=1;
        // charset=\"UTF-8\"", the first pass sees "q=1" and moves on; the second finds "charset"
        // and returns "utf-8".
        while (pos != std::string_view::npos) {
            std::string_view rest = content_type.substr(pos + 1);
            std::size_t next = rest.find(';');
            std::string_view param = trim(rest.substr(0, next));
            auto eq = param.find('=');
            if (eq != std::string_view::npos && lower_ascii(trim(param.substr(0, eq))) == "charset") {
                std::string_view value = trim(param.substr(eq + 1));
                if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                    value = value.substr(1, value.size() - 2);
                return lower_ascii(value);
            }
            // next is relative to rest, which starts one past pos, hence pos + 1 + next; npos ends
            // the walk after the last parameter.
            pos = next == std::string_view::npos ? next : pos + 1 + next;
        }
        return {};
    }

    // The name ICU knows an encoding label by; empty for UTF-8 and for labels nobody knows.
    std::string converter_for(std::string const& label)
    {
        // An empty result sends the caller to the UTF-8 reading, so UTF-8 labels and unknown
        // labels are handled alike.
        static constexpr std::array<std::string_view, 6> utf8
            = { "utf-8", "utf8", "unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "x-unicode20utf8" };
        static constexpr std::array<std::string_view, 17> latin = { "ansi_x3.4-1968", "ascii", "cp1252", "cp819",
            "csisolatin1", "ibm819", "iso-8859-1", "iso-ir-100", "iso8859-1", "iso88591", "iso_8859-1",
            "iso_8859-1:1987", "l1", "latin1", "us-ascii", "windows-1252", "x-cp1252" };
        if (label.empty() || std::find(utf8.begin(), utf8.end(), label) != utf8.end())
            return {};
        // Web labels for Latin-1 and ASCII all mean windows-1252.
        if (std::find(latin.begin(), latin.end(), label) != latin.end())
            return "windows-1252";
        // The bare "utf-16" label and its aliases are read as little-endian when no byte order
        // mark says otherwise.
        if (label == "utf-16" || label == "utf-16le" || label == "unicode" || label == "ucs-2")
            return "UTF-16LE";
        if (label == "utf-16be" || label == "unicodefffe")
            return "UTF-16BE";
        // Opening a converter is only a probe: a label ICU cannot open falls back to UTF-8, and
        // one it can is passed on as given.
        UErrorCode status = U_ZERO_ERROR;
        UConverter* probe = ucnv_open(label.c_str(), &status);
        if (U_FAILURE(status) || !probe)
            return {};
        ucnv_close(probe);
        return label;
    }

    void write_replacement(void const*, UConverterToUnicodeArgs* args, char const*, int32_t,
        UConverterCallbackReason reason, UErrorCode* error)
    {
        // Only unassigned, illegal and irregular input get a replacement; the reset, close and
        // clone calls ICU also routes here are left alone.
        if (reason > UCNV_IRREGULAR)
            return;
        static UChar const replacement = 0xFFFD;
        *error = U_ZERO_ERROR;
        ucnv_cbToUWriteUChars(args, &replacement, 1, 0, error);
    }

    std::string convert(std::string_view bytes, std::string const& name)
    {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<UConverter, decltype(&ucnv_close)> converter(ucnv_open(name.c_str(), &status), ucnv_close);
        if (U_FAILURE(status))
            return text::from_utf8_lossy(bytes);
        ucnv_setToUCallBack(converter.get(), write_replacement, nullptr, nullptr, nullptr, &status);
        // A first guess at the room the UTF-16 text needs. When it is short, ICU reports the
        // length it needed in n.
        std::u16string units(bytes.size() * 2 + 16, u'\0');
        status = U_ZERO_ERROR;
        int32_t n = ucnv_toUChars(converter.get(), units.data(), static_cast<int32_t>(units.size()), bytes.data(),
            static_cast<int32_t>(bytes.size()), &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            // One unit more than needed leaves room for the terminator. The converter is reset
            // because the failed pass left it in the middle of the input.
            units.resize(static_cast<std::size_t>(n) + 1);
            status = U_ZERO_ERROR;
            ucnv_resetToUnicode(converter.get());
            n = ucnv_toUChars(converter.get(), units.data(), static_cast<int32_t>(units.size()), bytes.data(),
                static_cast<int32_t>(bytes.size()), &status);
        }
        // Any other failure, or a failed second pass, gives the lossy UTF-8 reading rather than
        // nothing.
        if (U_FAILURE(status))
            return text::from_utf8_lossy(bytes);
        std::string out;
        icu::UnicodeString(units.data(), n).toUTF8String(out);
        return out;
    }

}

std::string status_text(long status)
{
    std::string code = std::to_string(status);
    for (auto const& phrase : kPhrases)
        if (phrase.code == status)
            return code + " " + std::string(phrase.text);
    return code + " <unknown status code>";
}

// The three byte order marks are checked before the label, and each is stripped so it does not
// reach the text.
std::string decode_text(std::string_view bytes, std::string_view content_type)
{
    // A byte order mark decides over the label, as browsers do.
    if (bytes.starts_with("\xEF\xBB\xBF"))
        return text::from_utf8_lossy(bytes.substr(3));
    if (bytes.starts_with("\xFE\xFF"))
        return convert(bytes.substr(2), "UTF-16BE");
    if (bytes.starts_with("\xFF\xFE"))
        return convert(bytes.substr(2), "UTF-16LE");
    std::string name = converter_for(charset_of(content_type));
    if (name.empty())
        return text::from_utf8_lossy(bytes);
    return convert(bytes, name);
}

std::string body_text(Response const& response)
{
    // A body neither complete nor cut, such as one stopped for being too long or lost to a failed
    // transfer, is not quoted at all.
    if (!response.body_complete && !response.body_cut)
        return {};
    return quoted_text(decode_text(response.body, response.content_type));
}

std::string quoted_text(std::string text)
{
    // The text is UTF-8: cut it on a character boundary.
    text.resize(text::utf8_prefix(text, kQuotedBodyLimit).size());
    return text;
}

}
