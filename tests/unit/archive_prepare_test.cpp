#include "base/runtime.hpp"
#include "fixtures/prep_fixtures.hpp"
#include "fixtures/sandbox.hpp"
#include "fixtures/test_context.hpp"
#include "fixtures/zip_fixtures.hpp"
#include "fixtures/zip_writer.hpp"
#include "prepare/archive_prepare.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>

namespace kestrum::prepare {
namespace {

    using fixtures::ZipFixtures;
    namespace fs = std::filesystem;

    fs::path fixture(std::string const& name) { return ZipFixtures::dir() / name; }

    template<typename T> T run(asio::awaitable<T> task)
    {
        asio::io_context io;
        auto future = asio::co_spawn(io, std::move(task), asio::use_future);
        io.run();
        return future.get();
    }

    // A fresh destination folder per test, with a sibling folder "outside" that nothing may
    // ever write into.
    class Unpacking : public ::testing::Test {
    protected:
        void SetUp() override
        {
            dest_ = base_ / "dest";
            outside_ = base_ / "outside";
            fs::create_directories(dest_);
            fs::create_directories(outside_);
        }
        void TearDown() override { EXPECT_TRUE(fs::is_empty(outside_)); }

        // Every regular file below the destination, as "path=content" lines in sorted order.
        std::string written()
        {
            std::vector<std::string> lines;
            for (auto const& item : fs::recursive_directory_iterator(dest_)) {
                auto name = fs::relative(item.path(), dest_).string();
                if (item.is_symlink())
                    lines.push_back(name + "@");
                else if (item.is_regular_file())
                    lines.push_back(name + "=" + ZipFixtures::read_file(item.path()));
                else if (item.is_directory())
                    lines.push_back(name + "/");
            }
            std::sort(lines.begin(), lines.end());
            std::string all;
            for (auto const& line : lines)
                all += line + ";";
            return all;
        }

        fixtures::Sandbox sandbox_;
        fs::path base_ = sandbox_.path();
        fs::path dest_, outside_;
    };

    TEST_F(Unpacking, EveryMethodGivesTheOriginalFiles)
    {
        for (char const* archive : { "7zz_stored.zip", "7zz_deflate.zip", "7zz_deflate64.zip", "7zz_bzip2.zip",
                 "7zz_lzma.zip", "infozip_deflate.zip", "infozip_zip64.zip", "py_lzma.zip", "py_bzip2.zip" }) {
            fs::remove_all(dest_);
            fs::create_directory(dest_);
            auto unpacked = extract_zip_ftp(fixture(archive), dest_);
            ASSERT_TRUE(unpacked) << archive << ": " << (unpacked ? "" : unpacked.error());
            for (char const* name : { "text.txt", "noise.bin", "repeat.bin", "mixed.bin", "empty.txt" })
                EXPECT_EQ(ZipFixtures::read_file(dest_ / name), ZipFixtures::read_file(fixture("src") / name))
                    << archive << " " << name;
        }
        for (char const* archive : { "writer_zstd.zip", "writer_xz.zip" }) {
            ASSERT_TRUE(extract_zip_ftp(fixture(archive), dest_)) << archive;
            EXPECT_EQ(ZipFixtures::read_file(dest_ / "text.txt"), ZipFixtures::read_file(fixture("src/text.txt")));
        }
    }

    TEST_F(Unpacking, FollowsTheRulesForEntryPaths)
    {
        struct Case {
            char const* archive;
            char const* error; // nullptr for success
            char const* written;
        } const cases[] = {
            // Leading slashes and backslashes go; backslashes separate; empty and "." parts
            // vanish; a later entry of the same path overwrites the earlier file.
            { "slashes.zip", nullptr, "Album/;Album/01.mp3=3;Album/02.mp3=5;back.txt=2;lead.txt=1;" },
            // ".." is refused even where it would stay inside, and what came before stays.
            { "traversal.zip", "ZIP entry path traversal (..) is not allowed", "first.txt=1;" },
            { "parent.zip", "ZIP entry path traversal (..) is not allowed", "" },
            { "dir_then_file.zip", "Create file: Is a directory", "Album/;" },
            { "infozip_encrypted.zip", "ZIP entry error: unsupported Zip archive: Password required to decrypt file",
                nullptr },
            { "7zz_ppmd.zip", "ZIP entry error: unsupported Zip archive: Compression method not supported", nullptr },
            { "crc_flip.zip", "Write file: invalid Zip archive: Invalid checksum", nullptr },
            { "empty.zip", nullptr, "" },
            { "py_utf8.zip", nullptr, "Café/;Café/Ünïcødé.txt=utf8\n;" },
            { "x.zip", "Invalid ZIP: invalid Zip archive: Could not find central directory end", "" },
            { "truncated_cd.zip", "Invalid ZIP: invalid Zip archive: Central directory lies outside the file", "" },
            { "missing.zip", "Failed to open ZIP: No such file or directory", "" },
        };
        for (auto const& c : cases) {
            fs::remove_all(dest_);
            fs::create_directory(dest_);
            auto unpacked = extract_zip_ftp(fixture(c.archive), dest_);
            if (c.error) {
                ASSERT_FALSE(unpacked) << c.archive;
                EXPECT_EQ(unpacked.error(), c.error) << c.archive;
            } else {
                EXPECT_TRUE(unpacked) << c.archive << ": " << (unpacked ? "" : unpacked.error());
            }
            if (c.written) {
                EXPECT_EQ(written(), c.written) << c.archive;
            }
        }
    }

