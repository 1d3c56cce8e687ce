/*
 * Wraps curl's URL API: parsing into an owned handle, reading one part out, and choosing curl's
 * error text for a URL that cannot be sent.
 */
#include "http/curl_url.hpp"

namespace kestrum::http {

UrlHandle parse_url(char const* reference, char const* base)
{
    UrlHandle url(curl_url());
    // The base is set first so that the reference, set second, is resolved against it; a failure
    // at any step drops the handle.
    if (!url || (base && curl_url_set(url.get(), CURLUPART_URL, base, 0) != CURLUE_OK) || !reference
        || curl_url_set(url.get(), CURLUPART_URL, reference, 0) != CURLUE_OK)
        return nullptr;
    return url;
}

std::string url_part(CURLU* url, CURLUPart which)
{
    std::string out;
    char* part = nullptr;
    if (url && curl_url_get(url, which, &part, 0) == CURLUE_OK && part) {
        out = part;
        curl_free(part);
    }
    return out;
}

std::string unusable_url_cause(std::string const& url)
{
    std::string scheme = url_part(parse_url(url.c_str()).get(), CURLUPART_SCHEME);
    // Only a scheme that parses and is neither http nor https gets the protocol text; every other
    // case, including a URL that does not parse, gets curl's malformed-URL text.
    if (!scheme.empty() && scheme != "http" && scheme != "https")
        return unsupported_protocol(scheme);
    return curl_easy_strerror(CURLE_URL_MALFORMAT);
}

std::string unsupported_protocol(std::string_view scheme)
{
    return "Protocol \"" + std::string(scheme) + "\" not supported or disabled in libcurl";
}

}
