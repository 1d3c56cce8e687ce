// The FTP folder and archive commands, run through the headless runner against a real
// vsftpd on loopback: what lands on the server, what is skipped, and that the temporary
// folder is gone after every outcome.

#include "base/tempdir.hpp"
#include "fixtures/command_runner.hpp"
#include "fixtures/ftp_test_support.hpp"
#include "fixtures/vsftpd_server.hpp"
#include "fixtures/zip_fixtures.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace {

using namespace kestrum;
namespace fs = std::filesystem;
using fixtures::make_zip;
using fixtures::pattern_bytes;
using fixtures::write_file;

// Every regular file below `root`, by its path relative to it, with its bytes.
std::map<std::string, std::string> tree_of(fs::path const& root)
{
    std::map<std::string, std::string> files;
    if (!fs::exists(root))
        return files;
    for (auto const& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file())
            files[fs::relative(e.path(), root).string()] = fixtures::read_file(e.path());
    return files;
}

class FtpUploadAgainstVsftpd : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (auto why = fixtures::VsftpdServer::unavailable(); !why.empty())
            GTEST_SKIP() << why;
        sandbox_.emplace(std::move(*TempDir::create()));
        // Gives the sandbox mode 0755, so users other than its owner may read and traverse it.
        fs::permissions(base(), fs::perms(0755));
        fs::create_directories(tmpdir());
        fs::create_directories(local());
        // The server is started only after the sandbox exists, with its files under base/vsftpd
        // and its upload root under base/device.
        server_.emplace(base() / "vsftpd", base() / "device");
        if (!server_->running())
            GTEST_SKIP() << "vsftpd did not start";
    }

    // Each test gets its own sandbox, so tmpdir, local and the device root never carry files over
    // from another test.
    fs::path base() const { return sandbox_->path(); }
    // The command's TMPDIR: its temporary folders are made here and must be gone after it.
    fs::path tmpdir() const { return base() / "tmp"; }
    fs::path local() const { return base() / "local"; }
    // The server's root is where uploads land, and tree_of reads it back for comparison.
    fs::path device() const { return server_->root(); }

    // Builds only the login members without braces, so callers append their own keys. Port 0 means
    // the running server's port. A non-zero port or another user name lets a case aim at a closed
    // port or a refused account.
    std::string login(std::uint16_t port = 0, std::string user = fixtures::VsftpdServer::kUser) const
    {
        return R"("host":"127.0.0.1","port":)" + std::to_string(port ? port : server_->port()) + R"(,"username":")"
            + user + R"(","password":"1234","ssl":false)";
    }

    // Wraps the members in braces to make a JSON object and runs the named command with tmpdir and
    // the sandbox base.
    fixtures::CommandRun run(std::string const& name, std::string const& args) const
    {
        return fixtures::run_command(name, "{" + args + "}", tmpdir(), base());
    }

    // True once the command has left no entry behind in its TMPDIR.
    bool tmpdir_empty() const { return fs::is_empty(tmpdir()); }

    // An empty upload folder that the server's user may write to.
    void reset_device() const
    {
        // Removing and recreating the root gives each case an empty upload folder.
        fs::remove_all(device());
        fs::create_directories(device());
        passwd const* user = ::getpwnam(fixtures::VsftpdServer::kUser);
        // Hands the root to the server's account; the return code is not checked.
        [[maybe_unused]] int rc = ::chown(device().c_str(), user->pw_uid, user->pw_gid);
    }

    std::optional<TempDir> sandbox_;
    std::optional<fixtures::VsftpdServer> server_;
};

TEST_F(FtpUploadAgainstVsftpd, FoldersLandAsArtistReleaseTreesWithIdenticalBytes)
{
    // local holds the files written under local(). dir is the folder, relative to local(), that is
    // passed as localDir. landed is the exact tree expected on the server.
    struct Case {
        char const* name;
        std::map<std::string, std::string> local;
        char const* dir;
        std::map<std::string, std::string> landed;
    };
    // Each buffer has its own length and seed, so a swapped or truncated file shows up as a byte
    // mismatch.
    auto a = pattern_bytes(150000, 1), b = pattern_bytes(70000, 2), c = pattern_bytes(3000, 3);
    // Inputs and results differ by case. In the first case notes.txt is missing from landed, so it
    // must not be sent. In the last case, "Solo - Debut" lands as Solo/Debut.
    Case const cases[] = {
        { "two_level: the folder's own name is the artist",
            { { "Some Artist/First/01.flac", a }, { "Some Artist/First/notes.txt", "x" },
                { "Some Artist/Second/CD1/02.mp3", b }, { "Some Artist/Second/cover.jpg", c } },
            "Some Artist",
            { { "Some Artist/First/01.flac", a }, { "Some Artist/Second/CD1/02.mp3", b },
                { "Some Artist/Second/cover.jpg", c } } },
        { "album_level: the parent's name is the artist",
            { { "Band/Record/01.flac", a }, { "Band/Record/sub/02.ogg", b } }, "Band/Record",
            { { "Band/Record/01.flac", a }, { "Band/Record/sub/02.ogg", b } } },
        { "single_level: the name splits at \" - \"", { { "Solo - Debut/01.flac", a } }, "Solo - Debut",
            { { "Solo/Debut/01.flac", a } } },
    };
    for (auto const& c : cases) {
        // Both sides are cleared before each case, so files from an earlier case cannot satisfy a
        // later one.
        fs::remove_all(local());
        reset_device();
        for (auto const& [path, bytes] : c.local)
            write_file(local() / path, bytes);
        auto r = run("upload_directory_ftp",
            login() + R"(,"localDir":")" + (local() / c.dir).string() + R"(","remoteBase":"has no effect")");
        EXPECT_EQ(r.answer, R"(ok "Upload successful")") << c.name << "\n" << r.err;
        EXPECT_EQ(tree_of(device()), c.landed) << c.name;
        EXPECT_THAT(r.err, ::testing::HasSubstr("Upload starting: path=" + (local() / c.dir).string())) << c.name;
        EXPECT_FALSE(r.events.empty()) << c.name;
    }
}

