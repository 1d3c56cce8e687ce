// Audio files whose structure is nested, dense or large far beyond a real tag, read by the
// real command table through kestrum-command: each answers with the fallback names, within
// a bounded memory, and a crash of the tag parser would show as a signal. Large files are
// sparse: only their structure is written, the rest is a hole.

#include "fixtures/command_runner.hpp"
#include "fixtures/ftp_test_support.hpp"
#include "fixtures/ogg_writer.hpp"
#include "fixtures/sandbox.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>

namespace kestrum {
namespace {

    namespace fs = std::filesystem;

    // Writes pieces of a file at given offsets; what lies between stays a hole.
    class SparseFile {
    public:
        explicit SparseFile(fs::path const& path)
            : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644))
        {
            EXPECT_GE(fd_, 0) << path;
        }
        ~SparseFile() { ::close(fd_); }
        SparseFile(SparseFile const&) = delete;
        SparseFile& operator=(SparseFile const&) = delete;

        void write_at(std::uint64_t at, std::string_view bytes)
        {
            EXPECT_EQ(
                ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(at)), static_cast<ssize_t>(bytes.size()));
        }
        void append(std::string_view bytes)
        {
            write_at(end_, bytes);
            end_ += bytes.size();
        }
        void resize(std::uint64_t size) { EXPECT_EQ(::ftruncate(fd_, static_cast<off_t>(size)), 0); }

    private:
        int fd_;
        std::uint64_t end_ = 0;
    };

    std::string be32(std::uint32_t v) { return { char(v >> 24), char(v >> 16), char(v >> 8), char(v) }; }
    std::string le32(std::uint32_t v) { return { char(v), char(v >> 8), char(v >> 16), char(v >> 24) }; }
    std::string synch_safe(std::uint32_t v)
    {
        return { char((v >> 21) & 0x7f), char((v >> 14) & 0x7f), char((v >> 7) & 0x7f), char(v & 0x7f) };
    }
    std::string repeated(std::string_view unit, std::size_t times)
    {
        std::string out;
        out.reserve(unit.size() * times);
        for (std::size_t i = 0; i < times; ++i)
            out.append(unit);
        return out;
    }

    constexpr std::uint64_t kMiB = 1 << 20;

    // MP4 atoms of size 0 (each reaching to the end of the file) nested in one another.
    void nested_moov(fs::path const& path)
    {
        SparseFile(path).append(repeated(std::string("\0\0\0\0moov", 8), 100000));
    }

    // An ID3v2.4 tag of chapter frames, each holding the next as its sub-frame.
    void nested_chapters(fs::path const& path)
    {
        constexpr std::uint32_t depth = 20000;
        // A chapter's own fields: its element id "c" and four times of 4 bytes.
        std::string const fields = std::string("c\0", 2) + std::string(16, '\0');
        std::uint32_t const level = 10 + static_cast<std::uint32_t>(fields.size());
        std::string tag = "ID3" + std::string("\x04\0\0", 3) + synch_safe(level * depth);
        for (std::uint32_t d = 0; d < depth; ++d)
            tag += "CHAP" + synch_safe(level * (depth - d) - 10) + std::string(2, '\0') + fields;
        SparseFile(path).append(tag);
    }

    void free_atoms(fs::path const& path) { SparseFile(path).append(repeated(be32(8) + "free", 2 * kMiB)); }

    void junk_chunks(fs::path const& path)
    {
        SparseFile file(path);
        std::uint32_t const count = 2 * kMiB;
        file.append("RIFF" + le32(4 + 8 * count) + "WAVE");
        file.append(repeated("JUNK" + le32(0), count));
    }

    // An ID3v2.4 tag whose album frame holds 250 MiB.
    void long_album_frame(fs::path const& path)
    {
        std::uint32_t const frame = 250 * kMiB;
        SparseFile file(path);
        file.append("ID3" + std::string("\x04\0\0", 3) + synch_safe(frame + 10));
        file.append("TALB" + synch_safe(frame) + std::string(2, '\0') + "\x03" + "Album");
        file.resize(20 + frame);
    }

    // An Ogg stream of packets, each given by its start and its size: the rest of a packet is
    // zero bytes, left as a hole.
    struct Packet {
        std::string start;
        std::uint64_t size = start.size();
    };
    void ogg_stream(fs::path const& path, std::vector<Packet> const& packets)
    {
        SparseFile file(path);
        fixtures::OggWriter writer([&](std::uint64_t at, std::string_view bytes) { file.write_at(at, bytes); });
        for (std::size_t i = 0; i < packets.size(); ++i)
            writer.sized_packet(packets[i].start, packets[i].size, i + 1 == packets.size());
        file.resize(writer.size());
    }

    // An Ogg stream whose comment packet holds an ALBUM field of 256 MiB.
    void long_album_field(fs::path const& path, std::string const& id_packet, std::string const& magic)
    {
        std::uint32_t const value = 256 * kMiB;
        std::string const start = magic + le32(0) + le32(1) + le32(6 + value) + "ALBUM=";
        ogg_stream(path, { { id_packet }, { start, start.size() + value } });
    }

    std::string const kVorbisId = "\x01vorbis" + std::string(23, '\0');
    std::string const kOpusId = "OpusHead" + std::string(11, '\0');

    // FLAC in Ogg with a comment block and then `paddings` PADDING packets, each on a page of
    // its own, the last flagged so.
    void padding_packets(fs::path const& path, std::size_t paddings)
    {
        std::vector<std::string> blocks { fixtures::flac_block(
            4, fixtures::vorbis_comment({ "ARTIST=T", "ALBUM=Y" })) };
        for (std::size_t i = 0; i < paddings; ++i)
            blocks.push_back(fixtures::flac_block(1, "", i + 1 == paddings));
        SparseFile(path).append(fixtures::ogg_flac(blocks));
    }

    // FLAC in Ogg whose metadata holds one packet of `size` bytes beginning with `block` (a
    // block header, which claims at most 16 MiB), and then the block `after`.
    void long_packet(fs::path const& path, std::string const& block, std::uint64_t size, std::string const& after)
    {
        ogg_stream(path, { { fixtures::ogg_flac_head(2) }, { block, size }, { after }, { std::string(32, '\xff') } });
    }

    void zeros(fs::path const& path, std::string_view start, std::uint64_t size)
    {
        SparseFile file(path);
        file.append(start);
        file.resize(size);
    }

    class TagFloods : public ::testing::Test {
    protected:
        void SetUp() override { fs::create_directories(tmp_); }

        // Runs the command under a watchdog that only a stall far beyond a tag read meets.
        fixtures::CommandRun command(std::string const& name, nlohmann::json const& args)
        {
            return fixtures::run_command(name, args.dump(), tmp_, base_, { "timeout", "-s", "KILL", "60" });
        }

        fixtures::Sandbox sandbox_;
        fs::path base_ = sandbox_.path();
        fs::path tmp_ = base_ / "tmp";
    };

    TEST_F(TagFloods, EveryFormatAnswersWithinBoundedMemory)
    {
        struct Case {
            char const* name;
            std::function<void(fs::path const&)> write;
            char const* answer = "ok [{\"artist\":\"Artist\",\"release\":\"Release\"}]\n";
        } const cases[] = {
            { "nested.m4a", nested_moov },
            { "free-atoms.m4a", free_atoms },
            { "chapters.mp3", nested_chapters },
            { "long-album.mp3", long_album_frame },
            { "zeros.mp3", [](fs::path const& p) { zeros(p, "", 2048 * kMiB); } },
            { "junk-chunks.wav", junk_chunks },
            { "zero-blocks.flac", [](fs::path const& p) { zeros(p, "fLaC", 1024 * kMiB); } },
            { "long-album.ogg", [](fs::path const& p) { long_album_field(p, kVorbisId, "\x03vorbis"); } },
            { "long-album.opus", [](fs::path const& p) { long_album_field(p, kOpusId, "OpusTags"); } },
            { "padding-packets.ogg", [](fs::path const& p) { padding_packets(p, 20000); } },
            // A packet of 300 MiB is passed over page by page, and the tags around it still count.
            { "long-padding.ogg",
                [](fs::path const& p) {
                    long_packet(p, fixtures::flac_block(1, ""), 300 * kMiB,
                        fixtures::flac_block(4, fixtures::vorbis_comment({ "ARTIST=T", "ALBUM=Y" }), true));
                },
                "ok [{\"artist\":\"T\",\"release\":\"Y\"}]\n" },
            // A comment whose album field claims 300 MiB, in a packet that long.
            { "long-comment.opus",
                [](fs::path const& p) {
                    std::string const fields
                        = le32(8) + "kestrum " + le32(2) + le32(8) + "ARTIST=T" + le32(6 + 300 * kMiB) + "ALBUM=";
                    long_packet(p, fixtures::flac_block(4, fields, false, 0xffffff), 300 * kMiB,
                        fixtures::flac_block(1, "", true));
                } },
        };
        for (auto const& c : cases) {
            auto folder = base_ / "Artist" / "Release";
            fs::create_directories(folder);
            c.write(folder / c.name);
            auto run = command(
                "ftp_upload_release_preview", { { "localDir", folder.string() }, { "structure", "album_level" } });
            EXPECT_EQ(run.exit_code, 0) << c.name;
            EXPECT_EQ(run.out, c.answer) << c.name;
            EXPECT_LT(run.peak_kib, 256 << 10) << c.name;
            fs::remove_all(folder);
        }
    }

    TEST_F(TagFloods, NestedStructureInAnArchiveLeavesNothingBehind)
    {
        struct Case {
            char const* name;
            void (*write)(fs::path const&);
        } const cases[] = { { "nested.m4a", nested_moov }, { "chapters.mp3", nested_chapters } };
        for (auto const& [name, write] : cases) {
            auto content = base_ / "content";
            fs::create_directories(content);
            write(content / name);
            auto zip = base_ / "Crash - Case.zip";
            fixtures::make_zip(zip, content);
            auto run = command("ftp_zip_release_preview", { { "zipPath", zip.string() } });
            EXPECT_EQ(run.exit_code, 0) << name;
            EXPECT_EQ(run.out, "ok [{\"artist\":\"Crash\",\"release\":\"Case\"}]\n") << name;
            EXPECT_TRUE(fs::is_empty(tmp_)) << name;
            fs::remove_all(content);
        }
    }

}
}
