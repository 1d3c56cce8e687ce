/*
 * Tests the steps that get a local music folder ready for upload: which files count, how folder
 * names become artist and release names, how a folder's layout is classified, how many bytes an
 * upload would send, what a release preview lists, and which releases a skip list removes. Each
 * step is checked directly through its function, run with run_task on the test runtime. Most are
 * also checked end to end through a named command that takes JSON arguments, via run_command or
 * call, whose reply reads ok or err followed by the JSON result. Each case builds its own scratch
 * folders, and links are used to test walks that must count nothing twice.
 */
#include "fixtures/command_call.hpp"
#include "fixtures/link_dag.hpp"
#include "fixtures/prep_fixtures.hpp"
#include "prepare/file_names.hpp"
#include "prepare/release_prepare.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <unistd.h>

namespace kestrum::prepare {
namespace {

    using namespace kestrum::fixtures;
    namespace fs = std::filesystem;

    // Only the extension of the last path component counts, compared without case after a trailing
    // slash is removed. Upload files are the listed audio and image kinds, and tag files are the
    // audio kinds, which include opus although opus is not an upload file. A leading dot starts a
    // hidden name rather than an extension, so .mp3 has no extension while .hidden.flac is flac. A
    // trailing dot leaves an empty extension that matches nothing.
    TEST(UploadFileFilter, ExtensionRule)
    {
        struct Case {
            char const* path;
            bool upload;
            bool tagged;
        };
        Case const cases[] = {
            { "song.mp3", true, true },
            { "01 Intro.MP3", true, true },
            { "cover.JPG", true, false },
            { "a/b/cover.WebP", true, false },
            { "x.jpeg", true, false },
            { "x.png", true, false },
            { "x.aac", true, false },
            { "x.m4a", true, true },
            { "x.Wav", true, true },
            { "x.OGG", true, true },
            { "track.opus", false, true },
            { "notes.txt", false, false },
            { ".mp3", false, false },
            { ".hidden.flac", true, true },
            { "song.mp3.", false, false },
            { "..", false, false },
            { "noextension", false, false },
            // Only the last component counts.
            { "Album.flac/notes", false, false },
            { "song.mp3/", true, true },
            // Fullwidth letters lower-case to fullwidth letters, never to "mp3".
            { "song.\xEF\xBC\xAD\xEF\xBC\xB0\xEF\xBC\x93", false, false },
            { "song.mp3\xff", false, false },
        };
        for (auto const& c : cases) {
            EXPECT_EQ(is_upload_file(c.path), c.upload) << c.path;
            EXPECT_EQ(is_tag_file(c.path), c.tagged) << c.path;
        }
    }

    // Takes the text after the last dot of the last component and lower-cases it, non-ASCII
    // letters included. A name without a dot after its first character gives nullopt. A trailing
    // dot, or an extension that is not valid text, gives an empty string.
    TEST(UploadFileFilter, LowerExtension)
    {
        EXPECT_EQ(lower_extension("song.mp3."), std::optional<std::string>(""));
        EXPECT_EQ(lower_extension("a.b.FLAC"), std::optional<std::string>("flac"));
        EXPECT_EQ(lower_extension("x.\xff"), std::optional<std::string>(""));
        EXPECT_EQ(lower_extension("x.\xC3\x89T\xC3\x89"), std::optional<std::string>("\xC3\xA9t\xC3\xA9"));
        EXPECT_EQ(lower_extension(".mp3"), std::nullopt);
        EXPECT_EQ(lower_extension("dir/"), std::nullopt);
    }

    // folder_name gives the last real component, skipping trailing slashes and dot entries, and
    // parent_folder_name gives the one before it. A root or a path ending in .. has neither. A
    // component that is not valid text becomes nullopt on its own, and a single component has no
    // parent.
    TEST(FolderNames, LastComponentAndParent)
    {
        struct Case {
            char const* path;
            std::optional<std::string> name;
            std::optional<std::string> parent;
        };
        Case const cases[] = {
            { "Music/Harbour/Low Tide", "Low Tide", "Harbour" },
            { "Music/Harbour/Low Tide/", "Low Tide", "Harbour" },
            { "Music/Harbour/./Low Tide/.", "Low Tide", "Harbour" },
            { "/Low Tide", "Low Tide", std::nullopt },
            { "Low Tide", "Low Tide", std::nullopt },
            { "/", std::nullopt, std::nullopt },
            { "Music/..", std::nullopt, std::nullopt },
            { "Music/\xff", std::nullopt, "Music" },
            { "\xff/Album", "Album", std::nullopt },
        };
        for (auto const& c : cases) {
            EXPECT_EQ(folder_name(c.path), c.name) << c.path;
            EXPECT_EQ(parent_folder_name(c.path), c.parent) << c.path;
        }
    }

