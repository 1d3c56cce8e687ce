/*
 * Decides which replies are followed and what the next hop is. next_hop resolves the Location
 * against the current URL and refuses too many hops, a step from https to another scheme, and a
 * body bound for another host; otherwise it rewrites the request in place for the hop that
 * follows.
 */
#include "http/redirect.hpp"

#include "base/ascii.hpp"
#include "http/curl_url.hpp"
#include "http/url.hpp"

namespace kestrum::http {

bool is_redirect(long status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Result<std::string> next_hop(
    Request& request, std::string const& current, long status, std::string const& location, int redirects)
{
    // Counted from 0, redirects 0 to kMaxRedirects - 1 go on, so exactly kMaxRedirects hops are
    // followed before this refusal.
    if (redirects == kMaxRedirects)
        return fail("Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed");
    auto from = parse_url(current.c_str());
    auto target = parse_url(location.c_str(), current.c_str());
    std::string resolved = url_part(target.get(), CURLUPART_URL);
    auto next = serialize_url(resolved);
    // When the Location did not parse at all, the cause quotes it as the reply gave it rather than
    // an empty resolved URL.
    if (!next)
        return fail(unusable_url_cause(target ? resolved : location));
    auto to = parse_url(next->c_str());
    // A page that came over TLS never sends the request on in the clear.
    if (std::string scheme = url_part(to.get(), CURLUPART_SCHEME);
        url_part(from.get(), CURLUPART_SCHEME) == "https" && scheme != "https")
        return fail(unsupported_protocol(scheme));
    // A 303 turns any method into a GET without a body; a 301 or 302 does so only for a POST; 307
    // and 308 keep method and body.
    if (status == 303 || ((status == 301 || status == 302) && request.method == "POST")) {
        request.method = "GET";
        request.body.reset();
        std::erase_if(request.headers, [](auto const& h) { return lower_ascii(h.first) == "content-type"; });
    }
    if (url_part(from.get(), CURLUPART_HOST) != url_part(to.get(), CURLUPART_HOST)) {
        // Another host gets neither the transfer code nor the user's file.
        if (request.body)
            return fail("the request body is not sent to another host");
        request.headers.clear();
    }
    return next;
}

}
