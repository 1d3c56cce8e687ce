#include "base/runtime.hpp"
#include "discovery/commands.hpp"
#include "discovery/discovery_channel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <thread>

using namespace kestrum;
using namespace std::chrono_literals;

namespace {

// The arguments live in the coroutine frame, not in a lambda that may be gone when it runs.
asio::awaitable<void> report_after(ReportSender sender, std::chrono::milliseconds delay, DiscoveryOutcome outcome)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    DiscoveryReport report { "test", std::move(outcome) };
    co_await sender->channel.async_send(
        boost::system::error_code {}, std::move(report), asio::as_tuple(asio::use_awaitable));
}

// A discovery task that reports `outcome` after `delay`.
DiscoveryTask after(std::chrono::milliseconds delay, DiscoveryOutcome outcome)
{
    return [delay, outcome](ReportSender sender) { return report_after(std::move(sender), delay, outcome); };
}

struct Run {
    std::optional<DeviceInfo> found;
    std::chrono::steady_clock::duration took;
};

Run run(std::vector<DiscoveryTask> tasks, std::chrono::milliseconds wait)
{
    auto start = std::chrono::steady_clock::now();
    auto future = asio::co_spawn(runtime::io(), find_device_with(std::move(tasks), wait), asio::use_future);
    auto found = future.get();
    return { std::move(found), std::chrono::steady_clock::now() - start };
}

DeviceInfo device(std::string name) { return make_device_info(std::move(name), "10.77.0.2", 8080, 2121, "http"); }

}

TEST(FindDevice, FirstDeviceWinsWhicheverTaskSendsIt)
{
    std::vector<DiscoveryTask> tasks;
    tasks.push_back(after(150ms, device("late")));
    tasks.push_back(after(10ms, device("early device with a long name to leave the small-string buffer")));
    auto r = run(std::move(tasks), 2000ms);
    ASSERT_TRUE(r.found);
    EXPECT_EQ(r.found->device, "early device with a long name to leave the small-string buffer");
    EXPECT_EQ(r.found->url, "http://10.77.0.2:8080");
}

TEST(FindDevice, TwoEarlyFailuresAnswerAtOnce)
{
    std::vector<DiscoveryTask> tasks;
    tasks.push_back(after(10ms, DiscoveryFailure { "Failed to create mDNS daemon: x" }));
    tasks.push_back(after(20ms, NothingFound {}));
    auto r = run(std::move(tasks), 5000ms);
    EXPECT_FALSE(r.found);
    EXPECT_LT(r.took, 2000ms);
}

TEST(FindDevice, AFailureStartsAFreshWaitForTheSecondReport)
{
    // The device comes 250 ms after the failure, later than one wait from the start.
    std::vector<DiscoveryTask> tasks;
    tasks.push_back(after(550ms, device("mdns")));
    tasks.push_back(after(300ms, DiscoveryFailure { "Failed to parse response: x" }));
    auto r = run(std::move(tasks), 400ms);
    ASSERT_TRUE(r.found);
    EXPECT_EQ(r.found->device, "mdns");
}

TEST(FindDevice, NoReportWithinTheWaitIsNothingFound)
{
    std::vector<DiscoveryTask> tasks;
    tasks.push_back(after(1500ms, device("too late")));
    tasks.push_back(after(1500ms, device("too late")));
    auto r = run(std::move(tasks), 300ms);
    EXPECT_FALSE(r.found);
    EXPECT_GE(r.took, 300ms);
    EXPECT_LT(r.took, 1500ms);
    // The late reports find the channel closed; their tasks end without waiting.
    std::this_thread::sleep_for(1500ms);
}
