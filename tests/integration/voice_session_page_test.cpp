// The real libnimbo.so with the reference voice libraries installed by the helper stand-in: a whole
// voice session as the page sees it. The wake word twice (the first ever is held back), the wake
// phrase shown as the user's words, the greeting half a second after the waiting notice, the user
// speaking, then silence: the goodbye, and the close only once the goodbye has been played. The
// system clock is held and moved frame by frame, so every delay is checked exactly.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "module_fixture.h"
#include "page_driver.h"
#include "vox_control.h"
#include "vt_desktop.h"

namespace fs = std::filesystem;
using nimbo::sim::page_driver;
using nimbo::sim::page_text;

namespace {

// The greetings and goodbyes the module picks from, written as its JSON writer escapes them.
const char *const kGreetings[] = {
    "\\u8bf6\\u8bf6\\uff0c\\u548b\\u5566\\uff1f",
    "\\u600e\\u4e48\\u5566\\uff1f",
    "\\u6211\\u5728\\u5462\\uff01",
    "\\u5e72\\u561b\\u5e72\\u561b\\uff1f",
    "\\u558a\\u6211\\u5e72\\u561b\\u5440~",
    "\\u6b38\\uff0c\\u4ec0\\u4e48\\u4e8b~",
    "\\u55ef\\u55ef\\uff0c\\u4ec0\\u4e48\\u4e8b\\uff1f",
    "\\u6211\\u5728\\u5440\\uff0c\\u548b\\u5566\\uff1f",
    "\\u55ef\\u55ef,\\u5728\\u7684~",
    "\\u6b38\\uff0c\\u5728\\u7684\\u5728\\u7684~",
    "\\u6211\\u5728\\u5462\\uff0c\\u600e\\u4e48\\u5566\\uff1f",
    "\\u5c0f\\u67da\\u6765\\u4e5f\\uff01",
    "\\u4f20\\u6211\\u4f55\\u4e8b~",
    "\\u6765\\u4e86\\u6765\\u4e86\\uff01",
    "\\u5c0f\\u67da\\u5728\\u6b64\\uff01",
};
const char *const kGoodbyes[] = {
    "\\u6211\\u5148\\u9000\\u4e0b\\u5566\\uff0c\\u6709\\u9700\\u8981\\u968f\\u65f6\\u53eb\\u6211~",
    "\\u6211\\u5148\\u64a4\\u5566\\uff0c\\u6709\\u4e8b\\u558a\\u6211\\u5c31\\u884c~",
    "\\u6211\\u5148\\u8d70\\u5566\\uff0c\\u9700\\u8981\\u6211\\u518d\\u558a~",
    "\\u6ca1\\u4e8b\\u7684\\u8bdd\\u6211\\u5c31\\u5148\\u8d70\\u5566\\uff0c\\u968f\\u65f6\\u627e\\u6211\\u54e6~",
    "\\u6211\\u5148\\u53bb\\u540e\\u53f0\\u5f85\\u7740\\u5566\\uff0c\\u53eb\\u6211\\u5c31\\u6765~",
    "\\u6211\\u5148\\u6e9c\\u4e86\\uff0c\\u6709\\u4e8b\\u62db\\u547c\\u4e00\\u58f0\\u5c31\\u884c~",
    "\\u6709\\u95ee\\u9898\\u518d\\u53eb\\u6211\\u54e6~",
};


// The outer writer escapes the backslashes of the inner text once more.
std::string escape_again(const std::string &inner) {
    std::string out;
    for (char c : inner) {
        if (c == '\\') out += '\\';
        out += c;
    }
    return out;
}

std::string broadcast(const std::string &cmd, const std::string &body) {
    return R"({"type":"nimbo-broadcast","cmd":")" + cmd + R"(","body":)" + body + "}";
}
// A model answer: `content` as it stands inside the inner JSON text (already escaped once).
std::string model_response(const std::string &content) {
    return broadcast("Msg_InGame_AIModelResponse",
                     R"({"is_done":true,"raw":"{\"content\":\")" + escape_again(content) + R"(\",\"is_done\":true}","type":""})");
}
std::string structured_response(const std::string &content) {
    return broadcast("Msg_InGame_AIStructuredResponse",
                     R"({"raw":"{\"content\":\")" + escape_again(content) + R"(\",\"is_done\":true}","type":"text"})");
}

// The content of a model answer as the page text carries it: between the escaped quotes of the
// inner text, still escaped (so that the tables above compare byte for byte); "" when absent.
std::string escaped_content(const std::string &raw) {
    const std::string open = R"(\"content\":\")", close = R"(\",\"is_done\")";
    const auto a = raw.find(open);
    if (a == std::string::npos) return "";
    const auto b = raw.find(close, a + open.size());
    if (b == std::string::npos) return "";
    // The inner writer escapes its backslashes once more for the outer text: undo that layer.
    std::string s = raw.substr(a + open.size(), b - a - open.size()), out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '\\') ++i;
        out += s[i];
    }
    return out;
}

