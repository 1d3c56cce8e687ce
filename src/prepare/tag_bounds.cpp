#include "prepare/tag_bounds.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <span>
#include <vector>

namespace fs = std::filesystem;

namespace kestrum::prepare::tag_bounds {

namespace {

    constexpr std::size_t kWindow = 16 * 1024;

    // Far more frames, atoms or chunks than any real file holds, and few enough
    // that the objects TagLib keeps for them stay within a few MiB.
    constexpr std::size_t kMaxFrames = 4096;
    constexpr std::size_t kMaxAtoms = 20000;
    constexpr std::size_t kMaxAtomDepth = 16;
    constexpr std::size_t kMaxChunks = 4096;
    constexpr std::size_t kMaxApeItems = 4096;
    // The most bytes a frame or item holding a value of kMaxValue UTF-8 bytes takes: UTF-16
    // at most doubles it and unsynchronisation doubles that; the value itself is measured
    // once it is decoded.
    constexpr std::uint64_t kMaxFrameForValue = 4 * kMaxValue + 64;
    // ID3v2 headers that follow a tag, which TagLib counts as a padding of it.
    constexpr std::size_t kMaxTrailingId3 = 64;

    unsigned char const* bytes(std::string_view s) { return reinterpret_cast<unsigned char const*>(s.data()); }

    // A synch-safe size as TagLib reads it: a byte with its high bit set makes it a plain
    // big-endian number.
    std::uint32_t synch_safe(unsigned char const* p)
    {
        std::uint32_t sum = 0;
        for (int i = 0; i < 4; ++i) {
            if (p[i] & 0x80)
                return be32(p);
            sum = sum << 7 | p[i];
        }
        return sum;
    }

    // The tag size of a 10-byte ID3v2 header: 0 when a size byte is not synch-safe.
    std::uint32_t id3v2_tag_size(unsigned char const* header)
    {
        std::uint32_t sum = 0;
        for (int i = 6; i < 10; ++i) {
            if (header[i] >= 0x80)
                return 0;
            sum = sum << 7 | header[i];
        }
        return sum;
    }
    bool id3v2_footer(unsigned char const* header) { return header[3] >= 4 && (header[5] & 0x10); }

    bool frame_id_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
    bool valid_frame_id(std::string_view id) { return id.size() == 4 && std::ranges::all_of(id, frame_id_char); }

    // The text frames read for a release's names, in every ID3v2 version.
    bool asked_frame(std::string_view id)
    {
        if (id.size() == 4 && id[3] == '\0')
            id = id.substr(0, 3);
        for (std::string_view asked : { "TPE2", "TPE1", "TALB", "TP2", "TP1", "TAL" })
            if (id == asked)
                return true;
        return false;
    }

    // Removes the zero byte after every 0xFF, as the whole-tag unsynchronisation of ID3v2.3
    // asks.
    std::string synch_decode(std::string_view in)
    {
        std::string out;
        out.reserve(in.size());
        for (std::size_t i = 0; i < in.size(); ++i) {
            out.push_back(in[i]);
            if (static_cast<unsigned char>(in[i]) == 0xff && i + 1 < in.size() && in[i + 1] == '\0')
                ++i;
        }
        return out;
    }

    bool valid_chunk_name(unsigned char const* p)
    {
        return std::all_of(p, p + 4, [](unsigned char c) { return c >= 32 && c <= 127; });
    }

}

FileReader::FileReader(fs::path const& path)
    : window_(new unsigned char[kWindow])
{
    if (auto file = open_regular_file(path)) {
        fd_ = std::move(file->fd);
        size_ = file->size;
    }
}

std::size_t FileReader::read(std::uint64_t at, void* out, std::size_t n)
{
    if (!fd_.valid() || at >= size_)
        return 0;
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - at));
    auto* dst = static_cast<unsigned char*>(out);
    // A failed read counts as the end of the file: the walk stops there.
    auto pread_all = [&](std::uint64_t from, unsigned char* into, std::size_t count) {
        return read_fully_at(fd_.get(), std::as_writable_bytes(std::span(into, count)), from).value_or(0);
    };
    if (n >= kWindow)
        return pread_all(at, dst, n);
    if (at < window_at_ || at + n > window_at_ + window_size_) {
        window_at_ = at;
        window_size_ = pread_all(at, window_.get(), kWindow);
        n = std::min(n, window_size_);
    }
    std::memcpy(dst, window_.get() + (at - window_at_), n);
    return n;
}

std::string FileReader::read_string(std::uint64_t at, std::size_t n)
{
    std::string out(static_cast<std::size_t>(std::min<std::uint64_t>(n, at < size_ ? size_ - at : 0)), '\0');
    out.resize(read(at, out.data(), out.size()));
    return out;
}

