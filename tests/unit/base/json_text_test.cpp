// The module's one JSON reading function: JsonCpp's lenient reader, never throwing.
#include "base/json_text.h"

#include <gtest/gtest.h>

#include <string>

using nimbo::json::ParseJsonText;

namespace {

std::string nested(int depth) { return std::string(depth, '[') + "1" + std::string(depth, ']'); }

}  // namespace

TEST(ParseJsonText, LenientTextParsesAndFailuresLeaveTheValueUnchanged) {
    const struct {
        std::string text;
        bool ok;
        const char *compact;  // the value written back with FastWriter, when ok
    } rows[] = {
        {"{\"a\":[1,2]}", true, "{\"a\":[1,2]}\n"},
        {"// note\n{\"a\":1 /* inline */}", true, "{\"a\":1}\n"},  // comments allowed
        {"{\"a\":1} and then some", true, "{\"a\":1}\n"},          // the first value counts
        {"7", true, "7\n"},
        {nested(500), true, nullptr},
        {"", false, nullptr},
        {"{\"a\":", false, nullptr},
        {"{'a':1}", false, nullptr},
        {nested(1200), false, nullptr},  // past the reader's nesting limit: it throws inside
        {nested(5000), false, nullptr},
        {"{\"a\":" + nested(5000) + "}", false, nullptr},
    };
    for (const auto &r : rows) {
        Json::Value v("unchanged");
        bool ok = false;
        EXPECT_NO_THROW(ok = ParseJsonText(r.text, v)) << r.text.substr(0, 40);
        EXPECT_EQ(ok, r.ok) << r.text.substr(0, 40);
        if (!r.ok) {
            EXPECT_EQ(v, Json::Value("unchanged")) << r.text.substr(0, 40);
        } else if (r.compact) {
            EXPECT_EQ(Json::FastWriter().write(v), r.compact);
        }
    }
}

TEST(ParseJsonText, CommentsAreKeptOnlyWhenAsked) {
    Json::Value plain, kept;
    ASSERT_TRUE(ParseJsonText("// head\n{\"a\":1}", plain));
    ASSERT_TRUE(ParseJsonText("// head\n{\"a\":1}", kept, true));
    EXPECT_FALSE(plain.hasComment(Json::commentBefore));
    EXPECT_TRUE(kept.hasComment(Json::commentBefore));
}
