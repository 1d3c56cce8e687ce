/*
 * Checks the mDNS name helpers and the message codec. Names are parsed from dotted text and
 * compared without regard to case, and whole messages are encoded to wire bytes and decoded back.
 * A round trip of every record kind must return an equal message, and one query is compared to its
 * exact bytes. Compressed names must be followed, and malformed or oversized input must be refused
 * with an error.
 */
#include "discovery/mdns_message.hpp"

#include <gtest/gtest.h>

using namespace kestrum;
using namespace kestrum::mdns;

namespace {

// Dereferences the parse result without checking it, so it is only ever given valid text.
Name name(std::string_view text) { return *parse_name(text); }

// Narrows each int to a byte, so wire tables can mix character and number literals.
std::vector<std::uint8_t> bytes(std::initializer_list<int> list)
{
    std::vector<std::uint8_t> out;
    for (int b : list)
        out.push_back(static_cast<std::uint8_t>(b));
    return out;
}

}

// A trailing dot is optional, while an empty label or a 64-byte label fails. same_name and
// name_key both ignore ASCII case.
TEST(MdnsNames, TextAndComparison)
{
    EXPECT_EQ(name("_marrowdene._tcp.local."), (Name { "_marrowdene", "_tcp", "local" }));
    EXPECT_EQ(name("_marrowdene._tcp.local"), name("_marrowdene._tcp.local."));
    EXPECT_FALSE(parse_name("a..local."));
    EXPECT_FALSE(parse_name(std::string(64, 'x') + ".local."));
    // A label holding a dot is joined as it is, which is how instance names are shown.
    EXPECT_EQ(name_text(Name { "Room.2", "_marrowdene", "_tcp", "local" }), "Room.2._marrowdene._tcp.local.");
    EXPECT_TRUE(same_name(name("Player.LOCAL."), name("player.local.")));
    EXPECT_FALSE(same_name(name("player.local."), name("player2.local.")));
    EXPECT_EQ(name_key(name("Player.Local.")), "player.local.");
}

// Exercises each record field: PTR and SRV targets, SRV priority, weight and port, TXT with
// entries and with none, IPv4 and IPv6 addresses, cache-flush flags, and a type with no field of
// its own that is kept as raw rdata.
TEST(MdnsMessages, RoundTripOfEveryRecordKind)
{
    Name instance { "Room.2", "_marrowdene", "_tcp", "local" };
    Message m { .id = 0, .flags = Message::kResponseFlags };
    m.questions.push_back({ name("_marrowdene._tcp.local."), type::Ptr, true });
    m.answers.push_back(
        { .name = name("_marrowdene._tcp.local."), .type = type::Ptr, .ttl = 4500, .target = instance });
    m.additionals.push_back({ .name = instance,
        .type = type::Srv,
        .cache_flush = true,
        .ttl = 120,
        .target = name("player.local."),
        .priority = 1,
        .weight = 2,
        .port = 8443 });
    m.additionals.push_back({ .name = instance, .type = type::Txt, .ttl = 4500, .txt = { "path=/", "v=1" } });
    m.additionals.push_back({ .name = instance, .type = type::Txt, .ttl = 4500 });
    m.additionals.push_back({ .name = name("player.local."),
        .type = type::A,
        .cache_flush = true,
        .ttl = 120,
        .address = { 10, 0, 0, 2 } });
    m.additionals.push_back({ .name = name("player.local."),
        .type = type::Aaaa,
        .ttl = 120,
        .address = { 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 } });
    m.additionals.push_back({ .name = instance, .type = 47, .ttl = 120, .rdata = { 1, 2, 3 } });
    auto encoded = encode(m);
    ASSERT_TRUE(encoded) << encoded.error();
    auto decoded = decode(*encoded);
    ASSERT_TRUE(decoded) << decoded.error();
    // Equality of the whole message shows that decode restores every field that encode wrote.
    EXPECT_EQ(*decoded, m);
    EXPECT_TRUE(decoded->is_response());
}

