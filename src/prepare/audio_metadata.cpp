#include "prepare/audio_metadata.hpp"

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "prepare/file_names.hpp"
#include "prepare/tag_bounds.hpp"

#include <taglib/apetag.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2tag.h>
#include <taglib/infotag.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/tbytevectorstream.h>
#include <taglib/tdebuglistener.h>
#include <taglib/textidentificationframe.h>
#include <taglib/tfilestream.h>

#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace fs = std::filesystem;

namespace kestrum::prepare {

namespace {

    // The three items a release is named by, as one tag holds them. An item is present when
    // the tag holds text for it, even an empty text.
    struct TagItems {
        std::optional<std::string> album_artist;
        std::optional<std::string> track_artist;
        std::optional<std::string> album;
    };

    std::string utf8(TagLib::String const& s) { return s.to8Bit(true); }

    std::optional<std::string> first_text(TagLib::StringList const& values)
    {
        if (values.isEmpty())
            return std::nullopt;
        return utf8(values.front());
    }

    TagItems items_of(TagLib::ID3v2::Tag const& tag)
    {
        auto const& frames = tag.frameListMap();
        auto text_of = [&](char const* id) -> std::optional<std::string> {
            auto it = frames.find(id);
            if (it == frames.end() || it->second.isEmpty())
                return std::nullopt;
            auto const* frame = it->second.front();
            if (auto const* text = dynamic_cast<TagLib::ID3v2::TextIdentificationFrame const*>(frame)) {
                // A frame may carry several values; the first is the item's text.
                auto values = text->fieldList();
                return values.isEmpty() ? std::string() : utf8(values.front());
            }
            return utf8(frame->toString());
        };
        return { text_of("TPE2"), text_of("TPE1"), text_of("TALB") };
    }

    using tag_bounds::le32;

    // Reads a Vorbis comment block ("vendor", then "KEY=value" fields) ourselves: TagLib drops
    // fields whose value is empty, and an empty ALBUMARTIST must still hide the track artist.
    // None when the block is cut short.
    std::optional<TagItems> parse_vorbis_comment(std::string_view block)
    {
        auto const* data = reinterpret_cast<unsigned char const*>(block.data());
        std::size_t const size = block.size();
        std::size_t at = 0;
        auto read_length = [&](std::uint32_t& out) {
            if (size - at < 4)
                return false;
            out = le32(data + at);
            at += 4;
            return true;
        };
        std::uint32_t vendor = 0;
        if (!read_length(vendor) || size - at < vendor)
            return std::nullopt;
        at += vendor;
        std::uint32_t count = 0;
        if (!read_length(count))
            return std::nullopt;
        TagItems items;
        for (std::uint32_t i = 0; i < count; ++i) {
            std::uint32_t length = 0;
            if (!read_length(length) || size - at < length)
                return std::nullopt;
            std::string_view field(block.data() + at, length);
            at += length;
            auto eq = field.find('=');
            if (eq == std::string_view::npos)
                continue;
            auto key = field.substr(0, eq);
            auto value = [&] { return text::from_utf8_lossy(field.substr(eq + 1)); };
            if (!items.album_artist && equals_ignoring_ascii_case(key, "ALBUMARTIST"))
                items.album_artist = value();
            else if (!items.track_artist && equals_ignoring_ascii_case(key, "ARTIST"))
                items.track_artist = value();
            else if (!items.album && equals_ignoring_ascii_case(key, "ALBUM"))
                items.album = value();
        }
        return items;
    }

    TagItems items_of(TagLib::MP4::Tag const& tag)
    {
        auto const& items = tag.itemMap();
        auto text_of = [&](TagLib::String const& key) -> std::optional<std::string> {
            auto it = items.find(key);
            return it == items.end() ? std::nullopt : first_text(it->second.toStringList());
        };
        // The atoms of the track artist and album title begin with the copyright sign.
        return { text_of("aART"), text_of(TagLib::String("\251ART", TagLib::String::Latin1)),
            text_of(TagLib::String("\251alb", TagLib::String::Latin1)) };
    }

