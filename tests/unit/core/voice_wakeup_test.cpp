// The voice bootstrap with the reference voice libraries installed as the voice runtime: the
// engine's initialisations as the engine sees them, the wake-word library's listening following
// the microphone, the battle state and the assistant switch, the wake word handed to the main
// thread, the libraries missing or incomplete, and their release by Uninit. The helper stand-in
// installs the libraries under its vantor path; the test controls the very files the module
// loads (vox_control.h).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <ostream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "base/main_thread_queue.h"
#include "base/module_threads.h"
#include "bootstrap_fixture.h"
#include "config/config_helper.h"
#include "link/vt_battle_state_client.h"
#include "net/web_host.h"
#include "page_driver.h"
#include "vox_control.h"
#include "voice/voice_service_proxy.h"
#include "voice/voice_wakeup_api.h"

namespace fs = std::filesystem;
using std::string;
using std::vector;

namespace {

using namespace bootstrap_test;

constexpr const char *kReady = "[ingame] NotifyVoiceComponentReady";

// A voice runtime made of chosen files: each one copied from a build directory of the reference
// libraries.
struct runtime_file {
    const char *from_dir;
    const char *name;
};

class VoiceWakeup : public bootstrap_fixture {
protected:
    // The helper stand-in installs `files` under its vantor path (and runs with `args`); the
    // controllers of the installed libraries are opened before the module loads them, so that
    // what a test scripts applies from the start.
    bool install(const vector<runtime_file> &files, vector<string> args = {}) {
        vantor_ = root_ + "/vantor";
        const string from = root_ + "/runtime";
        fs::create_directories(from);
        for (const auto &f : files)
            fs::copy_file(fs::path(f.from_dir) / f.name, fs::path(from) / f.name, fs::copy_options::overwrite_existing);
        args.insert(args.end(), {"--vantor-path", vantor_, "--voice-runtime", from});
        if (!start_helper(args)) return false;
        const string voice = vantor_ + "/apps/voice/";
        if (fs::exists(voice + "vox_rtc.dll")) {
            rtc_ = std::make_unique<vox_rtc_controller>(voice + "vox_rtc.dll");
            if (!rtc_->ok()) return false;
        }
        if (fs::exists(voice + "vox_wakeup.dll")) {
            wake_ = std::make_unique<vox_wakeup_controller>(voice + "vox_wakeup.dll");
            if (!wake_->ok()) return false;
        }
        return true;
    }
    static vector<runtime_file> both_libraries() {
        return {{NIMBO_ENGINE_DIR, "vox_rtc.dll"}, {NIMBO_ENGINE_DIR, "vox_wakeup.dll"}};
    }
    string wakeup_path() const { return vantor_ + "/apps/voice/vox_wakeup.dll"; }

    // Init, the login ticket, then ticks until the wake-word completion notified the panel.
    bool boot() {
        if (!init_module()) return false;
        guide().OnRecvLoginTicket("Cookie:vt_ticket=1");
        return tick_until([this] { return logged(kReady) > 0; });
    }

    voice_service_proxy &voice() { return *guide().voice_service(); }

    // The battle state the helper stand-in writes; ticks with the bootstrap clock a poll interval
    // further each time until the orchestrator has taken it.
    bool set_battle(bool in) {
        if (helper_.command(in ? "battle in 1" : "battle in 0") != "ok") return false;
        return tick_until([this, in] {
            clock_ += 1001;
            return guide().battle_blocking() == in;
        });
    }
    // The assistant switch in the shared information, and the helper's settings-changed event.
    bool set_switch(bool on) {
        if (helper_.command(on ? "set switches 1 1 0" : "set switches 0 1 0") != "ok") return false;
        guide().OnSettingChanged();
        return guide().shared_info_copy().ai_helper_new == (on ? 1u : 0u);
    }

    // The engine's calls without the state and microphone queries it may get at any time.
    vector<string> engine_calls() {
        vector<string> out;
        for (auto &c : rtc_->calls())
            if (c != "GetState()" && c != "GetMicrophoneState()") out.push_back(std::move(c));
        return out;
    }

