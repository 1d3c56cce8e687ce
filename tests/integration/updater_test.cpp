// The self-updater against a local HTTPS server on loopback: a certificate made by openssl
// and packages signed by Debian's minisign, both at test time. A good package replaces the
// test executable; every other case leaves it exactly as it was.

#include "app/updater.hpp"
#include "base/tempdir.hpp"
#include "fixtures/prep_fixtures.hpp"
#include "fixtures/test_context.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace kestrum;

namespace {

// A file that cannot be opened reads as an empty string, so comparisons against a missing file
// fail on content rather than throwing.
std::string read(fs::path const& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Parent folders are made first and any existing file is truncated, so publish can overwrite a
// manifest between loop iterations.
void write(fs::path const& p, std::string const& text)
{
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Output and errors are discarded, so only the command's exit status reaches the caller;
// std::system returns 0 only when the shell command exited with status 0.
bool shell_ok(std::string const& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Encodes three bytes into four characters per loop; a tail of one byte yields two characters plus
// "==", a tail of two yields three plus "=". For example, 5 input bytes run the loop once (i
// becomes 3), then take the two-byte branch.
std::string base64(std::string const& data)
{
    static char const* const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Writing the bound as i + 2 < size keeps the test free of unsigned underflow when data has
    // fewer than two bytes.
    for (; i + 2 < data.size(); i += 3) {
        unsigned n = (unsigned char)data[i] << 16 | (unsigned char)data[i + 1] << 8 | (unsigned char)data[i + 2];
        out += { alphabet[n >> 18], alphabet[(n >> 12) & 63], alphabet[(n >> 6) & 63], alphabet[n & 63] };
    }
    if (i + 1 == data.size()) {
        unsigned n = (unsigned char)data[i] << 16;
        out += { alphabet[n >> 18], alphabet[(n >> 12) & 63], '=', '=' };
    } else if (i + 2 == data.size()) {
        unsigned n = (unsigned char)data[i] << 16 | (unsigned char)data[i + 1] << 8;
        out += { alphabet[n >> 18], alphabet[(n >> 12) & 63], alphabet[(n >> 6) & 63], '=' };
    }
    return out;
}

// The server binds port 0 so the system picks a free port, and prints it with a flush so the
// parent's fscanf can read it before serve_forever blocks; the three special paths give an
// unbounded body, a stalled body and a body cut to half its declared length.
constexpr char const kServer[] = R"PY(
import functools, http.server, ssl, sys, time
root, cert, key = sys.argv[1:4]
class Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass
    def do_GET(self):
        if self.path.startswith('/endless/'):
            # Zeros without a length until the client leaves.
            self.send_response(200)
            self.end_headers()
            self.close_connection = True
            try:
                while True:
                    self.wfile.write(bytes(1 << 16))
            except OSError:
                return
        if self.path.startswith('/drip/'):
            # The right length, then one byte every five seconds.
            data = open(root + '/packages/good', 'rb').read()
            self.send_response(200)
            self.send_header('Content-Length', str(len(data)))
            self.end_headers()
            self.close_connection = True
            try:
                for i in range(len(data)):
                    self.wfile.write(data[i:i + 1])
                    self.wfile.flush()
                    time.sleep(5)
            except OSError:
                return
        if self.path.startswith('/truncated/'):
            data = open(root + '/packages/good', 'rb').read()
            self.send_response(200)
            self.send_header('Content-Length', str(len(data)))
            self.end_headers()
            self.wfile.write(data[:len(data) // 2])
            self.wfile.flush()
            self.close_connection = True
            return
        return super().do_GET()
server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), functools.partial(Handler, directory=root))
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
)PY";

// The suite shares one temporary folder holding the TLS certificate, two minisign key pairs, the
// served www tree and the server process; each test gets its own app folder holding an old
// executable script.
class UpdaterTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // When any tool is missing, skip_ is set and nothing else is made, so SetUp skips every
        // test instead of failing it.
        if (!shell_ok("command -v minisign") || !shell_ok("command -v openssl")
            || access("/usr/bin/python3", X_OK) != 0) {
            skip_ = true;
            return;
        }
        dir_.emplace(*TempDir::create());
        fs::path d = dir_->path();
        ASSERT_TRUE(shell_ok("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost"
                             " -addext subjectAltName=DNS:localhost,IP:127.0.0.1"
                             " -keyout "
            + (d / "key.pem").string() + " -out " + (d / "cert.pem").string()));
        // minisign writes the key id in the file's comment without leading zeros, so about one
        // key in 250 makes a file shorter than the 152 characters a configured key has: such a
        // key is made again.
        for (std::string name : { "trusted", "other" })
            for (int attempt = 0; attempt == 0 || (key(name).size() != 152 && attempt < 100); ++attempt)
                ASSERT_TRUE(shell_ok("minisign -G -f -W -p " + (d / (name + ".pub")).string() + " -s "
                    + (d / (name + ".key")).string()));

        fs::path www = d / "www";
        // The good package is a shell script that prints a newer build line, padded with 4096
        // bytes so its body is larger than its header; the install tests compare the installed
        // executable with this file byte for byte.
        write(www / "packages/good", "#!/bin/sh\necho new build 0.0.9\n" + std::string(4096, 'x'));
        write(www / "packages/other", "#!/bin/sh\necho something else\n");
        // Large enough to arrive in many stretches, each hashed as it comes.
        write(www / "packages/legacy", "#!/bin/sh\necho legacy signed\nexit 0\n" + std::string(3 << 20, 'l'));
        // The legacy flag adds -l, which makes minisign produce its legacy (non-prehashed)
        // signature; the trusted comment is fixed so every signature carries the same text.
        auto sign = [&](std::string const& file, std::string const& key, std::string const& out, bool legacy) {
            ASSERT_TRUE(shell_ok("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + (d / key).string() + " -m "
                + (www / "packages" / file).string() + " -x " + (d / out).string() + " -t 'kestrum test'"));
        };
        // Five signatures: good and legacy each with their own legacy-or-not form under the
        // trusted key, other in both forms under the trusted key for mismatch cases, and good
        // under the second key for the wrong-key case.
        sign("good", "trusted.key", "good.minisig", false);
        sign("legacy", "trusted.key", "legacy.minisig", true);
        sign("other", "trusted.key", "other.minisig", false);
        sign("other", "trusted.key", "other-legacy.minisig", true);
        sign("good", "other.key", "good-other-key.minisig", false);

        std::string script = (d / "server.py").string();
        write(script, kServer);
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        server_ = fork();
        if (server_ == 0) {
            // The child's stdout becomes the pipe's write end, so the port the script prints
            // reaches the parent.
            dup2(out[1], 1);
            close(out[0]);
            execl("/usr/bin/python3", "python3", script.c_str(), www.c_str(), (d / "cert.pem").c_str(),
                (d / "key.pem").c_str(), nullptr);
            // Reached only if execl fails; the child then exits without running the parent's gtest
            // state, and the parent's fscanf sees end of file.
            _exit(127);
        }
        // The parent must drop its copy of the write end: otherwise a child that died before
        // printing would leave fscanf blocked forever instead of seeing end of file.
        close(out[1]);
        FILE* f = fdopen(out[0], "r");
        ASSERT_EQ(std::fscanf(f, "%d", &port_), 1);
        std::fclose(f);
    }

    static void TearDownTestSuite()
    {
        // server_ stays -1 when the suite was skipped, so no signal goes to a process that was
        // never started; waitpid reaps the child so it does not linger as a zombie.
        if (server_ > 0) {
            kill(server_, SIGTERM);
            waitpid(server_, nullptr, 0);
        }
        dir_.reset();
    }

    void SetUp() override
    {
        if (skip_)
            GTEST_SKIP() << "minisign, openssl or /usr/bin/python3 is missing";
        app_dir_.emplace(*TempDir::create());
        exe_ = app_dir_->path() / "kestrum";
        write(exe_, "#!/bin/sh\necho old build 0.0.8\n");
        fs::permissions(exe_, fs::perms(0755));
    }

    // Requests go to the IP address rather than a name, matching the IP entry in the certificate.
    static std::string url(std::string const& path) { return "https://127.0.0.1:" + std::to_string(port_) + path; }
    static std::string signature(std::string const& name) { return base64(read(dir_->path() / name)); }
    // The configured key is the base64 of the whole .pub file, comment line included, not just the
    // key line inside it.
    static std::string key(std::string const& name) { return base64(read(dir_->path() / (name + ".pub"))); }

    // ca_file points at the test certificate so the updater trusts the self-signed server;
    // public_key and current_version are what check compares the manifest against.
    updater::Settings settings(std::string const& manifest = "/builds/manifest.json") const
    {
        updater::Settings s;
        s.manifest_url = url(manifest);
        s.public_key = key("trusted");
        s.current_version = "0.0.8";
        s.target = "linux-x86_64";
        s.executable = exe_;
        s.ca_file = (dir_->path() / "cert.pem").string();
        return s;
    }

    void publish(std::string const& path, std::string const& version, std::string const& package,
        std::string const& signature_text)
    {
        write(dir_->path() / "www" / path.substr(1),
            R"({"version":")" + version + R"(","notes":"Faster transfers","pub_date":"2026-12-01T12:00:00Z",)"
                + R"("platforms":{"linux-x86_64":{"url":")" + url(package) + R"(","signature":")" + signature_text
                + R"("}}})");
    }

    // The folder holds the executable alone, unchanged.
    void expect_untouched()
    {
        EXPECT_EQ(read(exe_), "#!/bin/sh\necho old build 0.0.8\n");
        // Counting entries catches temporary or backup files the updater might have left beside
        // the executable; exactly one entry means only the executable remains.
        std::size_t files = 0;
        for ([[maybe_unused]] auto const& e : fs::directory_iterator(app_dir_->path()))
            ++files;
        EXPECT_EQ(files, 1u);
    }

    // These statics are inline so they need no out-of-class definition, and they live from
    // SetUpTestSuite to TearDownTestSuite across all tests of the suite.
    static inline bool skip_ = false;
    static inline std::optional<TempDir> dir_;
    static inline pid_t server_ = -1;
    static inline int port_ = 0;
    std::optional<TempDir> app_dir_;
    fs::path exe_;
};

