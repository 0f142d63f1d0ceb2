// Elliptic-curve Diffie-Hellman on secp256k1 (CNG on Windows, OpenSSL libcrypto on posix).
//
// Points travel as 64 bytes: X then Y, 32 bytes each, big-endian. The agreed secret is the
// big-endian X coordinate of the shared point (32 bytes) — what CNG's raw "TRUNCATE" derivation
// gives once its little-endian output is reversed. Any thread; no shared state.
#pragma once
#include <cstddef>
#include <cstdint>

namespace nimbo::platform {

constexpr size_t kEcdhPublicKeySize = 64;
constexpr size_t kEcdhPrivateKeySize = 32;
constexpr size_t kEcdhSecretSize = 32;

// Generates an ephemeral key pair, writes its public point to `our_public`, agrees with
// `peer_public` and writes the secret. The private half never leaves this call. false on any
// failure (a peer point not on the curve included); the outputs are then unspecified.
bool ecdh_ephemeral_agree(const uint8_t peer_public[kEcdhPublicKeySize], uint8_t our_public[kEcdhPublicKeySize],
                          uint8_t secret[kEcdhSecretSize]);

// The same agreement from a known private scalar (big-endian, 1 <= d < n): the reader's side of
// a log file, and known-answer checks.
bool ecdh_agree(const uint8_t private_key[kEcdhPrivateKeySize], const uint8_t peer_public[kEcdhPublicKeySize],
                uint8_t secret[kEcdhSecretSize]);

// The public point of a private scalar.
bool ecdh_public_key(const uint8_t private_key[kEcdhPrivateKeySize], uint8_t public_out[kEcdhPublicKeySize]);

}  // namespace nimbo::platform