    string vantor_;
    std::unique_ptr<vox_rtc_controller> rtc_;
    std::unique_ptr<vox_wakeup_controller> wake_;
};

// ---- start -------------------------------------------------------------------------------------------

TEST_F(VoiceWakeup, BothLibrariesStartTheVoiceThenTheListeningInOrder) {
    ASSERT_TRUE(install(both_libraries()));
    ASSERT_TRUE(boot());
    EXPECT_TRUE(guide().wakeup_listening());
    EXPECT_TRUE(wake_->listening());
    EXPECT_TRUE(voice().wake_word_allowed());
    EXPECT_TRUE(voice().engine_ready());
    EXPECT_TRUE(voice().tts_inited());
    EXPECT_TRUE(voice().rtc_inited());
    EXPECT_TRUE(voice().llm_inited());
    EXPECT_EQ(wake_->calls(),
              (vector<string>{"SetVoiceWakeupLogCallback(set)", "RegOnVoiceWakeUp(set)", "OpenListenVoice()"}));

    // The engine, as it saw the voice init worker: the token cached before the engine existed
    // is applied once, before the first initialisation.
    vector<string> calls = engine_calls();
    ASSERT_EQ(calls.size(), 14u) << ::testing::PrintToString(calls);
    const std::regex rtc_line(R"(InitRTC\(standin-rtc-app,,,([0-9a-f]{32}),,10086001,1001,chatly,(.*)\))");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(calls[11], m, rtc_line)) << calls[11];
    const string uid = m[1];
    EXPECT_EQ(m[2], nimbo::net::GetWebHost() + voice_service_proxy::kStopVoiceChatPath);
    calls[11] = "InitRTC(<uid>)";
    const string host = nimbo::net::GetWebHost().substr(string("https://").size());
    EXPECT_EQ(calls, (vector<string>{
                         "CreateVoiceHelper()",
                         "SetASRCallback(set)",
                         "SetLLMCallback(set)",
                         "SetStateCallback(set)",
                         "SetTTSCompleteCallback(set)",
                         "SetErrorCallback(set)",
                         "SetLogCallback(set)",
                         "SetAuthToken(vt_ticket=1)",
                         "InitTTS(standin-tts-app,standin-tts-key,zh_female_vv_uranus_bigtts)",
                         "SetOutputVolume(1.00)",
                         "SetOutputMute(0)",
                         "InitRTC(<uid>)",
                         "SetMicMuted(0)",
                         "InitLLM(" + host + ",443,/api/ws/vantor.corvid.axis.AxisReder/gameagentws,vt_ticket=1,1)",
                     }));
    EXPECT_EQ(logged("[voice_service_proxy] InitRTC success, uid=" + uid), 1u);

    expect_logged_once_in_order({
        "[ingame] OnVoiceInitComplete, success: true",
        "[ingame] OnVoiceInitComplete, voice ready",
        "[ingame] OnWakeupInitComplete, success: true",
        "[ingame] OnWakeupInitComplete, Voice wakeup log callback registered",
        "[ingame] OnWakeupInitComplete, Voice wakeup callback registered",
        "[ingame] ApplyWakeupState, listening=true (mic=true battle_blocking=false ai_helper_new=1 resync=false)",
        "[ingame] NotifyVoiceComponentReady, notify panel",
    });
    // The listening thread's own line comes through the log callback.
    EXPECT_TRUE(host_.wait_for_log_containing("[wakeup] listening opened", 10000));
    ticks(10);
    EXPECT_EQ(logged("[ingame] OnVoiceInitComplete"), 2u);
    EXPECT_EQ(logged("[ingame] OnWakeupInitComplete, success"), 1u);
    EXPECT_EQ(wake_->opens(), 1u);
}