    // Builds a folder below the scratch folder; each case adds its children.
    using MakeChildren = std::function<void(fs::path const& folder)>;

    // Creates a file at p; the cases that use it rely only on its presence and name.
    void touch(fs::path const& p) { write_file(p, 1); }

    // As these cases show, a folder that directly holds upload files is single_level when its name
    // splits at space-hyphen-space, and album_level otherwise. Without such files, a real
    // sub-folder makes it two_level; otherwise it is album_level. Text files, opus files and
    // hidden .mp3 names count for nothing, and links to files or folders count as neither.
    TEST(FolderStructure, Classification)
    {
        struct Case {
            char const* name;
            MakeChildren setup;
            char const* expected;
        };
        Case const cases[] = {
            { "Album", [](auto const&) {}, "album_level" },
            { "Album", [](auto const& f) { touch(f / "cover.jpg"); }, "album_level" },
            { "Artist - Album", [](auto const& f) { touch(f / "cover.jpg"); }, "single_level" },
            { "Artist-Album", [](auto const& f) { touch(f / "01.flac"); }, "album_level" },
            { "Artist \xE2\x80\x93 Album", [](auto const& f) { touch(f / "01.flac"); }, "album_level" },
            { "A - B - C", [](auto const& f) { touch(f / "01.flac"); }, "single_level" },
            { "X - Y", [](auto const& f) { touch(f / "01 Intro.MP3"); }, "single_level" },
            { "X - Y", [](auto const& f) { touch(f / ".mp3"); }, "album_level" },
            { "X - Y", [](auto const& f) { touch(f / ".hidden.flac"); }, "single_level" },
            { "X - Y",
                [](auto const& f) {
                    touch(f / "track.opus");
                    touch(f / "song.mp3.");
                },
                "album_level" },
            { "Artist",
                [](auto const& f) {
                    touch(f / "notes.txt");
                    fs::create_directories(f / "CD1");
                },
                "two_level" },
            { "Artist", [](auto const& f) { touch(f / "notes.txt"); }, "album_level" },
            // Media decides before sub-folders are looked at.
            { "X - Y",
                [](auto const& f) {
                    touch(f / "01.mp3");
                    fs::create_directories(f / "CD1");
                },
                "single_level" },
            // Links are neither files nor folders, whatever they lead to.
            { "Links",
                [](auto const& f) {
                    fs::create_directories(f / "../elsewhere/release");
                    touch(f / "../elsewhere/01.mp3");
                    fs::create_directory_symlink("../elsewhere/release", f / "release");
                },
                "album_level" },
            { "X - Y",
                [](auto const& f) {
                    touch(f / "../elsewhere/01.mp3");
                    fs::create_symlink("../elsewhere/01.mp3", f / "01.mp3");
                },
                "album_level" },
            // A folder named like an upload file is a folder.
            { "X - Y", [](auto const& f) { fs::create_directories(f / "cover.jpg"); }, "two_level" },
        };
        // Each case gets its own scratch folder below a case folder, so links that reach
        // ../elsewhere stay inside the scratch area. The command's text must match structure_text
        // for the typed result.
        for (auto const& c : cases) {
            auto dir = scratch();
            auto folder = dir.path() / "case" / c.name;
            fs::create_directories(folder);
            c.setup(folder);
            auto structure = run_task(detect_folder_structure(fixtures::test_runtime(), folder));
            ASSERT_TRUE(structure) << c.name << ": " << structure.error();
            EXPECT_EQ(structure_text(*structure), c.expected) << c.name;
            EXPECT_EQ(run_task(detect_folder_structure_cmd(fixtures::test_context(), folder.string())),
                std::string(c.expected))
                << c.name;
        }
    }

    // The name of the link passed in is used, not the name of its target, so a link named A - B
    // over a flac folder named Album reads as single_level.
    TEST(FolderStructure, LinkPassedInIsFollowedAndNamesTheFolder)
    {
        auto dir = scratch();
        touch(dir.path() / "Album/01.flac");
        fs::create_directory_symlink(dir.path() / "Album", dir.path() / "A - B");
        EXPECT_EQ(run_task(detect_folder_structure_cmd(fixtures::test_context(), (dir.path() / "A - B").string())),
            std::string("single_level"));
    }

