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
[[nodiscard]] boost::asio::awaitable<Result<DiscoverResult>> discover_device();

// Runs the mDNS browse and the UDP probe side by side; the first device reported wins.
boost::asio::awaitable<std::optional<DeviceInfo>> find_device();

// The wait for one report, which ends the search when it completes first; every report
// gets a fresh one. The command's is a timer; tests end their waits themselves.
using ReportWait = std::function<boost::asio::awaitable<void>()>;
ReportWait report_timer(std::chrono::steady_clock::duration wait);

// find_device with the discovery tasks given, started in this order; tests use it with
// tasks and waits of their own.
using DiscoveryTask = std::function<boost::asio::awaitable<void>(ReportSender)>;
boost::asio::awaitable<std::optional<DeviceInfo>> find_device_with(std::vector<DiscoveryTask> tasks, ReportWait wait);

}
