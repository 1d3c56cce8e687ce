/*
 * Drives the mDNS querier as a pure state machine. Tests call browse, receive and tick with
 * made-up times and read back the events and queries placed in an Output. describe turns an Output
 * into text lines, events first and then queries, so each step compares against a short list. The
 * cases follow a service from discovery through resolution to removal, and also check re-query
 * timing, input that is ignored, and address replacement.
 */
#include "discovery/mdns_querier.hpp"

#include <gtest/gtest.h>

using namespace kestrum;
using namespace kestrum::mdns;
using namespace std::chrono_literals;

namespace {

Name const kType { "_marrowdene", "_tcp", "local" };
Name const kLiving { "Living Room", "_marrowdene", "_tcp", "local" };
Name const kHost { "player", "local" };

// These helpers build records for the single service type, instance and host used throughout, with
// default TTLs. srv and a set cache-flush.
Record ptr(Name target, std::uint32_t ttl = 4500)
{
    return { .name = kType, .type = type::Ptr, .ttl = ttl, .target = std::move(target) };
}
Record srv(Name instance, std::uint16_t port)
{
    return {
        .name = std::move(instance), .type = type::Srv, .cache_flush = true, .ttl = 120, .target = kHost, .port = port
    };
}
Record txt(Name instance) { return { .name = std::move(instance), .type = type::Txt, .ttl = 4500, .txt = { "a=1" } }; }
Record a(std::initializer_list<std::uint8_t> address)
{
    return { .name = kHost, .type = type::A, .cache_flush = true, .ttl = 120, .address = address };
}

// Wraps records in a message that carries the response flags, because the querier ignores messages
// without them, as a later test shows.
Message response(std::vector<Record> answers, std::vector<Record> additionals = {})
{
    return { .flags = Message::kResponseFlags, .answers = std::move(answers), .additionals = std::move(additionals) };
}

enum class Queries { Show, Hide };

// Each event becomes one line, in output order, and a resolved line lists the name, host, port and
// every address. Query lines follow, each showing name/type for every question and the number of
// known answers sent with it. Hide drops the query lines for tests that only check events.
std::vector<std::string> describe(Querier::Output const& out, Queries queries = Queries::Show)
{
    std::vector<std::string> lines;
    for (auto const& [key, event] : out.events) {
        if (auto const* e = std::get_if<SearchStarted>(&event))
            lines.push_back("started " + e->service_type);
        else if (auto const* e = std::get_if<ServiceFound>(&event))
            lines.push_back("found " + e->fullname);
        else if (auto const* e = std::get_if<ServiceResolved>(&event)) {
            // Appended piece by piece: GCC 12 misreads `"text" + std::string&&` as overlapping copies.
            std::string line = "resolved ";
            line.append(e->info.fullname)
                .append(" ")
                .append(e->info.host)
                .append(":")
                .append(std::to_string(e->info.port));
            for (auto const& address : e->info.addresses)
                line.append(" ").append(address.to_string());
            lines.push_back(line);
        } else if (auto const* e = std::get_if<ServiceRemoved>(&event))
            lines.push_back("removed " + e->fullname);
        else if (auto const* e = std::get_if<SearchStopped>(&event))
            lines.push_back("stopped " + e->service_type);
    }
    if (queries == Queries::Hide)
        return lines;
    for (auto const& query : out.queries) {
        std::string line = "query";
        for (auto const& q : query.questions)
            line.append(" ").append(name_text(q.name)).append("/").append(std::to_string(q.type));
        if (!query.answers.empty())
            line += " known=" + std::to_string(query.answers.size());
        lines.push_back(line);
    }
    return lines;
}

using Lines = std::vector<std::string>;

}

// browse starts a search and sends one query for the type. A response holding PTR, SRV, TXT and A
// together then gives found and resolved with no further query. The second receive only repeats
// records that are already known, so nothing is emitted.
TEST(MdnsQuerier, ResolvesFromOneFullResponse)
{
    Querier q;
    auto t0 = Querier::Clock::time_point {};
    Querier::Output out;
    q.browse(kType, t0, out);
    EXPECT_EQ(describe(out), (Lines { "started _marrowdene._tcp.local.", "query _marrowdene._tcp.local./12" }));

    out = {};
    q.receive(response({ ptr(kLiving) }, { srv(kLiving, 8080), txt(kLiving), a({ 10, 77, 0, 2 }) }), t0 + 10ms, out);
    EXPECT_EQ(describe(out),
        (Lines { "found Living Room._marrowdene._tcp.local.",
            "resolved Living Room._marrowdene._tcp.local. player.local.:8080 10.77.0.2" }));

    // The same records again change nothing.
    out = {};
    q.receive(response({ ptr(kLiving) }, { srv(kLiving, 8080), a({ 10, 77, 0, 2 }) }), t0 + 20ms, out);
    EXPECT_EQ(describe(out), Lines {});
}

