#include "base/device_address.hpp"

#include <arpa/inet.h>

namespace kestrum {

bool is_ipv6_address(std::string_view host)
{
    std::string text(host);
    in6_addr address;
    return inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

std::string origin_url(std::string_view scheme, std::string_view host, std::uint16_t port)
{
    std::string out(scheme);
    out += "://";
    if (is_ipv6_address(host))
        out += "[" + std::string(host) + "]";
    else
        out += host;
    out += ":" + std::to_string(port);
    return out;
}

}
