#include "zip/zip.hpp"

#include "base/text.hpp"
#include "zip/codecs.hpp"

#include <isa-l/crc.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrum::zip {

namespace {

    constexpr std::uint32_t kLocalHeader = 0x04034b50;
    constexpr std::uint32_t kCentralHeader = 0x02014b50;
    constexpr std::uint32_t kEnd = 0x06054b50;
    constexpr std::uint32_t kEnd64 = 0x06064b50;
    constexpr std::uint32_t kEnd64Locator = 0x07064b50;
    constexpr std::size_t kEndSize = 22;
    constexpr std::size_t kEnd64Size = 56;
    constexpr std::size_t kLocatorSize = 20;
    constexpr std::size_t kCentralSize = 46;
    constexpr std::size_t kLocalSize = 30;
    constexpr std::uint16_t kZip64Field = 0x0001;
    constexpr std::uint16_t kUnicodePathField = 0x7075;
    constexpr std::uint16_t kUtf8Flag = 1u << 11;

    // Code page 437 from 0x80 to 0xFF; the lower half is ASCII.
    constexpr std::array<char16_t, 128> kCp437High = {
        0x00C7,
        0x00FC,
        0x00E9,
        0x00E2,
        0x00E4,
        0x00E0,
        0x00E5,
        0x00E7,
        0x00EA,
        0x00EB,
        0x00E8,
        0x00EF,
        0x00EE,
        0x00EC,
        0x00C4,
        0x00C5,
        0x00C9,
        0x00E6,
        0x00C6,
        0x00F4,
        0x00F6,
        0x00F2,
        0x00FB,
        0x00F9,
        0x00FF,
        0x00D6,
        0x00DC,
        0x00A2,
        0x00A3,
        0x00A5,
        0x20A7,
        0x0192,
        0x00E1,
        0x00ED,
        0x00F3,
        0x00FA,
        0x00F1,
        0x00D1,
        0x00AA,
        0x00BA,
        0x00BF,
        0x2310,
        0x00AC,
        0x00BD,
        0x00BC,
        0x00A1,
        0x00AB,
        0x00BB,
        0x2591,
        0x2592,
        0x2593,
        0x2502,
        0x2524,
        0x2561,
        0x2562,
        0x2556,
        0x2555,
        0x2563,
        0x2551,
        0x2557,
        0x255D,
        0x255C,
        0x255B,
        0x2510,
        0x2514,
        0x2534,
        0x252C,
        0x251C,
        0x2500,
        0x253C,
        0x255E,
        0x255F,
        0x255A,
        0x2554,
        0x2569,
        0x2566,
        0x2560,
        0x2550,
        0x256C,
        0x2567,
        0x2568,
        0x2564,
        0x2565,
        0x2559,
        0x2558,
        0x2552,
        0x2553,
        0x256B,
        0x256A,
        0x2518,
        0x250C,
        0x2588,
        0x2584,
        0x258C,
        0x2590,
        0x2580,
        0x03B1,
        0x00DF,
        0x0393,
        0x03C0,
        0x03A3,
        0x03C3,
        0x00B5,
        0x03C4,
        0x03A6,
        0x0398,
        0x03A9,
        0x03B4,
        0x221E,
        0x03C6,
        0x03B5,
        0x2229,
        0x2261,
        0x00B1,
        0x2265,
        0x2264,
        0x2320,
        0x2321,
        0x00F7,
        0x2248,
        0x00B0,
        0x2219,
        0x00B7,
        0x221A,
        0x207F,
        0x00B2,
        0x25A0,
        0x00A0,
    };

