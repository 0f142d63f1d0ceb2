// Typed page messages: the catalogue, the five field readers, from_json_text and ToJsonText, and
// the typed service, listener and notification helpers on a real bridge.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bridge/page_messages.h"
#include "bridge/page_services.h"
#include "sim_host.h"

using std::string;
using std::vector;

namespace {

// Pairs the name a message class is expected to report with a factory for a fresh default instance
// and the keys its bindings() should list. The factory returns the common base, so every message
// type fits in one vector.
struct catalogue_entry {
    const char *class_name;
    std::function<std::unique_ptr<msg_base>()> make;
    vector<string> keys;  // bound keys in order
};

// Stringizes T to get the expected name() and forwards the remaining arguments as the key list. An
// entry with only a type yields an empty key vector, which the loop below treats as a message with
// no fields.
#define ENTRY(T, ...) catalogue_entry{#T, [] { return std::unique_ptr<msg_base>(new T); }, vector<string>{__VA_ARGS__}}

// Checks bindings() order against the declared key lists. That order is not the order of
// serialized text: ToJsonText sorts keys, as the next test shows.
TEST(PageMessageCatalogue, EveryMessageHasItsNameAndFieldsInOrder) {
    const vector<catalogue_entry> catalogue = {
        ENTRY(Srv_InGame_GetLoginTicket, "ticket"),
        ENTRY(Srv_InGame_WebLog, "log"),
        ENTRY(Srv_InGame_GetZoneVersion, "zone", "version", "account_id"),
        ENTRY(Srv_InGame_WebInit),
        ENTRY(Srv_InGame_ReqAllowUseHelper, "is_allow"),
        ENTRY(Srv_InGame_ReqAllowVoiceWakeup, "is_allow"),
        ENTRY(Srv_InGame_CloseVoiceHelper),
        ENTRY(Srv_InGame_OpenWebPanel, "url", "title", "x", "y", "width", "height", "ok"),
        ENTRY(Srv_InGame_ClosePanel, "ok"),
        ENTRY(Srv_InGame_OpenVoiceListen),
        ENTRY(Srv_InGame_CloseVoiceListen),
        ENTRY(Srv_InGame_SendQuery, "query", "type", "images"),
        ENTRY(Srv_InGame_SetMicMuted, "muted"),
        ENTRY(Srv_InGame_SetSpeakerVolume, "value"),
        ENTRY(Srv_InGame_SetSpeakerMuted, "muted"),
        ENTRY(Srv_InGame_PlayTTS, "query"),
        ENTRY(Srv_InGame_CoordinateChange, "x", "y"),
        ENTRY(Srv_InGame_ButtonClick, "action", "params"),
        ENTRY(Srv_InGame_SettingChanged, "params"),
        ENTRY(Msg_InGame_NoticeLoginTicket, "ticket"),
        ENTRY(Msg_InGame_NoticeUserContext, "game_id", "account_type"),
        ENTRY(Msg_InGame_ResolutionChange, "width", "height", "window_mode"),
        ENTRY(Msg_InGame_SettingChanged),
        ENTRY(Msg_InGame_NoticeHelperSetting, "mic_enabled", "ai_helper_new", "beginner_tips_new", "vol", "vol_enabled",
              "hotkey"),
        ENTRY(Msg_InGame_AIModelResponse, "raw", "type", "is_done"),
        ENTRY(Msg_InGame_AIStructuredResponse, "type", "raw"),
        ENTRY(Msg_InGame_AIReport, "raw"),
        ENTRY(Msg_InGame_AIVoiceContent, "content", "definite", "trace_id", "session_id"),
        ENTRY(Msg_InGame_AIVoiceInputting),
        ENTRY(Msg_InGame_AIVoiceStopInputting),
        ENTRY(Msg_InGame_AIVoiceWaiting),
        ENTRY(Msg_InGame_AIVoiceClosed),
        ENTRY(Msg_InGame_ClientMessage, "type", "code"),
    };
    for (const auto &e : catalogue) {
        // Tags every failure inside this iteration with the class name, so a wrong key list points
        // at its message.
        SCOPED_TRACE(e.class_name);
        const auto m = e.make();
        EXPECT_STREQ(m->name(), e.class_name);
        vector<string> keys;
        // Only the key of each binding is compared here. How each binding reads and writes its
        // value is covered by the reading and writing tests.
        for (const auto &b : m->bindings()) keys.emplace_back(b.key);
        EXPECT_EQ(keys, e.keys);
        // A message with no bound fields still serializes to an empty object, not to null or an
        // empty string.
        if (e.keys.empty()) {
            EXPECT_EQ(ToJsonText(*m), "{}");
        }
    }
}

// Default values keep their JSON kinds: ints 0, strings "", lists [], bools false. Keys come out
// alphabetically, e.g. height before ok before title, unlike the bindings order above.
TEST(PageMessageCatalogue, DefaultsSerializeInKeyOrderWithTheirTypes) {
    EXPECT_EQ(ToJsonText(Srv_InGame_OpenWebPanel()),
              R"({"height":0,"ok":0,"title":"","url":"","width":0,"x":0,"y":0})");
    EXPECT_EQ(ToJsonText(Srv_InGame_SendQuery()), R"({"images":[],"query":"","type":""})");
    EXPECT_EQ(ToJsonText(Msg_InGame_AIModelResponse()), R"({"is_done":false,"raw":"","type":""})");
    // The member to_json_text ends its output with a newline, while ToJsonText does not, so the
    // two cannot be compared byte for byte.
    EXPECT_EQ(Srv_InGame_SetMicMuted().to_json_text(), "{\"muted\":false}\n");
}

TEST(PageMessageWriting, ValuesAreWrittenWithTheirJsonTypes) {
    Msg_InGame_NoticeUserContext ctx;
    // The largest uint64 must come out as an exact unsigned integer; going through a double would
    // round it.
    ctx.game_id = 18446744073709551615ull;
    // Mixes a quote, a newline and a multi-byte UTF-8 sequence, so each kind of escaping shows in
    // one string.
    ctx.account_type = "qq\"\n\xE4\xB8\xAD";
    // JsonCpp's writer escapes non-ASCII text as \u sequences.
    EXPECT_EQ(ToJsonText(ctx), R"({"account_type":"qq\"\n\u4e2d","game_id":18446744073709551615})");

