// The voice assistant's button actions and settings with the reference engine: the VAD timeout
// held while the panel is hovered or shows content, the click texts for each microphone state and
// the hint once a microphone is plugged in, stopping an answer, the panel focus, the feature
// switches from the page, and the microphone setting while the large panel mutes it.
#include <json/json.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config/config_helper.h"
#include "link_test_util.h"
#include "voice_service_rig.h"
#include "vox_control.h"

namespace {

using namespace voice_rig;
using link_test::wait_until;

// Command name of the helper-settings broadcast. The tests read its body fields mic_enabled and
// beginner_tips_new.
const std::string kHelperSetting = "Msg_InGame_NoticeHelperSetting";

// Compared byte for byte against the model answers the page receives, so any change to the wording
// the service sends must be copied here.
const std::string kMicEnabledText = "请说“小柚小柚”唤醒我";
const std::string kMicDisabledText = "麦克风已关闭，请点击右侧按钮打开麦克风，或点击任意区域用文字向小柚提问";
const std::string kMicFaultText = "未检测到麦克风，请检查语音输入设备，或点击任意区域和我打字交流";
const std::string kMicRecoverText = "检测到你插入了麦克风，只要说“小柚小柚”就能随时唤起我啦";

// Each test gets a fresh page, service and reference engine. SetUp leaves the service initialised
// and ready, with the recorded engine calls and the broadcast mark reset, so every check sees only
// what the test itself caused.
class VoiceButtons : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(ctl_.ok());
        ctl_.reset();
        ctl_.set_idle_timeout(0);              // the engine never ends a session by itself
        ctl_.set_tts_complete_delay(3600000);  // no utterance completes by itself
        // The engine starts out reporting a working microphone; tests that need another reading
        // set it themselves before acting.
        ctl_.set_microphone_state(1);
        // The config singleton is created here, before the page and the service start; save() and
        // local() later go through this same instance.
        config_helper::instance();
        // The service reads time only through now_, so advance() is the only way time moves and
        // the pacing checks stay deterministic.
        svc().SetClockForTests([this] { return now_.load(); });
        ASSERT_TRUE(page_.init());
        // The page is ready: broadcasts go out at once.
        ASSERT_TRUE(page_.bridge.HandlePageMessage(page_.provider.GetViewContext(), R"({"type":"nimbo-page-ready"})"));
        // Engine, TTS and RTC are initialised before MarkEngineReady, and each step must succeed
        // or the test stops here.
        ASSERT_TRUE(svc().InitEngine());
        ASSERT_TRUE(svc().InitTTS("app", "key", "voice"));
        ASSERT_TRUE(svc().InitRTC(7, "1001", 1));
        svc().MarkEngineReady();
        // Clearing the setup's engine calls and taking a mark keeps initialisation traffic out of
        // every later comparison.
        ctl_.clear_calls();
        mark();
    }
    void TearDown() override { svc().UnInit(); }
    voice_service_proxy &svc() { return *page_.svc; }
    void advance(uint64_t ms) { now_ += ms; }

    bool call(const std::string &cmd, const std::string &body) { return page_.call_service(cmd, body); }
    // The action is spliced into the JSON body unescaped, so it must not contain quotes or
    // backslashes.
    bool click(const std::string &action) { return call("Srv_InGame_ButtonClick", R"({"action":")" + action + "\"}"); }

    // The page wakes the assistant and the engine's state 1 is replayed: a live session.
    void wake() {
        // The count is taken before waking, so the wait below looks for the new state event and
        // not one queued earlier.
        const size_t base = svc().pending_state_events();
        svc().OnVoiceWakeup();
        ASSERT_TRUE(svc().rtc_session_live());
        // The state event arrives asynchronously; update() then replays it on this thread, which
        // is what sets last_state().
        ASSERT_TRUE(wait_until([&] { return svc().pending_state_events() >= base + 1; }));
        svc().update();
        ASSERT_EQ(svc().last_state(), 1);
        ctl_.clear_calls();
        mark();
    }

    // Records how many posts slot 5 has received so far; sent() reads only the posts after this
    // index.
    void mark() { mark_ = page_.host.page_posts_to(5).size(); }
    // The broadcasts of `cmd` the page got since the last mark().
    std::vector<broadcast> sent(const std::string &cmd) {
        std::vector<broadcast> out;
        // Posts other than a nimbo-broadcast of the requested cmd are skipped, so page replies and
        // other broadcasts never count.
        for (const auto &text : page_.host.page_posts_to(5, mark_)) {
            const Json::Value v = parse(text);
            if (v["type"].asString() == "nimbo-broadcast" && v["cmd"].asString() == cmd)
                out.push_back({v["cmd"].asString(), v["body"]});
        }
        return out;
    }
    // (content, is_done) of the model answers since the last mark().
    std::vector<std::pair<std::string, bool>> model_texts() {
        std::vector<std::pair<std::string, bool>> out;
        // The content comes from the raw packet and is_done from the broadcast body; each answer
        // yields one pair.
        for (const auto &b : sent(kModel)) out.emplace_back(b.raw()["content"].asString(), b.body["is_done"].asBool());
        return out;
    }
    // The engine calls starting with `prefix`, in order.
    std::vector<std::string> engine_calls(const std::vector<std::string> &prefixes) {
        std::vector<std::string> out;
        // rfind(p, 0) == 0 is a prefix test. A call that matches two prefixes is listed once per
        // prefix, so callers pass prefixes that do not overlap.
        for (const auto &c : ctl_.calls())
            for (const auto &p : prefixes)
                if (c.rfind(p, 0) == 0) out.push_back(c);
        return out;
    }
    std::vector<std::string> host_messages() const {
        std::vector<std::string> out;
        // Only post_host_message records count; their detail is the exact text sent to the host.
        for (const auto &c : page_.host.calls())
            if (c.slot == "post_host_message") out.push_back(c.detail);
        return out;
    }
    static Json::Value local() { return config_helper::instance().GetLocalConfig(); }
    // Writes a one-key patch through UpdateLocalConfig. The tests rely on the key reading back
    // with this value.
    static void save(const std::string &key, const Json::Value &value) {
        Json::Value patch(Json::objectValue);
        patch[key] = value;
        config_helper::instance().UpdateLocalConfig(patch);
    }

    // Members are built in declaration order: runtime_ must exist before ctl_, which takes its
    // library, and before page_.
    scratch_runtime runtime_;
    vox_rtc_controller ctl_{runtime_.library()};
    page_side page_;
    // Starts at 1000000 ms, which the transcript test expects as the time of the first tick; the
    // value is atomic because the clock lambda reads it.
    std::atomic<uint64_t> now_{1000000};
    size_t mark_ = 0;
};

