// Archive previews and the archive size through kestrum-command, the real command table,
// with TMPDIR pointed at a folder of the test's own so that leftovers can be seen.

#include "base/tempdir.hpp"
#include "fixtures/command_runner.hpp"
#include "fixtures/ftp_test_support.hpp"
#include "fixtures/sandbox.hpp"
#include "fixtures/zip_fixtures.hpp"
#include "prepare/archive_prepare.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>

namespace kestrum {
namespace {

    using fixtures::ZipFixtures;
    namespace fs = std::filesystem;

    using peers::CommandRun;

    class ArchivePreview : public ::testing::Test {
    protected:
        void SetUp() override
        {
            tmp_ = base_ / "tmp";
            fs::create_directories(tmp_);
        }

        // `limit` wraps the command in prlimit, e.g. "--nofile=1024:1024".
        CommandRun command(std::string const& name, nlohmann::json const& args, std::string const& limit = {})
        {
            auto prefix = limit.empty() ? std::vector<std::string> {} : std::vector<std::string> { "prlimit", limit };
            auto run = peers::run_command(name, args.dump(), tmp_, base_, prefix);
            EXPECT_EQ(run.exit_code, 0) << name;
            return run;
        }

        CommandRun preview(fs::path const& zip)
        {
            auto run = command("ftp_zip_release_preview", { { "zipPath", zip.string() } });
            // Whatever the outcome, the temporary folder is gone when the command has answered.
            EXPECT_TRUE(fs::is_empty(tmp_)) << zip;
            return run;
        }

        fixtures::Sandbox sandbox_;
        fs::path base_ = sandbox_.path();
        fs::path tmp_;
    };

    fs::path release(std::string const& name) { return ZipFixtures::dir() / "releases" / name; }

    std::string ok(nlohmann::json const& answer) { return "ok " + answer.dump() + "\n"; }

    TEST_F(ArchivePreview, NamesASingleReleaseFromTheArchiveName)
    {
        struct Case {
            char const* archive;
            nlohmann::json answer;
        } const cases[] = {
            { "Harbour - Low Tide.zip", { { { "artist", "Harbour" }, { "release", "Low Tide" } } } },
            { "Low Tide.zip", { { { "artist", "Unknown" }, { "release", "Low Tide" } } } },
        };
        for (auto const& c : cases) {
            auto run = preview(release(c.archive));
            EXPECT_EQ(run.out, ok(c.answer)) << c.archive;
            EXPECT_NE(
                run.err.find("ZIP chosen for transfer (preview): " + release(c.archive).string()), std::string::npos)
                << run.err;
        }
        auto run = preview(ZipFixtures::dir() / "empty.zip");
        EXPECT_EQ(run.out, ok({ { { "artist", "Unknown" }, { "release", "empty" } } }));
    }

    // The release folders of a two_level archive in the order the file system lists them
    // after an unpacking of our own.
    std::vector<std::string> listing_order(fs::path const& zip, fs::path const& scratch)
    {
        fs::create_directories(scratch);
        EXPECT_TRUE(extract_zip_ftp(zip, scratch));
        std::vector<std::string> names;
        for (auto const& item : fs::directory_iterator(scratch))
            if (item.is_directory())
                names.push_back(item.path().filename().string());
        return names;
    }

    TEST_F(ArchivePreview, GivesOnePreviewPerReleaseFolderNamedByTheArchive)
    {
        struct Case {
            char const* archive;
            char const* artist;
            std::vector<std::string> releases;
        } const cases[] = {
            { "Harbour.zip", "Harbour", { "High Tide", "Low Tide" } },
            // A Mac archive's __MACOSX folder is a folder like any other.
            { "Mac Release.zip", "Mac Release", { "Low Tide", "__MACOSX" } },
            // Info-ZIP's unflagged UTF-8 name arrives as it was typed, not read as code page 437.
            { "Nordlys.zip", "Nordlys", { "\u00dcn\u00ef Album" } },
        };
        for (auto const& c : cases) {
            auto order = listing_order(release(c.archive), base_ / "scratch" / c.archive);
            auto sorted = order;
            std::sort(sorted.begin(), sorted.end());
            ASSERT_EQ(sorted, c.releases);
            nlohmann::json answer = nlohmann::json::array();
            for (auto const& name : order)
                answer.push_back({ { "artist", c.artist }, { "release", name } });
            EXPECT_EQ(preview(release(c.archive)).out, ok(answer)) << c.archive;
        }
    }

    TEST_F(ArchivePreview, FailsWithoutLeavingATemporaryFolder)
    {
        auto run = preview(release("Damaged.zip"));
        EXPECT_EQ(run.out, "err \"Write file: invalid Zip archive: Invalid checksum\"\n");
        run = preview(ZipFixtures::dir() / "traversal.zip");
        EXPECT_EQ(run.out, "err \"ZIP entry path traversal (..) is not allowed\"\n");

        // A folder is refused before anything is logged.
        run = preview(ZipFixtures::dir() / "releases");
        EXPECT_EQ(run.out, "err \"ZIP path is not a file\"\n");
        EXPECT_EQ(run.err.find("ZIP chosen"), std::string::npos) << run.err;
    }

    TEST_F(ArchivePreview, ArchiveDeeperThanTheDescriptorLimitLeavesNoTemporaryFolder)
    {
        auto zip = release("deep.zip").string();
        peers::ClosedPort refusing;
        struct Case {
            char const* command;
            nlohmann::json args;
            char const* answer; // empty: not looked at here
        } const cases[] = {
            { "ftp_zip_release_preview", { { "zipPath", zip } }, R"(ok [{"artist":"deep","release":"deepdeep"}])" },
            { "upload_zip_ftp",
                { { "host", "127.0.0.1" }, { "port", refusing.port() }, { "username", "marrowdene" },
                    { "password", "1234" }, { "ssl", false }, { "zipPath", zip } },
                R"(err "Connection error: Failed to connect")" },
            { "upload_zip_http",
                { { "host", "127.0.0.1" }, { "port", refusing.port() }, { "useHttps", false },
                    { "transferCode", "1234" }, { "zipPath", zip } },
                "" },
        };
        for (auto const& c : cases) {
            auto run = command(c.command, c.args, "--nofile=1024:1024");
            if (*c.answer) {
                EXPECT_EQ(run.out, std::string(c.answer) + "\n") << c.command << "\n" << run.err;
            }
            EXPECT_TRUE(fs::is_empty(tmp_)) << c.command;
            EXPECT_EQ(run.err.find("Failed to remove temporary folder"), std::string::npos) << run.err;
            // A leftover this deep is beyond fs::remove_all under the same limit.
            ASSERT_TRUE(remove_tree(tmp_));
            fs::create_directories(tmp_);
        }
    }

    TEST_F(ArchivePreview, SizeCommandAnswersTheUnpackedTotal)
    {
        auto run = command("get_zip_uncompressed_size", { { "zipPath", (ZipFixtures::dir() / "sizes.zip").string() } });
        EXPECT_EQ(run.out, "ok 600\n");
        run = command("get_zip_uncompressed_size", { { "zipPath", (ZipFixtures::dir() / "x.zip").string() } });
        EXPECT_EQ(run.out, "err \"Invalid ZIP: invalid Zip archive: Could not find central directory end\"\n");
    }

}
}
