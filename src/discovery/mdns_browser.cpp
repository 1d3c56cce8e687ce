#include "discovery/mdns_browser.hpp"

#include "base/log.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <future>
#include <map>
#include <thread>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

namespace kestrum::mdns {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

    constexpr std::uint16_t kMdnsPort = 5353;
    // The timer only wakes the querier; the querier decides what is due.
    constexpr std::chrono::milliseconds kTick { 100 };
    // The largest mDNS message over Ethernet jumbo frames (RFC 6762 section 17).
    constexpr std::size_t kMaxMessage = 9000;

    asio::ip::address_v4 const kGroup = asio::ip::make_address_v4("224.0.0.251");

    std::vector<asio::ip::address_v4> multicast_interfaces()
    {
        std::vector<asio::ip::address_v4> out;
        ifaddrs* list = nullptr;
        if (::getifaddrs(&list) != 0)
            return out;
        for (auto* ifa = list; ifa; ifa = ifa->ifa_next) {
            if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET)
                continue;
            if (!(ifa->ifa_flags & IFF_UP) || !(ifa->ifa_flags & IFF_MULTICAST) || (ifa->ifa_flags & IFF_LOOPBACK))
                continue;
            auto const* sin = reinterpret_cast<sockaddr_in const*>(ifa->ifa_addr);
            out.emplace_back(ntohl(sin->sin_addr.s_addr));
        }
        ::freeifaddrs(list);
        return out;
    }

    // Validates a service type such as "_marrowdene._tcp.local." (RFC 6763 section 7).
    Result<Name> parse_service_type(std::string_view text)
    {
        if (text.empty() || text.back() != '.')
            return fail("service type must end with a dot: " + std::string(text));
        auto name = parse_name(text);
        if (!name)
            return fail(name.error() + ": " + std::string(text));
        auto const& n = *name;
        bool ok = n.size() >= 3 && n[0].size() > 1 && n[0][0] == '_' && (n[1] == "_tcp" || n[1] == "_udp")
            && n.back() == "local";
        if (!ok)
            return fail("not a service type in the local domain: " + std::string(text));
        return name;
    }

}

std::optional<Event> EventStream::receive()
{
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !queue_.empty() || ended_; });
    if (queue_.empty())
        return std::nullopt;
    Event e = std::move(queue_.front());
    queue_.pop_front();
    return e;
}

void EventStream::push(Event event)
{
    {
        std::lock_guard lock(mutex_);
        if (ended_)
            return;
        queue_.push_back(std::move(event));
    }
    ready_.notify_all();
}

void EventStream::end()
{
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
    }
    ready_.notify_all();
}

struct Browser::Impl {
    asio::io_context io;
    udp::socket socket { io };
    asio::steady_timer timer { io };
    std::vector<asio::ip::address_v4> interfaces;
    std::thread thread;

    // Touched only on the browser's thread.
    Querier querier;
    std::map<std::string, std::shared_ptr<EventStream>> streams;
    std::array<std::uint8_t, kMaxMessage> buffer {};
    udp::endpoint sender;

    // Serialises browse, stop_browse and shutdown from the callers' threads.
    std::mutex api_mutex;
    bool shut_down = false;

    Status open()
    {
        boost::system::error_code ec;
        socket.open(udp::v4(), ec);
        if (ec)
            return fail("failed to open socket: " + ec.message());
        // Port 5353 is shared with whatever responder the system runs (RFC 6762 section 15.1).
        socket.set_option(udp::socket::reuse_address(true), ec);
        int one = 1;
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
        socket.bind(udp::endpoint(asio::ip::address_v4::any(), kMdnsPort), ec);
        if (ec)
            return fail("failed to bind port 5353: " + ec.message());
        socket.set_option(asio::ip::multicast::hops(255), ec);
        socket.set_option(asio::ip::multicast::enable_loopback(true), ec);
        for (auto const& addr : multicast_interfaces()) {
            socket.set_option(asio::ip::multicast::join_group(kGroup, addr), ec);
            if (!ec)
                interfaces.push_back(addr);
        }
        if (interfaces.empty()) {
            // No usable interface address: let the system choose the default one.
            socket.set_option(asio::ip::multicast::join_group(kGroup), ec);
            if (ec)
                return fail("failed to join the mDNS group: " + ec.message());
        }
        return {};
    }

