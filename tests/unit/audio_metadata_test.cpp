/*
 * Checks how tags are read from audio files and how a folder's files settle on one artist and
 * release name. read_file_tags gives an album artist (or, when that is absent, the track artist)
 * with the album, or nothing when either value is missing, blank or too long. read_folder_metadata
 * and resolve_artist_release combine those pairs across a folder and fall back to the path names
 * given. Fixtures copy silent sample files, write tags into the copies with write_tagged, and keep
 * everything in a scratch folder that goes away with its handle. The log lines checked here come
 * from a LogCapture limited to two targets.
 */
#include "fixtures/ogg_writer.hpp"
#include "fixtures/prep_fixtures.hpp"
#include "prepare/audio_metadata.hpp"
#include "prepare/release_prepare.hpp"
#include "prepare/tag_bounds.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sys/stat.h>

namespace kestrum::prepare {
namespace {

    using namespace kestrum::fixtures;
    namespace fs = std::filesystem;
    using std::nullopt;

    // Wraps a pair in std::optional so that expectations compare directly with what read_file_tags
    // returns.
    std::optional<TagPair> pair(char const* artist, char const* album) { return TagPair { artist, album }; }

    // Every case is one file; all are written by one run of the tag writer.
    TEST(TagReading, OneFilePerCase)
    {
        // The TempDir that scratch returns deletes the folder and all its contents when it goes
        // out of scope at the end of the test.
        auto dir = scratch();
        // Builds each destination inside the scratch folder, so no case writes outside it.
        auto at = [&](char const* name) { return dir.path() / name; };
        // One file to write and the pair it must give; nullopt means the file has no usable tags.
        struct Case {
            Tagged file;
            std::optional<TagPair> expected;
        };
        // Each Tagged entry is source fixture, destination, album artist, track artist and album,
        // then optionally a tag kind, a flag and a cover size. Blank values, values made only of
        // spaces, and a missing album give nullopt. Outer white space is trimmed, so "  T  " and
        // "\tY " read as T and Y. In the last case the three bytes ahead of "( )" are trimmed
        // away, while the space inside the brackets stays.
        std::vector<Case> cases = {
            { { "silence.mp3", at("id3v2.mp3"), "X", "T", "Y" }, pair("X", "Y") },
            { { "silence.mp3", at("ape.mp3"), "X", "T", "Y", "apev2" }, pair("X", "Y") },
            { { "silence.mp3", at("id3v1.mp3"), nullopt, "T", "Y", "id3v1" }, pair("T", "Y") },
            { { "silence.flac", at("a.flac"), "X", "T", "Y" }, pair("X", "Y") },
            { { "silence.ogg", at("a.ogg"), nullopt, "T", "Y" }, pair("T", "Y") },
            { { "silence.opus", at("a.opus"), "X", nullopt, "Y" }, pair("X", "Y") },
            // An Ogg file is read by the codec it holds, not by its name.
            { { "silence.opus", at("opus-inside.ogg"), "X", nullopt, "Y" }, pair("X", "Y") },
            { { "silence.m4a", at("a.m4a"), "X", "T", "Y" }, pair("X", "Y") },
            { { "silence.m4a", at("track-artist.m4a"), nullopt, "T", "Y" }, pair("T", "Y") },
            { { "silence.wav", at("id3.wav"), nullopt, "T", "Y" }, pair("T", "Y") },
            // A present but blank album artist hides the track artist.
            { { "silence.flac", at("blank.flac"), "", "T", "Y" }, nullopt },
            { { "silence.m4a", at("blank.m4a"), "", "T", "Y" }, nullopt },
            { { "silence.ogg", at("spaces.ogg"), "   ", "T", "Y" }, nullopt },
            { { "silence.flac", at("trimmed.flac"), nullopt, "  T  ", "\tY " }, pair("T", "Y") },
            { { "silence.flac", at("no-album.flac"), "X", "T", nullopt }, nullopt },
            { { "silence.flac", at("blank-album.flac"), "X", "T", " " }, nullopt },
            { { "silence.mp3", at("no-artist.mp3"), nullopt, nullopt, "Y" }, nullopt },
            // A 300 KB cover ahead of the text items spans many Ogg pages and is passed over.
            { { "silence.ogg", at("cover.ogg"), nullopt, "T", "Y", "", false, 300000 }, pair("T", "Y") },
            { { "silence.opus", at("cover.opus"), "X", "T", "Y", "", false, 300000 }, pair("X", "Y") },
            { { "silence.flac", at("cover.flac"), "X", "T", "Y", "", false, 300000 }, pair("X", "Y") },
            { { "silence.flac", at("unicode.flac"), "Sigur R\xC3\xB3s", nullopt,
                  "\xE2\x80\x83"
                  "( )" },
                pair("Sigur R\xC3\xB3s", "( )") },
        };
        // All the cases plus three extra files go to a single write_tagged call, which writes
        // every file in one run.
        std::vector<Tagged> files;
        for (auto const& c : cases)
            files.push_back(c.file);
        // The primary tag wins over a second tag of another kind in the same file.
        files.push_back({ "silence.mp3", at("both.mp3"), "X", nullopt, "Y" });
        // This entry names the same both.mp3 as the one before it, with its flag set and an APE
        // tag. The reader must still return the first entry's pair X, Y.
        files.push_back({ "silence.mp3", at("both.mp3"), "Z", nullopt, "W", "apev2", true });
        // both.wav starts from info.wav, whose RIFF INFO chunks name another pair. The tag written
        // into it must win over that pair.
        files.push_back({ "info.wav", at("both.wav"), nullopt, "T", "Y" });
        // Nothing is read before this call, because every file is written in this one run.
        write_tagged(files);
        // An untouched copy of info.wav, so the RIFF INFO chunks are the file's only tags.
        fs::copy_file(audio_fixtures() / "info.wav", at("info.wav"));

        // The streamed file name labels any failure, so a broken format can be told apart in the
        // output.
        for (auto const& c : cases)
            EXPECT_EQ(read_file_tags(c.file.dst), c.expected) << c.file.dst.filename();
        // Expects X, Y from the first tag rather than Z, W from the added APE tag.
        EXPECT_EQ(read_file_tags(at("both.mp3")), pair("X", "Y"));
        // The written tag wins over the file's own INFO pair.
        EXPECT_EQ(read_file_tags(at("both.wav")), pair("T", "Y"));
        // RIFF INFO alone: the artist and the product (album) chunks.
        EXPECT_EQ(read_file_tags(at("info.wav")), pair("Info Artist", "Info Album"));
        // The bare fixtures carry no tags, so each gives nullopt.
        for (auto untagged :
            { "silence.mp3", "silence.flac", "silence.ogg", "silence.opus", "silence.m4a", "silence.wav" })
            EXPECT_EQ(read_file_tags(audio_fixtures() / untagged), nullopt) << untagged;
    }

