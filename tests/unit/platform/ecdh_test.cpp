// ECDH on secp256k1 through the platform facility: known answers with fixed private keys, the
// ephemeral agreement seen from the other side, and refusal of bad points and scalars.
#include "platform/ecdh.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace {

using nimbo::platform::ecdh_agree;
using nimbo::platform::ecdh_ephemeral_agree;
using nimbo::platform::ecdh_public_key;

// Turns 2*N hex digits into N bytes, two digits per byte in order; a string of the wrong length is
// reported as a test failure.
template <size_t N>
std::array<uint8_t, N> hex(const std::string &h) {
    std::array<uint8_t, N> out{};
    EXPECT_EQ(h.size(), 2 * N);
    for (size_t i = 0; i < N; ++i) out[i] = static_cast<uint8_t>(std::stoul(h.substr(2 * i, 2), nullptr, 16));
    return out;
}

// Writes each byte as two lowercase hex digits, high nibble first, so results compare as strings
// against the constants.
template <size_t N>
std::string to_hex(const uint8_t (&b)[N]) {
    static const char *d = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) s += {d[c >> 4], d[c & 15]};
    return s;
}

// A 64-byte point is X followed by Y, 32 bytes each; the cases use this one as G, so 1*G must give
// back its first 64 hex digits.
const std::string kG =
    "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"
    "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8";
// Two fixed scalars, each with its public point, so that a*B and b*A can be checked to give the
// same secret.
const std::string kA_priv = "1f2e3d4c5b6a79881f2e3d4c5b6a79881f2e3d4c5b6a79881f2e3d4c5b6a7988";
const std::string kA_pub =
    "085fe2ca7a5758957ea811bd8e743d9cee6bc20072f1470a888c43a1091a8e8b"
    "6c24b94641fa44c371b757127afcba3652e884413ada780be21d0585190deeac";
const std::string kB_priv = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kB_pub =
    "4646ae5047316b4230d0086c8acec687f00b1cd9d1dc634f6cb358ac0a9a8fff"
    "fe77b4dd0a4bfb95851f3b7355c781dd60f8418fc8a65d14907aff47c903a559";
// The scalars 1 and 2 as 32-byte big-endian values.
const std::string kOne = "0000000000000000000000000000000000000000000000000000000000000001";
const std::string kTwo = "0000000000000000000000000000000000000000000000000000000000000002";

struct agree_case {
    const char *name;
    std::string priv, peer, secret;  // secret: big-endian X of priv * peer
};

// The first two cases multiply G by known small scalars; the last two run the exchange from both
// sides and must meet on the same secret.
TEST(ecdh, known_answers_with_fixed_private_keys) {
    const agree_case cases[] = {
        {"1*G is G", kOne, kG, kG.substr(0, 64)},
        {"2*G", kTwo, kG, "c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5"},
        {"a*B", kA_priv, kB_pub, "f8e452088bab60e8472084d4299a56bd8f01c010b27f5e6c8e8ce00dc24709e1"},
        {"b*A", kB_priv, kA_pub, "f8e452088bab60e8472084d4299a56bd8f01c010b27f5e6c8e8ce00dc24709e1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto priv = hex<32>(c.priv);
        const auto peer = hex<64>(c.peer);
        uint8_t secret[32];
        ASSERT_TRUE(ecdh_agree(priv.data(), peer.data(), secret));
        EXPECT_EQ(to_hex(secret), c.secret);
    }
}

// Derivation must reproduce the same points the agreement cases use, starting with 1 giving G.
TEST(ecdh, public_key_of_fixed_scalars) {
    const std::pair<std::string, std::string> cases[] = {{kOne, kG}, {kA_priv, kA_pub}, {kB_priv, kB_pub}};
    for (const auto &[priv, pub] : cases) {
        const auto d = hex<32>(priv);
        uint8_t out[64];
        ASSERT_TRUE(ecdh_public_key(d.data(), out));
        EXPECT_EQ(to_hex(out), pub);
    }
}

// Plays the collector: each ephemeral call makes its own key pair, returns its public point in
// ours and the secret in s, and the collector's private key applied to that point must give the
// same secret.
TEST(ecdh, ephemeral_agreement_matches_the_collector_side) {
    const auto collector_priv = hex<32>(kA_priv);
    const auto collector_pub = hex<64>(kA_pub);
    uint8_t ours1[64], ours2[64], s1[32], s2[32], back[32];
    ASSERT_TRUE(ecdh_ephemeral_agree(collector_pub.data(), ours1, s1));
    ASSERT_TRUE(ecdh_ephemeral_agree(collector_pub.data(), ours2, s2));
    EXPECT_NE(to_hex(ours1), to_hex(ours2)) << "each agreement uses a fresh key pair";
    ASSERT_TRUE(ecdh_agree(collector_priv.data(), ours1, back));
    EXPECT_EQ(to_hex(back), to_hex(s1));
    ASSERT_TRUE(ecdh_agree(collector_priv.data(), ours2, back));
    EXPECT_EQ(to_hex(back), to_hex(s2));
}

TEST(ecdh, refuses_points_off_the_curve_and_scalars_out_of_range) {
    auto off_curve = hex<64>(kG);
    // Flipping the lowest bit of Y leaves a point that both agreement functions must refuse as off
    // the curve.
    off_curve[63] ^= 1;
    const std::array<uint8_t, 64> zero_point{};
    const auto good_priv = hex<32>(kA_priv);
    uint8_t pub[64], secret[32];
    EXPECT_FALSE(ecdh_ephemeral_agree(off_curve.data(), pub, secret));
    EXPECT_FALSE(ecdh_ephemeral_agree(zero_point.data(), pub, secret));
    EXPECT_FALSE(ecdh_agree(good_priv.data(), off_curve.data(), secret));

    const auto peer = hex<64>(kB_pub);
    const std::string bad_scalars[] = {
        std::string(64, '0'),                                                   // zero
        "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141",     // the group order n
        std::string(64, 'f'),                                                   // above n
    };
    // Each scalar must be refused both for agreement and for public key derivation, with no output
    // accepted.
    for (const auto &s : bad_scalars) {
        SCOPED_TRACE(s);
        const auto d = hex<32>(s);
        EXPECT_FALSE(ecdh_agree(d.data(), peer.data(), secret));
        EXPECT_FALSE(ecdh_public_key(d.data(), pub));
    }
}

}  // namespace
