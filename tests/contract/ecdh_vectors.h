// Known answers for ECDH on secp256k1 that every backend must reproduce, and which the log
// cross-check of the Windows build uses as its fixed ephemeral key (see log_cross_check.cpp).
// Points are X then Y, big-endian hex; secrets the big-endian X of the shared point.
#pragma once

#include <string>

namespace contract::ecdh_vectors {

inline const std::string kG =
    "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"
    "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8";
inline const std::string kA_priv = "1f2e3d4c5b6a79881f2e3d4c5b6a79881f2e3d4c5b6a79881f2e3d4c5b6a7988";
inline const std::string kA_pub =
    "085fe2ca7a5758957ea811bd8e743d9cee6bc20072f1470a888c43a1091a8e8b"
    "6c24b94641fa44c371b757127afcba3652e884413ada780be21d0585190deeac";
inline const std::string kB_priv = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
inline const std::string kB_pub =
    "4646ae5047316b4230d0086c8acec687f00b1cd9d1dc634f6cb358ac0a9a8fff"
    "fe77b4dd0a4bfb95851f3b7355c781dd60f8418fc8a65d14907aff47c903a559";
inline const std::string kOne = "0000000000000000000000000000000000000000000000000000000000000001";
inline const std::string kTwo = "0000000000000000000000000000000000000000000000000000000000000002";
inline const std::string kAB_secret = "f8e452088bab60e8472084d4299a56bd8f01c010b27f5e6c8e8ce00dc24709e1";
inline const std::string k2G_x = "c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5";
// The default build's log collector key 0 (tests/keys/collector_dev_0.key holds its private
// half), and the secret of the fixed ephemeral key B with it: what a log file written with B as
// its ephemeral key is enciphered with.
inline const std::string kCollector0_pub =
    "592e27b6fb749785e0bcfce6426d91840087f8d100a43a9ae080446340a07102"
    "397a600e28d025c51974873c17ec262829ffbd206f2b0ca6e687b42932a47b91";
inline const std::string kB_collector0_secret = "9d36c3cf970d0230d470783d23519e397c5d3aba9fd6b627ad92f9a5e65964aa";
// The group order n: no private scalar may reach it.
inline const std::string kOrder = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";

}  // namespace contract::ecdh_vectors
