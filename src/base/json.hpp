#pragma once

// One strict JSON reader and one compact writer for every record of the program.
//
// A record declares its fields once, in a `Fields<T>` specialisation, and from that gets
// reading from an object or from the array of its field values, and writing in declared
// order. Reading follows one set of rules everywhere: one value with only white space
// around it, exact keys, undeclared keys skipped, a declared key twice fails, a missing
// required key fails, an optional field missing or null is absent, integers are plain
// integers in range. The failure texts follow serde's wording ("invalid type: string
// \"2121\", expected u16"), which the command table shows to the page.

#include "base/result.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

namespace kestrum::json {

struct Value;
using Array = std::vector<Value>;
// Members in document order; a key may occur twice, so that readers can refuse it.
using Object = std::vector<std::pair<std::string, Value>>;

struct Value {
    // Non-negative integers are held as uint64, negative ones as int64, everything
    // written with a fraction or an exponent as double.
    std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> data;

    bool is_null() const;
    Object const* object() const;
    Array const* array() const;
    std::string const* string() const;
    // The last member with this key, or null when there is none.
    Value const* find(std::string_view key) const;
};

// Arrays and objects nest at most this deep; the next level fails to read, as in serde_json,
// whose reading the records follow. No record of the device or the page comes near it, and
// since every Value comes from the reader, nothing that walks a Value (copying, writing,
// destroying) recurses deeper either.
inline constexpr std::size_t kMaxDepth = 127;

// A pull reader over one JSON text (RFC 8259, UTF-8), shared by `parse` and the record
// readers, so that a record is checked while its text is read and no tree of the whole text
// is built. It checks the grammar as it goes and keeps its own stack of open containers, so
// neither it nor a reader that skips a value recurses.
class Cursor {
public:
    explicit Cursor(std::string_view text)
        : text_(text)
    {
    }

    enum class Kind { Scalar, Array, Object };
    // The start of one value: a whole scalar, or the opening of an array or an object.
    struct Item {
        Kind kind = Kind::Scalar;
        Value scalar;
    };

    // Reads the next value's scalar, or consumes its opening bracket.
    [[nodiscard]] Result<Item> next();
    // Consumes a null when one comes next; true when it did.
    [[nodiscard]] Result<bool> null();
    // Inside an array: true when another element follows, false once the array has closed.
    [[nodiscard]] Result<bool> more();
    // Inside an object: the next key with its colon consumed, nothing once the object has closed.
    [[nodiscard]] Result<std::optional<std::string>> key();
    // Skips the rest of a value whose start `next` gave.
    [[nodiscard]] Status skip(Kind kind);
    [[nodiscard]] Status skip_value();
    // Skips the next value and answers its text, white space around it left out.
    [[nodiscard]] Result<std::string_view> value_text();
    // Only white space may remain.
    [[nodiscard]] Status finish();
    std::size_t offset() const { return pos_; }
    std::size_t remaining() const { return text_.size() - pos_; }

private:
    struct Open {
        bool object;
        bool empty;
    };
    std::unexpected<std::string> error(std::string_view what) const;
    void skip_space();
    [[nodiscard]] Result<std::string> string_after_quote();
    [[nodiscard]] Status escape(std::string& out);
    [[nodiscard]] Result<char32_t> unicode_escape();
    int hex4();
    [[nodiscard]] Result<Value> number();
    [[nodiscard]] Result<Value> literal(std::string_view word, Value value);

