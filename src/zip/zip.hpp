#pragma once

// Our ZIP archive reader: the end records and the central directory (ZIP64 included),
// entry names decoded as the format says, and a stream of each entry's decompressed data
// that checks the entry's size and CRC-32 when the data ends.
//
// Every failure is one of three kinds of text: "invalid Zip archive: {}" for bytes that
// break the format, "unsupported Zip archive: {}" for valid archives that this reader
// refuses (multi-disk, encrypted, unknown methods), and "i/o error: {}" when the file
// itself cannot be read. The reader is plain blocking code with no runtime of its own.

#include "base/result.hpp"
#include "zip/source.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace kestrum::zip {

// Decodes one entry's compressed bytes (codecs.hpp).
class Decoder;

// Whether the reader decodes entries stored with this method.
bool is_supported(std::uint16_t method);

// One entry as the central directory describes it, ZIP64 values already applied.
struct Entry {
    // UTF-8: from the Unicode path field when it matches, else the name bytes as UTF-8
    // when flagged so or when they are valid UTF-8, else the name bytes read as code page 437.
    std::string name;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t crc32 = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;
    std::uint64_t header_offset = 0;

    bool encrypted() const { return (flags & 1) != 0; }
    // A directory entry is one whose name ends with a slash or a backslash.
    bool is_dir() const { return !name.empty() && (name.back() == '/' || name.back() == '\\'); }
};

// The decompressed data of one entry. read() answers 0 once the data has ended and its
// size and CRC-32 have been found right; a mismatch is an error of the last read.
class EntryReader {
public:
    EntryReader(EntryReader&&) noexcept;
    EntryReader& operator=(EntryReader&&) noexcept;
    ~EntryReader();

    [[nodiscard]] Result<std::size_t> read(std::span<std::byte> out);

private:
    friend class Archive;
    EntryReader(Entry const& entry, std::unique_ptr<Decoder> decoder);

    std::unique_ptr<Decoder> decoder_;
    std::uint64_t expected_size_;
    std::uint32_t expected_crc_;
    std::uint64_t produced_ = 0;
    std::uint32_t crc_ = 0;
    bool done_ = false;
};

class Archive {
public:
    // Reads the end records and the whole central directory.
    [[nodiscard]] static Result<Archive> open(std::shared_ptr<Source> source);

    std::size_t size() const { return entries_.size(); }
    Entry const& entry(std::size_t index) const { return entries_.at(index); }
    std::vector<Entry> const& entries() const { return entries_; }

    // Reads the entry's local header and checks that the entry can be read: not
    // encrypted, a known method, its data inside the file. Answers where the data starts.
    [[nodiscard]] Result<std::uint64_t> open_record(std::size_t index) const;

    // The entry's decompressed data, after the same checks as open_record.
    [[nodiscard]] Result<EntryReader> open_entry(std::size_t index) const;

private:
    Archive(std::shared_ptr<Source> source, std::uint64_t shift, std::vector<Entry> entries)
        : source_(std::move(source))
        , shift_(shift)
        , entries_(std::move(entries))
    {
    }

    std::shared_ptr<Source> source_;
    // Bytes in front of the archive proper (a self-extracting stub), added to every offset.
    std::uint64_t shift_;
    std::vector<Entry> entries_;
};

// Exposed for tests: a name's bytes read as code page 437, written as UTF-8.
std::string decode_cp437(std::string_view bytes);

// An unflagged name: its bytes unchanged when they are valid UTF-8, else read as code page 437.
std::string decode_unflagged(std::string_view bytes);

}