    // Damaged files, files that are not audio, and missing files must give nullopt and must not
    // throw.
    TEST(TagReading, DamagedAndForeignFiles)
    {
        auto dir = scratch();
        // Empty and junk files named like tag files; whatever bytes write_file puts in them,
        // reading must end with nullopt.
        write_file(dir.path() / "empty.flac", 0);
        write_file(dir.path() / "junk.mp3", 1000);
        write_file(dir.path() / "junk.m4a", 1000);
        write_file(dir.path() / "junk.ogg", 1000);
        for (auto name : { "empty.flac", "junk.mp3", "junk.m4a", "junk.ogg" })
            EXPECT_EQ(read_file_tags(dir.path() / name), nullopt) << name;
        // A path that does not exist is one more nullopt case.
        EXPECT_EQ(read_file_tags(dir.path() / "missing.flac"), nullopt);

        // Tagged files cut short anywhere give their one pair or none, never a crash or an
        // overread (the tag holds no track artist that a cut album artist would uncover).
        std::vector<Tagged> seeds;
        // One seed per format with only album artist X and album Y, so the one pair any prefix can
        // yield is X, Y.
        for (auto ext : { "mp3", "flac", "ogg", "opus", "m4a", "wav" })
            seeds.push_back(
                { std::string("silence.") + ext, dir.path() / (std::string("seed.") + ext), "X", nullopt, "Y" });
        // All seeds are written in one run before any of them is cut.
        write_tagged(seeds);
        for (auto const& seed : seeds) {
            std::ifstream in(seed.dst, std::ios::binary);
            std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // An empty seed would skip the whole loop and prove nothing, so the test stops here.
            ASSERT_FALSE(bytes.empty());
            // The step is 1 + size / 60, so each seed is cut about 60 times. For a 6000-byte file
            // the cuts fall at 0, 101, 202 and so on, with 0 giving an empty file. The full length
            // itself is never written.
            for (std::size_t cut = 0; cut < bytes.size(); cut += 1 + bytes.size() / 60) {
                // Each cut overwrites the same path, and the path keeps the seed's extension so
                // the same reader is chosen.
                auto cut_path = dir.path() / ("cut" + seed.dst.extension().string());
                // The temporary stream writes the first `cut` bytes and closes at the end of the
                // statement, so the file is complete before it is read.
                std::ofstream(cut_path, std::ios::binary | std::ios::trunc)
                    .write(bytes.data(), static_cast<std::streamsize>(cut));
                auto got = read_file_tags(cut_path);
                // Any pair other than X, Y would mean a cut value was read as if it were whole.
                EXPECT_TRUE(!got || *got == pair("X", "Y")) << seed.dst.filename() << " cut at " << cut;
            }
        }
    }