// Pins the exact bytes of a one-question query whose id and flags are zero. Any change to the
// header layout, the label encoding or the question fields shows up here.
TEST(MdnsMessages, EncodedQueryIsTheWireFormat)
{
    Message q;
    q.questions.push_back({ Name { "_m", "_tcp", "local" }, type::Ptr, false });
    auto encoded = encode(q);
    ASSERT_TRUE(encoded);
    EXPECT_EQ(*encoded,
        bytes({ 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 2, '_', 'm', 4, '_', 't', 'c', 'p', 5, 'l', 'o', 'c', 'a', 'l', 0,
            0, 12, 0, 1 }));
}

TEST(MdnsMessages, CompressedNamesAreFollowed)
{
    // An answer whose owner points back at the question's name and whose PTR target puts
    // one label before a pointer to it.
    auto wire = bytes({ 0, 0, 0x84, 0, 0, 1, 0, 1, 0, 0, 0, 0, //
        2, '_', 'm', 4, '_', 't', 'c', 'p', 5, 'l', 'o', 'c', 'a', 'l', 0, 0, 12, 0, 1, //
        0xC0, 12, 0, 12, 0x80, 1, 0, 0, 0, 10, 0, 6, 3, 'R', '.', '2', 0xC0, 12 });
    // Following both pointers rebuilds the full names. The class field yields both the cache-flush
    // bit and kClassIn.
    auto m = decode(wire);
    ASSERT_TRUE(m) << m.error();
    ASSERT_EQ(m->answers.size(), 1u);
    EXPECT_EQ(m->answers[0].name, (Name { "_m", "_tcp", "local" }));
    EXPECT_EQ(m->answers[0].target, (Name { "R.2", "_m", "_tcp", "local" }));
    EXPECT_TRUE(m->answers[0].cache_flush);
    EXPECT_EQ(m->answers[0].rclass, kClassIn);
    EXPECT_EQ(m->answers[0].ttl, 10u);
}

TEST(MdnsMessages, MalformedMessagesFail)
{
    struct Case {
        char const* name;
        std::vector<std::uint8_t> wire;
    };
    // header builds a response header with the given question and answer counts, and with appends
    // further bytes after it.
    auto header = [](int qd, int an) { return bytes({ 0, 0, 0x84, 0, 0, qd, 0, an, 0, 0, 0, 0 }); };
    auto with = [&](std::vector<std::uint8_t> head, std::initializer_list<int> tail) {
        auto more = bytes(tail);
        head.insert(head.end(), more.begin(), more.end());
        return head;
    };
    // Each row is named after its defect. decode must return an error rather than read past the
    // buffer or follow a pointer forever.
    Case const cases[] = {
        { "short header", bytes({ 0, 0, 0 }) },
        { "question missing", header(1, 0) },
        { "name runs past the end", with(header(1, 0), { 5, 'l', 'o' }) },
        { "pointer to itself", with(header(1, 0), { 0xC0, 12, 0, 1, 0, 1 }) },
        { "pointer past the end", with(header(1, 0), { 0xC0, 200, 0, 1, 0, 1 }) },
        { "reserved label type", with(header(1, 0), { 0x40, 0, 0, 1, 0, 1 }) },
        { "record data past the end", with(header(0, 1), { 0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 9, 10, 0 }) },
        { "A record of five bytes", with(header(0, 1), { 0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 5, 1, 2, 3, 4, 5 }) },
        { "PTR name longer than its data", with(header(0, 1), { 0, 0, 12, 0, 1, 0, 0, 0, 1, 0, 1, 1, 'a', 0 }) },
        { "TXT entry past its data", with(header(0, 1), { 0, 0, 16, 0, 1, 0, 0, 0, 1, 0, 2, 5, 'a' }) },
    };
    for (auto const& c : cases)
        EXPECT_FALSE(decode(c.wire)) << c.name;
}

TEST(MdnsMessages, NamesLongerThanTheLimitAreRefused)
{
    Message m;
    // Five labels of 60 bytes take 5 × 61 + 1 = 306 bytes on the wire, which is past the 255-byte
    // DNS name limit, so encode must fail.
    Name long_name(5, std::string(60, 'a'));
    m.questions.push_back({ long_name, type::Ptr });
    EXPECT_FALSE(encode(m));
}
