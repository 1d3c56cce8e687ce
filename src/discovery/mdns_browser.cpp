/*
 * Runs one mDNS browser on a strand: create() opens a socket on port 5353, joins the group on each
 * usable IPv4 interface and then starts a receive loop and a 100 ms timer. Both loops feed the
 * Querier and pass its output to deliver(), which pushes events into the EventStream registered
 * under each service type's name_key and sends the Querier's queries. browse() and stop_browse()
 * post their work to the strand, and shutdown first sets a flag under api_mutex and then closes on
 * the strand. An EventStream passes events from the strand to a receiver through a mutex-guarded
 * queue and at most one waiting handler.
 */
#include "discovery/mdns_browser.hpp"

#include "base/log.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <array>
#include <map>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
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

    // Returns the addresses of IPv4 interfaces that are up, multicast-capable and not loopback, or
    // nothing when getifaddrs fails; ntohl is needed because address_v4 takes its integer in host
    // order.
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
    [[nodiscard]] Result<Name> parse_service_type(std::string_view text)
    {
        // Needs at least three labels: a service label of more than a bare underscore, "_tcp" or
        // "_udp", and "local" last. "_marrowdene._tcp.local." passes, but "_._tcp.local." fails.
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

// A receive completes at once when an event is queued or the stream has ended; otherwise it waits
// for push() or end().
void EventStream::start_receive(ReceiveHandler handler)
{
    std::lock_guard lock(mutex_);
    waiting_.emplace(std::move(handler));
    if (!queue_.empty() || ended_)
        complete_waiting();
}

// The end (nullopt) is handed over only once the queue is empty, so queued events always reach the
// receiver before the end does.
void EventStream::complete_waiting()
{
    std::optional<Event> next;
    if (!queue_.empty()) {
        next = std::move(queue_.front());
        queue_.pop_front();
    }
    ReceiveHandler handler = std::move(*waiting_);
    waiting_.reset();
    // Posted, never run here: the receiver may start its next receive at once. The handler
    // runs on its own executor, or on the stream's when it names none.
    asio::post(executor_, asio::append(std::move(handler), std::move(next)));
}

// After end() events are dropped. Because a waiting receive is completed here at once, a waiting
// handler and a non-empty queue are never both present once the lock is released.
void EventStream::push(Event event)
{
    std::lock_guard lock(mutex_);
    if (ended_)
        return;
    queue_.push_back(std::move(event));
    if (waiting_)
        complete_waiting();
}

void EventStream::end()
{
    std::lock_guard lock(mutex_);
    ended_ = true;
    if (waiting_)
        complete_waiting();
}

// Everything below runs on the strand, except open(), which runs before any handler exists.
// Every handler holds the Impl, so it lives until the last one has run.
struct Browser::Impl : std::enable_shared_from_this<Impl> {
    explicit Impl(asio::any_io_executor executor)
        : strand(asio::make_strand(std::move(executor)))
    {
    }

    asio::strand<asio::any_io_executor> strand;
    udp::socket socket { strand };
    asio::steady_timer timer { strand };
    std::vector<asio::ip::address_v4> interfaces;

    Querier querier;
    std::map<std::string, std::shared_ptr<EventStream>> streams;
    std::array<std::uint8_t, kMaxMessage> buffer {};
    udp::endpoint sender;

    // Guards only the flag, which the callers' threads read.
    std::mutex api_mutex;
    bool shut_down = false;

    // Only the failures of open, bind and the fallback join are returned; failures of the other
    // options and of the per-interface joins are ignored.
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
            // Only interfaces whose join succeeded are kept, because send() sends a copy of each
            // query through each of them.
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

    // An open socket is the strand-side sign that the browser is running; close() is the only
    // place that closes it.
    bool closed() const { return !socket.is_open(); }

    void deliver(Querier::Output& out)
    {
        // Events whose key has no stream are dropped. A SearchStopped event is pushed before the
        // stream is ended and removed, so its receiver sees SearchStopped and then nullopt.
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
        // A query that fails to encode is dropped without a log entry.
        if (!bytes)
            return;
        udp::endpoint group(kGroup, kMdnsPort);
        boost::system::error_code ec;
        // With no joined interface, the system picks the outgoing interface.
        if (interfaces.empty()) {
            socket.send_to(asio::buffer(*bytes), group, 0, ec);
            return;
        }
        for (auto const& addr : interfaces) {
            // The outbound interface is set before each send, and a failure on one interface is
            // logged and does not stop the others.
            socket.set_option(asio::ip::multicast::outbound_interface(addr), ec);
            socket.send_to(asio::buffer(*bytes), group, 0, ec);
            if (ec)
                log::get("kestrum_lib::mdns")->debug("mDNS query via {} not sent: {}", addr.to_string(), ec.message());
        }
    }

    void start_receive()
    {
        socket.async_receive_from(
            asio::buffer(buffer), sender, [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                // Only cancellation or a closed socket ends the loop; other receive errors and
                // undecodable datagrams are skipped and the receive is armed again.
                if (ec == asio::error::operation_aborted || self->closed())
                    return;
                if (!ec) {
                    if (auto message = decode(std::span(self->buffer.data(), n))) {
                        Querier::Output out;
                        self->querier.receive(*message, Querier::Clock::now(), out);
                        self->deliver(out);
                    }
                }
                self->start_receive();
            });
    }

    void start_timer()
    {
        timer.expires_after(kTick);
        timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
            // Any error, cancellation included, ends the tick loop; otherwise it re-arms after
            // each tick.
            if (ec || self->closed())
                return;
            Querier::Output out;
            self->querier.tick(Querier::Clock::now(), out);
            self->deliver(out);
            self->start_timer();
        });
    }

    // Streams end before the socket closes so that waiting receivers get nullopt; closed() makes a
    // second call do nothing.
    void close()
    {
        if (closed())
            return;
        for (auto& [key, stream] : streams)
            stream->end();
        streams.clear();
        timer.cancel();
        boost::system::error_code ec;
        socket.close(ec);
    }

    // Runs fn on the strand later, unless the browser has been shut down by then.
    template<typename F> void on_strand(F fn)
    {
        // The check happens when fn runs, not when it is posted, because a browse posted before
        // shutdown can run after close().
        asio::post(strand, [self = shared_from_this(), fn = std::move(fn)]() mutable {
            if (!self->closed())
                fn(*self);
        });
    }
};

