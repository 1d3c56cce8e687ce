#pragma once

// The two channels of a discovery run: the reports of the two tasks to the command, and the
// mDNS browse's events to the task that waits for a resolved service.

#include "discovery.hpp"
#include "platform/mdns/mdns_querier.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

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
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, mdns::Event)> channel;
};

}