template <size_t N>
bool in_table(const char *const (&table)[N], const std::string &s) {
    for (const char *p : table)
        if (s == p) return true;
    return false;
}

bool unrelated(const page_text &t) {
    if (t.type() != "nimbo-broadcast") return true;  // heartbeats, replies
    const std::string cmd = t.str("cmd");
    return cmd.rfind("Msg_InGame_AI", 0) != 0;  // settings and context notices
}

struct seen_text {
    page_text text;
    uint64_t at_ms;  // the system clock of the frame after which it was collected
};

class VoiceSessionPage : public nimbo::test::ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        vantor_ = fs::path(::testing::TempDir()) / ("nimbo_it_session_" + std::to_string(::getpid()));
        fs::remove_all(vantor_);
    }
    void TearDown() override {
        vtd_clock_release();  // also when the test stopped early: shutdown waits on the clock
        ModuleTest::TearDown();
        fs::remove_all(vantor_);
    }
    fs::path vantor_;
};

TEST_F(VoiceSessionPage, AWholeSessionReachesThePageInOrder) {
    auto &host = new_host();
    ASSERT_TRUE(start_helper({"--voice-runtime", NIMBO_ENGINE_DIR, "--vantor-path", vantor_.string()}));
    const fs::path voice = vantor_ / "apps" / "voice";
    vox_rtc_controller rtc((voice / "vox_rtc.dll").string());
    vox_wakeup_controller wake((voice / "vox_wakeup.dll").string());
    ASSERT_TRUE(rtc.ok());
    ASSERT_TRUE(wake.ok());
    rtc.set_idle_timeout(0);                 // the test closes the session itself
    rtc.set_tts_complete_delay(VOX_TTS_HOLD);  // and says when an utterance has been played

    ASSERT_TRUE(mod_->initialize(host));
    ASSERT_GE(nimbo::test::load_assistant_page(host, *mod_), 0) << "the assistant page was not loaded";
    mod_->view_event(7, 2, 0);  // navigated
    page_driver page(host, *mod_, 7);
    page.exchange(page_driver::page_ready("ready-1"));
    ASSERT_TRUE(tick_until(host, [&] { return wake.listening(); })) << "the voice feature never got ready";
    page.collect();

    // From here on the system clock stands still and moves one 16 ms frame per tick together
    // with the host's clock: every delay inside the module is measured on frames, exactly.
    vtd_clock_hold();
    std::vector<seen_text> seen;
    const auto step = [&](uint64_t ms = 16) {
        vtd_clock_advance_ms(ms);
        mod_->tick(host.clock_ms += ms);
        const uint64_t now = vtd_clock_ns() / 1000000u;
        for (auto &t : page.collect())
            if (!unrelated(t)) seen.push_back({std::move(t), now});
    };
    const auto count = [&](const std::string &cmd) {
        size_t n = 0;
        for (const auto &s : seen) n += s.text.str("cmd") == cmd;
        return n;
    };
    page.collect();

    // The first wake word ever is held back: it only marks the gate.
    ASSERT_TRUE(wake.fire_wake());
    ASSERT_TRUE(wake.settle());
    step();
    ASSERT_TRUE(host.wait_for_log_containing("First wakeup gate: first trigger", 10000));
    EXPECT_EQ(rtc.count_calls("Wakeup("), 0u);

    // Two seconds later the second one wakes the engine, which reports waiting (1, 0).
    step(2000);
    ASSERT_TRUE(wake.fire_wake());
    ASSERT_TRUE(wake.settle());
    step();
    ASSERT_EQ(rtc.count_calls("Wakeup(0)"), 1u);
    ASSERT_TRUE(rtc.settle());
    step();
    ASSERT_EQ(count("Msg_InGame_AIVoiceWaiting"), 1u) << "the engine's waiting state was not handled";

    // The greeting comes on the first frame at least 500 ms after the waiting notice.
    while (count("Msg_InGame_AIModelResponse") == 0 && vtd_clock_ns() / 1000000u - seen.back().at_ms < 2000) step();
    ASSERT_GE(seen.size(), 6u);
    EXPECT_GE(seen[4].at_ms - seen[3].at_ms, 500u) << "the greeting came too early";
    EXPECT_LT(seen[4].at_ms - seen[3].at_ms, 516u) << "the greeting came later than the first frame it was due";

    // The greeting is spoken on the module's task worker; its end is reported played.
    ASSERT_TRUE(rtc.wait_call(R"(SpeakText({"text":"[done]"})"));
    ASSERT_EQ(rtc.emit_tts_complete(), 1);
    ASSERT_TRUE(rtc.settle());
    step();
    rtc.clear_calls();

    // The user speaks and is answered; then silence closes the session (0, 2).
    rtc.push_state(2, 0);
    rtc.push_state(3, 0);
    rtc.push_state(4, 0);
    rtc.push_state(1, 1);
    ASSERT_TRUE(rtc.settle());
    step();
    rtc.push_state(0, 2);
    ASSERT_TRUE(rtc.settle());
    step();

    // The goodbye is in the page traffic at once, and spoken; the close waits for its end to be
    // played however many frames pass.
    ASSERT_TRUE(rtc.wait_call(R"(SpeakText({"text":"[done]"})")) << "the goodbye was not spoken";
    for (int i = 0; i < 30; ++i) step();
    EXPECT_EQ(count("Msg_InGame_AIVoiceClosed"), 0u) << "closed before the goodbye was played";
    ASSERT_EQ(rtc.emit_tts_complete(), 1);
    ASSERT_TRUE(rtc.settle());
    step();
    ASSERT_EQ(count("Msg_InGame_AIVoiceClosed"), 1u) << "no close once the goodbye was played";
    EXPECT_EQ(seen.back().at_ms, vtd_clock_ns() / 1000000u) << "the close came on the first frame after the completion";

    std::vector<std::string> got;
    for (const auto &s : seen) got.push_back(s.text.raw);
    ASSERT_GE(got.size(), 12u);
    const std::string greeting = escaped_content(got[4]);
    EXPECT_TRUE(in_table(kGreetings, greeting)) << "not a greeting: " << got[4];
    const std::string goodbye = escaped_content(got[7]);
    EXPECT_TRUE(in_table(kGoodbyes, goodbye)) << "not a goodbye: " << got[7];

    const std::vector<std::string> expected = {
        broadcast("Msg_InGame_AIVoiceInputting", "{}"),
        broadcast("Msg_InGame_AIVoiceContent",
                  R"({"content":"\u5c0f\u67da\u5c0f\u67da","definite":true,"session_id":"","trace_id":""})"),
        broadcast("Msg_InGame_AIVoiceStopInputting", "{}"),
        broadcast("Msg_InGame_AIVoiceWaiting", "{}"),
        model_response(greeting),
        model_response("[done]"),
        broadcast("Msg_InGame_AIVoiceInputting", "{}"),
        model_response(goodbye),
        structured_response(goodbye),
        model_response("[done]"),
        structured_response("[done]"),
        broadcast("Msg_InGame_AIVoiceClosed", "{}"),
    };
    EXPECT_EQ(got, expected);
}

