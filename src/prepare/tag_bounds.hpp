#pragma once

// Bounded walks over the structure of audio files, done before any tag parser sees them:
// TagLib recurses on nested structure and keeps an object per atom, chunk or frame, so a
// file whose structure is deeper, denser or larger than a real tag ever is gets no tags.

#include "base/fd.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestrum::prepare::tag_bounds {

// The longest artist or album text taken; a real name is under 1 KiB.
inline constexpr std::size_t kMaxValue = 64 * 1024;
// The most one tag block (an ID3v2 or APE tag, an MP4 item list, a RIFF INFO list) may
// hold, cover pictures included.
inline constexpr std::uint64_t kMaxTagBlock = 16 << 20;
// The most metadata blocks of a FLAC stream, native or in Ogg, walked before its tags are
// given up: far more than a real file holds.
inline constexpr std::size_t kMaxFlacBlocks = 1024;

// The numbers of the file formats, four bytes big- or little-endian.
inline std::uint32_t be32(unsigned char const* p)
{
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
inline std::uint32_t le32(unsigned char const* p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// Reads of a file at any offset through one window, so that the small steps of a walk
// cost few system calls.
class FileReader {
public:
    explicit FileReader(std::filesystem::path const& path);

    bool is_open() const { return fd_.valid(); }
    std::uint64_t size() const { return size_; }
    // Hands the descriptor over to the caller; the reader reads nothing more.
    int release_fd() { return fd_.release(); }

    // Copies up to n bytes from `at`; the count is short only at the end of the file.
    std::size_t read(std::uint64_t at, void* out, std::size_t n);
    bool read_exact(std::uint64_t at, void* out, std::size_t n) { return read(at, out, n) == n; }
    // Up to n bytes from `at` (n is bounded by the caller).
    std::string read_string(std::uint64_t at, std::size_t n);

private:
    UniqueFd fd_;
    std::uint64_t size_ = 0;
    std::unique_ptr<unsigned char[]> window_;
    std::uint64_t window_at_ = 0;
    std::size_t window_size_ = 0;
};

// An ID3v2 tag as the tag parser is to see it: its 10-byte header and its body, at most as
// long as the header says. None when its frames, its size or a text frame asked for exceed
// the bounds. The header is read at `at` whatever it holds, as the parser does inside a
// RIFF chunk.
std::optional<std::string> read_id3v2(FileReader& file, std::uint64_t at);

// True when the frames of an ID3v2 tag body, walked exactly as TagLib walks them, stay
// within the bounds (frame count, text frames asked for at most kMaxValue).
bool id3v2_frames_fit(std::string_view header, std::string_view body);

// True when the atoms that TagLib's MP4 reader would build stay within a depth, a count
// and the size bounds of the item list.
bool mp4_fits(FileReader& file);

// The tag chunks of a RIFF file as TagLib 1.13 finds them: the first "ID3 "/"id3 " chunk
// and the first LIST chunk that starts with "INFO" (with its size).
struct RiffTags {
    std::optional<std::uint64_t> id3;
    std::optional<std::uint64_t> info;
    std::uint32_t info_size = 0;
};
// None when the chunks exceed the bounds; the walk ends at a damaged chunk.
std::optional<RiffTags> riff_tags(FileReader& file);

// Where the metadata of a native FLAC stream puts its Vorbis comment block.
struct FlacLayout {
    enum class Kind {
        NotFlac, // no stream, a damaged block chain, or more blocks than a real file has
        Comment, // a Vorbis comment block at `comment`, `comment_size` bytes
        Absent, // no Vorbis comment block; `valid` tells whether TagLib would accept the stream
    } kind
        = Kind::NotFlac;
    std::uint64_t comment = 0;
    std::uint32_t comment_size = 0;
    bool valid = false;
    // The leading ID3v2 tag, when the file starts with one.
    bool id3v2 = false;
};
FlacLayout flac_layout(FileReader& file);

// The end of an MP3 file that holds its APE and ID3v1 tags (the last bytes, as many as an
// APE tag there claims). None when such a tag claims more than the bounds allow.
std::optional<std::string> mp3_tail(FileReader& file);

}
