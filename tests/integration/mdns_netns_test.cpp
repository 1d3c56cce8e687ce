// The mDNS browser against the substitute device's responder (python3-zeroconf). These
// tests multicast, so they run only inside the test namespace that
// tests/netns/discovery_test.py makes, which sets KESTRUM_NETNS_MDNS=1 and advertises
// "Living Room" on port 8080 at 10.77.0.2.

#include "base/runtime.hpp"
#include "discovery/discovery.hpp"
#include "discovery/discovery_channel.hpp"
#include "discovery/mdns_browser.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

using namespace kestrum;
using namespace std::chrono_literals;

namespace {

bool in_namespace() { return std::getenv("KESTRUM_NETNS_MDNS") != nullptr; }

// Names of this process's threads, from /proc/self/task/*/comm.
std::multiset<std::string> thread_names()
{
    std::multiset<std::string> names;
    for (auto const& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        names.insert(name);
    }
    return names;
}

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
std::optional<mdns::Event> receive_within(std::shared_ptr<mdns::EventStream> const& stream, std::chrono::seconds limit)
{
    // A detached thread, since the future of std::async would wait for it on destruction.
    auto promise = std::make_shared<std::promise<std::optional<mdns::Event>>>();
    auto next = promise->get_future();
    std::thread([stream, promise] { promise->set_value(stream->receive()); }).detach();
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
        ASSERT_EQ(thread_names().count(std::string(mdns::Browser::kThreadName)), 0u);
        ASSERT_EQ(mdns_sockets(), 0);
    }

    void expect_nothing_left()
    {
        EXPECT_EQ(thread_names().count(std::string(mdns::Browser::kThreadName)), 0u);
        EXPECT_EQ(mdns_sockets(), 0);
    }
};

}

TEST_F(MdnsNetns, BrowseDeliversStartedFoundResolvedThenStoppedAndLeavesNothing)
{
    auto browser = mdns::Browser::create();
    ASSERT_TRUE(browser) << browser.error();
    EXPECT_EQ(thread_names().count(std::string(mdns::Browser::kThreadName)), 1u);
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
    (*browser)->shutdown();
    browser->reset();
    expect_nothing_left();
}

TEST_F(MdnsNetns, DiscoverMdnsReportsTheDeviceAndLeavesNothing)
{
    auto reports = std::make_shared<ReportChannel>(runtime::io().get_executor(), 2);
    runtime::spawn(discover_mdns(reports));
    auto received = reports->channel.async_receive(asio::use_future);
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
