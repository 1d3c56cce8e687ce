/*
 * Turns one ZIP entry's compressed bytes into its data. make_decoder picks a Decoder by method
 * number, and each decoder pulls bytes through Input::peek and consumes only what its library
 * took. Each read fills as much of the caller's span as one pass produces. It returns the count
 * written, 0 when the stream has ended or the span is empty, or a failure through fail. An empty
 * peek means the entry's compressed bytes are used up; each decoder treats that as truncation
 * unless its stream has properly ended.
 */
#include "zip/codecs.hpp"

#include <bzlib.h>
#include <isa-l/igzip_lib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <optional>

namespace kestrum::zip {

namespace {

    // liblzma and zstd allocate what the stream asks for; an archive may not make us hold
    // more than this for one entry's dictionary.
    constexpr std::uint64_t kMemoryLimit = 1ull << 30;

    // Hands out at most what one peek holds, so a long span may be only partly filled; an empty
    // peek gives 0, the entry's end.
    class StoredDecoder final : public Decoder {
    public:
        using Decoder::Decoder;
        Result<std::size_t> read(std::span<std::byte> out) override
        {
            auto in = input_.peek();
            if (!in)
                return fail(in.error());
            std::size_t n = std::min(in->size(), out.size());
            if (n > 0)
                std::memcpy(out.data(), in->data(), n);
            input_.consume(n);
            return n;
        }
    };

    // zlib's raw deflate, one read at a time; also the source of every error text for
    // damaged deflate data.
    class ZlibInflater {
    public:
        // A negative window size asks zlib for raw deflate data, as ZIP stores it.
        ZlibInflater() { ok_ = inflateInit2(&stream_, -MAX_WBITS) == Z_OK; }
        ~ZlibInflater()
        {
            if (ok_)
                inflateEnd(&stream_);
        }
        // The z_stream holds zlib's own internal state, so two copies would both call inflateEnd
        // on it.
        ZlibInflater(ZlibInflater const&) = delete;
        ZlibInflater& operator=(ZlibInflater const&) = delete;

        bool ended() const { return ended_; }