    // The command checks for a directory first and gives the same message for a file and for a
    // missing path. list_subdirectories passes on the system's error text after its own prefix.
    TEST(FolderStructure, Failures)
    {
        auto dir = scratch();
        touch(dir.path() / "file.mp3");
        auto file = dir.path() / "file.mp3";
        EXPECT_EQ(run_task(detect_folder_structure_cmd(fixtures::test_context(), file.string())),
            fail("Path is not a directory"));
        EXPECT_EQ(run_task(detect_folder_structure_cmd(fixtures::test_context(), (dir.path() / "missing").string())),
            fail("Path is not a directory"));
        EXPECT_EQ(
            run_task(list_subdirectories(fixtures::test_runtime(), file)), fail("Failed to read dir: Not a directory"));
        EXPECT_EQ(run_task(list_subdirectories(fixtures::test_runtime(), dir.path() / "missing")),
            fail("Failed to read dir: No such file or directory"));
    }

    // Hidden folders are listed, while files and links to folders are not, and an empty folder
    // gives an empty list. The result is sorted before comparison, so the check does not depend on
    // listing order.
    TEST(FolderStructure, ListSubdirectories)
    {
        auto dir = scratch();
        auto root = dir.path() / "Harbour";
        fs::create_directories(root / "Low Tide");
        fs::create_directories(root / ".hidden");
        touch(root / "notes.txt");
        fs::create_directory_symlink(root / "Low Tide", root / "link");
        auto found = run_task(list_subdirectories(fixtures::test_runtime(), root));
        ASSERT_TRUE(found);
        std::vector<fs::path> sorted = *found;
        std::ranges::sort(sorted);
        EXPECT_EQ(sorted, (std::vector<fs::path> { root / ".hidden", root / "Low Tide" }));

        auto empty = run_task(list_subdirectories(fixtures::test_runtime(), root / "Low Tide"));
        ASSERT_TRUE(empty);
        EXPECT_TRUE(empty->empty());
    }

    TEST(RemoteNames, Sanitise)
    {
        struct Case {
            char const* name;
            char const* expected;
        };
        Case const cases[] = {
            { "Up/Down", "Up_Down" },
            { "What?", "What_" },
            { "a__b", "a_b" },
            { "a/_b", "a_b" },
            { "a___b", "a_b" },
            { "a*/b", "a_b" },
            { R"(<>:"\|)", "_" },
            { "A.B.C.", "A.B.C" },
            { "...And Then Some", "And Then Some" },
            { "_edge_", "_edge_" },
            { " . _x_ . ", "_x_" },
            { ". . .", "Unknown" },
            { "", "Unknown" },
            { "S\xC3\xB8ndag", "S\xC3\xB8ndag" },
            { "a\tb", "a_b" },
            { "a\x7f"
              "b",
                "a_b" },
            // U+0085 and U+009F are controls; U+00A0 is not.
            { "a\xC2\x85\xC2\x9F"
              "b",
                "a_b" },
            { "a\xC2\xA0"
              "b",
                "a\xC2\xA0"
                "b" },
            { "Live: 1991", "Live_ 1991" },
        };
        for (auto const& c : cases)
            EXPECT_EQ(sanitize_remote_name(c.name), c.expected) << c.name;
    }

    // Splits at the first space-hyphen-space and trims spaces from both halves, keeping a half
    // that is empty. Without that exact separator nothing is split, as with a bare hyphen or tabs
    // around the hyphen.
    TEST(RemoteNames, Split)
    {
        using Halves = std::optional<std::pair<std::string, std::string>>;
        struct Case {
            char const* name;
            Halves expected;
        };
        Case const cases[] = {
            { "Artist - Album", std::pair { "Artist", "Album" } },
            { "A - B - C", std::pair { "A", "B - C" } },
            { "  A  -  B ", std::pair { "A", "B" } },
            { " - Album", std::pair { "", "Album" } },
            { "Harbour - ", std::pair { "Harbour", "" } },
            { "Artist-Album", std::nullopt },
            { "Artist \xE2\x80\x93 Album", std::nullopt },
            { "Artist\t-\tAlbum", std::nullopt },
        };
        for (auto const& c : cases)
            EXPECT_EQ(split_artist_release(c.name), c.expected) << c.name;
    }

