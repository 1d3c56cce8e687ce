/*
 * Tests the ZIP reader against fixture archives. Each listed compression method must unpack to the
 * source files. Names must decode according to their flags and fields. ZIP64 sizes and offsets
 * past 4 GiB must work, and damaged or unsupported inputs must fail with exact error texts.
 * Archives come from disk through FileSource or, when a test patches bytes first, from memory
 * through MemorySource. read_entry drains an entry in 997-byte steps, so errors raised while
 * reading, such as checksum failures, reach the test as the Result's error.
 */
#include "fixtures/zip_fixtures.hpp"
#include "zip/zip.hpp"

#include <gtest/gtest.h>

#include <cstdio>

namespace kestrum {
namespace {

    using fixtures::ZipFixtures;
    namespace fs = std::filesystem;

    // Opens the fixture file and then the archive over it; a failed file open is passed on with
    // its own error, so callers handle one Result either way.
    Result<zip::Archive> open_fixture(std::string const& name)
    {
        auto source = zip::FileSource::open(ZipFixtures::dir() / name);
        if (!source)
            return fail(source.error());
        return zip::Archive::open(*source);
    }

    // Reads an entry through an odd-sized buffer, so reads end in the middle of codec blocks.
    Result<std::string> read_entry(zip::Archive const& archive, std::size_t index)
    {
        auto reader = archive.open_entry(index);
        if (!reader)
            return fail(reader.error());
        std::string data;
        std::array<std::byte, 997> buffer;
        // A read of zero bytes ends the entry; any failed read returns its error at once, which is
        // where a bad checksum surfaces rather than at open time.
        for (;;) {
            auto got = reader->read(buffer);
            if (!got)
                return fail(got.error());
            if (*got == 0)
                return data;
            data.append(reinterpret_cast<char const*>(buffer.data()), *got);
        }
    }

    // Joins names with commas in the order entries() yields them, e.g. "a.txt" and "b/" give
    // "a.txt,b/"; an archive without entries gives an empty string.
    std::string entry_names(zip::Archive const& archive)
    {
        std::string names;
        for (auto const& entry : archive.entries())
            names += (names.empty() ? "" : ",") + entry.name;
        return names;
    }

    struct MethodCase {
        char const* archive;
        std::uint16_t method; // the method that at least one entry must use
    };

    class EveryMethod : public ::testing::TestWithParam<MethodCase> { };

    TEST_P(EveryMethod, UnpacksToTheOriginalBytes)
    {
        auto archive = open_fixture(GetParam().archive);
        ASSERT_TRUE(archive) << archive.error();
        ASSERT_GT(archive->size(), 0u);
        // method_seen proves the fixture really exercises the method, while every entry, whatever
        // its method, is still compared with its source.
        bool method_seen = false;
        for (std::size_t i = 0; i < archive->size(); ++i) {
            auto const& entry = archive->entry(i);
            method_seen = method_seen || entry.method == GetParam().method;
            auto data = read_entry(*archive, i);
            ASSERT_TRUE(data) << entry.name << ": " << data.error();
            // Each entry is compared with the file of the same name under src/ in the fixture
            // folder.
            EXPECT_EQ(*data, ZipFixtures::read_file(ZipFixtures::dir() / "src" / entry.name)) << entry.name;
        }
        EXPECT_TRUE(method_seen);
    }

    INSTANTIATE_TEST_SUITE_P(Fixtures, EveryMethod,
        ::testing::Values(MethodCase { "7zz_stored.zip", 0 }, MethodCase { "7zz_deflate.zip", 8 },
            MethodCase { "7zz_deflate64.zip", 9 }, MethodCase { "7zz_bzip2.zip", 12 },
            MethodCase { "7zz_lzma.zip", 14 }, MethodCase { "infozip_deflate.zip", 8 },
            MethodCase { "infozip_zip64.zip", 8 }, MethodCase { "infozip_descriptor.zip", 8 },
            MethodCase { "py_lzma.zip", 14 }, MethodCase { "py_bzip2.zip", 12 }, MethodCase { "writer_zstd.zip", 93 },
            MethodCase { "writer_xz.zip", 95 }),
        [](auto const& info) {
            // Test names take the file name up to its first dot, so "7zz_stored.zip" becomes
            // "7zz_stored"; gtest accepts only letters, digits and underscores in these names.
            std::string name = info.param.archive;
            return name.substr(0, name.find('.'));
        });

