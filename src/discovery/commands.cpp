#include "discovery/commands.hpp"

#include "base/runtime.hpp"
#include "base/use_tuple.hpp"
#include "discovery/discovery_channel.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace kestrum {

namespace {

    using namespace asio::experimental::awaitable_operators;

    asio::awaitable<void> timer_wait(std::chrono::steady_clock::duration wait)
    {
        asio::steady_timer timer(co_await asio::this_coro::executor, wait);
        co_await timer.async_wait(use_tuple);
    }

}

ReportWait report_timer(std::chrono::steady_clock::duration wait)
{
    return [wait] { return timer_wait(wait); };
}

asio::awaitable<std::optional<DeviceInfo>> find_device_with(std::vector<DiscoveryTask> tasks, ReportWait wait)
{
    auto ex = co_await asio::this_coro::executor;
    auto reports = std::make_shared<ReportChannel>(ex, kReportCapacity);
    // Each task gets its own share of the channel; nobody awaits or cancels them. The
    // command keeps its own share, so the channel stays open while it waits.
    for (auto& task : tasks)
        asio::co_spawn(ex, task(reports), asio::detached);

    std::optional<DeviceInfo> found;
    for (std::size_t count = 0; count < kReportsAwaited;) {
        // Each report gets a fresh wait.
        auto next = co_await (reports->channel.async_receive(use_tuple) || wait());
        if (next.index() == 1)
            break;
        auto& received = std::get<0>(next);
        if (std::get<0>(received))
            break;
        DiscoveryReport& report = std::get<1>(received);
        if (auto* device = std::get_if<DeviceInfo>(&report.outcome)) {
            found = std::move(*device);
            break;
        }
        // Nothing found and failures count alike; a failure's text is not looked at.
        ++count;
    }
    // Reports that come after the answer fail to send and are dropped by their tasks.
    reports->channel.close();
    co_return found;
}

asio::awaitable<std::optional<DeviceInfo>> find_device()
{
    std::vector<DiscoveryTask> tasks;
    tasks.emplace_back(&discover_mdns);
    tasks.emplace_back(&udp_discovery_task);
    ReportWait wait = report_timer(kReportWait);
    std::optional<DeviceInfo> found = co_await find_device_with(std::move(tasks), std::move(wait));
    co_return found;
}

asio::awaitable<Result<DiscoverResult>> discover_device()
{
    std::optional<DeviceInfo> device = co_await find_device();
    DiscoverResult result;
    if (!device) {
        result.error = std::string(kNoDeviceFound);
        co_return result;
    }
    // The device may show its code even when the request failed, so the result is ignored.
    Status requested = co_await request_transfer_code(device->ip, kDiscoveryPort);
    (void)requested;
    result.success = true;
    result.device = std::move(device);
    co_return result;
}

}
