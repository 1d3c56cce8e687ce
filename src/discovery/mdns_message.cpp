/*
 * Converts between Message values and the DNS wire format used by multicast DNS. Writer appends
 * big-endian fields to a growing byte vector, and write_record uses it for one resource record,
 * patching in the data length afterwards. encode writes the header, the questions and then the
 * answers, authorities and additionals in that order. Reader walks a byte span with a public
 * cursor, and read_record and decode consume it in the order the header counts announce. Names are
 * always written uncompressed, while reading follows compression pointers.
 */
#include "discovery/mdns_message.hpp"

#include "base/ascii.hpp"

#include <algorithm>

namespace kestrum::mdns {

namespace {

    // The fixed DNS header: id, flags and four 16-bit section counts.
    constexpr std::size_t kHeaderSize = 12;
    constexpr std::size_t kMaxLabel = 63;
    // The 255 counts the length bytes and the final zero byte as well as the label text.
    constexpr std::size_t kMaxName = 255;
    // More jumps than a 255-byte name can need means the pointers form a loop.
    constexpr int kMaxJumps = 128;

    class Writer {
    public:
        std::vector<std::uint8_t> bytes;

        void u8(std::uint8_t v) { bytes.push_back(v); }
        // Most significant byte first, as the wire format requires; u32 writes two such halves,
        // the high one first.
        void u16(std::uint16_t v)
        {
            u8(static_cast<std::uint8_t>(v >> 8));
            u8(static_cast<std::uint8_t>(v));
        }
        void u32(std::uint32_t v)
        {
            u16(static_cast<std::uint16_t>(v >> 16));
            u16(static_cast<std::uint16_t>(v));
        }
        void raw(std::span<std::uint8_t const> data) { bytes.insert(bytes.end(), data.begin(), data.end()); }

        // Writes the labels as length-prefixed strings ending with a zero byte. `total` starts at
        // 1 for that zero byte and grows by each label plus its length byte: {"_x","_tcp","local"}
        // takes 1+3+5+6 = 15 bytes. An empty name is the single zero byte. On failure the bytes
        // already appended stay in `bytes`, and the callers then give up on the whole buffer.
        [[nodiscard]] Status name(Name const& labels)
        {
            std::size_t total = 1;
            for (auto const& label : labels) {
                if (label.empty() || label.size() > kMaxLabel)
                    return fail("label length out of range");
                total += label.size() + 1;
                if (total > kMaxName)
                    return fail("name too long");
                u8(static_cast<std::uint8_t>(label.size()));
                bytes.insert(bytes.end(), label.begin(), label.end());
            }
            u8(0);
            return {};
        }
    };

    [[nodiscard]] Status write_record(Writer& w, Record const& r)
    {
        if (auto s = w.name(r.name); !s)
            return s;
        w.u16(r.type);
        // The top bit carries cache_flush, so rclass keeps only 15 bits: class 1 with cache_flush
        // gives 0x8001.
        w.u16(static_cast<std::uint16_t>((r.cache_flush ? 0x8000 : 0) | (r.rclass & 0x7FFF)));
        w.u32(r.ttl);
        // The data length is known only after the data is written, so a zero placeholder is
        // reserved here and filled in at the end.
        std::size_t length_at = w.bytes.size();
        w.u16(0);
        switch (r.type) {
        case type::Ptr:
            if (auto s = w.name(r.target); !s)
                return s;
            break;
        case type::Srv:
            w.u16(r.priority);
            w.u16(r.weight);
            w.u16(r.port);
            if (auto s = w.name(r.target); !s)
                return s;
            break;
        case type::Txt:
            // Each entry is one length byte followed by its text, which is why the limit is 255.
            for (auto const& entry : r.txt) {
                if (entry.size() > 255)
                    return fail("TXT entry too long");
                w.u8(static_cast<std::uint8_t>(entry.size()));
                w.bytes.insert(w.bytes.end(), entry.begin(), entry.end());
            }
            // RFC 6763 section 6.1: an empty TXT record still holds one empty string.
            if (r.txt.empty())
                w.u8(0);
            break;
        case type::A:
        case type::Aaaa:
            if (r.address.size() != (r.type == type::A ? 4u : 16u))
                return fail("address of the wrong length");
            w.raw(r.address);
            break;
        // Any other type writes its raw bytes as given, unchecked.
        default:
            w.raw(r.rdata);
        }
        // Counts the bytes written after the placeholder: an SRV whose target takes 15 bytes gives
        // 6 + 15 = 21.
        std::size_t length = w.bytes.size() - length_at - 2;
        if (length > 0xFFFF)
            return fail("record data too long");
        w.bytes[length_at] = static_cast<std::uint8_t>(length >> 8);
        w.bytes[length_at + 1] = static_cast<std::uint8_t>(length);
        return {};
    }

    // Reads the wire format over a span it does not own. `pos` is the next byte to read, and each
    // read moves it.
    class Reader {
    public:
        explicit Reader(std::span<std::uint8_t const> bytes)
            : bytes_(bytes)
        {
        }

