// The CNG agreement of the win32 backend on NIST P-256, a curve every CNG has: the same key
// import, agreement and little-endian-to-big-endian reversal that secp256k1 goes through, checked
// against a NIST CAVS known answer, so that the code path is proven where the system lacks
// secp256k1. Where the system cannot derive a secret at all (Debian's Wine 8 with GnuTLS 3.7:
// BCryptDeriveKey answers STATUS_INTERNAL_ERROR on every ECDH secret) the answers are skipped and
// only the refusals run.
#include <gtest/gtest.h>

#include "contract_support.h"
#include "platform/win32/cng_ecdh.h"

namespace w = nimbo::platform::win32;
using contract::from_hex;
using contract::to_hex;

namespace {

// NIST CAVS ECC CDH primitive, P-256, count 0.
const std::string kPeer =  // QCAVS
    "700c48f77f56584c5cc632ca65640db91b6bacce3a4df6b42ce7cc838833d287"
    "db71e509e3fd9b060ddb20ba5c51dcc5948d46fbf640dfe0441782cab85fa4ac";
const std::string kPriv = "7d7dc5f71eb29ddaf80d6214632eeae03d9058af1fb6d22ed80badb62bc1a534";  // dIUT
const std::string kPub =  // QIUT
    "ead218590119e8876b29146ff89ca61770c4edbbf97d38ce385ed281d8a6b230"
    "28af61281fd35e2fa7002523acc85a429cb06ee6648325389f59edfce1405141";
const std::string kShared = "46fc62106420ff012e54a434fbdd2d25ccc5852060561e68040dd7778997bd7b";  // ZIUT
const std::string kOrder = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";

// true when CNG derives an ECDH secret on P-256 at all.
bool derivation_works() {
    const auto peer = from_hex<64>(kPeer);
    uint8_t pub[64], secret[32];
    return w::cng_ephemeral_agree(w::cng_curve::nist_p256, peer.data(), pub, secret);
}

TEST(CngP256, KnownAnswerThroughTheImportAgreementAndReversal) {
    ASSERT_NE(w::cng_curve_route(w::cng_curve::nist_p256), w::cng_route::none);
    if (!derivation_works()) GTEST_SKIP() << "this CNG derives no ECDH secret (Wine 8 with GnuTLS 3.7)";
    const auto d = from_hex<32>(kPriv);
    const auto peer = from_hex<64>(kPeer);
    uint8_t secret[32] = {};
    ASSERT_TRUE(w::cng_agree(w::cng_curve::nist_p256, d.data(), peer.data(), secret));
    EXPECT_EQ(to_hex(secret, 32), kShared);
    uint8_t pub[64] = {};
    ASSERT_TRUE(w::cng_public_key(w::cng_curve::nist_p256, d.data(), pub)) << "the public point is derived on import";
    EXPECT_EQ(to_hex(pub, 64), kPub);
}

TEST(CngP256, EphemeralAgreementMatchesTheOtherSide) {
    if (!derivation_works()) GTEST_SKIP() << "this CNG derives no ECDH secret (Wine 8 with GnuTLS 3.7)";
    const auto d = from_hex<32>(kPriv);
    const auto mine = from_hex<64>(kPub);
    uint8_t eph[64], s1[32], back[32];
    ASSERT_TRUE(w::cng_ephemeral_agree(w::cng_curve::nist_p256, mine.data(), eph, s1));
    ASSERT_TRUE(w::cng_agree(w::cng_curve::nist_p256, d.data(), eph, back));
    EXPECT_EQ(to_hex(back, 32), to_hex(s1, 32));
}

TEST(CngP256, RefusesScalarsOutOfRangeAndPointsOffTheCurve) {
    const auto peer = from_hex<64>(kPeer);
    uint8_t secret[32], pub[64];
    for (const std::string &s : {std::string(64, '0'), kOrder, std::string(64, 'f')}) {
        SCOPED_TRACE(s);
        const auto d = from_hex<32>(s);
        EXPECT_FALSE(w::cng_agree(w::cng_curve::nist_p256, d.data(), peer.data(), secret));
        EXPECT_FALSE(w::cng_public_key(w::cng_curve::nist_p256, d.data(), pub));
    }
    auto off = peer;
    off[63] ^= 1;
    const auto d = from_hex<32>(kPriv);
    EXPECT_FALSE(w::cng_agree(w::cng_curve::nist_p256, d.data(), off.data(), secret));
    EXPECT_FALSE(w::cng_ephemeral_agree(w::cng_curve::nist_p256, off.data(), pub, secret));
}

// How secp256k1 was found is reported, so that a log of the run says which route a system took.
TEST(CngP256, Secp256k1RouteIsReported) {
    const w::cng_route r = w::cng_curve_route(w::cng_curve::secp256k1);
    const char *names[] = {"none", "named curve", "explicit parameters", "fixed algorithm"};
    RecordProperty("secp256k1_route", names[static_cast<int>(r)]);
    EXPECT_NE(r, w::cng_route::fixed_algorithm) << "no fixed-curve CNG algorithm exists for secp256k1";
}

}  // namespace