    TagItems items_of(TagLib::APE::Tag const& tag)
    {
        // TagLib keeps APE item keys upper-cased; the keys themselves are case-insensitive.
        auto const& items = tag.itemListMap();
        auto text_of = [&](char const* key) -> std::optional<std::string> {
            auto it = items.find(key);
            if (it == items.end() || it->second.type() != TagLib::APE::Item::Text)
                return std::nullopt;
            return first_text(it->second.values());
        };
        return { text_of("ALBUM ARTIST"), text_of("ARTIST"), text_of("ALBUM") };
    }

    TagItems items_of(TagLib::ID3v1::Tag const& tag)
    {
        // ID3v1 has fixed fields that are always there; an empty one holds no item.
        auto text_of = [](TagLib::String const& s) -> std::optional<std::string> {
            if (s.isEmpty())
                return std::nullopt;
            return utf8(s);
        };
        return { std::nullopt, text_of(tag.artist()), text_of(tag.album()) };
    }

    TagItems items_of(TagLib::RIFF::Info::Tag const& tag)
    {
        auto const fields = tag.fieldListMap();
        auto text_of = [&](char const* id) -> std::optional<std::string> {
            auto it = fields.find(id);
            return it == fields.end() ? std::nullopt : std::optional(utf8(it->second));
        };
        return { std::nullopt, text_of("IART"), text_of("IPRD") };
    }

    // The codec inside an Ogg file, from the first packet of its first page. A file named .ogg
    // may hold Opus or FLAC as well as Vorbis, and each needs its own TagLib class.
    enum class OggCodec { Vorbis, Opus, Flac, Unknown };

    // The start of the first packet of FLAC in Ogg.
    constexpr std::string_view kOggFlacMagic = "\177FLAC";

    OggCodec ogg_codec(tag_bounds::FileReader& in)
    {
        std::array<char, 64> head {};
        std::size_t got = in.read(0, head.data(), head.size());
        if (got < 27 || std::memcmp(head.data(), "OggS", 4) != 0)
            return OggCodec::Unknown;
        // The packet starts after the 27-byte page header and its segment table.
        std::size_t start = 27 + static_cast<unsigned char>(head[26]);
        auto starts_with = [&](std::string_view magic) {
            return start + magic.size() <= got && std::memcmp(head.data() + start, magic.data(), magic.size()) == 0;
        };
        if (starts_with("\x01vorbis"))
            return OggCodec::Vorbis;
        if (starts_with("OpusHead"))
            return OggCodec::Opus;
        if (starts_with(kOggFlacMagic))
            return OggCodec::Flac;
        return OggCodec::Unknown;
    }

    // The packets of an Ogg file, read across its pages from the file's start.
    class OggPackets {
    public:
        explicit OggPackets(tag_bounds::FileReader& file)
            : file_(file)
        {
        }

        // Copies the next n bytes of the current packet; false when it, its limit or the file
        // ends first.
        bool read(char* out, std::size_t n)
        {
            if (!take(n))
                return false;
            while (n > 0) {
                if (!more())
                    return false;
                std::size_t k = std::min<std::size_t>(n, segment_left_);
                if (!file_.read_exact(at_, out, k))
                    return false;
                at_ += k;
                segment_left_ -= static_cast<unsigned>(k);
                out += k;
                n -= k;
            }
            return true;
        }

        // Appends the next n bytes of the current packet to `out`, never holding more than
        // the packet has.
        bool append(std::string& out, std::uint64_t n)
        {
            char chunk[4096];
            while (n > 0) {
                std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, sizeof chunk));
                if (!read(chunk, k))
                    return false;
                out.append(chunk, k);
                n -= k;
            }
            return true;
        }

        // Passes over the next n bytes of the current packet.
        bool skip(std::uint64_t n)
        {
            if (!take(n))
                return false;
            while (n > 0) {
                if (!more())
                    return false;
                unsigned k = static_cast<unsigned>(std::min<std::uint64_t>(n, segment_left_));
                at_ += k;
                segment_left_ -= k;
                n -= k;
            }
            return true;
        }

        // Ends what the current packet yields n bytes from here, as if it ended there.
        void limit(std::uint64_t n) { limit_ = n; }

        // Passes over the rest of the current packet; the next read starts the next one.
        bool next_packet()
        {
            limit_ = kNoLimit;
            while (more())
                if (!skip(segment_left_))
                    return false;
            if (!ended_)
                return false;
            in_segment_ = false;
            return true;
        }