TEST_F(VoiceButtons, VadTimeoutIsHeldWhileThePanelIsHoveredOrShowsContent) {
    // Without a live session the panel's hover and content leave the VAD timeout alone.
    for (const char *a : {"mouse_enter_panel", "content_displaying", "mouse_leave_panel", "content_display_completed"})
        ASSERT_TRUE(click(a)) << a;
    // Before wake() there is no live session, so none of the four actions reaches the engine.
    EXPECT_TRUE(engine_calls({"SetVadTimeoutSuppressed("}).empty());

    wake();
    // Each row lists its actions and the exact sequence of suppress calls they must produce. A row
    // that sends no 0 leaves the timeout held.
    struct row {
        const char *what;
        std::vector<std::string> actions;
        std::vector<std::string> vad;  // the SetVadTimeoutSuppressed calls, in order
    } rows[] = {
        {"hover then leave", {"mouse_enter_panel", "mouse_leave_panel"},
         {"SetVadTimeoutSuppressed(1)", "SetVadTimeoutSuppressed(0)"}},
        {"content shown, left, completed", {"content_displaying", "mouse_leave_panel", "content_display_completed"},
         {"SetVadTimeoutSuppressed(1)", "SetVadTimeoutSuppressed(0)"}},
        {"content completed while hovered", {"mouse_enter_panel", "content_displaying", "content_display_completed", "mouse_leave_panel"},
         {"SetVadTimeoutSuppressed(1)", "SetVadTimeoutSuppressed(1)", "SetVadTimeoutSuppressed(0)"}},
        {"resident ends the content", {"content_displaying", "in_resident"},
         {"SetVadTimeoutSuppressed(1)", "SetVadTimeoutSuppressed(0)"}},
        {"large panel open: nothing restores",
         {"open_large_panel", "mouse_enter_panel", "mouse_leave_panel", "content_displaying", "content_display_completed"},
         {"SetVadTimeoutSuppressed(1)", "SetVadTimeoutSuppressed(1)", "SetVadTimeoutSuppressed(1)"}},
        {"large panel closed", {"close_large_panel"}, {"SetVadTimeoutSuppressed(0)"}},
    };
    // State carries from row to row. The closing row only restores because the row before left the
    // large panel open, and while it is open no 0 is sent, whatever the hover and content actions
    // do.
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        // Each row compares only its own engine calls.
        ctl_.clear_calls();
        for (const auto &a : r.actions) ASSERT_TRUE(click(a)) << a;
        EXPECT_EQ(engine_calls({"SetVadTimeoutSuppressed("}), r.vad);
    }
}

