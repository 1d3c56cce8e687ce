/*
 * Keeps the state of DNS-SD browsing: a cache of received records keyed by lower-cased name and
 * type, and, for each browsed service type, the instances seen so far. receive() stores answer and
 * additional records. Then refresh() turns the cache contents into found, removed and resolved
 * events, and ask() builds one query from whatever questions are due. tick() does the same after
 * dropping expired records. The caller supplies the time and sends the queries placed in Output.
 * Pointers from lookup() point into cache_ and hold only until the next store() or expire().
 */
#include "discovery/mdns_querier.hpp"

#include <algorithm>
#include <set>

namespace kestrum::mdns {

namespace {

    // Copies exactly 4 or 16 bytes, chosen by type; decode refuses A and AAAA records of other
    // lengths.
    boost::asio::ip::address to_address(Record const& r)
    {
        if (r.type == type::A) {
            boost::asio::ip::address_v4::bytes_type b;
            std::copy_n(r.address.begin(), 4, b.begin());
            return boost::asio::ip::address_v4(b);
        }
        boost::asio::ip::address_v6::bytes_type b;
        std::copy_n(r.address.begin(), 16, b.begin());
        return boost::asio::ip::address_v6(b);
    }

    // A question for a missing record is asked again after 1 s, 2 s, 4 s, ... up to a minute.
    constexpr std::chrono::milliseconds kFirstAsk { 1000 };
    constexpr std::chrono::milliseconds kMaxAsk { 60000 };

