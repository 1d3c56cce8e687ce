// The mDNS browser against the substitute device's responder (python3-zeroconf). These
// tests multicast, so they run only inside the test namespace that
// tests/netns/discovery_test.py makes, which sets KESTRUM_NETNS_MDNS=1 and advertises
// "Living Room" on port 8080 at 10.77.0.2.

#include "base/runtime.hpp"
#include "discovery/commands.hpp"
#include "discovery/discovery.hpp"
#include "discovery/discovery_channel.hpp"
#include "discovery/mdns_browser.hpp"
#include "fixtures/own_process.hpp"
#include "fixtures/test_context.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>

using namespace kestrum;
using kestrum::fixtures::thread_count;
using namespace std::chrono_literals;

namespace {

bool in_namespace() { return std::getenv("KESTRUM_NETNS_MDNS") != nullptr; }

// How many of this process's open sockets are UDP sockets bound to port 5353.
int mdns_sockets()
{
    std::set<std::string> inodes;
    for (auto const& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        auto target = std::filesystem::read_symlink(fd.path(), ec).string();
        if (!ec && target.starts_with("socket:["))
            inodes.insert(target.substr(8, target.size() - 9));
    }
    int count = 0;
    for (char const* table : { "/proc/self/net/udp", "/proc/self/net/udp6" }) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            if (local.ends_with(":14E9") && inodes.contains(inode))
                ++count;
        }
    }
    return count;
}

// Receives with a deadline, so that a silent browser fails the test instead of hanging it.
// After a missed deadline the stream is not used again.
std::optional<mdns::Event> receive_within(std::shared_ptr<mdns::EventStream> const& stream, std::chrono::seconds limit)
{
    // Received by a coroutine on the runtime: a future's own handler would run on threads of
    // Asio's system context, which the thread counts below would see.
    auto next = asio::co_spawn(
        kestrum::fixtures::test_runtime().io(), stream->async_receive(asio::use_awaitable), asio::use_future);
    if (next.wait_for(limit) != std::future_status::ready)
        return std::nullopt;
    return next.get();
}

class MdnsNetns : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!in_namespace())
            GTEST_SKIP() << "multicasts; runs only inside the test namespace";
        // The runtime starts on first use; its threads are there before anything is counted.
        (void)kestrum::fixtures::test_runtime().io();
        threads_before_ = thread_count();
        ASSERT_EQ(mdns_sockets(), 0);
    }

    // A browser owns no thread, so a run adds none; its socket is closed when it ends.
    void expect_nothing_left()
    {
        EXPECT_LE(thread_count(), threads_before_);
        EXPECT_EQ(mdns_sockets(), 0);
    }

    std::size_t threads_before_ = 0;
};

// The UDP probe with the given limits; counts the probes that have ended.
asio::awaitable<void> counted_probe(ReportSender sender, ProbeLimits limits, std::shared_ptr<std::atomic<int>> ended)
{
    co_await udp_discovery_task_with(std::move(sender), limits);
    ++*ended;
}

}

TEST_F(MdnsNetns, BrowseDeliversStartedFoundResolvedThenStoppedAndLeavesNothing)
{
    auto browser = mdns::Browser::create(kestrum::fixtures::test_runtime().io().get_executor());
    ASSERT_TRUE(browser) << browser.error();
    EXPECT_EQ(mdns_sockets(), 1);

    auto stream = (*browser)->browse(kServiceType);
    ASSERT_TRUE(stream) << stream.error();
    auto first = receive_within(*stream, 5s);
    ASSERT_TRUE(first && std::holds_alternative<mdns::SearchStarted>(*first));
    EXPECT_EQ(std::get<mdns::SearchStarted>(*first).service_type, kServiceType);

    std::optional<mdns::ServiceFound> found;
    std::optional<mdns::ResolvedService> resolved;
    while (!resolved) {
        auto event = receive_within(*stream, 10s);
        ASSERT_TRUE(event) << "no resolved service";
        if (auto* f = std::get_if<mdns::ServiceFound>(&*event))
            found = *f;
        if (auto* r = std::get_if<mdns::ServiceResolved>(&*event))
            resolved = r->info;
    }
    ASSERT_TRUE(found) << "resolved before found";
    EXPECT_EQ(found->fullname, "Living Room._marrowdene._tcp.local.");
    EXPECT_EQ(resolved->fullname, "Living Room._marrowdene._tcp.local.");
    EXPECT_EQ(resolved->port, 8080);
    ASSERT_EQ(resolved->addresses.size(), 1u);
    EXPECT_EQ(resolved->addresses[0].to_string(), "10.77.0.2");

    (*browser)->stop_browse(kServiceType);
    std::optional<mdns::Event> last;
    while (auto event = receive_within(*stream, 5s))
        last = event;
    ASSERT_TRUE(last && std::holds_alternative<mdns::SearchStopped>(*last));
    asio::co_spawn(
        kestrum::fixtures::test_runtime().io(), (*browser)->async_shutdown(asio::use_awaitable), asio::use_future)
        .get();
    expect_nothing_left();
    browser->reset();
}