    std::string_view text_;
    std::size_t pos_ = 0;
    std::vector<Open> open_;
};

// Parses one JSON text: a single value with only space, tab, CR and LF around it.
[[nodiscard]] Result<Value> parse(std::string_view text);

// serde's description of a value in a type-mismatch message: `string "x"`, `integer `5``, `null`, ...
std::string describe(Value const& value);
std::string describe(Cursor::Item const& item);

template<typename V>
[[nodiscard]] inline std::unexpected<std::string> invalid_type(V const& value, std::string_view expected)
{
    return fail("invalid type: " + describe(value) + ", expected " + std::string(expected));
}

// The members of one JSON object, each with the text of its value, in document order, so
// that each can be read on its own with read_text.
struct Member {
    std::string key;
    std::string_view text;
};
[[nodiscard]] Result<std::vector<Member>> object_members(std::string_view text);

// ---- field declarations -------------------------------------------------------------

enum class Absent { WriteNull, Omit };

template<typename T, typename M> struct Field {
    std::string_view key;
    M T::*member;
    Absent absent = Absent::WriteNull;
};

template<typename T, typename M>
constexpr Field<T, M> field(std::string_view key, M T::*member, Absent absent = Absent::WriteNull)
{
    return { key, member, absent };
}

// Specialise with `static constexpr std::string_view name` and `static constexpr auto list`
// (a tuple of `field(...)`) to make T a record.
template<typename T> struct Fields;

template<typename T>
concept Record = requires
{
    Fields<T>::name;
    Fields<T>::list;
};

// A list read one element at a time and kept only as its compact writing: a long list then
// costs its text, never a record per element. It writes exactly as std::vector<T> would.
template<typename T> struct WrittenList {
    std::string text = "[]";
    std::size_t size = 0;
};

template<typename T> struct Reader;

// Reads a whole text as T by the strict rules.
template<typename T> [[nodiscard]] Result<T> read_text(std::string_view text)
{
    Cursor in(text);
    auto value = Reader<T>::read(in);
    if (!value)
        return fail(std::move(value.error()));
    if (auto end = in.finish(); !end)
        return fail(std::move(end.error()));
    return value;
}

template<> struct Reader<std::string> {
    [[nodiscard]] static Result<std::string> read(Cursor& in)
    {
        auto item = in.next();
        if (!item)
            return fail(std::move(item.error()));
        if (auto* s = std::get_if<std::string>(&item->scalar.data); s && item->kind == Cursor::Kind::Scalar)
            return std::move(*s);
        return invalid_type(*item, "a string");
    }
};

template<> struct Reader<bool> {
    [[nodiscard]] static Result<bool> read(Cursor& in)
    {
        auto item = in.next();
        if (!item)
            return fail(std::move(item.error()));
        if (auto const* b = std::get_if<bool>(&item->scalar.data); b && item->kind == Cursor::Kind::Scalar)
            return *b;
        return invalid_type(*item, "a boolean");
    }
};

[[nodiscard]] Result<std::uint64_t> read_unsigned(Cursor& in, std::uint64_t max, std::string_view expected);

template<> struct Reader<std::uint16_t> {
    [[nodiscard]] static Result<std::uint16_t> read(Cursor& in)
    {
        auto n = read_unsigned(in, 0xFFFF, "u16");
        if (!n)
            return fail(std::move(n.error()));
        return static_cast<std::uint16_t>(*n);
    }
};

template<> struct Reader<std::uint64_t> {
    [[nodiscard]] static Result<std::uint64_t> read(Cursor& in) { return read_unsigned(in, UINT64_MAX, "u64"); }
};

// One value kept as its text, checked but not read, for a second reading where what it
// holds is known only later (a map whose keys are data). It points into the text read.
struct Raw {
    std::string_view text;
};

template<> struct Reader<Raw> {
    [[nodiscard]] static Result<Raw> read(Cursor& in)
    {
        auto text = in.value_text();
        if (!text)
            return fail(std::move(text.error()));
        return Raw { *text };
    }
};

// Any value as a tree, built without recursion.
template<> struct Reader<Value> {
    [[nodiscard]] static Result<Value> read(Cursor& in);
};

template<typename T> struct Reader<std::optional<T>> {
    [[nodiscard]] static Result<std::optional<T>> read(Cursor& in)
    {
        auto null = in.null();
        if (!null)
            return fail(std::move(null.error()));
        if (*null)
            return std::optional<T> {};
        auto inner = Reader<T>::read(in);
        if (!inner)
            return fail(std::move(inner.error()));
        return std::optional<T>(std::move(*inner));
    }
};

// Reads the elements of an array one by one, handing each to `take`.
template<typename T, typename Take> [[nodiscard]] Status read_elements(Cursor& in, Take take)
{
    auto item = in.next();
    if (!item)
        return fail(std::move(item.error()));
    if (item->kind != Cursor::Kind::Array)
        return invalid_type(*item, "a sequence");
    while (true) {
        auto more = in.more();
        if (!more)
            return fail(std::move(more.error()));
        if (!*more)
            return {};
        auto element = Reader<T>::read(in);
        if (!element)
            return fail(std::move(element.error()));
        take(std::move(*element));
    }
}

template<typename T> struct Reader<std::vector<T>> {
    [[nodiscard]] static Result<std::vector<T>> read(Cursor& in)
    {
        std::vector<T> out;
        if (auto read = read_elements<T>(in, [&](T element) { out.push_back(std::move(element)); }); !read)
            return fail(std::move(read.error()));
        return out;
    }
};

template<typename M> inline constexpr bool is_optional_v = false;
template<typename M> inline constexpr bool is_optional_v<std::optional<M>> = true;

template<Record T> struct Reader<T> {
    static constexpr auto& list = Fields<T>::list;
    static constexpr std::size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(list)>>;

    static std::string expected_struct()
    {
        // Appended rather than `"struct " + std::string(...)`, which GCC 12 misreads as
        // writing out of bounds.
        std::string text = "struct ";
        text += Fields<T>::name;
        return text;
    }

    // Reads the next value into field number I of `out`; sets the error text on failure.
    template<std::size_t I> static bool read_field(T& out, Cursor& in, std::string& error)
    {
        auto const& f = std::get<I>(list);
        using M = std::remove_cvref_t<decltype(out.*(f.member))>;
        auto r = Reader<M>::read(in);
        if (!r) {
            error = std::move(r.error());
            return false;
        }
        out.*(f.member) = std::move(*r);
        return true;
    }

    template<std::size_t... I>
    static bool read_by_index(std::size_t index, T& out, Cursor& in, std::string& error, std::index_sequence<I...>)
    {
        bool ok = true;
        ((I == index ? (ok = read_field<I>(out, in, error), 0) : 0), ...);
        return ok;
    }

    template<std::size_t... I>
    static std::optional<std::size_t> index_of(std::string_view key, std::index_sequence<I...>)
    {
        std::optional<std::size_t> found;
        ((std::get<I>(list).key == key ? (found = I, 0) : 0), ...);
        return found;
    }

    template<std::size_t... I>
    static std::optional<std::string_view> first_missing(std::array<bool, count> const& seen, std::index_sequence<I...>)
    {
        std::optional<std::string_view> missing;
        auto check = [&](std::size_t i, auto const& f) {
            using M = std::remove_cvref_t<decltype(std::declval<T&>().*(f.member))>;
            if (!missing && !seen[i] && !is_optional_v<M>)
                missing = f.key;
        };
        (check(I, std::get<I>(list)), ...);
        return missing;
    }

    [[nodiscard]] static Result<T> read_members(Cursor& in)
    {
        constexpr auto indices = std::make_index_sequence<count>();
        T out {};
        std::string error;
        std::array<bool, count> seen {};
        while (true) {
            auto key = in.key();
            if (!key)
                return fail(std::move(key.error()));
            if (!*key)
                break;
            auto index = index_of(**key, indices);
            if (!index) {
                if (auto skipped = in.skip_value(); !skipped)
                    return fail(std::move(skipped.error()));
                continue;
            }
            if (seen[*index])
                return fail("duplicate field `" + **key + "`");
            seen[*index] = true;
            if (!read_by_index(*index, out, in, error, indices))
                return fail(std::move(error));
        }
        if (auto missing = first_missing(seen, indices))
            return fail("missing field `" + std::string(*missing) + "`");
        return out;
    }

    [[nodiscard]] static Result<T> read_elements(Cursor& in)
    {
        constexpr auto indices = std::make_index_sequence<count>();
        T out {};
        std::string error;
        for (std::size_t i = 0; i < count; ++i) {
            auto more = in.more();
            if (!more)
                return fail(std::move(more.error()));
            if (!*more)
                return fail("invalid length " + std::to_string(i) + ", expected " + expected_struct() + " with "
                    + std::to_string(count) + (count == 1 ? " element" : " elements"));
            if (!read_by_index(i, out, in, error, indices))
                return fail(std::move(error));
        }
        // Extra elements are counted for the text, as a reader of the whole array would.
        std::size_t length = count;
        while (true) {
            auto more = in.more();
            if (!more)
                return fail(std::move(more.error()));
            if (!*more)
                break;
            if (auto skipped = in.skip_value(); !skipped)
                return fail(std::move(skipped.error()));
            ++length;
        }
        if (length > count)
            return fail("invalid length " + std::to_string(length) + ", expected fewer elements in array");
        return out;
    }

    [[nodiscard]] static Result<T> read(Cursor& in)
    {
        auto item = in.next();
        if (!item)
            return fail(std::move(item.error()));
        if (item->kind == Cursor::Kind::Object)
            return read_members(in);
        if (item->kind == Cursor::Kind::Array)
            return read_elements(in);
        return invalid_type(*item, expected_struct());
    }
};

// ---- writing -------------------------------------------------------------------------

void write_string(std::string& out, std::string_view text);
void write_double(std::string& out, double value);

inline void write_value(std::string& out, std::string const& s) { write_string(out, s); }
inline void write_value(std::string& out, std::string_view s) { write_string(out, s); }
inline void write_value(std::string& out, char const* s) { write_string(out, s); }
inline void write_value(std::string& out, bool b) { out += b ? "true" : "false"; }
inline void write_value(std::string& out, std::uint16_t n) { out += std::to_string(n); }
inline void write_value(std::string& out, std::uint64_t n) { out += std::to_string(n); }
inline void write_value(std::string& out, double d) { write_double(out, d); }
inline void write_value(std::string& out, std::nullptr_t) { out += "null"; }
void write_value(std::string& out, Value const& value);

// Declared before any definition so that nested optionals, lists and records find each other.
template<typename T> void write_value(std::string& out, std::optional<T> const& v);
template<typename T> void write_value(std::string& out, std::vector<T> const& items);
template<typename T> void write_value(std::string& out, WrittenList<T> const& list);
template<Record T> void write_value(std::string& out, T const& record);

template<typename T> void write_value(std::string& out, std::optional<T> const& v)
{
    if (v)
        write_value(out, *v);
    else
        out += "null";
}

template<typename T> void write_value(std::string& out, std::vector<T> const& items)
{
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i)
            out += ',';
        write_value(out, items[i]);
    }
    out += ']';
}

