// The catalog, information and device commands against the substitute device on loopback.

#include "fixtures/command_runner.hpp"
#include "fixtures/device_process.hpp"
#include "fixtures/own_process.hpp"
#include "fixtures/prep_fixtures.hpp"
#include "http/http.hpp"
#include "http/tls.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

using namespace kestrum;
using namespace kestrum::fixtures;

namespace {

// A context whose HTTP client has every time limit shortened to `total`.
Context short_limits(std::chrono::milliseconds total)
{
    TimeLimits limits;
    // Only the HTTP limits change. The catalog total, the upload total and the connect limit all
    // take the same value, so one short value bounds whichever stage a test stalls in.
    limits.http = { .catalog_total = total, .upload_total = total, .connect = total };
    // The context this returns is passed as the third argument of call, in place of the default
    // one.
    return fixtures::test_context(nullptr, limits);
}

// Tests against one substitute device shared by the whole suite. The catalog given to start_device
// holds two releases, one without an id and one with id z9.
class DeviceHttp : public SharedDevice {
protected:
    static void SetUpTestSuite()
    {
        start_device(
            R"("catalog":[{"artist":"Night Songs","release":"Blue Hour"},{"artist":"Zed","release":"A b","id":"z9"}])");
    }

    static std::string host_args(std::string const& more = "")
    {
        std::string args = R"({"host":"127.0.0.1","catalogPort":)" + std::to_string(device_->http_port());
        // An empty `more` adds no comma, which would otherwise leave the object invalid.
        if (!more.empty())
            args += "," + more;
        return args + "}";
    }
    // get_device_info takes port and useHttps instead of catalogPort, and no transfer code.
    static std::string info_args()
    {
        return R"({"host":"127.0.0.1","port":)" + std::to_string(device_->http_port()) + R"(,"useHttps":false})";
    }
    // The plain HTTP URL that error texts quote, for comparing against them.
    static std::string url(std::string const& path)
    {
        return "http://127.0.0.1:" + std::to_string(device_->http_port()) + path;
    }
};

// The code's surrounding spaces are trimmed before it is sent. Search text is trimmed too and sent
// as q with spaces as '+'. Search text that is only blank sends no query at all.
TEST_F(DeviceHttp, ListsReleasesWithTheTrimmedCodeAndAQueryOnlyForRealSearchText)
{
    auto all = call("list_releases", host_args(R"("transferCode":" 1234 ")"));
    // The release stored without an id comes back with id 1, and every release's members come in
    // the order id, artist, release.
    EXPECT_EQ(shown(all),
        R"(ok [{"id":"1","artist":"Night Songs","release":"Blue Hour"},{"id":"z9","artist":"Zed","release":"A b"}])");
    auto searched = call("list_releases", host_args(R"("transferCode":"1234","search":" a b ")"));
    EXPECT_EQ(shown(searched), R"(ok [{"id":"z9","artist":"Zed","release":"A b"}])");
    // Only the path this blank search requested is checked, below; its answer is not.
    call("list_releases", host_args(R"("transferCode":"1234","search":"   ")"));

    auto seen = device_->requests_to("/api/releases");
    // requests_to filters by path alone, so all three calls show up, and raw_path keeps any query.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(DeviceProcess::header(seen[0], "X-Marrowdene-Code"), "1234");
    EXPECT_EQ(DeviceProcess::header(seen[0], "Accept"), "*/*");
    EXPECT_EQ(*seen[0].find("raw_path")->string(), "/api/releases");
    // " a b " trimmed to "a b", then encoded as q=a+b.
    EXPECT_EQ(*seen[1].find("raw_path")->string(), "/api/releases?q=a+b");
    EXPECT_EQ(*seen[2].find("raw_path")->string(), "/api/releases");
}

TEST_F(DeviceHttp, AWrongCodeFailsWithTheDevicesStatusAndText)
{
    // A refused code becomes an error naming the API, the status with its reason phrase, and the
    // device's body text.
    EXPECT_EQ(shown(call("list_releases", host_args(R"("transferCode":"9999")"))),
        "err Catalog API error 401 Unauthorized: invalid code");
    // A code of spaces sends no header at all, which the device refuses the same way.
    EXPECT_EQ(shown(call("get_device_storage", host_args(R"("transferCode":"   ")"))),
        "err Storage API error 401 Unauthorized: invalid code");
    auto seen = device_->requests_to("/api/storage");
    ASSERT_EQ(seen.size(), 1u);
    // A missing header reads as false, which is different from a header that is present but empty.
    EXPECT_FALSE(DeviceProcess::header(seen[0], "X-Marrowdene-Code"));
}

TEST_F(DeviceHttp, StorageInfoDisconnectAndSync)
{
    // The substitute device reports 68719476736 bytes (2^36, 64 GiB) both available and total,
    // with none used.
    EXPECT_EQ(shown(call("get_device_storage", host_args(R"("transferCode":"1234")"))),
        R"(ok {"availableBytes":68719476736,"totalBytes":68719476736,"usedBytes":0})");
    EXPECT_EQ(shown(call("get_device_info", info_args())),
        R"(ok {"deviceName":"Marrowdene Test Player","version":"1.0.0","ipAddress":"127.0.0.1","port":)"
            + std::to_string(device_->http_port()) + "}");
    // The information request carries no code header at all, unlike the catalog requests.
    EXPECT_FALSE(DeviceProcess::header(device_->requests_to("/api/info").at(0), "X-Marrowdene-Code"));

    // Disconnect always carries the header, empty when the code is only white space.
    device_->faults(R"({"replies":{"/api/disconnect":{"status":200,"body":"{}"}}})");
    EXPECT_EQ(shown(call("api_disconnect", host_args(R"("transferCode":"\u3000 ")"))), "ok null");
    // The header is present but empty, which the tests distinguish from a missing header.
    EXPECT_EQ(DeviceProcess::header(device_->requests_to("/api/disconnect").at(0), "X-Marrowdene-Code"), "");
}

// A non-empty id sends {"id":...} alone, even an id of a single space. An empty id sends artist
// and release instead.
TEST_F(DeviceHttp, RemoveReleaseSendsOneOfTheTwoBodies)
{
    struct Case {
        std::string args;
        std::string body;
    } const cases[] = {
        { R"("id":"z9","artist":"Zed","release":"A b")", R"({"id":"z9"})" },
        { R"("id":"","artist":"Night Songs","release":"Blue Hour")",
            R"({"artist":"Night Songs","release":"Blue Hour"})" },
        { R"("id":" ","artist":"x","release":"y")", R"({"id":" "})" },
    };
    device_->faults(R"({"replies":{"/api/releases/remove":{"status":204}}})");
    for (auto const& c : cases) {
        // reset clears the recorded requests so each case sees exactly one. The 204 reply is
        // scripted again right after it.
        device_->reset();
        device_->faults(R"({"replies":{"/api/releases/remove":{"status":204}}})");
        // A 204 without a body counts as success, and the command answers null.
        EXPECT_EQ(shown(call("remove_release", host_args(R"("transferCode":"1234",)" + c.args))), "ok null");
        auto seen = device_->requests_to("/api/releases/remove");
        ASSERT_EQ(seen.size(), 1u);
        // The body is compared byte for byte, so the order of its members matters.
        EXPECT_EQ(*seen[0].find("body")->string(), c.body) << c.args;
        EXPECT_EQ(DeviceProcess::header(seen[0], "Content-Type"), "application/json");
    }
}

TEST_F(DeviceHttp, StatusTextsAndSuccessCodes)
{
    // Statuses outside 2xx become an error naming the API; any 2xx counts as success, not only
    // 200. The cases cover several details. A status without a reason phrase, such as 599, shows
    // "<unknown status code>". A truncated 500 body shows as empty text. A body labelled
    // ISO-8859-1 is converted, so e9 becomes é. The invalid byte ff becomes U+FFFD.
    struct Case {
        std::string command;
        std::string path;
        std::string reply;
        std::string expected;
    } const cases[] = {
        { "list_releases", "/api/releases", R"({"status":404,"body":"gone"})",
            "err Catalog API error 404 Not Found: gone" },
        { "get_device_info", "/api/info", R"({"status":599,"body":"odd"})",
            "err Device info error 599 <unknown status code>: odd" },
        { "get_device_storage", "/api/storage", R"({"status":500,"body":"partial","truncate":true})",
            "err Storage API error 500 Internal Server Error: " },
        { "api_disconnect", "/api/disconnect", R"({"status":403,"body":"no"})",
            "err Disconnect API error 403 Forbidden: no" },
        { "remove_release", "/api/releases/remove", R"({"status":410,"body":"x"})",
            "err Catalog API error 410 Gone: x" },
        // A body in the charset the reply names, and malformed UTF-8 replaced.
        { "list_releases", "/api/releases",
            R"({"status":400,"body_hex":"4361666520e9","content_type":"text/plain; charset=ISO-8859-1"})",
            "err Catalog API error 400 Bad Request: Cafe \xC3\xA9" },
        { "list_releases", "/api/releases", R"({"status":400,"body_hex":"61ff62","content_type":"text/plain"})",
            "err Catalog API error 400 Bad Request: a\xEF\xBF\xBD"
            "b" },
        { "remove_release", "/api/releases/remove", R"({"status":201,"body":"whatever"})", "ok null" },
        { "api_disconnect", "/api/disconnect", R"({"status":299,"body":"not json","truncate":true})", "ok null" },
        { "list_releases", "/api/releases", R"({"status":201,"body":"{\"releases\":[]}"})", "ok []" },
        { "get_device_storage", "/api/storage",
            R"({"status":299,"body":"{\"availableBytes\":0,\"totalBytes\":0,\"usedBytes\":0}"})",
            R"(ok {"availableBytes":0,"totalBytes":0,"usedBytes":0})" },
    };
    for (auto const& c : cases) {
        // Builds one scripted reply, for example
        // {"replies":{"/api/info":{"status":599,"body":"odd"}}}.
        device_->faults(R"({"replies":{")" + c.path + R"(":)" + c.reply + "}}");
        // One argument set serves every catalog command; artist and release are the members
        // remove_release needs.
        std::string args = c.command == "get_device_info"
            ? info_args()
            : host_args(R"("transferCode":"1234","artist":"a","release":"b")");
        EXPECT_EQ(shown(call(c.command, args)), c.expected) << c.command << " " << c.reply;
    }
}