TEST_F(UpdaterTest, ConfiguredKeyIsTheWholePublicKeyFileIn152Characters)
{
    EXPECT_EQ(key("trusted").size(), 152u);
    EXPECT_TRUE(updater::parse_public_key(key("trusted")));
}

TEST_F(UpdaterTest, NewerManifestGivesAnUpdateThatReplacesTheExecutable)
{
    publish("/builds/manifest.json", "0.0.9", "/packages/good", signature("good.minisig"));
    // check returns an error on failure, an empty optional when there is nothing newer, and an
    // Update otherwise, which is why the result is tested twice before it is dereferenced.
    auto found = updater::check(fixtures::test_context(), settings());
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(found->has_value());
    auto const& update = **found;
    EXPECT_EQ(update.version, "0.0.9");
    EXPECT_EQ(update.current_version, "0.0.8");
    EXPECT_EQ(update.notes, "Faster transfers");
    EXPECT_EQ(update.pub_date, "2026-12-01T12:00:00Z");

    auto installed = updater::download_and_install(fixtures::test_context(), settings(), update);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(read(exe_), read(dir_->path() / "www/packages/good"));
    // Only the permission bits are compared, so the replacement must keep the executable mode 0755
    // that SetUp gave the old file.
    EXPECT_EQ(fs::status(exe_).permissions() & fs::perms::all, fs::perms(0755));
    std::size_t files = 0;
    for ([[maybe_unused]] auto const& e : fs::directory_iterator(app_dir_->path()))
        ++files;
    EXPECT_EQ(files, 1u) << "no temporary file is left behind";
}

