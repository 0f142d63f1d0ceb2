#include "platform/ecdh.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <cstring>
#include <memory>

namespace nimbo::platform {
namespace {

constexpr const char *kCurve = "secp256k1";

struct pkey_free { void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); } };
struct ctx_free { void operator()(EVP_PKEY_CTX *p) const { EVP_PKEY_CTX_free(p); } };
struct bn_free { void operator()(BIGNUM *p) const { BN_clear_free(p); } };
struct group_free { void operator()(EC_GROUP *p) const { EC_GROUP_free(p); } };
struct point_free { void operator()(EC_POINT *p) const { EC_POINT_free(p); } };
struct bld_free { void operator()(OSSL_PARAM_BLD *p) const { OSSL_PARAM_BLD_free(p); } };
struct params_free { void operator()(OSSL_PARAM *p) const { OSSL_PARAM_free(p); } };
using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_free>;
using ctx_ptr = std::unique_ptr<EVP_PKEY_CTX, ctx_free>;
using bn_ptr = std::unique_ptr<BIGNUM, bn_free>;

// Builds a key from OSSL parameters (public only, or a full pair).
pkey_ptr key_from_params(OSSL_PARAM *params, int selection) {
    ctx_ptr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0) return nullptr;
    EVP_PKEY *raw = nullptr;
    if (EVP_PKEY_fromdata(ctx.get(), &raw, selection, params) <= 0) return nullptr;
    return pkey_ptr(raw);
}

// A public key from X||Y; the point must lie on the curve.
pkey_ptr public_from_xy(const uint8_t xy[kEcdhPublicKeySize]) {
    uint8_t oct[1 + kEcdhPublicKeySize];
    oct[0] = 0x04;  // uncompressed point
    std::memcpy(oct + 1, xy, kEcdhPublicKeySize);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char *>(kCurve), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, oct, sizeof(oct)),
        OSSL_PARAM_construct_end(),
    };
    pkey_ptr key = key_from_params(params, EVP_PKEY_PUBLIC_KEY);
    if (!key) return nullptr;
    ctx_ptr check(EVP_PKEY_CTX_new(key.get(), nullptr));
    if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
    return key;
}

// Public point of scalar d, as the 65-byte uncompressed encoding; false when d is out of range.
bool point_of_scalar(const BIGNUM *d, uint8_t oct[1 + kEcdhPublicKeySize]) {
    std::unique_ptr<EC_GROUP, group_free> group(EC_GROUP_new_by_curve_name(NID_secp256k1));
    if (!group) return false;
    const BIGNUM *order = EC_GROUP_get0_order(group.get());
    if (BN_is_zero(d) || BN_is_negative(d) || BN_cmp(d, order) >= 0) return false;
    std::unique_ptr<EC_POINT, point_free> pt(EC_POINT_new(group.get()));
    if (!pt || EC_POINT_mul(group.get(), pt.get(), d, nullptr, nullptr, nullptr) != 1) return false;
    return EC_POINT_point2oct(group.get(), pt.get(), POINT_CONVERSION_UNCOMPRESSED, oct, 1 + kEcdhPublicKeySize,
                              nullptr) == 1 + kEcdhPublicKeySize;
}

pkey_ptr pair_from_private(const uint8_t priv[kEcdhPrivateKeySize]) {
    bn_ptr d(BN_bin2bn(priv, kEcdhPrivateKeySize, nullptr));
    uint8_t oct[1 + kEcdhPublicKeySize];
    if (!d || !point_of_scalar(d.get(), oct)) return nullptr;
    std::unique_ptr<OSSL_PARAM_BLD, bld_free> bld(OSSL_PARAM_BLD_new());
    if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, kCurve, 0) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) ||
        !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, oct, sizeof(oct)))
        return nullptr;
    std::unique_ptr<OSSL_PARAM, params_free> params(OSSL_PARAM_BLD_to_param(bld.get()));
    if (!params) return nullptr;
    return key_from_params(params.get(), EVP_PKEY_KEYPAIR);
}

bool export_xy(EVP_PKEY *key, uint8_t out[kEcdhPublicKeySize]) {
    BIGNUM *x = nullptr, *y = nullptr;
    const bool got = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X, &x) == 1 &&
                     EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, &y) == 1;
    bn_ptr xp(x), yp(y);
    return got && BN_bn2binpad(x, out, 32) == 32 && BN_bn2binpad(y, out + 32, 32) == 32;
}

bool derive(EVP_PKEY *ours, EVP_PKEY *peer, uint8_t secret[kEcdhSecretSize]) {
    ctx_ptr ctx(EVP_PKEY_CTX_new(ours, nullptr));
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_derive_set_peer(ctx.get(), peer) <= 0) return false;
    size_t len = 0;
    if (EVP_PKEY_derive(ctx.get(), nullptr, &len) <= 0 || len != kEcdhSecretSize) return false;
    // Plain ECDH output is the big-endian X coordinate of d * Q.
    return EVP_PKEY_derive(ctx.get(), secret, &len) > 0 && len == kEcdhSecretSize;
}

}  // namespace

bool ecdh_ephemeral_agree(const uint8_t peer_public[kEcdhPublicKeySize], uint8_t our_public[kEcdhPublicKeySize],
                          uint8_t secret[kEcdhSecretSize]) {
    if (!peer_public || !our_public || !secret) return false;
    pkey_ptr peer = public_from_xy(peer_public);
    if (!peer) return false;
    pkey_ptr ours(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", kCurve));
    if (!ours || !export_xy(ours.get(), our_public)) return false;
    return derive(ours.get(), peer.get(), secret);
}

bool ecdh_agree(const uint8_t private_key[kEcdhPrivateKeySize], const uint8_t peer_public[kEcdhPublicKeySize],
                uint8_t secret[kEcdhSecretSize]) {
    if (!private_key || !peer_public || !secret) return false;
    pkey_ptr peer = public_from_xy(peer_public);
    pkey_ptr ours = pair_from_private(private_key);
    return peer && ours && derive(ours.get(), peer.get(), secret);
}

bool ecdh_public_key(const uint8_t private_key[kEcdhPrivateKeySize], uint8_t public_out[kEcdhPublicKeySize]) {
    if (!private_key || !public_out) return false;
    bn_ptr d(BN_bin2bn(private_key, kEcdhPrivateKeySize, nullptr));
    uint8_t oct[1 + kEcdhPublicKeySize];
    if (!d || !point_of_scalar(d.get(), oct)) return false;
    std::memcpy(public_out, oct + 1, kEcdhPublicKeySize);
    return true;
}

}  // namespace nimbo::platform
