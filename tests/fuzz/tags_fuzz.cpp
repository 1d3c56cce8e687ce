// libFuzzer target: arbitrary bytes, written to one file under each of the six tag-file
// extensions, go to read_file_tags. Besides crashes it stops on a hang (libFuzzer's
// timeout) and on memory beyond its limit.
//
// Nesting and floods need more bytes than a fuzzer input holds, so an input that starts
// with "NEST" describes one instead: a head, a unit repeated `count` times and a tail,
// where each unit's size field (at a given offset, big-endian, synch-safe or
// little-endian) is patched to the bytes from that unit to the end of the file, less a
// given amount. Nested MP4 atoms, ID3v2 chapter frames and RIFF lists are all of this form.

#include "prepare/audio_metadata.hpp"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxBuilt = 1 << 20;

std::string build_nest(std::string_view in)
{
    // "NEST", unit length, size offset, encoding, delta, count (2 bytes), head length.
    if (in.size() < 11)
        return std::string(in);
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(in[i]); };
    std::size_t unit_size = byte(4) % 64 + 1;
    std::size_t offset = byte(5) % unit_size;
    unsigned encoding = byte(6) % 3;
    std::uint32_t delta = byte(7);
    std::size_t count = std::size_t(byte(8)) << 8 | byte(9);
    std::size_t head_size = byte(10);
    std::string_view rest = in.substr(11);
    std::string_view head = rest.substr(0, std::min(head_size, rest.size()));
    rest.remove_prefix(head.size());
    std::string unit(rest.substr(0, std::min(unit_size, rest.size())));
    rest.remove_prefix(unit.size());
    unit.resize(unit_size, '\0');
    if (head.size() + unit_size * count + rest.size() > kMaxBuilt)
        count = (kMaxBuilt - head.size() - rest.size()) / unit_size;

    std::string out(head);
    std::uint64_t const total = head.size() + unit_size * count + rest.size();
    for (std::size_t i = 0; i < count; ++i) {
        std::uint64_t start = out.size();
        std::uint32_t value = static_cast<std::uint32_t>(total - start - std::min<std::uint64_t>(delta, total - start));
        unsigned char field[4];
        if (encoding == 0)
            field[0] = value >> 24, field[1] = value >> 16, field[2] = value >> 8, field[3] = value;
        else if (encoding == 1)
            field[0] = (value >> 21) & 0x7f, field[1] = (value >> 14) & 0x7f, field[2] = (value >> 7) & 0x7f,
            field[3] = value & 0x7f;
        else
            field[0] = value, field[1] = value >> 8, field[2] = value >> 16, field[3] = value >> 24;
        std::string patched = unit;
        for (std::size_t k = 0; k < 4 && offset + k < unit_size; ++k)
            patched[offset + k] = static_cast<char>(field[k]);
        out += patched;
    }
    out += rest;
    return out;
}

// The input lives in one memory file; a link per extension leads to it, so each run costs
// no disk writes.
struct Input {
    int fd;
    std::vector<fs::path> links;
};

Input const& input()
{
    static Input const in = [] {
        std::string pattern = (fs::temp_directory_path() / "kestrum-tags-fuzz-XXXXXX").string();
        int fd = ::memfd_create("tags-fuzz-input", MFD_CLOEXEC);
        if (::mkdtemp(pattern.data()) == nullptr || fd < 0)
            std::abort();
        Input made { fd, {} };
        for (char const* extension : { "mp3", "flac", "ogg", "opus", "m4a", "wav" }) {
            made.links.push_back(fs::path(pattern) / (std::string("in.") + extension));
            fs::create_symlink("/proc/self/fd/" + std::to_string(fd), made.links.back());
        }
        return made;
    }();
    return in;
}

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view in(reinterpret_cast<char const*>(data), size);
    std::string bytes = in.starts_with("NEST") ? build_nest(in) : std::string(in);
    auto const& file = input();
    if (::ftruncate(file.fd, 0) != 0
        || ::pwrite(file.fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
        std::abort();
    for (auto const& link : file.links)
        (void)kestrum::prepare::read_file_tags(link);
    return 0;
}
