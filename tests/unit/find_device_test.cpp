#include "base/runtime.hpp"
#include "base/use_tuple.hpp"
#include "discovery/commands.hpp"
#include "discovery/discovery_channel.hpp"
#include "fixtures/test_context.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

using namespace kestrum;
using namespace std::chrono_literals;

// Nothing here depends on how fast the machine is: every report comes when the test opens
// its gate, and every wait ends when the test ends it. The time limits only keep a broken
// search from hanging the run.

namespace {

constexpr auto kHangGuard = 60s;

using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Something the test opens once, and a coroutine can wait for.
struct Gate {
    Signal signal { kestrum::fixtures::test_runtime().io().get_executor(), 1 };
    void open() { signal.try_send(boost::system::error_code {}); }
};

// One discovery task: waits for its gate, sends its report, and then says it has ended.
struct Reporter {
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    std::shared_ptr<std::promise<void>> ended = std::make_shared<std::promise<void>>();
    std::future<void> has_ended = ended->get_future();
};

asio::awaitable<void> report_when_open(ReportSender sender, std::shared_ptr<Gate> gate,
    std::shared_ptr<std::promise<void>> ended, DiscoveryOutcome outcome)
{
    co_await gate->signal.async_receive(use_tuple);
    DiscoveryReport report { "test", std::move(outcome) };
    co_await sender->channel.async_send(boost::system::error_code {}, std::move(report), use_tuple);
    ended->set_value();
}

DiscoveryTask task_of(Reporter const& reporter, DiscoveryOutcome outcome)
{
    return [gate = reporter.gate, ended = reporter.ended, outcome](
               ReportSender sender) { return report_when_open(std::move(sender), gate, ended, outcome); };
}

// The waits of one search, numbered in the order the search starts them; each ends only when
// the test ends it, or when the search gives it up for a report.
class Waits {
public:
    ReportWait factory()
    {
        return [this] { return next(); };
    }

    // Blocks until the search has started its n-th wait (counting from 1).
    bool started(std::size_t n)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kHangGuard, [&] { return signals_.size() >= n; });
    }

    // Ends the n-th wait (counting from 1); a wait the search has given up is not revived.
    void end(std::size_t n)
    {
        std::lock_guard lock(mutex_);
        signals_.at(n - 1)->try_send(boost::system::error_code {});
    }

private:
    asio::awaitable<void> next()
    {
        auto signal = std::make_shared<Signal>(co_await asio::this_coro::executor, 1);
        {
            std::lock_guard lock(mutex_);
            signals_.push_back(signal);
        }
        changed_.notify_all();
        co_await signal->async_receive(use_tuple);
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::shared_ptr<Signal>> signals_;
};

std::future<std::optional<DeviceInfo>> search(std::vector<DiscoveryTask> tasks, Waits& waits)
{
    return asio::co_spawn(
        kestrum::fixtures::test_runtime().io(), find_device_with(std::move(tasks), waits.factory()), asio::use_future);
}

std::optional<DeviceInfo> answer(std::future<std::optional<DeviceInfo>>& searching)
{
    if (searching.wait_for(kHangGuard) != std::future_status::ready) {
        ADD_FAILURE() << "the search did not answer";
        return std::nullopt;
    }
    return searching.get();
}

DeviceInfo device(std::string name) { return make_device_info(std::move(name), "10.77.0.2", 8080, 2121, "http"); }

}

TEST(FindDevice, FirstDeviceWinsWhicheverTaskSendsIt)
{
    Reporter late, early;
    Waits waits;
    std::vector<DiscoveryTask> tasks;
    tasks.push_back(task_of(late, device("late")));
    tasks.push_back(task_of(early, device("early device with a long name to leave the small-string buffer")));
    auto searching = search(std::move(tasks), waits);
    early.gate->open();
    auto found = answer(searching);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->device, "early device with a long name to leave the small-string buffer");
    EXPECT_EQ(found->url, "http://10.77.0.2:8080");
    // The late report finds the search gone; its task ends without waiting.
    late.gate->open();
    EXPECT_EQ(late.has_ended.wait_for(kHangGuard), std::future_status::ready);
}

TEST(FindDevice, TwoEarlyFailuresAnswerWithoutWaiting)
{
    Reporter mdns, udp;
    Waits waits;
    std::vector<DiscoveryTask> tasks;
    tasks.push_back(task_of(mdns, DiscoveryFailure { "Failed to create mDNS daemon: x" }));
    tasks.push_back(task_of(udp, NothingFound {}));
    auto searching = search(std::move(tasks), waits);
    mdns.gate->open();
    ASSERT_TRUE(waits.started(2));
    udp.gate->open();
    // No wait is ever ended: the second report alone ends the search.
    EXPECT_FALSE(answer(searching));
}

TEST(FindDevice, AFailureStartsAFreshWaitForTheSecondReport)
{
    Reporter udp, mdns;
    Waits waits;
    std::vector<DiscoveryTask> tasks;
    tasks.push_back(task_of(mdns, device("mdns")));
    tasks.push_back(task_of(udp, DiscoveryFailure { "Failed to parse response: x" }));
    auto searching = search(std::move(tasks), waits);
    ASSERT_TRUE(waits.started(1));
    udp.gate->open();
    ASSERT_TRUE(waits.started(2));
    // The time of the first wait passes; the device comes within the second.
    waits.end(1);
    mdns.gate->open();
    auto found = answer(searching);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->device, "mdns");
}

TEST(FindDevice, NoReportWithinTheWaitIsNothingFound)
{
    Reporter first, second;
    Waits waits;
    std::vector<DiscoveryTask> tasks;
    tasks.push_back(task_of(first, device("too late")));
    tasks.push_back(task_of(second, device("too late")));
    auto searching = search(std::move(tasks), waits);
    ASSERT_TRUE(waits.started(1));
    waits.end(1);
    EXPECT_FALSE(answer(searching));
    // The late reports find the channel closed; their tasks end without waiting.
    first.gate->open();
    second.gate->open();
    EXPECT_EQ(first.has_ended.wait_for(kHangGuard), std::future_status::ready);
    EXPECT_EQ(second.has_ended.wait_for(kHangGuard), std::future_status::ready);
}

TEST(FindDevice, TheCommandsWaitIsATimer)
{
    // A wait of no length ends at once; it is what find_device uses with kReportWait.
    auto searching = asio::co_spawn(
        kestrum::fixtures::test_runtime().io(), find_device_with({}, report_timer(0s)), asio::use_future);
    ASSERT_EQ(searching.wait_for(kHangGuard), std::future_status::ready);
    EXPECT_FALSE(searching.get());
}