    // Little-endian fields of a record held in memory; reads past the end give zero and
    // mark the cursor bad, so each record is checked once after it has been read.
    class Cursor {
    public:
        explicit Cursor(std::span<std::byte const> bytes)
            : bytes_(bytes)
        {
        }
        std::uint64_t le(std::size_t n)
        {
            if (bytes_.size() - pos_ < n) {
                bad_ = true;
                pos_ = bytes_.size();
                return 0;
            }
            std::uint64_t v = 0;
            for (std::size_t i = 0; i < n; ++i)
                v |= static_cast<std::uint64_t>(bytes_[pos_ + i]) << (8 * i);
            pos_ += n;
            return v;
        }
        std::uint16_t u16() { return static_cast<std::uint16_t>(le(2)); }
        std::uint32_t u32() { return static_cast<std::uint32_t>(le(4)); }
        std::uint64_t u64() { return le(8); }
        std::span<std::byte const> take(std::size_t n)
        {
            if (bytes_.size() - pos_ < n) {
                bad_ = true;
                pos_ = bytes_.size();
                return {};
            }
            auto part = bytes_.subspan(pos_, n);
            pos_ += n;
            return part;
        }
        void skip(std::size_t n) { take(n); }
        std::size_t left() const { return bytes_.size() - pos_; }
        bool bad() const { return bad_; }

    private:
        std::span<std::byte const> bytes_;
        std::size_t pos_ = 0;
        bool bad_ = false;
    };

    std::string_view as_text(std::span<std::byte const> bytes)
    {
        return { reinterpret_cast<char const*>(bytes.data()), bytes.size() };
    }

    [[nodiscard]] Status read_exact(
        Source& source, std::uint64_t offset, std::span<std::byte> out, std::string_view what)
    {
        if (offset > source.size() || source.size() - offset < out.size())
            return fail(invalid(what));
        auto got = source.read_at(offset, out);
        if (!got)
            return fail(got.error());
        if (*got != out.size())
            return fail(invalid(what));
        return {};
    }

    struct End {
        std::uint64_t entries = 0;
        std::uint64_t directory_size = 0;
        std::uint64_t directory_offset = 0;
        // Where the record that gives these values starts; the directory ends before it.
        std::uint64_t record_offset = 0;
    };

    // The end of central directory record, and whether it speaks of more than one disk.
    struct EndRecord {
        End end;
        bool multi_disk = false;
    };

    [[nodiscard]] Result<EndRecord> find_end_record(Source& source)
    {
        std::uint64_t size = source.size();
        if (size < kEndSize)
            return fail(invalid("Could not find central directory end"));
        std::size_t tail_size = static_cast<std::size_t>(std::min<std::uint64_t>(size, kEndSize + 0xFFFF));
        std::vector<std::byte> tail(tail_size);
        std::uint64_t tail_offset = size - tail_size;
        if (auto read = read_exact(source, tail_offset, tail, "Could not find central directory end"); !read)
            return fail(read.error());

        // The record is searched from the end backwards; a comment may hide a false match,
        // so a candidate counts only when its comment fits in the file.
        std::optional<std::size_t> found;
        for (std::size_t at = tail_size - kEndSize + 1; at-- > 0;) {
            Cursor c(std::span<std::byte const>(tail).subspan(at));
            if (c.u32() != kEnd)
                continue;
            c.skip(16);
            std::uint16_t comment = c.u16();
            if (at + kEndSize + comment <= tail_size) {
                found = at;
                break;
            }
        }
        if (!found)
            return fail(invalid("Could not find central directory end"));

        Cursor c(std::span<std::byte const>(tail).subspan(*found));
        c.u32();
        std::uint16_t disk = c.u16();
        std::uint16_t directory_disk = c.u16();
        std::uint16_t entries_here = c.u16();
        EndRecord record;
        record.end.entries = c.u16();
        record.end.directory_size = c.u32();
        record.end.directory_offset = c.u32();
        record.end.record_offset = tail_offset + *found;
        record.multi_disk = disk != 0 || directory_disk != 0 || entries_here != record.end.entries;
        return record;
    }

