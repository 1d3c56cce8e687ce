/*
 * Checks the JSON layer against fixed texts. It covers typed reads into the device and catalog
 * records with strict per-field rules, the exact failure messages, compact writes in field order,
 * the raw parser's grammar and depth bound, and splitting an object into the texts of its members.
 * Most tests walk a table of inputs and expected results and print the input on a mismatch, so a
 * failing row names itself. The typed reader, json::parse and json::object_members are each
 * expected to refuse malformed text, and written output is compared byte for byte.
 */
#include "base/json.hpp"
#include "device/catalog_api.hpp"
#include "discovery/discovery.hpp"

#include <gtest/gtest.h>

using namespace kestrum;
using namespace kestrum::device;

namespace {

// One row of a table test: the input text and whether a typed read of it must succeed.
struct ReadCase {
    char const* text;
    bool ok;
};

}

// Each of these fails: a missing required key, a port above the u16 maximum of 65535 (70000), a
// negative, a float even with a zero fraction, an exponent, a quoted number, a second top-level
// value, a repeated known key and a key in the wrong case. Unknown keys are skipped unchecked, so
// their repeats and inner repeats pass. An array read fills the fields by position and needs all
// eight, so seven fail. Empty text and a bare null also fail.
TEST(JsonReader, DeviceUdpResponseFollowsTheStrictRules)
{
    ReadCase const cases[] = {
        { .text = R"({"device":"d","ip":"1.2.3.4"})", .ok = true },
        { .text = "{\"device\":\"d\",\"ip\":\"1.2.3.4\"}\n", .ok = true },
        { .text = R"( {"device":"d","ip":"1.2.3.4","http_port":null} )", .ok = true },
        { .text = R"({"device":"d"})", .ok = false },
        { .text = R"({"device":"d","ip":"x","http_port":70000})", .ok = false },
        { .text = R"({"device":"d","ip":"x","http_port":-1})", .ok = false },
        { .text = R"({"device":"d","ip":"x","http_port":8080.0})", .ok = false },
        { .text = R"({"device":"d","ip":"x","http_port":1e3})", .ok = false },
        { .text = R"({"device":"d","ip":"x","http_port":"8080"})", .ok = false },
        { .text = R"({"device":"d","ip":"x"}{"device":"d","ip":"x"})", .ok = false },
        { .text = R"({"device":"d","ip":"x","ip":"y"})", .ok = false },
        { .text = R"({"device":"d","ip":"x","extra":{"a":1,"a":2},"extra":[1]})", .ok = true },
        { .text = R"({"Device":"d","ip":"x"})", .ok = false },
        { .text = R"(["d",null,"x",null,8080,null,null,null])", .ok = true },
        { .text = R"(["d",null,"x",null,8080,null,null])", .ok = false },
        { .text = "", .ok = false },
        { .text = "null", .ok = false },
    };
    for (auto const& c : cases) {
        // On failure the reader's error text is added to the message, so a failing row shows why
        // it was refused.
        auto r = json::read_text<DeviceUdpResponse>(c.text);
        EXPECT_EQ(r.has_value(), c.ok) << c.text << (r ? "" : " -> " + r.error());
    }
}

TEST(JsonReader, ReadsValuesIntoTheDeclaredFields)
{
    // Key order in the text does not matter, and an optional that is null or absent reads as
    // empty.
    auto r = json::read_text<DeviceUdpResponse>(R"({"ip":"10.0.0.2","device":"Den","http_port":8443,"hostname":null})");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->device, "Den");
    EXPECT_EQ(r->ip, "10.0.0.2");
    EXPECT_EQ(r->http_port, 8443);
    EXPECT_FALSE(r->hostname);
    EXPECT_FALSE(r->ftp_port);

    // Each release may come as an object or as a positional array. The object's size key is not
    // kept, since the written form holds only id, artist and release.
    auto arr = json::read_text<ListReleasesResponse>(
        R"({"releases":[[null,"A","B"],{"id":"7","artist":"C","release":"D","size":3}],"total":2})");
    ASSERT_TRUE(arr) << arr.error();
    EXPECT_EQ(arr->releases.size, 2u);
    EXPECT_EQ(json::write(arr->releases),
        R"([{"id":null,"artist":"A","release":"B"},{"id":"7","artist":"C","release":"D"}])");
}

