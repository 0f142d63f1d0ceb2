// The real libnimbo.so with the reference voice libraries installed by the helper stand-in: a whole
// voice session as the page sees it. The wake word twice (the first ever is held back), the wake
// phrase shown as the user's words, the greeting half a second after the waiting notice, the user
// speaking, then silence: the goodbye, and the close only once the goodbye has been played.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "module_fixture.h"
#include "page_driver.h"
#include "vox_control.h"

namespace fs = std::filesystem;
using nimbo::sim::page_driver;
using nimbo::sim::page_text;
using clock_type = std::chrono::steady_clock;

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

constexpr uint32_t kIdleTimeoutMs = 1000;
constexpr uint32_t kTtsCompleteDelayMs = 200;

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
    clock_type::time_point before_tick;  // when the tick that posted it began
    clock_type::time_point after_tick;   // when it was collected
};

// Utterance ends the engine had recorded at a moment of the test.
struct journal_sample {
    clock_type::time_point at;
    size_t spoken_ends;
};

class VoiceSessionPage : public nimbo::test::ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        vantor_ = fs::path(::testing::TempDir()) / ("nimbo_it_session_" + std::to_string(::getpid()));
        fs::remove_all(vantor_);
    }
    void TearDown() override {
        ModuleTest::TearDown();
        fs::remove_all(vantor_);
    }
    fs::path vantor_;
};

// SpeakText calls the engine recorded that end an utterance.
size_t spoken_ends(vox_rtc_controller &rtc) {
    size_t n = 0;
    for (const auto &c : rtc.calls())
        n += c.rfind("SpeakText(", 0) == 0 && c.find("[done]") != std::string::npos;
    return n;
}

TEST_F(VoiceSessionPage, AWholeSessionReachesThePageInOrder) {
    auto &host = new_host();
    ASSERT_TRUE(start_helper({"--voice-runtime", NIMBO_ENGINE_DIR, "--vantor-path", vantor_.string()}));
    const fs::path voice = vantor_ / "apps" / "voice";
    vox_rtc_controller rtc((voice / "vox_rtc.dll").string());
    vox_wakeup_controller wake((voice / "vox_wakeup.dll").string());
    ASSERT_TRUE(rtc.ok());
    ASSERT_TRUE(wake.ok());
    rtc.set_idle_timeout(kIdleTimeoutMs);
    rtc.set_tts_complete_delay(kTtsCompleteDelayMs);

    ASSERT_TRUE(mod_->initialize(host));
    ASSERT_GE(nimbo::test::load_assistant_page(host, *mod_), 0) << "the assistant page was not loaded";
    mod_->view_event(7, 2, 0);  // navigated
    page_driver page(host, *mod_, 7);
    page.exchange(page_driver::page_ready("ready-1"));
    ASSERT_TRUE(tick_until(host, [&] { return wake.listening(); })) << "the voice feature never got ready";
    page.collect();

    // The first wake word ever is held back.
    ASSERT_TRUE(wake.fire_wake());
    // The wake reaches the module on the listener's thread and is handled on a tick.
    ASSERT_TRUE(tick_until(host, [&] {
        for (const auto &l : host.log_lines())
            if (l.text.find("First wakeup gate: first trigger") != std::string::npos) return true;
        return false;
    })) << "the first wake word never reached the module";
    page.collect();
    page.take_earlier();

    std::vector<seen_text> seen;
    std::vector<journal_sample> journal;
    auto closed = [&] {
        for (const auto &s : seen)
            if (s.text.str("cmd") == "Msg_InGame_AIVoiceClosed") return true;
        return false;
    };
    auto has = [&](const std::string &cmd) {
        for (const auto &s : seen)
            if (s.text.str("cmd") == cmd) return true;
        return false;
    };
    // Ticks at 60 Hz on the host clock until `done`, keeping every related page text with the
    // time of its tick.
    auto run_until = [&](auto done) {
        const auto until = clock_type::now() + std::chrono::seconds(10);
        while (!done()) {
            if (clock_type::now() > until) return false;
            const auto before = clock_type::now();
            journal.push_back({before, spoken_ends(rtc)});
            mod_->tick(host.clock_ms += 16);
            const auto after = clock_type::now();
            for (auto &t : page.collect())
                if (!unrelated(t)) seen.push_back({std::move(t), before, after});
            // The host's frame pacing, and the thing measured here: the greeting's 500 ms and the
            // goodbye's playing time run on the steady clock inside the real module, which a test
            // cannot drive, so real time has to pass between ticks.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    };

    const auto second_wake = clock_type::now();
    ASSERT_TRUE(wake.fire_wake());
    // The greeting and its end follow the waiting notice.
    ASSERT_TRUE(run_until([&] {
        size_t answers = 0;
        for (const auto &s : seen) answers += s.text.str("cmd") == "Msg_InGame_AIModelResponse";
        return answers >= 2;
    })) << "no greeting";
    ASSERT_GE(rtc.count_calls("Wakeup(0)"), 1u);

    // The user speaks and is answered; then silence closes the session.
    rtc.push_state(2, 0);
    rtc.push_state(3, 0);
    rtc.push_state(4, 0);
    rtc.push_state(1, 1);
    ASSERT_TRUE(run_until([&] { return has("Msg_InGame_AIVoiceInputting") && seen.size() >= 7; }));
    rtc.push_state(0, 2);
    ASSERT_TRUE(run_until(closed)) << "the session never closed";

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

    // The greeting waits half a second after the waiting notice. The page collects each text one
    // tick after the module posted it, so the two readings around those ticks may be a tick (a few
    // ms) short of the module's own 500 ms (checked exactly, on an injected clock, in the unit
    // tests); a greeting sent with the waiting notice would come within a tick of it.
    const auto ms = [](clock_type::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    EXPECT_GE(ms(seen[4].after_tick - seen[3].before_tick), 490) << "the greeting came too early: waiting seen " << ms(seen[3].after_tick - second_wake)
        << " ms after the wake word, greeting " << ms(seen[4].after_tick - second_wake) << " ms";

    // The close waits for the goodbye's end to be spoken and played: the engine recorded the
    // end after the last moment the journal did not have it yet, and the close came at least a
    // completion delay after that. The greeting's end was recorded before the user spoke.
    const auto &speaking = seen[6], &close = seen.back();
    size_t baseline = 0;
    for (const auto &j : journal)
        if (j.at <= speaking.before_tick) baseline = j.spoken_ends;
    clock_type::time_point last_without = speaking.before_tick;
    bool spoken_before_close = false;
    for (const auto &j : journal) {
        if (j.at < speaking.before_tick || j.at > close.before_tick) continue;
        if (j.spoken_ends > baseline) {
            spoken_before_close = true;
            break;
        }
        last_without = j.at;
    }
    EXPECT_TRUE(spoken_before_close) << "closed before the engine spoke the goodbye's end";
    // A close that does not wait for the completion comes within a tick of the goodbye; the
    // engine's completion timer has been seen to fire a few milliseconds short of its delay.
    EXPECT_GE(ms(close.after_tick - last_without), static_cast<long>(kTtsCompleteDelayMs * 3 / 4))
        << "closed before the goodbye was played";
}

}  // namespace
