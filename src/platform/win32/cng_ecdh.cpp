// ECDH through CNG (see cng_ecdh.h). secp256k1 is opened as the generic "ECDH" algorithm with the
// curve name "secP256k1" (Windows 10 and later); where that is refused, with the curve given by
// its parameters (BCRYPT_ECC_PARAMETERS); where both are refused, every call fails (the caller
// sees false). P-256 also has its fixed algorithm "ECDH_P256". The agreed secret is
// BCryptDeriveKey's raw "TRUNCATE" output, which CNG returns little-endian: reversed, it is the
// big-endian X coordinate the posix backend returns.

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <vector>

#include "platform/win32/cng_ecdh.h"

#ifndef NT_SUCCESS
// Success and informational NTSTATUS values are non-negative, while warnings and errors have the
// top bit set, so only the first two pass.
#define NT_SUCCESS(s) (static_cast<NTSTATUS>(s) >= 0)
#endif

namespace nimbo::platform::win32 {
namespace {

// Names the mingw-w64 headers do not carry (bcrypt.h of the Windows 10 SDK).
const wchar_t kEcdhAlgorithm[] = L"ECDH";
// Property names for BCryptSetProperty on the generic "ECDH" provider; a curve name is passed with
// its terminating NUL counted in the byte size.
const wchar_t kEccCurveName[] = L"ECCCurveName";
const wchar_t kEccParameters[] = L"ECCParameters";
const wchar_t kCurveSecp256k1[] = L"secP256k1";
const wchar_t kCurveNistP256[] = L"nistP256";
const wchar_t kEcdhP256Algorithm[] = L"ECDH_P256";

// Bytes in one coordinate, one scalar or one agreed X for both curves; it is also cbKey in every
// key blob and the field and order lengths in the parameter header.
constexpr size_t kCoord = 32;

// Copied byte for byte to the front of the parameter blob, so its fields, their order and their
// ULONG width must stay exactly as they are.
struct ecc_parameter_header {  // BCRYPT_ECC_PARAMETER_HEADER
    ULONG version;             // 1
    ULONG curve_type;          // 1: short Weierstrass, prime field
    ULONG generation_alg;      // 0: none
    ULONG field_length;
    ULONG subgroup_order_length;
    ULONG cofactor_length;
    ULONG seed_length;
};

// Big-endian curve constants of kCoord bytes each; secp256k1_parameters copies the secp256k1 ones,
// and scalar_in_range compares private scalars against the two N arrays.
constexpr uint8_t kSecp256k1P[kCoord] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                         0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                         0xff, 0xff, 0xff, 0xff, 0xff, 0xfe, 0xff, 0xff, 0xfc, 0x2f};
constexpr uint8_t kSecp256k1N[kCoord] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                         0xff, 0xff, 0xff, 0xff, 0xfe, 0xba, 0xae, 0xdc, 0xe6, 0xaf, 0x48,
                                         0xa0, 0x3b, 0xbf, 0xd2, 0x5e, 0x8c, 0xd0, 0x36, 0x41, 0x41};
constexpr uint8_t kSecp256k1Gx[kCoord] = {0x79, 0xbe, 0x66, 0x7e, 0xf9, 0xdc, 0xbb, 0xac, 0x55, 0xa0, 0x62,
                                          0x95, 0xce, 0x87, 0x0b, 0x07, 0x02, 0x9b, 0xfc, 0xdb, 0x2d, 0xce,
                                          0x28, 0xd9, 0x59, 0xf2, 0x81, 0x5b, 0x16, 0xf8, 0x17, 0x98};
constexpr uint8_t kSecp256k1Gy[kCoord] = {0x48, 0x3a, 0xda, 0x77, 0x26, 0xa3, 0xc4, 0x65, 0x5d, 0xa4, 0xfb,
                                          0xfc, 0x0e, 0x11, 0x08, 0xa8, 0xfd, 0x17, 0xb4, 0x48, 0xa6, 0x85,
                                          0x54, 0x19, 0x9c, 0x47, 0xd0, 0x8f, 0xfb, 0x10, 0xd4, 0xb8};