TEST_F(VoiceWakeup, TheSavedMicrophoneSettingKeepsTheListeningClosedAtStart) {
    ASSERT_TRUE(install(both_libraries()));
    ASSERT_TRUE(init_module());
    Json::Value patch(Json::objectValue);
    patch["mic_enabled"] = false;
    config_helper::instance().UpdateLocalConfig(patch);
    guide().OnRecvLoginTicket("Cookie:vt_ticket=1");
    ASSERT_TRUE(tick_until([this] { return logged(kReady) > 0; }));

    EXPECT_FALSE(guide().wakeup_listening());
    EXPECT_EQ(wake_->opens(), 0u);
    EXPECT_EQ(wake_->calls(), (vector<string>{"SetVoiceWakeupLogCallback(set)", "RegOnVoiceWakeUp(set)"}));
    EXPECT_EQ(rtc_->count_calls("SetMicMuted(1)"), 1u);
    // Nothing changed: no state line.
    EXPECT_EQ(logged("[ingame] ApplyWakeupState"), 0u);
    EXPECT_FALSE(wake_->fire_wake());

    // Switched on, it listens.
    voice().NotifyMicSettingChanged(true);
    EXPECT_TRUE(wake_->listening());
    EXPECT_TRUE(voice().wake_word_allowed());
    EXPECT_EQ(wake_->calls(true).back(), "OpenListenVoice()");
    EXPECT_EQ(logged("[ingame] ApplyWakeupState, listening=true (mic=true battle_blocking=false ai_helper_new=1 resync=true)"),
              1u);
}

TEST_F(VoiceWakeup, TheLibrarysLogLinesKeepTheirLevelAndAreEscaped) {
    ASSERT_TRUE(install(both_libraries()));
    ASSERT_TRUE(boot());
    const struct {
        int level;
        const char *text, *logged, *tag;
    } rows[] = {
        {1, "wk key line", "wk key line", "[KEY]"},
        {2, "wk warn line", "wk warn line", "[WARN]"},
        {3, "wk error line", "wk error line", "[ERROR]"},
        {7, "wk other level", "wk other level", "[KEY]"},
        {1, "wk two\nlines", "wk two\\nlines", "[KEY]"},
    };
    for (const auto &r : rows) {
        wake_->emit_log(r.level, r.text);
        ASSERT_TRUE(host_.wait_for_log_containing(r.logged, 10000)) << r.logged;
        const auto found = lines(r.logged);
        ASSERT_EQ(found.size(), 1u) << r.logged;
        EXPECT_NE(found[0].find(r.tag), string::npos) << found[0];
    }
    EXPECT_EQ(logged("wk two\nlines"), 0u);
}

// ---- the wake word -------------------------------------------------------------------------------------

TEST_F(VoiceWakeup, AWakeWordReachesTheEngineOnTheNextTickNeverOnTheLibrarysThread) {
    ASSERT_TRUE(install(both_libraries()));
    ASSERT_TRUE(boot());
    ASSERT_TRUE(settle_main_thread());
    voice().MarkVoiceWakeupVerified();  // this user's wake word passed the first-wake gate before

    ASSERT_TRUE(wake_->fire_wake());
    // A log line queued behind the wake: once it is logged the wake callable has returned.
    wake_->emit_log(1, "behind the first wake");
    ASSERT_TRUE(host_.wait_for_log_containing("behind the first wake", 10000));
    EXPECT_EQ(wake_->wakes_delivered(), 1u);
    EXPECT_EQ(rtc_->count_calls("Wakeup("), 0u);
    EXPECT_EQ(logged("[voice_service_proxy] OnWakeupFromVoiceWakeup"), 0u);
    EXPECT_EQ(nimbo::main_thread::PendingCount(), 1u);

    ticks(1);
    EXPECT_EQ(rtc_->count_calls("Wakeup(0)"), 1u);
    EXPECT_EQ(rtc_->count_calls("Wakeup("), 1u);
    EXPECT_EQ(logged("[voice_service_proxy] OnWakeupFromVoiceWakeup"), 1u);
    EXPECT_TRUE(voice().rtc_session_live());

    // The microphone switched off closes the listening: the library drops the next wake.
    voice().NotifyMicSettingChanged(false);
    EXPECT_FALSE(wake_->listening());
    EXPECT_FALSE(wake_->fire_wake());
    ticks(5);
    EXPECT_EQ(wake_->wakes_dropped(), 1u);
    EXPECT_EQ(wake_->wakes_delivered(), 1u);
    EXPECT_EQ(rtc_->count_calls("Wakeup("), 1u);

    // Listening again, the next wake goes the same way.
    voice().NotifyMicSettingChanged(true);
    ASSERT_TRUE(wake_->fire_wake());
    wake_->emit_log(1, "behind the second wake");
    ASSERT_TRUE(host_.wait_for_log_containing("behind the second wake", 10000));
    EXPECT_EQ(rtc_->count_calls("Wakeup("), 1u);
    ticks(1);
    EXPECT_EQ(rtc_->count_calls("Wakeup("), 2u);
    EXPECT_EQ(logged("[voice_service_proxy] OnWakeupFromVoiceWakeup"), 2u);
}