        std::size_t pos = 0;

        // Written as a subtraction so that pos + n cannot overflow. It is false when pos is
        // already past the end.
        bool has(std::size_t n) const { return pos <= bytes_.size() && bytes_.size() - pos >= n; }

        [[nodiscard]] Result<std::uint16_t> u16()
        {
            if (!has(2))
                return fail("truncated message");
            std::uint16_t v = static_cast<std::uint16_t>((bytes_[pos] << 8) | bytes_[pos + 1]);
            pos += 2;
            return v;
        }

        [[nodiscard]] Result<std::uint32_t> u32()
        {
            auto hi = u16();
            if (!hi)
                return fail(hi.error());
            auto lo = u16();
            if (!lo)
                return fail(lo.error());
            return (static_cast<std::uint32_t>(*hi) << 16) | *lo;
        }

        // Reads a name at the current position, following compression pointers anywhere in
        // the message; the position moves past the name as it is written here.
        [[nodiscard]] Result<Name> name()
        {
            Name labels;
            // `at` follows the labels, possibly to earlier or later parts of the message. `pos` is
            // set once: after the first pointer's two bytes, or after the zero byte if no pointer
            // was met.
            std::size_t at = pos;
            std::size_t total = 1;
            bool jumped = false;
            int jumps = 0;
            while (true) {
                if (at >= bytes_.size())
                    return fail("truncated name");
                std::uint8_t length = bytes_[at];
                // Top bits 11 mark a pointer whose 14-bit offset counts from the message start:
                // bytes C0 0C point to offset 12, just past the header.
                if ((length & 0xC0) == 0xC0) {
                    if (at + 1 >= bytes_.size())
                        return fail("truncated name");
                    // Every jump counts, so a pointer to itself or any cycle fails after 129 jumps
                    // instead of looping.
                    if (++jumps > kMaxJumps)
                        return fail("name pointer loop");
                    std::size_t target = static_cast<std::size_t>((length & 0x3F) << 8) | bytes_[at + 1];
                    if (!jumped)
                        pos = at + 2;
                    jumped = true;
                    at = target;
                    continue;
                }
                // Top bits 01 and 10 are label types this reader does not handle.
                if ((length & 0xC0) != 0)
                    return fail("unknown label type");
                if (length == 0) {
                    if (!jumped)
                        pos = at + 1;
                    return labels;
                }
                if (at + 1 + length > bytes_.size())
                    return fail("truncated name");
                // The size is counted as on the writing side, so a name read here can always be
                // written again.
                total += length + 1u;
                if (total > kMaxName)
                    return fail("name too long");
                labels.emplace_back(reinterpret_cast<char const*>(bytes_.data() + at + 1), length);
                at += 1 + length;
            }
        }

        // Does no bounds check itself; callers check has(n) first.
        std::span<std::uint8_t const> take(std::size_t n)
        {
            auto out = bytes_.subspan(pos, n);
            pos += n;
            return out;
        }

    private:
        std::span<std::uint8_t const> bytes_;
    };

