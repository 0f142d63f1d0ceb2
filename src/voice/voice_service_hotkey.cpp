// voice_service_proxy: the summon hotkey — the saved combination, the keyboard hook it starts, a
// new combination from the page, the first registration result the page hears, and the hook's hits
// turned into an activation. Main thread; the hook's own thread only runs its key handler.
#include "base/log.h"
#include "config/config_helper.h"
#include "net/qos_command.h"
#include "platform/desktop.h"
#include "platform/process.h"
#include "voice/voice_service_proxy.h"

// Resets to the default combination and an accepted result first, so each early return below
// leaves the default in force, with the reason kept for ReportInitialHotkeyRegisterResult.
void voice_service_proxy::LoadSavedHotkey() {
    hotkey_ = hotkey_spec{};
    hotkey_load_result_ = kHotkeyAccepted;
    // A missing config helper, a non-object config and a non-string hotkey all read as no saved
    // value.
    const Json::Value cfg = config_helper::Exists() ? config_helper::instance().GetLocalConfig() : Json::Value();
    const Json::Value &saved = cfg.isObject() ? cfg["hotkey"] : Json::Value::nullSingleton();
    const std::string text = saved.isString() ? saved.asString() : std::string();
    if (text.empty()) {
        NLOG_KEY("[voice_service_proxy] LoadSavedHotkey, no saved value, use default: {}", hotkey_spec::ToString(hotkey_));
        return;
    }
    hotkey_spec combo;
    if (!hotkey_spec::Parse(text, combo)) {
        hotkey_load_result_ = kHotkeyParseFailed;
        NLOG_WARN("[voice_service_proxy] LoadSavedHotkey, parse failed, fallback to default, saved: {}",
                  nimbo::diag::EscapeLogText(text));
        return;
    }
    // A combination that parses but breaks policy also falls back, and the policy code becomes the
    // load result.
    if (const int32_t policy = hotkey_spec::CheckPolicy(combo); policy != kHotkeyAccepted) {
        hotkey_load_result_ = policy;
        NLOG_WARN("[voice_service_proxy] LoadSavedHotkey, policy rejected, fallback to default, saved: {}, result: {}",
                  nimbo::diag::EscapeLogText(text), policy);
        return;
    }
    hotkey_ = combo;
    NLOG_KEY("[voice_service_proxy] LoadSavedHotkey, hotkey: {}", hotkey_spec::ToString(hotkey_));
}

// Succeeds at most once; after a failure hotkey_hook_started_ stays false, so a later call tries
// again.
void voice_service_proxy::StartHotkeyHook() {
    if (hotkey_hook_started_) return;
    hook_.SetHotkey(hotkey_);
    if (hook_.Start()) {
        hotkey_hook_started_ = true;
        NLOG_KEY("[voice_service_proxy] StartHotkeyHook, hook thread launched, hotkey: {}", hotkey_spec::ToString(hotkey_));
        return;
    }
    NLOG_ERROR("[voice_service_proxy] StartHotkeyHook failed, hotkey is unavailable");
    NCONSOLE("voice", "低级键盘钩子启动失败，快捷键不可用");
    // The failure telemetry is sent here and marked done, so PollHotkeyHook does not report the
    // registration a second time.
    hotkey_telemetry_reported_ = true;
    QosReport(6053, 50, {2}, {"voice", hotkey_spec::ToString(hotkey_)});
}

// Checks in order: policy, whether the running hook failed to install, and whether the combination
// is already registered elsewhere. The current combination is not probed, so applying it again is
// accepted.
int32_t voice_service_proxy::ValidateHotkey(const hotkey_spec &combo) {
    if (const int32_t policy = hotkey_spec::CheckPolicy(combo); policy != kHotkeyAccepted) return policy;
    if (hotkey_hook_started_ && hook_.InstallFailed()) return kHotkeyHookUnavailable;
    if (!(combo == hotkey_) && hotkey_spec::ProbeRegistered(combo)) return kHotkeyTaken;
    return kHotkeyAccepted;
}