// The engine's microphone reading decides the text. Reading -1 also arms the recovery hint, and a
// later click with reading 1 disarms it.
TEST_F(VoiceButtons, ClickTextFollowsTheMicrophoneOfALiveSession) {
    wake();
    struct row {
        int engine_mic;
        std::string text;
        bool armed;
    } rows[] = {
        {1, kMicEnabledText, false},
        {0, kMicDisabledText, false},
        {-1, kMicFaultText, true},
        {1, kMicEnabledText, false},  // a click with a working microphone disarms the hint
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.engine_mic);
        // The reading is set before the mark and the click, so the broadcasts compared belong to
        // this click alone.
        ctl_.set_microphone_state(r.engine_mic);
        mark();
        ASSERT_TRUE(click("click_voice_helper"));
        using texts = std::vector<std::pair<std::string, bool>>;
        // Each click produces two finished answers: the state's text, then a "[done]" packet.
        EXPECT_EQ(model_texts(), (texts{{r.text, true}, {"[done]", true}}));
        const auto settings = sent(kHelperSetting);
        ASSERT_EQ(settings.size(), 1u);
        // The settings broadcast carries the engine's raw reading, -1 included, not just a flag.
        EXPECT_EQ(settings[0].body["mic_enabled"].asInt(), r.engine_mic);
        EXPECT_EQ(svc().mic_recover_hint_armed(), r.armed);
    }
}

// Without a session the saved mic_enabled setting picks the text. A faulty engine reading (-1)
// still gives the enabled text, and the hint is never armed.
TEST_F(VoiceButtons, ClickTextWithoutASessionFollowsTheMicrophoneSetting) {
    // The engine's device reading is not asked: the saved setting decides.
    struct row {
        bool mic_enabled;
        int engine_mic;
        std::string text;
    } rows[] = {
        {true, -1, kMicEnabledText},
        {false, 1, kMicDisabledText},
        {true, 0, kMicEnabledText},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::to_string(r.mic_enabled) + "/" + std::to_string(r.engine_mic));
        // The setting is saved before the engine reading changes, so each row starts from its own
        // pair of values.
        save("mic_enabled", r.mic_enabled);
        ctl_.set_microphone_state(r.engine_mic);
        mark();
        ASSERT_TRUE(click("click_voice_helper"));
        using texts = std::vector<std::pair<std::string, bool>>;
        EXPECT_EQ(model_texts(), (texts{{r.text, true}, {"[done]", true}}));
        EXPECT_FALSE(svc().mic_recover_hint_armed());
    }
}

// Each row re-arms the hint with a fault reading and a click, then changes the device. Only a move
// to a working microphone (1) speaks the hint; a muted one (0) disarms it silently, and -1 leaves
// it waiting.
TEST_F(VoiceButtons, AMicrophoneFoundAfterAFaultClickShowsTheHintOnce) {
    ctl_.set_microphone_state(-1);
    wake();
    // Takes the first reading right after waking, so later readings are timed from this one.
    svc().update();  // the first microphone reading: -1
    struct row {
        int next_mic;
        bool hint;
        bool armed_after;
    } rows[] = {
        {-1, false, true},  // still no device: the hint waits
        {1, true, false},
        {0, false, false},  // a device, but muted: disarmed without a word
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.next_mic);
        // Starting every row from a fault reading lets the click arm the hint again, even after
        // the row before disarmed it.
        ctl_.set_microphone_state(-1);
        advance(1000);
        svc().update();
        ASSERT_TRUE(click("click_voice_helper"));
        ASSERT_TRUE(svc().mic_recover_hint_armed());
        mark();
        ctl_.set_microphone_state(r.next_mic);
        // Readings are at least a second apart: 999 ms after the last one, update() does not read
        // the new state, so the hint is still armed.
        advance(999);
        svc().update();  // not yet a second since the last reading
        EXPECT_TRUE(svc().mic_recover_hint_armed());
        // One more millisecond makes 1000 ms, and this update takes the new reading.
        advance(1);
        svc().update();
        advance(1000);
        svc().update();  // a further reading of the same state changes nothing
        size_t hints = 0;
        // Counts hint texts among all model answers since the mark, so a repeated hint would fail
        // the expected count of at most one.
        for (const auto &[text, done] : model_texts()) hints += text == kMicRecoverText;
        EXPECT_EQ(hints, r.hint ? 1u : 0u);
        EXPECT_EQ(svc().mic_recover_hint_armed(), r.armed_after);
    }
}