    Srv_InGame_SendQuery q;
    // An empty element stays in the array and element order is kept.
    q.images = {"a.png", "", "b"};
    q.query = "hi";
    EXPECT_EQ(ToJsonText(q), R"({"images":["a.png","","b"],"query":"hi","type":""})");

    Msg_InGame_AIVoiceContent c;
    c.definite = true;
    c.content = "x";
    // Strings left unset are still written as "", so every bound key is always present.
    EXPECT_EQ(ToJsonText(c), R"({"content":"x","definite":true,"session_id":"","trace_id":""})");

    Msg_InGame_ResolutionChange r;
    // A negative value and INT32_MAX are written as plain signed integers. window_mode keeps its
    // default of 0.
    r.width = -1;
    r.height = 2147483647;
    EXPECT_EQ(ToJsonText(r), R"({"height":2147483647,"width":-1,"window_mode":0})");
}

// One field read from {"<key>": <json>}, starting from a known previous value.
template <class Msg, class T>
struct read_case {
    const char *json;  // the member's raw value; nullptr = member missing
    // The field's value after from_json_text on that case's text.
    T expected;
};

template <class Msg, class T>
void check_reads(T Msg::*field, const char *key, T before, const vector<read_case<Msg, T>> &cases) {
    for (const auto &c : cases) {
        Msg m;
        m.*field = before;
        const string text = c.json ? string("{\"") + key + "\":" + c.json + "}" : string("{}");
        // Every case's text is valid JSON, so a false return here blames from_json_text, not the
        // input. ASSERT stops the remaining cases of this call.
        ASSERT_TRUE(m.from_json_text(text)) << text;
        EXPECT_EQ(m.*field, c.expected) << text;
    }
}