    // The offset that a ZIP64 locator right before the end record gives for the ZIP64 end
    // record; nothing when there is no locator.
    [[nodiscard]] Result<std::optional<std::uint64_t>> read_zip64_locator(Source& source, std::uint64_t end_offset)
    {
        if (end_offset < kLocatorSize)
            return std::nullopt;
        std::array<std::byte, kLocatorSize> locator;
        if (auto read = read_exact(source, end_offset - kLocatorSize, locator, "Invalid ZIP64 locator"); !read)
            return fail(read.error());
        Cursor l(locator);
        if (l.u32() != kEnd64Locator)
            return std::nullopt;
        std::uint32_t end64_disk = l.u32();
        std::uint64_t end64_offset = l.u64();
        std::uint32_t disks = l.u32();
        if (end64_disk != 0 || disks > 1)
            return fail(unsupported("Support for multi-disk files is not implemented"));
        return end64_offset;
    }

    // The ZIP64 end record that the locator at locator_offset names.
    [[nodiscard]] Result<End> read_zip64_end(Source& source, std::uint64_t end64_offset, std::uint64_t locator_offset)
    {
        // An archive behind a stub has every offset moved by the stub's length; the record
        // that the locator names is then found that much further on.
        std::array<std::byte, kEnd64Size> record;
        std::uint64_t at = end64_offset;
        bool ok = at <= locator_offset && locator_offset - at >= kEnd64Size
            && read_exact(source, at, record, "Invalid ZIP64 end record") && Cursor(record).u32() == kEnd64;
        if (!ok && locator_offset >= kEnd64Size) {
            at = locator_offset - kEnd64Size;
            ok = read_exact(source, at, record, "Invalid ZIP64 end record") && Cursor(record).u32() == kEnd64;
        }
        if (!ok)
            return fail(invalid("Could not find the ZIP64 end of central directory"));
        Cursor r(record);
        r.skip(4 + 8 + 2 + 2);
        std::uint32_t disk64 = r.u32();
        std::uint32_t directory_disk64 = r.u32();
        std::uint64_t entries_here64 = r.u64();
        End end;
        end.entries = r.u64();
        end.directory_size = r.u64();
        end.directory_offset = r.u64();
        end.record_offset = at;
        if (disk64 != 0 || directory_disk64 != 0 || entries_here64 != end.entries)
            return fail(unsupported("Support for multi-disk files is not implemented"));
        return end;
    }

    [[nodiscard]] Result<End> read_end(Source& source)
    {
        auto record = find_end_record(source);
        if (!record)
            return fail(record.error());
        // ZIP64 writers may leave the end record's fields all ones; a ZIP64 locator right
        // before it then leads to the ZIP64 end record, whose values replace them.
        std::uint64_t end_offset = record->end.record_offset;
        auto end64_offset = read_zip64_locator(source, end_offset);
        if (!end64_offset)
            return fail(end64_offset.error());
        if (*end64_offset)
            return read_zip64_end(source, **end64_offset, end_offset - kLocatorSize);
        if (record->multi_disk)
            return fail(unsupported("Support for multi-disk files is not implemented"));
        return record->end;
    }

    // Applies the extra fields that matter here: ZIP64 sizes and offsets, and the Unicode path.
    void apply_extra(Entry& entry, std::span<std::byte const> extra, std::string_view raw_name, bool& unicode_name)
    {
        Cursor c(extra);
        while (c.left() >= 4) {
            std::uint16_t id = c.u16();
            std::uint16_t length = c.u16();
            Cursor field(c.take(length));
            if (c.bad())
                return;
            if (id == kZip64Field) {
                // Only the values whose ordinary field is all ones are present, in this order.
                if (entry.uncompressed_size == 0xFFFFFFFF && field.left() >= 8)
                    entry.uncompressed_size = field.u64();
                if (entry.compressed_size == 0xFFFFFFFF && field.left() >= 8)
                    entry.compressed_size = field.u64();
                if (entry.header_offset == 0xFFFFFFFF && field.left() >= 8)
                    entry.header_offset = field.u64();
            } else if (id == kUnicodePathField && !unicode_name) {
                // Version 1, then the CRC-32 of the ordinary name: a name changed by a tool
                // that did not know this field no longer matches and the field is ignored.
                std::uint8_t version = static_cast<std::uint8_t>(field.le(1));
                std::uint32_t name_crc = field.u32();
                if (field.bad() || version != 1)
                    continue;
                auto utf8 = field.take(field.left());
                auto crc = crc32_z(0, reinterpret_cast<Bytef const*>(raw_name.data()), raw_name.size());
                if (crc == name_crc) {
                    entry.name = text::from_utf8_lossy(as_text(utf8));
                    unicode_name = true;
                }
            }
        }
    }

}

