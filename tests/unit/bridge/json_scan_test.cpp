// The page bridge's text scanner: top-level and loose lookups, string decoding and escaping, the
// number rules of the loose fields, and bounds on truncated input.
#include "bridge/json_scan.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

using namespace reder::bridge;
using std::nullopt;
using std::optional;
using std::string;

namespace {

// One row of the ReadJsonMember table. The name becomes the generated test name through the lambda
// at the end of INSTANTIATE_TEST_SUITE_P.
struct member_case {
    const char *name;
    string text;
    const char *key;
    optional<string> raw;  // expected raw value text, nullopt = not found
};

// Lets gtest print only the case name in failure messages instead of dumping the struct.
void PrintTo(const member_case &c, std::ostream *os) { *os << c.name; }

class ReadJsonMemberTest : public testing::TestWithParam<member_case> {};

// Checks both the single-key lookup and the multi-key walk against the same row, so the two cannot
// drift apart.
TEST_P(ReadJsonMemberTest, FindsTheRawTopLevelValue) {
    const auto &c = GetParam();
    const auto got = ReadJsonMember(c.text, c.key);
    ASSERT_EQ(got.has_value(), c.raw.has_value()) << c.text;
    if (got) {
        EXPECT_EQ(string(*got), *c.raw);
        // The result is a view into the text.
        EXPECT_GE(got->data(), c.text.data());
        EXPECT_LE(got->data() + got->size(), c.text.data() + c.text.size());
    }
    // Several keys in one walk find exactly what single lookups find.
    const std::string_view keys[] = {"zzz", c.key, "type", "body"};
    optional<std::string_view> values[4];
    ReadJsonMembers(c.text, keys, values);
    for (size_t k = 0; k < 4; ++k) EXPECT_EQ(values[k], ReadJsonMember(c.text, keys[k])) << keys[k];
    EXPECT_EQ(values[1].has_value(), c.raw.has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadJsonMemberTest,
    testing::Values(
        member_case{"string", R"({"type":"nimbo-ping"})", "type", R"("nimbo-ping")"},
        member_case{"white_space_everywhere", " \r\n\t{ \"a\" : 1 ,\n \"type\"\t:\t\"x\" }", "type", R"("x")"},
        member_case{"number_ends_at_comma", R"({"n":-12.5e3,"b":2})", "n", "-12.5e3"},
        member_case{"literal_ends_at_brace", R"({"ok":true})", "ok", "true"},
        member_case{"literal_ends_at_space", R"({"ok":null   })", "ok", "null"},
        member_case{"literal_runs_to_end_of_truncated_text", R"({"n":123)", "n", "123"},
        member_case{"object_value", R"({"body":{"a":[1,{"b":"}"}],"c":"]"},"x":1})", "body",
                    R"({"a":[1,{"b":"}"}],"c":"]"})"},
        member_case{"array_value", R"({"a":[[],[{}]] ,"b":0})", "a", "[[],[{}]]"},
        member_case{"brackets_counted_without_pairing", R"({"body":{"a":[}],"x":1})", "body", R"({"a":[}])"},
        member_case{"escaped_quote_in_string_value", R"({"s":"a\"b","t":"c"})", "t", R"("c")"},
        member_case{"escaped_backslash_before_quote", R"({"s":"a\\","t":"c"})", "t", R"("c")"},
        member_case{"nested_key_never_counts", R"({"body":{"cmd":"x"}})", "cmd", nullopt},
        member_case{"nested_key_before_top_level", R"({"body":{"cmd":"inner"},"cmd":"outer"})", "cmd",
                    R"("outer")"},
        member_case{"first_of_duplicates", R"({"cmd":"first","cmd":"second"})", "cmd", R"("first")"},
        member_case{"key_compared_undecoded", R"({"ty\u0070e":"x"})", "type", nullopt},
        member_case{"key_prefix_is_not_key", R"({"types":"x","typ":"y"})", "type", nullopt},
        member_case{"not_an_object", R"(["type","x"])", "type", nullopt},
        member_case{"bare_string", R"("type")", "type", nullopt},
        member_case{"empty_text", "", "type", nullopt},
        member_case{"empty_object", "{}", "type", nullopt},
        member_case{"missing_colon", R"({"type" "x"})", "type", nullopt},
        member_case{"missing_comma_stops_walk", R"({"a":1 "type":"x"})", "type", nullopt},
        member_case{"unquoted_key_stops_walk", R"({a:1,"type":"x"})", "type", nullopt},
        member_case{"empty_literal_value", R"({"type":,"x":1})", "type", nullopt},
        member_case{"unterminated_string_value", R"({"type":"abc)", "type", nullopt},
        member_case{"unterminated_object_value", R"({"body":{"a":1)", "body", nullopt},
        member_case{"string_ending_in_backslash", "{\"type\":\"abc\\", "type", nullopt},
        member_case{"walk_passes_earlier_members", R"({"a":"}","b":[1,2],"c":{"d":"e"},"type":"t"})", "type",
                    R"("t")"}),
    [](const auto &info) { return string(info.param.name); });

