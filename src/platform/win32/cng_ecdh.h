// The CNG agreement under platform/ecdh.h, with the curve as a parameter so that the same import,
// agreement and byte reversal can be checked on a curve the system is known to have (P-256) where
// secp256k1 is missing. Win32 backend and its tests only. Any thread; no shared state.
#pragma once
#include <cstdint>

#include "platform/ecdh.h"

namespace nimbo::platform::win32 {

enum class cng_curve { secp256k1, nist_p256 };

// How the provider for a curve was opened; `none` when the system has the curve in no form.
enum class cng_route { none, named_curve, explicit_parameters, fixed_algorithm };
cng_route cng_curve_route(cng_curve curve);

bool cng_ephemeral_agree(cng_curve curve, const uint8_t peer_public[kEcdhPublicKeySize],
                         uint8_t our_public[kEcdhPublicKeySize], uint8_t secret[kEcdhSecretSize]);
bool cng_agree(cng_curve curve, const uint8_t private_key[kEcdhPrivateKeySize],
               const uint8_t peer_public[kEcdhPublicKeySize], uint8_t secret[kEcdhSecretSize]);
bool cng_public_key(cng_curve curve, const uint8_t private_key[kEcdhPrivateKeySize],
                    uint8_t public_out[kEcdhPublicKeySize]);

}  // namespace nimbo::platform::win32