int32_t voice_service_proxy::ApplyHotkeyFromWeb(const std::string &text) {
    hotkey_spec combo;
    if (!hotkey_spec::Parse(text, combo)) {
        NLOG_ERROR("[voice_service_proxy] ApplyHotkeyFromWeb, parse failed, text: {}", nimbo::diag::EscapeLogText(text));
        return kHotkeyParseFailed;
    }
    const int32_t result = ValidateHotkey(combo);
    if (result != kHotkeyAccepted) {
        NLOG_WARN("[voice_service_proxy] ApplyHotkeyFromWeb, rejected, text: {}, result: {}",
                  nimbo::diag::EscapeLogText(text), result);
        return result;
    }
    // Only an accepted combination reaches the hook and the config, and it is saved in its
    // ToString form, not as the page's text.
    hotkey_ = combo;
    hook_.SetHotkey(hotkey_);
    const std::string printed = hotkey_spec::ToString(hotkey_);
    SaveVoiceConfig("hotkey", printed);
    NCONSOLE("voice", "快捷键已更新为 %s", printed.c_str());
    NLOG_KEY("[voice_service_proxy] ApplyHotkeyFromWeb success, hotkey: {}", printed);
    return kHotkeyAccepted;
}

void voice_service_proxy::ReportInitialHotkeyRegisterResult() {
    if (hotkey_initial_reported_) return;
    hotkey_initial_reported_ = true;
    int32_t result = hotkey_load_result_;
    // A load failure is reported unchanged; a clean load becomes hook-unavailable when the hook
    // never started, and otherwise the live validation of the current combination.
    if (result == kHotkeyAccepted) result = hotkey_hook_started_ ? ValidateHotkey(hotkey_) : kHotkeyHookUnavailable;
    SendClientMessage("hotkey_register_result", result);
    NLOG_KEY("[voice_service_proxy] ReportInitialHotkeyRegisterResult, hotkey: {}, result: {}",
             hotkey_spec::ToString(hotkey_), result);
}

void voice_service_proxy::PollHotkeyHook() {
    // 1. What the hook may swallow: the game's or this process's window in front, no battle.
    // Allocation-free: two desktop queries and a few relaxed stores.
    uint32_t fg_pid = 0;
    // No foreground window, or one whose info cannot be read, leaves fg_pid at 0, which never
    // counts as allowed.
    if (const nimbo::platform::window_handle fg = nimbo::platform::foreground_window(); fg != 0) {
        nimbo::platform::window_info info;
        if (nimbo::platform::get_window_info(fg, info)) fg_pid = info.pid;
    }
    // Read once per process, since the process id does not change.
    static const uint32_t own_pid = nimbo::platform::current_process_id();
    hook_.SetForegroundOk(fg_pid != 0 && (fg_pid == game_process_id_ || fg_pid == own_pid));
    hook_.SetEnabled(!battle_blocking_);
    // 2. The registration's telemetry, once.
    if (!hotkey_telemetry_reported_) {
        // Neither installed nor failed means the hook is still starting; the next tick checks
        // again.
        if (hook_.IsInstalled()) {
            hotkey_telemetry_reported_ = true;
            QosReport(6053, 50, {1}, {"voice", hotkey_spec::ToString(hotkey_)});
        } else if (hook_.InstallFailed()) {
            hotkey_telemetry_reported_ = true;
            QosReport(6053, 50, {2}, {"voice", hotkey_spec::ToString(hotkey_)});
        }
    }
    // 3. The hits since the last tick.
    const int32_t hits = hook_.TakeHits();
    if (hits == 0) return;
    const bool in_battle = battle_blocking_;
    // Hits are reported even in battle, with the battle flag set, before the battle check drops
    // them.
    QosReport(6052, 49, {hits, in_battle ? 1 : 0}, {"voice"});
    QosReport(6052, 48, {2, in_battle ? 2 : 0});
    if (in_battle) {
        NLOG_KEY("[voice_service_proxy] hotkey: blocked by battle state");
        return;
    }
    NLOG_KEY("[voice_service_proxy] hotkey: notify web hotkey_activation, hook_hits={}", hits);
    // Outside battle the window is shown and refreshed before the page hears hotkey_activation.
    RequestShowAndRefresh();
    SendClientMessage("hotkey_activation", 0);
}