TEST(PageMessageReading, BoolFields) {
    check_reads<Srv_InGame_SetMicMuted, bool>(&Srv_InGame_SetMicMuted::muted, "muted", false,
                                              {
                                                  {"true", true},
                                                  {R"("true")", true},
                                                  {R"("1")", false},
                                                  {R"("TRUE")", false},
                                                  {"1", true},
                                                  {"-3", true},
                                                  {"0", false},
                                                  {"0.7", false},  // as int32: 0
                                                  {"2.5", true},
                                                  {"null", false},
                                                  {nullptr, false},
                                              });
    // Kinds that do not convert leave the field as it was.
    check_reads<Srv_InGame_SetMicMuted, bool>(&Srv_InGame_SetMicMuted::muted, "muted", true,
                                              {{"[]", true}, {"{}", true}, {"4294967296", true}, {"1e30", true},
                                               {"false", false}});
}

// Int32 strings are read as a prefix: leading spaces are skipped, trailing junk is ignored, no
// digits gives 0, and overflow clamps to the int32 limits. Numbers truncate toward zero and bools
// give 1 or 0. A number outside int32, an array or an object leaves 77. An oversized number is
// ignored, but the same digits as a string clamp.
TEST(PageMessageReading, Int32Fields) {
    check_reads<Srv_InGame_SetSpeakerVolume, int32_t>(
        &Srv_InGame_SetSpeakerVolume::value, "value", 77,
        {
            {"35", 35},
            {R"("35abc")", 35},
            {R"("  -12x")", -12},
            {R"("abc")", 0},
            {R"("")", 0},
            {R"("99999999999")", 2147483647},
            {R"("-99999999999")", -2147483647 - 1},
            {"-2147483648", -2147483647 - 1},
            {"2147483647", 2147483647},
            {"12.9", 12},
            {"-12.9", -12},
            {"true", 1},
            {"false", 0},
            {"null", 0},
            {nullptr, 0},
            {"2147483648", 77},   // out of range: unchanged
            {"-2147483649", 77},
            {"1e10", 77},
            {"[1]", 77},
            {R"({"v":1})", 77},
        });
}

// Uint64 follows the int32 pattern. Strings are prefix-parsed and clamp to the maximum on
// overflow. Integral numbers up to the maximum are exact, and 42.7 truncates to 42. Negative or
// too-large numbers, arrays and objects leave the preset 5.
TEST(PageMessageReading, Uint64Fields) {
    check_reads<Msg_InGame_NoticeUserContext, uint64_t>(
        &Msg_InGame_NoticeUserContext::game_id, "game_id", 5,
        {
            {R"("1234567890123")", 1234567890123ull},
            {R"("18446744073709551615")", 18446744073709551615ull},
            {R"("99999999999999999999999")", 18446744073709551615ull},
            {R"("12ab")", 12},
            {R"("x")", 0},
            {"18446744073709551615", 18446744073709551615ull},
            {"42", 42},
            {"42.7", 42},
            {"true", 1},
            {"null", 0},
            {nullptr, 0},
            {"-1", 5},  // negative: unchanged
            {"1e40", 5},
            {"[]", 5},
            {"{}", 5},
        });
}

TEST(PageMessageReading, StringFields) {
    check_reads<Srv_InGame_WebLog, string>(&Srv_InGame_WebLog::log, "log", "before",
                                           {
                                               {R"("text")", "text"},
                                               {R"("\u4e2d\n")", "\xE4\xB8\xAD\n"},
                                               {"12", "12"},
                                               {"-12", "-12"},
                                               {"3000000000", "3000000000"},
                                               {"9223372036854775807", "9223372036854775807"},
                                               {"9223372036854775808", ""},  // beyond the signed range
                                               {"1.5", ""},
                                               {"12.0", ""},
                                               {"true", ""},
                                               {"null", ""},
                                               {"[]", ""},
                                               {"{}", ""},
                                               {nullptr, ""},
                                           });
}