    // kMaxValue is the longest value accepted. One more byte makes the file's tags unusable, for
    // every format.
    TEST(TagReading, ValuesLongerThanTheBoundMakeTagsUnusable)
    {
        auto dir = scratch();
        // A value exactly at the bound.
        std::string const longest(tag_bounds::kMaxValue, 'a');
        std::vector<Tagged> files;
        for (auto ext : { "mp3", "flac", "ogg", "opus", "m4a", "wav" }) {
            auto src = std::string("silence.") + ext;
            files.push_back({ src, dir.path() / (std::string("longest.") + ext), "X", nullopt, longest });
            // The same value one byte longer.
            files.push_back({ src, dir.path() / (std::string("longer.") + ext), "X", nullopt, longest + "a" });
        }
        write_tagged(files);
        // Files alternate at-bound and over-bound for each extension, so stepping by two pairs
        // them up.
        for (std::size_t i = 0; i < files.size(); i += 2) {
            // The value at the bound comes back whole, not cut short.
            EXPECT_EQ(read_file_tags(files[i].dst), (TagPair { "X", longest })) << files[i].dst.filename();
            EXPECT_EQ(read_file_tags(files[i + 1].dst), nullopt) << files[i + 1].dst.filename();
        }
    }

    // FLAC in Ogg, written page by page: the metadata blocks are walked to the one flagged
    // last, no further than a native stream's bound, and the comment is read as a native
    // one is.
    TEST(TagReading, FlacInOgg)
    {
        // Block type 4 is a FLAC Vorbis comment block; `last` sets the flag that ends the
        // metadata.
        auto comment = [](std::vector<std::string> const& fields, bool last = false) {
            return flac_block(4, vorbis_comment(fields), last);
        };
        // Block type 1 is FLAC padding, here 16 zero bytes.
        auto padding = [](bool last = false) { return flac_block(1, std::string(16, '\0'), last); };
        // A comment and paddings up to `blocks` blocks in all, STREAMINFO included.
        auto padded_to = [&](std::size_t blocks) {
            // Trace for blocks = 4: the list holds the comment, the loop adds one padding (1 + 2 <
            // 4), then the last padding is added. That makes three blocks, plus STREAMINFO, for
            // four.
            std::vector<std::string> list { comment({ "ARTIST=T", "ALBUM=Y" }) };
            while (list.size() + 2 < blocks)
                list.push_back(padding());
            list.push_back(padding(true));
            return ogg_flac(list);
        };
        // The album artist X must win over the track artist T.
        std::vector<std::string> const tagged = { comment({ "ALBUMARTIST=X", "ARTIST=T", "ALBUM=Y" }), padding(true) };
        std::string const longest(tag_bounds::kMaxValue, 'a');
        // A padding packet of 1 MiB whose block header claims 16 bytes: passed over by its pages.
        std::string long_packet = flac_block(1, std::string(16, '\0')) + std::string(1 << 20, '\0');
        struct Case {
            char const* name;
            std::string bytes;
            std::optional<TagPair> expected;
        } const cases[] = {
            { "tagged.ogg", ogg_flac(tagged), pair("X", "Y") },
            // An Opus name is read by what the file holds.
            { "tagged.opus", ogg_flac(tagged), pair("X", "Y") },
            { "picture-first.ogg",
                ogg_flac({ flac_block(6, std::string(300000, 'p')), comment({ "ARTIST=T", "ALBUM=Y" }, true) }),
                pair("T", "Y") },
            { "long-packet.ogg", ogg_flac({ comment({ "ARTIST=T", "ALBUM=Y" }), long_packet, padding(true) }),
                pair("T", "Y") },
            { "blank-album-artist.ogg", ogg_flac({ comment({ "ALBUMARTIST= ", "ARTIST=T", "ALBUM=Y" }, true) }),
                nullopt },
            { "lower-case-keys.ogg", ogg_flac({ comment({ "artist=T", "Album=Y" }, true) }), pair("T", "Y") },
            // Of two comment blocks the later one counts.
            { "two-comments.ogg",
                ogg_flac({ comment({ "ARTIST=A", "ALBUM=B" }), comment({ "ARTIST=T", "ALBUM=Y" }, true) }),
                pair("T", "Y") },
            { "longest.ogg", ogg_flac({ comment({ "ARTIST=X", "ALBUM=" + longest }, true) }),
                pair("X", longest.c_str()) },
            { "longer.ogg", ogg_flac({ comment({ "ARTIST=X", "ALBUM=" + longest + "a" }, true) }), nullopt },
            { "1024-blocks.ogg", padded_to(tag_bounds::kMaxFlacBlocks), pair("T", "Y") },
            { "1025-blocks.ogg", padded_to(tag_bounds::kMaxFlacBlocks + 1), nullopt },
            // The stream ends before a block flagged last.
            { "no-last-block.ogg", ogg_flac({ comment({ "ARTIST=T", "ALBUM=Y" }), padding() }, false), nullopt },
            // A comment block is read within the length its header gives, however long its packet.
            { "short-length.ogg", ogg_flac({ flac_block(4, vorbis_comment({ "ARTIST=T", "ALBUM=Y" }), true, 20) }),
                nullopt },
            { "comment-only.ogg", ogg_flac({ comment({ "ARTIST=T", "ALBUM=Y" }, true) }), pair("T", "Y") },
        };
        // The scratch folder is made after the cases, which are all built in memory.
        auto dir = scratch();
        // Truncates before writing, so a shorter stream never keeps the tail of a longer one.
        auto write = [&](fs::path const& path, std::string_view bytes) {
            std::ofstream(path, std::ios::binary | std::ios::trunc)
                .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        };
        // Each case's bytes are written under its own name and read back, with the name labelling
        // any failure.
        for (auto const& c : cases) {
            write(dir.path() / c.name, c.bytes);
            EXPECT_EQ(read_file_tags(dir.path() / c.name), c.expected) << c.name;
        }
        // Cut short anywhere, a tagged stream gives its pair or none.
        std::string const whole = ogg_flac({ comment({ "ALBUMARTIST=X", "ALBUM=Y" }), padding(true) });
        // Every prefix length from 0 to one short of the whole stream is tried, byte by byte.
        for (std::size_t cut = 0; cut < whole.size(); ++cut) {
            write(dir.path() / "cut.ogg", std::string_view(whole).substr(0, cut));
            auto got = read_file_tags(dir.path() / "cut.ogg");
            EXPECT_TRUE(!got || *got == pair("X", "Y")) << "cut at " << cut;
        }
    }

