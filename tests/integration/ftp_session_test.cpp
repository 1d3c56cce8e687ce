// The FTP dialogue and the upload engine against a scripted server that records every line.

#include "base/tempdir.hpp"
#include "fixtures/command_call.hpp"
#include "fixtures/ftp_test_support.hpp"
#include "fixtures/link_dag.hpp"
#include "fixtures/recording_app.hpp"
#include "fixtures/sandbox.hpp"
#include "fixtures/scripted_ftp_server.hpp"
#include "ftp/ftp_client.hpp"
#include "ftp/ftp_io_thread.hpp"
#include "ftp/ftp_single_file.hpp"
#include "ftp/ftp_tree_upload.hpp"
#include "ftp/ftp_upload.hpp"

#include <cstdio>
#include <poll.h>
#include <sys/stat.h>
#include <time.h>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace kestrum;
using namespace kestrum::ftp;

namespace fs = std::filesystem;
using fixtures::Timeline;
using Server = fixtures::ScriptedFtpServer;
using Step = Server::Step;
using fixtures::event_entry;
using fixtures::pattern_bytes;
using fixtures::RecordingApp;
using fixtures::run_io;
using fixtures::write_file;
using kestrum::fixtures::Sandbox;

// A context of the tests' own, its events recorded by `app` or by a recorder nobody reads.
Context context(AppHandle app = nullptr) { return fixtures::test_context(std::move(app)); }

std::string answer_text(Result<std::string> const& r) { return r ? "ok: " + *r : "err: " + r.error(); }

std::vector<std::string> const kLogin = { "USER marrowdene", "PASS 1234", "TYPE I" };

