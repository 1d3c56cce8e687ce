/*
 * Finds the device on the local network in two ways and asks it to show its transfer code. The UDP
 * path broadcasts a probe to the local address with its last byte set to 255, found through the
 * system's route choice. It then waits for one datagram and turns it into a DeviceInfo. The mDNS
 * path browses for the service type, forwards browser events into a channel and takes the first
 * resolved service that has an address. Each path ends by sending one report to the shared
 * ReportSender, however it ended. request_transfer_code sends the code request and reads at most
 * one acknowledgment.
 */
#include "discovery/discovery.hpp"

#include "base/device_address.hpp"
#include "base/fd.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "base/use_tuple.hpp"
#include "discovery/discovery_channel.hpp"
#include "discovery/mdns_browser.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>

namespace kestrum {

namespace {

    using asio::ip::udp;
    using namespace asio::experimental::awaitable_operators;

    // The probe goes out this many times, a pause apart, in case one datagram is lost.
    constexpr int kProbeSends = 3;
    // Any public address serves to find the route out; nothing is sent to it.
    constexpr char const* kRouteProbeAddress = "8.8.8.8";
    constexpr std::uint16_t kRouteProbePort = 80;

    // Opens an IPv4 datagram socket bound to every local address on a port the system picks (port
    // 0), closed on exec; any failure answers the errno text.
    [[nodiscard]] Result<UniqueFd> bound_udp_socket()
    {
        UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (!fd.valid())
            return fail(errno_text(errno));
        sockaddr_in any {};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_ANY);
        any.sin_port = 0;
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0)
            return fail(errno_text(errno));
        return fd;
    }

    // Receives one waiting datagram into `buffer`; a datagram longer than the buffer is an
    // error, not a partial read. The error is the errno value.
    [[nodiscard]] std::expected<std::size_t, int> receive_whole(int fd, std::span<char> buffer)
    {
        iovec iov { buffer.data(), buffer.size() };
        msghdr msg {};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        // MSG_DONTWAIT keeps the read from blocking because the caller has already waited for
        // readability; when nothing is there, the error is EAGAIN or EWOULDBLOCK.
        ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
        if (n < 0)
            return std::unexpected(errno);
        // recvmsg sets MSG_TRUNC when the datagram was longer than the buffer and the cut-off
        // bytes are lost, so EMSGSIZE is answered instead of a short length.
        if (msg.msg_flags & MSG_TRUNC)
            return std::unexpected(EMSGSIZE);
        return static_cast<std::size_t>(n);
    }

    // The local address of the route towards a public address. Connecting a UDP socket sends
    // nothing; it only makes the system pick the route.
    std::optional<asio::ip::address> route_local_address()
    {
        // Any failure along the way answers no address, and the caller then falls back to the
        // all-ones broadcast.
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return std::nullopt;
        // Owns the descriptor from here on, so every early return closes it.
        UniqueFd route(fd);
        sockaddr_in any {};
        any.sin_family = AF_INET;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0)
            return std::nullopt;
        sockaddr_in target {};
        target.sin_family = AF_INET;
        target.sin_port = htons(kRouteProbePort);
        ::inet_pton(AF_INET, kRouteProbeAddress, &target.sin_addr);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0)
            return std::nullopt;
        sockaddr_storage local {};
        socklen_t length = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0)
            return std::nullopt;
        if (local.ss_family == AF_INET) {
            auto const* sin = reinterpret_cast<sockaddr_in const*>(&local);
            return asio::ip::address_v4(ntohl(sin->sin_addr.s_addr));
        }
        return std::nullopt;
    }

    // Parses "a.b.c.d:port" as the probe's destination.
    std::optional<sockaddr_in> ipv4_endpoint(std::string const& text)
    {
        // rfind takes the last colon as the port separator. Example: text ending in :9999 gives
        // port 9999. An empty, non-digit or above-65535 port, or an address part that inet_pton
        // cannot read as dotted IPv4, gives nullopt.
        auto colon = text.rfind(':');
        if (colon == std::string::npos)
            return std::nullopt;
        sockaddr_in out {};
        out.sin_family = AF_INET;
        if (::inet_pton(AF_INET, text.substr(0, colon).c_str(), &out.sin_addr) != 1)
            return std::nullopt;
        unsigned port = 0;
        auto digits = std::string_view(text).substr(colon + 1);
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
        if (ec != std::errc {} || end != digits.data() + digits.size() || port > 0xFFFF)
            return std::nullopt;
        out.sin_port = htons(static_cast<std::uint16_t>(port));
        return out;
    }

}

