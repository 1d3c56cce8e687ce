#pragma once

// The discovery command.

#include "base/result.hpp"
#include "discovery/discovery.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

namespace kestrum {

inline constexpr std::size_t kReportCapacity = 2;
inline constexpr std::size_t kReportsAwaited = 2;
inline constexpr std::chrono::seconds kReportWait { 10 };

// Finds one device by UDP probe and mDNS browse; never fails.
boost::asio::awaitable<Result<DiscoverResult>> discover_device();

// Runs the mDNS browse and the UDP probe side by side; the first device reported wins.
boost::asio::awaitable<std::optional<DeviceInfo>> find_device();

// find_device with the discovery tasks given, started in this order; tests use it with
// tasks of their own.
using DiscoveryTask = std::function<boost::asio::awaitable<void>(ReportSender)>;
boost::asio::awaitable<std::optional<DeviceInfo>> find_device_with(
    std::vector<DiscoveryTask> tasks, std::chrono::steady_clock::duration wait = kReportWait);

}