// ---- listening follows the microphone, the battle state and the switch ------------------------------------

enum class change { mic_on, mic_off, battle_in, battle_out, switch_on, switch_off };

struct wakeup_step {
    const char *name;
    change what;
    vector<string> calls;  // what the wake-word library was called, in order
    bool listening;
    const char *state_line;  // the ApplyWakeupState line, null when none is logged
};

// From listening (microphone on, no battle, switch on), in this order.
const wakeup_step kWakeupSteps[] = {
    {"mic_on_again_reopens", change::mic_on, {"CloseListenVoice()", "OpenListenVoice()"}, true,
     "listening=true (mic=true battle_blocking=false ai_helper_new=1 resync=true)"},
    {"mic_off_closes", change::mic_off, {"CloseListenVoice()"}, false,
     "listening=false (mic=false battle_blocking=false ai_helper_new=1 resync=false)"},
    {"mic_off_again", change::mic_off, {}, false, nullptr},
    {"battle_with_mic_off", change::battle_in, {}, false, nullptr},
    {"mic_on_in_battle", change::mic_on, {}, false, nullptr},
    {"battle_ends_opens", change::battle_out, {"OpenListenVoice()"}, true,
     "listening=true (mic=true battle_blocking=false ai_helper_new=1 resync=false)"},
    {"battle_closes", change::battle_in, {"CloseListenVoice()"}, false,
     "listening=false (mic=true battle_blocking=true ai_helper_new=1 resync=false)"},
    {"battle_ends_again", change::battle_out, {"OpenListenVoice()"}, true,
     "listening=true (mic=true battle_blocking=false ai_helper_new=1 resync=false)"},
    {"switch_off_waits", change::switch_off, {}, true, nullptr},
    {"mic_on_with_switch_off_closes", change::mic_on, {"CloseListenVoice()"}, false,
     "listening=false (mic=true battle_blocking=false ai_helper_new=0 resync=true)"},
    {"battle_with_switch_off", change::battle_in, {}, false, nullptr},
    {"switch_on_waits", change::switch_on, {}, false, nullptr},
    {"battle_ends_with_switch_on", change::battle_out, {"OpenListenVoice()"}, true,
     "listening=true (mic=true battle_blocking=false ai_helper_new=1 resync=false)"},
    {"mic_off", change::mic_off, {"CloseListenVoice()"}, false,
     "listening=false (mic=false battle_blocking=false ai_helper_new=1 resync=false)"},
    {"mic_on_opens_without_close", change::mic_on, {"OpenListenVoice()"}, true,
     "listening=true (mic=true battle_blocking=false ai_helper_new=1 resync=true)"},
};

TEST_F(VoiceWakeup, ListeningFollowsMicrophoneBattleAndSwitchWithTheExactCalls) {
    ASSERT_TRUE(install(both_libraries(), {"--battle"}));
    ASSERT_TRUE(boot());
    ASSERT_TRUE(guide().wakeup_listening());
    wake_->clear_calls();

    for (const auto &s : kWakeupSteps) {
        SCOPED_TRACE(s.name);
        const size_t state_lines = logged("[ingame] ApplyWakeupState");
        switch (s.what) {
            case change::mic_on: voice().NotifyMicSettingChanged(true); break;
            case change::mic_off: voice().NotifyMicSettingChanged(false); break;
            case change::battle_in: ASSERT_TRUE(set_battle(true)); break;
            case change::battle_out: ASSERT_TRUE(set_battle(false)); break;
            case change::switch_on: ASSERT_TRUE(set_switch(true)); break;
            case change::switch_off: ASSERT_TRUE(set_switch(false)); break;
        }
        EXPECT_EQ(wake_->calls(true), s.calls);
        EXPECT_EQ(guide().wakeup_listening(), s.listening);
        EXPECT_EQ(wake_->listening(), s.listening);
        EXPECT_EQ(voice().wake_word_allowed(), s.listening);
        if (s.state_line) {
            EXPECT_EQ(logged("[ingame] ApplyWakeupState"), state_lines + 1);
            EXPECT_EQ(lines("[ingame] ApplyWakeupState").back().find(s.state_line) != string::npos, true)
                << lines("[ingame] ApplyWakeupState").back();
        } else {
            EXPECT_EQ(logged("[ingame] ApplyWakeupState"), state_lines);
        }
    }
}

