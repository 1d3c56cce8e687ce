# The self-updater: libcurl for the manifest and the package, libsodium for the minisign
# signature. The build's settings reach the code through one generated header.
pkg_check_modules(KESTRUM_UPDATER_DEPS REQUIRED IMPORTED_TARGET libcurl libsodium)
configure_file(${CMAKE_SOURCE_DIR}/cmake/build_config.hpp.in ${CMAKE_BINARY_DIR}/generated/kestrum_build_config.hpp @ONLY)
add_library(kestrum_build_config INTERFACE)
target_include_directories(kestrum_build_config INTERFACE ${CMAKE_BINARY_DIR}/generated)
list(APPEND KESTRUM_CORE_LIBS PkgConfig::KESTRUM_UPDATER_DEPS kestrum_build_config)