TEST_F(FtpUploadAgainstVsftpd, ArchiveOfTwoReleasesLandsAndLeavesNoTemporaryFolder)
{
    auto a = pattern_bytes(200000, 4), b = pattern_bytes(1000, 5), c = pattern_bytes(65536, 6);
    write_file(local() / "content/First/01.flac", a);
    write_file(local() / "content/Second/02.flac", b);
    write_file(local() / "content/Second/art/cover.png", c);
    auto zip = local() / "Band - Live.zip";
    make_zip(zip, local() / "content");

    // No skip list is given here, so every release in the archive is sent.
    auto r = run("upload_zip_ftp", login() + R"(,"zipPath":")" + zip.string() + R"(")");
    EXPECT_EQ(r.answer, R"(ok "Upload successful")") << r.err;
    std::map<std::string, std::string> const landed
        = { { "Band/First/01.flac", a }, { "Band/Second/02.flac", b }, { "Band/Second/art/cover.png", c } };
    EXPECT_EQ(tree_of(device()), landed);
    EXPECT_THAT(r.err, ::testing::HasSubstr("ZIP chosen for transfer: " + zip.string()));
    EXPECT_THAT(r.err, ::testing::HasSubstr("ZIP structure: two_level"));
    EXPECT_THAT(r.events, ::testing::Contains(::testing::HasSubstr(R"("file":"Band/First")")));
    // The archive is unpacked into a temporary folder under TMPDIR, which must be gone after
    // success.
    EXPECT_TRUE(tmpdir_empty());
}

TEST_F(FtpUploadAgainstVsftpd, ReleasesOnTheDeviceAreSkippedWithTheirLine)
{
    write_file(local() / "content/First/01.flac", pattern_bytes(1000, 7));
    write_file(local() / "content/Second/02.flac", pattern_bytes(1000, 8));
    auto two_level = local() / "Band - Live.zip";
    make_zip(two_level, local() / "content");
    // Letter case and white space at either end do not count; other keys are ignored.
    auto r = run("upload_zip_ftp",
        login() + R"(,"zipPath":")" + two_level.string()
            + R"(","skipReleases":[{"id":"7","artist":"  band ","release":"FIRST"}])");
    EXPECT_EQ(r.answer, R"(ok "Upload successful")") << r.err;
    EXPECT_THAT(r.err, ::testing::HasSubstr("ZIP two_level skip: Band / First"));
    auto landed = tree_of(device());
    EXPECT_EQ(landed.count("Band/First/01.flac"), 0u);
    EXPECT_EQ(landed.count("Band/Second/02.flac"), 1u);
    // Checked apart from the tree because tree_of lists only regular files, so an empty Band/First
    // folder would pass unseen.
    EXPECT_FALSE(fs::exists(device() / "Band" / "First"));
    // No progress event may mention the skipped release.
    for (auto const& e : r.events)
        EXPECT_THAT(e, ::testing::Not(::testing::HasSubstr("First")));

    // Every release on the device: still a log-in and QUIT, and success with nothing sent.
    fs::remove_all(local() / "content");
    // A single file at the archive's top level makes it album_level, so artist and release come
    // from the name "Solo - Debut".
    write_file(local() / "content/01.flac", pattern_bytes(1000, 9));
    auto album = local() / "Solo - Debut.zip";
    make_zip(album, local() / "content");
    // The array form [artist, release] is the second accepted shape for a skip entry.
    r = run("upload_zip_ftp", login() + R"(,"zipPath":")" + album.string() + R"(","skipReleases":[["Solo","Debut"]])");
    EXPECT_EQ(r.answer, R"(ok "Upload successful")") << r.err;
    EXPECT_THAT(r.err, ::testing::HasSubstr("ZIP album_level skip: Solo / Debut"));
    EXPECT_FALSE(fs::exists(device() / "Solo"));
    // Nothing was sent, so no progress event is emitted even though the answer is success.
    EXPECT_TRUE(r.events.empty());
    EXPECT_TRUE(tmpdir_empty());
}

