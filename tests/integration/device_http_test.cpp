// The catalog, information and device commands against the substitute device on loopback.

#include "integration/device_process.hpp"

#include <dirent.h>

#include <chrono>
#include <cstdlib>

using namespace kestrum;
using namespace kestrum::testing;

namespace {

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
        if (!more.empty())
            args += "," + more;
        return args + "}";
    }
    static std::string info_args()
    {
        return R"({"host":"127.0.0.1","port":)" + std::to_string(device_->http_port()) + R"(,"useHttps":false})";
    }
    static std::string url(std::string const& path)
    {
        return "http://127.0.0.1:" + std::to_string(device_->http_port()) + path;
    }
};

TEST_F(DeviceHttp, ListsReleasesWithTheTrimmedCodeAndAQueryOnlyForRealSearchText)
{
    auto all = call("list_releases", host_args(R"("transferCode":" 1234 ")"));
    EXPECT_EQ(shown(all),
        R"(ok [{"id":"1","artist":"Night Songs","release":"Blue Hour"},{"id":"z9","artist":"Zed","release":"A b"}])");
    auto searched = call("list_releases", host_args(R"("transferCode":"1234","search":" a b ")"));
    EXPECT_EQ(shown(searched), R"(ok [{"id":"z9","artist":"Zed","release":"A b"}])");
    call("list_releases", host_args(R"("transferCode":"1234","search":"   ")"));

    auto seen = device_->requests_to("/api/releases");
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(DeviceProcess::header(seen[0], "X-Marrowdene-Code"), "1234");
    EXPECT_EQ(DeviceProcess::header(seen[0], "Accept"), "*/*");
    EXPECT_EQ(*seen[0].find("raw_path")->string(), "/api/releases");
    EXPECT_EQ(*seen[1].find("raw_path")->string(), "/api/releases?q=a+b");
    EXPECT_EQ(*seen[2].find("raw_path")->string(), "/api/releases");
}

TEST_F(DeviceHttp, AWrongCodeFailsWithTheDevicesStatusAndText)
{
    EXPECT_EQ(shown(call("list_releases", host_args(R"("transferCode":"9999")"))),
        "err Catalog API error 401 Unauthorized: invalid code");
    // A code of spaces sends no header at all, which the device refuses the same way.
    EXPECT_EQ(shown(call("get_device_storage", host_args(R"("transferCode":"   ")"))),
        "err Storage API error 401 Unauthorized: invalid code");
    auto seen = device_->requests_to("/api/storage");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_FALSE(DeviceProcess::header(seen[0], "X-Marrowdene-Code"));
}

TEST_F(DeviceHttp, StorageInfoDisconnectAndSync)
{
    EXPECT_EQ(shown(call("get_device_storage", host_args(R"("transferCode":"1234")"))),
        R"(ok {"availableBytes":68719476736,"totalBytes":68719476736,"usedBytes":0})");
    EXPECT_EQ(shown(call("get_device_info", info_args())),
        R"(ok {"deviceName":"Marrowdene Test Player","version":"1.0.0","ipAddress":"127.0.0.1","port":)"
            + std::to_string(device_->http_port()) + "}");
    EXPECT_FALSE(DeviceProcess::header(device_->requests_to("/api/info").at(0), "X-Marrowdene-Code"));

    // Disconnect always carries the header, empty when the code is only white space.
    device_->faults(R"({"replies":{"/api/disconnect":{"status":200,"body":"{}"}}})");
    EXPECT_EQ(shown(call("api_disconnect", host_args(R"("transferCode":"\u3000 ")"))), "ok null");
    EXPECT_EQ(DeviceProcess::header(device_->requests_to("/api/disconnect").at(0), "X-Marrowdene-Code"), "");
}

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
        device_->reset();
        device_->faults(R"({"replies":{"/api/releases/remove":{"status":204}}})");
        EXPECT_EQ(shown(call("remove_release", host_args(R"("transferCode":"1234",)" + c.args))), "ok null");
        auto seen = device_->requests_to("/api/releases/remove");
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(*seen[0].find("body")->string(), c.body) << c.args;
        EXPECT_EQ(DeviceProcess::header(seen[0], "Content-Type"), "application/json");
    }
}