    TEST(ZipReader, ListsEntriesInCentralDirectoryOrder)
    {
        auto archive = open_fixture("infozip_deflate.zip");
        ASSERT_TRUE(archive) << archive.error();
        EXPECT_EQ(entry_names(*archive), "text.txt,noise.bin,repeat.bin,mixed.bin,empty.txt");
    }

    TEST(ZipReader, DecodesNamesByTheirFlagsAndFields)
    {
        struct Case {
            char const* archive;
            char const* names;
        } const cases[] = {
            { "py_utf8.zip", "Café/Ünïcødé.txt" },
            { "py_cp437.zip", "Café▒.txt" },
            // Info-ZIP leaves the flag off and writes the UTF-8 bytes as they are.
            { "releases/Nordlys.zip", "Ünï Album/,Ünï Album/01.mp3" },
            // The second entry's Unicode path field was written for another name and is ignored.
            { "writer_unicode_path.zip", "Café.txt,Stale.txt" },
        };
        for (auto const& c : cases) {
            auto archive = open_fixture(c.archive);
            ASSERT_TRUE(archive) << archive.error();
            EXPECT_EQ(entry_names(*archive), c.names) << c.archive;
        }
    }

    TEST(ZipReader, CodePage437TableMatchesPython)
    {
        std::string high;
        for (int b = 0x80; b <= 0xFF; ++b)
            high += static_cast<char>(b);
        // Python's cp437 codec is the reference: it writes the UTF-8 encoding of bytes 128 through
        // 255, the same range built into high, so both strings must match byte for byte.
        FILE* pipe = ::popen("/usr/bin/python3 -c \"import sys; sys.stdout.buffer.write(bytes(range(128, "
                             "256)).decode('cp437').encode())\"",
            "r");
        ASSERT_NE(pipe, nullptr);
        std::string expected;
        char chunk[512];
        while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe))
            expected.append(chunk, n);
        // A non-zero status, including a missing python3, fails the test before the comparison, so
        // an empty expected string is never compared.
        ASSERT_EQ(::pclose(pipe), 0);
        EXPECT_EQ(zip::decode_cp437(high), expected);
        // Bytes below 0x80 must pass through unchanged.
        EXPECT_EQ(zip::decode_cp437("plain/ascii.txt"), "plain/ascii.txt");
    }

    TEST(ZipReader, ReadsAnEntryPastFourGibibytes)
    {
        auto archive = open_fixture("zip64_big.zip");
        ASSERT_TRUE(archive) << archive.error();
        ASSERT_EQ(archive->size(), 2u);
        // 4ull << 30 is 4,294,967,296; the first entry's size and the second entry's header offset
        // both lie beyond it, out of reach of the 32-bit fields.
        EXPECT_GT(archive->entry(0).uncompressed_size, 4ull << 30);
        EXPECT_GT(archive->entry(1).header_offset, 4ull << 30);
        // Only the small second entry is read, but finding it still needs the 64-bit header
        // offset.
        auto data = read_entry(*archive, 1);
        ASSERT_TRUE(data) << data.error();
        EXPECT_EQ(*data, "past four gibibytes\n");
    }

    TEST(ZipReader, RefusesWhatItCannotRead)
    {
        struct Case {
            char const* archive;
            std::size_t entry; // the entry to open; npos when opening the archive fails
            char const* error;
        } const cases[] = {
            { "x.zip", std::string::npos, "invalid Zip archive: Could not find central directory end" },
            { "truncated_cd.zip", std::string::npos, "invalid Zip archive: Central directory lies outside the file" },
            { "infozip_encrypted.zip", 1, "unsupported Zip archive: Password required to decrypt file" },
            { "7zz_ppmd.zip", 4, "unsupported Zip archive: Compression method not supported" },
            { "crc_flip.zip", 1, "invalid Zip archive: Invalid checksum" },
        };
        for (auto const& c : cases) {
            auto archive = open_fixture(c.archive);
            // With npos the failure must come from Archive::open itself; otherwise open must
            // succeed and the failure must come from reading that entry.
            if (c.entry == std::string::npos) {
                ASSERT_FALSE(archive) << c.archive;
                EXPECT_EQ(archive.error(), c.error);
                continue;
            }
            ASSERT_TRUE(archive) << archive.error();
            auto data = read_entry(*archive, c.entry);
            ASSERT_FALSE(data) << c.archive;
            EXPECT_EQ(data.error(), c.error);
        }
    }

    TEST(ZipReader, RefusesMultiDiskArchives)
    {
        auto bytes = ZipFixtures::read_file(ZipFixtures::dir() / "infozip_deflate.zip");
        // rfind takes the last signature because the end record sits at the file's end, while the
        // same four bytes can occur earlier inside entry data.
        auto end = bytes.rfind("PK\x05\x06");
        ASSERT_NE(end, std::string::npos);
        bytes[end + 4] = 1; // number of this disk
        std::vector<std::byte> raw(reinterpret_cast<std::byte const*>(bytes.data()),
            reinterpret_cast<std::byte const*>(bytes.data()) + bytes.size());
        // The patched copy is read from memory, so the fixture file on disk stays intact for the
        // other tests.
        auto archive = zip::Archive::open(std::make_shared<zip::MemorySource>(std::move(raw)));
        ASSERT_FALSE(archive);
        EXPECT_EQ(archive.error(), "unsupported Zip archive: Support for multi-disk files is not implemented");
    }

    TEST(ZipReader, FindsTheArchiveBehindAStubAndBeforeAGap)
    {
        auto const bytes = ZipFixtures::read_file(ZipFixtures::dir() / "infozip_deflate.zip");
        auto const end = bytes.rfind("PK\x05\x06");
        ASSERT_NE(end, std::string::npos);
        struct Case {
            char const* what;
            std::string bytes;
        } const cases[] = {
            // A self-extracting program in front moves every offset on by its length.
            { "stub", std::string(4096, '\x7f') + bytes },
            // Bytes between the directory and its end record leave the offsets as they are.
            { "gap", bytes.substr(0, end) + std::string(100, '\0') + bytes.substr(end) },
        };
        // Both layouts must open and give back entry 0 equal to its source file, which shows the
        // reader corrected the offsets in the stub case and left them alone in the gap case.
        for (auto const& c : cases) {
            std::vector<std::byte> raw(reinterpret_cast<std::byte const*>(c.bytes.data()),
                reinterpret_cast<std::byte const*>(c.bytes.data()) + c.bytes.size());
            auto archive = zip::Archive::open(std::make_shared<zip::MemorySource>(std::move(raw)));
            ASSERT_TRUE(archive) << c.what << ": " << archive.error();
            auto data = read_entry(*archive, 0);
            ASSERT_TRUE(data) << c.what << ": " << data.error();
            EXPECT_EQ(*data, ZipFixtures::read_file(ZipFixtures::dir() / "src" / archive->entry(0).name)) << c.what;
        }
    }

    TEST(ZipReader, ReportsTheSystemTextForAMissingFile)
    {
        auto source = zip::FileSource::open(ZipFixtures::dir() / "missing.zip");
        ASSERT_FALSE(source);
        // The error is the system's text for a missing file, with no Zip prefix, unlike the
        // archive errors above.
        EXPECT_EQ(source.error(), "No such file or directory");
    }

}
}
