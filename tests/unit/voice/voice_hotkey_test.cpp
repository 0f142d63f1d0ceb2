// The voice service's summon hotkey: the saved combination and its fallbacks, a new combination
// from the page with its result codes, the first result the page hears, and key presses through
// the desktop's hook chain turned into "hotkey_activation" (or passed on, or blocked in battle).
#include <gtest/gtest.h>
#include <json/json.h>

#include <string>
#include <vector>

#include "platform/hotkey_registration.h"
#include "platform/keyboard_hook.h"
#include "voice_session_fixture.h"
#include "vt_desktop.h"

namespace {

using namespace voice_rig;

// The host's parent pid is set to this value and the game window is created with it, which ties
// that window to the game.
constexpr uint32_t kGamePid = 4711;
// Key codes injected for ALT and SHIFT in press_default().
constexpr uint32_t kAlt = 0x12, kShift = 0x10;
const std::string kClientMessage = "Msg_InGame_ClientMessage";

// Places a game window and another program's window on the virtual desktop, with the game in
// front.
class VoiceHotkey : public voice_session_fixture {
protected:
    void before_init() override {
        vtd_reset();
        page_->host.params().parent_pid = kGamePid;
        game_ = vtd_create_window(kGamePid, 0, "GameWindow", {0, 0, 1280, 720}, {0, 0, 1280, 720}, 1);
        other_ = vtd_create_window(999, 0, "Notepad", {0, 0, 800, 600}, {0, 0, 800, 600}, 1);
        vtd_set_foreground_window(game_);
    }
    // The desktop is reset only after the fixture's teardown has shut the service down.
    void TearDown() override {
        voice_session_fixture::TearDown();
        vtd_reset();
    }
    // The client messages the page got since the last mark(): (type, code).
    std::vector<std::pair<std::string, int>> client_messages() {
        std::vector<std::pair<std::string, int>> out;
        // Takes every broadcast since mark() and keeps only client messages, as (type, code)
        // pairs.
        for (const auto &b : sent())
            if (b.cmd == kClientMessage) out.emplace_back(b.body["type"].asString(), b.body["code"].asInt());
        return out;
    }
    void save_hotkey(const Json::Value &v) {
        Json::Value patch(Json::objectValue);
        patch["hotkey"] = v;
        config_helper::instance().UpdateLocalConfig(patch);
    }
    Json::Value saved_hotkey() { return config_helper::instance().GetLocalConfig()["hotkey"]; }
    // The hook installs asynchronously after the start, so the test waits until it reports
    // installed.
    void start_hook() {
        svc().StartHotkeyHook();
        ASSERT_TRUE(svc().hotkey_hook_started());
        ASSERT_TRUE(wait_until([&] { return svc().keyboard_hook_for_tests().IsInstalled(); }));
    }
    // ALT+SHIFT+X pressed and released; the events the game window received.
    int press_default() {
        const int32_t before = vtd_window_key_log(vtd_get_foreground_window(), nullptr, 0);
        vtd_inject_key(nimbo::platform::kWmSysKeyDown, kAlt, 0);
        vtd_inject_key(nimbo::platform::kWmSysKeyDown, kShift, 0);
        vtd_inject_key(nimbo::platform::kWmSysKeyDown, 'X', 0);
        vtd_inject_key(nimbo::platform::kWmSysKeyUp, 'X', 0);
        vtd_inject_key(nimbo::platform::kWmKeyUp, kShift, 0);
        vtd_inject_key(nimbo::platform::kWmKeyUp, kAlt, 0);
        return vtd_window_key_log(vtd_get_foreground_window(), nullptr, 0) - before;
    }
    vtd_hwnd game_ = 0, other_ = 0;
};

// A valid saved text is loaded as is (result 0). Any rejected text gives a nonzero result and
// falls back to ALT+SHIFT+X rather than the previous row's combination. A non-text value acts as
// nothing saved, with result 0. In every case the saved value is left untouched.
TEST_F(VoiceHotkey, BadSavedTextsFallBackToTheDefaultAndStayAsTheyWere) {
    struct row {
        Json::Value saved;
        int32_t result;
        std::string current;
    } rows[] = {
        {Json::Value("CTRL+F12"), 0, "CTRL+F12"},
        {Json::Value(std::string(100000, 'A')), 1, "ALT+SHIFT+X"},
        {Json::Value(std::string("ALT+\0X", 6)), 1, "ALT+SHIFT+X"},
        {Json::Value("ALT+\xC3\x28"), 1, "ALT+SHIFT+X"},
        {Json::Value("ALT+NOSUCHKEY"), 1, "ALT+SHIFT+X"},
        {Json::Value("SHIFT+X"), 2, "ALT+SHIFT+X"},
        {Json::Value("ALT+F4"), 3, "ALT+SHIFT+X"},
        {Json::Value(17), 0, "ALT+SHIFT+X"},  // not a text: as if nothing were saved
    };
    for (const auto &r : rows) {
        // Only the first 40 characters of the saved value go into the trace, which keeps the
        // 100000-character row readable.
        SCOPED_TRACE(r.current + " from " + r.saved.toStyledString().substr(0, 40));
        save_hotkey(r.saved);
        // The new config is only picked up by the following update().
        svc().NotifyUserConfigForTests();
        svc().update();
        EXPECT_EQ(svc().hotkey_load_result(), r.result);
        EXPECT_EQ(hotkey_spec::ToString(svc().current_hotkey()), r.current);
        EXPECT_EQ(saved_hotkey(), r.saved) << "the saved text is not changed";
    }
}

// Another application already holds CTRL+ALT+K. Each request gets exactly one result message.
// Lowercase text with spaces is accepted and normalised to the saved form CTRL+ALT+J, and a
// rejected request leaves both the current and the saved combination alone.
TEST_F(VoiceHotkey, AHotkeyFromThePageIsAcceptedSavedOrRejectedWithItsCode) {
    start_hook();
    uint32_t err = 0;
    ASSERT_TRUE(vtd_register_hotkey_as(77, 1, nimbo::platform::kModControl | nimbo::platform::kModAlt, 'K', &err));
    struct row {
        std::string params;
        int code;
        std::string current;
    } rows[] = {
        {R"({"hotkey":"ctrl + alt + j"})", 0, "CTRL+ALT+J"},
        {R"({"hotkey":"CTRL+ALT+J"})", 0, "CTRL+ALT+J"},  // unchanged: still accepted
        {R"({"hotkey":"CTRL+ALT+K"})", 4, "CTRL+ALT+J"},   // another application holds it
        {R"({"hotkey":"SHIFT+J"})", 2, "CTRL+ALT+J"},
        {R"({"hotkey":"ALT+TAB"})", 3, "CTRL+ALT+J"},
        {R"({"hotkey":"ALT+"})", 1, "CTRL+ALT+J"},
        {R"({"hotkey":42})", 1, "CTRL+ALT+J"},
        {R"({"hotkey":null})", 1, "CTRL+ALT+J"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.params);
        mark();
        Json::Value req(Json::objectValue);
        req["params"] = r.params;
        ASSERT_TRUE(page_->call_service("Srv_InGame_SettingChanged", config_helper::CompactJson(req)));
        const auto msgs = client_messages();
        ASSERT_EQ(msgs.size(), 1u);
        EXPECT_EQ(msgs[0], (std::pair<std::string, int>{"hotkey_register_result", r.code}));
        EXPECT_EQ(hotkey_spec::ToString(svc().current_hotkey()), r.current);
        EXPECT_EQ(saved_hotkey().asString(), "CTRL+ALT+J");
    }
    // The current combination held by another application is still the user's own.
    ASSERT_TRUE(vtd_register_hotkey_as(78, 1, nimbo::platform::kModControl | nimbo::platform::kModAlt, 'J', &err));
    EXPECT_EQ(svc().ApplyHotkeyFromWeb("CTRL+ALT+J"), 0);
    EXPECT_EQ(svc().ApplyHotkeyFromWeb("CTRL+ALT+K"), 4);
}

// Whatever happens on the first run (success 0, a refused saved text 3, a hook that was never
// started or failed to install 5), ReportInitialHotkeyRegisterResult sends one message even when
// called twice.
TEST_F(VoiceHotkey, ThePageHearsTheFirstResultOnce) {
    struct row {
        const char *saved;
        bool start;
        bool fail_install;
        int code;
    } rows[] = {
        {"ALT+SHIFT+X", true, false, 0},
        {"ALT+F4", true, false, 3},
        {"ALT+SHIFT+X", false, false, 5},
        {"ALT+SHIFT+X", true, true, 5},
    };
    bool first = true;
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.saved) + (r.start ? " started" : " not started") + (r.fail_install ? " failing" : ""));
        // Every row after the first starts from a restarted service, so each row has its own first
        // report.
        if (!first) restart(true, true);
        first = false;
        save_hotkey(r.saved);
        svc().NotifyUserConfigForTests();
        svc().update();
        // The failure is queued before the start, so this row's hook install fails.
        if (r.fail_install) vtd_fail_next_hook_install(5);
        if (r.start) {
            svc().StartHotkeyHook();
            // Waits for either outcome of the install, so the failing row does not hang.
            ASSERT_TRUE(wait_until([&] {
                return svc().keyboard_hook_for_tests().IsInstalled() || svc().keyboard_hook_for_tests().InstallFailed();
            }));
        }
        mark();
        svc().ReportInitialHotkeyRegisterResult();
        svc().ReportInitialHotkeyRegisterResult();
        EXPECT_EQ(client_messages(), (std::vector<std::pair<std::string, int>>{{"hotkey_register_result", r.code}}));
    }
}