TEST_F(DeviceHttp, StatusTextsAndSuccessCodes)
{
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
        device_->faults(R"({"replies":{")" + c.path + R"(":)" + c.reply + "}}");
        std::string args = c.command == "get_device_info"
            ? info_args()
            : host_args(R"("transferCode":"1234","artist":"a","release":"b")");
        EXPECT_EQ(shown(call(c.command, args)), c.expected) << c.command << " " << c.reply;
    }
}

TEST_F(DeviceHttp, BodiesThatDoNotDecode)
{
    std::string const bodies[] = {
        "{}",
        R"({"releases":null})",
        R"({"releases":[]} {"releases":[]})",
        R"({"releases":[{"Artist":"a","release":"b"}]})",
        "<html>hello</html>",
    };
    for (auto const& body : bodies) {
        std::string escaped;
        json::write_string(escaped, body);
        device_->faults(R"({"replies":{"/api/releases":{"status":200,"body":)" + escaped + "}}}");
        EXPECT_EQ(
            shown(call("list_releases", host_args(R"("transferCode":"1234")"))), "err error decoding response body")
            << body;
    }
    device_->faults(R"({"replies":{"/api/releases":{"status":200,"body":"{\"releases\":[]}","truncate":true}}})");
    EXPECT_EQ(shown(call("list_releases", host_args(R"("transferCode":"1234")"))), "err error decoding response body");
    device_->faults(R"({"replies":{"/api/info":{"status":200,"body":"{\"deviceName\":\"d\",\"version\":\"v\",)"
                    R"(\"ipAddress\":\"i\",\"port\":70000}"}}})");
    EXPECT_EQ(shown(call("get_device_info", info_args())), "err error decoding response body");
}

TEST_F(DeviceHttp, TenRedirectsAreFollowedAndTheEleventhFails)
{
    device_->faults(R"({"redirects":{"/api/releases":10}})");
    EXPECT_TRUE(call("list_releases", host_args(R"("transferCode":"1234","search":"zed")")).ok);
    device_->faults(R"({"redirects":{"/api/releases":11}})");
    auto r = call("list_releases", host_args(R"("transferCode":"1234","search":"zed")"));
    EXPECT_EQ(shown(r), "err error following redirect for url (" + url("/_redirect/1/api/releases?q=zed") + ")");
}

TEST_F(DeviceHttp, ClientErrorsCarryTheUrl)
{
    EXPECT_EQ(shown(call("list_releases", R"({"host":"","catalogPort":8080})")), "err builder error");
    EXPECT_EQ(shown(call("list_releases", R"({"host":"a b","catalogPort":8080})")), "err builder error");
    EXPECT_EQ(shown(call("list_releases", host_args(R"("transferCode":"12\u000134")"))), "err builder error");
    // Port 0 is used as given and nothing listens there.
    EXPECT_EQ(shown(call("list_releases", R"({"host":"127.0.0.1","catalogPort":0,"search":"é"})")),
        "err error sending request for url (http://127.0.0.1:0/api/releases?q=%C3%A9)");
}

TEST_F(DeviceHttp, ADeviceThatNeverAnswersFailsAtTheTotalTimeOut)
{
    device_->faults(R"({"hang":["/api/releases"]})");
    auto start = std::chrono::steady_clock::now();
    auto r = call("list_releases", host_args(R"("transferCode":"1234")"));
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(shown(r), "err error sending request for url (" + url("/api/releases") + ")");
    // Only a guard against hanging: the client's own 15 s bound is what ends it.
    EXPECT_LT(waited, std::chrono::seconds(40));
}