constexpr uint8_t kP256N[kCoord] = {0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff,
                                    0xff, 0xff, 0xff, 0xff, 0xff, 0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17,
                                    0x9e, 0x84, 0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x51};

// Header, then six kCoord-byte fields (P, the coefficients zero and seven, Gx, Gy, N), then a
// one-byte cofactor: with a 28-byte header that is 28 + 192 + 1 = 221 bytes.
std::vector<uint8_t> secp256k1_parameters() {
    // cofactor_length 1 matches the single byte pushed at the end, and seed_length 0 means no seed
    // bytes follow it.
    ecc_parameter_header h{1, 1, 0, kCoord, kCoord, 1, 0};
    std::vector<uint8_t> blob(sizeof(h));
    std::memcpy(blob.data(), &h, sizeof(h));
    const uint8_t zero[kCoord] = {};
    uint8_t seven[kCoord] = {};
    seven[kCoord - 1] = 7;
    // The cast gives all six elements one pointer type so the braced list deduces
    // std::initializer_list<const uint8_t *>; seven is the only non-const array.
    for (const uint8_t *part : {kSecp256k1P, zero, static_cast<const uint8_t *>(seven), kSecp256k1Gx, kSecp256k1Gy,
                                kSecp256k1N})
        blob.insert(blob.end(), part, part + kCoord);
    blob.push_back(1);  // cofactor
    return blob;
}

// An open provider for one curve, with the blob magics it takes.
struct provider {
    // Owned: the destructor closes it, and open_provider resets it to null whenever it closes it
    // early.
    BCRYPT_ALG_HANDLE alg = nullptr;
    // The generic magics fit the "ECDH" algorithm with a curve property set; only the
    // fixed-algorithm route replaces them.
    ULONG public_magic = BCRYPT_ECDH_PUBLIC_GENERIC_MAGIC;
    ULONG private_magic = BCRYPT_ECDH_PRIVATE_GENERIC_MAGIC;
    // Stays none unless open_provider succeeds.
    cng_route route = cng_route::none;
    provider() = default;
    // Not copyable, so exactly one object closes each handle.
    provider(const provider &) = delete;
    provider &operator=(const provider &) = delete;
    ~provider() {
        if (alg) ::BCryptCloseAlgorithmProvider(alg, 0);
    }
};

// BCryptSetProperty takes a non-const PUCHAR and a ULONG size, hence the const_cast and the
// narrowing; the value is only read.
bool set_property(BCRYPT_ALG_HANDLE alg, const wchar_t *name, const void *value, size_t size) {
    return NT_SUCCESS(::BCryptSetProperty(alg, name, static_cast<PUCHAR>(const_cast<void *>(value)),
                                          static_cast<ULONG>(size), 0));
}

// Opens the provider for `curve` on the first route the system takes.
bool open_provider(cng_curve curve, provider &p) {
    // Routes are tried in order: generic algorithm with the curve's name, then (secp256k1 only)
    // explicit parameters, then (P-256 only) the fixed algorithm; the first success sets p.route.
    const wchar_t *name = curve == cng_curve::secp256k1 ? kCurveSecp256k1 : kCurveNistP256;
    if (NT_SUCCESS(::BCryptOpenAlgorithmProvider(&p.alg, kEcdhAlgorithm, nullptr, 0))) {
        // The size counts the terminator: "secP256k1" is 9 characters plus NUL, 10 wchar_t, 20
        // bytes with Windows' 2-byte wchar_t.
        if (set_property(p.alg, kEccCurveName, name, (std::wcslen(name) + 1) * sizeof(wchar_t))) {
            p.route = cng_route::named_curve;
            return true;
        }
        if (curve == cng_curve::secp256k1) {
            const std::vector<uint8_t> params = secp256k1_parameters();
            if (set_property(p.alg, kEccParameters, params.data(), params.size())) {
                p.route = cng_route::explicit_parameters;
                return true;
            }
        }
        ::BCryptCloseAlgorithmProvider(p.alg, 0);
        // Cleared so the destructor does not close it again and the fixed-algorithm attempt can
        // store a fresh handle.
        p.alg = nullptr;
    }
    // The fixed algorithm carries its curve itself, so no property is set, but its key blobs need
    // the P-256 specific magics.
    if (curve == cng_curve::nist_p256 && NT_SUCCESS(::BCryptOpenAlgorithmProvider(&p.alg, kEcdhP256Algorithm, nullptr, 0))) {
        p.public_magic = BCRYPT_ECDH_PUBLIC_P256_MAGIC;
        p.private_magic = BCRYPT_ECDH_PRIVATE_P256_MAGIC;
        p.route = cng_route::fixed_algorithm;
        return true;
    }
    return false;
}

