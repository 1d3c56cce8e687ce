# The ZIP reader's codecs: deflate (zlib), BZIP2, LZMA and XZ (liblzma), Zstandard.
find_package(ZLIB REQUIRED)
find_package(BZip2 REQUIRED)
pkg_check_modules(KESTRUM_LZMA REQUIRED IMPORTED_TARGET liblzma)
pkg_check_modules(KESTRUM_ZSTD REQUIRED IMPORTED_TARGET libzstd)
list(APPEND KESTRUM_CORE_LIBS ZLIB::ZLIB BZip2::BZip2 PkgConfig::KESTRUM_LZMA PkgConfig::KESTRUM_ZSTD)