// One row for FindJsonValue. Since that function returns a position, the row holds the suffix of
// the text that starts there.
struct loose_case {
    const char *name;
    string text;
    const char *key;
    optional<string> value_from;  // text from the returned position on; nullopt = not found
};

void PrintTo(const loose_case &c, std::ostream *os) { *os << c.name; }

class FindJsonValueTest : public testing::TestWithParam<loose_case> {};

// The loose lookup matches a quoted key at any depth unless a colon comes before it, which would
// make it a value. The position it returns skips the colon, any further colons and any white
// space: "colons_and_spaces_skipped" lands on 7.
TEST_P(FindJsonValueTest, FindsTheLooseValue) {
    const auto &c = GetParam();
    const auto pos = FindJsonValue(c.text, c.key);
    ASSERT_EQ(pos.has_value(), c.value_from.has_value()) << c.text;
    if (pos) {
        // The position may equal the text size ("nothing_after_key" expects an empty suffix),
        // which substr accepts.
        ASSERT_LE(*pos, c.text.size());
        EXPECT_EQ(c.text.substr(*pos), *c.value_from);
    }
}

// In "value_position_quoted_key_skipped" the first "text" follows a colon, so it is a value and is
// passed over; the second one is a key. An escaped key inside a string value, a key with no
// closing quote and a longer key such as "texts" are all not found.
INSTANTIATE_TEST_SUITE_P(
    Cases, FindJsonValueTest,
    testing::Values(
        loose_case{"top_level", R"({"page_ms":15})", "page_ms", "15}"},
        loose_case{"nested_counts", R"({"body":{"enabled":false}})", "enabled", "false}}"},
        loose_case{"after_comma", R"({"a":1, "text":"x"})", "text", R"("x"})"},
        loose_case{"colons_and_spaces_skipped", "{\"v\" : :\t 7}", "v", "7}"},
        loose_case{"starts_the_text", R"("text":"x")", "text", R"("x")"},
        loose_case{"value_position_quoted_key_skipped", R"({"a":"text","text":"y"})", "text", R"("y"})"},
        loose_case{"preceded_by_colon_is_a_value", R"({"a":"text"})", "text", nullopt},
        loose_case{"escaped_key_inside_string", R"({"a":"\"text\":1"})", "text", nullopt},
        loose_case{"nothing_after_key", R"({"text")", "text", ""},
        loose_case{"key_at_very_end_without_quote", R"({"tex)", "text", nullopt},
        loose_case{"prefix_is_not_key", R"({"texts":1})", "text", nullopt}),
    [](const auto &info) { return string(info.param.name); });

struct decode_case {
    const char *name;
    string text;
    optional<string> decoded;  // nullopt = failure
};

void PrintTo(const decode_case &c, std::ostream *os) { *os << c.name; }

class DecodeJsonStringTest : public testing::TestWithParam<decode_case> {};

TEST_P(DecodeJsonStringTest, Decodes) {
    const auto &c = GetParam();
    // out starts non-empty to show that a successful decode replaces its contents instead of
    // appending, and that a failure leaves it empty.
    string out = "stale";
    const bool ok = DecodeJsonString(c.text, 0, out);
    ASSERT_EQ(ok, c.decoded.has_value()) << c.text;
    if (ok)
        EXPECT_EQ(out, *c.decoded);
    else
        EXPECT_EQ(out, "");  // a failed field leaves nothing behind
    // The copy-free variant agrees.
    string storage;
    // The view-returning variant uses storage as its buffer. It must succeed and fail on the same
    // inputs and give the same bytes.
    const auto view = DecodeJsonStringView(c.text, storage);
    ASSERT_EQ(view.has_value(), ok);
    if (view) {
        EXPECT_EQ(string(*view), out);
    }
}