template<typename T> void write_value(std::string& out, WrittenList<T> const& list) { out += list.text; }

template<Record T> void write_value(std::string& out, T const& record)
{
    out += '{';
    bool first = true;
    auto one = [&](auto const& f) {
        auto const& member = record.*(f.member);
        if constexpr (is_optional_v<std::remove_cvref_t<decltype(member)>>) {
            if (!member && f.absent == Absent::Omit)
                return;
        }
        if (!first)
            out += ',';
        first = false;
        write_string(out, f.key);
        out += ':';
        write_value(out, member);
    };
    std::apply([&](auto const&... f) { (one(f), ...); }, Fields<T>::list);
    out += '}';
}

// Compact JSON text of any writable value.
template<typename T> std::string write(T const& value)
{
    std::string out;
    write_value(out, value);
    return out;
}

// After the writers, which it calls for each element.
template<typename T> struct Reader<WrittenList<T>> {
    [[nodiscard]] static Result<WrittenList<T>> read(Cursor& in)
    {
        WrittenList<T> out;
        // Room for the rest of the text and half again (an absent field may be written as
        // null), so that a long list is not copied while it grows; room it never writes
        // costs no memory.
        out.text.reserve(in.remaining() + in.remaining() / 2);
        out.text = "[";
        auto read = read_elements<T>(in, [&](T element) {
            if (out.size++)
                out.text += ',';
            write_value(out.text, element);
        });
        if (!read)
            return fail(std::move(read.error()));
        out.text += ']';
        return out;
    }
};

}
