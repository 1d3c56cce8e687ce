// Deflate64 ("enhanced deflate", ZIP method 9): deflate with a 64 KiB window, length
// code 285 carrying 16 extra bits (lengths 3 to 65538) and the distance codes 30 and 31
// (up to 65536 back). No Debian library reads it, so this is a small inflater of our
// own. It decodes canonical Huffman codes through a lookup table of the first 9 bits
// with a bit-by-bit walk for longer codes, and stops between any two output bytes when
// the caller's buffer is full.

#include "zip/codecs.hpp"

namespace kestrum::zip {

namespace {

    constexpr std::size_t kWindow = 1u << 16;
    constexpr unsigned kMaxBits = 15;
    constexpr unsigned kFastBits = 9;

    constexpr std::array<std::uint16_t, 29> kLengthBase = { 3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31, 35,
        43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 3 };
    constexpr std::array<std::uint8_t, 29> kLengthExtra
        = { 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16 };
    constexpr std::array<std::uint32_t, 32> kDistanceBase = { 1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129, 193,
        257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153 };
    constexpr std::array<std::uint8_t, 32> kDistanceExtra
        = { 0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14 };
    constexpr std::array<std::uint8_t, 19> kCodeLengthOrder
        = { 16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15 };

    // A canonical Huffman code. Codes are read from the stream's bits least significant
    // first, but each code's own bits come most significant first.
    struct Huffman {
        std::array<std::uint16_t, kMaxBits + 1> count {};
        std::array<std::uint16_t, 288> symbol {};
        // Entry for the next kFastBits stream bits (bit-reversed): symbol << 4 | length, or 0.
        std::array<std::uint16_t, 1u << kFastBits> fast {};

        // False for an over-subscribed set of lengths; an incomplete set is accepted, and a
        // code outside it fails when it is met.
        bool build(std::uint8_t const* lengths, std::size_t n)
        {
            count.fill(0);
            fast.fill(0);
            for (std::size_t s = 0; s < n; ++s)
                ++count[lengths[s]];
            count[0] = 0;
            int left = 1;
            for (unsigned len = 1; len <= kMaxBits; ++len) {
                left <<= 1;
                left -= count[len];
                if (left < 0)
                    return false;
            }
            std::array<std::uint16_t, kMaxBits + 2> offset {};
            for (unsigned len = 1; len <= kMaxBits; ++len)
                offset[len + 1] = offset[len] + count[len];
            std::array<std::uint16_t, kMaxBits + 2> next = offset;
            for (std::size_t s = 0; s < n; ++s)
                if (lengths[s] != 0)
                    symbol[next[lengths[s]]++] = static_cast<std::uint16_t>(s);
            // Fill the fast table by walking the canonical codes in order.
            unsigned code = 0;
            std::size_t index = 0;
            for (unsigned len = 1; len <= kFastBits; ++len) {
                for (unsigned k = 0; k < count[len]; ++k, ++code, ++index) {
                    unsigned reversed = 0;
                    for (unsigned b = 0; b < len; ++b)
                        reversed |= ((code >> b) & 1u) << (len - 1 - b);
                    for (unsigned fill = reversed; fill < fast.size(); fill += 1u << len)
                        fast[fill] = static_cast<std::uint16_t>(symbol[index] << 4 | len);
                }
                code <<= 1;
            }
            return true;
        }
    };

    class Deflate64Decoder final : public Decoder {
    public:
        explicit Deflate64Decoder(Input input)
            : Decoder(std::move(input))
            , window_(kWindow)
        {
        }

        Result<std::size_t> read(std::span<std::byte> out) override
        {
            std::size_t o = 0;
            while (o < out.size()) {
                if (copy_left_ > 0) {
                    while (copy_left_ > 0 && o < out.size()) {
                        put(out, o, window_[(position_ - copy_distance_) & (kWindow - 1)]);
                        --copy_left_;
                    }
                    continue;
                }
                switch (state_) {
                case State::Done:
                    return o;
                case State::Header:
                    if (last_) {
                        state_ = State::Done;
                        break;
                    }
                    if (!start_block())
                        return fail(error_);
                    break;
                case State::Stored:
                    if (stored_left_ == 0) {
                        state_ = State::Header;
                        break;
                    }
                    if (!need(8))
                        return fail(error_);
                    put(out, o, static_cast<std::uint8_t>(bits(8)));
                    --stored_left_;
                    break;
                case State::Codes: {
                    int sym = decode(literals_);
                    if (sym < 0)
                        return fail(error_);
                    if (sym < 256) {
                        put(out, o, static_cast<std::uint8_t>(sym));
                    } else if (sym == 256) {
                        state_ = State::Header;
                    } else if (!start_copy(sym - 257)) {
                        return fail(error_);
                    }
                    break;
                }
                }
            }
            return o;
        }

