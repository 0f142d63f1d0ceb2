// The log reader's code on sound and on damaged files: it reports each problem with its place,
// goes on with the next segment, and never reads outside the data.
#include "log_reader.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "base/log_cipher_stream.h"
#include "base/log_format.h"
#include "log_test_support.h"

namespace {

namespace lf = nimbo::diag::logfmt;
using nimbo::logread::read_log;

// One closed segment holding `lines`, as the sink writes it.
std::vector<uint8_t> segment(const std::vector<std::string> &lines, uint32_t created) {
    nimbo::diag::log_cipher_stream s(0, created);
    EXPECT_TRUE(s.ready());
    std::string out(lf::kHeaderSize, '\0');
    s.header(reinterpret_cast<uint8_t *>(out.data()));
    for (const auto &l : lines) EXPECT_TRUE(s.process(l + "\r\n", false, out));
    EXPECT_TRUE(s.process({}, true, out));
    const size_t at = out.size();
    out.resize(at + lf::kTrailerSize);
    s.trailer(reinterpret_cast<uint8_t *>(out.data() + at));
    return std::vector<uint8_t>(out.begin(), out.end());
}

std::vector<std::string> numbered(const char *tag, int n) {
    std::vector<std::string> v;
    for (int i = 0; i < n; ++i) v.push_back("[2026-01-02 03:04:05.678][tid=42][INFO][r.cpp:1] " + std::string(tag) + " line " + std::to_string(i));
    return v;
}

bool any_contains(const std::vector<std::string> &v, const std::string &needle) {
    for (const auto &s : v)
        if (s.find(needle) != std::string::npos) return true;
    return false;
}

struct two_segments {
    std::vector<std::string> a = numbered("a", 40), b = numbered("b", 40);
    std::vector<uint8_t> seg_a = segment(a, 1000), seg_b = segment(b, 2000);
    std::vector<uint8_t> file() const {
        std::vector<uint8_t> f = seg_a;
        f.insert(f.end(), seg_b.begin(), seg_b.end());
        return f;
    }
};

TEST(log_reader, damaged_files_are_reported_and_the_rest_is_read) {
    const two_segments t;
    const auto key = nimbo::test::dev_key();
    struct damage_case {
        const char *what;
        std::function<std::vector<uint8_t>()> make;
        bool a_intact, b_intact;  // segment's lines all recovered, no problem
        const char *problem;      // text of the expected report ("" any report)
    };
    const damage_case cases[] = {
        {"sound", [&] { return t.file(); }, true, true, nullptr},
        {"garbage before the first header",
         [&] {
             auto f = t.file();
             f.insert(f.begin(), 37, 0x5A);
             return f;
         },
         true, true, "37 bytes without a segment header skipped"},
        {"cut inside the second segment",
         [&] {
             auto f = t.file();
             f.resize(f.size() - 30);
             return f;
         },
         true, false, "no trailer: the file ends inside this segment"},
        {"cut inside the second header",
         [&] {
             auto f = t.file();
             f.resize(t.seg_a.size() + 100);
             return f;
         },
         true, false, "too few for a segment header"},
        {"a damaged byte in the first body",
         [&] {
             auto f = t.file();
             f[lf::kHeaderSize + 200] ^= 0x10;
             return f;
         },
         false, true, ""},  // inflate error, prefix-less garbage or a cut line: some report
        {"a byte missing from the first body",
         [&] {
             auto f = t.file();
             f.erase(f.begin() + lf::kHeaderSize + 64);
             return f;
         },
         false, true, "not a whole number of 8-byte blocks"},
        {"the first trailer damaged",
         [&] {
             auto f = t.file();
             f[t.seg_a.size() - 1] ^= 0xFF;
             return f;
         },
         false, true, "no trailer before the next segment header"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const auto f = c.make();
        const auto fc = read_log(f.data(), f.size(), key);
        std::vector<std::string> problems = fc.problems;
        bool a_ok = false, b_ok = false;
        for (const auto &s : fc.segments) {
            problems.insert(problems.end(), s.problems.begin(), s.problems.end());
            if (s.created == 1000) a_ok = s.closed && s.problems.empty() && s.lines == t.a;
            if (s.created == 2000) b_ok = s.closed && s.problems.empty() && s.lines == t.b;
        }
        EXPECT_EQ(a_ok, c.a_intact);
        EXPECT_EQ(b_ok, c.b_intact);
        if (c.problem) EXPECT_TRUE(any_contains(problems, c.problem)) << testing::PrintToString(problems);
        else EXPECT_TRUE(fc.clean()) << testing::PrintToString(problems);
    }
}

TEST(log_reader, a_wrong_key_yields_no_lines_and_a_clear_report) {
    const two_segments t;
    nimbo::logread::private_key other{};
    other[31] = 5;
    const auto f = t.file();
    const auto fc = read_log(f.data(), f.size(), other);
    ASSERT_EQ(fc.segments.size(), 2u);
    for (const auto &s : fc.segments) {
        EXPECT_TRUE(s.lines.empty());
        EXPECT_TRUE(any_contains(s.problems, "wrong key")) << testing::PrintToString(s.problems);
    }
}

TEST(log_reader, random_and_mutated_bytes_never_break_it) {
    const two_segments t;
    const auto key = nimbo::test::dev_key();
    std::mt19937 rng(11);
    for (int round = 0; round < 200; ++round) {
        std::vector<uint8_t> f = round % 2 ? t.file() : std::vector<uint8_t>(rng() % 2000);
        if (round % 2 == 0)
            for (auto &b : f) b = static_cast<uint8_t>(rng());
        else
            for (int k = 0; k < 1 + round % 7; ++k) f[rng() % f.size()] = static_cast<uint8_t>(rng());
        if (round % 5 == 0 && !f.empty()) f.resize(rng() % f.size());
        const auto fc = read_log(f.data(), f.size(), key);
        // The reader's account of the bytes stays inside the data and in order. (Deflate without
        // a checksum may turn damaged blocks into wrong text; that is the format's limit, and
        // the memory checks of the sanitizer builds watch the rest.)
        size_t end = 0;
        for (const auto &s : fc.segments) {
            EXPECT_GE(s.offset, end);
            end = s.offset + lf::kHeaderSize + s.body_bytes + (s.closed ? lf::kTrailerSize : 0);
            EXPECT_LE(end, f.size());
        }
        if (f.size() < lf::kHeaderSize) {
            EXPECT_TRUE(fc.segments.empty());
        }
    }
}

TEST(log_reader, key_files_in_hex_or_pem) {
    const std::string dir = NIMBO_TEST_KEY_DIR;
    nimbo::logread::private_key from_hex{}, from_pem{};
    std::string err;
    ASSERT_TRUE(nimbo::logread::load_private_key(dir + "/collector_dev_0.key", from_hex, err)) << err;
    ASSERT_TRUE(nimbo::logread::load_private_key(dir + "/collector_dev_0.pem", from_pem, err)) << err;
    EXPECT_EQ(from_hex, from_pem);

    struct bad_key {
        std::string text, error;
    };
    const bad_key cases[] = {
        {"# only a comment\n", "64 hex digits"},
        {std::string(63, 'a'), "64 hex digits"},
        {std::string(62, 'a') + "zz", "not a hex digit"},
        {std::string(64, '0'), "not a valid secp256k1 private scalar"},
        {"-----BEGIN PRIVATE KEY-----\nnot base64\n-----END PRIVATE KEY-----\n", "PEM"},
    };
    for (const auto &c : cases) {
        nimbo::logread::private_key k{};
        EXPECT_FALSE(nimbo::logread::parse_private_key(c.text, k, err));
        EXPECT_NE(err.find(c.error), std::string::npos) << err;
    }
    EXPECT_FALSE(nimbo::logread::load_private_key(dir + "/no-such.key", from_hex, err));
}

}  // namespace