// Stopping always ends the answer on both channels with "[done]". Speech is paused only with a
// live session, and the engine calls come in the order remote voice, TTS stop, TTS pause.
TEST_F(VoiceButtons, StopModelResponseEndsTheAnswerAndPausesSpeech) {
    const std::vector<std::string> kSpeech = {"SetRemoteVoicePaused(", "StopTTS(", "SetTTSPaused("};
    struct row {
        bool live;
        std::vector<std::string> engine;
    } rows[] = {
        {false, {}},
        {true, {"SetRemoteVoicePaused(1)", "StopTTS()", "SetTTSPaused(1)"}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.live);
        // The rows run in order: the first row has no session, the second wakes one.
        if (r.live) wake();
        ctl_.clear_calls();
        mark();
        ASSERT_TRUE(click("stop_model_response"));
        using texts = std::vector<std::pair<std::string, bool>>;
        EXPECT_EQ(model_texts(), (texts{{"[done]", true}}));
        const auto structured = sent(kStructured);
        ASSERT_EQ(structured.size(), 1u);
        EXPECT_EQ(structured[0].body["type"].asString(), "text");
        EXPECT_EQ(structured[0].raw()["content"].asString(), "[done]");
        EXPECT_TRUE(structured[0].raw()["is_done"].asBool());
        // Matches any call to the three speech methods, so an extra or reordered call fails the
        // comparison.
        EXPECT_EQ(engine_calls(kSpeech), r.engine);
    }
}

// gain_focus and lose_focus each post exactly one panel-focus message to the host, with focus 1 or
// 0. The bare "focus" action posts nothing.
TEST_F(VoiceButtons, PanelFocusIsPassedToTheGame) {
    struct row {
        const char *action;
        std::vector<std::string> sent;
    } rows[] = {
        {"gain_focus", {R"({"type":"nimbo-panel-focus","cmd":35,"focus":1})"}},
        {"lose_focus", {R"({"type":"nimbo-panel-focus","cmd":35,"focus":0})"}},
        {"focus", {}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.action);
        // Clearing the host records makes host_messages() show only this click's posts.
        page_.host.clear_records();
        ASSERT_TRUE(click(r.action));
        EXPECT_EQ(host_messages(), r.sent);
    }
}

// Starts every test from a saved switch list of three switches in two groups, all on.
class VoiceButtonsSwitches : public VoiceButtons {
protected:
    void SetUp() override {
        VoiceButtons::SetUp();
        save("switch", parse(R"([{"name":"voice","setting":[{"id":"wake_switch","state":1},{"id":"scene_guide_switch","state":1}]},
                                {"name":"chat","setting":[{"id":"chat_switch","state":1}]}])"));
        ASSERT_EQ(states(), (std::vector<std::pair<std::string, int>>{
                                {"wake_switch", 1}, {"scene_guide_switch", 1}, {"chat_switch", 1}}));
    }
    // The params text is stored as a JSON string value and escaped by CompactJson, so malformed
    // params still reach the service as a string.
    bool change(const std::string &params) {
        Json::Value body(Json::objectValue);
        body["params"] = params;
        return call("Srv_InGame_SettingChanged", config_helper::CompactJson(body));
    }
    // (id, state) of the local switch copy, in order.
    static std::vector<std::pair<std::string, int>> states() {
        std::vector<std::pair<std::string, int>> out;
        const Json::Value sw = local()["switch"];
        for (const auto &g : sw)
            for (const auto &s : g["setting"]) out.emplace_back(s["id"].asString(), s["state"].asInt());
        return out;
    }
};