std::vector<std::string> concat(std::vector<std::vector<std::string>> parts)
{
    std::vector<std::string> all;
    for (auto& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// ---- the single-file command: the dialogue line by line ------------------------------------

struct DialogueCase {
    char const* name;
    std::vector<std::pair<std::string, Step>> script;
    std::string answer;
    std::vector<std::string> lines;
    std::string username = "marrowdene";
    std::string password = "1234";
    std::string remote = "track.flac";
    bool local_exists = true;
};

TEST(FtpDialogue, SendsExactlyTheFixedLinesAndAcceptsTheListedCodes)
{
    DialogueCase const cases[] = {
        { .name = "plain success",
            .script = {},
            .answer = "ok: Upload successful",
            .lines = concat({ kLogin, { "PASV", "STOR track.flac", "QUIT" } }) },
        { .name = "230 to USER sends no PASS",
            .script = { { "USER", { "230 Already in.\r\n" } } },
            .answer = "ok: Upload successful",
            .lines = { "USER marrowdene", "TYPE I", "PASV", "STOR track.flac", "QUIT" } },
        { .name = "multi-line greeting",
            .script = { { "", { "220-Welcome\r\nto the device\r\n220-more\r\n220 ready\r\n" } } },
            .answer = "ok: Upload successful",
            .lines = concat({ kLogin, { "PASV", "STOR track.flac", "QUIT" } }) },
        { .name = "greeting 421",
            .script = { { "", { "421 Too many users.\r\n" } } },
            .answer = "err: Connection error: Failed to connect",
            .lines = {} },
        { .name = "greeting 120",
            .script = { { "", { "120 Ready in 5 minutes.\r\n" } } },
            .answer = "err: Connection error: Failed to connect",
            .lines = {} },
        { .name = "530 to USER: no QUIT",
            .script = { { "USER", { "530 Not logged in.\r\n" } } },
            .answer = "err: Connection error: Failed to login",
            .lines = { "USER marrowdene" } },
        { .name = "530 to PASS: no QUIT",
            .script = { { "PASS", { "530 Login incorrect.\r\n" } } },
            .answer = "err: Connection error: Failed to login",
            .lines = { "USER marrowdene", "PASS 1234" } },
        { .name = "504 to TYPE",
            .script = { { "TYPE", { "504 Not implemented for that parameter.\r\n" } } },
            .answer = "err: Connection error: Failed to set binary transfer mode",
            .lines = kLogin },
        { .name = "empty user name and password keep their space",
            .script = {},
            .answer = "ok: Upload successful",
            .lines = { "USER ", "PASS ", "TYPE I", "PASV", "STOR track.flac", "QUIT" },
            .username = "",
            .password = "" },
        { .name = "a user name with a line break is never sent",
            .script = {},
            .answer = "err: Connection error: Failed to login",
            .lines = {},
            .username = "marrowdene\r\nDELE x" },
        { .name = "PASV without a group: no STOR",
            .script = { { "PASV", { "227 Entering Passive Mode.\r\n" } } },
            .answer = "err: Upload error: Failed to upload file",
            .lines = concat({ kLogin, { "PASV", "QUIT" } }) },
        { .name = "PASV with a number above 255: no STOR",
            .script = { { "PASV", { "227 Entering Passive Mode (127,0,0,1,256,1).\r\n" } } },
            .answer = "err: Upload error: Failed to upload file",
            .lines = concat({ kLogin, { "PASV", "QUIT" } }) },
        { .name = "PASV refused",
            .script = { { "PASV", { "500 No.\r\n" } } },
            .answer = "err: Upload error: Failed to upload file",
            .lines = concat({ kLogin, { "PASV", "QUIT" } }) },
        { .name = "553 to STOR, then QUIT",
            .script = { { "STOR", { "553 Could not create file.\r\n" } } },
            .answer = "err: Upload error: Failed to upload file",
            .lines = concat({ kLogin, { "PASV", "STOR track.flac", "QUIT" } }) },
        { .name = "451 at the end, then QUIT",
            .script = { { "STOR", { .reply = "150 Go.\r\n", .final_reply = "451 Local error.\r\n" } } },
            .answer = "err: Upload error: Failed to upload file",
            .lines = concat({ kLogin, { "PASV", "STOR track.flac", "QUIT" } }) },
        { .name = "125 and 250 are accepted",
            .script = { { "STOR", { .reply = "125 Already open.\r\n", .final_reply = "250 Done.\r\n" } } },
            .answer = "ok: Upload successful",
            .lines = concat({ kLogin, { "PASV", "STOR track.flac", "QUIT" } }) },
        { .name = "QUIT answered 500 still succeeds",
            .script = { { "QUIT", { "500 What?\r\n" } } },
            .answer = "ok: Upload successful",
            .lines = concat({ kLogin, { "PASV", "STOR track.flac", "QUIT" } }) },
        { .name = "QUIT cut still succeeds",
            .script = { { "QUIT", { .action = Server::Action::Cut } } },
            .answer = "ok: Upload successful",
            .lines = concat({ kLogin, { "PASV", "STOR track.flac", "QUIT" } }) },
        { .name = "missing local file: log-in, then QUIT",
            .script = {},
            .answer = "err: Upload error: Failed to read local file",
            .lines = concat({ kLogin, { "QUIT" } }),
            .local_exists = false },
        { .name = "a remote path with a line break is never sent",
            .script = {},
            .answer = "err: Upload error: Failed to upload file",
            .lines = concat({ kLogin, { "QUIT" } }),
            .remote = "a.flac\r\nDELE b" },
        { .name = "parent folders of the remote path",
            .script = {},
            .answer = "ok: Upload successful",
            .lines = concat(
                { kLogin, { "MKD Artist", "MKD Artist/Album", "PASV", "STOR Artist/Album/01 Track.flac", "QUIT" } }),
            .remote = "Artist/Album/01 Track.flac" },
        { .name = "dot and empty parts are skipped",
            .script = {},
            .answer = "ok: Upload successful",
            .lines = concat({ kLogin, { "MKD a", "MKD a/b", "PASV", "STOR ./a//b/c.mp3", "QUIT" } }),
            .remote = "./a//b/c.mp3" },
        { .name = "a leading slash is not carried into MKD",
            .script = {},
            .answer = "ok: Upload successful",
            .lines = concat({ kLogin, { "MKD music", "MKD music/a", "PASV", "STOR /music/a/x.mp3", "QUIT" } }),
            .remote = "/music/a/x.mp3" },
        { .name = "a file at the root needs no MKD",
            .script = {},
            .answer = "ok: Upload successful",
            .lines = concat({ kLogin, { "PASV", "STOR /cover.jpg", "QUIT" } }),
            .remote = "/cover.jpg" },
    };
    Sandbox sandbox;
    auto local = sandbox.path() / "track.flac";
    write_file(local, pattern_bytes(1000, 1));
    for (auto const& c : cases) {
        Server server;
        for (auto const& [verb, step] : c.script)
            server.script(verb, step);
        auto answer = run_io(upload_file_ftp(context(), FtpLogin { "127.0.0.1", server.port(), c.username, c.password },
            c.local_exists ? local.string() : (sandbox.path() / "missing.flac").string(), c.remote));
        EXPECT_EQ(answer_text(answer), c.answer) << c.name;
        EXPECT_EQ(server.lines(), c.lines) << c.name;
        if (c.answer == "ok: Upload successful") {
            ASSERT_EQ(server.files().size(), 1u) << c.name;
            EXPECT_EQ(server.files().begin()->second, pattern_bytes(1000, 1)) << c.name;
        }
    }
}

TEST(FtpDialogue, ArgumentsHoldingCrLfOrNulNeverReachTheServer)
{
    // Each byte that could end a command line early, in each argument built from input.
    struct Case {
        std::string bad;
        std::string cause;
    } const bytes[] = {
        { std::string(1, '\0'), "Invalid argument: contains NUL" },
        { "\r", "Invalid argument: contains CR or LF" },
        { "\n", "Invalid argument: contains CR or LF" },
        { "\r\n", "Invalid argument: contains CR or LF" },
    };
    Sandbox sandbox;
    auto local = sandbox.path() / "t.flac";
    write_file(local, "abc");
    for (auto const& [bad, cause] : bytes) {
        struct Place {
            char const* name;
            std::string username = "marrowdene";
            std::string password = "1234";
            std::string remote = "Artist/t.flac";
            std::string answer;
            std::vector<std::string> lines;
            std::string diagnostics;
        } const places[] = {
            { .name = "user name",
                .username = "m" + bad + "SITE x",
                .answer = "err: Connection error: Failed to login",
                .lines = {} },
            { .name = "password",
                .password = "48" + bad + " 21",
                .answer = "err: Connection error: Failed to login",
                .lines = { "USER marrowdene" } },
            { .name = "remote folder (MKD)",
                .remote = "Art" + bad + "SITE x/t.flac",
                .answer = "err: Upload error: Failed to upload file",
                .lines = concat({ kLogin, { "QUIT" } }),
                .diagnostics = "[FTP] mkdir failed for Art" + bad + "SITE x: " + cause
                    + "\n[FTP] Upload error: Failed to upload file: " + cause + "\n" },
            { .name = "remote file (STOR)",
                .remote = "Artist/t" + bad + "SITE x.flac",
                .answer = "err: Upload error: Failed to upload file",
                .lines = concat({ kLogin, { "MKD Artist", "QUIT" } }),
                .diagnostics = "[FTP] Upload error: Failed to upload file: " + cause + "\n" },
        };
        for (auto const& p : places) {
            Server server;
            ::testing::internal::CaptureStderr();
            auto answer = run_io(upload_file_ftp(
                context(), FtpLogin { "127.0.0.1", server.port(), p.username, p.password }, local.string(), p.remote));
            std::string err = ::testing::internal::GetCapturedStderr();
            std::string what = std::string(p.name) + " with byte " + std::to_string(int(bad[0]));
            EXPECT_EQ(answer_text(answer), p.answer) << what;
            // The exact lines: no line carries the byte, and nothing after it passed as a command.
            EXPECT_EQ(server.lines(), p.lines) << what;
            EXPECT_EQ(err, p.diagnostics) << what;
            EXPECT_TRUE(server.files().empty()) << what;
        }
    }
}

TEST(FtpDialogue, SslFlagChangesNothing)
{
    // The table accepts the flag and hands it to nobody: both connections stay plain.
    Sandbox sandbox;
    write_file(sandbox.path() / "a.bin", "abc");
    Server server;
    auto reply = fixtures::call("upload_file_ftp",
        R"({"host":"127.0.0.1","port":)" + std::to_string(server.port())
            + R"(,"username":"marrowdene","password":"1234","ssl":true,"localPath":")"
            + (sandbox.path() / "a.bin").string() + R"(","remotePath":"a.bin"})");
    EXPECT_TRUE(reply.ok) << reply.body;
    EXPECT_EQ(reply.body, R"("Upload successful")");
    EXPECT_EQ(server.lines(), concat({ kLogin, { "PASV", "STOR a.bin", "QUIT" } }));
    EXPECT_EQ(server.files().at("a.bin"), "abc");
}

