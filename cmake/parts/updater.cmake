# The self-updater: libcurl for the manifest and the package, libsodium for the minisign
# signature, opened when first called like libcurl (see http.cmake). The build's settings
# reach the code through one generated header.
pkg_check_modules(KESTRUM_SODIUM REQUIRED IMPORTED_TARGET libsodium)
kestrum_lazy_library(kestrum_lazy_sodium KESTRUM_SODIUM_SONAME PkgConfig::KESTRUM_SODIUM)
configure_file(${CMAKE_SOURCE_DIR}/cmake/build_config.hpp.in ${CMAKE_BINARY_DIR}/generated/kestrum_build_config.hpp @ONLY)
add_library(kestrum_build_config INTERFACE)
target_include_directories(kestrum_build_config INTERFACE ${CMAKE_BINARY_DIR}/generated)
list(APPEND KESTRUM_CORE_LIBS kestrum_lazy_sodium kestrum_build_config)
