// Deflate64 ("enhanced deflate", ZIP method 9): deflate with a 64 KiB window, length
// code 285 carrying 16 extra bits (lengths 3 to 65538) and the distance codes 30 and 31
// (up to 65536 back). No Debian library reads it, so this is an inflater of our own.
//
// It decodes into a history buffer that holds the 64 KiB window followed by room for
// new output, which the caller's reads then copy out; once all of it has been handed
// out, the last 64 KiB slide to the front. Codes are looked up through a table of the
// first bits with second-level tables for the rare long codes, bits come from a 64-bit
// buffer refilled eight bytes at a time, stored blocks are copied whole and matches in
// blocks of eight bytes.

#include "zip/codecs.hpp"

#include <algorithm>
#include <cstring>

namespace kestrum::zip {

namespace {

    constexpr std::size_t kWindow = 1u << 16;
    // Room for new output after the window; decoding stops for a hand-out when less than
    // one longest match (and the eight bytes a block copy may write past it) is left.
    constexpr std::size_t kRoom = 1u << 20;
    constexpr std::size_t kSize = kWindow + kRoom;
    constexpr std::size_t kLongestMatch = 65538;
    constexpr std::size_t kSlack = kLongestMatch + 8;
    constexpr unsigned kMaxBits = 15;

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

    std::string const kInvalidCode = invalid("Deflate64 data has an invalid code");

    unsigned reverse_bits(unsigned code, unsigned length)
    {
        unsigned reversed = 0;
        for (unsigned b = 0; b < length; ++b)
            reversed |= ((code >> b) & 1u) << (length - 1 - b);
        return reversed;
    }

    // A canonical Huffman code as a two-level lookup table. Codes are read from the
    // stream's bits least significant first, but each code's own bits come most
    // significant first, so the tables are indexed by bit-reversed codes.
    //
    // An entry is symbol << 16 | kind << 8 | bits: kind 0 is a symbol of `bits` bits; kind
    // 1 points to a second-level table at `symbol` indexed by the next `bits` bits; an
    // entry of zero is a code outside an incomplete set.
    template<unsigned kBits> struct Huffman {
        static constexpr unsigned kRootBits = kBits;
        static constexpr std::size_t kRootSize = 1u << kRootBits;
        // Every root entry may lead to a second-level table of the remaining bits.
        std::vector<std::uint32_t> table = std::vector<std::uint32_t>(kRootSize);

        // False for an over-subscribed set of lengths; an incomplete set is accepted, and a
        // code outside it fails when it is met.
        bool build(std::uint8_t const* lengths, std::size_t n)
        {
            std::array<std::uint16_t, kMaxBits + 1> count {};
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
            std::array<std::uint16_t, 320> sorted {};
            std::array<std::uint16_t, kMaxBits + 2> next = offset;
            for (std::size_t s = 0; s < n; ++s)
                if (lengths[s] != 0)
                    sorted[next[lengths[s]]++] = static_cast<std::uint16_t>(s);

            table.assign(kRootSize, 0);
            // Codes not yet placed, per length, to size each second-level table.
            std::array<std::uint16_t, kMaxBits + 1> remaining = count;
            unsigned code = 0;
            std::size_t index = 0;
            // The second-level table being filled: its root prefix, start and index bits.
            unsigned current_prefix = ~0u;
            std::size_t sub_start = 0;
            unsigned sub_bits = 0;
            for (unsigned len = 1; len <= kMaxBits; ++len, code <<= 1) {
                for (unsigned k = 0; k < count[len]; ++k, ++code, ++index) {
                    unsigned reversed = reverse_bits(code, len);
                    std::uint32_t symbol = sorted[index];
                    if (len <= kRootBits) {
                        for (unsigned fill = reversed; fill < kRootSize; fill += 1u << len)
                            table[fill] = symbol << 16 | len;
                        --remaining[len];
                        continue;
                    }
                    unsigned prefix = reversed & (kRootSize - 1);
                    if (prefix != current_prefix) {
                        // Codes sharing a prefix are consecutive in canonical order and fill
                        // the prefix's space from its start; the table is made as deep as
                        // the codes still to come need to fill it.
                        current_prefix = prefix;
                        sub_bits = len - kRootBits;
                        int left = 1 << sub_bits;
                        while (sub_bits + kRootBits < kMaxBits) {
                            left -= remaining[sub_bits + kRootBits];
                            if (left <= 0)
                                break;
                            ++sub_bits;
                            left <<= 1;
                        }
                        sub_start = table.size();
                        table.resize(sub_start + (std::size_t { 1 } << sub_bits), 0);
                        table[prefix] = static_cast<std::uint32_t>(sub_start) << 16 | 1u << 8 | sub_bits;
                    }
                    unsigned rest = reversed >> kRootBits;
                    unsigned rest_len = len - kRootBits;
                    for (unsigned fill = rest; fill < (1u << sub_bits); fill += 1u << rest_len)
                        table[sub_start + fill] = symbol << 16 | len;
                    --remaining[len];
                }
            }
            return true;
        }
    };

