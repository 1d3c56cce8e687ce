/*
 * Connects curl's SSL_CTX callback to the certificate check in tls.hpp. on_ssl_ctx reads the host
 * from the URL curl is fetching on this hop, strips the brackets from an IPv6 literal, and
 * installs a verifier built from the exchange's TlsTrust.
 */
#include "http/tls_hook.hpp"

#include "http/curl_url.hpp"
#include "http/tls.hpp"

#include <string_view>

namespace kestrum::http {

bool curl_has_openssl()
{
    auto const* info = curl_version_info(CURLVERSION_NOW);
    return info && info->ssl_version && std::string_view(info->ssl_version).starts_with("OpenSSL");
}

CURLcode on_ssl_ctx(CURL* easy, void* ssl_ctx, void* user)
{
    auto const& trust = *static_cast<TlsTrust const*>(user);
    // Checks the host that this hop of the exchange reaches.
    char* url = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url);
    std::string host = url_part(parse_url(url).get(), CURLUPART_HOST);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    // A non-OK answer here makes curl abandon the connection before any handshake.
    return install_verifier(ssl_ctx, std::move(host), trust.device, trust.roots_file) ? CURLE_OK
                                                                                      : CURLE_SSL_CERTPROBLEM;
}

}