    // An entry matches when both its artist and its release equal the given names after trimming
    // surrounding whitespace and folding case, for ASCII and beyond. Inner spacing must match
    // exactly, accents are not removed, and a longer release name does not match. One matching
    // entry in the list is enough to skip the release.
    TEST(SkipTest, Matching)
    {
        struct Case {
            std::vector<SkipRelease> list;
            char const* artist;
            char const* release;
            bool skipped;
        };
        Case const cases[] = {
            { {}, "The Band", "Album", false },
            { { { " the band ", "ALBUM\t" } }, "The Band", "Album", true },
            { { { "The Band", "Album" } }, "  THE BAND\xE2\x80\x83",
                "\xC2\xA0"
                "album",
                true },
            { { { "\xC3\x89"
                  "CLAT",
                  "\xC3\x89T\xC3\x89" } },
                "\xC3\xA9"
                "clat",
                "\xC3\xA9t\xC3\xA9", true },
            { { { "The Band", "Album (Deluxe)" } }, "The Band", "Album", false },
            { { { "The  Band", "Album" } }, "The Band", "Album", false },
            { { { "The Band", "Other" }, { "The Band", "Album" } }, "The Band", "Album", true },
            // Both names must match in the same entry.
            { { { "The Band", "Other" }, { "Someone", "Album" } }, "The Band", "Album", false },
            { { { "Caf\xC3\xA9", "Album" } }, "Cafe", "Album", false },
        };
        for (auto const& c : cases)
            EXPECT_EQ(is_release_skipped(c.list, c.artist, c.release), c.skipped) << c.artist << " / " << c.release;
    }

    TEST(SkipTest, SkipReleaseBinding)
    {
        // Builds full upload_zip_ftp arguments around the given skipReleases value. The archive
        // path does not exist, so accepted input still fails later, in the command itself.
        auto with = [](std::string const& skip) {
            return R"({"host":"127.0.0.1","port":2121,"username":"u","password":"p","ssl":false,"zipPath":"/nonexistent.zip","skipReleases":)"
                + skip + "}";
        };
        std::string const prefix = "invalid args `skipReleases` for command `upload_zip_ftp`: ";
        struct Case {
            std::string skip;
            std::string error;
        };
        // A SkipRelease needs both artist and release. As an object it may carry extra keys such
        // as id, and as an array it needs exactly two entries; a bare number is refused. Each
        // refusal gives the argument and the command before the reader's own message.
        Case const refused[] = {
            { R"([{"artist":"A"}])", "missing field `release`" },
            { R"([{}])", "missing field `artist`" },
            { R"([["A"]])", "invalid length 1, expected struct SkipRelease with 2 elements" },
            { R"([["A","B","C"]])", "invalid length 3, expected fewer elements in array" },
            { R"([5])", "invalid type: integer `5`, expected struct SkipRelease" },
        };
        for (auto const& c : refused) {
            auto reply = fixtures::call("upload_zip_ftp", with(c.skip));
            EXPECT_FALSE(reply.ok);
            EXPECT_EQ(reply.body, prefix + c.error) << c.skip;
        }
        // Accepted forms reach the command itself, which then fails on the missing archive.
        for (std::string skip : { R"([{"id":"7","artist":"A","release":"B"}])", R"([["A","B"]])", "null", "[]" }) {
            auto reply = fixtures::call("upload_zip_ftp", with(skip));
            EXPECT_FALSE(reply.body.starts_with("invalid args")) << skip << ": " << reply.body;
        }
    }

    // Only upload files count, so the total is 300 + 200 = 500 with the text file left out. A
    // second path into the album leaves the total unchanged, a link passed in as the root is
    // followed, and a file given as the root is an error.
    TEST(UploadSize, ThroughTheCommand)
    {
        auto dir = scratch();
        auto album = dir.path() / "Album";
        write_file(album / "01.flac", 300);
        write_file(album / "cover.JPG", 200);
        write_file(album / "notes.txt", 100);
        auto args = nlohmann::json { { "localPath", album.string() } }.dump();
        EXPECT_EQ(run_command("get_directory_upload_size", args), "ok 500");

        // A link back to an ancestor ends the walk; the files are counted once.
        fs::create_directory_symlink("..", album / "loop");
        fs::create_directory_symlink(album, album / "CD1");
        EXPECT_EQ(run_command("get_directory_upload_size", args), "ok 500");

        // The folder passed in may itself be a link.
        fs::create_directory_symlink(album, dir.path() / "linked");
        EXPECT_EQ(run_command("get_directory_upload_size",
                      nlohmann::json { { "localPath", (dir.path() / "linked").string() } }.dump()),
            "ok 500");

        auto file_args = nlohmann::json { { "localPath", (album / "01.flac").string() } }.dump();
        EXPECT_EQ(run_command("get_directory_upload_size", file_args), R"(err "Path is not a directory")");
    }