    private:
        enum class State { Header, Stored, Codes, Done };

        void put(std::span<std::byte> out, std::size_t& o, std::uint8_t byte)
        {
            window_[position_ & (kWindow - 1)] = byte;
            ++position_;
            out[o++] = std::byte { byte };
        }

        // Makes at least n (at most 32) bits available; false at the end of the input.
        bool need(unsigned n)
        {
            while (bit_count_ < n) {
                auto in = input_.peek();
                if (!in) {
                    error_ = in.error();
                    return false;
                }
                if (in->empty()) {
                    error_ = invalid("Unexpected end of compressed data");
                    return false;
                }
                // Take as many whole bytes as fit, so most calls touch the input once.
                std::size_t take = std::min<std::size_t>(in->size(), (64 - bit_count_) / 8);
                for (std::size_t i = 0; i < take; ++i) {
                    bit_buffer_ |= static_cast<std::uint64_t>((*in)[i]) << bit_count_;
                    bit_count_ += 8;
                }
                input_.consume(take);
            }
            return true;
        }
        std::uint32_t bits(unsigned n)
        {
            auto value = static_cast<std::uint32_t>(bit_buffer_ & ((1ull << n) - 1));
            bit_buffer_ >>= n;
            bit_count_ -= n;
            return value;
        }
        bool read_bits(unsigned n, std::uint32_t& value)
        {
            if (n == 0) {
                value = 0;
                return true;
            }
            if (!need(n))
                return false;
            value = bits(n);
            return true;
        }

        int decode(Huffman const& h)
        {
            // Near the end of the input fewer than 9 bits may remain, which is fine for a
            // short last code; the slow walk below then reads bit by bit.
            if (bit_count_ >= kFastBits || need(kFastBits)) {
                std::uint16_t entry = h.fast[bit_buffer_ & ((1u << kFastBits) - 1)];
                if (entry != 0) {
                    bits(entry & 15);
                    return entry >> 4;
                }
            }
            int code = 0, first = 0, index = 0;
            std::uint64_t peeked = bit_buffer_;
            unsigned avail = bit_count_;
            for (unsigned len = 1; len <= kMaxBits; ++len) {
                if (avail == 0) {
                    // Only reached when the input ended within a code.
                    error_ = invalid("Unexpected end of compressed data");
                    return -1;
                }
                code |= static_cast<int>(peeked & 1);
                peeked >>= 1;
                --avail;
                int count = h.count[len];
                if (code - first < count) {
                    bits(len);
                    return h.symbol[index + (code - first)];
                }
                index += count;
                first += count;
                first <<= 1;
                code <<= 1;
                if (len == kFastBits && bit_count_ < kMaxBits) {
                    // Make the rest of a long code available without losing what was walked.
                    if (!need(kMaxBits) && bit_count_ <= len) {
                        error_ = invalid("Unexpected end of compressed data");
                        return -1;
                    }
                    peeked = bit_buffer_ >> len;
                    avail = bit_count_ - len;
                }
            }
            error_ = invalid("Deflate64 data has an invalid code");
            return -1;
        }

        bool start_block()
        {
            std::uint32_t header;
            if (!read_bits(3, header))
                return false;
            last_ = (header & 1) != 0;
            switch (header >> 1) {
            case 0: {
                bits(bit_count_ % 8);
                std::uint32_t len, nlen;
                if (!read_bits(16, len) || !read_bits(16, nlen))
                    return false;
                if ((len ^ 0xFFFF) != nlen) {
                    error_ = invalid("Deflate64 stored block has a damaged length");
                    return false;
                }
                stored_left_ = len;
                state_ = State::Stored;
                return true;
            }
            case 1: {
                std::array<std::uint8_t, 288> lengths;
                std::fill(lengths.begin(), lengths.begin() + 144, 8);
                std::fill(lengths.begin() + 144, lengths.begin() + 256, 9);
                std::fill(lengths.begin() + 256, lengths.begin() + 280, 7);
                std::fill(lengths.begin() + 280, lengths.end(), 8);
                literals_.build(lengths.data(), lengths.size());
                std::array<std::uint8_t, 32> distance_lengths;
                distance_lengths.fill(5);
                distances_.build(distance_lengths.data(), distance_lengths.size());
                state_ = State::Codes;
                return true;
            }
            case 2:
                if (!read_dynamic_tables())
                    return false;
                state_ = State::Codes;
                return true;
            default:
                error_ = invalid("Deflate64 data has an invalid block type");
                return false;
            }
        }

