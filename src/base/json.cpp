/*
 * A pull reader over JSON text, and writers back to text. Cursor moves a position through the text
 * and keeps a stack of open containers, whose empty flag decides whether a comma must come before
 * the next item; next() yields a scalar or opens a container, and key() and more() step through an
 * object or an array and pop it at its closing bracket. Reader<Value> and skip drive these same
 * calls in a loop, so nesting costs no call stack, and depth is capped by kMaxDepth in next(). The
 * writers turn a Value back into compact text.
 */
#include "base/json.hpp"

#include "base/ascii.hpp"
#include "base/text.hpp"

#include <charconv>
#include <cmath>

namespace kestrum::json {

namespace {

    // The value of one hex digit of either case, or -1 for any other byte.
    int hex_digit(char c)
    {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    }

    // The length of the well-formed UTF-8 sequence at the start of `s` (no overlong forms,
    // no surrogates, nothing above U+10FFFF), or 0.
    std::size_t utf8_sequence(std::string_view s)
    {
        // byte() answers 0 past the end, which is never a continuation byte, so a sequence cut off
        // by the end of the text fails.
        auto byte = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
        auto cont = [&](std::size_t i) { return (byte(i) & 0xC0) == 0x80; };
        unsigned b0 = byte(0);
        // 0xC0 and 0xC1 could only start overlong two-byte forms, so two-byte leads begin at 0xC2.
        if (b0 >= 0xC2 && b0 <= 0xDF)
            return cont(1) ? 2 : 0;
        if (b0 >= 0xE0 && b0 <= 0xEF) {
            unsigned b1 = byte(1);
            // After 0xE0 the second byte must be at least 0xA0 to rule out overlong forms; after
            // 0xED at most 0x9F, which rules out the surrogates U+D800 to U+DFFF.
            bool ok = b0 == 0xE0 ? (b1 >= 0xA0 && b1 <= 0xBF) : b0 == 0xED ? (b1 >= 0x80 && b1 <= 0x9F) : cont(1);
            return ok && cont(2) ? 3 : 0;
        }
        if (b0 >= 0xF0 && b0 <= 0xF4) {
            unsigned b1 = byte(1);
            // After 0xF0 a second byte from 0x90 rules out overlong forms; after 0xF4 one up to
            // 0x8F keeps the code point at or below U+10FFFF. Leads above 0xF4 fall through to 0.
            bool ok = b0 == 0xF0 ? (b1 >= 0x90 && b1 <= 0xBF) : b0 == 0xF4 ? (b1 >= 0x80 && b1 <= 0x8F) : cont(1);
            return ok && cont(2) && cont(3) ? 4 : 0;
        }
        return 0;
    }