// The scheme is chosen by port alone: kTlsPort means https, and any other port means http.
std::string device_url(std::string_view ip, std::uint16_t port)
{
    return origin_url(port == kTlsPort ? "https" : "http", ip, port);
}

DeviceInfo make_device_info(
    std::string device, std::string ip, std::uint16_t port, std::optional<std::uint16_t> ftp_port, std::string protocol)
{
    DeviceInfo info;
    // url is computed first because ip and device are moved into info on the following lines.
    info.url = device_url(ip, port);
    info.device = std::move(device);
    info.ip = std::move(ip);
    info.port = port;
    info.ftp_port = ftp_port;
    info.protocol = std::move(protocol);
    info.ssl = port == kTlsPort;
    return info;
}

// Tries the probe-reply shape first, then a full DeviceInfo. When neither shape parses, the
// failure text carries the DeviceInfo parser's error; when one parsed but its ip was not an
// address literal, the text says so.
DiscoveryOutcome read_probe_reply(std::string_view datagram)
{
    std::string text = text::from_utf8_lossy(datagram);
    // Every later command takes the ip as its host, so a reply whose ip is not an address
    // (a name, or text that would carry a port or a path into a URL) is no usable reply.
    auto reply = json::read_text<DeviceUdpResponse>(text);
    if (reply && is_address_literal(reply->ip)) {
        // Example: a reply with a hostname and no http_port or api gives a record named by the
        // hostname, on kDefaultHttpPort, with protocol http.
        return make_device_info(reply->hostname.value_or(reply->device), reply->ip,
            reply->http_port.value_or(kDefaultHttpPort), reply->ftp_port, reply->api.value_or("http"));
    }
    auto whole = json::read_text<DeviceInfo>(text);
    if (whole && is_address_literal(whole->ip))
        return *whole;
    if (!reply && !whole)
        return DiscoveryFailure { "Failed to parse response: " + whole.error() };
    return DiscoveryFailure { "Failed to parse response: ip is not an IP address" };
}

std::string broadcast_destination(std::optional<asio::ip::address> local)
{
    if (local && local->is_v4()) {
        auto bytes = local->to_v4().to_bytes();
        bytes[3] = 255;
        return asio::ip::address_v4(bytes).to_string() + ":" + std::to_string(kDiscoveryPort);
    }
    return "255.255.255.255:" + std::to_string(kDiscoveryPort);
}