// Owns one CNG key handle and destroys it on scope exit; not copyable, so it is destroyed once.
struct key {
    BCRYPT_KEY_HANDLE h = nullptr;
    key() = default;
    key(const key &) = delete;
    key &operator=(const key &) = delete;
    ~key() {
        if (h) ::BCryptDestroyKey(h);
    }
};

// Builds the BCRYPT_ECCKEY_BLOB header (magic, cbKey = kCoord) followed by the peer's X and Y as
// given; CNG decides whether the point is accepted, and a refusal returns false.
bool import_public(const provider &p, const uint8_t xy[kEcdhPublicKeySize], key &out) {
    uint8_t blob[sizeof(BCRYPT_ECCKEY_BLOB) + kEcdhPublicKeySize];
    BCRYPT_ECCKEY_BLOB head{p.public_magic, kCoord};
    std::memcpy(blob, &head, sizeof(head));
    std::memcpy(blob + sizeof(head), xy, kEcdhPublicKeySize);
    return NT_SUCCESS(::BCryptImportKeyPair(p.alg, nullptr, BCRYPT_ECCPUBLIC_BLOB, &out.h, blob, sizeof(blob), 0));
}

// 1 <= d < n, big-endian.
bool scalar_in_range(cng_curve curve, const uint8_t d[kEcdhPrivateKeySize]) {
    const uint8_t *n = curve == cng_curve::secp256k1 ? kSecp256k1N : kP256N;
    const bool zero = std::all_of(d, d + kEcdhPrivateKeySize, [](uint8_t b) { return b == 0; });
    // On equal-length unsigned byte arrays lexicographic order is big-endian numeric order: d
    // equal to n compares not-less and is refused, while n with its last byte lowered by one is
    // accepted.
    return !zero && std::lexicographical_compare(d, d + kEcdhPrivateKeySize, n, n + kCoord);
}

// A private key from its scalar alone: the blob's public X and Y are left zero, and CNG derives
// the public point on import.
bool import_private(const provider &p, cng_curve curve, const uint8_t d[kEcdhPrivateKeySize], key &out) {
    // Zero and scalars at or above the order are refused here, before CNG sees them, so every
    // route refuses the same scalars.
    if (!scalar_in_range(curve, d)) return false;
    // Layout is header, X, Y, then d, which is why d is copied past kEcdhPublicKeySize bytes.
    uint8_t blob[sizeof(BCRYPT_ECCKEY_BLOB) + kEcdhPublicKeySize + kEcdhPrivateKeySize] = {};
    BCRYPT_ECCKEY_BLOB head{p.private_magic, kCoord};
    std::memcpy(blob, &head, sizeof(head));
    std::memcpy(blob + sizeof(head) + kEcdhPublicKeySize, d, kEcdhPrivateKeySize);
    const bool ok =
        NT_SUCCESS(::BCryptImportKeyPair(p.alg, nullptr, BCRYPT_ECCPRIVATE_BLOB, &out.h, blob, sizeof(blob), 0));
    // Wipes the stack copy of the scalar on success and failure alike; SecureZeroMemory is not
    // removed by the optimiser.
    SecureZeroMemory(blob, sizeof(blob));
    return ok;
}