    // A FIFO with no writer would block an ordinary open for reading. Here a nullopt must come
    // back at once, or the test hangs.
    TEST(TagReading, APipeUnderATagFileNameGivesNoTagsWithoutWaitingForAWriter)
    {
        auto dir = scratch();
        for (auto ext : { "mp3", "flac", "ogg", "opus", "m4a", "wav" }) {
            auto pipe = dir.path() / (std::string("pipe.") + ext);
            // The pipe is made fresh for each extension, with mode 0600.
            ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0) << pipe;
            EXPECT_EQ(read_file_tags(pipe), nullopt) << pipe.filename();
        }
    }

    // The tags written at the end of these MP3s must be found even with a long stretch of zeros
    // ahead of them.
    TEST(TagReading, TagsAtTheEndOfAnMp3AreFoundWhateverPrecedesThem)
    {
        // A leading ID3v2 tag is looked for at the start only; APE and ID3v1 tags sit at the end.
        auto dir = scratch();
        write_tagged({ { "silence.mp3", dir.path() / "id3v1.mp3", nullopt, "T", "Y", "id3v1" },
            { "silence.mp3", dir.path() / "ape.mp3", "X", nullopt, "Y", "apev2" } });
        struct Case {
            char const* name;
            std::optional<TagPair> expected;
        } const cases[] = { { "id3v1.mp3", pair("T", "Y") }, { "ape.mp3", pair("X", "Y") } };
        for (auto const& c : cases) {
            std::ifstream in(dir.path() / c.name, std::ios::binary);
            std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // The padded copy sits beside the original under a zeros- prefix.
            auto padded = dir.path() / (std::string("zeros-") + c.name);
            {
                // The inner block closes this stream before the file is read back.
                std::ofstream out(padded, std::ios::binary);
                // 64 << 20 is 67108864 bytes. Writing after seeking past the end leaves that gap
                // filled with zeros, so the original file now begins 64 MiB in.
                out.seekp(64 << 20);
                out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            }
            // The leading ID3v2 is never found this far in, so only the end tags can give these
            // pairs.
            EXPECT_EQ(read_file_tags(padded), c.expected) << c.name;
        }
    }