TEST_F(DeviceHttp, BodiesThatDoNotDecode)
{
    // Five failing bodies: an object without releases, null releases, two values one after the
    // other, a key in the wrong case, and HTML. All give the same text.
    std::string const bodies[] = {
        "{}",
        R"({"releases":null})",
        R"({"releases":[]} {"releases":[]})",
        R"({"releases":[{"Artist":"a","release":"b"}]})",
        "<html>hello</html>",
    };
    for (auto const& body : bodies) {
        std::string escaped;
        // write_string emits a quoted JSON string, so the result drops straight in as the value of
        // "body".
        json::write_string(escaped, body);
        device_->faults(R"({"replies":{"/api/releases":{"status":200,"body":)" + escaped + "}}}");
        EXPECT_EQ(
            shown(call("list_releases", host_args(R"("transferCode":"1234")"))), "err error decoding response body")
            << body;
    }
    // A body cut off mid-value fails to decode even though its start is valid.
    device_->faults(R"({"replies":{"/api/releases":{"status":200,"body":"{\"releases\":[]}","truncate":true}}})");
    EXPECT_EQ(shown(call("list_releases", host_args(R"("transferCode":"1234")"))), "err error decoding response body");
    // Port 70000 is above 65535, so an otherwise complete information body fails to decode.
    device_->faults(R"({"replies":{"/api/info":{"status":200,"body":"{\"deviceName\":\"d\",\"version\":\"v\",)"
                    R"(\"ipAddress\":\"i\",\"port\":70000}"}}})");
    EXPECT_EQ(shown(call("get_device_info", info_args())), "err error decoding response body");
}

