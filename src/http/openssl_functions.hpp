/*
 * Declares, for each OpenSSL function the certificate check calls, a LazyFunction object with that
 * function's name and signature in namespace kestrum, bound to the shared library named by
 * KESTRUM_SSL_SONAME or KESTRUM_CRYPTO_SONAME.
 */
#pragma once

// The OpenSSL functions of the certificate check, opened on first use (see
// base/lazy_function.hpp). They are the ones libcurl loaded, so they act on its SSL_CTX.

#include "base/lazy_function.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

namespace kestrum {

// Each use declares an inline constinit object named after the function, typed by decltype of the
// global declaration, and given the library name and the function name as a string.
#define KESTRUM_SSL(name)                                                                                              \
    inline constinit LazyFunction<decltype(::name)> name { KESTRUM_SSL_SONAME, #name }
KESTRUM_SSL(SSL_CTX_set_cert_verify_callback);
KESTRUM_SSL(SSL_CTX_set_default_verify_paths);
KESTRUM_SSL(SSL_CTX_set_ex_data);
KESTRUM_SSL(SSL_CTX_set_verify);
#undef KESTRUM_SSL

// Same pattern for the functions found in the crypto library rather than the SSL library.
#define KESTRUM_CRYPTO(name)                                                                                           \
    inline constinit LazyFunction<decltype(::name)> name { KESTRUM_CRYPTO_SONAME, #name }
KESTRUM_CRYPTO(BIO_free);
KESTRUM_CRYPTO(BIO_new_mem_buf);
KESTRUM_CRYPTO(CRYPTO_get_ex_new_index);
KESTRUM_CRYPTO(EVP_sha256);
KESTRUM_CRYPTO(PEM_read_bio_X509);
KESTRUM_CRYPTO(X509_STORE_CTX_get0_cert);
KESTRUM_CRYPTO(X509_STORE_CTX_get0_param);
KESTRUM_CRYPTO(X509_STORE_CTX_set_error);
KESTRUM_CRYPTO(X509_VERIFY_PARAM_set1_host);
KESTRUM_CRYPTO(X509_VERIFY_PARAM_set1_ip_asc);
KESTRUM_CRYPTO(X509_digest);
KESTRUM_CRYPTO(X509_free);
KESTRUM_CRYPTO(X509_verify_cert);
#undef KESTRUM_CRYPTO

}
