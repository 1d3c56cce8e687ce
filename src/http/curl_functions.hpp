/*
 * Declares one lazily opened wrapper per libcurl function the program calls, each named like the
 * function it wraps, so code inside namespace kestrum calls them as plain curl functions.
 */
#pragma once

// The libcurl functions the program calls, opened on first use (see base/lazy_function.hpp).

#include "base/lazy_function.hpp"

#include <curl/curl.h>

namespace kestrum {

// Each wrapper carries the function's own type and its name as text, resolved from the library
// KESTRUM_CURL_SONAME names; constinit requires constant initialization, so no wrapper depends on
// the order of static constructors.
#define KESTRUM_CURL(name)                                                                                             \
    inline constinit LazyFunction<decltype(::name)> name { KESTRUM_CURL_SONAME, #name }
KESTRUM_CURL(curl_easy_cleanup);
KESTRUM_CURL(curl_easy_getinfo);
KESTRUM_CURL(curl_easy_init);
KESTRUM_CURL(curl_easy_pause);
KESTRUM_CURL(curl_easy_perform);
KESTRUM_CURL(curl_easy_setopt);
KESTRUM_CURL(curl_easy_strerror);
KESTRUM_CURL(curl_free);
KESTRUM_CURL(curl_global_init);
KESTRUM_CURL(curl_multi_add_handle);
KESTRUM_CURL(curl_multi_info_read);
KESTRUM_CURL(curl_multi_init);
KESTRUM_CURL(curl_multi_remove_handle);
KESTRUM_CURL(curl_multi_setopt);
KESTRUM_CURL(curl_multi_socket_action);
KESTRUM_CURL(curl_slist_append);
KESTRUM_CURL(curl_slist_free_all);
KESTRUM_CURL(curl_url);
KESTRUM_CURL(curl_url_cleanup);
KESTRUM_CURL(curl_url_get);
KESTRUM_CURL(curl_url_set);
KESTRUM_CURL(curl_version_info);
#undef KESTRUM_CURL

}