std::string decode_cp437(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    for (char ch : bytes) {
        auto b = static_cast<unsigned char>(ch);
        if (b < 0x80)
            out += ch;
        else
            text::append_utf8(out, kCp437High[b - 0x80]);
    }
    return out;
}

std::string decode_unflagged(std::string_view bytes)
{
    // The common Linux and macOS archivers write UTF-8 names without setting the flag. A
    // code page 437 name with a byte above 0x7F is almost never valid UTF-8 by chance, and
    // a name of ASCII alone reads the same either way.
    if (text::is_valid_utf8(bytes))
        return std::string(bytes);
    return decode_cp437(bytes);
}

bool is_supported(std::uint16_t method)
{
    switch (static_cast<Method>(method)) {
    case Method::Stored:
    case Method::Deflate:
    case Method::Deflate64:
    case Method::Bzip2:
    case Method::Lzma:
    case Method::Zstd:
    case Method::Xz:
        return true;
    }
    return false;
}

Result<std::shared_ptr<FileSource>> FileSource::open(std::filesystem::path const& path)
{
    auto file = open_regular_file(path);
    if (!file)
        return fail(file.error().text());
    return std::shared_ptr<FileSource>(new FileSource(std::move(file->fd), file->size));
}

Result<std::size_t> FileSource::read_at(std::uint64_t offset, std::span<std::byte> out)
{
    auto n = read_fully_at(fd_.get(), out, offset);
    if (!n)
        return fail(io_error(n.error()));
    return n;
}

Result<std::size_t> MemorySource::read_at(std::uint64_t offset, std::span<std::byte> out)
{
    if (offset >= bytes_.size())
        return 0;
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), bytes_.size() - offset));
    if (n == 0)
        return 0;
    std::memcpy(out.data(), bytes_.data() + offset, n);
    return n;
}

Result<Archive> Archive::open(std::shared_ptr<Source> source)
{
    auto end = read_end(*source);
    if (!end)
        return fail(end.error());
    if (end->directory_offset > end->record_offset || end->record_offset - end->directory_offset < end->directory_size)
        return fail(invalid("Central directory lies outside the file"));
    // Offsets are measured from the archive's start, which a stub in front moves on.
    std::uint64_t shift = end->record_offset - end->directory_offset - end->directory_size;
    if (shift > 0 && end->entries > 0) {
        // A gap before the end record is a stub in front only when the directory is not
        // already where its offset says.
        std::array<std::byte, 4> signature;
        if (read_exact(*source, end->directory_offset, signature, "") && Cursor(signature).u32() == kCentralHeader)
            shift = 0;
    }
    std::vector<std::byte> directory(static_cast<std::size_t>(end->directory_size));
    if (auto read = read_exact(*source, end->directory_offset + shift, directory, "Invalid Central Directory header");
        !read)
        return fail(read.error());

    std::vector<Entry> entries;
    entries.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(end->entries, directory.size() / kCentralSize)));
    Cursor c(directory);
    for (std::uint64_t i = 0; i < end->entries; ++i) {
        if (c.u32() != kCentralHeader)
            return fail(invalid("Invalid Central Directory header"));
        Entry entry;
        c.skip(4); // versions made by and needed
        entry.flags = c.u16();
        entry.method = c.u16();
        c.skip(4); // time and date
        entry.crc32 = c.u32();
        entry.compressed_size = c.u32();
        entry.uncompressed_size = c.u32();
        std::uint16_t name_length = c.u16();
        std::uint16_t extra_length = c.u16();
        std::uint16_t comment_length = c.u16();
        std::uint16_t disk = c.u16();
        c.skip(6); // internal and external attributes
        entry.header_offset = c.u32();
        auto raw_name = as_text(c.take(name_length));
        auto extra = c.take(extra_length);
        c.skip(comment_length);
        if (c.bad())
            return fail(invalid("Invalid Central Directory header"));
        if (disk != 0 && disk != 0xFFFF)
            return fail(unsupported("Support for multi-disk files is not implemented"));
        bool unicode_name = false;
        apply_extra(entry, extra, raw_name, unicode_name);
        if (!unicode_name)
            entry.name = (entry.flags & kUtf8Flag) ? text::from_utf8_lossy(raw_name) : decode_unflagged(raw_name);
        entries.push_back(std::move(entry));
    }
    return Archive(std::move(source), shift, std::move(entries));
}