// Each array element is read with the string rule, so 7 becomes "7" while 1.5, null and {} become
// "". null or a missing key clears the list. A value that is not an array leaves {"old"} in place.
TEST(PageMessageReading, StringListFields) {
    using L = jsonb::string_list;
    check_reads<Srv_InGame_SendQuery, L>(&Srv_InGame_SendQuery::images, "images", L{"old"},
                                         {
                                             {R"(["a","b"])", L{"a", "b"}},
                                             {R"(["a",7,1.5,null,{}])", L{"a", "7", "", "", ""}},
                                             {"[]", L{}},
                                             {"null", L{}},
                                             {nullptr, L{}},
                                             {R"("a")", L{"old"}},  // not an array: unchanged
                                             {R"({"0":"a"})", L{"old"}},
                                             {"3", L{"old"}},
                                         });
}

// Fields are read one by one. A bad kind in one field neither aborts the read nor makes
// from_json_text return false, and later fields are still read. "20px" prefix-parses to 20.
TEST(PageMessageReading, AWrongKindLeavesOnlyThatFieldUnchanged) {
    Srv_InGame_OpenWebPanel p;
    p.url = "u0";
    p.title = "t0";
    p.x = 1;
    p.y = 2;
    p.width = 3;
    p.height = 4;
    p.ok = 5;
    ASSERT_TRUE(p.from_json_text(R"({"url":"https://x","x":{"a":1},"y":"20px","width":[],"ok":1})"));
    EXPECT_EQ(p.url, "https://x");
    EXPECT_EQ(p.title, "");  // missing: reset
    EXPECT_EQ(p.x, 1);       // object: unchanged
    EXPECT_EQ(p.y, 20);
    EXPECT_EQ(p.width, 3);   // array: unchanged
    EXPECT_EQ(p.height, 0);  // missing: reset
    EXPECT_EQ(p.ok, 1);
}

// from_json_text returns false only when the text fails to parse, and then nothing is touched. A
// parsed array, string or number returns true but also changes nothing. null is read like {}:
// every field goes back to its default.
TEST(PageMessageReading, FromJsonTextOnNonObjects) {
    const struct {
        const char *text;
        bool parsed;
        bool unchanged;  // else every field reset
    } cases[] = {
        {R"([1,2])", true, true},
        {R"("text")", true, true},
        {"12", true, true},
        {"null", true, false},
        {"{}", true, false},
        {"", false, true},
        {"{", false, true},
        {R"({"zone":"z" "version":"v"})", false, true},
        {"// only a comment\n", false, true},
    };
    for (const auto &c : cases) {
        Srv_InGame_GetZoneVersion m;
        m.zone = "z0";
        m.version = "v0";
        m.account_id = "a0";
        EXPECT_EQ(m.from_json_text(c.text), c.parsed) << c.text;
        if (c.unchanged) {
            EXPECT_EQ(m.zone, "z0") << c.text;
            EXPECT_EQ(m.account_id, "a0") << c.text;
        } else {
            EXPECT_EQ(m.zone, "") << c.text;
            EXPECT_EQ(m.version, "") << c.text;
            EXPECT_EQ(m.account_id, "") << c.text;
        }
    }
}

// Comments inside the object are skipped. The nested text goes 100000 brackets deep and must make
// the call return false rather than throw or overflow the stack.
TEST(PageMessageReading, CommentsAreAllowedAndDeepNestingFailsWithoutThrowing) {
    Srv_InGame_PlayTTS t;
    ASSERT_TRUE(t.from_json_text("{ /* c */ \"query\": \"hi\" // end\n}"));
    EXPECT_EQ(t.query, "hi");

    const string deep = R"({"query":"kept","x":)" + string(100000, '[') + string(100000, ']') + "}";
    t.query = "before";
    EXPECT_FALSE(t.from_json_text(deep));
    // Even though "query" precedes the deep value, it is not applied: fields are set only after
    // the whole text parses.
    EXPECT_EQ(t.query, "before");
}

// Copy construction and assignment must bind to the copy's own members. If a copy kept bindings
// into its source, reading into b would change a.
TEST(PageMessageReading, ACopyReadsIntoItselfNotTheOriginal) {
    Srv_InGame_ButtonClick a;
    a.action = "a";
    Srv_InGame_ButtonClick b = a;
    ASSERT_TRUE(b.from_json_text(R"({"action":"b","params":"p"})"));
    EXPECT_EQ(a.action, "a");
    EXPECT_EQ(a.params, "");
    EXPECT_EQ(b.action, "b");
    EXPECT_EQ(b.params, "p");
    Srv_InGame_ButtonClick c;
    c = b;
    ASSERT_TRUE(c.from_json_text(R"({"action":"c"})"));
    EXPECT_EQ(b.action, "b");
    EXPECT_EQ(c.action, "c");
}

// A round trip through ToJsonText and from_json_text reproduces identical text. This covers the
// escaped quotes in hotkey and a negative int.
TEST(PageMessageReading, WrittenBodiesReadBackToTheSameFields) {
    Msg_InGame_NoticeHelperSetting s;
    s.mic_enabled = 1;
    s.ai_helper_new = -2;
    s.beginner_tips_new = 3;
    s.vol = 80;
    s.vol_enabled = 1;
    s.hotkey = "Ctrl+\"Q\"";
    Msg_InGame_NoticeHelperSetting r;
    ASSERT_TRUE(r.from_json_text(ToJsonText(s)));
    EXPECT_EQ(ToJsonText(r), ToJsonText(s));
    EXPECT_EQ(r.hotkey, s.hotkey);
    EXPECT_EQ(r.ai_helper_new, -2);
}

// The typed helpers on a real bridge.
struct typed_rig {
    nimbo::sim::sim_host host;
    reder::bridge::PageBridge bridge;
    // Every rig call uses view 4, and the posts checked below are the ones sent to that view.
    reder::bridge::ViewContext ctx() {
        reder::bridge::ViewContext c;
        c.host = &host.api();
        c.view_id = 4;
        return c;
    }
    // Counts posts before dispatch and collects only the ones added after. Exactly one reply
    // returns it. Any other count returns a "<n posts>" marker, so the mismatch shows in the
    // failure message instead of indexing out of range.
    string call(const string &text) {
        const size_t before = host.page_posts_to(4).size();
        EXPECT_TRUE(bridge.HandlePageMessage(ctx(), text));
        const auto after = host.page_posts_to(4, before);
        return after.size() == 1 ? after[0] : string("<" + std::to_string(after.size()) + " posts>");
    }
};

// The request body is parsed into a fresh message and handed to the handler. The same instance,
// after the handler changes it, is serialized as the reply body. A handler may return bool, or
// void, which counts as success.
TEST(TypedServices, TheHandlerGetsTheParsedRequestAndItsInstanceIsTheReply) {
    typed_rig r;
    vector<string> seen;
    reder::bridge::RegisterTypedService<Srv_InGame_SetSpeakerVolume>(r.bridge, [&](Srv_InGame_SetSpeakerVolume &m) {
        seen.push_back(std::to_string(m.value));
        m.value *= 2;
        return true;
    });
    reder::bridge::RegisterTypedService<Srv_InGame_GetLoginTicket>(r.bridge, [](Srv_InGame_GetLoginTicket &m) {
        m.ticket = "T-1";  // void: always succeeds
    });
    reder::bridge::RegisterTypedService<Srv_InGame_ClosePanel>(r.bridge, [](Srv_InGame_ClosePanel &m) {
        return m.ok == 1;  // fails unless asked with ok 1
    });
    EXPECT_TRUE(r.bridge.has_service("Srv_InGame_SetSpeakerVolume"));

    // "35abc" reads as 35 and is doubled to 70. The unknown "extra" key is dropped from the reply.
    // request_id is echoed, and the next replies, sent without one, omit it.
    EXPECT_EQ(r.call(R"({"type":"nimbo-service","request_id":"1","cmd":"Srv_InGame_SetSpeakerVolume","body":{"value":"35abc","extra":1}})"),
              R"({"type":"nimbo-reply","command":"service","ok":1,"request_id":"1","cmd":"Srv_InGame_SetSpeakerVolume","body":{"value":70}})");
    // A body that is not an object reaches the handler as {}: defaults.
    EXPECT_EQ(r.call(R"({"type":"nimbo-service","cmd":"Srv_InGame_SetSpeakerVolume","body":[1]})"),
              R"({"type":"nimbo-reply","command":"service","ok":1,"cmd":"Srv_InGame_SetSpeakerVolume","body":{"value":0}})");
    // A body that does not parse as JSON keeps the defaults.
    EXPECT_EQ(r.call(R"({"type":"nimbo-service","cmd":"Srv_InGame_SetSpeakerVolume","body":{"value":5,}})"),
              R"({"type":"nimbo-reply","command":"service","ok":1,"cmd":"Srv_InGame_SetSpeakerVolume","body":{"value":0}})");
    // The handler ran for all three requests, so bodies that are not objects or do not parse still
    // reach it as defaults rather than being rejected.
    EXPECT_EQ(seen, (vector<string>{"35", "0", "0"}));

    // The page's ticket is replaced by the handler's value, since the reply is the handler's
    // instance.
    EXPECT_EQ(r.call(R"({"type":"nimbo-service","cmd":"Srv_InGame_GetLoginTicket","body":{"ticket":"from page"}})"),
              R"({"type":"nimbo-reply","command":"service","ok":1,"cmd":"Srv_InGame_GetLoginTicket","body":{"ticket":"T-1"}})");
    // A false return becomes a service-failed error whose detail is the command name. That error
    // carries no body or request_id.
    EXPECT_EQ(r.call(R"({"type":"nimbo-service","cmd":"Srv_InGame_ClosePanel","body":{"ok":0}})"),
              R"({"type":"nimbo-error","ok":0,"code":"service-failed","detail":"Srv_InGame_ClosePanel"})");
    // The string "1" reads as int 1 under the int32 rule, so the handler succeeds.
    EXPECT_EQ(r.call(R"({"type":"nimbo-service","cmd":"Srv_InGame_ClosePanel","body":{"ok":"1"}})"),
              R"({"type":"nimbo-reply","command":"service","ok":1,"cmd":"Srv_InGame_ClosePanel","body":{"ok":1}})");
}

TEST(TypedServices, OwnedServicesRunWhileTheOwnerLivesAndFailAfter) {
    typed_rig r;
    struct owner {
        int calls = 0;
        vector<string> heard;
    };
    // The bridge gets only weak_ptrs, so these registrations never keep the owner alive.
    auto o = std::make_shared<owner>();
    reder::bridge::RegisterOwnedService<Srv_InGame_SetSpeakerVolume>(
        r.bridge, std::weak_ptr<owner>(o), [](owner &self, Srv_InGame_SetSpeakerVolume &m) {
            ++self.calls;
            m.value += 1;
        });
    reder::bridge::RegisterOwnedService<Srv_InGame_ClosePanel>(
        r.bridge, std::weak_ptr<owner>(o), [](owner &, Srv_InGame_ClosePanel &m) { return m.ok == 1; });
    reder::bridge::AddOwnedListener<Msg_InGame_AIReport>(
        r.bridge, std::weak_ptr<owner>(o), [](owner &self, Msg_InGame_AIReport &m) { self.heard.push_back(m.raw); });

    EXPECT_EQ(r.call(R"({"type":"nimbo-service","cmd":"Srv_InGame_SetSpeakerVolume","body":{"value":4}})"),
              R"({"type":"nimbo-reply","command":"service","ok":1,"cmd":"Srv_InGame_SetSpeakerVolume","body":{"value":5}})");
    EXPECT_EQ(r.call(R"({"type":"nimbo-service","cmd":"Srv_InGame_ClosePanel","body":{"ok":0}})"),
              R"({"type":"nimbo-error","ok":0,"code":"service-failed","detail":"Srv_InGame_ClosePanel"})");
    // raw arrives as the number 3 and is stored as "3" under the string rule.
    r.bridge.HandlePageMessage(r.ctx(), R"({"type":"nimbo-broadcast","cmd":"Msg_InGame_AIReport","body":{"raw":3}})");
    EXPECT_EQ(o->calls, 1);
    EXPECT_EQ(o->heard, (vector<string>{"3"}));

    // The owner is gone: its services fail, its listener is silent, nothing is touched.
    std::weak_ptr<owner> gone = o;
    // After the last shared_ptr is released, the owned services answer service-failed without
    // running.
    o.reset();
    ASSERT_TRUE(gone.expired());
    EXPECT_EQ(r.call(R"({"type":"nimbo-service","cmd":"Srv_InGame_SetSpeakerVolume","body":{"value":4}})"),
              R"({"type":"nimbo-error","ok":0,"code":"service-failed","detail":"Srv_InGame_SetSpeakerVolume"})");
    EXPECT_EQ(r.call(R"({"type":"nimbo-service","cmd":"Srv_InGame_ClosePanel","body":{"ok":1}})"),
              R"({"type":"nimbo-error","ok":0,"code":"service-failed","detail":"Srv_InGame_ClosePanel"})");
    // The owned listener cannot be checked once the owner is gone, so only the dispatch result is
    // checked.
    EXPECT_TRUE(r.bridge.HandlePageMessage(
        r.ctx(), R"({"type":"nimbo-broadcast","cmd":"Msg_InGame_AIReport","body":{"raw":4}})"));
}

TEST(TypedServices, ListenersGetParsedBodiesAndNotificationsAreQueuedAsText) {
    typed_rig r;
    vector<string> got;
    // Msg_InGame_SettingChanged has no fields, so a broadcast without a body still reaches this
    // listener.
    reder::bridge::AddTypedListener<Msg_InGame_SettingChanged>(r.bridge, [&](Msg_InGame_SettingChanged &m) {
        got.push_back(m.name());
    });
    reder::bridge::AddTypedListener<Msg_InGame_AIReport>(r.bridge, [&](Msg_InGame_AIReport &m) { got.push_back(m.raw); });
    // A broadcast's reply reports how many listeners received it, here 1.
    EXPECT_EQ(r.call(R"({"type":"nimbo-broadcast","request_id":"b","cmd":"Msg_InGame_SettingChanged"})"),
              R"({"type":"nimbo-reply","command":"broadcast","ok":1,"request_id":"b","cmd":"Msg_InGame_SettingChanged","listeners":1})");
    r.bridge.HandlePageMessage(r.ctx(), R"({"type":"nimbo-broadcast","cmd":"Msg_InGame_AIReport","body":{"raw":17}})");
    EXPECT_EQ(got, (vector<string>{"Msg_InGame_SettingChanged", "17"}));

    Msg_InGame_ClientMessage m;
    m.type = "net";
    m.code = -5;
    // BroadcastMessage does not post right away. It queues the command name and serialized body in
    // pending() until the page reports nimbo-page-ready.
    reder::bridge::BroadcastMessage(r.bridge, r.ctx(), m);
    ASSERT_EQ(r.bridge.pending().size(), 1u);
    EXPECT_EQ(r.bridge.pending()[0], (std::pair<string, string>{"Msg_InGame_ClientMessage", R"({"code":-5,"type":"net"})"}));
    r.bridge.HandlePageMessage(r.ctx(), R"({"type":"nimbo-page-ready"})");
    const auto posts = r.host.page_posts_to(4);
    ASSERT_FALSE(posts.empty());
    // After the ready message, the queued pair goes out as a nimbo-broadcast whose body is the
    // queued text, keys still sorted.
    EXPECT_EQ(posts.back(), R"({"type":"nimbo-broadcast","cmd":"Msg_InGame_ClientMessage","body":{"code":-5,"type":"net"}})");
}

}  // namespace
