#include "base/json.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>

namespace kestrum::json {

namespace {

    // Builds our Value from nlohmann's SAX events, keeping every member of an object,
    // repeated keys included, in document order.
    class Builder final : public nlohmann::json_sax<nlohmann::json> {
    public:
        Value root;
        std::string error;

        bool null() override { return put(Value { nullptr }); }
        bool boolean(bool b) override { return put(Value { b }); }
        bool number_integer(number_integer_t n) override
        {
            if (n >= 0)
                return put(Value { static_cast<std::uint64_t>(n) });
            return put(Value { static_cast<std::int64_t>(n) });
        }
        bool number_unsigned(number_unsigned_t n) override { return put(Value { static_cast<std::uint64_t>(n) }); }
        bool number_float(number_float_t d, string_t const&) override { return put(Value { static_cast<double>(d) }); }
        bool string(string_t& s) override { return put(Value { std::move(s) }); }
        bool binary(binary_t&) override { return false; }
        bool start_object(std::size_t) override
        {
            stack_.push_back(put_container(Value { Object {} }));
            return true;
        }
        bool key(string_t& k) override
        {
            pending_key_ = std::move(k);
            return true;
        }
        bool end_object() override
        {
            stack_.pop_back();
            return true;
        }
        bool start_array(std::size_t) override
        {
            stack_.push_back(put_container(Value { Array {} }));
            return true;
        }
        bool end_array() override
        {
            stack_.pop_back();
            return true;
        }
        bool parse_error(std::size_t, std::string const&, nlohmann::detail::exception const& ex) override
        {
            error = ex.what();
            // nlohmann prefixes "[json.exception.parse_error.101] parse error at ..."; keep the human part.
            if (auto pos = error.find("] "); pos != std::string::npos)
                error = error.substr(pos + 2);
            return false;
        }

    private:
        std::vector<Value*> stack_;
        std::string pending_key_;
        bool have_root_ = false;

        Value* put_container(Value v)
        {
            if (stack_.empty()) {
                root = std::move(v);
                have_root_ = true;
                return &root;
            }
            Value* parent = stack_.back();
            if (auto* obj = std::get_if<Object>(&parent->data)) {
                obj->emplace_back(std::move(pending_key_), std::move(v));
                return &obj->back().second;
            }
            auto& arr = std::get<Array>(parent->data);
            arr.push_back(std::move(v));
            return &arr.back();
        }
        bool put(Value v)
        {
            put_container(std::move(v));
            return true;
        }
    };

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
    Value const* found = nullptr;
    for (auto const& [k, v] : *members)
        if (k == key)
            found = &v;
    return found;
}

Result<Value> parse(std::string_view text)
{
    Builder builder;
    // Strict: anything but white space after the value is an error.
    bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true);
    if (!ok)
        return fail(builder.error.empty() ? std::string("invalid JSON") : builder.error);
    return std::move(builder.root);
}

std::string describe(Value const& value)
{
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

Result<std::uint64_t> read_unsigned(Value const& v, std::uint64_t max, std::string_view expected)
{
    if (auto const* n = std::get_if<std::uint64_t>(&v.data)) {
        if (*n > max)
            return fail("invalid value: " + describe(v) + ", expected " + std::string(expected));
        return *n;
    }
    if (std::holds_alternative<std::int64_t>(v.data))
        return fail("invalid value: " + describe(v) + ", expected " + std::string(expected));
    return invalid_type(v, expected);
}

void write_string(std::string& out, std::string_view text)
{
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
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
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char buf[32];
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
        void operator()(Array const& items) const
        {
            out += '[';
            for (std::size_t i = 0; i < items.size(); ++i) {
                if (i)
                    out += ',';
                write_value(out, items[i]);
            }
            out += ']';
        }
        void operator()(Object const& members) const
        {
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