TEST_F(DeviceHttp, TenRedirectsAreFollowedAndTheEleventhFails)
{
    // The device answers with that many chained redirects before the real reply. Ten are followed.
    device_->faults(R"({"redirects":{"/api/releases":10}})");
    EXPECT_TRUE(call("list_releases", host_args(R"("transferCode":"1234","search":"zed")")).ok);
    device_->faults(R"({"redirects":{"/api/releases":11}})");
    auto r = call("list_releases", host_args(R"("transferCode":"1234","search":"zed")"));
    // The URL quoted is the hop whose redirect was refused. The query q=zed has been carried along
    // every hop.
    EXPECT_EQ(shown(r), "err error following redirect for url (" + url("/_redirect/1/api/releases?q=zed") + ")");
}

TEST_F(DeviceHttp, ClientErrorsCarryTheUrl)
{
    // An empty host, a host with a space, and a control character in the code all fail while the
    // request is built, before anything connects.
    EXPECT_EQ(shown(call("list_releases", R"({"host":"","catalogPort":8080})")), "err builder error");
    EXPECT_EQ(shown(call("list_releases", R"({"host":"a b","catalogPort":8080})")), "err builder error");
    EXPECT_EQ(shown(call("list_releases", host_args(R"("transferCode":"12\u000134")"))), "err builder error");
    // Port 0 is used as given and nothing listens there.
    EXPECT_EQ(shown(call("list_releases", R"({"host":"127.0.0.1","catalogPort":0,"search":"é"})")),
        "err error sending request for url (http://127.0.0.1:0/api/releases?q=%C3%A9)");
}

TEST_F(DeviceHttp, ADeviceThatNeverAnswersFailsAtTheTotalTimeOut)
{
    // 500 ms for each limit. The device is scripted to hang on both paths, and each command fails
    // as a send error quoting its URL.
    auto limits = short_limits(std::chrono::milliseconds(500));
    device_->faults(R"({"hang":["/api/releases","/api/info"]})");
    EXPECT_EQ(shown(call("list_releases", host_args(R"("transferCode":"1234")"), limits)),
        "err error sending request for url (" + url("/api/releases") + ")");
    EXPECT_EQ(shown(call("get_device_info", info_args(), limits)),
        "err error sending request for url (" + url("/api/info") + ")");
}

