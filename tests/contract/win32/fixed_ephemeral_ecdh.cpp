// Link seam of the log cross-check writer: this program defines the platform's ECDH functions
// itself, so the linker takes these instead of the backend's ecdh.cpp. Where CNG has secp256k1
// they are the backend's CNG agreement. Where it has not (Debian's Wine 8 has no secp256k1 and
// derives no ECDH secret at all), the ephemeral key is the fixed key B of ecdh_vectors.h, and the
// secret its agreement with collector key 0 gives: a known answer that the posix contract suite
// checks with OpenSSL (EcdhContract.KnownAnswersWithFixedPrivateKeys, "b*collector key 0"). The
// rest of the writer (deflate, TEA, the file format, the file calls) is the module's own code.
#include <cstring>

#include "hex.h"
#include "ecdh_vectors.h"
#include "platform/ecdh.h"
#include "platform/win32/cng_ecdh.h"

namespace nimbo::platform {

namespace {
bool cng_has_curve() { return win32::cng_curve_route(win32::cng_curve::secp256k1) != win32::cng_route::none; }
}  // namespace

bool ecdh_ephemeral_agree(const uint8_t peer_public[kEcdhPublicKeySize], uint8_t our_public[kEcdhPublicKeySize],
                          uint8_t secret[kEcdhSecretSize]) {
    if (cng_has_curve()) return win32::cng_ephemeral_agree(win32::cng_curve::secp256k1, peer_public, our_public, secret);
    namespace v = contract::ecdh_vectors;
    if (contract::to_hex(peer_public, kEcdhPublicKeySize) != v::kCollector0_pub) return false;
    const auto pub = contract::from_hex<kEcdhPublicKeySize>(v::kB_pub);
    const auto s = contract::from_hex<kEcdhSecretSize>(v::kB_collector0_secret);
    std::memcpy(our_public, pub.data(), pub.size());
    std::memcpy(secret, s.data(), s.size());
    return true;
}

bool ecdh_agree(const uint8_t private_key[kEcdhPrivateKeySize], const uint8_t peer_public[kEcdhPublicKeySize],
                uint8_t secret[kEcdhSecretSize]) {
    return win32::cng_agree(win32::cng_curve::secp256k1, private_key, peer_public, secret);
}

bool ecdh_public_key(const uint8_t private_key[kEcdhPrivateKeySize], uint8_t public_out[kEcdhPublicKeySize]) {
    return win32::cng_public_key(win32::cng_curve::secp256k1, private_key, public_out);
}

}  // namespace nimbo::platform
