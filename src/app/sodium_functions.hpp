#pragma once

// The libsodium functions of the signature check, opened on first use (see
// base/lazy_function.hpp).

#include "base/lazy_function.hpp"

#include <sodium.h>

namespace kestrum {

// libsodium marks its functions warn_unused_result; the marks stay on the declarations, not
// on the function types the lazy ones are made of.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"
#define KESTRUM_SODIUM(name)                                                                                           \
    inline constinit LazyFunction<decltype(::name)> name { KESTRUM_SODIUM_SONAME, #name }
KESTRUM_SODIUM(crypto_generichash);
KESTRUM_SODIUM(crypto_sign_verify_detached);
KESTRUM_SODIUM(sodium_base642bin);
KESTRUM_SODIUM(sodium_init);
#undef KESTRUM_SODIUM
#pragma GCC diagnostic pop

}
