#pragma once

// The DNS-SD browsing logic of an mDNS querier (RFC 6762 continuous querying, RFC 6763
// service discovery), kept apart from any socket: it takes decoded messages and the time,
// and hands back the events to deliver and the queries to multicast.

#include "discovery/mdns_message.hpp"

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kestrum::mdns {

struct ResolvedService {
    // Instance, service type and domain joined by dots ("Living Room._x._tcp.local.").
    std::string fullname;
    std::string host;
    std::uint16_t port = 0;
    // In the order the records arrived; IPv4 and IPv6 mixed.
    std::vector<boost::asio::ip::address> addresses;
    std::vector<std::string> txt;

    bool operator==(ResolvedService const&) const = default;
};

struct SearchStarted {
    std::string service_type;
};
struct ServiceFound {
    std::string service_type;
    std::string fullname;
};
struct ServiceResolved {
    ResolvedService info;
};
struct ServiceRemoved {
    std::string service_type;
    std::string fullname;
};
struct SearchStopped {
    std::string service_type;
};

using Event = std::variant<SearchStarted, ServiceFound, ServiceResolved, ServiceRemoved, SearchStopped>;

class Querier {
public:
    using Clock = std::chrono::steady_clock;
    using Time = Clock::time_point;

    struct Output {
        // Each event belongs to the browse of `service_type` (the key given to browse()).
        std::vector<std::pair<std::string, Event>> events;
        std::vector<Message> queries;
    };

    // Re-queries start at this interval and double up to the cap (RFC 6762 section 5.2).
    static constexpr std::chrono::seconds kFirstInterval { 1 };
    static constexpr std::chrono::seconds kMaxInterval { 3600 };

    // Starts browsing `service_type` (a dotted text, final dot included): the first query
    // goes out at once.
    void browse(Name const& service_type, Time now, Output& out);
    // Ends the browse; emits its SearchStopped. Nothing is sent for it afterwards.
    void stop(Name const& service_type, Output& out);
    // Takes one received message; queries from other hosts are ignored.
    void receive(Message const& message, Time now, Output& out);
    // Sends the re-queries and the questions for missing records that are due, and drops
    // records whose time to live has passed.
    void tick(Time now, Output& out);

    bool browsing() const { return !browses_.empty(); }

private:
    struct Cached {
        Record record;
        Time received;
        Time expires;
    };
    struct Instance {
        Name name;
        std::optional<ResolvedService> last_resolved;
        // When the questions for its missing records are next due, and the back-off. The
        // back-off starts again whenever what is missing changes.
        Time next_ask;
        std::chrono::milliseconds ask_interval { 0 };
        std::vector<Question> missing;
    };
    struct Browse {
        Name type;
        std::string key;
        std::string text;
        Time next_query;
        std::chrono::seconds interval { kFirstInterval };
        std::map<std::string, Instance> instances;
    };

    void store(Record const& record, Time now, std::vector<std::pair<std::string, std::uint16_t>>& flushed);
    std::vector<Cached const*> lookup(Name const& name, std::uint16_t rtype) const;
    void expire(Time now);
    void refresh(Time now, Output& out);
    void ask(Time now, Output& out);

    // Keyed by the lower-cased name text and the record type.
    std::map<std::pair<std::string, std::uint16_t>, std::vector<Cached>> cache_;
    std::map<std::string, Browse> browses_;
};

}