TEST(FtpDialogue, ZeroLengthFileMakesAnEmptyRemoteFile)
{
    Sandbox sandbox;
    write_file(sandbox.path() / "empty.bin", "");
    Server server;
    auto answer = run_io(upload_file_ftp(context(), FtpLogin { "127.0.0.1", server.port(), "marrowdene", "1234" },
        (sandbox.path() / "empty.bin").string(), "empty.bin"));
    EXPECT_EQ(answer_text(answer), "ok: Upload successful");
    ASSERT_EQ(server.files().count("empty.bin"), 1u);
    EXPECT_EQ(server.files().at("empty.bin"), "");
}

TEST(FtpDialogue, UnreachableServerFailsToConnect)
{
    fixtures::ClosedPort closed;
    auto answer = run_io(
        upload_file_ftp(context(), FtpLogin { "127.0.0.1", closed.port(), "marrowdene", "1234" }, "/nonexistent", "x"));
    EXPECT_EQ(answer_text(answer), "err: Connection error: Failed to connect");
}

TEST(FtpDialogue, PassiveReplyNamingAnotherHostSendsTheFileToTheServer)
{
    // The reply names 127.0.0.3, where a decoy listens; the server itself listens on the
    // same port of 127.0.0.1, the control connection's address. The file must reach the
    // server, and one line says that the named address was not used.
    int decoy = Server::make_listener("127.0.0.3", 0);
    ASSERT_GE(decoy, 0);
    sockaddr_in addr {};
    socklen_t len = sizeof addr;
    ::getsockname(decoy, reinterpret_cast<sockaddr*>(&addr), &len);
    unsigned port = ntohs(addr.sin_port);
    int data = Server::make_listener("127.0.0.1", static_cast<std::uint16_t>(port));
    if (data < 0) {
        ::close(decoy);
        GTEST_SKIP() << "127.0.0.1:" << port << " is taken";
    }
    Sandbox sandbox;
    write_file(sandbox.path() / "a.flac", pattern_bytes(5000, 3));
    Server server;
    server.script("PASV", Step { .reply = Server::pasv_reply("127,0,0,3", port), .listen_fd = data });
    ::testing::internal::CaptureStderr();
    auto answer = run_io(upload_file_ftp(context(), FtpLogin { "127.0.0.1", server.port(), "marrowdene", "1234" },
        (sandbox.path() / "a.flac").string(), "a.flac"));
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(answer_text(answer), "ok: Upload successful");
    EXPECT_EQ(server.files().at("a.flac"), pattern_bytes(5000, 3));
    EXPECT_EQ(err, "[FTP] PASV reply names 127.0.0.3; the data connection goes to the server's address 127.0.0.1\n");
    pollfd waiting { decoy, POLLIN, 0 };
    EXPECT_EQ(::poll(&waiting, 1, 0), 0) << "the decoy was connected to";
    ::close(decoy);
}

TEST(FtpDialogue, LocalPathThatIsNotARegularFileFailsToReadAfterTheLogIn)
{
    // Opening a FIFO waits for a writer and /dev/zero never ends: both must fail at once,
    // where a missing file fails.
    Sandbox sandbox;
    auto fifo = sandbox.path() / "pipe.flac";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directories(sandbox.path() / "folder.flac");
    fs::create_symlink(fifo, sandbox.path() / "link.flac");
    for (fs::path const& local :
        { fifo, fs::path("/dev/zero"), sandbox.path() / "folder.flac", sandbox.path() / "link.flac" }) {
        Server server;
        auto answer = run_io(upload_file_ftp(context(), FtpLogin { "127.0.0.1", server.port(), "marrowdene", "1234" },
                                 local.string(), "Artist/x.flac"),
            std::chrono::seconds(30));
        EXPECT_EQ(answer_text(answer), "err: Upload error: Failed to read local file") << local;
        EXPECT_EQ(server.lines(), concat({ kLogin, { "QUIT" } })) << local;
    }
}

TEST(FtpDialogue, UploadErrorWritesItsCauseOnStandardError)
{
    Sandbox sandbox;
    write_file(sandbox.path() / "a.flac", "abc");
    Server server;
    server.reply("STOR", "553 Could not create file.\r\n");
    ::testing::internal::CaptureStderr();
    auto answer = run_io(upload_file_ftp(context(), FtpLogin { "127.0.0.1", server.port(), "marrowdene", "1234" },
        (sandbox.path() / "a.flac").string(), "a.flac"));
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(answer_text(answer), "err: Upload error: Failed to upload file");
    EXPECT_EQ(err, "[FTP] Upload error: Failed to upload file: Invalid response: [553] Could not create file.\n");
}