// ---- hostile replies ------------------------------------------------------------------------

TEST_F(DeviceHttp, HostileBodiesFailToDecode)
{
    // 400,000 opening brackets and nothing after them. The test expects the ordinary decode error
    // for nesting this deep, not a crash.
    std::string const deep(400000, '[');
    struct Case {
        std::string command;
        std::string path;
        std::string body_hex_or_text;
        // When set, the text is hex sent as body_hex, so bytes such as NUL reach the reply
        // unchanged.
        bool hex = false;
    } const cases[] = {
        { "list_releases", "/api/releases", deep },
        { "get_device_info", "/api/info", deep },
        { "get_device_storage", "/api/storage", R"({"availableBytes":0,"totalBytes":0,"usedBytes":0,"x":)" + deep },
        // {"releases":[]} NUL x: text after the value, however it begins.
        { "list_releases", "/api/releases", "7b2272656c6561736573223a5b5d7d0078", true },
        { "get_device_storage", "/api/storage", R"({"availableBytes":-0,"totalBytes":0,"usedBytes":0})" },
        { "get_device_info", "/api/info", R"({"deviceName":"d","version":"v","ipAddress":"i","port":-0})" },
    };
    // The last two cases show that -0 in a byte count or a port also fails to decode.
    for (auto const& c : cases) {
        device_->faults(R"({"replies":{")" + c.path + R"(":{"status":200,)" + (c.hex ? "\"body_hex\":" : "\"body\":")
            + json_text(c.body_hex_or_text) + "}}}");
        std::string args = c.command == "get_device_info" ? info_args() : host_args(R"("transferCode":"1234")");
        // Only the first 60 characters go into a failure message, since the bodies run to 400,000.
        EXPECT_EQ(shown(call(c.command, args)), "err error decoding response body")
            << c.command << " " << c.body_hex_or_text.substr(0, 60);
    }
}