    using LiteralCode = Huffman<10>;
    using DistanceCode = Huffman<8>;
    using LengthsCode = Huffman<7>;

    class Deflate64Decoder final : public Decoder {
    public:
        explicit Deflate64Decoder(Input input)
            : Decoder(std::move(input))
            // Left uninitialised: only bytes already decoded are ever read back.
            , history_(new std::uint8_t[kSize])
        {
        }

        Result<std::size_t> read(std::span<std::byte> out) override
        {
            std::size_t o = 0;
            while (o < out.size()) {
                // A read that reaches the failing code fails as a whole, as it would if
                // decoding went no further ahead than the caller's buffer.
                if (failed_ && end_ - handed_ < out.size() - o)
                    return fail(error_);
                if (handed_ < end_) {
                    std::size_t n = std::min(out.size() - o, end_ - handed_);
                    std::memcpy(out.data() + o, history_.get() + handed_, n);
                    handed_ += n;
                    o += n;
                    continue;
                }
                if (state_ == State::Done || o > 0)
                    break;
                if (end_ + kSlack > kSize) {
                    std::memmove(history_.get(), history_.get() + end_ - kWindow, kWindow);
                    end_ = handed_ = kWindow;
                }
                failed_ = !decode_some();
            }
            return o;
        }

    private:
        enum class State { Header, Stored, Codes, Done };

        // The compressed bytes in hand: a window onto the input's buffer.
        struct Bytes {
            std::byte const* next = nullptr;
            std::byte const* end = nullptr;
            std::byte const* start = nullptr;
        };

        bool take_input(Bytes& in)
        {
            input_.consume(static_cast<std::size_t>(in.next - in.start));
            auto span = input_.peek();
            if (!span) {
                in = {};
                error_ = span.error();
                return false;
            }
            in.start = in.next = span->data();
            in.end = span->data() + span->size();
            return true;
        }

        void give_back(Bytes& in)
        {
            input_.consume(static_cast<std::size_t>(in.next - in.start));
            in.start = in.next;
        }

        // Fills the bit buffer to at least 56 bits, or with all that is left of the input.
        // False only when the input cannot be read. Bits above count_ stay zero, so stored
        // blocks may copy from the input directly.
        bool refill(Bytes& in)
        {
            if (in.end - in.next >= 8) {
                std::uint64_t word;
                std::memcpy(&word, in.next, 8);
                unsigned n = (63 - count_) >> 3;
                bits_ |= (word << count_);
                in.next += n;
                count_ += n * 8;
                bits_ &= (std::uint64_t { 1 } << count_) - 1;
                return true;
            }
            while (count_ <= 56) {
                if (in.next == in.end) {
                    if (!take_input(in))
                        return false;
                    if (in.next == in.end)
                        return true;
                    if (in.end - in.next >= 8)
                        return refill(in);
                }
                bits_ |= static_cast<std::uint64_t>(*in.next++) << count_;
                count_ += 8;
            }
            return true;
        }

        std::uint32_t take(unsigned n)
        {
            auto value = static_cast<std::uint32_t>(bits_ & ((std::uint64_t { 1 } << n) - 1));
            bits_ >>= n;
            count_ -= n;
            return value;
        }