    // Cap the distinct name-and-type keys in the cache and the records kept under each key.
    constexpr std::size_t kMaxCachedNames = 4096;
    constexpr std::size_t kMaxRecordsPerName = 256;

}

// Browsing a type already browsed replaces its entry, dropping its known instances and restarting
// the back-off. With next_query set to now, the tick() at the end puts the PTR question into this
// call's output.
void Querier::browse(Name const& service_type, Time now, Output& out)
{
    std::string key = name_key(service_type);
    Browse b { .type = service_type, .key = key, .text = name_text(service_type), .next_query = now };
    browses_.insert_or_assign(key, std::move(b));
    out.events.emplace_back(key, SearchStarted { name_text(service_type) });
    tick(now, out);
}

// Stopping a type that is not browsed emits nothing. Cached records stay and serve a later browse.
void Querier::stop(Name const& service_type, Output& out)
{
    std::string key = name_key(service_type);
    auto it = browses_.find(key);
    if (it == browses_.end())
        return;
    out.events.emplace_back(key, SearchStopped { it->second.text });
    browses_.erase(it);
}

// Adds, refreshes or withdraws one record. `flushed` lives for one received message, so the
// cache-flush purge below runs at most once per name and type within it.
void Querier::store(Record const& record, Time now, std::vector<std::pair<std::string, std::uint16_t>>& flushed)
{
    auto key = std::make_pair(name_key(record.name), record.type);
    // A busy network carries many unrelated records; past a bound only known names are kept.
    if (!cache_.contains(key) && cache_.size() >= kMaxCachedNames)
        return;
    auto& list = cache_[key];
    // A cache-flush record replaces what was known of its name and type before this
    // message (RFC 6762 section 10.2); records of the same message stay together.
    if (record.cache_flush && std::ranges::find(flushed, key) == flushed.end()) {
        flushed.push_back(key);
        // Only entries older than one second go, so records that arrive together or in quick
        // succession as one set survive each other's flush bit.
        std::erase_if(list, [&](Cached const& c) { return now - c.received > std::chrono::seconds(1); });
    }
    // Matches on record data only: the name and type already agree through the key, and TTL and
    // the flush bit are cleared on the copies. Targets compare case-insensitively and everything
    // else exactly.
    auto same = [&](Cached const& c) {
        Record a = c.record, b = record;
        a.ttl = b.ttl = 0;
        a.cache_flush = b.cache_flush = false;
        return a.target.size() == b.target.size() && same_name(a.target, b.target) && a.port == b.port
            && a.priority == b.priority && a.weight == b.weight && a.txt == b.txt && a.address == b.address
            && a.rdata == b.rdata;
    };
    auto it = std::ranges::find_if(list, same);
    // A goodbye with no match changes nothing, though cache_[key] above may have left an empty
    // list, which expire() removes.
    if (record.ttl == 0) {
        // A goodbye record: the responder withdraws it.
        if (it != list.end())
            list.erase(it);
        return;
    }
    // Expiry counts from receipt: a 120 s TTL received at t expires at t + 120 s. A matching
    // record is replaced, which renews its times. A new record is dropped once the list holds
    // kMaxRecordsPerName.
    Cached c { record, now, now + std::chrono::seconds(record.ttl) };
    if (it != list.end())
        *it = std::move(c);
    else if (list.size() < kMaxRecordsPerName)
        list.push_back(std::move(c));
}

// Returns pointers into cache_ in stored order, or an empty vector when nothing is cached under
// that name and type.
std::vector<Querier::Cached const*> Querier::lookup(Name const& name, std::uint16_t rtype) const
{
    std::vector<Cached const*> out;
    auto it = cache_.find({ name_key(name), rtype });
    if (it != cache_.end())
        for (auto const& c : it->second)
            out.push_back(&c);
    return out;
}

// Authority records are not used, and records of other classes are skipped. Events and due
// questions follow at once, so one response can resolve a service and also trigger questions for
// what it still lacks.
void Querier::receive(Message const& message, Time now, Output& out)
{
    if (!message.is_response())
        return;
    std::vector<std::pair<std::string, std::uint16_t>> flushed;
    // Answers and additional records are treated alike: responders put SRV, TXT and
    // addresses in the additional section of a PTR answer (RFC 6763 section 12).
    for (auto const* section : { &message.answers, &message.additionals })
        for (auto const& r : *section)
            if (r.rclass == kClassIn)
                store(r, now, flushed);
    refresh(now, out);
    ask(now, out);
}

void Querier::expire(Time now)
{
    // Drops the expired entries, then the whole key once its list is empty.
    for (auto it = cache_.begin(); it != cache_.end();) {
        std::erase_if(it->second, [&](Cached const& c) { return c.expires <= now; });
        it = it->second.empty() ? cache_.erase(it) : std::next(it);
    }
}

// Makes three passes per browse: add the instances named by cached PTR records, remove those no
// longer named, and try to resolve each remaining one.
void Querier::refresh(Time now, Output& out)
{
    for (auto& [key, b] : browses_) {
        std::set<std::string> present;
        for (auto const* ptr : lookup(b.type, type::Ptr)) {
            std::string instance_key = name_key(ptr->record.target);
            present.insert(instance_key);
            if (!b.instances.contains(instance_key)) {
                b.instances.emplace(instance_key, Instance { .name = ptr->record.target, .next_ask = now });
                out.events.emplace_back(key, ServiceFound { b.text, name_text(ptr->record.target) });
            }
        }
        // An instance goes as soon as its PTR record leaves the cache, whether by expiry or by a
        // goodbye.
        for (auto it = b.instances.begin(); it != b.instances.end();) {
            if (present.contains(it->first)) {
                ++it;
                continue;
            }
            out.events.emplace_back(key, ServiceRemoved { b.text, name_text(it->second.name) });
            it = b.instances.erase(it);
        }
        for (auto& [instance_key, instance] : b.instances) {
            auto srv = lookup(instance.name, type::Srv);
            if (srv.empty())
                continue;
            // Only the first cached SRV and TXT records are used. Addresses are looked up under
            // the SRV target, A records before AAAA.
            Record const& s = srv.front()->record;
            ResolvedService info { .fullname = name_text(instance.name), .host = name_text(s.target), .port = s.port };
            for (auto rtype : { type::A, type::Aaaa })
                for (auto const* a : lookup(s.target, rtype))
                    info.addresses.push_back(to_address(a->record));
            if (auto txt = lookup(instance.name, type::Txt); !txt.empty())
                info.txt = txt.front()->record.txt;
            // A service is resolved once it has a port and an address; it is reported
            // again only when what it resolves to changes.
            if (info.addresses.empty() || instance.last_resolved == info)
                continue;
            instance.last_resolved = info;
            out.events.emplace_back(key, ServiceResolved { std::move(info) });
        }
    }
}

// All due questions of all browses go into one query message, which is added to the output only if
// it holds a question.
void Querier::ask(Time now, Output& out)
{
    Message query;
    for (auto& [key, b] : browses_) {
        if (now >= b.next_query) {
            query.questions.push_back({ b.type, type::Ptr });
            // Known answers that are still fresh keep responders from repeating them
            // (RFC 6762 section 7.1).
            for (auto const* ptr : lookup(b.type, type::Ptr)) {
                // A known answer is sent only while more than half its TTL remains: for a 120 s
                // record, 70 s left qualifies and 50 s does not. Its TTL is set to the whole
                // seconds left.
                if (ptr->expires - now > (ptr->expires - ptr->received) / 2) {
                    Record known = ptr->record;
                    known.ttl = static_cast<std::uint32_t>(
                        std::chrono::duration_cast<std::chrono::seconds>(ptr->expires - now).count());
                    query.answers.push_back(std::move(known));
                }
            }
            // Intervals run 1 s, 2 s, 4 s and so on up to kMaxInterval.
            b.next_query = now + b.interval;
            b.interval = std::min(b.interval * 2, kMaxInterval);
        }
        for (auto& [instance_key, instance] : b.instances) {
            std::vector<Question> missing;
            auto srv = lookup(instance.name, type::Srv);
            if (srv.empty())
                missing.push_back({ instance.name, type::Srv });
            if (lookup(instance.name, type::Txt).empty())
                missing.push_back({ instance.name, type::Txt });
            if (!srv.empty()) {
                Name const& host = srv.front()->record.target;
                // Addresses are asked for only once an SRV names the host, and both types are
                // asked for while neither is cached.
                if (lookup(host, type::A).empty() && lookup(host, type::Aaaa).empty()) {
                    missing.push_back({ host, type::A });
                    missing.push_back({ host, type::Aaaa });
                }
            }
            // A change in what is missing resets the back-off and makes the questions due now.
            if (missing != instance.missing) {
                instance.missing = missing;
                instance.ask_interval = std::chrono::milliseconds(0);
                instance.next_ask = now;
            }
            if (missing.empty() || now < instance.next_ask)
                continue;
            // Gaps run 1 s, 2 s, 4 s and so on up to kMaxAsk. The first ask happens at once
            // because next_ask was set to now.
            instance.ask_interval
                = instance.ask_interval.count() == 0 ? kFirstAsk : std::min(instance.ask_interval * 2, kMaxAsk);
            instance.next_ask = now + instance.ask_interval;
            // A question shared between instances, such as one host serving several, is asked only
            // once.
            for (auto& q : missing)
                if (std::ranges::find(query.questions, q) == query.questions.end())
                    query.questions.push_back(std::move(q));
        }
    }
    if (!query.questions.empty())
        out.queries.push_back(std::move(query));
}

// Expiry runs first, so refresh() and ask() see only live records.
void Querier::tick(Time now, Output& out)
{
    expire(now);
    refresh(now, out);
    ask(now, out);
}

}