TEST_F(DeviceHttp, AnEndlessBodyEndsAtItsLimitOrTheTimeLimit)
{
    // As fast as loopback carries it: the catalog's limit ends it, and the command stays small.
    device_->faults(R"({"replies":{"/api/releases":{"status":200,"body":"[","endless":true},)"
                    R"("/api/info":{"status":200,"body":"[","endless":true}}})");
    // Scratch folder for running the command in a process of its own.
    TempDir scratch = *TempDir::create();
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer keeps freed blocks in quarantine, where the buffers a body without a
    // length grew out of would still count as held; the command alone goes without it.
    std::string const sanitizer_options = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    // quarantine_size_mb=0 returns freed blocks at once, so the measured peak counts only what the
    // command still holds.
    setenv("ASAN_OPTIONS", (sanitizer_options + ":quarantine_size_mb=0").c_str(), 1);
#endif
    // A separate process, so that run.peak_kib measures this one command's memory.
    auto run
        = fixtures::run_command("list_releases", host_args(R"("transferCode":"1234")"), scratch.path(), scratch.path());
#if defined(__SANITIZE_ADDRESS__)
    // Restored at once, so later commands run with the options they had before.
    setenv("ASAN_OPTIONS", sanitizer_options.c_str(), 1);
#endif
    // A separate run's answer quotes its text as JSON, unlike shown().
    EXPECT_EQ(run.answer, "err \"error decoding response body\"") << run.err;
    // peak_kib is in KiB, so 256 << 10 KiB is 256 MiB.
    EXPECT_LT(run.peak_kib, 256 << 10);
    EXPECT_EQ(shown(call("get_device_info", info_args())), "err error decoding response body");

    // A trickle that never reaches the limit: the total time limit ends it, after the headers
    // came in time even on a busy machine.
    auto limits = short_limits(std::chrono::seconds(3));
    // pace 0.05 sends the endless body as a slow trickle, so the 3 s total limit ends it first.
    device_->faults(R"({"replies":{"/api/releases":{"status":200,"body":"[","endless":true,"pace":0.05}}})");
    EXPECT_EQ(shown(call("list_releases", host_args(R"("transferCode":"1234")"), limits)),
        "err error decoding response body");
}

TEST_F(DeviceHttp, FailureTextsQuoteOnlyTheStartOfALongBody)
{
    // The expected quotation: exactly kQuotedBodyLimit bytes of the body's start.
    std::string const start(http::kQuotedBodyLimit, 'x');
    // 50 MiB, then a body without end: the text is the same few KiB.
    device_->faults(R"({"replies":{"/api/releases":{"status":500,"body":"x","repeat":52428800}}})");
    EXPECT_EQ(shown(call("list_releases", host_args(R"("transferCode":"1234")"))),
        "err Catalog API error 500 Internal Server Error: " + start);
    device_->faults(R"({"replies":{"/api/info":{"status":503,"body":"x","endless":true}}})");
    // A body without end is quoted with the same prefix.
    EXPECT_EQ(shown(call("get_device_info", info_args())), "err Device info error 503 Service Unavailable: " + start);
    // Cut on a whole character: 2,000 two-byte letters and more.
    device_->faults(R"({"replies":{"/api/storage":{"status":500,"body":"\u00e9","repeat":3000}}})");
    std::string letters;
    for (int i = 0; i < 2048; ++i)
        letters += "\xC3\xA9";
    EXPECT_EQ(shown(call("get_device_storage", host_args(R"("transferCode":"1234")"))),
        "err Storage API error 500 Internal Server Error: " + letters);
}

TEST_F(DeviceHttp, AReplyWithoutALengthNeedsNoMoreRoomThanItHolds)
{
#if defined(__SANITIZE_ADDRESS__)
    // Under AddressSanitizer the test is skipped, because its shadow memory does not fit under
    // this address-space limit.
    GTEST_SKIP() << "the sanitizers' shadow memory does not fit under an address-space limit";
#else
    TempDir scratch = *TempDir::create();
    auto args = host_args(R"("transferCode":"1234")");
    // One malloc arena: each further one reserves 64 MiB of address space when a thread
    // first allocates, which would make the room the command needs differ from run to run.
    setenv("MALLOC_ARENA_MAX", "1", 1);
    // Unsets the variable whenever the test leaves, even through a failed ASSERT that returns
    // early.
    struct Unset {
        ~Unset() { unsetenv("MALLOC_ARENA_MAX"); }
    } unset;
    // The command's address space while it waits for the reply, with every thread and
    // library it needs by then.
    device_->faults(R"({"hold":["/api/releases"]})");
    // Started in the background so its address space can be read while the device holds the reply.
    pid_t pid = start_command(
        "list_releases", args, scratch.path(), scratch.path() / "held.out", scratch.path() / "held.err");
    ASSERT_GT(pid, 0);
    // The device records the request before it holds the reply; a command that ended
    // before asking would never be recorded, so its end stops the wait too.
    while (device_->requests_to("/api/releases").empty()) {
        int status = 0;
        // WNOHANG answers 0 while the command is still running.
        ASSERT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the command ended before asking for the listing";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    long held_kib = 0;
    // VmPeak in /proc status is the process's peak virtual size, in kB.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmPeak:"))
            held_kib = std::atol(line.c_str() + 7);
    // Releasing the hold lets the waiting command finish before the bounded runs start.
    device_->faults(R"({"hold":null})");
    ::waitpid(pid, nullptr, 0);
    ASSERT_GT(held_kib, 0);

    // A few more threads' stacks of room, far less than the catalog's limit of 64 MiB, which
    // a body without a length once had reserved at its first byte.
    device_->faults(R"({"replies":{"/api/releases":{"status":200,"body":"{\"releases\":[]}","no_length":true}}})");
    // prlimit takes bytes, so the KiB total is shifted by 10. For example, held_kib 200000 gives
    // (200000 + 32768) << 10 = 238354432.
    std::string limit = "--as=" + std::to_string((held_kib + (32 << 10)) << 10);
    // Three runs, since the room a run needs can vary, and each run must fit.
    for (int i = 0; i < 3; ++i) {
        // prlimit --as sets the command's address-space limit.
        auto run = fixtures::run_command("list_releases", args, scratch.path(), scratch.path(), { "prlimit", limit });
        EXPECT_EQ(run.answer, "ok []") << run.err;
    }
#endif
}

// ---- redirects --------------------------------------------------------------------------------

// The device, and a stranger on another loopback address that records what reaches it.
class DeviceRedirects : public SharedDevice {
protected:
    static void SetUpTestSuite()
    {
        start_device();
        stranger_ = new DeviceProcess(R"("http_host":"127.0.0.2","https_port":null)");
    }
    // The stranger is deleted before the shared device's own teardown runs.
    static void TearDownTestSuite()
    {
        delete stranger_;
        stranger_ = nullptr;
        SharedDevice::TearDownTestSuite();
    }
    // Each test starts with the stranger's recorded requests cleared.
    void SetUp() override
    {
        SharedDevice::SetUp();
        stranger_->reset();
    }

    static std::string device_url(std::string const& path)
    {
        return "http://127.0.0.1:" + std::to_string(device_->http_port()) + path;
    }
    static std::string stranger_url(std::string const& path)
    {
        return "http://127.0.0.2:" + std::to_string(stranger_->http_port()) + path;
    }
    // Answers `path` on the device with one redirect.
    static void redirect(std::string const& path, int status, std::string const& location)
    {
        device_->faults(R"({"redirect_to":{")" + path + R"(":{"status":)" + std::to_string(status) + R"(,"location":")"
            + location + R"("}}})");
    }
    // Unlike host_args, `more` must start with its own comma.
    static std::string catalog_args(std::string const& more = "")
    {
        return R"({"host":"127.0.0.1","transferCode":"1234","catalogPort":)" + std::to_string(device_->http_port())
            + more + "}";
    }
    // The path goes into the JSON unescaped, so it must hold no quote or backslash.
    static std::string upload_args(std::string const& path)
    {
        return R"({"host":"127.0.0.1","port":)" + std::to_string(device_->http_port())
            + R"(,"useHttps":false,"transferCode":"1234","localPath":")" + path
            + R"(","artist":"A","album":"B","isAudio":true})";
    }

    static inline DeviceProcess* stranger_ = nullptr;
    // A fresh folder for each test, for the files it uploads.
    TempDir local_ = *TempDir::create();
};