asio::awaitable<DiscoveryOutcome> discover_udp(ProbeLimits limits)
{
    auto ex = co_await asio::this_coro::executor;
    auto opened = bound_udp_socket();
    if (!opened)
        co_return DiscoveryFailure { "Failed to bind socket: " + opened.error() };
    // The socket waits on the runtime like any other: a probe that hears nothing for its
    // whole receive holds no thread.
    udp::socket probe(ex);
    // Handing the bound descriptor to asio lets the waits below run on the executor; if assign
    // fails, opened still owns the descriptor and closes it.
    boost::system::error_code assigned;
    probe.assign(udp::v4(), opened->get(), assigned);
    if (assigned)
        co_return DiscoveryFailure { "Failed to bind socket: " + assigned.message() };
    // The socket owns the descriptor from here on.
    opened->release();
    int fd = probe.native_handle();
    int one = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0)
        co_return DiscoveryFailure { "Failed to set broadcast: " + errno_text(errno) };
    // The deadline below ends the wait; the socket's own time-out stays in step with it.
    auto receive_seconds = std::chrono::ceil<std::chrono::seconds>(limits.receive).count();
    timeval timeout { static_cast<time_t>(receive_seconds), 0 };
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0)
        co_return DiscoveryFailure { "Failed to set timeout: " + errno_text(errno) };

    std::string destination_text = broadcast_destination(route_local_address());
    auto destination = ipv4_endpoint(destination_text);
    if (!destination)
        co_return DiscoveryFailure { "Failed to send discovery: invalid destination " + destination_text };
    asio::steady_timer timer(ex);
    // The sends come with a pause before every one but the first, so three sends take two pauses;
    // a failed send ends the probe at once.
    for (int i = 0; i < kProbeSends; ++i) {
        if (i > 0) {
            timer.expires_after(limits.pause);
            co_await timer.async_wait(use_tuple);
        }
        ssize_t sent = ::sendto(fd, kProbePayload.data(), kProbePayload.size(), 0,
            reinterpret_cast<sockaddr const*>(&*destination), sizeof *destination);
        if (sent < 0)
            co_return DiscoveryFailure { "Failed to send discovery: " + errno_text(errno) };
    }

    std::array<char, kProbeReplyBuffer> buffer {};
    // Armed once before the loop, so datagrams that are skipped do not extend the total receive
    // time.
    timer.expires_after(limits.receive);
    while (true) {
        auto ready = co_await (probe.async_wait(udp::socket::wait_read, use_tuple) || timer.async_wait(use_tuple));
        // Either the timer finishing first or an error on the socket wait means no reply.
        if (ready.index() == 1 || std::get<0>(std::get<0>(ready)))
            co_return NothingFound {};
        auto received = receive_whole(fd, buffer);
        // A datagram dropped between the wake-up and the read (a bad checksum) is no answer.
        if (!received && (received.error() == EAGAIN || received.error() == EWOULDBLOCK))
            continue;
        if (!received)
            co_return NothingFound {};
        // The first whole datagram decides the outcome: even one that does not parse ends the
        // probe as a failure, without waiting for another.
        co_return read_probe_reply(std::string_view(buffer.data(), *received));
    }
}

asio::awaitable<void> udp_discovery_task_with(ReportSender sender, ProbeLimits limits)
{
    DiscoveryOutcome outcome = NothingFound {};
    // An exception from the probe becomes a failure outcome, so the task still goes on to send its
    // one report.
    try {
        outcome = co_await discover_udp(limits);
    } catch (std::exception const& e) {
        outcome = DiscoveryFailure { e.what() };
    }
    // The command has answered when the channel is closed; the report is then dropped.
    DiscoveryReport report { "udp", std::move(outcome) };
    co_await sender->channel.async_send(boost::system::error_code {}, std::move(report), use_tuple);
}

asio::awaitable<void> udp_discovery_task(ReportSender sender)
{
    ProbeLimits limits;
    co_await udp_discovery_task_with(std::move(sender), limits);
}

std::optional<DeviceInfo> device_from_resolved(mdns::ResolvedService const& service)
{
    if (service.addresses.empty())
        return std::nullopt;
    // Prefers the first IPv4 address in the list, and otherwise keeps the first address of any
    // family.
    auto chosen = service.addresses.front();
    for (auto const& address : service.addresses) {
        if (address.is_v4()) {
            chosen = address;
            break;
        }
    }
    std::string ip;
    if (chosen.is_v4()) {
        ip = chosen.to_v4().to_string();
    } else {
        // The text form of RFC 5952, without a zone.
        auto v6 = chosen.to_v6();
        v6.scope_id(0);
        ip = v6.to_string();
    }
    // The instance name is the full name up to its first dot; with no dot, find gives npos and the
    // whole name is kept.
    std::string device = service.fullname.substr(0, service.fullname.find('.'));
    std::uint16_t port = service.port;
    return make_device_info(std::move(device), std::move(ip), port, std::nullopt, port == kTlsPort ? "https" : "http");
}