TEST_F(MdnsNetns, DiscoverMdnsReportsTheDeviceAndLeavesNothing)
{
    auto reports = std::make_shared<ReportChannel>(kestrum::fixtures::test_runtime().io().get_executor(), 2);
    kestrum::fixtures::test_runtime().spawn(discover_mdns(reports));
    auto received = asio::co_spawn(
        kestrum::fixtures::test_runtime().io(), reports->channel.async_receive(asio::use_awaitable), asio::use_future);
    ASSERT_EQ(received.wait_for(20s), std::future_status::ready);
    DiscoveryReport report = received.get();
    EXPECT_EQ(report.source, "mdns");
    ASSERT_TRUE(std::holds_alternative<DeviceInfo>(report.outcome));
    EXPECT_EQ(json::write(std::get<DeviceInfo>(report.outcome)),
        R"({"device":"Living Room","ip":"10.77.0.2","port":8080,"ftp_port":null,"protocol":"http",)"
        R"("username":"","password":"","ssl":false,"url":"http://10.77.0.2:8080"})");
    // The report is sent only after the browse has ended and the browser is shut down.
    expect_nothing_left();
}

TEST_F(MdnsNetns, AProbeThatHearsNothingEndsAtItsReceiveLimit)
{
    // The device answers no probe in these runs.
    ProbeLimits limits;
    limits.receive = 500ms;
    auto outcome = asio::co_spawn(kestrum::fixtures::test_runtime().io(), discover_udp(limits), asio::use_future);
    ASSERT_EQ(outcome.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(std::holds_alternative<NothingFound>(outcome.get()));
}

TEST_F(MdnsNetns, OverlappingSearchesHoldNoThreadSoBlockingWorkAndMdnsGoOn)
{
    // Every probe waits for its whole receive, as a probe whose search the user cancelled
    // waits for its 180 s; here the wait outlasts the test.
    ProbeLimits limits;
    limits.receive = std::chrono::minutes(10);
    auto probes_ended = std::make_shared<std::atomic<int>>(0);
    auto search = [&] {
        std::vector<DiscoveryTask> tasks;
        tasks.emplace_back(&discover_mdns);
        tasks.emplace_back([limits, probes_ended](
                               ReportSender sender) { return counted_probe(std::move(sender), limits, probes_ended); });
        return asio::co_spawn(kestrum::fixtures::test_runtime().io(),
            find_device_with(std::move(tasks), report_timer(kReportWait)), asio::use_future);
    };

    constexpr int kSearches = 100;
    std::vector<std::future<std::optional<DeviceInfo>>> searches;
    for (int i = 0; i < kSearches; ++i)
        searches.push_back(search());
    int found = 0;
    for (auto& s : searches) {
        ASSERT_EQ(s.wait_for(120s), std::future_status::ready);
        auto device = s.get();
        found += device && device->device == "Living Room" ? 1 : 0;
    }
    EXPECT_EQ(found, kSearches);
    // The searches, and the probes still waiting, added no thread.
    EXPECT_LE(thread_count(), threads_before_);

    // Twice as many blocking jobs as the pool may have threads all run while the probes
    // wait, and the pool grows no further than its cap.
    constexpr int kJobs = 2 * static_cast<int>(runtime::kBlockingThreads);
    std::vector<std::future<int>> jobs;
    for (int i = 0; i < kJobs; ++i)
        jobs.push_back(asio::co_spawn(kestrum::fixtures::test_runtime().io(),
            kestrum::fixtures::test_runtime().blocking([i] { return i; }), asio::use_future));
    for (int i = 0; i < kJobs; ++i) {
        ASSERT_EQ(jobs[i].wait_for(60s), std::future_status::ready) << "blocking job " << i;
        EXPECT_EQ(jobs[i].get(), i);
    }
    EXPECT_EQ(probes_ended->load(), 0);
    EXPECT_LE(kestrum::fixtures::test_runtime().blocking_threads(), runtime::kBlockingThreads);
    std::size_t with_pool = threads_before_ + runtime::kBlockingThreads;
    EXPECT_LE(thread_count(), with_pool);

    // A search after them all still finds the device by mDNS.
    auto after = search();
    ASSERT_EQ(after.wait_for(120s), std::future_status::ready);
    auto device = after.get();
    ASSERT_TRUE(device);
    EXPECT_EQ(device->device, "Living Room");
    EXPECT_EQ(probes_ended->load(), 0);
    EXPECT_LE(thread_count(), with_pool);
    EXPECT_EQ(mdns_sockets(), 0);
}
