#pragma once

// The decoders behind the ZIP reader's entry streams: one per compression method, each
// pulling the entry's compressed bytes from a bounded, buffered Input.

#include "base/result.hpp"
#include "zip/source.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <string_view>

namespace kestrum::zip {

// The compression methods that the reader decodes, by their number in the archive.
enum class Method : std::uint16_t {
    Stored = 0,
    Deflate = 8,
    Deflate64 = 9,
    Bzip2 = 12,
    Lzma = 14,
    Zstd = 93,
    Xz = 95,
};

// The compressed bytes of one entry, read in large blocks.
class Input {
public:
    Input(std::shared_ptr<Source> source, std::uint64_t offset, std::uint64_t length)
        : source_(std::move(source))
        , offset_(offset)
        , length_(length)
        , next_(offset)
        , left_(length)
        , size_(static_cast<std::size_t>(std::min<std::uint64_t>(length, kBufferSize)))
        // Sized to the entry and left uninitialised: an archive of many small entries
        // would otherwise clear a whole buffer for each.
        , buffer_(new std::byte[std::max<std::size_t>(size_, 1)])
    {
    }

    // Goes back to the first byte of the data.
    void restart()
    {
        next_ = offset_;
        left_ = length_;
        begin_ = end_ = 0;
    }

    // The bytes buffered now, refilled when empty; empty only at the end of the data.
    [[nodiscard]] Result<std::span<std::byte const>> peek();
    void consume(std::size_t n) { begin_ += n; }

private:
    static constexpr std::size_t kBufferSize = 256 * 1024;
    std::shared_ptr<Source> source_;
    std::uint64_t offset_;
    std::uint64_t length_;
    std::uint64_t next_;
    std::uint64_t left_;
    std::size_t size_;
    std::unique_ptr<std::byte[]> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

class Decoder {
public:
    explicit Decoder(Input input)
        : input_(std::move(input))
    {
    }
    virtual ~Decoder() = default;
    // Fills some of `out`; answers 0 only when the stream has ended.
    [[nodiscard]] virtual Result<std::size_t> read(std::span<std::byte> out) = 0;

protected:
    Input input_;
};

// Builds the decoder for a supported method; the error is the reader's text.
[[nodiscard]] Result<std::unique_ptr<Decoder>> make_decoder(
    std::uint16_t method, std::uint16_t flags, std::uint64_t uncompressed_size, Input input);

[[nodiscard]] std::unique_ptr<Decoder> make_deflate64_decoder(Input input);

inline std::string invalid(std::string_view what) { return "invalid Zip archive: " + std::string(what); }
inline std::string unsupported(std::string_view what) { return "unsupported Zip archive: " + std::string(what); }
inline std::string io_error(std::string_view what) { return "i/o error: " + std::string(what); }

// Compressed data that ends before its stream does.
inline std::string const kTruncated = invalid("Unexpected end of compressed data");

}
