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
KESTRUM_LAZY_FUNCTION(KESTRUM_SODIUM_SONAME, crypto_core_ed25519_is_valid_point);
KESTRUM_LAZY_FUNCTION(KESTRUM_SODIUM_SONAME, crypto_core_ed25519_scalar_reduce);
KESTRUM_LAZY_FUNCTION(KESTRUM_SODIUM_SONAME, crypto_core_ed25519_sub);
KESTRUM_LAZY_FUNCTION(KESTRUM_SODIUM_SONAME, crypto_generichash_final);
KESTRUM_LAZY_FUNCTION(KESTRUM_SODIUM_SONAME, crypto_generichash_init);
KESTRUM_LAZY_FUNCTION(KESTRUM_SODIUM_SONAME, crypto_generichash_update);
KESTRUM_LAZY_FUNCTION(KESTRUM_SODIUM_SONAME, crypto_hash_sha512_final);
KESTRUM_LAZY_FUNCTION(KESTRUM_SODIUM_SONAME, crypto_hash_sha512_init);
KESTRUM_LAZY_FUNCTION(KESTRUM_SODIUM_SONAME, crypto_hash_sha512_update);
KESTRUM_LAZY_FUNCTION(KESTRUM_SODIUM_SONAME, crypto_scalarmult_ed25519_base_noclamp);
KESTRUM_LAZY_FUNCTION(KESTRUM_SODIUM_SONAME, crypto_scalarmult_ed25519_noclamp);
KESTRUM_LAZY_FUNCTION(KESTRUM_SODIUM_SONAME, crypto_sign_verify_detached);
KESTRUM_LAZY_FUNCTION(KESTRUM_SODIUM_SONAME, sodium_base642bin);
KESTRUM_LAZY_FUNCTION(KESTRUM_SODIUM_SONAME, sodium_init);
#pragma GCC diagnostic pop

}