TEST_F(DeviceRedirects, AnotherHostGetsNeitherTheCodeNorABody)
{
    // Followed without the code, which the stranger then asks for.
    for (int status : { 301, 302, 303, 307, 308 }) {
        // Each redirect status is followed to the stranger. The stranger, seeing no code, answers
        // with its own 401.
        stranger_->reset();
        redirect("/api/releases", status, stranger_url("/api/releases"));
        EXPECT_EQ(shown(call("list_releases", catalog_args())), "err Catalog API error 401 Unauthorized: invalid code")
            << status;
        auto seen = stranger_->requests_to("/api/releases");
        ASSERT_EQ(seen.size(), 1u) << status;
        EXPECT_FALSE(DeviceProcess::header(seen[0], "X-Marrowdene-Code")) << status;
    }

    // A POST that turns into a GET leaves its body behind; one that would send it again is refused.
    stranger_->reset();
    redirect("/api/releases/remove", 302, stranger_url("/api/releases/remove"));
    EXPECT_EQ(shown(call("remove_release", catalog_args(R"(,"artist":"a","release":"b")"))),
        "err Catalog API error 404 Not Found: not found");
    auto moved = stranger_->requests_to("/api/releases/remove");
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(*moved[0].find("method")->string(), "GET");
    EXPECT_FALSE(DeviceProcess::header(moved[0], "X-Marrowdene-Code"));
    EXPECT_FALSE(DeviceProcess::header(moved[0], "Content-Type"));

    auto file = local_.path() / "song.mp3";
    // A 3 MiB file, so the upload body is large.
    write_all(file, std::string(3 << 20, 's'));
    // 307 and 308 would resend the body to another host. Those redirects are refused, and the
    // error quotes the device's own URL.
    for (int status : { 307, 308 }) {
        stranger_->reset();
        redirect("/api/upload", status, stranger_url("/api/upload"));
        EXPECT_EQ(shown(call("upload_file_http", upload_args(file.string()))),
            "err error following redirect for url (" + device_url("/api/upload") + ")");
        // Nothing at all reached the stranger, not even a request without a body.
        EXPECT_TRUE(stranger_->requests().array()->empty()) << status;
    }
}

TEST_F(DeviceRedirects, TheDevicesOwnHostKeepsTheWholeRequest)
{
    auto file = local_.path() / "song.mp3";
    std::string bytes(3 << 20, 's');
    write_all(file, bytes);
    // A 307 to another path on the same host keeps the method, the code header and the whole body.
    redirect("/api/upload", 307, device_url("/_final/api/upload"));
    EXPECT_EQ(shown(call("upload_file_http", upload_args(file.string()))), "ok \"Upload successful\"");
    auto seen = device_->requests_to("/_final/api/upload");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(DeviceProcess::header(seen[0], "X-Marrowdene-Code"), "1234");
    // The first part of the upload is the stored file, which must equal all 3 MiB.
    auto const& stored = (*seen[0].find("parts")->array()).at(0);
    EXPECT_EQ(read_all(*stored.find("stored")->string()), bytes);

    // A relative location resolves against the device itself, which keeps the code header.
    redirect("/api/storage", 302, "/_final/api/storage");
    EXPECT_TRUE(call("get_device_storage", catalog_args()).ok);
    EXPECT_EQ(DeviceProcess::header(device_->requests_to("/_final/api/storage").at(0), "X-Marrowdene-Code"), "1234");
}

