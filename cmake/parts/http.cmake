# The device HTTP client: libcurl's multi interface, with the certificate check in OpenSSL.
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
find_package(OpenSSL REQUIRED)
list(APPEND KESTRUM_CORE_LIBS PkgConfig::CURL OpenSSL::SSL OpenSSL::Crypto)