Result<std::uint64_t> Archive::open_record(std::size_t index) const
{
    Entry const& entry = entries_.at(index);
    std::array<std::byte, kLocalSize> header;
    if (entry.header_offset > UINT64_MAX - shift_)
        return fail(invalid("Invalid local file header"));
    std::uint64_t at = entry.header_offset + shift_;
    if (auto read = read_exact(*source_, at, header, "Invalid local file header"); !read)
        return fail(read.error());
    Cursor c(header);
    if (c.u32() != kLocalHeader)
        return fail(invalid("Invalid local file header"));
    c.skip(2);
    std::uint16_t local_flags = c.u16();
    c.skip(18);
    std::uint16_t name_length = c.u16();
    std::uint16_t extra_length = c.u16();
    if (entry.encrypted() || (local_flags & 1) != 0)
        return fail(unsupported("Password required to decrypt file"));
    if (!is_supported(entry.method))
        return fail(unsupported("Compression method not supported"));
    std::uint64_t data = at + kLocalSize + name_length + extra_length;
    std::uint64_t size = source_->size();
    if (data > size || size - data < entry.compressed_size)
        return fail(invalid("Entry data lies outside the file"));
    return data;
}

Result<EntryReader> Archive::open_entry(std::size_t index) const
{
    auto data = open_record(index);
    if (!data)
        return fail(data.error());
    Entry const& entry = entries_.at(index);
    auto decoder = make_decoder(
        entry.method, entry.flags, entry.uncompressed_size, Input(source_, *data, entry.compressed_size));
    if (!decoder)
        return fail(decoder.error());
    return EntryReader(entry, std::move(*decoder));
}

EntryReader::EntryReader(Entry const& entry, std::unique_ptr<Decoder> decoder)
    : decoder_(std::move(decoder))
    , expected_size_(entry.uncompressed_size)
    , expected_crc_(entry.crc32)
{
}

EntryReader::EntryReader(EntryReader&&) noexcept = default;
EntryReader& EntryReader::operator=(EntryReader&&) noexcept = default;
EntryReader::~EntryReader() = default;

Result<std::size_t> EntryReader::read(std::span<std::byte> out)
{
    if (done_ || out.empty())
        return 0;
    // Never hand out more than the directory declares, so the declared sizes that the
    // archive total adds up bound what an unpacking writes.
    std::uint64_t room = expected_size_ - produced_;
    std::uint64_t cap = room == UINT64_MAX ? room : room + 1;
    auto want = out.first(static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), cap)));
    auto got = decoder_->read(want);
    if (!got)
        return fail(got.error());
    if (*got > room)
        return fail(invalid("Entry data is longer than its declared size"));
    produced_ += *got;
    // ISA-L's CRC-32 is the same function as zlib's, five times faster on this path.
    crc_ = crc32_gzip_refl(crc_, reinterpret_cast<std::uint8_t const*>(out.data()), *got);
    if (*got > 0)
        return *got;
    done_ = true;
    if (produced_ != expected_size_)
        return fail(invalid("Entry data is shorter than its declared size"));
    if (crc_ != expected_crc_)
        return fail(invalid("Invalid checksum"));
    return 0;
}

}