// A bare PTR gives found, plus one query for the instance's two missing records. The tick at 1100
// ms merges the browse's first re-query with a repeat of that question, and known=1 counts the one
// answer already held. Once the SRV names the host, its address records are asked for, and the A
// record completes resolution.
TEST(MdnsQuerier, AsksForWhatIsMissingWithBackOff)
{
    Querier q;
    auto t0 = Querier::Clock::time_point {};
    Querier::Output out;
    q.browse(kType, t0, out);

    out = {};
    q.receive(response({ ptr(kLiving) }), t0 + 10ms, out);
    EXPECT_EQ(describe(out),
        (Lines { "found Living Room._marrowdene._tcp.local.",
            "query Living Room._marrowdene._tcp.local./33 Living Room._marrowdene._tcp.local./16" }));

    // Not asked again within the second; asked again after it, with the browse's re-query.
    out = {};
    q.tick(t0 + 500ms, out);
    EXPECT_EQ(describe(out), Lines {});
    out = {};
    q.tick(t0 + 1100ms, out);
    EXPECT_EQ(describe(out),
        (Lines { "query _marrowdene._tcp.local./12 Living Room._marrowdene._tcp.local./33 "
                 "Living Room._marrowdene._tcp.local./16 known=1" }));

    // With the SRV known, the host's addresses are asked for.
    out = {};
    q.receive(response({ srv(kLiving, 8443), txt(kLiving) }), t0 + 1200ms, out);
    EXPECT_EQ(describe(out), (Lines { "query player.local./1 player.local./28" }));

    out = {};
    q.receive(response({ a({ 10, 77, 0, 2 }) }), t0 + 1300ms, out);
    EXPECT_EQ(describe(out), (Lines { "resolved Living Room._marrowdene._tcp.local. player.local.:8443 10.77.0.2" }));
}

// Ticks every 100 ms for 20 s and notes when a query goes out. After the first query at browse,
// gaps of 1, 2, 4 and 8 s give 1000, 3000, 7000 and 15000 ms. The next query, 16 s later at 31000
// ms, falls outside the loop.
TEST(MdnsQuerier, RequeriesAtDoublingIntervals)
{
    Querier q;
    auto t0 = Querier::Clock::time_point {};
    Querier::Output out;
    q.browse(kType, t0, out);
    std::vector<int> sent_at;
    for (int ms = 100; ms <= 20000; ms += 100) {
        out = {};
        q.tick(t0 + std::chrono::milliseconds(ms), out);
        if (!out.queries.empty())
            sent_at.push_back(ms);
    }
    EXPECT_EQ(sent_at, (std::vector<int> { 1000, 3000, 7000, 15000 }));
}

// A PTR with TTL 0 removes the service at once. The Kitchen PTR with TTL 5 arrives at 2 s, so it
// has expired by the tick at 8 s and is removed.
TEST(MdnsQuerier, GoodbyeAndExpiryRemoveTheService)
{
    Querier q;
    auto t0 = Querier::Clock::time_point {};
    Querier::Output out;
    q.browse(kType, t0, out);
    q.receive(response({ ptr(kLiving) }, { srv(kLiving, 8080), a({ 10, 0, 0, 1 }) }), t0, out);

    out = {};
    q.receive(response({ ptr(kLiving, 0) }), t0 + 1s, out);
    EXPECT_EQ(describe(out, Queries::Hide), (Lines { "removed Living Room._marrowdene._tcp.local." }));

    Name kitchen { "Kitchen", "_marrowdene", "_tcp", "local" };
    out = {};
    q.receive(response({ ptr(kitchen, 5) }), t0 + 2s, out);
    out = {};
    q.tick(t0 + 8s, out);
    EXPECT_EQ(describe(out, Queries::Hide).at(0), "removed Kitchen._marrowdene._tcp.local.");
}

// A message without response flags is ignored even when it has answers, and so is a PTR under
// another service type. After stop, browsing() is false, and neither records nor ticks produce any
// output.
TEST(MdnsQuerier, IgnoresQueriesOtherTypesAndStoppedBrowses)
{
    Querier q;
    auto t0 = Querier::Clock::time_point {};
    Querier::Output out;
    q.browse(kType, t0, out);

    Message query;
    query.answers.push_back(ptr(kLiving));
    out = {};
    q.receive(query, t0, out);
    EXPECT_EQ(describe(out), Lines {});

    Name other_type { "_http", "_tcp", "local" };
    Record other = ptr(Name { "Web", "_http", "_tcp", "local" });
    other.name = other_type;
    out = {};
    q.receive(response({ other }), t0, out);
    EXPECT_EQ(describe(out), Lines {});

    out = {};
    q.stop(kType, out);
    EXPECT_EQ(describe(out), (Lines { "stopped _marrowdene._tcp.local." }));
    EXPECT_FALSE(q.browsing());
    out = {};
    q.receive(response({ ptr(kLiving) }, { srv(kLiving, 8080), a({ 10, 0, 0, 1 }) }), t0 + 1s, out);
    q.tick(t0 + 10s, out);
    EXPECT_EQ(describe(out), Lines {});
}

// The new A record carries cache-flush, so the address seen 5 s earlier is dropped and the service
// is resolved again with only 10.0.0.9.
TEST(MdnsQuerier, CacheFlushReplacesOlderAddresses)
{
    Querier q;
    auto t0 = Querier::Clock::time_point {};
    Querier::Output out;
    q.browse(kType, t0, out);
    q.receive(response({ ptr(kLiving) }, { srv(kLiving, 8080), a({ 10, 0, 0, 1 }) }), t0, out);
    out = {};
    q.receive(response({ a({ 10, 0, 0, 9 }) }), t0 + 5s, out);
    EXPECT_EQ(describe(out, Queries::Hide),
        (Lines { "resolved Living Room._marrowdene._tcp.local. player.local.:8080 10.0.0.9" }));
}
