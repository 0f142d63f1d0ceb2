// ECDH on secp256k1 through the platform facility: known answers with fixed private keys, the
// ephemeral agreement seen from the other side, refusal of bad points and scalars. A backend
// whose system lacks the curve (B::ecdh_curve_available() false: CNG under Wine) must fail every
// call cleanly instead; that is what it is tested for there.
#include "platform/ecdh.h"

#include <array>
#include <string>

#include "contract_support.h"
#include "ecdh_vectors.h"

namespace p = nimbo::platform;
namespace v = contract::ecdh_vectors;
using contract::from_hex;

namespace {

std::string hex_of(const uint8_t *b, size_t n) { return contract::to_hex(b, n); }

template <typename B>
class EcdhContract : public ::testing::Test {
protected:
    void SetUp() override {
        if (!B::ecdh_curve_available()) GTEST_SKIP() << "the system has no secp256k1 (EcdhContract.Unavailable* run)";
    }
};
TYPED_TEST_SUITE(EcdhContract, contract::backends, contract::backend_names);

TYPED_TEST(EcdhContract, KnownAnswersWithFixedPrivateKeys) {
    struct agree_case {
        const char *name;
        std::string priv, peer, secret;
    } cases[] = {
        {"1*G is G", v::kOne, v::kG, v::kG.substr(0, 64)},
        {"2*G", v::kTwo, v::kG, v::k2G_x},
        {"a*B", v::kA_priv, v::kB_pub, v::kAB_secret},
        {"b*A", v::kB_priv, v::kA_pub, v::kAB_secret},
        {"b*collector key 0", v::kB_priv, v::kCollector0_pub, v::kB_collector0_secret},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto priv = from_hex<32>(c.priv);
        const auto peer = from_hex<64>(c.peer);
        uint8_t secret[32];
        ASSERT_TRUE(p::ecdh_agree(priv.data(), peer.data(), secret));
        EXPECT_EQ(hex_of(secret, 32), c.secret);
    }
}

TYPED_TEST(EcdhContract, PublicKeyOfFixedScalars) {
    const std::pair<std::string, std::string> cases[] = {{v::kOne, v::kG}, {v::kA_priv, v::kA_pub}, {v::kB_priv, v::kB_pub}};
    for (const auto &[priv, pub] : cases) {
        const auto d = from_hex<32>(priv);
        uint8_t out[64];
        ASSERT_TRUE(p::ecdh_public_key(d.data(), out));
        EXPECT_EQ(hex_of(out, 64), pub);
    }
}

TYPED_TEST(EcdhContract, EphemeralAgreementMatchesTheCollectorSide) {
    const auto collector_priv = from_hex<32>(v::kA_priv);
    const auto collector_pub = from_hex<64>(v::kA_pub);
    uint8_t ours1[64], ours2[64], s1[32], s2[32], back[32];
    ASSERT_TRUE(p::ecdh_ephemeral_agree(collector_pub.data(), ours1, s1));
    ASSERT_TRUE(p::ecdh_ephemeral_agree(collector_pub.data(), ours2, s2));
    EXPECT_NE(hex_of(ours1, 64), hex_of(ours2, 64)) << "each agreement uses a fresh key pair";
    ASSERT_TRUE(p::ecdh_agree(collector_priv.data(), ours1, back));
    EXPECT_EQ(hex_of(back, 32), hex_of(s1, 32));
    ASSERT_TRUE(p::ecdh_agree(collector_priv.data(), ours2, back));
    EXPECT_EQ(hex_of(back, 32), hex_of(s2, 32));
}

TYPED_TEST(EcdhContract, RefusesPointsOffTheCurveAndScalarsOutOfRange) {
    auto off_curve = from_hex<64>(v::kG);
    off_curve[63] ^= 1;
    const std::array<uint8_t, 64> zero_point{};
    const auto good_priv = from_hex<32>(v::kA_priv);
    uint8_t pub[64], secret[32];
    EXPECT_FALSE(p::ecdh_ephemeral_agree(off_curve.data(), pub, secret));
    EXPECT_FALSE(p::ecdh_ephemeral_agree(zero_point.data(), pub, secret));
    EXPECT_FALSE(p::ecdh_agree(good_priv.data(), off_curve.data(), secret));

    const auto peer = from_hex<64>(v::kB_pub);
    const std::string bad_scalars[] = {std::string(64, '0'), v::kOrder, std::string(64, 'f')};
    for (const auto &s : bad_scalars) {
        SCOPED_TRACE(s);
        const auto d = from_hex<32>(s);
        EXPECT_FALSE(p::ecdh_agree(d.data(), peer.data(), secret));
        EXPECT_FALSE(p::ecdh_public_key(d.data(), pub));
    }
}

// Where the system lacks the curve every call fails and says so, with valid inputs too: the log
// writer then opens no file rather than writing one nobody can read.
template <typename B>
class EcdhUnavailableContract : public ::testing::Test {
protected:
    void SetUp() override {
        if (B::ecdh_curve_available()) GTEST_SKIP() << "the system has secp256k1 (EcdhContract runs)";
    }
};
TYPED_TEST_SUITE(EcdhUnavailableContract, contract::backends, contract::backend_names);

TYPED_TEST(EcdhUnavailableContract, EveryCallFailsWithoutTheCurve) {
    const auto priv = from_hex<32>(v::kA_priv);
    const auto peer = from_hex<64>(v::kB_pub);
    uint8_t pub[64] = {}, secret[32] = {};
    EXPECT_FALSE(p::ecdh_agree(priv.data(), peer.data(), secret));
    EXPECT_FALSE(p::ecdh_public_key(priv.data(), pub));
    EXPECT_FALSE(p::ecdh_ephemeral_agree(peer.data(), pub, secret));
}

}  // namespace