    // An empty Array or Object for a container that next() has just opened.
    Value container(Cursor::Kind kind)
    {
        if (kind == Cursor::Kind::Array)
            return Value { Array {} };
        return Value { Object {} };
    }

}

// ---- the pull reader ------------------------------------------------------------------

std::unexpected<std::string> Cursor::error(std::string_view what) const
{
    std::size_t line = 1;
    std::size_t column = 0;
    std::size_t end = std::min(pos_ + 1, text_.size());
    for (std::size_t i = 0; i < end; ++i) {
        if (text_[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return fail(std::string(what) + " at line " + std::to_string(line) + " column " + std::to_string(column));
}

void Cursor::skip_space()
{
    while (pos_ < text_.size()) {
        char c = text_[pos_];
        // Only the four JSON whitespace bytes are skipped; any other byte, NUL included, ends the
        // run.
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
            return;
        ++pos_;
    }
}

Result<Cursor::Item> Cursor::next()
{
    skip_space();
    if (pos_ >= text_.size())
        return error("EOF while parsing a value");
    char c = text_[pos_];
    switch (c) {
    case '[':
    case '{':
        // Checked before the bracket is taken, so the error points at the bracket that would pass
        // kMaxDepth.
        if (open_.size() >= kMaxDepth)
            return error("recursion limit exceeded");
        ++pos_;
        // A new container starts empty, so its first item needs no comma; the first flag records
        // whether it is an object.
        open_.push_back({ c == '{', true });
        return Item { c == '{' ? Kind::Object : Kind::Array, {} };
    case '"': {
        ++pos_;
        auto s = string_after_quote();
        if (!s)
            return fail(std::move(s.error()));
        return Item { Kind::Scalar, Value { std::move(*s) } };
    }
    case 't':
    case 'f':
    case 'n': {
        auto v = c == 't' ? literal("true", Value { true })
            : c == 'f'    ? literal("false", Value { false })
                          : literal("null", Value { nullptr });
        if (!v)
            return fail(std::move(v.error()));
        return Item { Kind::Scalar, std::move(*v) };
    }
    default:
        // Only '-' or a digit can start a number; a leading '+' or '.' is refused as "expected
        // value".
        if (c == '-' || is_ascii_digit(c)) {
            auto v = number();
            if (!v)
                return fail(std::move(v.error()));
            return Item { Kind::Scalar, std::move(*v) };
        }
        return error("expected value");
    }
}

Result<bool> Cursor::null()
{
    skip_space();
    // Only a leading 'n' is read as null; for any other byte the answer is false and the cursor
    // stays on that value for the caller to read.
    if (pos_ >= text_.size() || text_[pos_] != 'n')
        return false;
    auto v = literal("null", Value { nullptr });
    if (!v)
        return fail(std::move(v.error()));
    return true;
}

Result<bool> Cursor::more()
{
    // Called only with an array as the innermost open container.
    Open& top = open_.back();
    skip_space();
    if (pos_ >= text_.size())
        return error("EOF while parsing a list");
    // The closing bracket pops the array, so the caller's next step continues in its parent.
    if (text_[pos_] == ']') {
        ++pos_;
        open_.pop_back();
        return false;
    }
    // After the first item a comma must come, and a ']' right after it is refused, as in "[1,]".
    if (!top.empty) {
        if (text_[pos_] != ',')
            return error("expected `,` or `]`");
        ++pos_;
        skip_space();
        if (pos_ < text_.size() && text_[pos_] == ']')
            return error("trailing comma");
    }
    top.empty = false;
    return true;
}

Result<std::optional<std::string>> Cursor::key()
{
    Open& top = open_.back();
    skip_space();
    if (pos_ >= text_.size())
        return error("EOF while parsing an object");
    // The closing brace pops the object and answers no key, which tells the caller the object has
    // ended.
    if (text_[pos_] == '}') {
        ++pos_;
        open_.pop_back();
        return std::optional<std::string> {};
    }
    // As for arrays, a comma is needed after the first member, and "{"a":1,}" is refused as a
    // trailing comma.
    if (!top.empty) {
        if (text_[pos_] != ',')
            return error("expected `,` or `}`");
        ++pos_;
        skip_space();
        if (pos_ < text_.size() && text_[pos_] == '}')
            return error("trailing comma");
    }
    top.empty = false;
    if (pos_ >= text_.size())
        return error("EOF while parsing an object");
    if (text_[pos_] != '"')
        return error("key must be a string");
    ++pos_;
    auto name = string_after_quote();
    if (!name)
        return fail(std::move(name.error()));
    skip_space();
    if (pos_ >= text_.size())
        return error("EOF while parsing an object");
    if (text_[pos_] != ':')
        return error("expected `:`");
    ++pos_;
    return std::optional<std::string>(std::move(*name));
}

Status Cursor::skip(Kind kind)
{
    if (kind == Kind::Scalar)
        return {};
    // Walks the rest of the container on the reader's own stack of open containers.
    std::size_t outer = open_.size() - 1;
    while (open_.size() > outer) {
        if (open_.back().object) {
            auto k = key();
            if (!k)
                return fail(std::move(k.error()));
            // The container that just closed may be a nested one; the loop condition decides
            // whether the skipped one is done.
            if (!*k)
                continue;
        } else {
            auto m = more();
            if (!m)
                return fail(std::move(m.error()));
            if (!*m)
                continue;
        }
        // A nested container that next() opens is walked by the same loop; a scalar is simply
        // dropped.
        auto item = next();
        if (!item)
            return fail(std::move(item.error()));
    }
    return {};
}

Status Cursor::skip_value()
{
    auto item = next();
    if (!item)
        return fail(std::move(item.error()));
    return skip(item->kind);
}

Result<std::string_view> Cursor::value_text()
{
    skip_space();
    // Taken after the whitespace, so the slice begins at the value's first byte and ends just past
    // its last.
    std::size_t start = pos_;
    if (auto skipped = skip_value(); !skipped)
        return fail(std::move(skipped.error()));
    return text_.substr(start, pos_ - start);
}

Status Cursor::finish()
{
    skip_space();
    // A NUL byte is text like any other, not an end.
    if (pos_ < text_.size())
        return error("trailing characters");
    return {};
}

Result<Value> Cursor::literal(std::string_view word, Value value)
{
    // A partial match cut off by the end, as "nul", reports EOF; a wrong byte, as in "nulx",
    // reports "expected ident" at that byte.
    if (text_.substr(pos_, word.size()) != word) {
        // Points at the first byte that differs.
        while (pos_ < text_.size() && !word.empty() && text_[pos_] == word.front()) {
            ++pos_;
            word.remove_prefix(1);
        }
        if (pos_ >= text_.size())
            return error("EOF while parsing a value");
        return error("expected ident");
    }
    pos_ += word.size();
    return value;
}

Result<std::string> Cursor::string_after_quote()
{
    std::string out;
    while (true) {
        std::size_t start = pos_;
        while (pos_ < text_.size()) {
            auto c = static_cast<unsigned char>(text_[pos_]);
            // Plain ASCII runs are copied in one append; a quote, a backslash, a control byte or
            // any byte from 0x80 ends the run for its own handling.
            if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80)
                break;
            ++pos_;
        }
        out.append(text_.substr(start, pos_ - start));
        if (pos_ >= text_.size())
            return error("EOF while parsing a string");
        auto c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"') {
            ++pos_;
            return out;
        }
        if (c < 0x20)
            return error("control character (\\u0000-\\u001F) found while parsing a string");
        if (c >= 0x80) {
            // Bytes from 0x80 are copied only as whole well-formed UTF-8 sequences, so malformed
            // UTF-8 in the text is refused here.
            std::size_t n = utf8_sequence(text_.substr(pos_));
            if (n == 0)
                return error("invalid unicode code point");
            out.append(text_.substr(pos_, n));
            pos_ += n;
            continue;
        }
        // A backslash.
        ++pos_;
        if (auto escaped = escape(out); !escaped)
            return fail(escaped.error());
    }
}

// The escape after a backslash, appended to out.
Status Cursor::escape(std::string& out)
{
    if (pos_ >= text_.size())
        return error("EOF while parsing a string");
    // The byte after the backslash is consumed before it is checked.
    char e = text_[pos_++];
    if (e == 'u') {
        auto code = unicode_escape();
        if (!code)
            return fail(code.error());
        text::append_utf8(out, *code);
        return {};
    }
    // The one-letter escapes and the bytes they stand for.
    constexpr std::string_view letters = "\"\\/bfnrt";
    constexpr std::string_view bytes = "\"\\/\b\f\n\r\t";
    // The letter's index picks the byte at the same index: 'n' at index 5 gives '\n'.
    auto at = letters.find(e);
    if (at == std::string_view::npos)
        return error("invalid escape");
    out += bytes[at];
    return {};
}

// The four hex digits after "\u", or -1 (with the position unmoved) when they are not.
int Cursor::hex4()
{
    if (pos_ + 4 > text_.size())
        return -1;
    // Example: "00e9" gives 0xE9, that is 233.
    int v = 0;
    for (int i = 0; i < 4; ++i) {
        int d = hex_digit(text_[pos_ + i]);
        if (d < 0)
            return -1;
        v = v * 16 + d;
    }
    pos_ += 4;
    return v;
}

// The code point of a "\u" escape, joining a surrogate pair written as two escapes.
Result<char32_t> Cursor::unicode_escape()
{
    int unit = hex4();
    if (unit < 0)
        return error("invalid escape");
    char32_t code = static_cast<char32_t>(unit);
    // A low surrogate cannot come first.
    if (unit >= 0xDC00 && unit <= 0xDFFF)
        return error("lone leading surrogate in hex escape");
    if (unit >= 0xD800 && unit <= 0xDBFF) {
        if (text_.substr(pos_, 2) != "\\u")
            return error("unexpected end of hex escape");
        pos_ += 2;
        int low = hex4();
        if (low < 0)
            return error("invalid escape");
        if (low < 0xDC00 || low > 0xDFFF)
            return error("lone leading surrogate in hex escape");
        code = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
    }
    return code;
}

Result<Value> Cursor::number()
{
    std::size_t start = pos_;
    bool negative = text_[pos_] == '-';
    if (negative)
        ++pos_;
    if (pos_ >= text_.size())
        return error("EOF while parsing a value");
    // A leading zero must stand alone: "0" and "0.5" pass, "01" fails.
    if (text_[pos_] == '0') {
        ++pos_;
        if (pos_ < text_.size() && is_ascii_digit(text_[pos_]))
            return error("invalid number");
    } else if (is_ascii_digit(text_[pos_])) {
        while (pos_ < text_.size() && is_ascii_digit(text_[pos_]))
            ++pos_;
    } else {
        return error("invalid number");
    }
    std::size_t integer_end = pos_;
    bool fraction_or_exponent = false;
    bool negative_exponent = false;
    if (pos_ < text_.size() && text_[pos_] == '.') {
        ++pos_;
        if (pos_ >= text_.size() || !is_ascii_digit(text_[pos_]))
            return error("invalid number");
        while (pos_ < text_.size() && is_ascii_digit(text_[pos_]))
            ++pos_;
        fraction_or_exponent = true;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        ++pos_;
        if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-'))
            negative_exponent = text_[pos_++] == '-';
        if (pos_ >= text_.size() || !is_ascii_digit(text_[pos_]))
            return error("invalid number");
        while (pos_ < text_.size() && is_ascii_digit(text_[pos_]))
            ++pos_;
        fraction_or_exponent = true;
    }
    // The integer part without its sign, used for the integer read and to tell a zero integer part
    // on underflow.
    std::string_view digits = text_.substr(start + (negative ? 1 : 0), integer_end - start - (negative ? 1 : 0));
    if (!fraction_or_exponent) {
        std::uint64_t magnitude = 0;
        // from_chars reports an error past 2^64 - 1, and the number then falls through to the
        // floating-point read.
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
        if (ec == std::errc {}) {
            if (!negative)
                return Value { magnitude };
            // "-0" is a floating-point zero, as serde_json reads it, so an unsigned field refuses it.
            if (magnitude == 0)
                return Value { -0.0 };
            // The magnitude of the smallest int64 is 2^63, so "-9223372036854775808" still fits;
            // the negation is done in unsigned arithmetic, which wraps instead of overflowing.
            // Larger negative integers fall through to floating point.
            if (magnitude <= std::uint64_t(1) << 63)
                return Value { static_cast<std::int64_t>(0 - magnitude) };
        }
        // An integer beyond 64 bits reads as floating point.
    }
    std::string_view token = text_.substr(start, pos_ - start);
    double value = 0;
    auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
    if (ec == std::errc::result_out_of_range) {
        // Too small to hold is zero; too large is an error.
        bool below_one = digits == "0" || negative_exponent;
        if (!below_one)
            return error("number out of range");
        value = negative ? -0.0 : 0.0;
    } else if (ec != std::errc {} || end != token.data() + token.size()) {
        return error("invalid number");
    }
    return Value { value };
}

Result<Value> Reader<Value>::read(Cursor& in)
{
    auto first = in.next();
    if (!first)
        return fail(std::move(first.error()));
    if (first->kind == Cursor::Kind::Scalar)
        return std::move(first->scalar);
    // Builds the tree with a loop instead of recursion, so deep nesting uses heap memory only.
    Value root = container(first->kind);
    // The containers still open, innermost last; each points into its parent, which takes
    // no new member while a child is open.
    std::vector<Value*> open { &root };
    while (!open.empty()) {
        Value* top = open.back();
        auto* members = std::get_if<Object>(&top->data);
        // The next member's key, or for an array whether another item follows.
        std::string key;
        if (members) {
            auto next_key = in.key();
            if (!next_key)
                return fail(std::move(next_key.error()));
            if (!*next_key) {
                open.pop_back();
                continue;
            }
            key = std::move(**next_key);
        } else {
            auto more = in.more();
            if (!more)
                return fail(std::move(more.error()));
            if (!*more) {
                open.pop_back();
                continue;
            }
        }
        auto item = in.next();
        if (!item)
            return fail(std::move(item.error()));
        bool scalar = item->kind == Cursor::Kind::Scalar;
        // A container starts empty here and is filled once it is pushed on open below.
        Value value = scalar ? std::move(item->scalar) : container(item->kind);
        Value* child = nullptr;
        if (members) {
            members->emplace_back(std::move(key), std::move(value));
            // child points at the value stored in the parent, not the local one, so a nested
            // container fills its own slot.
            child = &members->back().second;
        } else {
            auto& items = std::get<Array>(top->data);
            items.push_back(std::move(value));
            child = &items.back();
        }
        // A scalar is complete already; only a container has members still to read.
        if (!scalar)
            open.push_back(child);
    }
    return root;
}

Result<std::vector<Member>> object_members(std::string_view text)
{
    Cursor in(text);
    auto item = in.next();
    if (!item)
        return fail(std::move(item.error()));
    // Only an object at the top level is accepted; each member keeps the raw text of its value
    // from value_text, unparsed.
    if (item->kind != Cursor::Kind::Object)
        return invalid_type(*item, "a map");
    std::vector<Member> members;
    while (true) {
        auto key = in.key();
        if (!key)
            return fail(std::move(key.error()));
        if (!*key)
            break;
        auto value = in.value_text();
        if (!value)
            return fail(std::move(value.error()));
        members.push_back({ std::move(**key), *value });
    }
    // Anything but whitespace after the closing brace is refused.
    if (auto end = in.finish(); !end)
        return fail(std::move(end.error()));
    return members;
}

// Defined here rather than in the class: clang instantiates std::pair<std::string, Value>
// for std::get_if while Value is still incomplete and refuses the header.
bool Value::is_null() const { return std::holds_alternative<std::nullptr_t>(data); }
Object const* Value::object() const { return std::get_if<Object>(&data); }
Array const* Value::array() const { return std::get_if<Array>(&data); }
std::string const* Value::string() const { return std::get_if<std::string>(&data); }

Value const* Value::find(std::string_view key) const
{
    auto const* members = object();
    if (!members)
        return nullptr;
    // Every member is scanned and the last one with the key wins, so a repeated key answers its
    // later value.
    Value const* found = nullptr;
    for (auto const& [k, v] : *members)
        if (k == key)
            found = &v;
    return found;
}

Result<Value> parse(std::string_view text) { return read_text<Value>(text); }

std::string describe(Value const& value)
{
    // The wording of type errors: scalars are quoted, as integer `5` or string "a", containers
    // only named.
    struct Visitor {
        std::string operator()(std::nullptr_t) const { return "null"; }
        std::string operator()(bool b) const { return std::string("boolean `") + (b ? "true" : "false") + "`"; }
        std::string operator()(std::uint64_t n) const { return "integer `" + std::to_string(n) + "`"; }
        std::string operator()(std::int64_t n) const { return "integer `" + std::to_string(n) + "`"; }
        std::string operator()(double d) const
        {
            std::string out = "floating point `";
            write_double(out, d);
            return out + "`";
        }
        std::string operator()(std::string const& s) const
        {
            std::string out = "string ";
            write_string(out, s);
            return out;
        }
        std::string operator()(Array const&) const { return "sequence"; }
        std::string operator()(Object const&) const { return "map"; }
    };
    return std::visit(Visitor {}, value.data);
}

std::string describe(Cursor::Item const& item)
{
    if (item.kind == Cursor::Kind::Array)
        return "sequence";
    if (item.kind == Cursor::Kind::Object)
        return "map";
    return describe(item.scalar);
}

Result<std::uint64_t> read_unsigned(Cursor& in, std::uint64_t max, std::string_view expected)
{
    auto item = in.next();
    if (!item)
        return fail(std::move(item.error()));
    Value const& v = item->scalar;
    if (item->kind == Cursor::Kind::Scalar) {
        // A number above max is an invalid value; so is a negative integer, since its type is
        // right but its sign is not. Anything else, a float included, is an invalid type.
        if (auto const* n = std::get_if<std::uint64_t>(&v.data)) {
            if (*n > max)
                return fail("invalid value: " + describe(v) + ", expected " + std::string(expected));
            return *n;
        }
        if (std::holds_alternative<std::int64_t>(v.data))
            return fail("invalid value: " + describe(v) + ", expected " + std::string(expected));
    }
    return invalid_type(*item, expected);
}

void write_string(std::string& out, std::string_view text)
{
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    // Bytes are taken unsigned, so those from 0x80 pass through unescaped and UTF-8 sequences stay
    // as they are.
    for (unsigned char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xF];
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
}

void write_double(std::string& out, double value)
{
    // JSON has no literal for NaN or infinity, so they are written as null.
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char buf[32];
    // to_chars without a precision writes the shortest text that reads back to the same double.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    std::string_view digits(buf, end - buf);
    out += digits;
    // Integral values keep a fraction so that they read back as floating point.
    if (digits.find_first_of(".eE") == std::string_view::npos)
        out += ".0";
}

void write_value(std::string& out, Value const& value)
{
    struct Visitor {
        std::string& out;
        void operator()(std::nullptr_t) const { out += "null"; }
        void operator()(bool b) const { out += b ? "true" : "false"; }
        void operator()(std::uint64_t n) const { out += std::to_string(n); }
        void operator()(std::int64_t n) const { out += std::to_string(n); }
        void operator()(double d) const { write_double(out, d); }
        void operator()(std::string const& s) const { write_string(out, s); }
        void operator()(Array const& items) const { write_value(out, items); }
        void operator()(Object const& members) const
        {
            // Members are written in stored order, repeated keys included, with no spaces.
            out += '{';
            for (std::size_t i = 0; i < members.size(); ++i) {
                if (i)
                    out += ',';
                write_string(out, members[i].first);
                out += ':';
                write_value(out, members[i].second);
            }
            out += '}';
        }
    };
    std::visit(Visitor { out }, value.data);
}

}
