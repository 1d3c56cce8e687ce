#pragma once

// An mDNS/DNS-SD service browser: one UDP socket on port 5353 (shared with any responder
// of the system), the multicast group 224.0.0.251 joined on every IPv4 interface, and one
// thread of its own that runs the querier. Events are read with a blocking receive.

#include "base/result.hpp"
#include "discovery/mdns_querier.hpp"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace kestrum::mdns {

// The events of one browse. It ends when the browse is stopped or the browser shut down;
// the events already queued are still delivered first.
class EventStream {
public:
    // Blocks until an event comes or the stream has ended (nullopt).
    std::optional<Event> receive();

    // Called on the browser's thread.
    void push(Event event);
    void end();

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Event> queue_;
    bool ended_ = false;
};

class Browser {
public:
    // The name of the browser's thread, as /proc shows it.
    static constexpr std::string_view kThreadName = "kestrum-mdns";

    // Opens and binds the socket and starts the thread.
    [[nodiscard]] static Result<std::unique_ptr<Browser>> create();
    ~Browser();

    // Starts browsing a service type ("_name._tcp.local."); browsing a type again replaces
    // the earlier browse, whose stream ends.
    [[nodiscard]] Result<std::shared_ptr<EventStream>> browse(std::string_view service_type);
    // Ends the browse of that type: no more queries, its stream ends after SearchStopped.
    void stop_browse(std::string_view service_type);
    // Ends every browse, closes the socket and joins the thread. Safe to call twice; never
    // call it from an event handler on the browser's own thread.
    void shutdown();

    struct Impl;

private:
    explicit Browser(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}