TEST_F(FtpUploadAgainstVsftpd, InfoZipNamesLandAndAreSkippedAsTheyWereTyped)
{
    // Info-ZIP stores the release folder's UTF-8 name without the UTF-8 flag.
    auto zip = kestrum::fixtures::ZipFixtures::dir() / "releases" / "Nordlys.zip";
    // The expected release name, written as UTF-8 escapes, must come through unchanged in paths,
    // events and log lines.
    std::string const release = "\u00dcn\u00ef Album";
    auto r = run("upload_zip_ftp", login() + R"(,"zipPath":")" + zip.string() + R"(")");
    EXPECT_EQ(r.answer, R"(ok "Upload successful")") << r.err;
    std::map<std::string, std::string> const landed
        = { { "Nordlys/" + release + "/01.mp3", std::string("\xff\xfb\x90\x00", 4) + std::string(400, '\0') } };
    EXPECT_EQ(tree_of(device()), landed);
    EXPECT_THAT(r.events, ::testing::Contains(::testing::HasSubstr(R"("file":"Nordlys/)" + release + R"(")")));

    // The device's own list names the release the same way, so the skip test matches it.
    reset_device();
    r = run("upload_zip_ftp",
        login() + R"(,"zipPath":")" + zip.string() + R"(","skipReleases":[["Nordlys",")" + release + R"("]])");
    EXPECT_EQ(r.answer, R"(ok "Upload successful")") << r.err;
    EXPECT_THAT(r.err, ::testing::HasSubstr("ZIP two_level skip: Nordlys / " + release));
    EXPECT_TRUE(tree_of(device()).empty());
    EXPECT_TRUE(tmpdir_empty());
}

TEST_F(FtpUploadAgainstVsftpd, EveryFailureAnswersItsTextAndRemovesTheTemporaryFolder)
{
    write_file(local() / "album/01.flac", pattern_bytes(1000, 10));
    auto album_zip = local() / "Artist - Album.zip";
    make_zip(album_zip, local() / "album");
    write_file(local() / "two/First/01.flac", pattern_bytes(1000, 11));
    write_file(local() / "two/Second/01.flac", pattern_bytes(1000, 12));
    auto two_zip = local() / "Band - Live.zip";
    make_zip(two_zip, local() / "two");
    auto damaged = local() / "damaged.zip";
    write_file(damaged, "this is not an archive");
    fixtures::ClosedPort closed;
    // The port is kept while closed stays in scope, for the case that expects a failed connection.
    std::uint16_t closed_port = closed.port();

    struct Case {
        char const* name;
        std::string args;
        std::string answer;
        // A plain file on the server where the artist folder should go makes every store fail.
        std::optional<std::string> blocking_file;
    };
    auto zip_args = [&](fs::path const& zip, std::string login_part) {
        return login_part + R"(,"zipPath":")" + zip.string() + R"(")";
    };
    Case const cases[] = {
        { "not a file", zip_args(local(), login()), R"(err "ZIP path is not a file")" },
        { "damaged archive", zip_args(damaged, login()), "" },
        { "nothing listens", zip_args(album_zip, login(closed_port)), R"(err "Connection error: Failed to connect")" },
        { "log-in refused", zip_args(album_zip, login(0, "no-such-user-kestrum")),
            R"(err "Connection error: Failed to login")" },
        { "the one release fails", zip_args(album_zip, login()), R"(err "Upload error: Failed to upload file")",
            "Artist" },
        { "a release of two fails", zip_args(two_zip, login()), "two_level", "Band" },
    };
    for (auto const& c : cases) {
        reset_device();
        // Only the last two cases put a plain file in the way, after the device has been reset.
        if (c.blocking_file)
            write_file(device() / *c.blocking_file, "in the way");
        auto r = run("upload_zip_ftp", c.args);
        if (c.answer.empty()) {
            EXPECT_THAT(r.answer, ::testing::StartsWith("err ")) << c.name;
            EXPECT_THAT(r.answer, ::testing::Not(::testing::HasSubstr("Connection error"))) << c.name;
        } else if (c.answer == "two_level") {
            EXPECT_THAT(r.answer,
                ::testing::MatchesRegex(R"(err "Upload error \(Band/(First|Second)\): Failed to upload file")"))
                << c.name;
        } else {
            EXPECT_EQ(r.answer, c.answer) << c.name << "\n" << r.err;
        }
        // Checked after every outcome, including failures before the archive is opened.
        EXPECT_TRUE(tmpdir_empty()) << c.name;
    }

    auto not_a_folder
        = run("upload_directory_ftp", login() + R"(,"localDir":")" + damaged.string() + R"(","remoteBase":"x")");
    EXPECT_EQ(not_a_folder.answer, R"(err "Path is not a directory")");
    EXPECT_THAT(not_a_folder.err, ::testing::Not(::testing::HasSubstr("Upload starting")));
}

}