bool export_public(BCRYPT_KEY_HANDLE k, uint8_t xy[kEcdhPublicKeySize]) {
    uint8_t blob[sizeof(BCRYPT_ECCKEY_BLOB) + kEcdhPublicKeySize];
    ULONG len = 0;
    // Any exported length other than header plus X and Y, such as a key of another size, counts as
    // failure instead of copying a partial point.
    if (!NT_SUCCESS(::BCryptExportKey(k, nullptr, BCRYPT_ECCPUBLIC_BLOB, blob, sizeof(blob), &len, 0)) ||
        len != sizeof(blob))
        return false;
    std::memcpy(xy, blob + sizeof(BCRYPT_ECCKEY_BLOB), kEcdhPublicKeySize);
    return true;
}

bool derive(BCRYPT_KEY_HANDLE ours, BCRYPT_KEY_HANDLE peer, uint8_t secret[kEcdhSecretSize]) {
    BCRYPT_SECRET_HANDLE s = nullptr;
    if (!NT_SUCCESS(::BCryptSecretAgreement(ours, peer, &s, 0))) return false;
    ULONG len = 0;
    // BCRYPT_KDF_RAW_SECRET returns the shared X without hashing; anything but exactly
    // kEcdhSecretSize bytes counts as failure.
    const bool ok = NT_SUCCESS(::BCryptDeriveKey(s, BCRYPT_KDF_RAW_SECRET, nullptr, secret, kEcdhSecretSize, &len, 0)) &&
                    len == kEcdhSecretSize;
    ::BCryptDestroySecret(s);
    // The secret handle is destroyed before this check, so it is released on both paths.
    if (!ok) return false;
    std::reverse(secret, secret + kEcdhSecretSize);  // little-endian X -> big-endian X
    return true;
}

}  // namespace

// Opens a provider only to learn which route the system takes; it is closed again when p leaves
// scope.
cng_route cng_curve_route(cng_curve curve) {
    provider p;
    return open_provider(curve, p) ? p.route : cng_route::none;
}

bool cng_ephemeral_agree(cng_curve curve, const uint8_t peer_public[kEcdhPublicKeySize],
                         uint8_t our_public[kEcdhPublicKeySize], uint8_t secret[kEcdhSecretSize]) {
    // Null buffers fail at once, without touching CNG.
    if (!peer_public || !our_public || !secret) return false;
    provider p;
    key peer, ours;
    // The peer's key is imported before ours is generated, so a point CNG refuses costs no key
    // generation.
    if (!open_provider(curve, p) || !import_public(p, peer_public, peer)) return false;
    // 256 is the key size in bits; the pair must be finalised before it can be exported or used in
    // agreement.
    if (!NT_SUCCESS(::BCryptGenerateKeyPair(p.alg, &ours.h, 256, 0)) || !NT_SUCCESS(::BCryptFinalizeKeyPair(ours.h, 0)))
        return false;
    // our_public is written before derivation, so it may already hold our point when derivation
    // fails and false is returned.
    return export_public(ours.h, our_public) && derive(ours.h, peer.h, secret);
}

bool cng_agree(cng_curve curve, const uint8_t private_key[kEcdhPrivateKeySize],
               const uint8_t peer_public[kEcdhPublicKeySize], uint8_t secret[kEcdhSecretSize]) {
    if (!private_key || !peer_public || !secret) return false;
    provider p;
    key peer, ours;
    // Each step runs only if the previous one succeeded; an out-of-range scalar fails in
    // import_private after the peer's key is already imported.
    return open_provider(curve, p) && import_public(p, peer_public, peer) && import_private(p, curve, private_key, ours) &&
           derive(ours.h, peer.h, secret);
}

bool cng_public_key(cng_curve curve, const uint8_t private_key[kEcdhPrivateKeySize],
                    uint8_t public_out[kEcdhPublicKeySize]) {
    if (!private_key || !public_out) return false;
    provider p;
    key ours;
    // The public point comes from importing the bare scalar, letting CNG compute X and Y, and
    // exporting them.
    return open_provider(curve, p) && import_private(p, curve, private_key, ours) && export_public(ours.h, public_out);
}

}  // namespace nimbo::platform::win32

