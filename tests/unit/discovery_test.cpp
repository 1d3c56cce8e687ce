/*
 * Checks the discovery layer through fixed cases. It covers reading device records from JSON text
 * and building DeviceInfo from an ip and a port. It also covers turning a UDP probe reply or a
 * code-request reply into an outcome and log lines, picking the broadcast destination, and
 * deriving a device from a resolved mDNS service. Table-driven tests run each row under
 * SCOPED_TRACE, so a failing row is named. The coroutine tests first load events into an
 * MdnsEventChannel or an EventStream, then spawn device_from_mdns_event or forward_mdns_events on
 * the shared test runtime and block on the std::future that use_future gives back.
 */
#include "base/runtime.hpp"
#include "discovery/discovery.hpp"
#include "discovery/discovery_channel.hpp"
#include "discovery/mdns_browser.hpp"
#include "fixtures/test_context.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <future>

using namespace kestrum;
using namespace std::chrono_literals;

namespace {

// Flattens a DiscoveryOutcome into one comparable string so that table rows can hold the expected
// result as text. A DeviceInfo becomes its JSON text, a failure gets the prefix "failure: ", and
// any other alternative becomes "nothing".
std::string written(DiscoveryOutcome const& outcome)
{
    if (auto const* device = std::get_if<DeviceInfo>(&outcome))
        return json::write(*device);
    if (auto const* failure = std::get_if<DiscoveryFailure>(&outcome))
        return "failure: " + failure->text;
    return "nothing";
}

}

TEST(DiscoveryMessages, PayloadsAreTheBareAsciiTexts)
{
    // Only the lengths of the constants are pinned, so an added terminator or newline in any of
    // them fails here.
    EXPECT_EQ(kProbePayload.size(), 20u);
    EXPECT_EQ(kCodeRequestPayload.size(), 21u);
    EXPECT_EQ(kServiceType.size(), 23u);
}