    TEST_F(Unpacking, KeepsEntriesWrittenBeforeAFailure)
    {
        // The plain first entry is written before the encrypted second one stops the unpacking.
        ASSERT_FALSE(extract_zip_ftp(fixture("infozip_encrypted.zip"), dest_));
        EXPECT_EQ(ZipFixtures::read_file(dest_ / "text.txt"), ZipFixtures::read_file(fixture("src/text.txt")));
        EXPECT_FALSE(fs::exists(dest_ / "noise.bin"));

        // The damaged entry's data is all in its file when the checksum fails at its end.
        ASSERT_FALSE(extract_zip_ftp(fixture("crc_flip.zip"), dest_));
        EXPECT_EQ(ZipFixtures::read_file(dest_ / "first.txt"), "fine\n");
        EXPECT_EQ(fs::file_size(dest_ / "flipped.txt"), 1000u);
    }

    TEST_F(Unpacking, ChecksTheDestinationOnlyWhenThereIsAnEntry)
    {
        EXPECT_TRUE(extract_zip_ftp(fixture("empty.zip"), base_ / "gone"));
        auto unpacked = extract_zip_ftp(fixture("slashes.zip"), base_ / "gone");
        ASSERT_FALSE(unpacked);
        EXPECT_EQ(unpacked.error(), "Invalid dest dir: No such file or directory");
    }

    TEST_F(Unpacking, NeverWritesThroughLinksInTheDestination)
    {
        // Links that something else left in the destination lead outside it; the unpacking
        // must neither follow them into a folder nor write a file through them.
        fs::create_directory_symlink(outside_, dest_ / "Album");
        auto unpacked = extract_zip_ftp(fixture("slashes.zip"), dest_);
        ASSERT_FALSE(unpacked);
        EXPECT_EQ(unpacked.error(), "Create parent dir: Not a directory");

        fs::remove(dest_ / "Album");
        fs::remove(dest_ / "lead.txt");
        fs::create_symlink(outside_ / "lead.txt", dest_ / "lead.txt");
        unpacked = extract_zip_ftp(fixture("slashes.zip"), dest_);
        ASSERT_FALSE(unpacked);
        EXPECT_EQ(unpacked.error(), "Create file: Too many levels of symbolic links");
        fs::remove(dest_ / "lead.txt");
    }

    TEST_F(Unpacking, NeverWritesMoreThanAnEntryDeclares)
    {
        // One MiB of data behind a declared size of ten bytes.
        auto zeros = fixtures::deflated_zeros(1);
        fixtures::ZipWriter zip;
        zip.file("liar.bin", 8, zeros.data, zeros.crc, 10);
        zip.write(base_ / "liar.zip");
        auto unpacked = extract_zip_ftp(base_ / "liar.zip", dest_);
        ASSERT_FALSE(unpacked);
        EXPECT_EQ(unpacked.error(), "Write file: invalid Zip archive: Entry data is longer than its declared size");
        EXPECT_LE(fs::file_size(dest_ / "liar.bin"), 10u);
    }

    // The preview as it was before it kept only what its answer needs: the whole archive
    // unpacked, then classified and named.
    Result<std::vector<ReleasePreview>> preview_of_whole_unpacking(fs::path const& zip)
    {
        auto temp = fixtures::scratch();
        if (auto unpacked = extract_zip_ftp(zip, temp.path()); !unpacked)
            return fail(unpacked.error());
        auto structure = folder_structure(temp.path());
        if (!structure)
            return fail(structure.error());
        auto previews
            = release_previews(temp.path(), *structure, archive_fallback_names(zip), archive_two_level_artist(zip));
        if (previews)
            for (auto& preview : *previews)
                preview.localPath.reset();
        return previews;
    }

