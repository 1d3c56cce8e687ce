# TagLib reads the tags (never the audio data) of the files that name a release.
pkg_check_modules(TAGLIB REQUIRED IMPORTED_TARGET taglib)
list(APPEND KESTRUM_CORE_LIBS PkgConfig::TAGLIB)