// ---- MKD refusals -------------------------------------------------------------------------

TEST(FtpDialogue, RefusedMkdDrawsTheDiagnosticLineUnless550)
{
    struct Case {
        char const* reply;
        std::string diagnostic;
    } const cases[] = {
        { "550 Create directory operation failed.\r\n", "" },
        { "521 Not allowed.\r\n", "[FTP] mkdir failed for Artist: Invalid response: [521] Not allowed.\n" },
        // The rule looks at the reply's code, not at its text.
        { "553 error 550 inside\r\n", "[FTP] mkdir failed for Artist: Invalid response: [553] error 550 inside\n" },
        { "550-Exists\r\n521 is not the end\r\n550 Exists.\r\n", "" },
    };
    Sandbox sandbox;
    write_file(sandbox.path() / "x.flac", "x");
    for (auto const& c : cases) {
        Server server;
        server.reply("MKD", c.reply);
        ::testing::internal::CaptureStderr();
        auto answer = run_io(upload_file_ftp(context(), FtpLogin { "127.0.0.1", server.port(), "marrowdene", "1234" },
            (sandbox.path() / "x.flac").string(), "Artist/x.flac"));
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(answer_text(answer), "ok: Upload successful") << c.reply;
        EXPECT_EQ(err, c.diagnostic) << c.reply;
        EXPECT_EQ(server.lines(), concat({ kLogin, { "MKD Artist", "PASV", "STOR Artist/x.flac", "QUIT" } }));
    }
}

// ---- bounded waits --------------------------------------------------------------------------

using Limit = std::chrono::milliseconds FtpTimeouts::*;

// Limits of which only `short_ones` are short. The others are far longer than a test may run
// (run_io gives up after a minute), so a wait that ran against another step's limit, or
// against a deadline left over from an earlier step, would not end in time.
Context context_with_short(std::vector<Limit> const& short_ones)
{
    using namespace std::chrono;
    FtpTimeouts t {
        .connect = hours(1), .reply = hours(1), .data_connect = hours(1), .data_write = hours(1), .quit = hours(1)
    };
    for (auto limit : short_ones)
        t.*limit = milliseconds(300);
    return fixtures::test_context(nullptr, TimeLimits { .ftp = t });
}

TEST(FtpBounds, EachWaitRunsOutAfterItsOwnLimitWithItsStepsPhrase)
{
    Step const silent { .action = Server::Action::Silence };
    fixtures::FullListener full;
    ASSERT_TRUE(full.listening());
    struct Case {
        char const* name;
        std::vector<Limit> limits;
        std::vector<std::pair<std::string, Step>> script;
        std::string answer;
        std::vector<std::string> lines;
        std::size_t size = 1000;
        // Log in at the full listener instead of the server.
        bool connect_to_full = false;
    } const cases[] = {
        { "control connection never accepted", { &FtpTimeouts::connect }, {},
            "err: Connection error: Failed to connect", {}, 1000, true },
        { "no greeting", { &FtpTimeouts::reply }, { { "", silent } }, "err: Connection error: Failed to connect", {} },
        { "no reply to USER", { &FtpTimeouts::reply }, { { "USER", silent } }, "err: Connection error: Failed to login",
            { "USER marrowdene" } },
        { "no reply to TYPE", { &FtpTimeouts::reply }, { { "TYPE", silent } },
            "err: Connection error: Failed to set binary transfer mode", kLogin },
        { "no reply to PASV", { &FtpTimeouts::reply }, { { "PASV", silent } },
            "err: Upload error: Failed to upload file", concat({ kLogin, { "PASV", "QUIT" } }) },
        // STOR goes unanswered, so that QUIT is answered only once the server has read it.
        { "data connection never accepted", { &FtpTimeouts::data_connect },
            { { "PASV", { .reply = Server::pasv_reply("127,0,0,1", full.port()) } }, { "STOR", silent } },
            "err: Upload error: Failed to upload file", concat({ kLogin, { "PASV", "STOR f.bin", "QUIT" } }) },
        { "no final reply", { &FtpTimeouts::reply }, { { "STOR", { .reply = "150 Go.\r\n", .final_reply = "" } } },
            "err: Upload error: Failed to upload file", concat({ kLogin, { "PASV", "STOR f.bin", "QUIT" } }) },
        // This server reads no more lines once it stalls, so QUIT goes unanswered as well.
        { "data never read", { &FtpTimeouts::data_write, &FtpTimeouts::quit },
            { { "STOR", { .reply = "150 Go.\r\n", .stall_data = true } } }, "err: Upload error: Failed to upload file",
            concat({ kLogin, { "PASV", "STOR f.bin" } }), 64u << 20 },
        { "no reply to QUIT", { &FtpTimeouts::quit }, { { "QUIT", silent } }, "ok: Upload successful",
            concat({ kLogin, { "PASV", "STOR f.bin", "QUIT" } }) },
    };
    Sandbox sandbox;
    for (auto const& c : cases) {
        auto local = sandbox.path() / "f.bin";
        write_file(local, pattern_bytes(c.size, 7));
        Server server;
        for (auto const& [verb, step] : c.script)
            server.script(verb, step);
        auto port = c.connect_to_full ? full.port() : server.port();
        auto answer = run_io(upload_file_ftp(context_with_short(c.limits),
            FtpLogin { "127.0.0.1", port, "marrowdene", "1234" }, local.string(), "f.bin"));
        EXPECT_EQ(answer_text(answer), c.answer) << c.name;
        EXPECT_EQ(server.lines(), c.lines) << c.name;
    }
}