    // Reads one resource record and checks that its data used exactly the declared length.
    [[nodiscard]] Result<Record> read_record(Reader& r)
    {
        Record rec;
        auto name = r.name();
        if (!name)
            return fail(name.error());
        rec.name = std::move(*name);
        auto rtype = r.u16();
        // Each read runs only if the one before succeeded; otherwise it carries the earlier error
        // forward, so the single check below covers all four fields.
        auto rclass = rtype ? r.u16() : Result<std::uint16_t>(fail(rtype.error()));
        auto ttl = rclass ? r.u32() : Result<std::uint32_t>(fail(rclass.error()));
        auto length = ttl ? r.u16() : Result<std::uint16_t>(fail(ttl.error()));
        if (!length)
            return fail(length.error());
        rec.type = *rtype;
        // Splits the class the same way write_record joins it.
        rec.cache_flush = (*rclass & 0x8000) != 0;
        rec.rclass = *rclass & 0x7FFF;
        rec.ttl = *ttl;
        // Checking here lets the take() calls below read the data without further checks.
        if (!r.has(*length))
            return fail("truncated record data");
        // Where the data must end; it is compared with the cursor after the switch.
        std::size_t end = r.pos + *length;
        switch (rec.type) {
        case type::Ptr: {
            auto target = r.name();
            if (!target)
                return fail(target.error());
            rec.target = std::move(*target);
            break;
        }
        case type::Srv: {
            auto priority = r.u16();
            // The same chaining as above: a failed read is passed on unchanged.
            auto weight = priority ? r.u16() : priority;
            auto port = weight ? r.u16() : weight;
            if (!port)
                return fail(port.error());
            rec.priority = *priority;
            rec.weight = *weight;
            rec.port = *port;
            auto target = r.name();
            if (!target)
                return fail(target.error());
            rec.target = std::move(*target);
            break;
        }
        case type::Txt: {
            auto data = r.take(*length);
            // The data is a run of length-prefixed strings: bytes 03 'a' '=' '1' give the one
            // entry "a=1", and a lone 00 gives one empty entry.
            for (std::size_t i = 0; i < data.size();) {
                std::size_t n = data[i];
                if (i + 1 + n > data.size())
                    return fail("truncated TXT entry");
                rec.txt.emplace_back(reinterpret_cast<char const*>(data.data() + i + 1), n);
                i += 1 + n;
            }
            // The one empty string of an empty TXT record stands for no entries at all.
            if (rec.txt.size() == 1 && rec.txt.front().empty())
                rec.txt.clear();
            break;
        }
        case type::A:
        case type::Aaaa: {
            // The declared length itself must be 4 for A or 16 for AAAA, so a wrong address length
            // is refused before any byte is taken.
            if (*length != (rec.type == type::A ? 4u : 16u))
                return fail("address of the wrong length");
            auto data = r.take(*length);
            rec.address.assign(data.begin(), data.end());
            break;
        }
        default: {
            auto data = r.take(*length);
            rec.rdata.assign(data.begin(), data.end());
        }
        }
        // A name inside the data must not run past the record's declared length.
        if (r.pos != end)
            return fail("record data length mismatch");
        return rec;
    }

}

// An empty name gives "."; {"a","b"} gives "a.b.".
std::string name_text(Name const& name)
{
    std::string out;
    for (auto const& label : name) {
        out += label;
        out += '.';
    }
    return out.empty() ? "." : out;
}

// A single final dot is dropped first, so "local." and "local" both give {"local"}, and "." or ""
// give the empty name. Any other empty label, as in "a..b" or ".a", is refused.
Result<Name> parse_name(std::string_view text)
{
    if (!text.empty() && text.back() == '.')
        text.remove_suffix(1);
    Name labels;
    if (text.empty())
        return labels;
    std::size_t start = 0;
    while (true) {
        auto dot = text.find('.', start);
        auto label = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty())
            return fail("empty label");
        if (label.size() > kMaxLabel)
            return fail("label too long");
        labels.emplace_back(label);
        if (dot == std::string_view::npos)
            return labels;
        start = dot + 1;
    }
}

// Names are equal only with the same number of labels, each pair matched case-insensitively in
// ASCII.
bool same_name(Name const& a, Name const& b)
{
    return std::ranges::equal(
        a, b, [](std::string const& x, std::string const& y) { return equals_ignoring_ascii_case(x, y); });
}

// Lower-casing the joined text gives one key to all names that same_name treats as equal.
std::string name_key(Name const& name) { return lower_ascii(name_text(name)); }

// The header counts are written first, so each must fit in 16 bits. A question's class is always
// IN, with the top bit asking for a unicast reply.
Result<std::vector<std::uint8_t>> encode(Message const& m)
{
    Writer w;
    w.u16(m.id);
    w.u16(m.flags);
    for (auto count : { m.questions.size(), m.answers.size(), m.authorities.size(), m.additionals.size() }) {
        if (count > 0xFFFF)
            return fail("too many entries");
        w.u16(static_cast<std::uint16_t>(count));
    }
    for (auto const& q : m.questions) {
        if (auto s = w.name(q.name); !s)
            return fail(s.error());
        w.u16(q.type);
        w.u16(static_cast<std::uint16_t>((q.unicast_response ? 0x8000 : 0) | kClassIn));
    }
    // The sections follow in the order their counts were written.
    for (auto const* section : { &m.answers, &m.authorities, &m.additionals })
        for (auto const& r : *section)
            if (auto s = write_record(w, r); !s)
                return fail(s.error());
    return std::move(w.bytes);
}

Result<Message> decode(std::span<std::uint8_t const> bytes)
{
    // With the 12 header bytes present, the six 16-bit reads below cannot fail, so their results
    // are dereferenced unchecked.
    if (bytes.size() < kHeaderSize)
        return fail("truncated header");
    Reader r(bytes);
    Message m;
    m.id = *r.u16();
    m.flags = *r.u16();
    std::uint16_t counts[4];
    for (auto& c : counts)
        c = *r.u16();
    // counts[0] holds the questions and counts[1..3] the answers, authorities and additionals,
    // read in that order below. Bytes after the last record are not examined.
    for (int i = 0; i < counts[0]; ++i) {
        Question q;
        auto name = r.name();
        if (!name)
            return fail(name.error());
        q.name = std::move(*name);
        auto qtype = r.u16();
        auto qclass = qtype ? r.u16() : qtype;
        if (!qclass)
            return fail(qclass.error());
        q.type = *qtype;
        // Only the unicast bit of the class is kept; the class value itself is dropped.
        q.unicast_response = (*qclass & 0x8000) != 0;
        m.questions.push_back(std::move(q));
    }
    std::vector<Record>* sections[3] = { &m.answers, &m.authorities, &m.additionals };
    for (int s = 0; s < 3; ++s) {
        for (int i = 0; i < counts[s + 1]; ++i) {
            auto rec = read_record(r);
            if (!rec)
                return fail(rec.error());
            sections[s]->push_back(std::move(*rec));
        }
    }
    return m;
}

}