    private:
        bool take(std::uint64_t n)
        {
            if (n > limit_)
                return false;
            limit_ -= n;
            return true;
        }

        // True when a byte of the current packet is next; false at its end or the file's.
        bool more()
        {
            ended_ = false;
            while (segment_left_ == 0) {
                if (in_segment_ && lacing_value_ < 255) {
                    ended_ = true;
                    return false;
                }
                if (segment_ == segments_ && !next_page())
                    return false;
                lacing_value_ = lacing_[segment_++];
                segment_left_ = lacing_value_;
                in_segment_ = true;
            }
            return true;
        }

        bool next_page()
        {
            unsigned char header[27];
            if (++pages_ > kMaxPages || !file_.read_exact(at_, header, 27) || std::memcmp(header, "OggS", 4) != 0)
                return false;
            segments_ = header[26];
            if (!file_.read_exact(at_ + 27, lacing_.data(), segments_))
                return false;
            at_ += 27 + segments_;
            segment_ = 0;
            return true;
        }

        // A comment packet with a picture of tens of MiB spans a few thousand pages.
        static constexpr std::size_t kMaxPages = 65536;
        static constexpr std::uint64_t kNoLimit = UINT64_MAX;

        tag_bounds::FileReader& file_;
        std::uint64_t at_ = 0;
        std::size_t pages_ = 0;
        std::array<unsigned char, 255> lacing_ {};
        unsigned segments_ = 0;
        unsigned segment_ = 0;
        unsigned segment_left_ = 0;
        unsigned lacing_value_ = 0;
        bool in_segment_ = false;
        bool ended_ = false;
        std::uint64_t limit_ = kNoLimit;
    };

    // A Vorbis comment in an Ogg packet, from where `packets` stands, read as
    // parse_vorbis_comment reads it but without holding the packet: fields other than the
    // three (a cover picture of several hundred KiB among them) are passed over by their
    // length. None when the comment is cut short.
    std::optional<TagItems> packet_comment_items(OggPackets& packets)
    {
        auto read_length = [&](std::uint32_t& out) {
            unsigned char bytes[4];
            if (!packets.read(reinterpret_cast<char*>(bytes), 4))
                return false;
            out = le32(bytes);
            return true;
        };
        std::uint32_t vendor = 0;
        if (!read_length(vendor) || !packets.skip(vendor))
            return std::nullopt;
        std::uint32_t count = 0;
        // A real comment has tens of fields.
        constexpr std::uint32_t kMaxFields = 65536;
        if (!read_length(count) || count > kMaxFields)
            return std::nullopt;
        TagItems items;
        // The longest key asked for is 11 characters, so its '=' is within 12 bytes.
        constexpr std::size_t kKeyRoom = 12;
        for (std::uint32_t i = 0; i < count; ++i) {
            std::uint32_t length = 0;
            if (!read_length(length))
                return std::nullopt;
            std::size_t took = std::min<std::size_t>(length, kKeyRoom);
            char prefix[kKeyRoom];
            if (!packets.read(prefix, took))
                return std::nullopt;
            std::string_view start(prefix, took);
            auto eq = start.find('=');
            std::optional<std::string>* item = nullptr;
            if (eq != std::string_view::npos) {
                auto key = start.substr(0, eq);
                if (!items.album_artist && equals_ignoring_ascii_case(key, "ALBUMARTIST"))
                    item = &items.album_artist;
                else if (!items.track_artist && equals_ignoring_ascii_case(key, "ARTIST"))
                    item = &items.track_artist;
                else if (!items.album && equals_ignoring_ascii_case(key, "ALBUM"))
                    item = &items.album;
            }
            if (item == nullptr) {
                if (!packets.skip(length - took))
                    return std::nullopt;
                continue;
            }
            // A value beyond the bound makes the file's tags unusable.
            if (length - eq - 1 > tag_bounds::kMaxValue)
                return std::nullopt;
            std::string value(start.substr(eq + 1));
            if (!packets.append(value, length - took))
                return std::nullopt;
            *item = text::from_utf8_lossy(value);
        }
        return items;
    }

    // The Vorbis comment of an Ogg Vorbis or Opus stream, from its second packet. None when a
    // packet's magic differs or the comment is cut short.
    std::optional<TagItems> ogg_comment_items(
        tag_bounds::FileReader& file, std::string_view id_magic, std::string_view magic)
    {
        OggPackets packets(file);
        char head[8];
        if (!packets.read(head, id_magic.size()) || std::string_view(head, id_magic.size()) != id_magic)
            return std::nullopt;
        if (!packets.next_packet() || !packets.read(head, magic.size())
            || std::string_view(head, magic.size()) != magic)
            return std::nullopt;
        return packet_comment_items(packets);
    }

    // The Vorbis comment of FLAC in Ogg. The first packet holds the mapping's header and the
    // STREAMINFO block, each later header packet one metadata block. The blocks are walked
    // to the one flagged last, at most as many as a native stream may have, each packet
    // passed over by its lacing whatever its block header claims; the last comment block
    // found is read, within the length its header gives. None when the stream is not of
    // this mapping, its metadata exceeds the bounds or ends before its last block, or it
    // holds no comment.
    std::optional<TagItems> ogg_flac_items(tag_bounds::FileReader& file)
    {
        OggPackets packets(file);
        // 0x7f "FLAC", the mapping's version (major 1), the count of header packets and
        // "fLaC", then the header of the first block, which must be STREAMINFO.
        char head[13];
        unsigned char block[4];
        auto read_block = [&] { return packets.read(reinterpret_cast<char*>(block), sizeof block); };
        if (!packets.read(head, sizeof head) || std::string_view(head, 5) != kOggFlacMagic || head[5] != 1
            || std::string_view(head + 9, 4) != "fLaC" || !read_block() || (block[0] & 0x7f) != 0)
            return std::nullopt;
        std::optional<OggPackets> comment;
        std::uint32_t comment_size = 0;
        for (std::size_t blocks = 1; !(block[0] & 0x80); ++blocks) {
            if (blocks == tag_bounds::kMaxFlacBlocks || !packets.next_packet() || !read_block())
                return std::nullopt;
            if ((block[0] & 0x7f) == 4) {
                comment.emplace(packets);
                comment_size = std::uint32_t(block[1]) << 16 | std::uint32_t(block[2]) << 8 | block[3];
            }
        }
        if (!comment)
            return std::nullopt;
        comment->limit(comment_size);
        return packet_comment_items(*comment);
    }

    struct StreamHolder {
        TagLib::ByteVectorStream stream;
    };

    // A file over bytes in memory, for the tag parsers that read through a TagLib::File.
    // The stream is a base that comes before the file, so it outlives it.
    class MemoryFile final : private StreamHolder, public TagLib::File {
    public:
        explicit MemoryFile(TagLib::ByteVector const& data)
            : StreamHolder { TagLib::ByteVectorStream(data) }
            , TagLib::File(&stream)
        {
        }

        TagLib::Tag* tag() const override { return nullptr; }
        TagLib::AudioProperties* audioProperties() const override { return nullptr; }
        bool save() override { return false; }
    };

    TagLib::ByteVector byte_vector(std::string const& bytes)
    {
        return TagLib::ByteVector(bytes.data(), static_cast<unsigned>(bytes.size()));
    }

    // TagLib's frame header type is protected within its frame class; a factory sees it only
    // through the parameter of updateFrame.
    template<typename> struct ParameterOf;
    template<typename C, typename P> struct ParameterOf<bool (C::*)(P) const> {
        using type = P;
    };
    struct FactoryTypes : TagLib::ID3v2::FrameFactory {
        using FrameHeader = ParameterOf<decltype(&FactoryTypes::updateFrame)>::type;
    };

    // Leaves every frame but the three asked for unparsed: a chapter frame nests frames of
    // its own, which TagLib would parse recursively.
    class AskedFramesOnly final : public TagLib::ID3v2::FrameFactory {
    public:
        AskedFramesOnly() = default;
        ~AskedFramesOnly() override = default;

    protected:
        bool updateFrame(FactoryTypes::FrameHeader header) const override
        {
            if (!FrameFactory::updateFrame(header))
                return false;
            auto const& id = header->frameID();
            return id == "TPE2" || id == "TPE1" || id == "TALB";
        }
    };

    // The items of the ID3v2 tag whose header is at `at`; none when it exceeds the bounds.
    std::optional<TagItems> id3v2_items(tag_bounds::FileReader& file, std::uint64_t at)
    {
        auto tag_bytes = tag_bounds::read_id3v2(file, at);
        if (!tag_bytes)
            return std::nullopt;
        MemoryFile memory(byte_vector(*tag_bytes));
        tag_bytes.reset();
        AskedFramesOnly factory;
        TagLib::ID3v2::Tag tag(&memory, 0, &factory);
        return items_of(tag);
    }

    // The tags at the end of an MP3 file, read by TagLib from a copy of that end behind two
    // MPEG frame headers, so that it neither searches the file for a leading tag nor reads
    // more than the tags there.
    struct EndTags {
        // Declared first, so that the file that reads it goes before it.
        std::unique_ptr<TagLib::ByteVectorStream> stream;
        std::unique_ptr<TagLib::MPEG::File> file;
    };

    std::optional<EndTags> mp3_end_tags(tag_bounds::FileReader& file)
    {
        auto tail = tag_bounds::mp3_tail(file);
        if (!tail)
            return std::nullopt;
        // MPEG-1 layer III, 128 kbit/s, 44.1 kHz: 417-byte frames.
        std::string frames(417, '\0');
        frames.replace(0, 4, "\xff\xfb\x90\x00", 4);
        frames.append("\xff\xfb\x90\x00", 4);
        TagLib::ByteVector data = byte_vector(frames);
        data.append(byte_vector(*tail));
        EndTags tags;
        tags.stream = std::make_unique<TagLib::ByteVectorStream>(data);
        tags.file
            = std::make_unique<TagLib::MPEG::File>(tags.stream.get(), TagLib::ID3v2::FrameFactory::instance(), false);
        return tags;
    }

    std::optional<TagItems> mp3_items(fs::path const& path)
    {
        tag_bounds::FileReader file(path);
        if (!file.is_open())
            return std::nullopt;
        // A leading ID3v2 tag is the primary tag; it is looked for at the start only.
        if (file.read_string(0, 3) == "ID3")
            return id3v2_items(file, 0);
        auto end = mp3_end_tags(file);
        if (!end)
            return std::nullopt;
        // The APE tag sits before the ID3v1 tag at the end of the file.
        if (end->file->hasAPETag())
            return items_of(*end->file->APETag());
        if (end->file->hasID3v1Tag())
            return items_of(*end->file->ID3v1Tag());
        return std::nullopt;
    }

    std::optional<TagItems> flac_items(fs::path const& path)
    {
        tag_bounds::FileReader file(path);
        auto layout = tag_bounds::flac_layout(file);
        using Kind = tag_bounds::FlacLayout::Kind;
        if (layout.kind == Kind::Comment) {
            std::string block = file.read_string(layout.comment, layout.comment_size);
            if (block.size() != layout.comment_size)
                return std::nullopt;
            return parse_vorbis_comment(block);
        }
        if (layout.kind == Kind::NotFlac || !layout.valid)
            return std::nullopt;
        // Without a Vorbis comment, an ID3 tag before or after the stream is read.
        if (layout.id3v2)
            return id3v2_items(file, 0);
        auto end = mp3_end_tags(file);
        if (end && end->file->hasID3v1Tag())
            return items_of(*end->file->ID3v1Tag());
        return std::nullopt;
    }

    std::optional<TagItems> wav_items(fs::path const& path)
    {
        tag_bounds::FileReader file(path);
        if (!file.is_open())
            return std::nullopt;
        auto tags = tag_bounds::riff_tags(file);
        if (!tags)
            return std::nullopt;
        if (tags->id3)
            return id3v2_items(file, *tags->id3);
        if (tags->info)
            return items_of(TagLib::RIFF::Info::Tag(byte_vector(file.read_string(*tags->info, tags->info_size))));
        return std::nullopt;
    }

    // Reads the primary tag of the file's format, else the first tag in file order. None when
    // the file cannot be read, has no tag at all, or its structure exceeds the bounds.
    std::optional<TagItems> read_items(fs::path const& file, std::string const& extension)
    {
        if (extension == "mp3")
            return mp3_items(file);
        if (extension == "flac")
            return flac_items(file);
        if (extension == "m4a") {
            tag_bounds::FileReader reader(file);
            if (!reader.is_open() || !tag_bounds::mp4_fits(reader))
                return std::nullopt;
            // TagLib reads the walked file through the same descriptor, and closes it.
            TagLib::FileStream stream(reader.release_fd(), true);
            TagLib::MP4::File f(&stream, false);
            if (!f.isValid() || !f.hasMP4Tag())
                return std::nullopt;
            return items_of(*f.tag());
        }
        if (extension == "wav")
            return wav_items(file);
        if (extension == "ogg" || extension == "opus") {
            tag_bounds::FileReader reader(file);
            if (!reader.is_open())
                return std::nullopt;
            auto codec = ogg_codec(reader);
            if (codec == OggCodec::Unknown)
                codec = extension == "opus" ? OggCodec::Opus : OggCodec::Vorbis;
            // The comment header is the stream's second packet, after the identification header.
            if (codec == OggCodec::Opus)
                return ogg_comment_items(reader, "OpusHead", "OpusTags");
            if (codec == OggCodec::Vorbis)
                return ogg_comment_items(reader, "\x01vorbis", "\x03vorbis");
            return ogg_flac_items(reader);
        }
        return std::nullopt;
    }

    // TagLib writes its complaints about damaged files to standard error; a damaged file is
    // an expected input here and simply gives no names.
    class QuietListener final : public TagLib::DebugListener {
    public:
        void printMessage(TagLib::String const&) override { }
    };

    void silence_taglib()
    {
        static std::once_flag once;
        std::call_once(once, [] {
            static QuietListener listener;
            TagLib::setDebugListener(&listener);
        });
    }

}