TEST(FtpBounds, UnresolvableHostFailsToConnect)
{
    auto answer = run_io(upload_file_ftp(context_with_short({ &FtpTimeouts::connect }),
        FtpLogin { "no-such-host.invalid", 2121, "marrowdene", "1234" }, "/nonexistent", "x"));
    EXPECT_EQ(answer_text(answer), "err: Connection error: Failed to connect");
}

// The time the FTP sessions' thread has run so far, and the time it has waited, ready,
// for a processor (from the scheduler's own counters; zero where they are not kept).
struct ThreadTimes {
    std::chrono::nanoseconds ran;
    std::chrono::nanoseconds waited_to_run;
};

ThreadTimes ftp_thread_times()
{
    auto answer = run_io(on_io_thread(context(), []() -> asio::awaitable<Result<std::string>> {
        timespec t {};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        long long waited = 0, ran = 0;
        if (std::FILE* f = std::fopen("/proc/thread-self/schedstat", "r")) {
            if (std::fscanf(f, "%lld %lld", &ran, &waited) != 2)
                waited = 0;
            std::fclose(f);
        }
        co_return std::to_string(std::int64_t { t.tv_sec } * 1'000'000'000 + t.tv_nsec) + " " + std::to_string(waited);
    }()));
    auto space = answer.value().find(' ');
    return { std::chrono::nanoseconds(std::stoll(answer->substr(0, space))),
        std::chrono::nanoseconds(std::stoll(answer->substr(space + 1))) };
}

TEST(FtpReplyWait, RepliesDrippedByteByByteLeaveTheThreadMostlyAsleep)
{
    // Every byte comes well within the spin window of the one before it, so a wait that
    // spun anew after each byte would keep the thread busy for as long as the replies drip.
    using namespace std::chrono_literals;
    std::string greeting;
    while (greeting.size() < 4000)
        greeting += "220-a greeting line, dripped one byte at a time\r\n";
    greeting += "220 ready\r\n";
    Server server;
    server.script("", Step { .reply = greeting, .drip = 30us });
    server.script("USER", Step { .reply = "331 Please specify the password.\r\n", .drip = 30us });
    server.script("PASS", Step { .reply = "230 Login successful.\r\n", .drip = 30us });
    server.script("TYPE", Step { .reply = "200 Switching to Binary mode.\r\n", .drip = 30us });
    Sandbox sandbox;
    write_file(sandbox.path() / "a.flac", "abc");

    auto before = ftp_thread_times();
    auto wall_before = std::chrono::steady_clock::now();
    auto answer = run_io(upload_file_ftp(context(), FtpLogin { "127.0.0.1", server.port(), "marrowdene", "1234" },
        (sandbox.path() / "a.flac").string(), "a.flac"));
    auto wall = std::chrono::steady_clock::now() - wall_before;
    auto after = ftp_thread_times();
    EXPECT_EQ(answer_text(answer), "ok: Upload successful");
    // On a busy machine the thread also waits for a processor; that time is no time it
    // could have spun, so it does not count.
    auto cpu = after.ran - before.ran;
    wall -= after.waited_to_run - before.waited_to_run;
    EXPECT_LT(cpu * 2, wall) << "cpu " << std::chrono::duration_cast<std::chrono::microseconds>(cpu).count()
                             << " us of " << std::chrono::duration_cast<std::chrono::microseconds>(wall).count()
                             << " us";
}

// ---- the upload engine ----------------------------------------------------------------------

// Connects, runs the engine, quits; the engine's status is the result.
asio::awaitable<FtpStatus> upload_tree_session(
    std::uint16_t port, AppHandle app, fs::path local, std::string remote, std::optional<std::string> label)
{
    auto ctx = context(std::move(app));
    FtpClient client(FtpLogin { "127.0.0.1", port, "marrowdene", "1234" }, ctx.limits.ftp);
    auto connected = co_await client.connect();
    if (!connected)
        co_return connected;
    auto status = co_await ftp_upload_tree(client, ctx, local, remote, label);
    co_await client.disconnect();
    co_return status;
}

std::string status_text(FtpStatus const& s) { return s ? "ok" : s.error().phrase; }

// Makes the entries of `folder` so that the file system lists them in the given order;
// false when this file system's order cannot be steered by creation order.
bool create_in_listing_order(
    fs::path const& folder, std::vector<std::pair<std::string, std::function<void(fs::path)>>> const& entries)
{
    auto listed = [&] {
        std::vector<std::string> names;
        for (auto const& e : fs::directory_iterator(folder))
            names.push_back(e.path().filename());
        return names;
    };
    std::vector<std::string> wanted;
    for (auto const& [name, make] : entries)
        wanted.push_back(name);
    for (bool reversed : { false, true }) {
        fs::remove_all(folder);
        fs::create_directories(folder);
        auto order = entries;
        if (reversed)
            std::reverse(order.begin(), order.end());
        for (auto const& [name, make] : order)
            make(folder / name);
        if (listed() == wanted)
            return true;
    }
    return false;
}

TEST(FtpUploadTree, WorkedExampleEventForEventAndLineForLine)
{
    // tmpfs lists entries by creation, so the example's listing order can be made there.
    fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    fs::path root = base / ("kestrum-worked-example-" + std::to_string(::getpid()));
    auto file_of
        = [](std::size_t size, unsigned seed) { return [=](fs::path p) { write_file(p, pattern_bytes(size, seed)); }; };
    bool ordered = create_in_listing_order(root,
        { { "01.flac", file_of(100000, 1) },
            { "CD2", [](fs::path p) { write_file(p / "02.flac", pattern_bytes(100000, 2)); } },
            { "cover.jpg", file_of(10000, 3) }, { "notes.txt", file_of(50, 4) } });
    if (!ordered) {
        fs::remove_all(root);
        GTEST_SKIP() << "cannot steer the listing order of " << base;
    }

    Timeline timeline;
    Server server(&timeline);
    auto app = std::make_shared<RecordingApp>(&timeline);
    auto status = run_io(upload_tree_session(server.port(), app, root, "Artist/Album", "Artist/Album"));
    fs::remove_all(root);
    EXPECT_EQ(status_text(status), "ok");

    auto ev = [](std::string file, std::uint64_t t, std::uint64_t total) { return event_entry(file, t, total); };
    std::string const r = "Artist/Album";
    std::vector<std::string> const expected = {
        "> USER marrowdene",
        "> PASS 1234",
        "> TYPE I", //
        "> MKD Artist/Album", //
        ev(r, 0, 210000), //
        ev(r, 65536, 210000),
        ev("01.flac", 65536, 100000), //
        ev(r, 100000, 210000),
        ev("01.flac", 100000, 100000), //
        ev("01.flac", 100000, 100000), //
        "> MKD Artist",
        "> MKD Artist/Album",
        "> PASV",
        "> STOR Artist/Album/01.flac", //
        "> MKD Artist/Album/CD2", //
        ev(r, 110000, 210000),
        ev("cover.jpg", 10000, 10000), //
        ev("cover.jpg", 10000, 10000), //
        "> MKD Artist",
        "> MKD Artist/Album",
        "> PASV",
        "> STOR Artist/Album/cover.jpg", //
        ev(r, 175536, 210000),
        ev("02.flac", 65536, 100000), //
        ev(r, 210000, 210000),
        ev("02.flac", 100000, 100000), //
        ev("02.flac", 100000, 100000), //
        "> MKD Artist",
        "> MKD Artist/Album",
        "> MKD Artist/Album/CD2",
        "> PASV",
        "> STOR Artist/Album/CD2/02.flac", //
        ev(r, 210000, 210000), //
        "> QUIT",
    };
    EXPECT_EQ(timeline.entries(), expected);
    auto files = server.files();
    EXPECT_EQ(files.size(), 3u);
    EXPECT_EQ(files["Artist/Album/01.flac"], pattern_bytes(100000, 1));
    EXPECT_EQ(files["Artist/Album/CD2/02.flac"], pattern_bytes(100000, 2));
    EXPECT_EQ(files["Artist/Album/cover.jpg"], pattern_bytes(10000, 3));
    for (auto const& name : app->names())
        EXPECT_EQ(name, "upload-progress");
    EXPECT_EQ(app->payloads().front(),
        R"({"file":"Artist/Album","progress":0.0,"total_bytes":210000,"transferred_bytes":0})");
}

struct TreeCase {
    char const* name;
    std::function<void(fs::path)> make;
    std::optional<std::string> label = "R/A";
    std::string status = "ok";
    std::vector<std::string> timeline;
};

TEST(FtpUploadTree, SmallTreesAndTheirEdges)
{
    auto ev = [](std::string file, std::uint64_t t, std::uint64_t total) { return event_entry(file, t, total); };
    TreeCase const cases[] = {
        { .name = "empty folder",
            .make = [](fs::path) {},
            .timeline = { "> MKD R/A", ev("R/A", 0, 0), ev("R/A", 0, 0) } },
        { .name = "folders without upload files still get their MKD",
            .make = [](fs::path p) { write_file(p / "sub" / "notes.txt", "x"); },
            .timeline = { "> MKD R/A", ev("R/A", 0, 0), "> MKD R/A/sub", ev("R/A", 0, 0) } },
        { .name = "a file of 0 bytes",
            .make = [](fs::path p) { write_file(p / "z.flac", ""); },
            .timeline = { "> MKD R/A", ev("R/A", 0, 0), ev("z.flac", 0, 0), "> MKD R", "> MKD R/A", "> PASV",
                "> STOR R/A/z.flac", ev("R/A", 0, 0) } },
        { .name = "a file of exactly 65,536 bytes",
            .make = [](fs::path p) { write_file(p / "f.flac", pattern_bytes(65536, 5)); },
            .timeline = { "> MKD R/A", ev("R/A", 0, 65536), ev("R/A", 65536, 65536), ev("f.flac", 65536, 65536),
                ev("f.flac", 65536, 65536), "> MKD R", "> MKD R/A", "> PASV", "> STOR R/A/f.flac",
                ev("R/A", 65536, 65536) } },
        { .name = "no label: the remote folder labels the release",
            .make = [](fs::path) {},
            .label = std::nullopt,
            .timeline = { "> MKD R/A", ev("R/A", 0, 0), ev("R/A", 0, 0) } },
        { .name = "an empty label is a label",
            .make = [](fs::path) {},
            .label = "",
            .timeline = { "> MKD R/A", ev("", 0, 0), ev("", 0, 0) } },
        { .name = "a name that is not text, anywhere in the tree, ends the run before anything is sent",
            .make =
                [](fs::path p) {
                    write_file(p / "01.flac", "first");
                    write_file(p / "CD2" / "02 Caf\xe9.mp3", "x");
                },
            .status = "Invalid file name",
            .timeline = {} },
        { .name = "also one that would not be sent",
            .make = [](fs::path p) { write_file(p / "\xff\xfe.txt", "x"); },
            .status = "Invalid file name",
            .timeline = {} },
        { .name = "a folder that cannot be listed",
            .make = [](fs::path p) { fs::remove_all(p); },
            .status = "Failed to read directory",
            .timeline = {} },
        { .name = "a link to a file is stored with its target's bytes; a dangling link is passed over",
            .make =
                [](fs::path p) {
                    write_file(p.parent_path() / "outside.flac", "target");
                    fs::create_symlink(p.parent_path() / "outside.flac", p / "l.flac");
                    fs::create_symlink(p / "gone.flac", p / "dangling.flac");
                },
            .timeline = { "> MKD R/A", ev("R/A", 0, 6), ev("R/A", 6, 6), ev("l.flac", 6, 6), ev("l.flac", 6, 6),
                "> MKD R", "> MKD R/A", "> PASV", "> STOR R/A/l.flac", ev("R/A", 6, 6) } },
        { .name = "a link back to an ancestor is not walked",
            .make =
                [](fs::path p) {
                    fs::create_directories(p / "sub");
                    fs::create_directory_symlink("..", p / "sub" / "up");
                },
            .timeline = { "> MKD R/A", ev("R/A", 0, 0), "> MKD R/A/sub", ev("R/A", 0, 0) } },
    };
    for (auto const& c : cases) {
        Sandbox sandbox;
        auto root = sandbox.path() / "tree";
        fs::create_directories(root);
        c.make(root);
        Timeline timeline;
        Server server(&timeline);
        auto app = std::make_shared<RecordingApp>(&timeline);
        auto status = run_io(upload_tree_session(server.port(), app, root, "R/A", c.label));
        EXPECT_EQ(status_text(status), c.status) << c.name;
        auto entries = timeline.entries();
        // The log-in and QUIT frame every run.
        ASSERT_GE(entries.size(), 4u) << c.name;
        EXPECT_EQ(std::vector(entries.begin(), entries.begin() + 3),
            (std::vector<std::string> { "> USER marrowdene", "> PASS 1234", "> TYPE I" }))
            << c.name;
        EXPECT_EQ(entries.back(), "> QUIT") << c.name;
        EXPECT_EQ(std::vector(entries.begin() + 3, entries.end() - 1), c.timeline) << c.name;
    }
}

TEST(FtpUploadTree, ChainsOfLinksStoreEachFileOnce)
{
    Sandbox sandbox;
    auto dag = fixtures::make_link_dag(sandbox.path(), 4, 6);
    Timeline timeline;
    Server server(&timeline);
    auto app = std::make_shared<RecordingApp>(&timeline);
    auto status = run_io(upload_tree_session(server.port(), app, dag.root, "R/A", "R/A"));
    EXPECT_EQ(status_text(status), "ok");
    std::multiset<std::string> stored;
    for (auto const& [path, bytes] : server.files())
        stored.insert(fs::path(path).filename().string());
    EXPECT_EQ(stored, dag.names);
    auto entries = timeline.entries();
    ASSERT_GE(entries.size(), 2u);
    EXPECT_EQ(entries[entries.size() - 2], event_entry("R/A", dag.total, dag.total));
}

// A file whose length the file system does not know (/proc counts 0) is sent whole; the
// release's figures follow what is read, never run backwards and end at the whole.
TEST(FtpUploadTree, AFileLongerThanCountedMovesTheTotalNotTheFigureBack)
{
    Sandbox sandbox;
    auto root = sandbox.path() / "tree";
    write_file(root / "a.flac", pattern_bytes(100000, 1));
    fs::create_symlink("/proc/version", root / "status.flac");
    write_file(root / "z.flac", pattern_bytes(3000, 2));
    Timeline timeline;
    Server server(&timeline);
    auto app = std::make_shared<RecordingApp>(&timeline);
    auto status = run_io(upload_tree_session(server.port(), app, root, "R/A", "R/A"));
    ASSERT_EQ(status_text(status), "ok");
    auto sent = server.files()["R/A/status.flac"].size();
    ASSERT_GT(sent, 0u);

    double last = 0.0;
    std::uint64_t total = 0;
    std::size_t release_events = 0;
    for (auto const& payload : app->payloads()) {
        auto event = nlohmann::json::parse(payload);
        if (event["file"] != "R/A")
            continue;
        ++release_events;
        double progress = event["progress"];
        EXPECT_GE(progress, last) << payload;
        EXPECT_LE(event["transferred_bytes"], event["total_bytes"]) << payload;
        last = progress;
        total = event["total_bytes"];
    }
    EXPECT_GE(release_events, 3u);
    EXPECT_EQ(last, 1.0);
    EXPECT_EQ(total, 103000 + sent);
}

TEST(FtpUploadTree, FilesReadAheadOfTheirTurnStillReportEachEventInItsPlace)
{
    // The later files of a folder are read while the earlier ones are stored; their
    // release-level figures must still count every file before them as stored.
    Sandbox sandbox;
    auto root = sandbox.path() / "tree";
    for (unsigned i = 0; i < 4; ++i)
        write_file(root / fmt::format("t{}.flac", i), pattern_bytes(70000, i));
    std::vector<std::string> order;
    for (auto const& e : fs::directory_iterator(root))
        order.push_back(e.path().filename());

    Timeline timeline;
    Server server(&timeline);
    auto app = std::make_shared<RecordingApp>(&timeline);
    auto status = run_io(upload_tree_session(server.port(), app, root, "R/A", "R/A"));
    EXPECT_EQ(status_text(status), "ok");

    auto ev = [](std::string file, std::uint64_t t, std::uint64_t total) { return event_entry(file, t, total); };
    std::uint64_t const total = 4 * 70000;
    std::vector<std::string> expected
        = { "> USER marrowdene", "> PASS 1234", "> TYPE I", "> MKD R/A", ev("R/A", 0, total) };
    std::uint64_t done = 0;
    for (auto const& name : order) {
        for (auto const& line : { ev("R/A", done + 65536, total), ev(name, 65536, 70000),
                 ev("R/A", done + 70000, total), ev(name, 70000, 70000), ev(name, 70000, 70000), std::string("> MKD R"),
                 std::string("> MKD R/A"), std::string("> PASV"), "> STOR R/A/" + name })
            expected.push_back(line);
        done += 70000;
    }
    expected.push_back(ev("R/A", total, total));
    expected.push_back("> QUIT");
    EXPECT_EQ(timeline.entries(), expected);
    for (unsigned i = 0; i < 4; ++i)
        EXPECT_EQ(server.files()["R/A/t" + std::to_string(i) + ".flac"], pattern_bytes(70000, i));
}

TEST(FtpUploadTree, NotConnectedSendsNothingAndEmitsNothing)
{
    Sandbox sandbox;
    auto app = std::make_shared<RecordingApp>();
    FtpClient client(FtpLogin { "127.0.0.1", 1, "marrowdene", "1234" }, FtpTimeouts {});
    auto status = run_io(ftp_upload_tree(client, context(app), sandbox.path(), "R/A", std::nullopt));
    EXPECT_EQ(status_text(status), "Not connected");
    EXPECT_TRUE(app->events().empty());
    auto dirs = run_io(client.ensure_remote_dirs("a/b/c"));
    EXPECT_EQ(status_text(dirs), "Not connected");
}

TEST(FtpUploadTree, LargeFileIsStreamedWithAllItsReadEventsFirst)
{
    // Read once for the events, then again while sent.
    std::size_t const size = (8u << 20) + 3 * 65536;
    Sandbox sandbox;
    auto root = sandbox.path() / "tree";
    write_file(root / "big.flac", pattern_bytes(size, 9));
    Timeline timeline;
    Server server(&timeline);
    auto app = std::make_shared<RecordingApp>(&timeline);
    auto status = run_io(upload_tree_session(server.port(), app, root, "R/A", std::nullopt));
    EXPECT_EQ(status_text(status), "ok");
    EXPECT_EQ(server.files()["R/A/big.flac"], pattern_bytes(size, 9));

    auto entries = timeline.entries();
    auto stor = std::find(entries.begin(), entries.end(), "> STOR R/A/big.flac");
    ASSERT_NE(stor, entries.end());
    auto full = event_entry("big.flac", size, size);
    // Both the last throttled event and the 100 % event go out before the MKD chain.
    auto first_full = std::find(entries.begin(), entries.end(), full);
    ASSERT_NE(first_full, entries.end());
    EXPECT_EQ(*(first_full + 1), full);
    EXPECT_EQ(*(first_full + 2), "> MKD R");
    std::size_t file_events = std::count_if(
        entries.begin(), entries.end(), [](std::string const& e) { return e.starts_with("(big.flac,"); });
    // One per read (each moves the figure by 65,536) and the 100 % event.
    EXPECT_EQ(file_events, size / 65536 + 1);
}

}