// The rows run in order on the same saved copy. A bare array is accepted as well as {"switch":
// [...]}, and an unknown id is skipped while known ids in the same change still apply. In these
// rows a notice goes out exactly when scene_guide_switch is named, even with an unchanged state,
// and it carries that switch's state.
TEST_F(VoiceButtonsSwitches, SwitchStatesFromThePageAreMergedIntoTheLocalCopy) {
    using states_t = std::vector<std::pair<std::string, int>>;
    struct row {
        std::string params;
        states_t after;
        int tips;  // beginner_tips_new of the helper-setting notification; -1 = none sent
    } rows[] = {
        {R"({"switch":[{"setting":[{"id":"wake_switch","state":0}]}]})",
         {{"wake_switch", 0}, {"scene_guide_switch", 1}, {"chat_switch", 1}}, -1},
        {R"([{"setting":[{"id":"scene_guide_switch","state":1},{"id":"chat_switch","state":0}]}])",
         {{"wake_switch", 0}, {"scene_guide_switch", 1}, {"chat_switch", 0}}, 1},
        {R"({"switch":[{"setting":[{"id":"scene_guide_switch","state":0}]}]})",
         {{"wake_switch", 0}, {"scene_guide_switch", 0}, {"chat_switch", 0}}, 0},
        {R"({"switch":[{"setting":[{"id":"unknown_switch","state":0},{"id":"wake_switch","state":1}]}]})",
         {{"wake_switch", 1}, {"scene_guide_switch", 0}, {"chat_switch", 0}}, -1},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.params);
        mark();
        ASSERT_TRUE(change(r.params));
        EXPECT_EQ(states(), r.after);
        const auto notices = sent(kHelperSetting);
        if (r.tips < 0) {
            EXPECT_TRUE(notices.empty());
        } else {
            ASSERT_EQ(notices.size(), 1u);
            EXPECT_EQ(notices[0].body["beginner_tips_new"].asInt(), r.tips);
        }
    }
    // The next notification of another service still carries the guide switch turned off.
    mark();
    ASSERT_TRUE(call("Srv_InGame_SetSpeakerMuted", R"({"muted":false})"));
    const auto notices = sent(kHelperSetting);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].body["beginner_tips_new"].asInt(), 0);
}

// Each malformed params text is still answered with success, leaves the switch list byte-identical
// and sends no notice.
TEST_F(VoiceButtonsSwitches, MalformedSwitchChangesLeaveTheLocalCopyAlone) {
    // Compared as compact JSON text, so any change in order, type or formatting counts as a
    // change.
    const std::string before = config_helper::CompactJson(local()["switch"]);
    const char *rows[] = {
        R"({"switch":{"setting":[{"id":"scene_guide_switch","state":0}]}})",   // not an array
        R"({"switch":[{"setting":{"id":"scene_guide_switch","state":0}}]})",   // settings not an array
        R"({"switch":[{"setting":[{"state":0}]}]})",                           // no id
        R"({"switch":[{"setting":[{"id":"scene_guide_switch","state":"0"}]}]})",  // state as text
        R"({"switch":[{"setting":[{"id":7,"state":0}]}]})",                    // id not text
        R"({"switch":[{"setting":[{"id":"scene_guide_switch","state":0}]})",   // not JSON
        "42",
        "",
    };
    for (const char *params : rows) {
        SCOPED_TRACE(params);
        mark();
        EXPECT_TRUE(change(params)) << "the reply is the echo";
        EXPECT_EQ(config_helper::CompactJson(local()["switch"]), before);
        EXPECT_TRUE(sent(kHelperSetting).empty());
    }
}

// While the large panel holds its temporary mute, the microphone setting is only saved and never
// sent to the engine. Once the panel closes, the same request reaches the engine.
TEST_F(VoiceButtons, MicrophoneSettingIsOnlySavedWhileTheLargePanelMutes) {
    ASSERT_TRUE(click("open_large_panel"));
    ASSERT_TRUE(svc().temp_mute_active());
    // Ending on false leaves the microphone enabled, so the final muted request below is a real
    // change.
    for (bool muted : {false, true, false}) {
        SCOPED_TRACE(muted);
        ctl_.clear_calls();
        ASSERT_TRUE(call("Srv_InGame_SetMicMuted", muted ? R"({"muted":true})" : R"({"muted":false})"));
        EXPECT_EQ(local()["mic_enabled"].asBool(), !muted);
        EXPECT_TRUE(engine_calls({"SetMicMuted("}).empty());
    }
    // Once the panel is closed the setting reaches the engine again.
    ASSERT_TRUE(click("close_large_panel"));
    ctl_.clear_calls();
    ASSERT_TRUE(call("Srv_InGame_SetMicMuted", R"({"muted":true})"));
    EXPECT_FALSE(local()["mic_enabled"].asBool());
    EXPECT_EQ(engine_calls({"SetMicMuted("}), std::vector<std::string>{"SetMicMuted(1)"});
}

}  // namespace