TEST_F(VoiceWakeup, ABattleClosesTheListeningTellsThePageAndItsEndReopens) {
    ASSERT_TRUE(install(both_libraries(), {"--battle"}));
    ASSERT_TRUE(boot());
    const int view = guide().browser_view().view_id();
    ASSERT_GT(view, 0);
    nimbo::sim::page_driver page(host_, [view](const string &t) { guide().OnPageMessage(view, t); }, view);
    page.send(nimbo::sim::page_driver::page_ready());
    page.collect();
    wake_->clear_calls();

    auto client_messages = [&page] {
        vector<string> out;
        for (const auto &t : page.collect()) {
            if (t.type() != "nimbo-broadcast" || t.str("cmd") != "Msg_InGame_ClientMessage") continue;
            const Json::Value &body = t.json["body"];
            out.push_back(body["type"].asString() + "=" + std::to_string(body["code"].asInt()));
        }
        return out;
    };

    ASSERT_TRUE(set_battle(true));
    EXPECT_EQ(client_messages(), vector<string>{"in_battle=1"});
    EXPECT_TRUE(voice().battle_blocking());
    EXPECT_FALSE(wake_->listening());
    EXPECT_EQ(wake_->closes(), 1u);
    EXPECT_EQ(logged("[ingame] PollBattleState, battle_blocking -> true"), 1u);
    ticks(5);
    EXPECT_EQ(client_messages(), vector<string>{});

    ASSERT_TRUE(set_battle(false));
    EXPECT_EQ(client_messages(), vector<string>{"in_battle=0"});
    EXPECT_FALSE(voice().battle_blocking());
    EXPECT_TRUE(wake_->listening());
    EXPECT_EQ(wake_->opens(), 2u);
    EXPECT_EQ(wake_->calls(), (vector<string>{"CloseListenVoice()", "OpenListenVoice()"}));
    EXPECT_EQ(logged("[ingame] PollBattleState, battle_blocking -> false"), 1u);
    EXPECT_LT(position("battle_blocking -> true"), position("battle_blocking -> false"));
}

TEST_F(VoiceWakeup, ABattleStartingDuringALiveSessionHangsItUp) {
    ASSERT_TRUE(install(both_libraries(), {"--battle"}));
    ASSERT_TRUE(boot());
    rtc_->set_idle_timeout(0);  // the session stays open until something ends it
    voice().MarkVoiceWakeupVerified();  // the first-wake gate is open for this user
    ASSERT_TRUE(wake_->fire_wake());
    // The engine reports the waiting state, the main thread takes it.
    ASSERT_TRUE(tick_until([this] { return voice().last_state() == 1; }));
    ASSERT_TRUE(voice().rtc_session_live());
    EXPECT_EQ(rtc_->count_calls("HangUp()"), 0u);

    ASSERT_TRUE(set_battle(true));
    EXPECT_EQ(rtc_->count_calls("HangUp()"), 1u);
    EXPECT_FALSE(voice().rtc_session_live());
    EXPECT_EQ(logged("[voice_service_proxy] OnManualClose"), 1u);
    // The engine's close report ends the session with the battle as its reason.
    ASSERT_TRUE(tick_until([this] { return voice().last_state() == 0 && !voice().session_timed(); }));
    qos_command::instance().WaitIdle(10000);
    std::vector<int> reasons;
    for (const auto &r : unit_qos_collector().reports())
        if (r.qos_id() == 6052 && r.kind() == 51 && !r.event_ints().empty()) reasons.push_back(r.event_ints()[0]);
    EXPECT_EQ(reasons, std::vector<int>{5});
}