        // Loops until inflate writes at least one byte. Z_BUF_ERROR only means no progress with
        // the bytes given, so another peek follows instead of a failure.
        Result<std::size_t> read(Input& input, std::span<std::byte> out)
        {
            if (!ok_)
                return fail(invalid("Could not start the deflate decoder"));
            if (ended_ || out.empty())
                return 0;
            stream_.next_out = reinterpret_cast<Bytef*>(out.data());
            // avail_out is a uInt, so a larger span is clamped. room keeps the clamped figure, and
            // the loop compares against it to see whether anything was written.
            stream_.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size(), UINT_MAX));
            std::size_t room = stream_.avail_out;
            while (stream_.avail_out == room) {
                auto in = input.peek();
                if (!in)
                    return fail(in.error());
                // An empty peek before Z_STREAM_END means the entry's compressed data ran out
                // mid-stream.
                if (in->empty())
                    return fail(kTruncated);
                stream_.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(in->data()));
                stream_.avail_in = static_cast<uInt>(std::min<std::size_t>(in->size(), UINT_MAX));
                std::size_t given = stream_.avail_in;
                int rc = inflate(&stream_, Z_NO_FLUSH);
                // Only what inflate took is consumed, so bytes after the stream's end stay unread
                // in the buffer.
                input.consume(given - stream_.avail_in);
                if (rc == Z_STREAM_END) {
                    ended_ = true;
                    break;
                }
                if (rc != Z_OK && rc != Z_BUF_ERROR)
                    return fail(invalid(std::string("Deflate data is damaged: ") + (stream_.msg ? stream_.msg : "")));
            }
            // For example, room 4096 with 1000 left in avail_out returns 3096 bytes.
            return room - stream_.avail_out;
        }

    private:
        z_stream stream_ {};
        bool ok_ = false;
        bool ended_ = false;
    };

    // Deflate through ISA-L's inflater, which is about twice as fast as zlib's on large
    // entries; its set-up costs more than zlib's whole work on small ones, which zlib
    // decodes. Damaged data is decoded again by zlib from the start, so that what the
    // caller gets, up to and including the error text, is zlib's.
    class DeflateDecoder final : public Decoder {
    public:
        // Entries declared smaller than this go to zlib (measured crossing at 20-60 KiB).
        static constexpr std::uint64_t kIsalFrom = 64 * 1024;

        // The choice is made once, from the declared size. A declared 40,000 bytes goes to zlib,
        // and 65,536 or more goes to ISA-L. A wrong declared size only changes which inflater
        // runs.
        DeflateDecoder(Input input, std::uint64_t uncompressed_size)
            : Decoder(std::move(input))
        {
            if (uncompressed_size >= kIsalFrom) {
                // Left uninitialised on purpose: isal_inflate_init sets what it reads.
                isal_.reset(new inflate_state);
                isal_inflate_init(isal_.get());
                // ISAL_DEFLATE selects raw deflate with no gzip or zlib wrapper, matching how ZIP
                // stores it.
                isal_->crc_flag = ISAL_DEFLATE;
            } else {
                zlib_.emplace();
            }
        }

        Result<std::size_t> read(std::span<std::byte> out) override
        {
            // Once zlib_ holds a value, every later read goes to zlib, including after with_zlib
            // has taken over mid-entry.
            if (zlib_)
                return zlib_->read(input_, out);
            if (ended_ || out.empty())
                return 0;
            auto& state = *isal_;
            std::size_t room = std::min<std::size_t>(out.size(), UINT32_MAX);
            state.next_out = reinterpret_cast<std::uint8_t*>(out.data());
            state.avail_out = static_cast<std::uint32_t>(room);
            while (state.avail_out == room) {
                auto in = input_.peek();
                if (!in)
                    return fail(in.error());
                std::size_t given = std::min<std::size_t>(in->size(), UINT32_MAX);
                state.next_in = reinterpret_cast<std::uint8_t*>(const_cast<std::byte*>(in->data()));
                state.avail_in = static_cast<std::uint32_t>(given);
                int rc = isal_inflate(&state);
                input_.consume(given - state.avail_in);
                // A negative return is ISA-L's error. The entry is handed to zlib so the failure,
                // and its text, come from zlib.
                if (rc < 0)
                    return with_zlib(out);
                // ISAL_BLOCK_FINISH means the final deflate block has been fully decoded.
                if (state.block_state == ISAL_BLOCK_FINISH) {
                    ended_ = true;
                    break;
                }
                // No more data and no more output: the stream was cut off, which zlib
                // notices a byte earlier or later.
                if (given == 0 && state.avail_out == room)
                    return with_zlib(out);
            }
            std::size_t got = room - state.avail_out;
            // handed_ counts every byte ISA-L gave out, which with_zlib must pass over after
            // restarting. For example, 200,000 bytes handed out before a failure are decoded again
            // by zlib and discarded.
            handed_ += got;
            return got;
        }

    private:
        // Goes over to zlib for the rest of the entry, re-reading the data from its start
        // and passing over what was already handed out.
        [[nodiscard]] Result<std::size_t> with_zlib(std::span<std::byte> out)
        {
            isal_.reset();
            zlib_.emplace();
            input_.restart();
            std::uint64_t skip = handed_;
            // The caller's span serves as scratch, in pieces no larger than itself; the final read
            // then overwrites it with the real bytes. A 0 before the skip is done means zlib's
            // stream ended before reaching what ISA-L had already handed out.
            while (skip > 0) {
                auto got = zlib_->read(
                    input_, out.first(static_cast<std::size_t>(std::min<std::uint64_t>(skip, out.size()))));
                if (!got)
                    return fail(got.error());
                if (*got == 0)
                    return fail(kTruncated);
                skip -= *got;
            }
            return zlib_->read(input_, out);
        }

        std::unique_ptr<inflate_state> isal_;
        std::optional<ZlibInflater> zlib_;
        std::uint64_t handed_ = 0;
        bool ended_ = false;
    };

    class Bzip2Decoder final : public Decoder {
    public:
        explicit Bzip2Decoder(Input input)
            : Decoder(std::move(input))
        {
            // Verbosity 0, and small 0, which selects the normal rather than the low-memory
            // decoding mode.
            ok_ = BZ2_bzDecompressInit(&stream_, 0, 0) == BZ_OK;
        }
        ~Bzip2Decoder() override
        {
            if (ok_)
                BZ2_bzDecompressEnd(&stream_);
        }
        Result<std::size_t> read(std::span<std::byte> out) override
        {
            if (!ok_)
                return fail(invalid("Could not start the bzip2 decoder"));
            if (ended_ || out.empty())
                return 0;
            unsigned room = static_cast<unsigned>(std::min<std::size_t>(out.size(), UINT_MAX));
            stream_.next_out = reinterpret_cast<char*>(out.data());
            stream_.avail_out = room;
            // Like the deflate loop, keeps feeding input until bzip2 writes something or reports
            // the stream's end.
            while (stream_.avail_out == room) {
                auto in = input_.peek();
                if (!in)
                    return fail(in.error());
                if (in->empty())
                    return fail(kTruncated);
                stream_.next_in = reinterpret_cast<char*>(const_cast<std::byte*>(in->data()));
                stream_.avail_in = static_cast<unsigned>(in->size());
                int rc = BZ2_bzDecompress(&stream_);
                input_.consume(in->size() - stream_.avail_in);
                if (rc == BZ_STREAM_END) {
                    ended_ = true;
                    break;
                }
                // Any code other than BZ_OK or BZ_STREAM_END is reported as damage, with a fixed
                // text.
                if (rc != BZ_OK)
                    return fail(invalid("BZip2 data is damaged"));
            }
            return room - stream_.avail_out;
        }

    private:
        bz_stream stream_ {};
        bool ok_ = false;
        bool ended_ = false;
    };

    // LZMA (method 14) and XZ (method 95) both go through liblzma.
    class LzmaDecoder final : public Decoder {
    public:
        enum class Kind { Zip, Xz };

        // end_marker and size are used only for Kind::Zip; the XZ path in start never reads them.
        LzmaDecoder(Input input, Kind kind, bool end_marker, std::uint64_t size)
            : Decoder(std::move(input))
            , kind_(kind)
            , end_marker_(end_marker)
            , size_(size)
        {
        }
        ~LzmaDecoder() override
        {
            if (started_)
                lzma_end(&stream_);
        }

        Result<std::size_t> read(std::span<std::byte> out) override
        {
            // The decoder starts on the first read, not in the constructor, because starting
            // consumes header bytes from the input and can fail.
            if (!started_) {
                if (auto started = start(); !started)
                    return fail(started.error());
            }
            if (ended_ || out.empty())
                return 0;
            stream_.next_out = reinterpret_cast<std::uint8_t*>(out.data());
            stream_.avail_out = out.size();
            while (stream_.avail_out == out.size()) {
                // The made-up .lzma header goes in first, then the entry's own data.
                bool from_header = header_left_ > 0;
                std::span<std::byte const> in;
                if (from_header) {
                    in = std::as_bytes(std::span(alone_)).last(header_left_);
                } else {
                    auto peeked = input_.peek();
                    if (!peeked)
                        return fail(peeked.error());
                    in = *peeked;
                }
                // LZMA_FINISH is asked only once the entry's own data is exhausted, never while
                // the made-up header is still going in.
                bool finish = !from_header && in.empty();
                stream_.next_in = reinterpret_cast<std::uint8_t const*>(in.data());
                stream_.avail_in = in.size();
                lzma_ret rc = lzma_code(&stream_, finish ? LZMA_FINISH : LZMA_RUN);
                std::size_t used = in.size() - stream_.avail_in;
                if (from_header)
                    header_left_ -= used;
                else
                    input_.consume(used);
                if (rc == LZMA_STREAM_END) {
                    ended_ = true;
                    break;
                }
                // Running past kMemoryLimit counts as unsupported, not damaged, since the data may
                // be valid.
                if (rc == LZMA_MEMLIMIT_ERROR || rc == LZMA_MEM_ERROR)
                    return fail(unsupported("LZMA dictionary is too large"));
                // No progress while finishing means the stream needs bytes the entry does not
                // have.
                if (rc == LZMA_BUF_ERROR && finish)
                    return fail(kTruncated);
                if (rc != LZMA_OK)
                    return fail(invalid("LZMA data is damaged"));
            }
            return out.size() - stream_.avail_out;
        }

    private:
        [[nodiscard]] Status start()
        {
            started_ = true;
            if (kind_ == Kind::Xz) {
                if (lzma_stream_decoder(&stream_, kMemoryLimit, 0) != LZMA_OK)
                    return fail(invalid("Could not start the XZ decoder"));
                return {};
            }
            // ZIP's LZMA header: version (2 bytes), size of the properties (2), properties (5).
            // liblzma's .lzma decoder wants the properties followed by the uncompressed size,
            // which ZIP keeps in its directory; all ones says an end marker closes the data.
            std::array<std::uint8_t, 9> header;
            std::size_t have = 0;
            // Collects exactly nine bytes, possibly across several peeks, and consumes them so the
            // compressed stream starts right after.
            while (have < header.size()) {
                auto in = input_.peek();
                if (!in)
                    return fail(in.error());
                if (in->empty())
                    return fail(kTruncated);
                std::size_t n = std::min(in->size(), header.size() - have);
                std::memcpy(header.data() + have, in->data(), n);
                input_.consume(n);
                have += n;
            }
            // Bytes 2 and 3 hold the properties size, little-endian, which must be exactly 5.
            if (header[2] != 5 || header[3] != 0)
                return fail(invalid("LZMA properties have an unknown size"));
            std::memcpy(alone_.data(), header.data() + 4, 5);
            // alone_ becomes 5 property bytes plus an 8-byte little-endian size. A size of 1000
            // gives E8 03 00 00 00 00 00 00; an end marker gives eight 0xFF bytes.
            for (int i = 0; i < 8; ++i)
                alone_[5 + i] = end_marker_ ? 0xFF : static_cast<std::uint8_t>(size_ >> (8 * i));
            header_left_ = alone_.size();
            if (lzma_alone_decoder(&stream_, kMemoryLimit) != LZMA_OK)
                return fail(invalid("Could not start the LZMA decoder"));
            // A known size of 0 with no end marker leaves nothing to decode, so the first read
            // returns 0 without feeding the header.
            if (size_ == 0 && !end_marker_)
                ended_ = true;
            return {};
        }

        lzma_stream stream_ = LZMA_STREAM_INIT;
        Kind kind_;
        bool end_marker_;
        std::uint64_t size_;
        bool started_ = false;
        bool ended_ = false;
        // 13 bytes: the 5 properties, then the 8 size bytes.
        std::array<std::uint8_t, 13> alone_ {};
        std::size_t header_left_ = 0;
    };

    class ZstdDecoder final : public Decoder {
    public:
        explicit ZstdDecoder(Input input)
            : Decoder(std::move(input))
            , stream_(ZSTD_createDStream())
        {
        }
        ~ZstdDecoder() override { ZSTD_freeDStream(stream_); }

        Result<std::size_t> read(std::span<std::byte> out) override
        {
            // ZSTD_createDStream may have returned null; that shows up here, on the first read.
            if (!stream_)
                return fail(invalid("Could not start the Zstandard decoder"));
            if (ended_ || out.empty())
                return 0;
            ZSTD_outBuffer o { out.data(), out.size(), 0 };
            // Loops until some output appears. A call may consume input, such as a frame header,
            // without producing anything.
            while (o.pos == 0) {
                auto in = input_.peek();
                if (!in)
                    return fail(in.error());
                // Only a frame the last call reported complete may end at the end of input. A
                // cut-off frame is truncated even if all its bytes were consumed.
                if (in->empty()) {
                    // A frame that has ended leaves nothing buffered; anything else is cut off.
                    if (frame_done_) {
                        ended_ = true;
                        break;
                    }
                    return fail(kTruncated);
                }
                ZSTD_inBuffer i { in->data(), in->size(), 0 };
                std::size_t rc = ZSTD_decompressStream(stream_, &o, &i);
                input_.consume(i.pos);
                if (ZSTD_isError(rc))
                    return fail(invalid(std::string("Zstandard data is damaged: ") + ZSTD_getErrorName(rc)));
                // A return of 0 means the frame is fully decoded and flushed. Any later nonzero
                // return, such as a following frame starting, clears this again.
                frame_done_ = rc == 0;
            }
            return o.pos;
        }

    private:
        ZSTD_DStream* stream_;
        bool frame_done_ = false;
        bool ended_ = false;
    };

}