        bool read_dynamic_tables()
        {
            std::uint32_t hlit, hdist, hclen;
            if (!read_bits(5, hlit) || !read_bits(5, hdist) || !read_bits(4, hclen))
                return false;
            hlit += 257;
            hdist += 1;
            hclen += 4;
            std::array<std::uint8_t, 19> code_lengths {};
            for (std::uint32_t i = 0; i < hclen; ++i) {
                std::uint32_t v;
                if (!read_bits(3, v))
                    return false;
                code_lengths[kCodeLengthOrder[i]] = static_cast<std::uint8_t>(v);
            }
            Huffman lengths_code;
            if (!lengths_code.build(code_lengths.data(), code_lengths.size())) {
                error_ = invalid("Deflate64 data has damaged code lengths");
                return false;
            }
            std::array<std::uint8_t, 288 + 32> lengths {};
            std::uint32_t n = 0;
            while (n < hlit + hdist) {
                int sym = decode(lengths_code);
                if (sym < 0)
                    return false;
                std::uint32_t repeat = 0;
                std::uint8_t value = 0;
                std::uint32_t extra;
                if (sym < 16) {
                    lengths[n++] = static_cast<std::uint8_t>(sym);
                    continue;
                }
                if (sym == 16) {
                    if (n == 0) {
                        error_ = invalid("Deflate64 data repeats a length before the first");
                        return false;
                    }
                    value = lengths[n - 1];
                    if (!read_bits(2, extra))
                        return false;
                    repeat = 3 + extra;
                } else if (sym == 17) {
                    if (!read_bits(3, extra))
                        return false;
                    repeat = 3 + extra;
                } else {
                    if (!read_bits(7, extra))
                        return false;
                    repeat = 11 + extra;
                }
                if (n + repeat > hlit + hdist) {
                    error_ = invalid("Deflate64 data has too many code lengths");
                    return false;
                }
                while (repeat--)
                    lengths[n++] = value;
            }
            if (lengths[256] == 0) {
                error_ = invalid("Deflate64 block has no end code");
                return false;
            }
            if (!literals_.build(lengths.data(), hlit) || !distances_.build(lengths.data() + hlit, hdist)) {
                error_ = invalid("Deflate64 data has damaged code lengths");
                return false;
            }
            return true;
        }

        bool start_copy(int length_code)
        {
            if (length_code >= static_cast<int>(kLengthBase.size())) {
                error_ = invalid("Deflate64 data has an invalid length code");
                return false;
            }
            std::uint32_t extra;
            if (!read_bits(kLengthExtra[length_code], extra))
                return false;
            std::uint32_t length = kLengthBase[length_code] + extra;
            int distance_code = decode(distances_);
            if (distance_code < 0)
                return false;
            if (!read_bits(kDistanceExtra[distance_code], extra))
                return false;
            std::uint32_t distance = kDistanceBase[distance_code] + extra;
            if (distance > position_ || distance > kWindow) {
                error_ = invalid("Deflate64 data refers back before its start");
                return false;
            }
            copy_left_ = length;
            copy_distance_ = distance;
            return true;
        }

        std::vector<std::uint8_t> window_;
        std::uint64_t position_ = 0;
        std::uint64_t bit_buffer_ = 0;
        unsigned bit_count_ = 0;
        State state_ = State::Header;
        bool last_ = false;
        std::uint32_t stored_left_ = 0;
        std::uint32_t copy_left_ = 0;
        std::uint32_t copy_distance_ = 0;
        Huffman literals_;
        Huffman distances_;
        std::string error_;
    };

}

std::unique_ptr<Decoder> make_deflate64_decoder(Input input)
{
    return std::make_unique<Deflate64Decoder>(std::move(input));
}

}