TEST_F(DeviceHttp, OverlappingCallsAnswerWithoutMoreThreads)
{
    // A first call beforehand, so any threads that calls start are already counted in `before`.
    ASSERT_TRUE(call("list_releases", host_args(R"("transferCode":"1234")")).ok);
    std::size_t before = thread_count();
    constexpr int kCalls = 200;
    // Held until every call has reached the device, so that all are in flight at once.
    device_->reset();
    // The device holds every listing request until the hold is lifted, so all the calls overlap.
    device_->faults(R"({"hold":["/api/releases"]})");
    std::vector<std::future<Reply>> answers;
    std::vector<std::shared_ptr<std::promise<Reply>>> promises;
    for (int i = 0; i < kCalls; ++i) {
        // Each promise sits in a shared_ptr, so the callback's copy keeps it alive until it is
        // set.
        auto p = std::make_shared<std::promise<Reply>>();
        answers.push_back(p->get_future());
        dispatch_command(Invocation { "list_releases", host_args(R"("transferCode":"1234")"), fixtures::test_context(),
            [p](Reply reply) { p->set_value(std::move(reply)); } });
    }
    auto held = [&] { return device_->requests_to("/api/releases").size(); };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // Polled every 100 ms, for at most 120 s, until all 200 requests have reached the device.
    while (held() < static_cast<std::size_t>(kCalls) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(held(), static_cast<std::size_t>(kCalls));
    std::size_t during = thread_count();
    device_->faults(R"({"hold":null})");
    int good = 0;
    for (auto& a : answers)
        good += a.get().ok ? 1 : 0;
    EXPECT_EQ(good, kCalls);
    // 200 calls in flight at once must not raise the thread count above the baseline.
    EXPECT_LE(during, before);
    EXPECT_LE(thread_count(), before);
}

// ---- TLS ---------------------------------------------------------------------------------

class DeviceTls : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Settings are read from a temporary config folder, set up fresh for each test.
        setenv("XDG_CONFIG_HOME", config_.path().c_str(), 1);
        std::filesystem::create_directories(config_.path() / "kestrum");
    }
    void TearDown() override
    {
        unsetenv("XDG_CONFIG_HOME");
        // SSL_CERT_FILE is unset too, because one test sets it.
        unsetenv("SSL_CERT_FILE");
    }
    std::filesystem::path setting(std::string_view name) const { return config_.path() / "kestrum" / name; }

    // Asks for device information over HTTPS on the device's HTTPS port.
    static std::string info(DeviceProcess& device, std::string const& host = "127.0.0.1")
    {
        return shown(call("get_device_info",
            R"({"host":")" + host + R"(","port":)" + std::to_string(device.https_port()) + R"(,"useHttps":true})"));
    }
    // The text a refused TLS connection gives for the information request.
    static std::string refused(DeviceProcess& device, std::string const& host = "127.0.0.1")
    {
        return "err error sending request for url (https://" + host + ":" + std::to_string(device.https_port())
            + "/api/info)";
    }

    TempDir config_ = *TempDir::create();
};

TEST_F(DeviceTls, TheSelfSignedCertificateNeedsTheSetting)
{
    DeviceProcess device;
    // Without any setting, the device's self-signed certificate is refused.
    EXPECT_EQ(info(device), refused(device));

    // openssl's fingerprint output is written unchanged into the setting file.
    auto fingerprint = shell("openssl x509 -noout -fingerprint -sha256 -in '" + device.tls_cert() + "'");
    write_all(setting("device-cert.sha256"), fingerprint);
    EXPECT_TRUE(info(device).starts_with("ok {\"deviceName\"")) << info(device);
    // The catalog commands take port 8443's rule only for 8443, so the scheme is given.
    EXPECT_TRUE(call("list_releases",
        R"({"host":"127.0.0.1","useHttps":true,"transferCode":"1234","catalogPort":)"
            + std::to_string(device.https_port()) + "}")
                    .ok);

    std::filesystem::remove(setting("device-cert.sha256"));
    // A copy of the certificate itself, with the fingerprint file removed, is trusted too.
    std::filesystem::copy_file(device.tls_cert(), setting("device-cert.pem"));
    EXPECT_TRUE(info(device).starts_with("ok {\"deviceName\"")) << info(device);

    // Another certificate in the setting does not make this one trusted.
    auto other = config_.path() / "other";
    // A second self-signed certificate, valid for two days, that is then put in the setting
    // instead.
    shell("openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + other.string() + ".key' -out '" + other.string()
        + ".pem' -days 2 -subj /CN=other 2>/dev/null");
    std::filesystem::copy_file(
        other.string() + ".pem", setting("device-cert.pem"), std::filesystem::copy_options::overwrite_existing);
    EXPECT_EQ(info(device), refused(device));
}