TEST(DiscoveryRecords, DeviceUdpResponseReading)
{
    // The reads field says whether json::read_text must succeed. The http_port field is compared
    // only when a row sets it, so rows that test acceptance alone leave it nullopt.
    struct Case {
        char const* name;
        std::string text;
        bool reads;
        std::optional<std::uint16_t> http_port = std::nullopt;
    };
    // The rows fix the reader's rules. Device and ip are required, and keys are case-sensitive.
    // http_port must be an integer literal within 0..65535, or null. A declared key may appear
    // once, while an undeclared key may repeat at any depth. Trailing whitespace is allowed but a
    // second JSON value is not. The array form is read by position and needs exactly eight
    // elements.
    Case const cases[] = {
        { .name = "device and ip only", .text = R"({"device":"D","ip":"1.2.3.4"})", .reads = true },
        { .name = "without ip", .text = R"({"device":"D"})", .reads = false },
        { .name = "port in range",
            .text = R"({"device":"D","ip":"x","http_port":65535})",
            .reads = true,
            .http_port = 65535 },
        { .name = "port 70000", .text = R"({"device":"D","ip":"x","http_port":70000})", .reads = false },
        { .name = "port -1", .text = R"({"device":"D","ip":"x","http_port":-1})", .reads = false },
        { .name = "port 8080.0", .text = R"({"device":"D","ip":"x","http_port":8080.0})", .reads = false },
        { .name = "port 1e3", .text = R"({"device":"D","ip":"x","http_port":1e3})", .reads = false },
        { .name = "port in quotes", .text = R"({"device":"D","ip":"x","http_port":"8080"})", .reads = false },
        { .name = "port null", .text = R"({"device":"D","ip":"x","http_port":null})", .reads = true },
        { .name = "trailing newline", .text = "{\"device\":\"D\",\"ip\":\"x\"}\r\n", .reads = true },
        { .name = "second JSON value", .text = R"({"device":"D","ip":"x"} {})", .reads = false },
        { .name = "empty text", .text = "", .reads = false },
        { .name = "declared key twice", .text = R"({"device":"D","ip":"x","ip":"y"})", .reads = false },
        { .name = "undeclared nested key twice",
            .text = R"({"device":"D","extra":{"a":[1,{"b":2}]},"ip":"x","extra":{"c":null}})",
            .reads = true },
        { .name = "key in another case", .text = R"({"Device":"D","ip":"x"})", .reads = false },
        { .name = "array of all eight fields",
            .text = R"(["D",null,"x",null,8081,null,null,null])",
            .reads = true,
            .http_port = 8081 },
        { .name = "array one short", .text = R"(["D",null,"x",null,8081,null,null])", .reads = false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = json::read_text<DeviceUdpResponse>(c.text);
        // The reader's error text is streamed only on failure, so the trace shows why a row was
        // refused.
        EXPECT_EQ(read.has_value(), c.reads) << (read ? "" : read.error());
        // Rows whose http_port is absent or null in the text are never compared, because their
        // c.http_port is empty.
        if (read && c.http_port) {
            EXPECT_EQ(read->http_port, c.http_port);
        }
    }
}

TEST(DiscoveryRecords, DeviceInfoReading)
{
    // Holds every field except ftp_port, without braces, so each case can append an extra key
    // before closing the object.
    std::string const all = R"("device":"D","ip":"x","port":1,"protocol":"http","username":"u","password":"p",)"
                            R"("ssl":false,"url":"http://x:1")";
    // ftp_port is optional: leaving it out and giving null both read as an empty optional.
    auto absent = json::read_text<DeviceInfo>("{" + all + "}");
    ASSERT_TRUE(absent) << absent.error();
    EXPECT_FALSE(absent->ftp_port);
    auto null = json::read_text<DeviceInfo>("{" + all + R"(,"ftp_port":null})");
    ASSERT_TRUE(null) << null.error();
    EXPECT_FALSE(null->ftp_port);

    // url has no default, so a record without it fails with a message that names the field in
    // backticks.
    auto without_url = json::read_text<DeviceInfo>(
        R"({"device":"D","ip":"x","port":1,"protocol":"http","username":"","password":"","ssl":false})");
    ASSERT_FALSE(without_url);
    EXPECT_EQ(without_url.error(), "missing field `url`");
    // ssl must be a JSON boolean; the number 1 is refused.
    EXPECT_FALSE(json::read_text<DeviceInfo>("{" + all + R"(,"ssl":1})"));
}

TEST(DiscoveryRecords, BuiltRecordsFollowThePort)
{
    struct Case {
        std::string ip;
        std::uint16_t port;
        bool ssl;
        std::string url;
    };
    // The scheme follows the port alone. Only 8443 gives https and ssl true, while 443 stays plain
    // http. IPv6 literals are bracketed in the url, and hostnames and IPv4 addresses are used as
    // given.
    Case const cases[] = {
        { "192.168.1.20", 8443, true, "https://192.168.1.20:8443" },
        { "192.168.1.20", 8080, false, "http://192.168.1.20:8080" },
        { "192.168.1.20", 443, false, "http://192.168.1.20:443" },
        { "fe80::1", 8080, false, "http://[fe80::1]:8080" },
        { "2001:db8::5", 8443, true, "https://[2001:db8::5]:8443" },
        { "player.local", 80, false, "http://player.local:80" },
    };
    for (auto const& c : cases) {
        // The ftp port is left empty. In every row the credentials come back as empty strings,
        // whatever the port.
        auto info = make_device_info("D", c.ip, c.port, std::nullopt, "http");
        EXPECT_EQ(info.ssl, c.ssl) << c.url;
        EXPECT_EQ(info.url, c.url);
        EXPECT_EQ(info.ip, c.ip);
        EXPECT_EQ(info.username, "");
        EXPECT_EQ(info.password, "");
    }
}

TEST(DiscoveryRecords, DiscoverResultIsWrittenCompactWithEveryKey)
{
    // Every key is written even when it has no value: the missing device and the missing error
    // come out as null, with no whitespace between tokens.
    DiscoverResult none { .success = false, .device = std::nullopt, .error = std::string(kNoDeviceFound) };
    EXPECT_EQ(json::write(none), R"({"success":false,"device":null,"error":"No Marrowdene found"})");
    // The nested device is written in the DeviceInfo key order: device, ip, port, ftp_port,
    // protocol, username, password, ssl, url.
    DiscoverResult found { .success = true,
        .device = make_device_info("Living Room", "10.0.0.5", 8080, 2121, "http"),
        .error = std::nullopt };
    EXPECT_EQ(json::write(found),
        R"({"success":true,"device":{"device":"Living Room","ip":"10.0.0.5","port":8080,"ftp_port":2121,)"
        R"("protocol":"http","username":"","password":"","ssl":false,"url":"http://10.0.0.5:8080"},"error":null})");
}

TEST(UdpDiscovery, ProbeReplies)
{
    struct Case {
        char const* name;
        std::string datagram;
        std::string outcome;
    };
    // A complete DeviceInfo body whose port, protocol, credentials and ssl differ from what a
    // probe reply would derive. This lets the rows tell which reader took the datagram.
    std::string const whole = R"("device":"D","ip":"10.0.0.9","port":8000,"ftp_port":21,"protocol":"ftp",)"
                              R"("username":"user","password":"1234","ssl":true,"url":"https://10.0.0.9:8000")";
    // A datagram is first read as a probe reply. The port comes from http_port, or 8080 when it is
    // absent, and ssl and the scheme follow that port. The protocol comes from api, or http when
    // it is absent, and hostname replaces device. For example, http_port 8443 with api http gives
    // ssl true and an https url, but protocol http. Only when that reading fails, as with a
    // numeric api or a nine-element array, is the text read as a DeviceInfo and taken unchanged. A
    // failure then carries the DeviceInfo reader's message.
    Case const cases[] = {
        { "device and ip only", R"({"device":"D","ip":"10.0.0.9"})",
            R"({"device":"D","ip":"10.0.0.9","port":8080,"ftp_port":null,"protocol":"http","username":"",)"
            R"("password":"","ssl":false,"url":"http://10.0.0.9:8080"})" },
        { "TLS port with api http", R"({"device":"D","ip":"10.0.0.9","http_port":8443,"api":"http"})",
            R"({"device":"D","ip":"10.0.0.9","port":8443,"ftp_port":null,"protocol":"http","username":"",)"
            R"("password":"","ssl":true,"url":"https://10.0.0.9:8443"})" },
        { "api https on a plain port", R"({"device":"D","ip":"10.0.0.9","http_port":8080,"api":"https"})",
            R"({"device":"D","ip":"10.0.0.9","port":8080,"ftp_port":null,"protocol":"https","username":"",)"
            R"("password":"","ssl":false,"url":"http://10.0.0.9:8080"})" },
        { "port is not the HTTP port", R"({"device":"D","ip":"10.0.0.9","port":8443,"ftp_port":2121})",
            R"({"device":"D","ip":"10.0.0.9","port":8080,"ftp_port":2121,"protocol":"http","username":"",)"
            R"("password":"","ssl":false,"url":"http://10.0.0.9:8080"})" },
        { "hostname before device", R"({"device":"D","hostname":"Kitchen","ip":"10.0.0.9"})",
            R"({"device":"Kitchen","ip":"10.0.0.9","port":8080,"ftp_port":null,"protocol":"http","username":"",)"
            R"("password":"","ssl":false,"url":"http://10.0.0.9:8080"})" },
        { "whole DeviceInfo reads as a probe reply first", "{" + whole + "}",
            R"({"device":"D","ip":"10.0.0.9","port":8080,"ftp_port":21,"protocol":"http","username":"",)"
            R"("password":"","ssl":false,"url":"http://10.0.0.9:8080"})" },
        { "whole DeviceInfo with a numeric api is taken as sent", "{" + whole + R"(,"api":7})", "{" + whole + "}" },
        { "nine-element array is a DeviceInfo",
            R"(["D","10.0.0.9",8000,null,"http","user","1234",false,"http://10.0.0.9:8000"])",
            R"({"device":"D","ip":"10.0.0.9","port":8000,"ftp_port":null,"protocol":"http","username":"user",)"
            R"("password":"1234","ssl":false,"url":"http://10.0.0.9:8000"})" },
        { "invalid UTF-8 becomes U+FFFD", "{\"device\":\"D\xff\",\"ip\":\"10.0.0.9\"}",
            "{\"device\":\"D\xEF\xBF\xBD\",\"ip\":\"10.0.0.9\",\"port\":8080,\"ftp_port\":null,\"protocol\":\"http\","
            "\"username\":\"\",\"password\":\"\",\"ssl\":false,\"url\":\"http://10.0.0.9:8080\"}" },
        { "neither record: the DeviceInfo reader's message", R"({"device":"D"})",
            "failure: Failed to parse response: missing field `ip`" },
        { "not JSON", "hello", "failure: Failed to parse response: " },
        { "nested past the bound", std::string(600, '[') + std::string(600, ']'),
            "failure: Failed to parse response: " },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = written(read_probe_reply(c.datagram));
        // Rows ending in ": " pin only the prefix, because the parser's own message after it is
        // not fixed.
        if (c.outcome.ends_with(": ")) {
            EXPECT_TRUE(outcome.starts_with(c.outcome)) << outcome;
        } else {
            EXPECT_EQ(outcome, c.outcome);
        }
    }
}

// Every later command takes the ip as its host: a reply whose ip is no IPv4 or IPv6 address
// finds nothing, in either form of the record.
TEST(UdpDiscovery, ProbeReplyIpMustBeAnAddress)
{
    struct Case {
        std::string ip;
        bool accepted;
    } const cases[] = {
        { "10.0.0.9", true },
        { "fe80::1", true },
        { "evil.example/#", false },
        { "x@127.0.0.1:18602/api/releases/remove?", false },
        { "kitchen.local", false },
        { "10.0.0.9:8080", false },
        { "[fe80::1]", false },
        { "010.0.0.9", false },
        { "10.0.0.9 ", false },
        { "", false },
    };
    for (auto const& c : cases) {
        std::string ip;
        // write_string quotes and escapes the ip, so the same token can be spliced into both forms
        // of the datagram.
        json::write_string(ip, c.ip);
        // The first datagram is a probe reply object and the second is the nine-element DeviceInfo
        // array, so the address rule is checked in both readers.
        for (std::string const& datagram : {
                 R"({"device":"D","ip":)" + ip + "}",
                 R"(["D",)" + ip + R"(,8000,null,"http","","",false,"http://10.0.0.9:8000"])",
             }) {
            auto outcome = written(read_probe_reply(datagram));
            // Accepted ips are compared only up to the ip key, since the rest of the record is
            // covered by the tests above.
            if (c.accepted)
                EXPECT_TRUE(outcome.starts_with(R"({"device":"D","ip":)" + ip + ",")) << datagram << ": " << outcome;
            else
                EXPECT_EQ(outcome, "failure: Failed to parse response: ip is not an IP address") << datagram;
        }
    }
}

TEST(UdpDiscovery, BroadcastDestination)
{
    namespace ip = boost::asio::ip;
    struct Case {
        std::optional<ip::address> local;
        std::string destination;
    };
    // An IPv4 local address keeps its first three octets and gets 255 as the last. An IPv6
    // address, or no address at all, falls back to 255.255.255.255. The port is 9999 in every row.
    Case const cases[] = {
        { ip::make_address("192.168.1.37"), "192.168.1.255:9999" },
        // The mask is not consulted: a /8 network still gets only its last octet replaced.
        { ip::make_address("10.1.2.3"), "10.1.2.255:9999" },
        { ip::make_address("2001:db8::1"), "255.255.255.255:9999" },
        { std::nullopt, "255.255.255.255:9999" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(broadcast_destination(c.local), c.destination);
}

TEST(TransferCode, Replies)
{
    std::string const received = "[UDP] Received response: ";
    std::string const acknowledged = "[UDP] Code request acknowledged by device";
    std::string const check_screen = "[UDP] IMPORTANT: Check the device screen for the 4-digit code";
    std::string const not_sent = "[UDP] The code is NOT sent over the network - you must type it manually";
    // after_received lists the log lines expected after the line that echoes the reply. error is
    // the failure text expected in result, or empty when the request counts as acknowledged.
    struct Case {
        char const* name;
        std::string reply;
        std::vector<std::string> after_received;
        std::optional<std::string> error;
    };
    // A missing or null status counts as acknowledged, as does "success" spelled exactly;
    // unrelated fields do not matter. Any other status fails with the message field, or with
    // "Request failed" when there is no message, and logs that text once.
    Case const cases[] = {
        { "success", R"({"status":"success"})", { acknowledged, check_screen, not_sent }, std::nullopt },
        { "no status", R"({"device":"D","ip":"x","ftp_port":2121})", { acknowledged, check_screen, not_sent },
            std::nullopt },
        { "status null", R"({"status":null})", { acknowledged, check_screen, not_sent }, std::nullopt },
        { "refused with message", R"({"status":"error","message":"Device busy"})",
            { "[UDP] Request failed: Device busy" }, "Device busy" },
        { "case differs", R"({"status":"Success"})", { "[UDP] Request failed: Request failed" }, "Request failed" },
        { "refused without message", R"({"status":"denied"})", { "[UDP] Request failed: Request failed" },
            "Request failed" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto reading = read_code_reply(c.reply);
        // The first expected line always echoes the reply text after the received prefix.
        std::vector<std::string> expected { received + c.reply };
        expected.insert(expected.end(), c.after_received.begin(), c.after_received.end());
        EXPECT_EQ(reading.lines, expected);
        if (c.error) {
            EXPECT_EQ(reading.result, fail(*c.error));
        } else {
            EXPECT_TRUE(reading.result);
        }
    }

    // Invalid UTF-8 is replaced with U+FFFD in the echoed line, and the reply then fails as JSON.
    auto not_json = read_code_reply("CODE\xff");
    EXPECT_EQ(not_json.lines, std::vector<std::string> { received + "CODE\xEF\xBF\xBD" });
    ASSERT_FALSE(not_json.result);
    EXPECT_TRUE(not_json.result.error().starts_with("Failed to parse response JSON: "));
    // A success status does not rescue a reply with a wrongly typed field. An ftp_port given as a
    // string fails the read, and only the received line is logged.
    auto bad_port = read_code_reply(R"({"status":"success","ftp_port":"2121"})");
    ASSERT_FALSE(bad_port.result);
    EXPECT_EQ(bad_port.lines.size(), 1u);
}

TEST(MdnsDiscovery, DeviceFromResolvedService)
{
    namespace ip = boost::asio::ip;
    struct Case {
        char const* name;
        mdns::ResolvedService service;
        std::optional<std::string> device;
    };
    // Builds a service with a fixed host; only the fullname, port and addresses vary between rows.
    auto svc = [](std::string fullname, std::uint16_t port, std::vector<char const*> addresses) {
        mdns::ResolvedService s { .fullname = std::move(fullname), .host = "h.local.", .port = port };
        for (auto const* a : addresses)
            s.addresses.push_back(ip::make_address(a));
        return s;
    };
    // The device name is the fullname up to its first dot, so "Room.2…" becomes "Room". The first
    // IPv4 address wins over any IPv6 address, an IPv6 zone suffix is dropped, and 8443 again
    // selects https with ssl true. A service with no address gives no device.
    Case const cases[] = {
        { "IPv4 preferred", svc("Living Room._marrowdene._tcp.local.", 8080, { "fe80::1", "192.168.1.20" }),
            R"({"device":"Living Room","ip":"192.168.1.20","port":8080,"ftp_port":null,"protocol":"http",)"
            R"("username":"","password":"","ssl":false,"url":"http://192.168.1.20:8080"})" },
        { "IPv6 only, bracketed in url", svc("Living Room._marrowdene._tcp.local.", 8080, { "fe80::1" }),
            R"({"device":"Living Room","ip":"fe80::1","port":8080,"ftp_port":null,"protocol":"http",)"
            R"("username":"","password":"","ssl":false,"url":"http://[fe80::1]:8080"})" },
        { "zone dropped", svc("A._marrowdene._tcp.local.", 8080, { "fe80::1%1" }),
            R"({"device":"A","ip":"fe80::1","port":8080,"ftp_port":null,"protocol":"http",)"
            R"("username":"","password":"","ssl":false,"url":"http://[fe80::1]:8080"})" },
        { "dot in the instance, TLS port", svc("Room.2._marrowdene._tcp.local.", 8443, { "10.0.0.2" }),
            R"({"device":"Room","ip":"10.0.0.2","port":8443,"ftp_port":null,"protocol":"https",)"
            R"("username":"","password":"","ssl":true,"url":"https://10.0.0.2:8443"})" },
        { "first IPv4 of several", svc("B._marrowdene._tcp.local.", 80, { "2001:db8::1", "10.0.0.7", "10.0.0.8" }),
            R"({"device":"B","ip":"10.0.0.7","port":80,"ftp_port":null,"protocol":"http",)"
            R"("username":"","password":"","ssl":false,"url":"http://10.0.0.7:80"})" },
        { "no address", svc("C._marrowdene._tcp.local.", 8080, {}), std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto device = device_from_resolved(c.service);
        // ASSERT rather than EXPECT: a row whose presence is wrong ends the test before either
        // optional is dereferenced.
        ASSERT_EQ(device.has_value(), c.device.has_value());
        if (device) {
            EXPECT_EQ(json::write(*device), *c.device);
        }
    }
}

namespace {

// Queues every event in a fresh channel of kMdnsEventCapacity before spawning
// device_from_mdns_event, so the coroutine finds them already waiting. A false try_send means the
// channel had no room for that event. get() blocks the test thread until the coroutine answers or
// its wait runs out.
std::optional<DeviceInfo> wait_for_device(std::vector<mdns::Event> events, std::chrono::milliseconds wait)
{
    auto channel
        = std::make_shared<MdnsEventChannel>(kestrum::fixtures::test_runtime().io().get_executor(), kMdnsEventCapacity);
    for (auto& e : events)
        EXPECT_TRUE(channel->channel.try_send(boost::system::error_code {}, std::move(e)));
    return asio::co_spawn(
        kestrum::fixtures::test_runtime().io(), device_from_mdns_event(channel, wait), asio::use_future)
        .get();
}

mdns::Event resolved(std::string fullname, std::vector<char const*> addresses)
{
    // Every event built here resolves on port 8080; only the name and addresses differ.
    mdns::ResolvedService s { .fullname = std::move(fullname), .host = "h.local.", .port = 8080 };
    for (auto const* a : addresses)
        s.addresses.push_back(boost::asio::ip::make_address(a));
    return mdns::ServiceResolved { std::move(s) };
}

}

TEST(MdnsDiscovery, WaitSkipsOtherEventsAndServicesWithoutAddresses)
{
    // Only a resolved service with an address can give a device. The search start, the bare find
    // and the address-less resolve are passed over, and the first usable resolve wins over the
    // later one.
    std::vector<mdns::Event> events;
    events.push_back(mdns::SearchStarted { std::string(kServiceType) });
    events.push_back(mdns::ServiceFound { std::string(kServiceType), "Empty._marrowdene._tcp.local." });
    events.push_back(resolved("Empty._marrowdene._tcp.local.", {}));
    events.push_back(resolved("First._marrowdene._tcp.local.", { "10.0.0.3" }));
    events.push_back(resolved("Second._marrowdene._tcp.local.", { "10.0.0.4" }));
    auto device = wait_for_device(std::move(events), 5000ms);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->device, "First");
    EXPECT_EQ(device->ip, "10.0.0.3");
}

TEST(MdnsDiscovery, WaitEndsWithNothingWhenNoServiceResolves)
{
    std::vector<mdns::Event> events;
    // Five finds that never resolve: nothing can answer, so the call must last the whole 300 ms
    // wait and then return no device.
    for (int i = 0; i < 5; ++i)
        events.push_back(mdns::ServiceFound { std::string(kServiceType), "X._marrowdene._tcp.local." });
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(wait_for_device(std::move(events), 300ms));
    // The elapsed time shows that the empty answer came from the wait running out, not from the
    // queue being drained.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

TEST(MdnsDiscovery, ForwarderWaitsForRoomAndStopsWhenEitherSideEnds)
{
    auto ex = kestrum::fixtures::test_runtime().io().get_executor();
    auto stream = std::make_shared<mdns::EventStream>(ex);
    // Twelve events are queued in the stream, more than the channel can hold at once.
    for (int i = 0; i < 12; ++i)
        stream->push(mdns::ServiceFound { std::string(kServiceType), std::to_string(i) });
    auto channel = std::make_shared<MdnsEventChannel>(ex, kMdnsEventCapacity);
    auto forwarder = asio::co_spawn(ex, forward_mdns_events(stream, channel), asio::use_future);

    // Ten events fill the channel; the eleventh waits for room.
    EXPECT_EQ(forwarder.wait_for(300ms), std::future_status::timeout);
    std::vector<std::string> names;
    auto take = [&] {
        auto event = channel->channel.async_receive(asio::use_future).get();
        names.push_back(std::get<mdns::ServiceFound>(event).fullname);
    };
    // Taking one event frees a slot, so the forwarder moves the eleventh event in and blocks again
    // on the twelfth. The first event taken is "0", which shows that order is kept.
    take();
    EXPECT_EQ(forwarder.wait_for(300ms), std::future_status::timeout);
    EXPECT_EQ(names, (std::vector<std::string> { "0" }));

    // The twelfth event now waits for room; finishing the channel ends the forwarder.
    channel->finish();
    // The 30 s limit only guards against a hang; the forwarder must return soon after finish.
    EXPECT_EQ(forwarder.wait_for(30s), std::future_status::ready);

    // So does the end of the stream.
    auto ended = std::make_shared<mdns::EventStream>(ex);
    auto open = std::make_shared<MdnsEventChannel>(ex, kMdnsEventCapacity);
    auto second = asio::co_spawn(ex, forward_mdns_events(ended, open), asio::use_future);
    EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);
    // Ending the stream is the only thing that changes here, so it alone must end the forwarder.
    ended->end();
    EXPECT_EQ(second.wait_for(30s), std::future_status::ready);
}