    // Every test gets a fresh scratch folder, a Release path inside it, and a log capture.
    class FolderMetadata : public ::testing::Test {
    protected:
        TempDir dir_ = scratch();
        fs::path folder_ = dir_.path() / "Release";
        // Captured lines take the form level|target|message, which is what the substring counts
        // below match.
        LogCapture capture_ { { "kestrum_lib::ftp_upload", "kestrum_lib::audio_metadata" } };

        // Counts the captured lines that contain `part` anywhere.
        std::size_t count_lines(std::string_view part) const
        {
            auto lines = capture_.lines();
            return std::ranges::count_if(
                lines, [&](std::string const& l) { return l.find(part) != std::string::npos; });
        }
    };

    // The four files share album artist X and album Y while their track artists differ, so the
    // album artist names the release.
    TEST_F(FolderMetadata, ThreeAgreeingFilesNameTheRelease)
    {
        write_tagged({
            { "silence.flac", folder_ / "01.flac", "X", "T1", "Y" },
            { "silence.mp3", folder_ / "02.mp3", "X", "T2", "Y" },
            { "silence.m4a", folder_ / "03.m4a", "X", "T3", "Y" },
            { "silence.opus", folder_ / "04.opus", "X", "T4", "Y" },
        });
        // The fallback names are used only when the tags cannot decide.
        auto resolved = resolve_artist_release(folder_, "Fallback", "Names");
        EXPECT_EQ(resolved.artist, "X");
        EXPECT_EQ(resolved.release, "Y");
        // remote_base joins the artist and release with a slash.
        EXPECT_EQ(resolved.remote_base, "X/Y");
        auto lines = capture_.lines();
        // A consistent-tags line must be among the log lines.
        EXPECT_NE(
            std::ranges::find(lines,
                "info|kestrum_lib::audio_metadata|Metadata: consistent tags \xE2\x86\x92 artist=\"X\", album=\"Y\""),
            lines.end());
        // The last line is the upload target's record of the decision it took.
        EXPECT_EQ(lines.back(),
            "info|kestrum_lib::ftp_upload|Using METADATA \xE2\x86\x92 artist=\"X\", release=\"Y\", "
            "remote_base=\"X/Y\"");
        // The listing is abandoned at the third pair.
        EXPECT_EQ(count_lines("|Tag read from "), 3u);
    }

    // NOVA and Nova differ only by case, and that difference alone sends the release to the path
    // fallback.
    TEST_F(FolderMetadata, CaseCountsInTheComparison)
    {
        write_tagged({
            { "silence.flac", folder_ / "01.flac", "NOVA", nullopt, "Y" },
            { "silence.flac", folder_ / "02.flac", "Nova", nullopt, "Y" },
        });
        auto resolved = resolve_artist_release(folder_, "Fallback", "Names");
        EXPECT_EQ(resolved.artist, "Fallback");
        EXPECT_EQ(resolved.release, "Names");
        // The inconsistency is logged exactly once.
        EXPECT_EQ(
            count_lines("info|kestrum_lib::audio_metadata|Metadata: inconsistent tags across files \xE2\x86\x92 will "
                        "use path fallback"),
            1u);
        // The upload log names the folder fallback and its remote base.
        EXPECT_EQ(capture_.lines().back(),
            "info|kestrum_lib::ftp_upload|Using FOLDER (path fallback) \xE2\x86\x92 artist=\"Fallback\", "
            "release=\"Names\", remote_base=\"Fallback/Names\"");
    }