std::optional<TagPair> read_file_tags(fs::path const& file)
{
    silence_taglib();
    auto extension = lower_extension(file);
    if (!extension)
        return std::nullopt;
    std::optional<TagItems> items;
    try {
        items = read_items(file, *extension);
    } catch (...) {
        return std::nullopt;
    }
    if (!items)
        return std::nullopt;
    // A present album artist, even a blank one, is the artist: the track artist is only
    // asked when the tag has no album artist at all.
    auto const& candidate = items->album_artist ? items->album_artist : items->track_artist;
    if (!candidate || !items->album)
        return std::nullopt;
    // A value longer than any real name makes the file's tags unusable.
    for (auto const* item : { &items->album_artist, &items->track_artist, &items->album })
        if (*item && (*item)->size() > tag_bounds::kMaxValue)
            return std::nullopt;
    TagPair pair { text::trim_white_space(*candidate), text::trim_white_space(*items->album) };
    if (pair.artist.empty() || pair.album.empty())
        return std::nullopt;
    return pair;
}

std::optional<TagPair> read_folder_metadata(fs::path const& folder)
{
    auto logger = log::get("kestrum_lib::audio_metadata");
    logger->info("Reading metadata from folder: {}", text::path_text(folder));

    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec)
        return std::nullopt;

    // Files that give no pair do not count, so an untagged folder is read to its end.
    std::vector<TagPair> pairs;
    for (; it != fs::directory_iterator() && pairs.size() < 3; it.increment(ec)) {
        auto const& path = it->path();
        if (!is_tag_file(path) || !fs::is_regular_file(path, ec))
            continue;
        auto pair = read_file_tags(path);
        if (!pair) {
            logger->debug("No usable tags in {}", text::path_text(path));
            continue;
        }
        logger->debug("Tag read from {}: artist={}, album={}", text::path_text(path), pair->artist, pair->album);
        pairs.push_back(std::move(*pair));
    }

    if (pairs.empty()) {
        logger->info("Metadata: no tagged files in folder \u2192 will use path fallback");
        return std::nullopt;
    }
    if (std::ranges::all_of(pairs, [&](TagPair const& p) { return p == pairs.front(); })) {
        logger->info(
            "Metadata: consistent tags \u2192 artist=\"{}\", album=\"{}\"", pairs.front().artist, pairs.front().album);
        return pairs.front();
    }
    logger->info("Metadata: inconsistent tags across files \u2192 will use path fallback");
    return std::nullopt;
}

}