    TEST(ArchivePreviewDisk, AnswersAsTheWholeUnpackingWould)
    {
        // Releases whose names depend on which three tagged files the tag reading reaches
        // first, beside untagged audio and other files that the preview leaves empty.
        auto work = fixtures::scratch();
        fs::path tree = work.path() / "tree";
        std::vector<fixtures::Tagged> files;
        auto tagged = [&](fs::path const& at, char const* src, char const* artist, char const* album) {
            files.push_back({ .src = src, .dst = tree / at, .albumartist = artist, .album = album });
        };
        for (char const* name : { "a.mp3", "b.mp3", "c.mp3" })
            tagged(fs::path("Two/Low Tide") / name, "silence.mp3", "Harbour", "Low Tide");
        tagged("Two/Low Tide/d.mp3", "silence.mp3", "Other", "Low Tide");
        tagged("Two/High Tide/a.flac", "silence.flac", "Harbour", "High Tide");
        tagged("Two/High Tide/b.ogg", "silence.ogg", "Harbour", "High Tide");
        for (char const* name : { "a.m4a", "b.m4a", "c.m4a", "d.m4a", "e.m4a" })
            tagged(fs::path("One") / name, "silence.m4a", "Nova", "First Light");
        fixtures::write_tagged(files);
        for (auto const& extra : { "Two/Low Tide/untagged.mp3", "Two/High Tide/cover.jpg", "One/untagged.wav",
                 "One/Scans/inner.mp3", "Two/notes.opus" }) {
            fs::create_directories((tree / extra).parent_path());
            fs::copy_file(fixtures::audio_fixtures() / "silence.mp3", tree / extra);
        }
        for (char const* release : { "Two", "One" }) {
            auto command = "cd '" + (tree / release).string() + "' && zip -q -r '"
                + (work.path() / (std::string(release) + ".zip")).string() + "' .";
            ASSERT_EQ(std::system(command.c_str()), 0);
        }
        auto one = preview_of_whole_unpacking(work.path() / "One.zip");
        ASSERT_TRUE(one);
        ASSERT_EQ(one->size(), 1u);
        EXPECT_EQ(one->front().artist, "Nova");

        std::vector<fs::path> archives { work.path() / "One.zip", work.path() / "Two.zip" };
        // The big ZIP64 fixture is left out: the whole unpacking of it would write 4 GiB.
        for (auto const& item : fs::recursive_directory_iterator(ZipFixtures::dir()))
            if (item.path().extension() == ".zip" && item.path().filename() != "zip64_big.zip")
                archives.push_back(item.path());
        for (auto const& zip : archives) {
            auto expected = preview_of_whole_unpacking(zip);
            auto answer = run(ftp_zip_release_preview(fixtures::test_context(), zip.string()));
            ASSERT_EQ(answer.has_value(), expected.has_value()) << zip;
            if (!expected) {
                EXPECT_EQ(answer.error(), expected.error()) << zip;
                continue;
            }
            EXPECT_EQ(json::write(*answer), json::write(*expected)) << zip;
        }
    }

    TEST(ArchiveSize, AddsTheDeclaredSizesOfEveryEntry)
    {
        auto const src = fixture("src");
        std::uint64_t originals = 0;
        for (char const* name : { "text.txt", "noise.bin", "repeat.bin", "mixed.bin", "empty.txt" })
            originals += fs::file_size(src / name);

        struct Case {
            std::string path;
            Result<std::uint64_t> answer;
        } const cases[] = {
            { fixture("sizes.zip"), 600 },
            { fixture("infozip_deflate.zip"), originals },
            // Opening the record checks the method too, so what the unpacking cannot read fails here first.
            { fixture("7zz_ppmd.zip"), fail("ZIP entry: unsupported Zip archive: Compression method not supported") },
            { fixture("empty.zip"), 0 },
            { fixture("zip64_big.zip"), (((4ull << 30) / (1 << 24)) + 4) * (1 << 24) + 20 },
            // Declared sizes that add up past 64 bits stay at the largest total.
            { fixture("overflow.zip"), UINT64_MAX },
            { fixture("infozip_encrypted.zip"),
                fail("ZIP entry: unsupported Zip archive: Password required to decrypt file") },
            { fixture("x.zip"), fail("Invalid ZIP: invalid Zip archive: Could not find central directory end") },
            { fixture("src"), fail("ZIP path is not a file") },
            { fixture("missing.zip"), fail("ZIP path is not a file") },
        };
        for (auto const& c : cases)
            EXPECT_EQ(run(get_zip_uncompressed_size(fixtures::test_context(), c.path)), c.answer) << c.path;
    }

    TEST(ArchiveNames, ComeFromTheStem)
    {
        struct Case {
            char const* path;
            char const* artist;
            char const* release;
            char const* two_level_artist;
        } const cases[] = {
            { "/music/Harbour - Low Tide.zip", "Harbour", "Low Tide", "Harbour" },
            { "/music/Low Tide.zip", "Unknown", "Low Tide", "Low Tide" },
            { "/music/Harbour.zip", "Unknown", "Harbour", "Harbour" },
            { "/music/.zip", "Unknown", ".zip", ".zip" },
            { "/music/Harbour - Low Tide.tar.zip", "Harbour", "Low Tide.tar", "Harbour" },
            { "/music/\xff.zip", "Unknown", "archive", "archive" },
        };
        for (auto const& c : cases) {
            auto names = archive_fallback_names(c.path);
            EXPECT_EQ(names.artist, c.artist) << c.path;
            EXPECT_EQ(names.release, c.release) << c.path;
            EXPECT_EQ(archive_two_level_artist(c.path), c.two_level_artist) << c.path;
        }
    }

}
}