TEST_F(VoiceWakeup, TheBattleStateIsReadAtMostOncePerSecondOfTheBootstrapClock) {
    ASSERT_TRUE(install(both_libraries(), {"--battle"}));
    // The clock stands still while the feature starts: the first poll is at kClockStart.
    ASSERT_TRUE(boot());
    ASSERT_EQ(helper_.command("battle in 1"), "ok");
    // Our own reader of the block sees the battle first.
    vt_battle_state_client reader;
    reader.Init(guide().shared_info_copy().game_id);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (reader.Poll() != vt_battle_state_client::kInBattle) {
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "the helper stand-in never wrote the battle";
        std::this_thread::yield();
    }
    clock_ = kClockStart + 999;
    ticks(5);
    EXPECT_FALSE(guide().battle_blocking());
    EXPECT_TRUE(wake_->listening());
    clock_ = kClockStart + 1000;
    ticks(1);
    EXPECT_TRUE(guide().battle_blocking());
    EXPECT_FALSE(wake_->listening());
}

// ---- libraries missing or incomplete -------------------------------------------------------------------------

struct runtime_row {
    const char *name;
    vector<runtime_file> files;
    bool engine_fails;  // CreateVoiceHelper returns null
    bool voice_ok, wakeup_ok;
    vector<string> lines;           // each logged once
    vector<string> wakeup_calls;    // at start
};

const runtime_row kRuntimeRows[] = {
    {"no_wakeup_library",
     {{NIMBO_ENGINE_DIR, "vox_rtc.dll"}},
     false,
     true,
     false,
     {"[ingame] Wakeup async init, Could not load vox_wakeup.dll, error: 126",
      "[ingame] OnWakeupInitComplete, success: false", "[ingame] OnWakeupInitComplete, vox_wakeup load failed",
      "[ingame] OnVoiceInitComplete, voice ready"},
     {}},
    {"engine_not_created",
     {{NIMBO_ENGINE_DIR, "vox_rtc.dll"}, {NIMBO_ENGINE_DIR, "vox_wakeup.dll"}},
     true,
     false,
     true,
     {"[ingame] Voice async init, InitEngine failed", "[ingame] OnVoiceInitComplete, success: false",
      "[ingame] OnVoiceInitComplete, voice init failed",
      "[ingame] ApplyWakeupState, listening=true (mic=true battle_blocking=false ai_helper_new=1 resync=false)"},
     {"SetVoiceWakeupLogCallback(set)", "RegOnVoiceWakeUp(set)", "OpenListenVoice()"}},
    {"wakeup_without_open",
     {{NIMBO_ENGINE_DIR, "vox_rtc.dll"}, {NIMBO_WAKEUP_NOOPEN_DIR, "vox_wakeup.dll"}},
     false,
     true,
     false,
     {"[ingame] Wakeup async init thread done, success: false", "[ingame] OnWakeupInitComplete, success: false",
      "[ingame] OnWakeupInitComplete, vox_wakeup load failed", "[ingame] OnVoiceInitComplete, voice ready"},
     {}},
};

void PrintTo(const runtime_row &row, std::ostream *os) { *os << row.name; }

class VoiceWakeupRuntime : public VoiceWakeup, public ::testing::WithParamInterface<runtime_row> {};

