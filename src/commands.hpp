#pragma once

// The discovery command.

#include "discovery.hpp"
#include "platform/result.hpp"

#include <boost/asio/awaitable.hpp>

namespace kestrum {

// Finds one device by UDP probe and mDNS browse; never fails.
boost::asio::awaitable<Result<DiscoverResult>> discover_device();

}