// Decoding stops at the first unescaped quote, so the cd after "ab" is ignored. Bad surrogates are
// not failures: a lone high surrogate, a lone low one, a high one followed by a non-low escape,
// and the first of two highs each become the same three-byte sequence. A valid pair becomes one
// four-byte sequence. Unknown escapes, bad or short hex, and a missing closing quote fail. Raw
// bytes, including invalid ones, are copied as they are.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeJsonStringTest,
    testing::Values(
        decode_case{"plain", R"("abc")", "abc"},
        decode_case{"stops_at_first_closing_quote", R"("ab"cd")", "ab"},
        decode_case{"simple_escapes", R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        decode_case{"u_escapes_both_cases", R"("\u0041\u00e9\u00E9\u4e2d")", "A\xC3\xA9\xC3\xA9\xE4\xB8\xAD"},
        decode_case{"u0000_is_a_nul_byte", R"("a\u0000b")", string("a\0b", 3)},
        decode_case{"surrogate_pair", R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        decode_case{"lone_high_surrogate", R"("\ud83dx")", "\xEF\xBF\xBDx"},
        decode_case{"lone_low_surrogate", R"("\ude00")", "\xEF\xBF\xBD"},
        decode_case{"high_then_non_low", R"("\ud83d\u0041")", "\xEF\xBF\xBD" "A"},
        decode_case{"two_highs", R"("\ud83d\ud83d\ude00")", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
        decode_case{"high_at_end", R"("\ud83d")", "\xEF\xBF\xBD"},
        decode_case{"raw_bytes_kept", "\"\xE4\xB8\xAD\xFF\x01\"", "\xE4\xB8\xAD\xFF\x01"},
        decode_case{"unknown_escape", R"("a\xb")", nullopt},
        decode_case{"bad_hex_digit", R"("\u12g4")", nullopt},
        decode_case{"short_hex", R"("\u12")", nullopt},
        decode_case{"no_closing_quote", R"("abc)", nullopt},
        decode_case{"ends_in_backslash", "\"abc\\", nullopt},
        decode_case{"not_a_string", "abc", nullopt},
        decode_case{"empty", "", nullopt}),
    [](const auto &info) { return string(info.param.name); });

// In {"a":"x\ty"} the opening quote of the value sits at index 5: { is 0, " is 1, a is 2, " is 3,
// : is 4. The JSON escape \t decodes to a tab byte.
TEST(DecodeJsonString, StartsAtTheGivenPositionAndRejectsPositionsOutside) {
    const string t = R"({"a":"x\ty"})";
    string out;
    EXPECT_TRUE(DecodeJsonString(t, 5, out));
    EXPECT_EQ(out, "x\ty");
    // Start positions at or past the end fail without reading anything.
    EXPECT_FALSE(DecodeJsonString(t, t.size(), out));
    EXPECT_FALSE(DecodeJsonString(t, t.size() + 10, out));
}

TEST(EscapeJsonString, EscapesQuotesBackslashAndControlBytesOnly) {
    const struct {
        string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"\b\t\n\f\r\"\\", R"(\b\t\n\f\r\"\\)"},
        {string("\x00\x01\x1f\x7f", 4), "\\u0000\\u0001\\u001f\x7f"},
        {"/", "/"},
        {"\xE4\xB8\xAD\xF0\x9F\x98\x80\xFF", "\xE4\xB8\xAD\xF0\x9F\x98\x80\xFF"},
        {"", ""},
    };
    for (const auto &c : cases) EXPECT_EQ(EscapeJsonString(c.in), c.out);
}

TEST(EscapeJsonString, DecodingTheEscapedTextGivesItBack) {
    string all;
    // The string holds every byte value from 0 to 255 exactly once.
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    string out;
    string quoted = "\"";
    quoted += EscapeJsonString(all);
    quoted += '"';
    ASSERT_TRUE(DecodeJsonString(quoted, 0, out));
    EXPECT_EQ(out, all);
}

// Number rules, applied to the value that follows "v" in the text (absent when text is empty).
struct number_case {
    const char *value;  // nullptr = member absent
    // The value ReadPageMs is expected to return; 0 doubles as its result for anything it cannot
    // read.
    int64_t page_ms;
    // nullopt means the flag reader finds no usable value, so the current setting would be kept.
    optional<bool> enabled;
    optional<uint64_t> interval_ms;
};

// Worked rows: "15.9" is truncated to 15, and a leading + is accepted. Out-of-range magnitudes
// saturate to INT64_MAX or INT64_MIN, and the interval is then clamped to 60000 or defaulted to
// 1000. "true" and even "trueish" read as 1 for the flag and the interval, so the interval is
// raised to 100, while page_ms stays 0. A lone "-" reads as zero. Quoted numbers, null, an empty
// value and an absent member give nullopt for both settings.
TEST(NumberRules, PageMsEnabledAndIntervalFollowTheirRules) {
    const number_case cases[] = {
        {"15", 15, true, 100},
        {"15.9", 15, true, 100},
        {"-7", -7, true, 1000},
        {"+250", 250, true, 250},
        {"0", 0, false, 1000},
        {"5", 5, true, 100},
        {"99", 99, true, 100},
        {"100", 100, true, 100},
        {"60000", 60000, true, 60000},
        {"60001", 60001, true, 60000},
        {"99999999999999999999999", INT64_MAX, true, 60000},
        {"-99999999999999999999999", INT64_MIN, true, 1000},
        {"true", 0, true, 100},
        {"false", 0, false, 1000},
        {"trueish", 0, true, 100},
        {"\"12\"", 0, nullopt, nullopt},
        {"null", 0, nullopt, nullopt},
        {"-", 0, false, 1000},
        {"", 0, nullopt, nullopt},
        {nullptr, 0, nullopt, nullopt},
    };
    for (const auto &c : cases) {
        // When the row has no value, the member is named "w", so the lookup of "v" finds nothing
        // and every reader receives nullopt.
        const string text = c.value ? string(R"({"v":)") + c.value : string(R"({"w":1})");
        const auto pos = FindJsonValue(text, "v");
        SCOPED_TRACE(text);
        EXPECT_EQ(ReadPageMs(text, pos), c.page_ms);
        EXPECT_EQ(ReadEnabledFlag(text, pos), c.enabled);
        EXPECT_EQ(ReadIntervalMs(text, pos), c.interval_ms);
    }
}

// Values of zero or below map to 1000, 1 to 99 are raised to 100, 100 to 60000 pass through, and
// anything above 60000 is lowered to 60000.
TEST(NumberRules, HeartbeatClamp) {
    const struct {
        int64_t in;
        uint64_t out;
    } cases[] = {{INT64_MIN, 1000}, {-1, 1000}, {0, 1000}, {1, 100},   {99, 100},
                 {100, 100},        {101, 101}, {60000, 60000}, {60001, 60000}, {INT64_MAX, 60000}};
    for (const auto &c : cases) EXPECT_EQ(ClampHeartbeatMs(c.in), c.out) << c.in;
}

// ReadLooseBool is true for an absent member, null, a quoted string, a truncated text and any
// non-zero number. It is false for false, 0, -0 and a bare +, which reads as zero.
TEST(ReadLooseBool, HostFlagRules) {
    const struct {
        const char *text;
        bool value;
    } cases[] = {
        {R"({"type":"show"})", true},                // absent
        {R"({"visible":true})", true},   {R"({"visible":false})", false}, {R"({"visible":0})", false},
        {R"({"visible":-0})", false},    {R"({"visible":2})", true},      {R"({"visible":"0"})", true},
        {R"({"visible":null})", true},   {R"({"visible":)", true},        {R"({"visible":+})", false},
    };
    for (const auto &c : cases) {
        const std::string_view t = c.text;
        EXPECT_EQ(ReadLooseBool(t, FindJsonValue(t, "visible")), c.value) << c.text;
    }
}

// Every prefix of every sample, held in a buffer of exactly its length (so an over-read is caught
// by the address sanitizer), goes through every lookup; results stay inside the text.
TEST(ScannerBounds, EveryPrefixOfEverySampleStaysInsideTheText) {
    // The literal embeds a NUL byte and bytes above 0x7f. sizeof minus 1 drops only the
    // terminating NUL, so the embedded one stays in the sample.
    static const char kWithNul[] = "{\"type\":\"nimbo-x\0\",\"a\":\"\xFF\xFE\"}";
    const std::vector<string> samples = {
        R"({"type":"nimbo-service","request_id":"r\"1\u0001","cmd":"Srv","body":{"a":[1,"}",{"b":"\\"}]}})",
        R"({"type":"nimbo-echo","text":"\ud83d\ude00\ud83d\u00e9 \"q\" \\"})",
        R"({"type":"nimbo-heartbeat-config","enabled":-12,"interval_ms":true})",
        R"( { "page_ms" : +123456789012345678901 , "x" : [ [ [ ] ] ] } )",
        string(kWithNul, sizeof kWithNul - 1),
    };
    const char *keys[] = {"type", "request_id", "cmd", "body", "text", "page_ms", "enabled", "interval_ms", "x"};
    for (const auto &s : samples) {
        // n runs through every length from 0 up to and including the full text.
        for (size_t n = 0; n <= s.size(); ++n) {
            // The empty prefix still gets a one-byte buffer; the view over it has length 0, so
            // that byte is never part of the text.
            auto buf = std::make_unique<char[]>(n == 0 ? 1 : n);
            std::copy(s.data(), s.data() + n, buf.get());
            const std::string_view t(buf.get(), n);
            for (const char *k : keys) {
                if (auto raw = ReadJsonMember(t, k)) {
                    ASSERT_GE(raw->data(), t.data());
                    ASSERT_LE(raw->data() + raw->size(), t.data() + t.size());
                    // A found raw value is never empty, because an empty value counts as not found
                    // (see empty_literal_value).
                    ASSERT_FALSE(raw->empty());
                    string out;
                    // The results here are ignored; only the memory accesses matter, and the
                    // sanitizer checks them.
                    DecodeJsonString(*raw, 0, out);
                }
                const auto pos = FindJsonValue(t, k);
                if (pos) {
                    ASSERT_LE(*pos, t.size());
                    string out;
                    DecodeJsonString(t, *pos, out);
                }
                ReadPageMs(t, pos);
                ReadEnabledFlag(t, pos);
                ReadIntervalMs(t, pos);
                ReadLooseBool(t, pos);
            }
            // Every start position is tried, including n itself, which must fail cleanly.
            for (size_t p = 0; p <= n; ++p) {
                string out;
                DecodeJsonString(t, p, out);
                ASSERT_LE(out.size(), n);  // never more than the text itself
            }
        }
    }
}

}  // namespace