bool id3v2_frames_fit(std::string_view header, std::string_view stored)
{
    auto const* h = bytes(header);
    unsigned version = h[3];
    std::string decoded;
    // Up to version 3 the unsynchronisation covers the whole tag, frame headers included.
    if ((h[5] & 0x80) && version <= 3) {
        decoded = synch_decode(stored);
        stored = decoded;
    }
    std::uint32_t position = 0;
    std::uint32_t length = static_cast<std::uint32_t>(stored.size());
    if (h[5] & 0x40) {
        // TagLib reads the extended header's size as synch-safe in every version.
        if (stored.size() >= 4) {
            std::uint32_t extended = synch_safe(bytes(stored));
            if (extended <= stored.size())
                position += extended;
        }
    }
    if (id3v2_footer(h) && length >= 10)
        length -= 10;
    std::size_t const id_size = version < 3 ? 3 : 4;
    std::size_t const header_size = version < 3 ? 6 : 10;
    std::size_t frames = 0;
    // The loop's bound is computed in unsigned arithmetic, as TagLib computes it.
    while (position < length - 10u) {
        if (position >= stored.size() || stored[position] == '\0')
            return true;
        std::string_view data = stored.substr(position);
        auto const* d = bytes(data);
        if (data.size() < id_size)
            return true;
        std::string_view id = data.substr(0, id_size);
        std::uint32_t size = 0;
        bool length_indicator = false;
        if (version < 3) {
            if (data.size() >= 6)
                size = std::uint32_t(d[3]) << 16 | std::uint32_t(d[4]) << 8 | d[5];
        } else if (data.size() >= 10) {
            if (version == 3) {
                size = be32(d + 4);
            } else {
                size = synch_safe(d + 4);
                // iTunes writes version 4 tags with version 3 frame sizes; TagLib takes
                // the plain size when only that one lands on a frame.
                if (size > 127) {
                    auto id_at = [&](std::uint64_t at) {
                        return at + 4 <= data.size() && valid_frame_id(data.substr(static_cast<std::size_t>(at), 4));
                    };
                    if (!id_at(std::uint64_t(size) + 10) && id_at(std::uint64_t(be32(d + 4)) + 10))
                        size = be32(d + 4);
                }
                length_indicator = d[9] & 0x01;
            }
        }
        if (size <= (length_indicator ? 4u : 0u) || size > data.size())
            return true;
        std::string_view checked = id;
        if (version == 3 && id[3] == '\0')
            checked = id.substr(0, 3);
        if (!std::ranges::all_of(checked, frame_id_char))
            return true;
        if (++frames > kMaxFrames)
            return false;
        if (asked_frame(id) && size > kMaxFrameForValue)
            return false;
        position += size + static_cast<std::uint32_t>(header_size);
    }
    return true;
}

std::optional<std::string> read_id3v2(FileReader& file, std::uint64_t at)
{
    std::string header = file.read_string(at, 10);
    if (header.size() < 10)
        return header;
    auto const* h = bytes(header);
    std::uint32_t size = id3v2_tag_size(h);
    if (size > kMaxTagBlock)
        return std::nullopt;
    // Tags right after this one are taken as its padding: TagLib steps over them one by one.
    std::uint64_t next = at + 10 + size + (id3v2_footer(h) ? 10 : 0);
    for (std::size_t extra = 0;; ++extra) {
        std::string more = file.read_string(next, 10);
        if (more.size() < 10 || !more.starts_with("ID3"))
            break;
        if (extra == kMaxTrailingId3)
            return std::nullopt;
        next += 10 + id3v2_tag_size(bytes(more)) + (id3v2_footer(bytes(more)) ? 10 : 0);
    }
    if (size == 0)
        return header;
    std::string body = file.read_string(at + 10, size);
    if (!id3v2_frames_fit(header, body))
        return std::nullopt;
    return header + body;
}

bool mp4_fits(FileReader& file)
{
    static constexpr std::array<std::string_view, 11> kContainers
        = { "moov", "udta", "mdia", "meta", "ilst", "stbl", "minf", "moof", "traf", "trak", "stsd" };
    struct Container {
        std::uint64_t end;
        bool item_list;
    };
    std::vector<Container> open;
    std::uint64_t const file_end = file.size();
    std::uint64_t position = 0;
    std::uint64_t item_bytes = 0;
    std::size_t atoms = 0;
    while (true) {
        while (!open.empty() && position >= open.back().end)
            open.pop_back();
        if (open.empty() && position + 8 > file_end)
            return true;
        unsigned char head[16];
        if (!file.read_exact(position, head, 8))
            return true;
        std::uint64_t length = be32(head);
        std::size_t header = 8;
        if (length == 0) {
            length = file_end - position;
        } else if (length == 1) {
            if (!file.read_exact(position + 8, head + 8, 8))
                return true;
            length = std::uint64_t(be32(head + 8)) << 32 | be32(head + 12);
            if (length > static_cast<std::uint64_t>(LONG_MAX))
                return true;
            header = 16;
        }
        // TagLib stops reading the file at a broken atom and refuses it.
        if (length < 8)
            return true;
        if (++atoms > kMaxAtoms)
            return false;
        std::string_view name(reinterpret_cast<char const*>(head + 4), 4);
        bool const in_item_list = !open.empty() && open.back().item_list;
        if (in_item_list) {
            // TagLib reads every item of the list whole.
            item_bytes += length;
            if (item_bytes > kMaxTagBlock)
                return false;
            if ((name == "aART" || name == "\251ART" || name == "\251alb") && length > kMaxFrameForValue)
                return false;
        }
        if (std::ranges::find(kContainers, name) == kContainers.end()) {
            position += length;
            continue;
        }
        if (open.size() == kMaxAtomDepth)
            return false;
        open.push_back({ position + length, name == "ilst" });
        std::uint64_t skip = name == "stsd" ? 8 : 0;
        if (name == "meta") {
            // A full atom with 4 bytes of version and flags, unless (as QuickTime writes it)
            // a child's name follows at once.
            char child[8] = {};
            file.read(position + header, child, 8);
            std::string_view next(child + 4, 4);
            skip = next == "hdlr" || next == "ilst" || next == "mhdr" || next == "ctry" || next == "lang" ? 0 : 4;
        }
        position += header + skip;
    }
}