// ---- the folder and archive commands: when QUIT goes out ------------------------------------

bool has_quit(std::vector<std::string> const& lines) { return std::ranges::count(lines, "QUIT") > 0; }

TEST(FtpCommands, OneReleaseFailureQuitsButAFailedReleaseOfTwoDoesNot)
{
    Sandbox sandbox;
    auto app = std::make_shared<RecordingApp>();
    write_file(sandbox.path() / "Band/Record/01.flac", pattern_bytes(500, 1));
    write_file(sandbox.path() / "Artist/First/01.flac", pattern_bytes(500, 2));
    write_file(sandbox.path() / "Artist/Second/01.flac", pattern_bytes(500, 3));

    {
        Server server;
        server.reply("STOR", "553 Could not create file.\r\n");
        auto answer = run_io(upload_directory_ftp(context(app),
            FtpLogin { "127.0.0.1", server.port(), "marrowdene", "1234" }, (sandbox.path() / "Band/Record").string()));
        EXPECT_EQ(answer_text(answer), "err: Upload error: Failed to upload file");
        EXPECT_EQ(server.lines().back(), "QUIT");
    }
    {
        Server server;
        server.reply("STOR", "553 Could not create file.\r\n");
        auto answer = run_io(upload_directory_ftp(context(app),
            FtpLogin { "127.0.0.1", server.port(), "marrowdene", "1234" }, (sandbox.path() / "Artist").string()));
        EXPECT_THAT(answer_text(answer),
            ::testing::MatchesRegex(R"(err: Upload error \(Artist/(First|Second)\): Failed to upload file)"));
        auto lines = server.lines();
        EXPECT_FALSE(has_quit(lines));
        // The release after the failed one is never begun.
        std::string failed = answer_text(answer).find("First") != std::string::npos ? "First" : "Second";
        std::string other = failed == "First" ? "Second" : "First";
        EXPECT_EQ(std::ranges::count(lines, "MKD Artist/" + other), 0);
    }
}