// IsJsonText accepts exactly one value, surrounded only by space, tab, CR or LF, so \v, a trailing
// NUL, comments, trailing or leading commas, leading zeros, bare signs or dots, raw line breaks in
// strings, unknown escapes and mismatched closers all fail.
TEST(IsJsonText, AcceptsExactlyOneJsonTextAndNothingLooser) {
    const struct {
        string text;
        bool json;
    } rows[] = {
        {"{}", true},
        {" [ ] ", true},
        {"\t{\"a\":[1,-2.5e+10,true,false,null,{\"b\":\"\\u00e9\\n\\/\"}]}\r\n", true},
        {"\"x\"", true},
        {"0", true},
        {"-0.0E-0", true},
        {"null", true},
        {"{\"a\":1,\"a\":2}", true},                // duplicate names are still JSON
        {"\"\xff\xfe\"", true},                     // bytes above 0x7f are not judged
        {"", false},
        {"   ", false},
        {"{", false},
        {"{}}", false},
        {"[1,]", false},
        {"{\"a\":1,}", false},
        {"[,1]", false},
        {"{\"a\"}", false},
        {"{a:1}", false},
        {"{'a':1}", false},
        {"[01]", false},
        {"[1.]", false},
        {"[.5]", false},
        {"[+1]", false},
        {"[1e]", false},
        {"[-]", false},
        {"[NaN]", false},
        {"tru", false},
        {"truex", false},
        {"[1] [2]", false},
        {"{} x", false},
        {"// c\n{}", false},
        {"{/*c*/}", false},
        {"\"a\nb\"", false},                        // a raw line break inside a string
        {"\"\\x41\"", false},
        {"\"\\u12g4\"", false},
        {"\"\\u12\"", false},
        {"\"abc", false},
        {"\"abc\\", false},
        {"[1}", false},
        {"{\"a\":1]", false},
        {"\v{}", false},
        {string("[1]\0", 4), false},
    };
    for (const auto &r : rows) EXPECT_EQ(IsJsonText(r.text), r.json) << r.text;
    // Depth costs no stack: far deeper than any recursive reader goes.
    const int deep = 200000;
    EXPECT_TRUE(IsJsonText(string(deep, '[') + string(deep, ']')));
    EXPECT_FALSE(IsJsonText(string(deep, '[') + string(deep - 1, ']')));
    EXPECT_FALSE(IsJsonText(string(deep, '[') + "}" + string(deep - 1, ']')));
}