TEST_F(DeviceTls, ASettingFileThatBreaksTheFileRuleIsIgnoredWithAWarning)
{
    DeviceProcess device;
    auto fingerprint = shell("openssl x509 -noout -fingerprint -sha256 -in '" + device.tls_cert() + "'");
    auto pem = setting("device-cert.pem");
    auto sha = setting("device-cert.sha256");
    // A FIFO at the setting path. A reader opening it would wait for a writer.
    auto fifo = [](std::filesystem::path const& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); };
    std::string const not_regular = ": not a regular file";
    struct Case {
        char const* name;
        std::function<void()> make;
        bool trusted;
        std::string warning;
    };
    // The warning names the offending file. The connection is trusted only when the other setting
    // file is valid beside it.
    Case const cases[] = {
        { "a FIFO as the certificate, the fingerprint beside it",
            [&] {
                fifo(pem);
                write_all(sha, fingerprint);
            },
            true, "cannot read " + pem.string() + not_regular },
        { "a FIFO as the fingerprint, the certificate beside it",
            [&] {
                fifo(sha);
                std::filesystem::copy_file(device.tls_cert(), pem);
            },
            true, "cannot read " + sha.string() + not_regular },
        { "a FIFO alone", [&] { fifo(pem); }, false, "cannot read " + pem.string() + not_regular },
        { "a folder as the certificate",
            [&] {
                std::filesystem::create_directory(pem);
                write_all(sha, fingerprint);
            },
            true, "cannot read " + pem.string() + not_regular },
        { "a certificate past the limit",
            [&] { write_all(pem, read_all(device.tls_cert()) + std::string(http::kSettingFileLimit, '\n')); }, false,
            "cannot read " + pem.string() + ": larger than 1048576 bytes" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // setting("") is the settings folder itself, emptied before each case.
        std::filesystem::remove_all(setting(""));
        std::filesystem::create_directories(setting(""));
        c.make();
        // Captures the lines logged under the HTTP target, checked below for the expected warning.
        LogCapture log({ "kestrum_lib::http" });
        // Answered at once either way: nothing waits for a writer of the FIFO.
        auto listed = call("list_releases",
            R"({"host":"127.0.0.1","useHttps":true,"transferCode":"1234","catalogPort":)"
                + std::to_string(device.https_port()) + "}");
        EXPECT_EQ(listed.ok, c.trusted) << listed.body;
        auto lines = log.lines();
        EXPECT_NE(std::find(lines.begin(), lines.end(), "warning|kestrum_lib::http|" + c.warning), lines.end())
            << testing::PrintToString(lines);
    }
}

TEST_F(DeviceTls, ARedirectFromHttpsToHttpIsRefused)
{
    DeviceProcess device;
    write_all(setting("device-cert.sha256"),
        shell("openssl x509 -noout -fingerprint -sha256 -in '" + device.tls_cert() + "'"));
    ASSERT_TRUE(info(device).starts_with("ok {\"deviceName\"")) << info(device);
    // The device's information reply redirects from HTTPS to its plain HTTP port.
    device.faults(R"({"redirect_to":{"/api/info":{"status":302,"location":"http://127.0.0.1:)"
        + std::to_string(device.http_port()) + R"(/_final/api/info"}}})");
    EXPECT_EQ(info(device),
        "err error following redirect for url (https://127.0.0.1:" + std::to_string(device.https_port())
            + "/api/info)");
    // The refused redirect is never followed, so the plain HTTP target records nothing.
    EXPECT_TRUE(device.requests_to("/_final/api/info").empty());
}

TEST_F(DeviceTls, CertificatesFromTrustedRootsMustNameTheHost)
{
    // A private root made trusted for this process only, through OpenSSL's own variable.
    auto base = config_.path().string();
    shell("cd '" + base
        + "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=TestRoot "
          "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null"
          " && openssl req -newkey rsa:2048 -nodes -keyout leaf.key -out leaf.csr -subj /CN=device 2>/dev/null"
          " && printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf"
          " && openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out leaf.pem -days 2 "
          "-extfile ext.cnf 2>/dev/null");
    // OpenSSL reads its trusted roots from this file, for this process only.
    setenv("SSL_CERT_FILE", (base + "/ca.pem").c_str(), 1);
    // The device serves the leaf certificate and key in place of its own.
    DeviceProcess device(R"("tls_cert":")" + base + R"(/leaf.pem","tls_key":")" + base + R"(/leaf.key")");
    EXPECT_TRUE(info(device).starts_with("ok {\"deviceName\"")) << info(device);
    // The same certificate reached under a name it does not carry is refused.
    EXPECT_EQ(info(device, "localhost"), refused(device, "localhost"));
}

}
