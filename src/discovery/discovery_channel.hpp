#pragma once

// The two channels of a discovery run: the reports of the two tasks to the command, and the
// mDNS browse's events to the task that waits for a resolved service.

#include "discovery/discovery.hpp"
#include "discovery/mdns_querier.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <mutex>

namespace kestrum {

struct ReportChannel {
    ReportChannel(boost::asio::any_io_executor ex, std::size_t capacity)
        : channel(std::move(ex), capacity)
    {
    }
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, DiscoveryReport)> channel;
};

struct MdnsEventChannel {
    MdnsEventChannel(boost::asio::any_io_executor ex, std::size_t capacity)
        : channel(std::move(ex), capacity)
    {
    }

    // Starts a send unless the channel is finished. The gate keeps a send from starting
    // between the cancel and the close of finish(), where it would wait for ever.
    template<typename Handler> bool send(mdns::Event event, Handler&& handler)
    {
        std::lock_guard lock(gate_);
        if (finished_)
            return false;
        channel.async_send(boost::system::error_code {}, std::move(event), std::forward<Handler>(handler));
        return true;
    }

    // Ends the channel for good. Closing alone completes only waiting receivers, so a
    // sender waiting for room is cancelled first.
    void finish()
    {
        std::lock_guard lock(gate_);
        finished_ = true;
        channel.cancel();
        channel.close();
    }

    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, mdns::Event)> channel;

private:
    std::mutex gate_;
    bool finished_ = false;
};

}
