// The voice assistant's page services with the reference engine: the popup anchor's letterboxing,
// the speaker volume's bounds, and the large panel's temporary mute against cloud settings and a
// session the engine ended first.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "config/config_helper.h"
#include "link_test_util.h"
#include "voice_service_rig.h"
#include "vox_control.h"

namespace {

using namespace voice_rig;
using link_test::wait_until;

class VoicePageServices : public ::testing::Test {
protected:
    // Runs the controller reset, page init, and the engine, TTS and RTC inits in this order, each
    // asserted, then marks the engine ready; clearing the recorded calls last means each test's
    // count_calls sees only calls made after setup.
    void SetUp() override {
        ASSERT_TRUE(ctl_.ok());
        ctl_.reset();
        ctl_.set_idle_timeout(0);
        ASSERT_TRUE(page_.init());
        ASSERT_TRUE(svc().InitEngine());
        ASSERT_TRUE(svc().InitTTS("app", "key", "voice"));
        ASSERT_TRUE(svc().InitRTC(7, "1001", 1));
        svc().MarkEngineReady();
        ctl_.clear_calls();
    }
    void TearDown() override { svc().UnInit(); }
    voice_service_proxy &svc() { return *page_.svc; }
    bool call(const std::string &cmd, const std::string &body) { return page_.call_service(cmd, body); }
    // Keeps only the host calls recorded in the post_host_message slot, in recorded order, so a
    // test can compare exactly the messages sent to the host.
    std::vector<std::string> host_messages() const {
        std::vector<std::string> out;
        for (const auto &c : page_.host.calls())
            if (c.slot == "post_host_message") out.push_back(c.detail);
        return out;
    }
    static Json::Value local() { return config_helper::instance().GetLocalConfig(); }

    // Members are built in declaration order, so runtime_ must stay above ctl_, whose initializer
    // reads runtime_.library().
    scratch_runtime runtime_;
    vox_rtc_controller ctl_{runtime_.library()};
    page_side page_;
};

// Rows imply a 1920x1080 reference scaled with rounding and letterboxed: 1280x720 gives
// 640*2/3=426.7 to 427 and 856*2/3=570.7 to 571. 1920x1200 keeps x and adds a bar of 60 to y,
// giving 916. Out-of-range points are clamped to 1919 and 0. A width under 320 or a height under
// 240 sends nothing.
TEST_F(VoicePageServices, PanelAnchorIsScaledIntoTheGameWithLetterboxing) {
    struct row {
        int w, h, x, y;
        std::string sent;  // "" = nothing sent
    } rows[] = {
        {1920, 1080, 640, 856, R"({"type":"nimbo-panel-anchor","cmd":34,"x":640,"y":856})"},
        {1280, 720, 640, 856, R"({"type":"nimbo-panel-anchor","cmd":34,"x":427,"y":571})"},
        {1920, 1200, 640, 856, R"({"type":"nimbo-panel-anchor","cmd":34,"x":640,"y":916})"},  // bars of 60
        {2560, 1440, 640, 856, R"({"type":"nimbo-panel-anchor","cmd":34,"x":853,"y":1141})"},
        {1920, 1080, 5000, -40, R"({"type":"nimbo-panel-anchor","cmd":34,"x":1919,"y":0})"},  // kept inside
        {319, 240, 640, 856, ""},
        {320, 239, 640, 856, ""},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::to_string(r.w) + "x" + std::to_string(r.h));
        // Clearing the host records per row keeps one row's message from leaking into the next
        // row's check.
        page_.host.clear_records();
        svc().SetGameResolution(r.w, r.h);
        svc().NotifyPanelAnchorToCross(r.x, r.y);
        const auto sent = host_messages();
        if (r.sent.empty()) EXPECT_TRUE(sent.empty());
        else EXPECT_EQ(sent, std::vector<std::string>{r.sent});
    }
}