        // Reads n (at most 32) bits; false at the end of the input.
        bool read_bits(Bytes& in, unsigned n, std::uint32_t& value)
        {
            if (count_ < n && (!refill(in) || count_ < n)) {
                if (error_.empty())
                    error_ = kTruncated;
                return false;
            }
            value = take(n);
            return true;
        }

        // Decodes one symbol from the buffered bits, which the caller has refilled; -1 with
        // error_ set for a code outside the set or one cut off by the end of the input.
        template<typename Code> int decode(Code const& h)
        {
            std::uint32_t entry = h.table[bits_ & (Code::kRootSize - 1)];
            if ((entry >> 8 & 0xFF) == 1) {
                std::uint32_t sub = static_cast<std::uint32_t>(bits_ >> Code::kRootBits) & ((1u << (entry & 0xFF)) - 1);
                entry = h.table[(entry >> 16) + sub];
            }
            unsigned length = entry & 0xFF;
            if (entry == 0 || length > count_) {
                // A code outside the set is known only after all 15 bits have been seen.
                error_ = entry == 0 && count_ >= kMaxBits ? kInvalidCode : kTruncated;
                return -1;
            }
            take(length);
            return static_cast<int>(entry >> 16);
        }

        // Decodes until the history's room is nearly full or the stream ends.
        bool decode_some()
        {
            Bytes in;
            if (!take_input(in))
                return false;
            bool ok = decode_blocks(in);
            give_back(in);
            return ok;
        }

        bool decode_blocks(Bytes& in)
        {
            std::uint8_t* const base = history_.get();
            while (end_ + kSlack <= kSize) {
                switch (state_) {
                case State::Done:
                    return true;
                case State::Header:
                    if (last_) {
                        state_ = State::Done;
                        return true;
                    }
                    if (!start_block(in))
                        return false;
                    break;
                case State::Stored: {
                    if (stored_left_ == 0) {
                        state_ = State::Header;
                        break;
                    }
                    std::size_t room = kSize - end_;
                    // Whole bytes still in the bit buffer come first, then the input itself.
                    while (count_ >= 8 && stored_left_ > 0 && room > 0) {
                        base[end_++] = static_cast<std::uint8_t>(take(8));
                        --stored_left_;
                        --room;
                        ++position_;
                    }
                    if (stored_left_ == 0 || room == 0)
                        break;
                    if (in.next == in.end && (!take_input(in) || in.next == in.end)) {
                        if (error_.empty())
                            error_ = kTruncated;
                        return false;
                    }
                    std::size_t n
                        = std::min<std::size_t>({ stored_left_, room, static_cast<std::size_t>(in.end - in.next) });
                    std::memcpy(base + end_, in.next, n);
                    in.next += n;
                    end_ += n;
                    position_ += n;
                    stored_left_ -= static_cast<std::uint32_t>(n);
                    break;
                }
                case State::Codes:
                    if (!decode_codes(in))
                        return false;
                    break;
                }
            }
            return true;
        }

        // The bit buffer, the input and the code tables of a Huffman block, held in locals
        // while it decodes: stores of output bytes may alias members, which would reload them
        // at every step.
        struct BlockReader {
            Deflate64Decoder& decoder;
            Bytes& in;
            std::uint32_t const* const literals;
            std::uint32_t const* const distances;
            std::uint64_t bits;
            unsigned count;

            void store()
            {
                decoder.bits_ = bits;
                decoder.count_ = count;
            }

            bool fill()
            {
                if (in.end - in.next >= 8) [[likely]] {
                    std::uint64_t word;
                    std::memcpy(&word, in.next, 8);
                    unsigned n = (63 - count) >> 3;
                    bits |= word << count;
                    in.next += n;
                    count += n * 8;
                    bits &= (std::uint64_t { 1 } << count) - 1;
                    return true;
                }
                store();
                bool ok = decoder.refill(in);
                bits = decoder.bits_;
                count = decoder.count_;
                return ok;
            }

