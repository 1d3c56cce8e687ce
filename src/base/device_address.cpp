/*
 * Checks host texts with the system's address parser and a byte-by-byte DNS name rule, and builds
 * origin URLs that put IPv6 hosts in brackets.
 */
#include "base/device_address.hpp"

#include "base/ascii.hpp"

#include <arpa/inet.h>

namespace kestrum {

bool is_ipv6_address(std::string_view host)
{
    // inet_pton takes a NUL-terminated text, so the view is copied into a string first.
    std::string text(host);
    in6_addr address;
    return inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

bool is_address_literal(std::string_view host)
{
    // A NUL would end the text early for inet_pton.
    if (host.find('\0') != std::string_view::npos)
        return false;
    std::string text(host);
    in_addr v4;
    return inet_pton(AF_INET, text.c_str(), &v4) == 1 || is_ipv6_address(host);
}

bool is_device_host(std::string_view host)
{
    if (is_address_literal(host))
        return true;
    // 253 is the longest name allowed; an empty host, which is no address either, fails.
    if (host.empty() || host.size() > 253)
        return false;
    std::size_t label = 0;
    for (char c : host) {
        if (c == '.') {
            if (label == 0)
                return false;
            label = 0;
        } else if ((lower_ascii(c) >= 'a' && lower_ascii(c) <= 'z') || is_ascii_digit(c) || c == '-') {
            if (++label > 63)
                return false;
        } else {
            return false;
        }
    }
    // An empty last label, as in "a.b.", fails here; a leading or doubled dot has already failed
    // at the dot.
    return label > 0;
}

std::string origin_url(std::string_view scheme, std::string_view host, std::uint16_t port)
{
    std::string out(scheme);
    out += "://";
    if (is_ipv6_address(host)) {
        out += '[';
        out += host;
        out += ']';
    } else {
        out += host;
    }
    out += ':';
    out += std::to_string(port);
    return out;
}

}