Browser::Browser(std::shared_ptr<Impl> impl)
    : impl_(std::move(impl))
{
}

Browser::~Browser()
{
    // The lambda's copy of impl keeps the Impl alive until close() has run, whatever still holds a
    // handler.
    asio::post(impl_->strand, [impl = impl_] { impl->close(); });
}

Result<std::unique_ptr<Browser>> Browser::create(asio::any_io_executor executor)
{
    // open() runs on the calling thread before any handler exists, so it needs no strand; the two
    // loops start on the strand.
    auto impl = std::make_shared<Impl>(std::move(executor));
    if (auto opened = impl->open(); !opened)
        return fail(opened.error());
    asio::post(impl->strand, [impl] {
        impl->start_receive();
        impl->start_timer();
    });
    return std::unique_ptr<Browser>(new Browser(std::move(impl)));
}

Result<std::shared_ptr<EventStream>> Browser::browse(std::string_view service_type)
{
    auto type_name = parse_service_type(service_type);
    if (!type_name)
        return fail(type_name.error());
    {
        std::lock_guard lock(impl_->api_mutex);
        if (impl_->shut_down)
            return fail("the browser is shut down");
    }
    // The stream completes receives on the inner executor, so receivers never run on the browser's
    // strand; it is returned before the strand has registered it.
    auto stream = std::make_shared<EventStream>(impl_->strand.get_inner_executor());
    impl_->on_strand([stream, type_name = std::move(*type_name)](Impl& impl) {
        std::string key = name_key(type_name);
        // A second browse of the same type ends the earlier stream before the new one replaces it.
        if (auto it = impl.streams.find(key); it != impl.streams.end())
            it->second->end();
        impl.streams[key] = stream;
        Querier::Output out;
        impl.querier.browse(type_name, Querier::Clock::now(), out);
        impl.deliver(out);
    });
    return stream;
}

void Browser::stop_browse(std::string_view service_type)
{
    // An invalid service type is ignored; the stream ends later, when the Querier emits
    // SearchStopped for it.
    auto type_name = parse_service_type(service_type);
    if (!type_name)
        return;
    impl_->on_strand([type_name = std::move(*type_name)](Impl& impl) {
        Querier::Output out;
        impl.querier.stop(type_name, out);
        impl.deliver(out);
    });
}

void Browser::start_shutdown(ShutdownHandler handler)
{
    {
        std::lock_guard lock(impl_->api_mutex);
        // The flag is set first so that later browse() calls fail at once instead of posting work
        // that close() would skip.
        impl_->shut_down = true;
    }
    asio::post(impl_->strand, [impl = impl_, handler = std::move(handler)]() mutable {
        impl->close();
        // The handler is posted to the inner executor after close(), so it never runs on the
        // strand.
        asio::post(impl->strand.get_inner_executor(), std::move(handler));
    });
}

}