TEST_F(UpdaterTest, LegacySignatureIsAcceptedToo)
{
    publish("/legacy/manifest.json", "0.1.0", "/packages/legacy", signature("legacy.minisig"));
    auto found = updater::check(fixtures::test_context(), settings("/legacy/manifest.json"));
    ASSERT_TRUE(found && found->has_value());
    ASSERT_TRUE(updater::download_and_install(fixtures::test_context(), settings(), **found));
    EXPECT_EQ(read(exe_), read(dir_->path() / "www/packages/legacy"));
}

TEST_F(UpdaterTest, SameOrOlderVersionIsNoUpdate)
{
    // With current version 0.0.8, equal, older, prefixed, build-tagged and pre-release versions
    // all must give no update; 0.0.8-rc.1 counts as older than 0.0.8.
    for (std::string version : { "0.0.8", "0.0.7", "v0.0.8", "0.0.8+build.5", "0.0.8-rc.1" }) {
        publish("/old/manifest.json", version, "/packages/good", signature("good.minisig"));
        auto found = updater::check(fixtures::test_context(), settings("/old/manifest.json"));
        ASSERT_TRUE(found) << found.error();
        EXPECT_FALSE(found->has_value()) << version;
    }
    expect_untouched();
}

TEST_F(UpdaterTest, PackagesThatDoNotVerifyChangeNothing)
{
    struct Case {
        std::string name;
        std::string package;
        std::string signature_file;
        std::string key;
        std::string error;
    };
    // An empty expected error matches any message, since find of an empty string returns 0; those
    // cases check only that the install fails and leaves the folder untouched.
    Case const cases[] = {
        { "signature of another file", "/packages/good", "other.minisig", "trusted", "does not verify" },
        { "legacy signature of another file", "/packages/legacy", "other-legacy.minisig", "trusted",
            "does not verify" },
        { "signed with another key", "/packages/good", "good-other-key.minisig", "trusted", "another key" },
        { "configured key differs", "/packages/good", "good.minisig", "other", "another key" },
        { "truncated download", "/truncated/good", "good.minisig", "trusted", "" },
        { "missing package", "/packages/none", "good.minisig", "trusted", "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = settings();
        s.public_key = key(c.key);
        // The Update is built directly rather than through check, so each case pairs any package
        // URL with any signature.
        updater::Update update { "0.0.9", "0.0.8", std::nullopt, std::nullopt, url(c.package),
            signature(c.signature_file) };
        auto installed = updater::download_and_install(fixtures::test_context(), s, update);
        ASSERT_FALSE(installed);
        EXPECT_NE(installed.error().find(c.error), std::string::npos) << installed.error();
        expect_untouched();
    }
}

TEST_F(UpdaterTest, ServerOutsideTheTrustedRootsIsRefused)
{
    publish("/builds/manifest.json", "0.0.9", "/packages/good", signature("good.minisig"));
    auto s = settings();
    // With no CA file the updater falls back to the default trusted roots, which do not include
    // the self-signed test certificate, so the TLS handshake fails.
    s.ca_file.clear();
    auto found = updater::check(fixtures::test_context(), s);
    ASSERT_FALSE(found);
    EXPECT_NE(found.error().find("error sending request for url (" + s.manifest_url + ")"), std::string::npos)
        << found.error();
}

TEST_F(UpdaterTest, FailedFetchesNameTheirURLAndCause)
{
    // A manifest one byte over 1 MiB, served as a plain file, is expected to be refused as too
    // large.
    write(dir_->path() / "www/large/manifest.json", std::string((1 << 20) + 1, ' '));
    // A plain http URL to the same server is expected to be refused by the HTTP client's protocol
    // restriction before any request is sent.
    std::string plain = "http://127.0.0.1:" + std::to_string(port_) + "/builds/manifest.json";
    struct Case {
        std::string url;
        std::string error;
    } const cases[] = {
        { url("/none/manifest.json"),
            "error sending request for url (" + url("/none/manifest.json")
                + "): The requested URL returned error: 404" },
        { url("/large/manifest.json"), "the download from " + url("/large/manifest.json") + " is too large" },
        { plain,
            "error sending request for url (" + plain + "): Protocol \"http\" not supported or disabled in libcurl" },
    };
    for (auto const& c : cases) {
        auto s = settings();
        s.manifest_url = c.url;
        auto found = updater::check(fixtures::test_context(), s);
        ASSERT_FALSE(found) << c.url;
        EXPECT_EQ(found.error(), c.error);
    }
}

TEST_F(UpdaterTest, WithoutAConfiguredKeyNothingIsFetched)
{
    auto s = settings();
    // An empty key must stop check with this message before anything is fetched.
    s.public_key.clear();
    auto found = updater::check(fixtures::test_context(), s);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(), "the updater has no public key configured");
}