// The texts a click on the voice button shows come from the remote UI document when it has them
// as text, per microphone state; a key missing or of another type falls back to the built-in text.
TEST_F(VoiceSessionPage, TheVoiceButtonShowsTheRemoteClickTexts) {
    ASSERT_NE(nimbo::test::g_web_backend, nullptr);
    nimbo::test::g_web_backend->set_document(
        nimbo::sim::kVoiceHelperDocPath,
        R"({"voice_helper":{"click_voice_helper":{"mic_enabled":"Say Yuzu!","mic_disabled":"Mic is off.","mic_fault":7}}})");
    auto &host = new_host();
    ASSERT_TRUE(start_helper({"--voice-runtime", NIMBO_ENGINE_DIR, "--vantor-path", vantor_.string()}));
    const fs::path voice = vantor_ / "apps" / "voice";
    vox_rtc_controller rtc((voice / "vox_rtc.dll").string());
    vox_wakeup_controller wake((voice / "vox_wakeup.dll").string());
    ASSERT_TRUE(rtc.ok());
    ASSERT_TRUE(wake.ok());
    rtc.set_tts_complete_delay(VOX_TTS_HOLD);
    ASSERT_TRUE(mod_->initialize(host));
    ASSERT_GE(nimbo::test::load_assistant_page(host, *mod_), 0) << "the assistant page was not loaded";
    mod_->view_event(7, 2, 0);
    page_driver page(host, *mod_, 7);
    page.exchange(page_driver::page_ready("ready-1"));
    ASSERT_TRUE(tick_until(host, [&] { return wake.listening(); })) << "the voice feature never got ready";
    // The document arrives on the HTTP client's thread; its arrival is logged.
    ASSERT_TRUE(host.wait_for_log_containing("ParseAndStoreConfig, config updated, tag: UIConfig", 10000));

    // The button's text follows the microphone the module sees: without a session the saved
    // setting (on, then off from the page), in a session the engine's device (none here).
    const auto click = [&]() {
        page.collect();
        std::vector<std::string> answers;
        for (const auto &t : page.exchange(page_driver::service("Srv_InGame_ButtonClick", R"({"action":"click_voice_helper"})", "c")))
            if (t.type() == "nimbo-broadcast" && t.str("cmd") == "Msg_InGame_AIModelResponse") answers.push_back(t.raw);
        return answers;
    };
    const auto expect_click = [&](const std::string &text) {
        const auto answers = click();
        ASSERT_EQ(answers.size(), 2u);
        EXPECT_EQ(answers[0], model_response(text));
        EXPECT_EQ(answers[1], model_response("[done]"));
    };
    expect_click("Say Yuzu!");
    page.exchange(page_driver::service("Srv_InGame_SetMicMuted", R"({"muted":true})", "m1"));
    expect_click("Mic is off.");
    page.exchange(page_driver::service("Srv_InGame_SetMicMuted", R"({"muted":false})", "m2"));
    page.exchange(page_driver::service("Srv_InGame_OpenVoiceListen", "{}", "o"));
    rtc.set_microphone_state(-1);
    // "mic_fault" is not a text in the document: the built-in one.
    expect_click("\\u672a\\u68c0\\u6d4b\\u5230\\u9ea6\\u514b\\u98ce\\uff0c\\u8bf7\\u68c0\\u67e5\\u8bed\\u97f3\\u8f93\\u5165"
                 "\\u8bbe\\u5907\\uff0c\\u6216\\u70b9\\u51fb\\u4efb\\u610f\\u533a\\u57df\\u548c\\u6211\\u6253\\u5b57\\u4ea4\\u6d41");
}

}  // namespace