    // Root reads every folder, so a root run checks the texts as the unprivileged user.
    std::optional<std::vector<std::string>> unprivileged_prefix()
    {
        // Builds the command prefix that runs a child as a fixed unprivileged uid and gid with no
        // extra groups. The prefix is empty when not running as root. It is nullopt when running
        // as root without setpriv, and the caller then skips the test.
        if (::geteuid() != 0)
            return std::vector<std::string> {};
        if (!fs::exists("/usr/bin/setpriv"))
            return std::nullopt;
        return std::vector<std::string> { "/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups" };
    }

    // The scratch folder is opened to group and others so the unprivileged child can reach it, and
    // locked is made unreadable. Each command must report the read failure in its own wording.
    TEST(UploadSize, UnreadableFolders)
    {
        auto prefix = unprivileged_prefix();
        if (!prefix)
            GTEST_SKIP() << "needs setpriv to test as an unprivileged user";
        auto dir = scratch();
        fs::permissions(dir.path(),
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read
                | fs::perms::others_exec);
        auto root = dir.path() / "root";
        write_file(root / "01.flac", 10);
        fs::create_directories(root / "locked");
        fs::permissions(root / "locked", fs::perms::none);
        auto args = [](fs::path const& p, char const* key) { return nlohmann::json { { key, p.string() } }.dump(); };
        EXPECT_EQ(run_command("get_directory_upload_size", args(root, "localPath"), *prefix),
            R"(err "Failed to read directory: Permission denied")");
        EXPECT_EQ(run_command("detect_folder_structure_cmd", args(root / "locked", "localDir"), *prefix),
            R"(err "Failed to read dir: Permission denied")");
        EXPECT_EQ(
            run_command("ftp_upload_release_preview",
                nlohmann::json { { "localDir", (root / "locked").string() }, { "structure", "two_level" } }.dump(),
                *prefix),
            R"(err "Failed to read dir: Permission denied")");
        // Owner access is given back because the entries of a folder with no permissions cannot be
        // removed.
        fs::permissions(root / "locked", fs::perms::owner_all);
    }

    // Totals come from upload files only. 7 + 11 + 13 = 31 counts deep and hidden folders as well
    // as hidden names that have an extension. A link to a file adds its target's size, judged by
    // the link's own name, while a dangling link adds nothing. A link to an outside folder is
    // walked, and a folder reached by two paths or through a cycle counts once, 2 + 3 = 5.
    TEST(UploadSize, Walk)
    {
        struct Case {
            char const* what;
            MakeChildren setup;
            std::uint64_t total;
        };
        Case const cases[] = {
            { "empty", [](auto const&) {}, 0 },
            { "only other files",
                [](auto const& f) {
                    write_file(f / "notes.txt", 10);
                    write_file(f / "a.opus", 10);
                },
                0 },
            { "deep and hidden folders",
                [](auto const& f) {
                    write_file(f / "CD1/a/b/01.mp3", 7);
                    write_file(f / ".hidden/02.MP3", 11);
                    write_file(f / ".cover.png", 13);
                },
                31 },
            { "link to a file and a dangling link",
                [](auto const& f) {
                    write_file(f / "../outside/real.bin", 40);
                    fs::create_symlink("../outside/real.bin", f / "linked.flac");
                    fs::create_symlink("../outside/missing.flac", f / "dangling.flac");
                },
                40 },
            // A link to a folder outside the walk is walked like a folder: its files are sent.
            { "link to a folder",
                [](auto const& f) {
                    write_file(f / "../outside/CD2/01.m4a", 5);
                    fs::create_directory_symlink("../outside/CD2", f / "CD2");
                },
                5 },
            // The same folder reached by two paths counts once, as the upload sends it once.
            { "two links to one folder",
                [](auto const& f) {
                    write_file(f / "A/01.ogg", 3);
                    fs::create_directory_symlink("A", f / "B");
                },
                3 },
            { "cycle through two siblings",
                [](auto const& f) {
                    write_file(f / "A/01.wav", 2);
                    write_file(f / "B/02.wav", 3);
                    fs::create_directory_symlink("../B", f / "A/toB");
                    fs::create_directory_symlink("../A", f / "B/toA");
                },
                // A and B once each: A/toB and B/toA lead to folders already entered.
                5 },
        };
        // Each case has its own root, so targets outside the root sit beside it in the scratch
        // folder.
        for (auto const& c : cases) {
            auto dir = scratch();
            auto root = dir.path() / "root";
            fs::create_directories(root);
            c.setup(root);
            EXPECT_EQ(run_task(get_directory_upload_size(fixtures::test_context(), root.string())), c.total) << c.what;
        }
    }

