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

// Parses one JSON text: a single value with only space, tab, CR and LF around it.
[[nodiscard]] Result<Value> parse(std::string_view text);

// serde's description of a value in a type-mismatch message: `string "x"`, `integer `5``, `null`, ...
std::string describe(Value const& value);

[[nodiscard]] inline std::unexpected<std::string> invalid_type(Value const& value, std::string_view expected)
{
    return fail("invalid type: " + describe(value) + ", expected " + std::string(expected));
}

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

template<typename T> struct Reader;

template<typename T> [[nodiscard]] Result<T> read(Value const& value) { return Reader<T>::read(value); }

// Reads a whole text as T by the strict rules.
template<typename T> [[nodiscard]] Result<T> read_text(std::string_view text)
{
    auto value = parse(text);
    if (!value)
        return fail(std::move(value.error()));
    return read<T>(*value);
}

template<> struct Reader<std::string> {
    static Result<std::string> read(Value const& v)
    {
        if (auto const* s = v.string())
            return *s;
        return invalid_type(v, "a string");
    }
};

template<> struct Reader<bool> {
    static Result<bool> read(Value const& v)
    {
        if (auto const* b = std::get_if<bool>(&v.data))
            return *b;
        return invalid_type(v, "a boolean");
    }
};

Result<std::uint64_t> read_unsigned(Value const& v, std::uint64_t max, std::string_view expected);

template<> struct Reader<std::uint16_t> {
    static Result<std::uint16_t> read(Value const& v)
    {
        auto n = read_unsigned(v, 0xFFFF, "u16");
        if (!n)
            return fail(std::move(n.error()));
        return static_cast<std::uint16_t>(*n);
    }
};

template<> struct Reader<std::uint64_t> {
    static Result<std::uint64_t> read(Value const& v) { return read_unsigned(v, UINT64_MAX, "u64"); }
};

template<> struct Reader<Value> {
    static Result<Value> read(Value const& v) { return v; }
};

template<typename T> struct Reader<std::optional<T>> {
    static Result<std::optional<T>> read(Value const& v)
    {
        if (v.is_null())
            return std::optional<T> {};
        auto inner = Reader<T>::read(v);
        if (!inner)
            return fail(std::move(inner.error()));
        return std::optional<T>(std::move(*inner));
    }
};

template<typename T> struct Reader<std::vector<T>> {
    static Result<std::vector<T>> read(Value const& v)
    {
        auto const* items = v.array();
        if (!items)
            return invalid_type(v, "a sequence");
        std::vector<T> out;
        out.reserve(items->size());
        for (auto const& item : *items) {
            auto element = Reader<T>::read(item);
            if (!element)
                return fail(std::move(element.error()));
            out.push_back(std::move(*element));
        }
        return out;
    }
};

template<typename M> inline constexpr bool is_optional_v = false;
template<typename M> inline constexpr bool is_optional_v<std::optional<M>> = true;

template<Record T> struct Reader<T> {
    static constexpr auto& list = Fields<T>::list;
    static constexpr std::size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(list)>>;

    static std::string expected_struct() { return "struct " + std::string(Fields<T>::name); }

    // Reads `value` into field number I of `out`; sets the error text on failure.
    template<std::size_t I> static bool read_field(T& out, Value const& value, std::string& error)
    {
        auto const& f = std::get<I>(list);
        using M = std::remove_cvref_t<decltype(out.*(f.member))>;
        auto r = Reader<M>::read(value);
        if (!r) {
            error = std::move(r.error());
            return false;
        }
        out.*(f.member) = std::move(*r);
        return true;
    }

    template<std::size_t... I>
    static bool read_by_index(
        std::size_t index, T& out, Value const& value, std::string& error, std::index_sequence<I...>)
    {
        bool ok = true;
        ((I == index ? (ok = read_field<I>(out, value, error), 0) : 0), ...);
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

    static Result<T> read(Value const& v)
    {
        constexpr auto indices = std::make_index_sequence<count>();
        T out {};
        std::string error;
        if (auto const* members = v.object()) {
            std::array<bool, count> seen {};
            for (auto const& [key, member] : *members) {
                auto index = index_of(key, indices);
                if (!index)
                    continue;
                if (seen[*index])
                    return fail("duplicate field `" + key + "`");
                seen[*index] = true;
                if (!read_by_index(*index, out, member, error, indices))
                    return fail(std::move(error));
            }
            if (auto missing = first_missing(seen, indices))
                return fail("missing field `" + std::string(*missing) + "`");
            return out;
        }
        if (auto const* items = v.array()) {
            if (items->size() < count)
                return fail("invalid length " + std::to_string(items->size()) + ", expected " + expected_struct()
                    + " with " + std::to_string(count) + (count == 1 ? " element" : " elements"));
            if (items->size() > count)
                return fail("invalid length " + std::to_string(items->size()) + ", expected fewer elements in array");
            for (std::size_t i = 0; i < count; ++i)
                if (!read_by_index(i, out, (*items)[i], error, indices))
                    return fail(std::move(error));
            return out;
        }
        return invalid_type(v, expected_struct());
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

}