// The storage fields take the full unsigned 64-bit range: 18446744073709551615 is the largest
// value that fits, and one more fails. Floats, negatives, strings and null are all refused, so
// these fields are required and cannot be left out with null.
TEST(JsonReader, StorageFiguresAreFullRangePlainIntegers)
{
    ReadCase const cases[] = {
        { .text = R"({"availableBytes":0,"totalBytes":0,"usedBytes":0})", .ok = true },
        { .text = R"({"availableBytes":18446744073709551615,"totalBytes":1,"usedBytes":2})", .ok = true },
        { .text = R"({"availableBytes":18446744073709551616,"totalBytes":1,"usedBytes":2})", .ok = false },
        { .text = R"({"availableBytes":1.5e9,"totalBytes":1,"usedBytes":2})", .ok = false },
        { .text = R"({"availableBytes":-1,"totalBytes":1,"usedBytes":2})", .ok = false },
        { .text = R"({"availableBytes":"100","totalBytes":1,"usedBytes":2})", .ok = false },
        { .text = R"({"availableBytes":null,"totalBytes":1,"usedBytes":2})", .ok = false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(json::read_text<StorageResponse>(c.text).has_value(), c.ok) << c.text;
}

// Each expected message is the reader's whole error text in serde_json's wording, including the
// line and column when text follows the value.
TEST(JsonReader, FailureTextsNameTheMismatch)
{
    struct Case {
        char const* text;
        char const* error;
    } const cases[] = {
        { R"({"device":"d","ip":"x","http_port":70000})", "invalid value: integer `70000`, expected u16" },
        { R"({"device":"d","ip":"x","http_port":-1})", "invalid value: integer `-1`, expected u16" },
        { R"({"device":"d","ip":"x","http_port":"8080"})", "invalid type: string \"8080\", expected u16" },
        { R"({"device":"d","ip":"x","http_port":8080.0})", "invalid type: floating point `8080.0`, expected u16" },
        { R"({"device":"d","ip":null})", "invalid type: null, expected a string" },
        { R"({"device":"d"})", "missing field `ip`" },
        { R"({"device":"d","device":"e","ip":"x"})", "duplicate field `device`" },
        { R"(5)", "invalid type: integer `5`, expected struct DeviceUdpResponse" },
        { R"(["d"])", "invalid length 1, expected struct DeviceUdpResponse with 8 elements" },
        // serde_json reads "-0" as floating point, so an unsigned field refuses it like -1.
        { R"({"device":"d","ip":"x","http_port":-0})", "invalid type: floating point `-0.0`, expected u16" },
        { "{\"device\":\"d\",\"ip\":\"x\"} x", "trailing characters at line 1 column 25" },
    };
    for (auto const& c : cases) {
        auto r = json::read_text<DeviceUdpResponse>(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), c.error) << c.text;
    }
}

// Every key is written, with an empty optional as null, in declaration order and without spaces. A
// quote inside a string is escaped, a non-ASCII letter is written as it is, and a newline becomes
// the two characters backslash and n.
TEST(JsonWriter, WritesCompactlyInDeclaredOrderWithEveryKey)
{
    DiscoverResult none { .success = false, .device = std::nullopt, .error = "No Marrowdene found" };
    EXPECT_EQ(json::write(none), R"({"success":false,"device":null,"error":"No Marrowdene found"})");

    DeviceInfo info { .device = "Den \"1\"",
        .ip = "::1",
        .port = 8443,
        .ftp_port = std::nullopt,
        .protocol = "https",
        .username = "",
        .password = "",
        .ssl = true,
        .url = "https://[::1]:8443" };
    DiscoverResult found { .success = true, .device = info, .error = std::nullopt };
    EXPECT_EQ(json::write(found),
        R"({"success":true,"device":{"device":"Den \"1\"","ip":"::1","port":8443,"ftp_port":null,)"
        R"("protocol":"https","username":"","password":"","ssl":true,"url":"https://[::1]:8443"},"error":null})");

    std::vector<CatalogRelease> releases { { std::nullopt, "A", "B" }, { "", "Ä\n", "x" } };
    EXPECT_EQ(
        json::write(releases), R"([{"id":null,"artist":"A","release":"B"},{"id":"","artist":"Ä\n","release":"x"}])");
}

// A NUL byte counts as text. After the value it is trailing text, and inside a string it is an
// unescaped control character. Trailing commas in objects and arrays are refused too, while
// surrounding spaces, tabs, CRs and LFs are allowed.
TEST(JsonReader, TextAfterTheValueFailsAndANulByteIsText)
{
    using namespace std::string_literals;
    std::string const texts[] = {
        "{\"releases\":[]}\0x"s,
        "{\"releases\":[]}\0"s,
        "{\"releases\":[]} {}"s,
        "{\"releases\":[\"\0\"]}"s,
        "{\"releases\":[],}"s,
        "{\"releases\":[1,]}"s,
    };
    for (auto const& text : texts) {
        EXPECT_FALSE(json::read_text<ListReleasesResponse>(text)) << text;
        EXPECT_FALSE(json::parse(text)) << text;
    }
    EXPECT_TRUE(json::parse(" \t\r\n{\"success\":true}\n"));
}

TEST(JsonReader, NestingDeeperThanTheBoundFailsWithoutRecursion)
{
    // Builds depth opening brackets, then the inner text, then depth closing brackets.
    auto nested = [](std::size_t depth, std::string_view inner) {
        return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
    };
    // Text exactly at the bound parses; one more level fails, and the error gives its line and
    // column.
    EXPECT_TRUE(json::parse(nested(json::kMaxDepth, "")));
    EXPECT_EQ(json::parse(nested(json::kMaxDepth + 1, "")).error(), "recursion limit exceeded at line 1 column 128");
    // Deep text in a skipped key, in a record and in a long flat text: each fails to read
    // at the bound, long before the stack would run out.
    std::string const deep = nested(400000, "");
    EXPECT_FALSE(json::parse(deep));
    EXPECT_FALSE(json::read_text<ListReleasesResponse>(deep));
    EXPECT_FALSE(json::read_text<ListReleasesResponse>("{\"x\":" + deep + ",\"releases\":[]}"));
    EXPECT_FALSE(json::read_text<ListReleasesResponse>("{\"releases\":" + deep + "}"));
    // A nested value 100 levels deep in a skipped key stays under the bound, so it is skipped and
    // the read succeeds.
    EXPECT_TRUE(json::read_text<ListReleasesResponse>("{\"x\":" + nested(100, "{}") + ",\"releases\":[]}"));
    EXPECT_FALSE(json::object_members("{\"a\":" + deep + "}"));

    // A tree at the bound is copied, written and destroyed within it.
    auto value = json::parse(nested(json::kMaxDepth, "7"));
    ASSERT_TRUE(value);
    // Copying and writing must also stay within the bound, so the tree at the bound is copied
    // first and the copy is written.
    json::Value copy = *value;
    EXPECT_EQ(json::write(copy), nested(json::kMaxDepth, "7"));
}

// Rows whose written text is null must fail to parse; the others are parsed and written back.
// Numbers follow the JSON grammar: no leading zero, no bare point, no plus sign. A -0 and an
// exponent become floats written with a fraction, 1e-400 underflows to 0.0, and 1e400 overflows
// and fails. A surrogate-pair escape becomes one character while a lone half is refused. Malformed
// UTF-8 and raw tabs inside strings fail.
TEST(JsonReader, ScalarsByTheGrammar)
{
    struct Case {
        char const* text;
        char const* written;
    } const cases[] = {
        { "0", "0" },
        { "-7", "-7" },
        { "18446744073709551615", "18446744073709551615" },
        { "-9223372036854775808", "-9223372036854775808" },
        { "-0", "-0.0" },
        { "1.5e3", "1500.0" },
        { "1e-400", "0.0" },
        { R"("a\u00e9\ud83c\udfb5\n")", "\"a\u00e9\U0001F3B5\\n\"" },
        { "\"\xC3\xA9\"", "\"\xC3\xA9\"" },
        { "01", nullptr },
        { "1.", nullptr },
        { "+1", nullptr },
        { "1e400", nullptr },
        { "tru", nullptr },
        { "nul", nullptr },
        { R"("\ud83c")", nullptr },
        { R"("\udfb5")", nullptr },
        { R"("\x")", nullptr },
        { "\"\xC3\"", nullptr },
        { "\"\xED\xA0\x80\"", nullptr },
        { "\"\xC0\xAF\"", nullptr },
        { "\"a\tb\"", nullptr },
        { "\"open", nullptr },
        { "[1 2]", nullptr },
        { R"({"a" 1})", nullptr },
        { "{1:2}", nullptr },
    };
    for (auto const& c : cases) {
        auto value = json::parse(c.text);
        if (!c.written) {
            EXPECT_FALSE(value) << c.text;
            continue;
        }
        ASSERT_TRUE(value) << c.text << " -> " << value.error();
        EXPECT_EQ(json::write(*value), c.written) << c.text;
    }
}

// Members keep document order and duplicates, so the repeated host key gives four entries. Each
// member's text can be read again on its own, either typed or raw. Input that is not an object is
// refused, and so is trailing text.
TEST(JsonReader, ObjectMembersKeepEachValuesText)
{
    auto members = json::object_members(R"( {"host":"h", "port" : 8080 ,"x":{"a":[1,2]},"host":null} )");
    ASSERT_TRUE(members) << members.error();
    ASSERT_EQ(members->size(), 4u);
    EXPECT_EQ((*members)[0].key, "host");
    EXPECT_EQ(json::read_text<std::string>((*members)[0].text), "h");
    EXPECT_EQ(json::read_text<std::uint16_t>((*members)[1].text), 8080);
    EXPECT_EQ(json::parse((*members)[2].text)->find("a")->array()->size(), 2u);
    EXPECT_TRUE(json::parse((*members)[3].text)->is_null());
    EXPECT_FALSE(json::object_members("[1]"));
    EXPECT_FALSE(json::object_members(R"({"a":1} x)"));
}