    // Links that reach each level by many paths: each folder and file counts once.
    TEST(UploadSize, ChainsOfLinksCountEachFileOnce)
    {
        auto dir = scratch();
        // make_link_dag builds the linked tree and reports the total that counting each file once
        // gives, and the walk must match that total.
        auto dag = make_link_dag(dir.path(), 4, 6);
        EXPECT_EQ(run_task(get_directory_upload_size(fixtures::test_context(), dag.root.string())), dag.total);
    }

    // album_level takes the parent folder as artist and the folder itself as release. single_level
    // splits the name, and a name that does not split gives artist Unknown with the folder as
    // release. two_level on an empty folder lists nothing. Structure names are case-sensitive, and
    // a missing path is reported before the structure is looked at.
    TEST(ReleasePreview, FolderPreviews)
    {
        auto dir = scratch();
        auto music = dir.path() / "Music";
        fs::create_directories(music / "Harbour/Low Tide");
        fs::create_directories(music / "Harbour/Harbour - High Tide");
        fs::create_directories(music / "Harbour - Low Tide");
        fs::create_directories(music / "Harbour - ");
        fs::create_directories(music / "Empty");
        auto preview = [](fs::path const& p, char const* structure) {
            return run_command("ftp_upload_release_preview",
                nlohmann::json { { "localDir", p.string() }, { "structure", structure } }.dump());
        };
        EXPECT_EQ(
            preview(music / "Harbour/Low Tide", "album_level"), R"(ok [{"artist":"Harbour","release":"Low Tide"}])");
        EXPECT_EQ(
            preview(music / "Harbour - Low Tide", "single_level"), R"(ok [{"artist":"Harbour","release":"Low Tide"}])");
        EXPECT_EQ(preview(music / "Harbour - ", "single_level"), R"(ok [{"artist":"Harbour","release":""}])");
        EXPECT_EQ(preview(music / "Empty", "single_level"), R"(ok [{"artist":"Unknown","release":"Empty"}])");
        EXPECT_EQ(preview(music / "Empty", "two_level"), "ok []");
        EXPECT_EQ(preview(music / "Empty", "Album_Level"), R"(err "Unknown structure: Album_Level")");
        EXPECT_EQ(preview(music / "missing", "Album_Level"), R"(err "Path is not a directory")");

        // two_level makes each sub-folder a release, with the folder's own name as artist and the
        // sub-folder's name left unsplit as release, and records each local path. The results are
        // sorted by release before indexing.
        auto two = run_task(build_release_preview(
            fixtures::test_runtime(), music / "Harbour", FolderStructure::TwoLevel, std::nullopt));
        ASSERT_TRUE(two);
        ASSERT_EQ(two->size(), 2u);
        std::ranges::sort(*two, {}, &ReleasePreview::release);
        EXPECT_EQ((*two)[0].artist, "Harbour");
        EXPECT_EQ((*two)[0].release, "Harbour - High Tide");
        EXPECT_EQ((*two)[0].localPath, (music / "Harbour/Harbour - High Tide").string());
        EXPECT_EQ((*two)[1].release, "Low Tide");
        EXPECT_EQ((*two)[1].localPath, (music / "Harbour/Low Tide").string());
    }