TEST_F(UpdaterTest, TheSignatureCheckInPiecesAgreesWithTheWholeData)
{
    // The legacy form hashes R, the key and the data as they stream past; the prehashed one
    // hashes the data alone. Both in pieces of every size give what the whole data gives.
    auto const public_key = *updater::parse_public_key(key("trusted"));
    for (std::string name : { "legacy", "good" }) {
        std::string data = read(dir_->path() / "www/packages" / name);
        std::string sig = signature(name + ".minisig");
        ASSERT_TRUE(updater::verify_signature(data, sig, public_key)) << name;
        // Piece sizes cover single bytes, an odd size that does not line up with block boundaries,
        // 64 KiB, and the whole data in one call.
        for (std::size_t piece : { std::size_t(1), std::size_t(63), std::size_t(65536), data.size() }) {
            for (bool tamper : { false, true }) {
                std::string bytes = data;
                if (tamper)
                    bytes[bytes.size() / 2] ^= 1;
                // The check is started from the signature and key before any data is given, then
                // fed through update and closed by finish.
                auto check = updater::SignatureCheck::start(sig, public_key);
                ASSERT_TRUE(check) << check.error();
                // One-byte pieces of 3 MiB take long under the sanitizers: the first 64 KiB.
                std::size_t ones = piece == 1 ? std::min<std::size_t>(bytes.size(), 65536) : 0;
                for (std::size_t at = 0; at < ones; ++at)
                    check->update(std::string_view(bytes).substr(at, 1));
                for (std::size_t at = ones; at < bytes.size(); at += piece)
                    check->update(std::string_view(bytes).substr(at, piece));
                // finish must succeed exactly for untouched bytes, whatever the piece size.
                EXPECT_EQ(bool(check->finish()), !tamper) << name << " in pieces of " << piece;
            }
        }
    }
}

