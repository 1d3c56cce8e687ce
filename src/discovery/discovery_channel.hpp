#pragma once

// The two channels of a discovery run: the reports of the two tasks to the command, and the
// mDNS browse's events to the task that waits for a resolved service.

#include "discovery/discovery.hpp"
#include "discovery/mdns_querier.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>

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

    // Sends one event, waiting while the channel is full; completes with an error once the
    // channel is finished. The gate keeps a send from starting between the cancel and the
    // close of finish(), where it would wait for ever.
    template<typename Token> auto async_send(mdns::Event event, Token&& token)
    {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [this](auto handler, mdns::Event event) {
                // The completion is posted to the handler's executor, so that it never runs
                // inside the gate.
                auto done = [handler = std::move(handler), ex = channel.get_executor()](
                                boost::system::error_code ec) mutable {
                    boost::asio::post(ex, boost::asio::append(std::move(handler), ec));
                };
                std::lock_guard lock(gate_);
                if (finished_)
                    done(boost::asio::experimental::error::channel_closed);
                else
                    channel.async_send(boost::system::error_code {}, std::move(event), std::move(done));
            },
            token, std::move(event));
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