// Rows show values clamped to 0..100, saved as "vol" and passed as value/100, so 37 gives 0.37. A
// sample is spoken only when the saved value is above zero.
TEST_F(VoicePageServices, SpeakerVolumeIsKeptWithinBoundsAndZeroPlaysNoSample) {
    svc().OnVoiceWakeup();  // a live session: the sample can be spoken
    struct row {
        std::string body;
        int saved;
        std::string volume_call;
        bool sample;
    } rows[] = {
        {R"({"value":150})", 100, "SetOutputVolume(1.00)", true},
        {R"({"value":-5})", 0, "SetOutputVolume(0.00)", false},
        {R"({"value":0})", 0, "SetOutputVolume(0.00)", false},
        {R"({"value":37})", 37, "SetOutputVolume(0.37)", true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.body);
        ctl_.clear_calls();
        ASSERT_TRUE(call("Srv_InGame_SetSpeakerVolume", r.body));
        EXPECT_EQ(local()["vol"].asInt(), r.saved);
        // Exactly one volume call per row, so clamping must not also issue a call with the raw
        // value.
        EXPECT_EQ(ctl_.count_calls(r.volume_call), 1u);
        if (r.sample) {
            EXPECT_TRUE(ctl_.wait_call("SpeakText({\"text\":\"[done]\"})", 10000));
        }
        // The worker runs its tasks in order: once this marker ran, a sample would have been spoken.
        std::atomic<bool> drained{false};
        svc().PostAsyncTask([&] { drained = true; });
        ASSERT_TRUE(wait_until([&] { return drained.load(); }));
        // Zero rows expect no SpeakText call at all once the queue is drained, so a muted volume
        // never reaches the speech engine.
        EXPECT_EQ(ctl_.count_calls("SpeakText("), r.sample ? 2u : 0u);
    }
}

// Opening the panel must wake the engine, suppress the quit keyword, mute the mic and suppress the
// VAD timeout, each exactly once.
TEST_F(VoicePageServices, TheLargePanelsTemporaryMuteHoldsAgainstCloudSettingsAndIsUndoneAfterAnEngineClose) {
    ASSERT_TRUE(call("Srv_InGame_ButtonClick", R"({"action":"open_large_panel"})"));
    EXPECT_TRUE(svc().temp_mute_active());
    EXPECT_EQ(ctl_.count_calls("Wakeup(1)"), 1u);
    EXPECT_EQ(ctl_.count_calls("SetKeywordSuppressed(quit,1)"), 1u);
    EXPECT_EQ(ctl_.count_calls("SetMicMuted(1)"), 1u);
    EXPECT_EQ(ctl_.count_calls("SetVadTimeoutSuppressed(1)"), 1u);

    // Cloud settings arrive while the panel is open: the microphone stays muted.
    config_helper::instance().UpdateLocalConfig([] {
        Json::Value p(Json::objectValue);
        p["mic_enabled"] = true;
        return p;
    }());
    // Notifying alone is not enough; update() is called so the pending settings are applied before
    // the check.
    svc().NotifyUserConfigForTests();
    svc().update();
    EXPECT_EQ(ctl_.count_calls("SetMicMuted(0)"), 0u) << "the temporary mute holds";

    // The engine ends the session first (as a battle would): the panel's close still undoes the
    // temporary mute.
    ASSERT_EQ(ctl_.push_state(0, 0), 1);
    ASSERT_TRUE(wait_until([&] {
        svc().update();
        return svc().last_state() == 0;
    }));
    ASSERT_FALSE(svc().rtc_session_live());
    // Clearing here keeps the open's calls from being counted as part of the close's undo.
    ctl_.clear_calls();
    ASSERT_TRUE(call("Srv_InGame_ButtonClick", R"({"action":"close_large_panel"})"));
    EXPECT_EQ(ctl_.count_calls("SetMicMuted(0)"), 1u);
    EXPECT_EQ(ctl_.count_calls("SetKeywordSuppressed(quit,0)"), 1u);
    EXPECT_EQ(ctl_.count_calls("SetVadTimeoutSuppressed(0)"), 1u);
    EXPECT_FALSE(svc().temp_mute_active());
    EXPECT_FALSE(svc().large_panel_opened());
    EXPECT_EQ(ctl_.count_calls("HangUp()"), 0u) << "no live session to hang up";
}

}  // namespace
