# The device HTTP client: libcurl's multi interface, with the certificate check in OpenSSL.
# Both are opened when first called (src/base/lazy_function.hpp), so the core compiles with
# their headers and the names of the libraries to open, and does not link them.
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
find_package(OpenSSL REQUIRED)
kestrum_lazy_library(kestrum_lazy_curl KESTRUM_CURL_SONAME PkgConfig::CURL)
kestrum_lazy_library(kestrum_lazy_ssl KESTRUM_SSL_SONAME OpenSSL::SSL)
kestrum_lazy_library(kestrum_lazy_crypto KESTRUM_CRYPTO_SONAME OpenSSL::Crypto)
list(APPEND KESTRUM_CORE_LIBS kestrum_lazy_curl kestrum_lazy_ssl kestrum_lazy_crypto)