    // A release whose path or names are not all text cannot be sent whole: the preview names
    // the first such path instead of listing it, so that nothing of the pick is sent.
    TEST(ReleasePreview, NamesThatAreNotTextAreRefusedWithTheirPath)
    {
        auto dir = scratch();
        auto artist = dir.path() / "Artist";
        fs::create_directories(artist / "Good");
        fs::create_directories(artist / "Caf\xe9");
        auto album = dir.path() / "Album";
        write_file(album / "01.mp3", 3);
        write_file(album / "CD2/02 Caf\xe9.mp3", 3);
        auto preview = [](fs::path const& p, char const* structure) {
            return run_command("ftp_upload_release_preview",
                nlohmann::json { { "localDir", p.string() }, { "structure", structure } }.dump());
        };
        // The expected text is built with nlohmann::json so that its quoting matches the reply,
        // and the byte that is not text appears as the replacement character.
        EXPECT_EQ(preview(artist, "two_level"),
            "err " + nlohmann::json("Invalid file name: " + (artist / "Caf\uFFFD").string()).dump());
        EXPECT_EQ(preview(album, "album_level"),
            "err " + nlohmann::json("Invalid file name: " + (album / "CD2/02 Caf\uFFFD.mp3").string()).dump());
    }

    // With an override, the album-level preview uses the given names and has no local path. For
    // two_level with the same override, the artist comes from the extra argument instead.
    TEST(ReleasePreview, OverrideAndTwoLevelArtist)
    {
        auto dir = scratch();
        fs::create_directories(dir.path() / "Root/Low Tide");
        auto root = dir.path() / "Root";
        NameOverride names { "Harbour", "Low Tide" };
        auto album
            = run_task(build_release_preview(fixtures::test_runtime(), root, FolderStructure::AlbumLevel, names));
        ASSERT_TRUE(album);
        ASSERT_EQ(album->size(), 1u);
        EXPECT_EQ((*album)[0].artist, "Harbour");
        EXPECT_EQ((*album)[0].release, "Low Tide");
        EXPECT_EQ((*album)[0].localPath, std::nullopt);

        // The override names one release; a two-level folder takes its artist elsewhere.
        auto two = run_task(
            build_release_preview(fixtures::test_runtime(), root, FolderStructure::TwoLevel, names, "Archive Artist"));
        ASSERT_TRUE(two);
        ASSERT_EQ(two->size(), 1u);
        EXPECT_EQ((*two)[0].artist, "Archive Artist");
        EXPECT_EQ((*two)[0].release, "Low Tide");
    }

    // With the folder missing, the given names are kept untrimmed. remote_base joins their
    // sanitised forms with a slash: " Up/Down " becomes Up_Down and "Live: 1991" becomes Live_
    // 1991. The capture holds level|target|message lines from the two named targets, in the order
    // they were logged.
    TEST(ResolveRelease, FallbackLinesAndUntrimmedNames)
    {
        LogCapture capture({ "kestrum_lib::ftp_upload", "kestrum_lib::audio_metadata" });
        auto dir = scratch();
        auto missing = dir.path() / "missing";
        auto resolved = resolve_artist_release(missing, " Up/Down ", "Live: 1991");
        EXPECT_EQ(resolved.artist, " Up/Down ");
        EXPECT_EQ(resolved.release, "Live: 1991");
        EXPECT_EQ(resolved.remote_base, "Up_Down/Live_ 1991");
        auto p = missing.string();
        EXPECT_EQ(capture.lines(),
            (std::vector<std::string> {
                "info|kestrum_lib::ftp_upload|Resolving artist/release for folder: " + p
                    + " (path fallback: \" Up/Down \" / \"Live: 1991\")",
                "info|kestrum_lib::audio_metadata|Reading metadata from folder: " + p,
                "info|kestrum_lib::ftp_upload|Using FOLDER (path fallback) \xE2\x86\x92 artist=\" Up/Down \", "
                "release=\"Live: 1991\", remote_base=\"Up_Down/Live_ 1991\"",
            }));
    }

    TEST(ResolveRelease, PathWithInvalidUtf8IsLoggedWithReplacement)
    {
        LogCapture capture({ "kestrum_lib::ftp_upload" });
        resolve_artist_release("/nonexistent/\xff", "A", "B");
        auto lines = capture.lines();
        ASSERT_FALSE(lines.empty());
        // Only the first line is checked. It shows the path's invalid byte as the replacement
        // character instead of failing or dropping it.
        EXPECT_EQ(lines[0],
            "info|kestrum_lib::ftp_upload|Resolving artist/release for folder: /nonexistent/\xEF\xBF\xBD (path "
            "fallback: "
            "\"A\" / \"B\")");
    }

}
}