TEST_F(UpdaterTest, AnEndlessPackageEndsAtTheLimitAndLeavesNothing)
{
    // The package streams to its file a stretch at a time, so memory holds a buffer of about
    // a MiB whatever the limit; a smaller limit shows the end without writing a GiB.
    auto s = settings();
    // 8 << 20 is 8 MiB; the endless path sends zeros in 64 KiB writes with no length, so only this
    // limit ends the download.
    s.package_limit = 8 << 20;
    updater::Update update { "0.0.9", "0.0.8", std::nullopt, std::nullopt, url("/endless/good"),
        signature("good.minisig") };
    auto installed = updater::download_and_install(fixtures::test_context(), s, update);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), "the download from " + update.url + " is too large");
    expect_untouched();
}

TEST_F(UpdaterTest, ADrippingPackageEndsAtTheStallLimit)
{
    auto s = settings();
    // The drip path sends one byte every five seconds, so a one-second stall limit ends the
    // transfer after the first byte.
    s.stall_limit = std::chrono::seconds(1);
    updater::Update update { "0.0.9", "0.0.8", std::nullopt, std::nullopt, url("/drip/good"),
        signature("good.minisig") };
    auto installed = updater::download_and_install(fixtures::test_context(), s, update);
    ASSERT_FALSE(installed);
    // rfind with position 0 checks that the error starts with this text, whatever detail the HTTP
    // client adds after it.
    EXPECT_EQ(installed.error().rfind("error sending request for url (" + update.url + "): Operation too slow", 0), 0u)
        << installed.error();
    expect_untouched();
}

TEST_F(UpdaterTest, AHugeVersionIsCutInTheLogAndTheAnswers)
{
    // 400 << 10 gives a 400 KiB version suffix, far longer than the shown version length.
    std::string const huge(400 << 10, 'a');
    fixtures::LogCapture log({ "kestrum_lib::updater" });
    // Newer and valid: offered and installed under the cut text.
    publish("/huge/manifest.json", "0.0.9-" + huge, "/packages/good", signature("good.minisig"));
    auto found = updater::check(fixtures::test_context(), settings("/huge/manifest.json"));
    ASSERT_TRUE(found && found->has_value()) << (found ? "no update" : found.error());
    auto const& update = **found;
    // The prefix "0.0.9-" is 6 characters, so the shown version keeps kShownVersionLength
    // characters in total, followed by an ellipsis.
    EXPECT_EQ(update.version, "0.0.9-" + huge.substr(0, updater::kShownVersionLength - 6) + "\u2026");
    ASSERT_TRUE(updater::download_and_install(fixtures::test_context(), settings(), update));
    auto lines = log.lines();
    // A single captured line shows that check logs nothing under this target and that the install
    // logs the cut version once.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "info|kestrum_lib::updater|installed update " + update.version);

    // Not a version at all: the error quotes only its start.
    publish("/huge/manifest.json", huge, "/packages/good", signature("good.minisig"));
    auto refused = updater::check(fixtures::test_context(), settings("/huge/manifest.json"));
    ASSERT_FALSE(refused);
    // Without the "0.0.9-" prefix the text is not a version at all, and the error quotes only its
    // first kShownVersionLength characters, followed by an ellipsis.
    EXPECT_EQ(refused.error(), "invalid version \"" + huge.substr(0, updater::kShownVersionLength) + "\u2026\"");
}

}