std::size_t thread_count()
{
    std::size_t n = 0;
    DIR* dir = opendir("/proc/self/task");
    while (dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.')
            ++n;
    closedir(dir);
    return n;
}

TEST_F(DeviceHttp, OverlappingCallsAnswerWithoutMoreThreads)
{
    ASSERT_TRUE(call("list_releases", host_args(R"("transferCode":"1234")")).ok);
    std::size_t before = thread_count();
    constexpr int kCalls = 200;
    // Held until every call has reached the device, so that all are in flight at once.
    device_->reset();
    device_->faults(R"({"hold":["/api/releases"]})");
    std::vector<std::future<Reply>> answers;
    std::vector<std::shared_ptr<std::promise<Reply>>> promises;
    for (int i = 0; i < kCalls; ++i) {
        auto p = std::make_shared<std::promise<Reply>>();
        answers.push_back(p->get_future());
        dispatch_command(Invocation { "list_releases", host_args(R"("transferCode":"1234")"),
            std::make_shared<RecordingApp>(), [p](Reply reply) { p->set_value(std::move(reply)); } });
    }
    auto held = [&] { return device_->requests_to("/api/releases").size(); };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (held() < static_cast<std::size_t>(kCalls) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(held(), static_cast<std::size_t>(kCalls));
    std::size_t during = thread_count();
    device_->faults(R"({"hold":null})");
    int good = 0;
    for (auto& a : answers)
        good += a.get().ok ? 1 : 0;
    EXPECT_EQ(good, kCalls);
    EXPECT_LE(during, before);
    EXPECT_LE(thread_count(), before);
}

// ---- TLS ---------------------------------------------------------------------------------

class DeviceTls : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("XDG_CONFIG_HOME", config_.path().c_str(), 1);
        std::filesystem::create_directories(config_.path() / "kestrum");
    }
    void TearDown() override
    {
        unsetenv("XDG_CONFIG_HOME");
        unsetenv("SSL_CERT_FILE");
    }
    std::filesystem::path setting(std::string_view name) const { return config_.path() / "kestrum" / name; }

    static std::string info(DeviceProcess& device, std::string const& host = "127.0.0.1")
    {
        return shown(call("get_device_info",
            R"({"host":")" + host + R"(","port":)" + std::to_string(device.https_port()) + R"(,"useHttps":true})"));
    }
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
    EXPECT_EQ(info(device), refused(device));

    auto fingerprint = shell("openssl x509 -noout -fingerprint -sha256 -in '" + device.tls_cert() + "'");
    write_all(setting("device-cert.sha256"), fingerprint);
    EXPECT_TRUE(info(device).starts_with("ok {\"deviceName\"")) << info(device);
    // The catalog commands take port 8443's rule only for 8443, so the scheme is given.
    EXPECT_TRUE(call("list_releases",
        R"({"host":"127.0.0.1","useHttps":true,"transferCode":"1234","catalogPort":)"
            + std::to_string(device.https_port()) + "}")
                    .ok);

    std::filesystem::remove(setting("device-cert.sha256"));
    std::filesystem::copy_file(device.tls_cert(), setting("device-cert.pem"));
    EXPECT_TRUE(info(device).starts_with("ok {\"deviceName\"")) << info(device);

    // Another certificate in the setting does not make this one trusted.
    auto other = config_.path() / "other";
    shell("openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + other.string() + ".key' -out '" + other.string()
        + ".pem' -days 2 -subj /CN=other 2>/dev/null");
    std::filesystem::copy_file(
        other.string() + ".pem", setting("device-cert.pem"), std::filesystem::copy_options::overwrite_existing);
    EXPECT_EQ(info(device), refused(device));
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
    setenv("SSL_CERT_FILE", (base + "/ca.pem").c_str(), 1);
    DeviceProcess device(R"("tls_cert":")" + base + R"(/leaf.pem","tls_key":")" + base + R"(/leaf.key")");
    EXPECT_TRUE(info(device).starts_with("ok {\"deviceName\"")) << info(device);
    // The same certificate reached under a name it does not carry is refused.
    EXPECT_EQ(info(device, "localhost"), refused(device, "localhost"));
}

}