            // One symbol through a two-level table, or -1 with the decoder's error set.
            int decode(std::uint32_t const* table, unsigned root_bits)
            {
                std::uint32_t entry = table[bits & ((1u << root_bits) - 1)];
                if ((entry & 0xFF00) != 0) [[unlikely]] {
                    std::uint32_t sub = static_cast<std::uint32_t>(bits >> root_bits) & ((1u << (entry & 0xFF)) - 1);
                    entry = table[(entry >> 16) + sub];
                }
                unsigned length = entry & 0xFF;
                if (entry == 0 || length > count) [[unlikely]] {
                    // A code outside the set is known only after all 15 bits have been seen.
                    decoder.error_ = entry == 0 && count >= kMaxBits ? kInvalidCode : kTruncated;
                    return -1;
                }
                bits >>= length;
                count -= length;
                return static_cast<int>(entry >> 16);
            }

            std::uint32_t take(unsigned n)
            {
                auto value = static_cast<std::uint32_t>(bits & ((std::uint64_t { 1 } << n) - 1));
                bits >>= n;
                count -= n;
                return value;
            }
        };

        // Literals and matches of a Huffman block until its end code or until the room
        // after the window has less than one longest match left.
        bool decode_codes(Bytes& in)
        {
            std::uint8_t* const base = history_.get();
            BlockReader r { *this, in, literals_.table.data(), distances_.table.data(), bits_, count_ };
            std::size_t end = end_;
            auto finish = [&](bool ok) {
                r.store();
                position_ += end - end_;
                end_ = end;
                return ok;
            };

            while (end + kSlack <= kSize) {
                // 32 bits cover a literal/length code (15) and its extra bits (16).
                if (r.count < 32 && !r.fill())
                    return finish(false);
                int sym = r.decode(r.literals, LiteralCode::kRootBits);
                if (sym < 256) [[likely]] {
                    if (sym < 0)
                        return finish(false);
                    base[end++] = static_cast<std::uint8_t>(sym);
                    continue;
                }
                if (sym == 256) {
                    state_ = State::Header;
                    return finish(true);
                }
                std::size_t length = match_length(r, sym);
                if (length == 0)
                    return finish(false);
                std::size_t distance = match_distance(r, end);
                if (distance == 0)
                    return finish(false);
                copy_match(base + end, distance, length);
                end += length;
            }
            return finish(true);
        }

        // A match's length from its length symbol (above 256) and extra bits; zero, with
        // error_ set, for a code or bits that are not there.
        std::size_t match_length(BlockReader& r, int sym)
        {
            int length_code = sym - 257;
            if (length_code >= static_cast<int>(kLengthBase.size())) {
                error_ = invalid("Deflate64 data has an invalid length code");
                return 0;
            }
            unsigned extra_bits = kLengthExtra[length_code];
            if (r.count < extra_bits) {
                error_ = kTruncated;
                return 0;
            }
            return kLengthBase[length_code] + r.take(extra_bits);
        }

        // The distance code and extra bits after a match's length; zero, with error_ set,
        // for bits that are not there or a distance before the start of the data or window.
        // `end` is where the block's output has reached.
        std::size_t match_distance(BlockReader& r, std::size_t end)
        {
            // 29 bits cover a distance code (15) and its extra bits (14).
            if (r.count < 29 && !r.fill())
                return 0;
            int distance_code = r.decode(r.distances, DistanceCode::kRootBits);
            if (distance_code < 0)
                return 0;
            unsigned distance_bits = kDistanceExtra[distance_code];
            if (r.count < distance_bits) {
                error_ = kTruncated;
                return 0;
            }
            std::size_t distance = kDistanceBase[distance_code] + r.take(distance_bits);
            if (distance > position_ + (end - end_) || distance > kWindow) {
                error_ = invalid("Deflate64 data refers back before its start");
                return 0;
            }
            return distance;
        }