TEST_P(VoiceWakeupRuntime, EachPartGoesAsFarAsItsLibraryAllows) {
    const runtime_row &row = GetParam();
    ASSERT_TRUE(install(row.files));
    ASSERT_NE(rtc_, nullptr);
    if (row.engine_fails) {
        ASSERT_TRUE(rtc_->script_init("create", true));
    }
    ASSERT_TRUE(boot());

    for (const auto &l : row.lines) EXPECT_EQ(logged(l), 1u) << l;
    EXPECT_EQ(voice().tts_inited(), row.voice_ok);
    EXPECT_EQ(rtc_->count_calls("InitTTS("), row.voice_ok ? 1u : 0u);
    EXPECT_EQ(rtc_->count_calls("InitLLM("), row.voice_ok ? 1u : 0u);
    EXPECT_EQ(rtc_->engines_alive(), row.voice_ok ? 1 : 0);
    EXPECT_EQ(guide().wakeup_listening(), row.wakeup_ok);
    EXPECT_EQ(voice().wake_word_allowed(), row.wakeup_ok);
    if (wake_) {
        EXPECT_EQ(wake_->calls(), row.wakeup_calls);
        EXPECT_EQ(wake_->listening(), row.wakeup_ok);
    }
    EXPECT_EQ(logged("[ingame] NotifyVoiceComponentReady, notify panel"), 1u);

    // A microphone change reaches the listening only when the library was taken.
    const size_t state_lines = logged("[ingame] ApplyWakeupState");
    voice().NotifyMicSettingChanged(false);
    EXPECT_EQ(logged("[ingame] ApplyWakeupState"), state_lines + (row.wakeup_ok ? 1 : 0));
    if (wake_) {
        EXPECT_FALSE(wake_->listening());
    }
    voice().NotifyMicSettingChanged(true);
    EXPECT_EQ(guide().wakeup_listening(), row.wakeup_ok);

    if (row.wakeup_ok && !row.voice_ok) {
        // The wake word is heard, but there is no engine to wake.
        ASSERT_TRUE(wake_->fire_wake());
        ASSERT_TRUE(tick_until(
            [this] { return logged("[voice_service_proxy] OnWakeupFromVoiceWakeup failed, voice_helper_ is nullptr") > 0; }));
        EXPECT_EQ(rtc_->count_calls("Wakeup("), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(VoiceWakeup, VoiceWakeupRuntime, ::testing::ValuesIn(kRuntimeRows),
                         [](const auto &info) { return string(info.param.name); });

// ---- Uninit ------------------------------------------------------------------------------------------------

struct release_row {
    const char *name;
    const char *wakeup_dir;
    vector<string> calls;  // the wake-word library's calls during Uninit
    bool freed;
    const char *line;
};

const release_row kReleaseRows[] = {
    {"with_uninit", NIMBO_ENGINE_DIR, {"CloseListenVoice()", "UninitVoiceWakeup()"}, true,
     "[ingame]Uninit, Voice wakeup DLL freed"},
    // Left loaded, it is given back nothing of the module's.
    {"without_uninit", NIMBO_WAKEUP_NOUNINIT_DIR,
     {"CloseListenVoice()", "RegOnVoiceWakeUp(empty)", "SetVoiceWakeupLogCallback(null)"}, false,
     "[ingame]Uninit, vox_wakeup.dll has no UninitVoiceWakeup, left loaded"},
};

void PrintTo(const release_row &row, std::ostream *os) { *os << row.name; }

// The log lines a wake-word library hands to the test's own log callback.
struct line_catcher {
    std::mutex mu;
    std::condition_variable cv;
    vector<string> lines;

    static void callback(int, const char *text, void *ctx) {
        auto *self = static_cast<line_catcher *>(ctx);
        {
            std::lock_guard<std::mutex> lk(self->mu);
            self->lines.emplace_back(text ? text : "");
        }
        self->cv.notify_all();
    }
    bool wait_for(const string &text) {
        std::unique_lock<std::mutex> lk(mu);
        return cv.wait_for(lk, 10s, [&] { return std::find(lines.begin(), lines.end(), text) != lines.end(); });
    }
};

class VoiceWakeupRelease : public VoiceWakeup, public ::testing::WithParamInterface<release_row> {};

TEST_P(VoiceWakeupRelease, ListeningIsClosedBeforeTheLibraryGoesAndNoWakeIsPostedAfter) {
    const release_row &row = GetParam();
    ASSERT_TRUE(install({{NIMBO_ENGINE_DIR, "vox_rtc.dll"}, {row.wakeup_dir, "vox_wakeup.dll"}}));
    ASSERT_TRUE(boot());
    ASSERT_TRUE(wake_->listening());
    ASSERT_TRUE(settle_main_thread());
    wake_->clear_calls();
    rtc_->clear_calls();

    guide().Uninit();
    running_ = false;
    EXPECT_EQ(wake_->calls(), row.calls);
    EXPECT_FALSE(wake_->listening());
    EXPECT_EQ(wake_->closes(), 1u);
    EXPECT_EQ(wake_->uninits(), row.freed ? 1u : 0u);
    EXPECT_EQ(logged("[ingame]Uninit, Voice wakeup uninitialized"), row.freed ? 1u : 0u);
    EXPECT_EQ(logged(row.line), 1u) << row.line;
    EXPECT_EQ(logged("DLL freed") + logged("left loaded"), 1u);
    // The wake-word library goes before the engine, and the engine is destroyed.
    EXPECT_LT(position(row.line), position("[voice_service_proxy] UnInit"));
    EXPECT_EQ(rtc_->count_calls("DestroyVoiceHelper(set)"), 1u);
    EXPECT_EQ(rtc_->engines_alive(), 0);

    // The library holds no callable of the module any more: with listening opened here, a wake
    // heard now reaches nothing and posts nothing. A log line queued behind the wake, to a log
    // callback of the test's own, tells when it was handled.
    auto open = reinterpret_cast<OpenListenVoiceFn>(wake_->symbol("OpenListenVoice"));
    auto close = reinterpret_cast<CloseListenVoiceFn>(wake_->symbol("CloseListenVoice"));
    auto set_log = reinterpret_cast<SetVoiceWakeupLogCallbackFn>(wake_->symbol("SetVoiceWakeupLogCallback"));
    ASSERT_TRUE(open && close && set_log);
    line_catcher caught;
    set_log(&line_catcher::callback, &caught);
    const size_t pending = nimbo::main_thread::PendingCount();
    open();
    ASSERT_TRUE(wake_->fire_wake());
    wake_->emit_log(1, "behind the late wake");
    EXPECT_TRUE(caught.wait_for("behind the late wake"));
    EXPECT_EQ(wake_->wakes_delivered(), 0u);
    EXPECT_EQ(wake_->wakes_dropped(), 1u);
    EXPECT_EQ(nimbo::main_thread::PendingCount(), pending);
    close();
    set_log(nullptr, nullptr);

    // The module's own reference to the wake-word library is gone only when it was freed.
    wake_.reset();
    void *still = ::dlopen(wakeup_path().c_str(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_EQ(still != nullptr, !row.freed);
    if (still) ::dlclose(still);
}

INSTANTIATE_TEST_SUITE_P(VoiceWakeup, VoiceWakeupRelease, ::testing::ValuesIn(kReleaseRows),
                         [](const auto &info) { return string(info.param.name); });

// ---- shutdown while the engine initialises ---------------------------------------------------------------------

class VoiceWakeupSlowInit : public VoiceWakeup, public ::testing::WithParamInterface<const char *> {};

TEST_P(VoiceWakeupSlowInit, UninitJoinsTheWorkerAndNoEngineCallbackOutlivesTheService) {
    const string step = GetParam();
    ASSERT_TRUE(install(both_libraries()));
    ASSERT_TRUE(rtc_->script_init(step, false, 2000));
    const size_t threads_before = nimbo::module_threads::running();
    ASSERT_TRUE(init_module());
    guide().OnRecvLoginTicket("Cookie:vt_ticket=1");
    const string slow = step == "tts" ? "InitTTS(" : step == "rtc" ? "InitRTC(" : "InitLLM(";
    ASSERT_TRUE(tick_until([&] { return rtc_->count_calls(slow) > 0; }));

    guide().Uninit();
    running_ = false;
    EXPECT_EQ(nimbo::module_threads::running(), threads_before);
    EXPECT_EQ(rtc_->engines_alive(), 0);
    // The worker ended before the service went, and the engine was last called to be destroyed.
    const long done = position("[ingame] Voice async init thread done");
    ASSERT_GE(done, 0);
    EXPECT_LT(done, position("[voice_service_proxy] UnInit"));
    const vector<string> calls = engine_calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), "DestroyVoiceHelper(set)");
    EXPECT_EQ(rtc_->count_calls("DestroyVoiceHelper("), 1u);
    // The completion never ran: nothing was ticked after the worker ended.
    EXPECT_EQ(logged("[ingame] OnVoiceInitComplete"), 0u);
}

INSTANTIATE_TEST_SUITE_P(VoiceWakeup, VoiceWakeupSlowInit, ::testing::Values("tts", "rtc", "llm"));

}  // namespace