    // A blank album artist gives no pair even though the track artist X is there.
    TEST_F(FolderMetadata, BlankAlbumArtistGivesNoPair)
    {
        write_tagged({ { "silence.flac", folder_ / "01.flac", "", "X", "Y" } });
        // With no usable pair in the folder, read_folder_metadata returns nullopt.
        EXPECT_EQ(read_folder_metadata(folder_), nullopt);
        EXPECT_EQ(
            count_lines("debug|kestrum_lib::audio_metadata|No usable tags in " + (folder_ / "01.flac").string()), 1u);
        // The no-tagged-files line is logged exactly once.
        EXPECT_EQ(count_lines("Metadata: no tagged files in folder \xE2\x86\x92 will use path fallback"), 1u);
    }

    // Untagged files do not spoil the one tagged file's pair.
    TEST_F(FolderMetadata, OneTaggedFileAmongUntaggedOnesIsEnough)
    {
        // The tagged Ogg file sorts last, after the five untagged ones.
        write_tagged({ { "silence.ogg", folder_ / "06.ogg", nullopt, "X", "Y" } });
        for (auto name : { "01.flac", "02.mp3", "03.m4a", "04.wav", "05.opus" }) {
            std::string ext = fs::path(name).extension().string();
            // Untagged fixtures are copied under matching extensions.
            fs::copy_file(audio_fixtures() / ("silence" + ext), folder_ / name);
        }
        EXPECT_EQ(read_folder_metadata(folder_), pair("X", "Y"));
        // Each of the five untagged copies logs one No usable tags line.
        EXPECT_EQ(count_lines("|No usable tags in "), 5u);
    }

    // Only files directly in the folder, under the audio extensions read above, are tried.
    TEST_F(FolderMetadata, OnlyTagFilesOfTheFolderItselfAreRead)
    {
        // Tagged content under names that are never read for tags, and in a sub-folder.
        write_tagged({
            { "silence.mp3", folder_ / "bonus.aac", "X", nullopt, "Y" },
            { "silence.m4a", folder_ / "cover.jpg", "X", nullopt, "Y" },
            { "silence.flac", folder_ / "CD1" / "01.flac", "X", nullopt, "Y" },
        });
        // Wrong extensions and sub-folders yield nothing, so the folder has no pair.
        EXPECT_EQ(read_folder_metadata(folder_), nullopt);
        // None of these files is even opened for tags.
        EXPECT_EQ(count_lines("|Tag read from "), 0u);
        EXPECT_EQ(count_lines("|No usable tags in "), 0u);
        EXPECT_EQ(count_lines("Metadata: no tagged files in folder"), 1u);

        // An .opus file is read, and so is a link to a tagged file.
        write_tagged({ { "silence.opus", dir_.path() / "elsewhere.opus", "X", nullopt, "Y" } });
        // A link inside the folder that leads outside it is followed and read.
        fs::create_symlink(dir_.path() / "elsewhere.opus", folder_ / "linked.opus");
        EXPECT_EQ(read_folder_metadata(folder_), pair("X", "Y"));
    }

    // The preview takes its names from the tags, not from the Harbour and Low Tide folder names.
    TEST_F(FolderMetadata, PreviewUsesTagNames)
    {
        write_tagged(
            { { "silence.mp3", dir_.path() / "Harbour/Low Tide/01.mp3", "The Tags", nullopt, "Their Album" } });
        // TwoLevel treats the artist folder's sub-folders as releases, so Low Tide gives one
        // preview.
        auto previews = run_task(build_release_preview(
            fixtures::test_runtime(), dir_.path() / "Harbour", FolderStructure::TwoLevel, nullopt));
        // A failed preview or a wrong count stops the test before it indexes into the result.
        ASSERT_TRUE(previews);
        ASSERT_EQ(previews->size(), 1u);
        // The artist comes from the tags.
        EXPECT_EQ((*previews)[0].artist, "The Tags");
        // The release comes from the tags.
        EXPECT_EQ((*previews)[0].release, "Their Album");
    }

}
}
