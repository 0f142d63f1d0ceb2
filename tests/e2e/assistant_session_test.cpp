// A player's session with the assistant, seen on the reference page in the browser: a typed
// question and its streamed answer, the wake word with its greeting, the goodbye after silence,
// the microphone switch kept across a restart of the module, a battle, the hotkey and the popup
// of the web panel. Screenshots at the key moments are read back with OCR: the text must be
// drawn, not only present in the DOM.
#include <gtest/gtest.h>
#include <json/json.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "browser_fixture.h"
#include "vt_desktop.h"
#include <unistd.h>

namespace nimbo::test {
namespace {

// The greetings and goodbyes the module picks from.
const std::set<std::string> kGreetings = {"诶诶，咋啦？", "怎么啦？",     "我在呢！",         "干嘛干嘛？", "喊我干嘛呀~",
                                          "欸，什么事~", "嗯嗯，什么事？", "我在呀，咋啦？",   "嗯嗯,在的~", "欸，在的在的~",
                                          "我在呢，怎么啦？", "小柚来也！", "传我何事~", "来了来了！", "小柚在此！"};
const std::set<std::string> kGoodbyes = {"我先退下啦，有需要随时叫我~", "我先撤啦，有事喊我就行~", "我先走啦，需要我再喊~",
                                         "没事的话我就先走啦，随时找我哦~", "我先去后台待着啦，叫我就来~",
                                         "我先溜了，有事招呼一声就行~", "有问题再叫我哦~"};

// The model backend's answer for a topic, from its knowledge file.
std::string knowledge_answer(const std::string &topic) {
    std::ifstream f(NIMBO_GUIDE_KNOWLEDGE_FILE);
    Json::Value k;
    Json::CharReaderBuilder b;
    std::string errs;
    if (!Json::parseFromStream(b, f, &k, &errs)) return "";
    for (const auto &t : k["topics"])
        if (t["topic"].asString() == topic) return t["answer"].asString();
    return "";
}

// Texts of the conversation list: "user:..." or "assistant:..." with done flag.
struct bubble {
    std::string who, text;
    bool done;
};

class AssistantSession : public BrowserPageTest {
protected:
    std::vector<bubble> bubbles() {
        std::vector<bubble> out;
        const Json::Value v = js(
            "Array.from(document.querySelectorAll('#conversation li')).map(function(e){"
            "return [e.className, e.textContent, e.dataset.done === '1'];})");
        for (const auto &b : v) out.push_back({b[0].asString(), b[1].asString(), b[2].asBool()});
        return out;
    }
    std::string state() { return js("document.getElementById('state').dataset.state").asString(); }
    // The last assistant bubble's text, "" when none.
    std::string last_answer() {
        const auto bs = bubbles();
        for (auto it = bs.rbegin(); it != bs.rend(); ++it)
            if (it->who == "assistant") return it->text;
        return "";
    }
    // The wake word twice (the first one a user ever says only arms the gate), on the held clock.
    void wake_up() {
        vtd_clock_hold();
        ASSERT_TRUE(wake_->fire_wake());
        ASSERT_TRUE(wake_->settle());
        frame();
        ASSERT_TRUE(host_->wait_for_log_containing("First wakeup gate: first trigger", 10000));
        frame(1000);
        ASSERT_TRUE(wake_->fire_wake());
        ASSERT_TRUE(wake_->settle());
        frame();
        ASSERT_TRUE(rtc_->settle());  // the engine reports waiting for input
    }
    void wait_voice_ready() {
        ASSERT_TRUE(frames_until([&] { return wake_->listening(); }, 30)) << "the voice feature never got ready";
    }
};

TEST_F(AssistantSession, ATypedQuestionShowsTheQuestionAndTheStreamedAnswer) {
    start_module();
    if (HasFatalFailure()) return;
    wait_voice_ready();
    ASSERT_TRUE(host_->wait_for_log_containing("[voice_service_proxy] InitLLM success", 10000));
    const std::string question = "首领怎么打？";
    const std::string expected = knowledge_answer("boss");
    ASSERT_FALSE(expected.empty());

    // The player types the question and presses Send.
    js("document.getElementById('query').value = " + Json::FastWriter().write(Json::Value(question)));
    click("#send");

    // The answer grows on the page as the packets come, each text a prefix of the whole.
    std::vector<std::string> growth;
    ASSERT_TRUE(frames_until([&] {
        const std::string a = last_answer();
        if (!a.empty() && (growth.empty() || growth.back() != a)) growth.push_back(a);
        const auto bs = bubbles();
        return !bs.empty() && bs.back().who == "assistant" && bs.back().done;
    }, 30)) << "no finished answer; last: " << last_answer();
    const auto bs = bubbles();
    ASSERT_GE(bs.size(), 2u);
    EXPECT_EQ(bs[bs.size() - 2].who, "user");
    EXPECT_EQ(bs[bs.size() - 2].text, question);
    EXPECT_EQ(bs.back().text, expected);
    EXPECT_GE(growth.size(), 3u) << "the answer did not stream in";
    for (const auto &g : growth) EXPECT_EQ(expected.rfind(g, 0), 0u) << "not a prefix of the answer: " << g;
    EXPECT_EQ(state(), "listening");

    // What the DOM says is drawn there: the question, the answer's first words and the state,
    // read back from the pixels of their boxes.
    screenshot("typed_answer");
    std::string why;
    EXPECT_NE(drawn_text("#conversation li:nth-last-child(2)", &why).find("首领怎么打"), std::string::npos) << why;
    EXPECT_NE(drawn_text("#conversation li:last-child", &why).find("打首领先看它的抬手动作"), std::string::npos)
        << why;
    EXPECT_NE(drawn_text("#state", &why).find("LISTENING"), std::string::npos) << why;
}

// The wake word wakes the assistant: the page shows it listening with the wake phrase as the
// user's words, and the greeting on the first frame at least 500 ms later (the clock is held and
// moved frame by frame; the page is read after each frame, in order with the module's posts).
TEST_F(AssistantSession, AWakeWordShowsTheWakePhraseAndThenTheGreeting) {
    start_module();
    if (HasFatalFailure()) return;
    wait_voice_ready();
    wake_up();
    if (HasFatalFailure()) return;
    // The page is read after each frame: what it shows was posted by that frame's tick at the
    // latest, so the time of the first look that shows it is the time it was posted.
    for (int i = 0; i < 600 && state() != "listening"; ++i) frame();
    ASSERT_EQ(state(), "listening");
    const uint64_t waiting_at = vtd_clock_ns() / 1000000u;
    auto bs = bubbles();
    ASSERT_FALSE(bs.empty());
    EXPECT_EQ(bs.back().who, "user");
    EXPECT_EQ(bs.back().text, "小柚小柚");
    EXPECT_EQ(last_answer(), "") << "an answer before the greeting";

    uint64_t greeted_at = 0;
    ASSERT_TRUE(frames_until([&] {
        greeted_at = vtd_clock_ns() / 1000000u;
        return !last_answer().empty();
    })) << "no greeting";
    EXPECT_GE(greeted_at - waiting_at, 500u) << "the greeting came too early";
    EXPECT_LE(greeted_at - waiting_at, 532u) << "the greeting came frames after it was due";
    EXPECT_TRUE(kGreetings.count(last_answer())) << last_answer();

    screenshot("greeting");
    std::string why;
    EXPECT_TRUE(ocr_reads(drawn_text("#conversation li:last-child", &why, "chi_sim"), last_answer())) << why;
    EXPECT_NE(drawn_text("#state", &why).find("LISTENING"), std::string::npos) << why;
}

// Silence ends the session: the goodbye is shown at once, the page stays open while it is
// spoken, and shows the closed state only once the engine has played it.
TEST_F(AssistantSession, AnIdleTimeoutShowsTheGoodbyeThenTheClosedState) {
    start_module();
    if (HasFatalFailure()) return;
    rtc_->set_tts_complete_delay(VOX_TTS_HOLD);  // the test says when an utterance has been played
    wait_voice_ready();
    wake_up();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(frames_until([&] { return !last_answer().empty(); })) << "no greeting";
    ASSERT_TRUE(rtc_->wait_call(R"(SpeakText({"text":"[done]"})"));
    ASSERT_EQ(rtc_->emit_tts_complete(), 1);
    ASSERT_TRUE(rtc_->settle());
    frame();
    rtc_->clear_calls();
    const std::string greeting = last_answer();

    rtc_->push_state(0, 2);  // the engine closes the session for silence
    ASSERT_TRUE(rtc_->settle());
    ASSERT_TRUE(frames_until([&] { return last_answer() != greeting; })) << "no goodbye";
    EXPECT_TRUE(kGoodbyes.count(last_answer())) << last_answer();
    ASSERT_TRUE(rtc_->wait_call(R"(SpeakText({"text":"[done]"})")) << "the goodbye was not spoken";
    for (int i = 0; i < 30; ++i) frame();
    EXPECT_NE(state(), "closed") << "closed before the goodbye was played";
    screenshot("goodbye");
    std::string why;
    EXPECT_TRUE(ocr_reads(drawn_text("#conversation li:last-child", &why, "chi_sim"), last_answer())) << why;

    ASSERT_EQ(rtc_->emit_tts_complete(), 1);
    ASSERT_TRUE(rtc_->settle());
    ASSERT_TRUE(frames_until([&] { return state() == "closed"; })) << state();
    screenshot("closed");
    EXPECT_NE(drawn_text("#state", &why).find("CLOSED"), std::string::npos) << why;
}

// The player switches the microphone off on the page: the module saves it, and after the module
// restarts the page shows it off again and the engine is muted from the saved setting.
TEST_F(AssistantSession, MutingTheMicrophoneFromThePageIsSavedAcrossARestart) {
    start_module();
    if (HasFatalFailure()) return;
    wait_voice_ready();
    ASSERT_EQ(js("document.getElementById('mic').dataset.state").asString(), "1");
    rtc_->clear_calls();
    click("#mic");
    ASSERT_TRUE(page_until("document.getElementById('mic').dataset.state === '0'")) << text_of("#mic");
    EXPECT_TRUE(rtc_->wait_call("SetMicMuted(1)"));

    rtc_->clear_calls();
    host_->clear_records();
    restart_module();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(frames_until([&] { return host_->has_log_containing("OnVoiceInitComplete, voice ready"); }, 30))
        << "the voice feature never got ready again";
    ASSERT_TRUE(page_until("window.nimboPage.settings !== null && document.getElementById('mic').dataset.state === '0'"))
        << "after the restart the page shows the microphone " << text_of("#mic");
    EXPECT_TRUE(rtc_->wait_call("SetMicMuted(1)")) << "the saved setting did not reach the engine";
    for (int i = 0; i < 10; ++i) frame();
    EXPECT_FALSE(wake_->listening()) << "the wake word is listened to with the microphone off";
    screenshot("mic_off_after_restart");
    std::string why;
    EXPECT_EQ(drawn_text("#mic", &why), "MICOFF") << why;
}

// A battle starts and ends in the game: the page shows the in-battle state and hides it again.
TEST_F(AssistantSession, ABattleShowsAndHidesTheInBattleState) {
    start_module();
    if (HasFatalFailure()) return;
    wait_voice_ready();
    std::string why;
    EXPECT_EQ(drawn_text("#battle", &why), "") << why;
    const std::string answer = helper_.command("battle in 1");
    ASSERT_TRUE(page_until("!document.getElementById('battle').hidden")) << "no in-battle state; helper: " << answer;
    screenshot("in_battle");
    EXPECT_NE(drawn_text("#battle", &why).find("INBATTLE"), std::string::npos) << why;
    helper_.command("battle in 0");
    ASSERT_TRUE(page_until("document.getElementById('battle').hidden")) << "the in-battle state stayed";
    EXPECT_EQ(drawn_text("#battle", &why), "") << why;
}

// The hotkey: the page sets a combination and shows the module's registration result; with the
// game in front, pressing the accepted combination reaches the page as an activation.
TEST_F(AssistantSession, AHotkeySetOnThePageIsRegisteredAndItsPressReachesThePage) {
    start_module();
    if (HasFatalFailure()) return;
    wait_voice_ready();
    ASSERT_TRUE(host_->wait_for_log_containing("WH_KEYBOARD_LL installed", 10000));
    const vtd_hwnd game = vtd_create_window(static_cast<uint32_t>(getpid()), 0, "GameWindow", {0, 0, 1280, 720},
                                            {0, 0, 1280, 720}, 1);
    vtd_set_foreground_window(game);

    struct {
        const char *combo;
        int code;
        const char *shown;
    } const cases[] = {
        {"SHIFT+X", 2, "needs CTRL or ALT"},
        {"ALT+F4", 3, "reserved by the system"},
        {"CTRL+ALT+H", 0, "hotkey registered"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.combo);
        js("document.getElementById('hotkey-result').dataset.code = '';"
           "document.getElementById('hotkey').value = " + Json::FastWriter().write(Json::Value(c.combo)));
        click("#hotkey-apply");
        ASSERT_TRUE(page_until("document.getElementById('hotkey-result').dataset.code !== ''"));
        EXPECT_EQ(js("document.getElementById('hotkey-result').dataset.code").asString(), std::to_string(c.code));
        EXPECT_EQ(text_of("#hotkey-result"), c.shown);
    }

    constexpr uint32_t kDown = 0x0104, kUp = 0x0105, kCtrl = 0x11, kAlt = 0x12;  // WM_SYSKEYDOWN/UP
    vtd_inject_key(kDown, kCtrl, 0);
    vtd_inject_key(kDown, kAlt, 0);
    EXPECT_EQ(vtd_inject_key(kDown, 'H', 0), 0) << "the game saw the hotkey";
    vtd_inject_key(kUp, 'H', 0);
    vtd_inject_key(kUp, kAlt, 0);
    vtd_inject_key(kUp, kCtrl, 0);
    ASSERT_TRUE(page_until("document.getElementById('hotkey-toast').dataset.count === '1'")) << "no activation on the page";
    screenshot("hotkey");
    std::string why;
    EXPECT_NE(drawn_text("#hotkey-toast", &why).find("CTRL+ALT+H"), std::string::npos) << why;
    vtd_destroy_window(game);
}

// The web panel: the page asks for its detail page; the host opens it as a further browser page,
// whose own posts reach the host through the module.
TEST_F(AssistantSession, TheWebPanelOpensItsDetailPageAsAFurtherPage) {
    start_module();
    if (HasFatalFailure()) return;
    click("#detail");
    auto opened = [&] {
        for (const auto &m : host_->host_messages())
            if (m.find(R"("type":"nimbo-page-message","view_id":100,)") != std::string::npos &&
                m.find("guide-opened") != std::string::npos)
                return true;
        return false;
    };
    ASSERT_TRUE(frames_until(opened)) << "the popup's page never spoke";
    EXPECT_TRUE(browser_->visible(100));
    EXPECT_NE(browser_->url(100).find("/assistant/panel.html"), std::string::npos) << browser_->url(100);
    EXPECT_EQ(js("document.getElementById('guide-text') !== null", 100).asBool(), true);
    // The module learns that the popup's page has loaded (its status says so).
    std::string status;
    EXPECT_TRUE(frames_until([&] {
        mod_->host_message(R"({"type":"status"})");
        status = host_->host_messages().back();
        return status.find(R"("panel_visible":1,"panel_content_ready":1)") != std::string::npos;
    })) << status;
}

}  // namespace
}  // namespace nimbo::test