// Refills only when the buffer is drained and compressed bytes remain, reading min(left_, size_)
// at next_. With left_ 100,000 and size_ 65,536, the first refill asks for 65,536 bytes and the
// next for 34,464. When left_ reaches 0 and the buffer is drained, the span is empty.
Result<std::span<std::byte const>> Input::peek()
{
    if (begin_ == end_ && left_ > 0) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left_, size_));
        auto got = source_->read_at(next_, std::span(buffer_.get(), want));
        if (!got)
            return fail(got.error());
        // The source giving 0 bytes while left_ still expects more means the archive is shorter
        // than its entry claims.
        if (*got == 0)
            return fail(kTruncated);
        next_ += *got;
        left_ -= *got;
        begin_ = 0;
        end_ = *got;
    }
    return std::span<std::byte const>(buffer_.get() + begin_, end_ - begin_);
}

Result<std::unique_ptr<Decoder>> make_decoder(
    std::uint16_t method, std::uint16_t flags, std::uint64_t uncompressed_size, Input input)
{
    // Method numbers not among the cases fall out of the switch to the unsupported failure below.
    switch (static_cast<Method>(method)) {
    case Method::Stored:
        return std::make_unique<StoredDecoder>(std::move(input));
    case Method::Deflate:
        return std::make_unique<DeflateDecoder>(std::move(input), uncompressed_size);
    case Method::Deflate64:
        // Deflate64 has its own decoder, built outside this file's classes.
        return make_deflate64_decoder(std::move(input));
    case Method::Bzip2:
        return std::make_unique<Bzip2Decoder>(std::move(input));
    case Method::Lzma:
        // Flag bit 1 says the LZMA data ends with an end marker.
        return std::make_unique<LzmaDecoder>(
            std::move(input), LzmaDecoder::Kind::Zip, (flags & 2) != 0, uncompressed_size);
    case Method::Zstd:
        return std::make_unique<ZstdDecoder>(std::move(input));
    case Method::Xz:
        // XZ data carries its own framing, so no end-marker flag is passed.
        return std::make_unique<LzmaDecoder>(std::move(input), LzmaDecoder::Kind::Xz, false, uncompressed_size);
    }
    return fail(unsupported("Compression method not supported"));
}

}
