// ECDH on secp256k1 through CNG (cng_ecdh.cpp holds the CNG code, shared with the tests that run
// it on P-256).
#include "platform/ecdh.h"

#include "platform/win32/cng_ecdh.h"

namespace nimbo::platform {

bool ecdh_ephemeral_agree(const uint8_t peer_public[kEcdhPublicKeySize], uint8_t our_public[kEcdhPublicKeySize],
                          uint8_t secret[kEcdhSecretSize]) {
    return win32::cng_ephemeral_agree(win32::cng_curve::secp256k1, peer_public, our_public, secret);
}

bool ecdh_agree(const uint8_t private_key[kEcdhPrivateKeySize], const uint8_t peer_public[kEcdhPublicKeySize],
                uint8_t secret[kEcdhSecretSize]) {
    return win32::cng_agree(win32::cng_curve::secp256k1, private_key, peer_public, secret);
}

bool ecdh_public_key(const uint8_t private_key[kEcdhPrivateKeySize], uint8_t public_out[kEcdhPublicKeySize]) {
    return win32::cng_public_key(win32::cng_curve::secp256k1, private_key, public_out);
}

}  // namespace nimbo::platform