    // The handlers below run on the browser's thread.
    void deliver(Querier::Output& out)
    {
        for (auto& [key, event] : out.events) {
            auto it = streams.find(key);
            if (it == streams.end())
                continue;
            bool stopped = std::holds_alternative<SearchStopped>(event);
            it->second->push(std::move(event));
            if (stopped) {
                it->second->end();
                streams.erase(it);
            }
        }
        for (auto const& query : out.queries)
            send(query);
    }

    void send(Message const& query)
    {
        auto bytes = encode(query);
        if (!bytes)
            return;
        udp::endpoint group(kGroup, kMdnsPort);
        boost::system::error_code ec;
        if (interfaces.empty()) {
            socket.send_to(asio::buffer(*bytes), group, 0, ec);
            return;
        }
        for (auto const& addr : interfaces) {
            socket.set_option(asio::ip::multicast::outbound_interface(addr), ec);
            socket.send_to(asio::buffer(*bytes), group, 0, ec);
            if (ec)
                log::get("kestrum_lib::mdns")->debug("mDNS query via {} not sent: {}", addr.to_string(), ec.message());
        }
    }

    void start_receive()
    {
        socket.async_receive_from(asio::buffer(buffer), sender, [this](boost::system::error_code ec, std::size_t n) {
            if (ec == asio::error::operation_aborted || !socket.is_open())
                return;
            if (!ec) {
                if (auto message = decode(std::span(buffer.data(), n))) {
                    Querier::Output out;
                    querier.receive(*message, Querier::Clock::now(), out);
                    deliver(out);
                }
            }
            start_receive();
        });
    }

    void start_timer()
    {
        timer.expires_after(kTick);
        timer.async_wait([this](boost::system::error_code ec) {
            if (ec)
                return;
            Querier::Output out;
            querier.tick(Querier::Clock::now(), out);
            deliver(out);
            start_timer();
        });
    }

    // Runs fn on the browser's thread and waits for it. Called with api_mutex held, while
    // the thread still runs.
    template<typename F> void run_on_thread(F fn)
    {
        std::promise<void> done;
        asio::post(io, [&] {
            fn();
            done.set_value();
        });
        done.get_future().wait();
    }
};

Browser::Browser(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl))
{
}

Browser::~Browser() { shutdown(); }

Result<std::unique_ptr<Browser>> Browser::create()
{
    auto impl = std::make_unique<Impl>();
    if (auto opened = impl->open(); !opened)
        return fail(opened.error());
    impl->start_receive();
    impl->start_timer();
    Impl* raw = impl.get();
    try {
        impl->thread = std::thread([raw] { raw->io.run(); });
        // Named from here, so that the name is in place when create() returns.
        ::pthread_setname_np(impl->thread.native_handle(), std::string(kThreadName).c_str());
    } catch (std::system_error const& e) {
        return fail(std::string("failed to start the browser thread: ") + e.what());
    }
    return std::unique_ptr<Browser>(new Browser(std::move(impl)));
}

Result<std::shared_ptr<EventStream>> Browser::browse(std::string_view service_type)
{
    auto type_name = parse_service_type(service_type);
    if (!type_name)
        return fail(type_name.error());
    std::lock_guard lock(impl_->api_mutex);
    if (impl_->shut_down)
        return fail("the browser is shut down");
    auto stream = std::make_shared<EventStream>();
    impl_->run_on_thread([&] {
        std::string key = name_key(*type_name);
        if (auto it = impl_->streams.find(key); it != impl_->streams.end())
            it->second->end();
        impl_->streams[key] = stream;
        Querier::Output out;
        impl_->querier.browse(*type_name, Querier::Clock::now(), out);
        impl_->deliver(out);
    });
    return stream;
}

void Browser::stop_browse(std::string_view service_type)
{
    auto type_name = parse_service_type(service_type);
    if (!type_name)
        return;
    std::lock_guard lock(impl_->api_mutex);
    if (impl_->shut_down)
        return;
    impl_->run_on_thread([&] {
        Querier::Output out;
        impl_->querier.stop(*type_name, out);
        impl_->deliver(out);
    });
}

void Browser::shutdown()
{
    std::lock_guard lock(impl_->api_mutex);
    if (impl_->shut_down)
        return;
    impl_->shut_down = true;
    impl_->run_on_thread([&] {
        for (auto& [key, stream] : impl_->streams)
            stream->end();
        impl_->streams.clear();
        boost::system::error_code ec;
        impl_->timer.cancel();
        impl_->socket.close(ec);
    });
    impl_->io.stop();
    if (impl_->thread.joinable())
        impl_->thread.join();
}

}
