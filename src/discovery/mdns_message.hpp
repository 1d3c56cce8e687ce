#pragma once

// The DNS message format as multicast DNS uses it (RFC 1035 with the mDNS changes of
// RFC 6762: the top bit of a question's class asks for a unicast reply, the top bit of a
// record's class flushes the cache). Pure functions over bytes; the browser owns the socket.

#include "base/result.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum::mdns {

// A domain name as its labels. A label may itself hold a dot (an instance name such as
// "Room.2"), which is why names are not kept as dotted text.
using Name = std::vector<std::string>;

// Joins the labels with "." and ends with "." ("_x._tcp.local."); labels are not escaped.
std::string name_text(Name const& name);

// Splits a dotted text into labels; a final dot is optional. Empty labels are refused.
[[nodiscard]] Result<Name> parse_name(std::string_view text);

// DNS names compare without regard to ASCII case.
bool same_name(Name const& a, Name const& b);

// The lower-cased dotted text, for use as a map key.
std::string name_key(Name const& name);

namespace type {
    inline constexpr std::uint16_t A = 1;
    inline constexpr std::uint16_t Ptr = 12;
    inline constexpr std::uint16_t Txt = 16;
    inline constexpr std::uint16_t Aaaa = 28;
    inline constexpr std::uint16_t Srv = 33;
}

inline constexpr std::uint16_t kClassIn = 1;

struct Question {
    Name name;
    std::uint16_t type = 0;
    bool unicast_response = false;

    bool operator==(Question const&) const = default;
};

// One resource record. Which data members are meaningful depends on `type`: `target` for
// PTR and SRV, the SRV numbers, `txt` for TXT, `address` (4 or 16 bytes) for A and AAAA,
// `rdata` (the raw bytes) for every other type.
struct Record {
    Name name;
    std::uint16_t type = 0;
    std::uint16_t rclass = kClassIn;
    bool cache_flush = false;
    std::uint32_t ttl = 0;
    Name target;
    std::uint16_t priority = 0;
    std::uint16_t weight = 0;
    std::uint16_t port = 0;
    std::vector<std::string> txt;
    std::vector<std::uint8_t> address;
    std::vector<std::uint8_t> rdata;

    bool operator==(Record const&) const = default;
};

struct Message {
    std::uint16_t id = 0;
    std::uint16_t flags = 0;
    std::vector<Question> questions;
    std::vector<Record> answers;
    std::vector<Record> authorities;
    std::vector<Record> additionals;

    static constexpr std::uint16_t kResponseFlags = 0x8400; // QR and AA
    bool is_response() const { return (flags & 0x8000) != 0; }

    bool operator==(Message const&) const = default;
};

// Writes a message without name compression (every receiver must accept that).
[[nodiscard]] Result<std::vector<std::uint8_t>> encode(Message const& message);

// Reads a whole datagram; compressed names are followed with a bound on the jumps.
[[nodiscard]] Result<Message> decode(std::span<std::uint8_t const> bytes);

}