asio::awaitable<void> forward_mdns_events(
    std::shared_ptr<mdns::EventStream> stream, std::shared_ptr<MdnsEventChannel> events)
{
    // Waits on the runtime for both sides, so a browse that hears nothing holds no thread.
    while (true) {
        // Ends when the stream answers no event, or when the send fails because the channel has
        // been closed.
        std::optional<mdns::Event> event = co_await stream->async_receive(asio::use_awaitable);
        if (!event)
            co_return;
        auto [ec] = co_await events->async_send(std::move(*event), use_tuple);
        if (ec)
            co_return;
    }
}

asio::awaitable<std::optional<DeviceInfo>> device_from_mdns_event(
    std::shared_ptr<MdnsEventChannel> events, std::chrono::steady_clock::duration wait)
{
    // One deadline covers the whole wait: the timer is re-armed at the same instant each round, so
    // skipped events do not lengthen it.
    auto deadline = std::chrono::steady_clock::now() + wait;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (true) {
        timer.expires_at(deadline);
        auto next = co_await (events->channel.async_receive(use_tuple) || timer.async_wait(use_tuple));
        if (next.index() == 1)
            co_return std::nullopt;
        auto& [ec, event] = std::get<0>(next);
        if (ec) {
            // The stream ended without a usable service: the wait still runs its full time.
            timer.expires_at(deadline);
            co_await timer.async_wait(use_tuple);
            co_return std::nullopt;
        }
        auto const* resolved = std::get_if<mdns::ServiceResolved>(&event);
        // Events other than a resolved service, and resolved services without addresses, are
        // passed over.
        if (!resolved)
            continue;
        std::optional<DeviceInfo> device = device_from_resolved(resolved->info);
        if (device)
            co_return device;
    }
}

asio::awaitable<void> discover_mdns(ReportSender sender)
{
    DiscoveryOutcome outcome = NothingFound {};
    auto ex = co_await asio::this_coro::executor;
    // Three outcomes can reach the report: a failure to create the browser or to start the browse,
    // a device, or nothing found within kMdnsWait.
    auto browser = mdns::Browser::create(ex);
    if (!browser) {
        outcome = DiscoveryFailure { "Failed to create mDNS daemon: " + browser.error() };
    } else {
        auto stream = (*browser)->browse(kServiceType);
        if (!stream) {
            outcome = DiscoveryFailure { "Failed to browse for " + std::string(kServiceType) + ": " + stream.error() };
        } else {
            auto events = std::make_shared<MdnsEventChannel>(ex, kMdnsEventCapacity);
            asio::co_spawn(ex, forward_mdns_events(*stream, events), asio::detached);
            std::optional<DeviceInfo> device = co_await device_from_mdns_event(events, kMdnsWait);
            if (device)
                outcome = std::move(*device);
            // Ending the browse ends the stream; closing the channel frees a forwarder that
            // waits for room. Neither outlives this run.
            (*browser)->stop_browse(kServiceType);
            events->finish();
        }
        // Shutdown is awaited whenever the browser was created, even when the browse did not
        // start, and before the report is sent.
        co_await (*browser)->async_shutdown(asio::use_awaitable);
    }
    DiscoveryReport report { "mdns", std::move(outcome) };
    co_await sender->channel.async_send(boost::system::error_code {}, std::move(report), use_tuple);
}

