// The log file format's pieces: TEA reduced to 16 cycles, the header and trailer layout, the
// build's collector keys, and one cipher stream read back through the reader.
#include "base/log_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/log_cipher_stream.h"
#include "log_reader.h"
#include "log_test_support.h"
#include "platform/ecdh.h"

namespace {

namespace lf = nimbo::diag::logfmt;

std::string hex(const uint8_t *p, size_t n) {
    static const char *d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) s += {d[p[i] >> 4], d[p[i] & 15]};
    return s;
}

std::vector<uint8_t> unhex(const std::string &h) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
    return out;
}

struct tea_case {
    std::string key, plain, cipher;
    int cycles;
};

TEST(tea, known_answers) {
    const tea_case cases[] = {
        // Full 32-cycle TEA on zeros: the published reference value (words 41ea3a0a 94baa940).
        {"00000000000000000000000000000000", "0000000000000000", "0a3aea4140a9ba94", 32},
        // The log format's 16 cycles; words are little-endian.
        {"00000000000000000000000000000000", "0000000000000000", "98f789a883802d18", 16},
        {"000102030405060708090a0b0c0d0e0f", "0001020304050607", "5197dfca3f652f37", 16},
        {"00112233445566778899aabbccddeeff", "0123456789abcdef", "3afb3c98496f9b22", 16},
        {"ffffffffffffffffffffffffffffffff", "ffffffffffffffff", "41796cb09ffe106d", 16},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key + " " + c.plain);
        auto key = unhex(c.key);
        auto block = unhex(c.plain);
        lf::tea_encipher(block.data(), key.data(), c.cycles);
        EXPECT_EQ(hex(block.data(), 8), c.cipher);
        lf::tea_decipher(block.data(), key.data(), c.cycles);
        EXPECT_EQ(hex(block.data(), 8), c.plain);
    }
}

TEST(log_format, header_and_trailer_layout) {
    lf::header_fields h;
    h.created = 0x6B1D4652;
    h.key_index = 2;
    for (size_t i = 0; i < 64; ++i) h.public_key[i] = static_cast<uint8_t>(i + 1);
    uint8_t b[lf::kHeaderSize];
    std::memset(b, 0xEE, sizeof(b));
    lf::write_header(h, b);
    EXPECT_EQ(hex(b, 20), "8696" "01" "01" "52461d6b" "00000000" "65000000" "02000000");
    EXPECT_EQ(0, std::memcmp(b + 20, h.public_key.data(), 64));
    for (size_t i = 84; i < 148; ++i) EXPECT_EQ(b[i], 0) << "byte " << i;
    EXPECT_EQ(hex(b + 148, 2), "a6b6");

    lf::header_fields back;
    ASSERT_TRUE(lf::parse_header(b, back));
    EXPECT_EQ(back.created, h.created);
    EXPECT_EQ(back.key_index, 2u);
    EXPECT_EQ(back.public_key, h.public_key);
    for (size_t at : {size_t(0), size_t(12), size_t(149)}) {
        uint8_t bad[lf::kHeaderSize];
        std::memcpy(bad, b, sizeof(bad));
        bad[at] ^= 0x40;
        EXPECT_FALSE(lf::parse_header(bad, back)) << "byte " << at;
    }

    uint8_t t[lf::kTrailerSize];
    lf::write_trailer(h.created, t);
    EXPECT_EQ(hex(t, 12), "8898" "52461d6b" "00000000" "a8b8");
    uint32_t created = 0;
    ASSERT_TRUE(lf::parse_trailer(t, created));
    EXPECT_EQ(created, h.created);
    t[11] = 0;
    EXPECT_FALSE(lf::parse_trailer(t, created));
}

TEST(log_format, collector_key_zero_belongs_to_the_development_private_key) {
    const auto priv = nimbo::test::dev_key();
    uint8_t pub[64];
    ASSERT_TRUE(nimbo::platform::ecdh_public_key(priv.data(), pub));
    std::array<uint8_t, 64> k0{};
    ASSERT_TRUE(lf::collector_public_key(0, k0));
    EXPECT_EQ(hex(pub, 64), hex(k0.data(), 64));
    std::array<uint8_t, 64> k{};
    EXPECT_TRUE(lf::collector_public_key(1, k));
    EXPECT_TRUE(lf::collector_public_key(2, k));
    EXPECT_FALSE(lf::collector_public_key(3, k));
}

TEST(log_cipher_stream, keeps_whole_blocks_until_final_and_reads_back) {
    nimbo::diag::log_cipher_stream s(0, 1700000000);
    ASSERT_TRUE(s.ready());
    std::string file(lf::kHeaderSize, '\0');
    s.header(reinterpret_cast<uint8_t *>(file.data()));

    const std::string p = "[2026-01-02 03:04:05.678][tid=1]";
    const std::string lines[] = {p + "a\r\n", p + "second line, longer than a block\r\n",
                                 p + "\xe6\x97\xa5\xe6\x9c\xac\r\n", p + "z\r\n"};
    size_t expect_compressed = 0;
    for (const auto &l : lines) {
        std::string out;
        const uint32_t before = s.segment_bytes();
        ASSERT_TRUE(s.process(l, false, out));
        EXPECT_EQ(out.size() % 8, 0u) << "only whole blocks leave the stream";
        expect_compressed += s.segment_bytes() - before;
        file += out;
    }
    std::string last;
    ASSERT_TRUE(s.process({}, true, last));
    file += last;
    const size_t body = file.size() - lf::kHeaderSize;
    EXPECT_EQ(body % 8, 0u);
    EXPECT_GE(body, expect_compressed);
    EXPECT_LT(body, expect_compressed + 8) << "the final call pads the tail to one block, no more";
    std::string t(lf::kTrailerSize, '\0');
    s.trailer(reinterpret_cast<uint8_t *>(t.data()));
    file += t;

    const auto fc = nimbo::logread::read_log(reinterpret_cast<const uint8_t *>(file.data()), file.size(),
                                             nimbo::test::dev_key());
    ASSERT_EQ(fc.segments.size(), 1u);
    EXPECT_TRUE(fc.clean());
    EXPECT_EQ(fc.segments[0].created, 1700000000u);
    EXPECT_EQ(fc.segments[0].lines,
              (std::vector<std::string>{p + "a", p + "second line, longer than a block", p + "\xe6\x97\xa5\xe6\x9c\xac", p + "z"}));
}

TEST(log_cipher_stream, not_ready_with_a_collector_key_off_the_curve) {
    std::array<uint8_t, 64> bad{};
    bad[0] = 1;
    nimbo::diag::log_cipher_stream s(bad, 0, 1);
    EXPECT_FALSE(s.ready());
    std::string out;
    EXPECT_FALSE(s.process("x\r\n", false, out));
    EXPECT_TRUE(out.empty());
    nimbo::diag::log_cipher_stream no_such_key(7, 1);
    EXPECT_FALSE(no_such_key.ready());
}

}  // namespace
