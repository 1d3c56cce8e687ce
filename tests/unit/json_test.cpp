#include "base/json.hpp"
#include "discovery/discovery.hpp"
#include "http/catalog_api.hpp"

#include <gtest/gtest.h>

using namespace kestrum;

namespace {

struct ReadCase {
    char const* text;
    bool ok;
};

}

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
        auto r = json::read_text<DeviceUdpResponse>(c.text);
        EXPECT_EQ(r.has_value(), c.ok) << c.text << (r ? "" : " -> " + r.error());
    }
}

TEST(JsonReader, ReadsValuesIntoTheDeclaredFields)
{
    auto r = json::read_text<DeviceUdpResponse>(R"({"ip":"10.0.0.2","device":"Den","http_port":8443,"hostname":null})");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->device, "Den");
    EXPECT_EQ(r->ip, "10.0.0.2");
    EXPECT_EQ(r->http_port, 8443);
    EXPECT_FALSE(r->hostname);
    EXPECT_FALSE(r->ftp_port);

    auto arr = json::read_text<ListReleasesResponse>(
        R"({"releases":[[null,"A","B"],{"id":"7","artist":"C","release":"D","size":3}],"total":2})");
    ASSERT_TRUE(arr) << arr.error();
    ASSERT_EQ(arr->releases.size(), 2u);
    EXPECT_FALSE(arr->releases[0].id);
    EXPECT_EQ(arr->releases[1].id, "7");
}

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
    };
    for (auto const& c : cases) {
        auto r = json::read_text<DeviceUdpResponse>(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), c.error) << c.text;
    }
}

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
