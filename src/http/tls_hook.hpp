#pragma once

// The TLS hook: curl hands us the SSL_CTX of each connection it opens, and our certificate
// check (tls.hpp) goes into it, for the host that connection reaches.

#include "http/curl_functions.hpp"

#include <memory>
#include <string>

namespace kestrum::http {

struct TrustedDevice;

// What the connections of one exchange trust.
struct TlsTrust {
    std::shared_ptr<TrustedDevice const> device;
    // A CA bundle trusted instead of the system's roots; empty for the system's.
    std::string roots_file;
};

// True when curl does TLS with OpenSSL: another back end cannot hold our check.
bool curl_has_openssl();

// curl's SSL_CTX callback; `user` is the exchange's TlsTrust.
CURLcode on_ssl_ctx(CURL* easy, void* ssl_ctx, void* user);

}