TEST(FtpCommands, ArchiveWhoseReleasesAreAllOnTheDeviceStillLogsInAndQuits)
{
    Sandbox sandbox;
    write_file(sandbox.path() / "content/First/01.flac", pattern_bytes(500, 4));
    write_file(sandbox.path() / "content/Second/01.flac", pattern_bytes(500, 5));
    auto zip = sandbox.path() / "Band - Live.zip";
    fixtures::make_zip(zip, sandbox.path() / "content");
    Server server;
    auto app = std::make_shared<RecordingApp>();
    auto answer = run_io(upload_zip_ftp(context(app), FtpLogin { "127.0.0.1", server.port(), "marrowdene", "1234" },
        zip.string(), std::vector<prepare::SkipRelease> { { "Band", "First" }, { "band", "second" } }));
    EXPECT_EQ(answer_text(answer), "ok: Upload successful");
    EXPECT_EQ(server.lines(), concat({ kLogin, { "QUIT" } }));
    EXPECT_TRUE(app->events().empty());

    // A refused log-in: no QUIT, and nothing after the refusal.
    Server refusing;
    refusing.reply("PASS", "530 Login incorrect.\r\n");
    answer = run_io(upload_zip_ftp(
        context(app), FtpLogin { "127.0.0.1", refusing.port(), "marrowdene", "0000" }, zip.string(), std::nullopt));
    EXPECT_EQ(answer_text(answer), "err: Connection error: Failed to login");
    EXPECT_EQ(refusing.lines(), (std::vector<std::string> { "USER marrowdene", "PASS 0000" }));
}