// The hook swallows the combination only while the game is in front and not in battle. The press
// becomes an activation on the next update(), which is why every section updates after pressing.
TEST_F(VoiceHotkey, APressBecomesAnActivationOnlyWithTheGameInFrontAndNoBattle) {
    start_hook();
    clear_reports();
    // The game in front: the page is told, the game sees only the modifiers.
    svc().update();
    mark();
    EXPECT_EQ(press_default(), 4) << "ALT and SHIFT down and up reach the game, X does not";
    svc().update();
    EXPECT_EQ(client_messages(), (std::vector<std::pair<std::string, int>>{{"hotkey_activation", 0}}));
    // Checks the report counts this press leaves behind.
    EXPECT_EQ(reports(6053, 50), (std::vector<std::vector<int>>{{1}})) << "installed, reported once";
    EXPECT_EQ(reports(6052, 49), (std::vector<std::vector<int>>{{1, 0}}));

    // Another program in front: the press is its own.
    vtd_set_foreground_window(other_);
    svc().update();
    mark();
    // With another program in front all six events pass and nothing is activated.
    EXPECT_EQ(press_default(), 6);
    svc().update();
    EXPECT_TRUE(client_messages().empty());

    // In battle the hook lets the press through and nothing is activated.
    vtd_set_foreground_window(game_);
    // With battle blocking set before the press, the hook lets every event through.
    svc().SetBattleBlocking(true);
    svc().update();
    mark();
    EXPECT_EQ(press_default(), 6);
    svc().update();
    EXPECT_TRUE(client_messages().empty());

    // A press counted just before the battle began is reported and blocked.
    svc().SetBattleBlocking(false);
    svc().update();
    EXPECT_EQ(press_default(), 4);
    svc().SetBattleBlocking(true);
    clear_reports();
    mark();
    svc().update();
    EXPECT_TRUE(client_messages().empty());
    EXPECT_EQ(reports(6052, 49), (std::vector<std::vector<int>>{{1, 1}}));
    EXPECT_EQ(reports(6052, 48), (std::vector<std::vector<int>>{{2, 2}}));
    EXPECT_EQ(log_count("[voice_service_proxy] hotkey: blocked by battle state"), 1u);
    EXPECT_EQ(reports(6053, 50).size(), 0u) << "the registration is reported once";
}

// After an install failure, two updates give the failure report only once, page requests are
// answered with 5, and presses pass through untouched.
TEST_F(VoiceHotkey, AHookThatCannotBeInstalledIsReportedAndTheHotkeyAnswersFive) {
    vtd_fail_next_hook_install(5);
    svc().StartHotkeyHook();
    ASSERT_TRUE(wait_until([&] { return svc().keyboard_hook_for_tests().InstallFailed(); }));
    clear_reports();
    svc().update();
    svc().update();
    EXPECT_EQ(reports(6053, 50), (std::vector<std::vector<int>>{{2}}));
    EXPECT_EQ(svc().ApplyHotkeyFromWeb("CTRL+ALT+J"), 5);
    EXPECT_EQ(press_default(), 6) << "nothing is swallowed";
}

}  // namespace
