#pragma once

// An mDNS/DNS-SD service browser: one UDP socket on port 5353 (shared with any responder
// of the system) and the multicast group 224.0.0.251 joined on every IPv4 interface. It
// runs on a strand of the executor it is given and owns no thread, so that any number of
// browsers side by side cost no more threads than one.

#include "base/result.hpp"
#include "discovery/mdns_querier.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>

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
    using ReceiveHandler = boost::asio::any_completion_handler<void(std::optional<Event>)>;

    // A receive whose handler names no executor of its own completes on `executor`.
    explicit EventStream(boost::asio::any_io_executor executor)
        : executor_(std::move(executor))
    {
    }

    // Completes with the next event, or with nullopt once the stream has ended. One receive
    // at a time; the handler never runs inside this call.
    template<typename Token> auto async_receive(Token&& token)
    {
        return boost::asio::async_initiate<Token, void(std::optional<Event>)>(
            [this](auto handler) { start_receive(ReceiveHandler(std::move(handler))); }, token);
    }

    // Called on the browser's strand.
    void push(Event event);
    void end();

private:
    void start_receive(ReceiveHandler handler);
    // Called with the mutex held; hands the front event (or the end) to the waiting receive.
    void complete_waiting();

    boost::asio::any_io_executor executor_;
    std::mutex mutex_;
    std::deque<Event> queue_;
    std::optional<ReceiveHandler> waiting_;
    bool ended_ = false;
};

class Browser {
public:
    using ShutdownHandler = boost::asio::any_completion_handler<void()>;

    // Opens and binds the socket and starts receiving on a strand of `executor`.
    [[nodiscard]] static Result<std::unique_ptr<Browser>> create(boost::asio::any_io_executor executor);
    // Shuts down without waiting for it.
    ~Browser();

    // Starts browsing a service type ("_name._tcp.local."); browsing a type again replaces
    // the earlier browse, whose stream ends. Never waits for the strand.
    [[nodiscard]] Result<std::shared_ptr<EventStream>> browse(std::string_view service_type);
    // Ends the browse of that type: no more queries, its stream ends after SearchStopped.
    void stop_browse(std::string_view service_type);
    // Ends every browse and closes the socket, then completes; after that nothing of the
    // browser runs or listens. Safe to call twice.
    template<typename Token> auto async_shutdown(Token&& token)
    {
        return boost::asio::async_initiate<Token, void()>(
            [this](auto handler) { start_shutdown(ShutdownHandler(std::move(handler))); }, token);
    }

    struct Impl;

private:
    explicit Browser(std::shared_ptr<Impl> impl);
    void start_shutdown(ShutdownHandler handler);
    std::shared_ptr<Impl> impl_;
};

}