        // Copies `length` bytes from `distance` back; may write up to eight bytes past them.
        static void copy_match(std::uint8_t* to, std::size_t distance, std::size_t length)
        {
            std::uint8_t const* from = to - distance;
            if (distance >= 8) {
                // Each eight-byte step reads only bytes already written.
                for (std::size_t done = 0; done < length; done += 8) {
                    std::uint64_t word;
                    std::memcpy(&word, from + done, 8);
                    std::memcpy(to + done, &word, 8);
                }
            } else if (distance == 1) {
                std::memset(to, *from, length);
            } else {
                for (std::size_t i = 0; i < length; ++i)
                    to[i] = from[i];
            }
        }

        bool start_block(Bytes& in)
        {
            std::uint32_t header;
            if (!read_bits(in, 3, header))
                return false;
            last_ = (header & 1) != 0;
            switch (header >> 1) {
            case 0: {
                take(count_ % 8);
                std::uint32_t len, nlen;
                if (!read_bits(in, 16, len) || !read_bits(in, 16, nlen))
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
                if (!fixed_built_) {
                    std::array<std::uint8_t, 288> lengths;
                    std::fill(lengths.begin(), lengths.begin() + 144, 8);
                    std::fill(lengths.begin() + 144, lengths.begin() + 256, 9);
                    std::fill(lengths.begin() + 256, lengths.begin() + 280, 7);
                    std::fill(lengths.begin() + 280, lengths.end(), 8);
                    fixed_literals_.build(lengths.data(), lengths.size());
                    std::array<std::uint8_t, 32> distance_lengths;
                    distance_lengths.fill(5);
                    fixed_distances_.build(distance_lengths.data(), distance_lengths.size());
                    fixed_built_ = true;
                }
                literals_ = fixed_literals_;
                distances_ = fixed_distances_;
                state_ = State::Codes;
                return true;
            }
            case 2:
                if (!read_dynamic_tables(in))
                    return false;
                state_ = State::Codes;
                return true;
            default:
                error_ = invalid("Deflate64 data has an invalid block type");
                return false;
            }
        }

        bool read_dynamic_tables(Bytes& in)
        {
            std::uint32_t hlit, hdist, hclen;
            if (!read_bits(in, 5, hlit) || !read_bits(in, 5, hdist) || !read_bits(in, 4, hclen))
                return false;
            hlit += 257;
            hdist += 1;
            hclen += 4;
            std::array<std::uint8_t, 19> code_lengths {};
            for (std::uint32_t i = 0; i < hclen; ++i) {
                std::uint32_t v;
                if (!read_bits(in, 3, v))
                    return false;
                code_lengths[kCodeLengthOrder[i]] = static_cast<std::uint8_t>(v);
            }
            if (!lengths_code_.build(code_lengths.data(), code_lengths.size())) {
                error_ = invalid("Deflate64 data has damaged code lengths");
                return false;
            }
            std::array<std::uint8_t, 288 + 32> lengths {};
            std::uint32_t n = 0;
            while (n < hlit + hdist) {
                if (count_ < kMaxBits && !refill(in))
                    return false;
                int sym = decode(lengths_code_);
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
                    if (!read_bits(in, 2, extra))
                        return false;
                    repeat = 3 + extra;
                } else if (sym == 17) {
                    if (!read_bits(in, 3, extra))
                        return false;
                    repeat = 3 + extra;
                } else {
                    if (!read_bits(in, 7, extra))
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

        // The 64 KiB window, then the output not yet handed out and room for more.
        std::unique_ptr<std::uint8_t[]> history_;
        // history_[handed_, end_) is decoded and not yet handed out.
        std::size_t handed_ = kWindow;
        std::size_t end_ = kWindow;
        // Bytes decoded since the stream's start, for the check of distances.
        std::uint64_t position_ = 0;
        std::uint64_t bits_ = 0;
        unsigned count_ = 0;
        State state_ = State::Header;
        bool last_ = false;
        std::uint32_t stored_left_ = 0;
        LiteralCode literals_;
        DistanceCode distances_;
        LengthsCode lengths_code_;
        LiteralCode fixed_literals_;
        DistanceCode fixed_distances_;
        bool fixed_built_ = false;
        bool failed_ = false;
        std::string error_;
    };

}

std::unique_ptr<Decoder> make_deflate64_decoder(Input input)
{
    return std::make_unique<Deflate64Decoder>(std::move(input));
}

}