std::optional<RiffTags> riff_tags(FileReader& file)
{
    RiffTags tags;
    std::uint64_t const end = file.size();
    std::uint64_t offset = 12;
    std::size_t chunks = 0;
    while (offset + 8 <= end) {
        unsigned char head[8];
        // TagLib keeps the chunks before a damaged one.
        if (!file.read_exact(offset, head, 8) || !valid_chunk_name(head))
            break;
        std::uint32_t size = le32(head + 4);
        if (offset + 8 + size > end)
            break;
        if (++chunks > kMaxChunks)
            return std::nullopt;
        std::uint64_t data = offset + 8;
        std::string_view name(reinterpret_cast<char const*>(head), 4);
        if ((name == "ID3 " || name == "id3 ") && !tags.id3)
            tags.id3 = data;
        if (name == "LIST" && !tags.info && file.read_string(data, 4) == "INFO") {
            if (size > kMaxTagBlock)
                return std::nullopt;
            tags.info = data;
            tags.info_size = size;
        }
        offset = data + size;
        // An odd chunk is padded by one byte: a zero, or any byte before a valid chunk name.
        if (offset & 1) {
            unsigned char after[5];
            std::size_t got = file.read(offset, after, 5);
            if (got >= 1 && (after[0] == 0 || (got == 5 && valid_chunk_name(after + 1))))
                ++offset;
        }
    }
    return tags;
}

FlacLayout flac_layout(FileReader& file)
{
    FlacLayout layout;
    unsigned char head[10];
    std::uint64_t at = 0;
    if (!file.read_exact(0, head, 4))
        return layout;
    if (std::memcmp(head, "ID3", 3) == 0) {
        // An ID3v2 tag in front of the stream: skip it by its synch-safe size.
        if (!file.read_exact(0, head, 10))
            return layout;
        std::uint32_t tag_size
            = (head[6] & 0x7f) << 21 | (head[7] & 0x7f) << 14 | (head[8] & 0x7f) << 7 | (head[9] & 0x7f);
        layout.id3v2 = true;
        at = 10 + std::uint64_t(tag_size) + ((head[5] & 0x10) ? 10 : 0);
        if (!file.read_exact(at, head, 4))
            return layout;
    }
    if (std::memcmp(head, "fLaC", 4) != 0)
        return layout;
    at += 4;
    bool valid = true;
    for (std::size_t blocks = 0; blocks < kMaxFlacBlocks; ++blocks) {
        unsigned char block[4];
        if (!file.read_exact(at, block, 4))
            return layout;
        unsigned type = block[0] & 0x7f;
        std::uint32_t length = std::uint32_t(block[1]) << 16 | std::uint32_t(block[2]) << 8 | block[3];
        at += 4;
        if (type == 4) {
            layout.kind = FlacLayout::Kind::Comment;
            layout.comment = at;
            layout.comment_size = length;
            return layout;
        }
        // What TagLib asks of a stream before it reads its other tags.
        if ((blocks == 0 && type != 0) || (length == 0 && type != 1 && type != 3) || at + length > file.size())
            valid = false;
        if (block[0] & 0x80) {
            layout.kind = FlacLayout::Kind::Absent;
            layout.valid = valid;
            return layout;
        }
        at += length;
    }
    return layout;
}

std::optional<std::string> mp3_tail(FileReader& file)
{
    std::uint64_t const size = file.size();
    std::uint64_t room = 160;
    // An APE footer sits at the very end or before an ID3v1 tag.
    for (std::uint64_t footer_end : { size, size >= 128 ? size - 128 : 0 }) {
        if (footer_end < 32)
            continue;
        std::string footer = file.read_string(footer_end - 32, 32);
        if (footer.size() < 32 || !footer.starts_with("APETAGEX"))
            continue;
        std::uint64_t tag_size = le32(bytes(footer) + 12);
        // TagLib reads as many items as the footer declares and the tag can hold.
        if (tag_size > kMaxTagBlock || std::min<std::uint64_t>(le32(bytes(footer) + 16), tag_size / 11) > kMaxApeItems)
            return std::nullopt;
        // A header of the same size may precede the items.
        room = std::max(room, size - footer_end + tag_size + 32 + 160);
    }
    room = std::min(room, size);
    return file.read_string(size - room, static_cast<std::size_t>(room));
}

}