CodeReplyReading read_code_reply(std::string_view datagram)
{
    // lines holds the messages the caller logs, in order; result stays as constructed unless the
    // reply fails to parse or reports a failure.
    CodeReplyReading out;
    std::string text = text::from_utf8_lossy(datagram);
    out.lines.push_back("[UDP] Received response: " + text);
    auto reply = json::read_text<TransferCodeResponse>(text);
    if (!reply) {
        out.result = fail("Failed to parse response JSON: " + reply.error());
        return out;
    }
    // A reply without a status is taken as an acknowledgment, like one whose status is success.
    if (!reply->status || *reply->status == "success") {
        out.lines.push_back("[UDP] Code request acknowledged by device");
        out.lines.push_back("[UDP] IMPORTANT: Check the device screen for the 4-digit code");
        out.lines.push_back("[UDP] The code is NOT sent over the network - you must type it manually");
        return out;
    }
    // Example: a status of error with no message gives the failure text Request failed.
    std::string message = reply->message.value_or("Request failed");
    out.lines.push_back("[UDP] Request failed: " + message);
    out.result = fail(std::move(message));
    return out;
}

asio::awaitable<Status> request_transfer_code(std::string ip, std::uint16_t port)
{
    log::diagnostic("[UDP] Requesting transfer code from " + ip + ":" + std::to_string(port));
    log::diagnostic("[UDP] The code will be displayed on the device screen - you must type it manually");

    auto ex = co_await asio::this_coro::executor;
    udp::socket socket(ex);
    boost::system::error_code ec;
    socket.open(udp::v4(), ec);
    if (!ec)
        socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
    if (ec)
        co_return fail("Failed to bind UDP socket: " + ec.message());

    udp::endpoint destination;
    // A numeric address is used as it stands; any other text is resolved, and the first endpoint
    // found becomes the destination.
    auto numeric = asio::ip::make_address(ip, ec);
    if (!ec) {
        destination = udp::endpoint(numeric, port);
    } else {
        udp::resolver resolver(ex);
        std::string service = std::to_string(port);
        auto [resolve_ec, results] = co_await resolver.async_resolve(ip, service, use_tuple);
        if (resolve_ec)
            co_return fail("Failed to send UDP request: " + resolve_ec.message());
        if (results.empty())
            co_return fail("Failed to send UDP request: no address found for " + ip);
        destination = results.begin()->endpoint();
    }
    auto [send_ec, sent] = co_await socket.async_send_to(asio::buffer(kCodeRequestPayload), destination, use_tuple);
    if (send_ec)
        co_return fail("Failed to send UDP request: " + send_ec.message());
    log::diagnostic("[UDP] Request sent. Waiting for acknowledgment...");

    // Wait for the socket to become readable, then read with the system call itself so that
    // a datagram longer than the buffer is seen as an error rather than cut short.
    asio::steady_timer timer(ex, kCodeReplyWait);
    // Only one reply is awaited, for kCodeReplyWait at most.
    auto ready = co_await (socket.async_wait(udp::socket::wait_read, use_tuple) || timer.async_wait(use_tuple));
    if (ready.index() == 1) {
        log::diagnostic("[UDP] Request timed out");
        log::diagnostic("[UDP] Check the device screen - code may still be displayed");
        // No reply still answers success, as does a failed read below; only a reply that fails to
        // parse or reports a failure gives a failure.
        co_return Status {};
    }
    std::array<char, kCodeReplyBuffer> buffer {};
    auto [wait_ec] = std::get<0>(ready);
    // Starts as the wait's error text and is replaced by the read's result only when the wait
    // succeeded.
    Result<std::size_t> received = fail(wait_ec.message());
    if (!wait_ec) {
        auto whole = receive_whole(socket.native_handle(), buffer);
        received = whole ? Result<std::size_t>(*whole) : fail(errno_text(whole.error()));
    }
    if (!received) {
        log::diagnostic("[UDP] Failed to receive response: " + received.error());
        log::diagnostic("[UDP] Check the device screen - code may still be displayed");
        co_return Status {};
    }
    auto reading = read_code_reply(std::string_view(buffer.data(), *received));
    for (auto const& line : reading.lines)
        log::diagnostic(line);
    co_return reading.result;
}

}
