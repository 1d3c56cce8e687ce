# The ZIP reader's codecs: deflate (ISA-L for large entries, zlib for small ones and for
# the texts of damaged data), BZIP2, LZMA and XZ (liblzma), Zstandard; CRC-32 by ISA-L.
find_package(ZLIB REQUIRED)
find_package(BZip2 REQUIRED)
pkg_check_modules(KESTRUM_LZMA REQUIRED IMPORTED_TARGET liblzma)
pkg_check_modules(KESTRUM_ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(KESTRUM_ISAL REQUIRED IMPORTED_TARGET libisal)
list(APPEND KESTRUM_CORE_LIBS ZLIB::ZLIB BZip2::BZip2 PkgConfig::KESTRUM_LZMA PkgConfig::KESTRUM_ZSTD
  PkgConfig::KESTRUM_ISAL)
