// voice_service_proxy: the ten page services of the voice assistant, the button actions and the
// user's voice settings (microphone, speaker, feature switches). Every service answers with the
// echo of its request; problems are only logged.
#include <json/json.h>

#include <cmath>

#include "base/host_slots.h"
#include "base/json_text.h"
#include "base/log.h"
#include "bridge/page_messages.h"
#include "bridge/page_services.h"
#include "config/config_helper.h"
#include "net/qos_command.h"
#include "voice/voice_service_proxy.h"

namespace {

// Handles the voice assistant's page services. It registers ten bridge handlers that each forward
// one message's fields to a member, and those members drive the IVoiceHelper engine, store
// preferences in the local config and push events back to the page or host. Flags shared across
// button actions (large_panel_opened_, temp_mute_active_, panel_hover_active_,
// content_displaying_, panel_clicked_) decide when the VAD timeout stays suppressed and when the
// microphone is only temporarily muted. open_large_panel must precede close_large_panel, which
// undoes its mute from the stored config. Switch settings are merged from the config template
// before being sent to the page.
constexpr const char *kClickDefaults[3] = {
    "未检测到麦克风，请检查语音输入设备，或点击任意区域和我打字交流",              // -1
    "麦克风已关闭，请点击右侧按钮打开麦克风，或点击任意区域用文字向小柚提问",  // 0
    "请说“小柚小柚”唤醒我",                                                   // 1
};
// Parallel to kClickDefaults: the same index picks both the remote config key and its fallback
// text.
constexpr const char *kClickKeys[3] = {"mic_fault", "mic_disabled", "mic_enabled"};

Json::Value LocalConfig() { return config_helper::instance().GetLocalConfig(); }

// Falls back to def unless cfg is an object holding a real bool at key; a stored integer 1 for
// "mic_enabled" still yields def.
bool ConfigBool(const Json::Value &cfg, const char *key, bool def) {
    return cfg.isObject() && cfg[key].isBool() ? cfg[key].asBool() : def;
}

}  // namespace

// ---- registration ------------------------------------------------------------------------------

void voice_service_proxy::RegisterPageServices() {
    using reder::bridge::RegisterOwnedService;
    // A weak reference is handed to each registration rather than a shared pointer, so the
    // registrations made here hold no strong reference to the proxy.
    std::weak_ptr<voice_service_proxy> self = weak_from_this();
    auto &b = *bridge_;
    RegisterOwnedService<Srv_InGame_OpenVoiceListen>(b, self, [](voice_service_proxy &s, Srv_InGame_OpenVoiceListen &) {
        s.OnOpenVoiceListenService();
    });
    RegisterOwnedService<Srv_InGame_CloseVoiceListen>(b, self, [](voice_service_proxy &s, Srv_InGame_CloseVoiceListen &) {
        s.OnCloseVoiceListenService();
    });
    RegisterOwnedService<Srv_InGame_SendQuery>(b, self, [](voice_service_proxy &s, Srv_InGame_SendQuery &m) {
        s.OnSendTextQueryService(m.query, m.images);
    });
    RegisterOwnedService<Srv_InGame_SetMicMuted>(b, self, [](voice_service_proxy &s, Srv_InGame_SetMicMuted &m) {
        s.OnSetMicMutedService(m.muted);
    });
    RegisterOwnedService<Srv_InGame_SetSpeakerVolume>(b, self, [](voice_service_proxy &s, Srv_InGame_SetSpeakerVolume &m) {
        s.OnSetSpeakerVolumeService(m.value);
    });
    RegisterOwnedService<Srv_InGame_SetSpeakerMuted>(b, self, [](voice_service_proxy &s, Srv_InGame_SetSpeakerMuted &m) {
        s.OnSetSpeakerMutedService(m.muted);
    });
    RegisterOwnedService<Srv_InGame_PlayTTS>(b, self, [](voice_service_proxy &s, Srv_InGame_PlayTTS &m) {
        s.OnPlayTTSService(m.query);
    });
    RegisterOwnedService<Srv_InGame_CoordinateChange>(b, self, [](voice_service_proxy &s, Srv_InGame_CoordinateChange &m) {
        s.OnCoordinateChangeService(m.x, m.y);
    });
    RegisterOwnedService<Srv_InGame_ButtonClick>(b, self, [](voice_service_proxy &s, Srv_InGame_ButtonClick &m) {
        s.OnButtonClickService(m.action);
    });
    RegisterOwnedService<Srv_InGame_SettingChanged>(b, self, [](voice_service_proxy &s, Srv_InGame_SettingChanged &m) {
        s.OnSettingChangedService(m.params);
    });
}

// ---- settings ------------------------------------------------------------------------------------

void voice_service_proxy::SaveVoiceConfig(const std::string &key, const Json::Value &value) {
    // UpdateLocalConfig receives a one-key object, so one call changes a single top-level setting.
    Json::Value patch(Json::objectValue);
    patch[key] = value;
    config_helper::instance().UpdateLocalConfig(patch);
    // Strings log as-is, bools as 1/0 and ints as their number; any other type, such as the
    // "switch" array, logs as 0.
    NLOG_KEY("[voice_service_proxy] SaveVoiceConfig, key: {}, value: {}", key,
             value.isString() ? value.asString()
                              : std::to_string(value.isBool() ? (value.asBool() ? 1 : 0) : (value.isInt() ? value.asInt() : 0)));
}

std::string voice_service_proxy::ClickText(int mic_state) {
    // Maps mic state 1 to index 2 and 0 to index 1; every other value, including -1, selects index
    // 0, the fault text. For example, ClickText(7) returns the "mic_fault" text.
    const int i = mic_state == 1 ? 2 : (mic_state == 0 ? 1 : 0);
    const Json::Value cfg = config_helper::instance().GetClickVoiceHelperConfig();
    // A string under the key in the click-helper config overrides the built-in default; otherwise
    // the miss is logged with the config's shape.
    if (cfg.isObject() && cfg[kClickKeys[i]].isString()) return cfg[kClickKeys[i]].asString();
    NLOG_KEY("[voice_service_proxy] click_voice_helper {} use DEFAULT, GetClickVoiceHelperConfig miss. isNull={}, "
             "isObject={}, hasKey={}, cfg={}",
             kClickKeys[i], cfg.isNull(), cfg.isObject(), cfg.isObject() && cfg.isMember(kClickKeys[i]),
             config_helper::CompactJson(cfg));
    return kClickDefaults[i];
}

// Does nothing unless the engine is ready and RTC is initialised, so callers' flags can change
// even when the engine is never told.
void voice_service_proxy::SuppressVad(bool suppressed) {
    IVoiceHelper *e = engine_ready() ? engine() : nullptr;
    if (e && rtc_inited()) e->SetVadTimeoutSuppressed(suppressed);
}

void voice_service_proxy::PostHostText(const std::string &json) {
    // Posts only when the host slot is present; the C string points into json and is valid only
    // for the duration of the call.
    if (auto fn = NIMBO_HOST_SLOT(api_, post_host_message)) fn(api_->context, json.c_str());
}

// ---- services ------------------------------------------------------------------------------------

void voice_service_proxy::OnOpenVoiceListenService() {
    NLOG_KEY("[voice_service_proxy] OnOpenVoiceListenService from Web");
    NCONSOLE("voice", "Web请求开启语音监听");
    // The open request reuses the normal wake-up path.
    OnVoiceWakeup();
}

void voice_service_proxy::OnCloseVoiceListenService() {
    NLOG_KEY("[voice_service_proxy] OnCloseVoiceListenService from Web");
    NCONSOLE("voice", "Web请求关闭语音监听");
    QosReport(6052, 30, {2});
    IVoiceHelper *e = engine_ready() ? engine() : nullptr;
    // Checks run in order: engine, RTC, then a live session; any missing one skips the whole
    // close, including the TTS stop.
    if (!e || !rtc_inited() || !rtc_session_live_) {
        NLOG_KEY("[voice_service_proxy] OnCloseVoiceListenService skipped, no live RTC session");
        return;
    }
    // While the large panel is open, the hang-up is left to close_large_panel, which performs its
    // own OnManualClose with reason 6.
    if (large_panel_opened_) {
        NLOG_KEY("[voice_service_proxy] OnCloseVoiceListenService: large panel open, defer hangup to close_large_panel");
        return;
    }
    // TTS is stopped and its speech measurement ended before the session is closed.
    if (tts_inited()) {
        EndSpeechMeasurement(3, NowMs());
        e->StopTTS();
    }
    // close_reason_ is assigned before OnManualClose so the value is already in place when that
    // call runs.
    close_reason_ = 3;
    OnManualClose();
}

void voice_service_proxy::OnSetMicMutedService(bool muted) {
    NLOG_KEY("[voice_service_proxy] OnSetMicMutedService from Web, muted: {}", muted);
    // The preference is saved and the setting event sent before any check, so the choice persists
    // even when the engine is missing or a temporary mute is active.
    SaveVoiceConfig("mic_enabled", !muted);
    SendHelperSettingEvent(muted ? 0 : 1);
    // During the large panel's temporary mute the engine microphone stays muted; close_large_panel
    // later applies the mic_enabled value saved here.
    if (temp_mute_active_) {
        NLOG_KEY("[voice_service_proxy] OnSetMicMutedService: temp mute active, save config only, mic_enabled: {}", !muted);
        NCONSOLE("voice", "大面板临时静音中，仅保存麦克风配置: %s", muted ? "静音" : "开启");
        return;
    }
    IVoiceHelper *e = engine_ready() ? engine() : nullptr;
    if (!e) {
        NLOG_ERROR("[voice_service_proxy] OnSetMicMutedService failed, voice_helper_ is nullptr");
        return;
    }
    if (!rtc_inited()) {
        NLOG_ERROR("[voice_service_proxy] OnSetMicMutedService failed, RTC not initialized");
        return;
    }
    e->SetMicMuted(muted);
    NotifyMicSettingChanged(!muted);
    // Only while the assistant is closed is the click hint for the new state shown: the enabled
    // text when unmuting, the disabled text when muting.
    if (e->GetState() == kVoiceClosed) {
        SpeakGreetingText(ClickText(muted ? 0 : 1));
        NLOG_KEY("[voice_service_proxy] OnSetMicMutedService display text, muted: {}", muted);
    }
    NCONSOLE("voice", "麦克风静音状态已设置: %s", muted ? "静音" : "正常");
}

void voice_service_proxy::OnSetSpeakerVolumeService(int32_t value) {
    // Clamps into 0..100, so -5 becomes 0 and 150 becomes 100; the clamped value is what gets
    // saved and logged.
    const int32_t vol = value < 0 ? 0 : (value > 100 ? 100 : value);
    NLOG_KEY("[voice_service_proxy] OnSetSpeakerVolumeService from Web, vol: {} (raw: {})", vol, value);
    SaveVoiceConfig("vol", vol);
    IVoiceHelper *e = engine_ready() ? engine() : nullptr;
    if (e) {
        // Maps percent to a 0.0–1.0 gain, for example 50 to 0.5.
        const float v = static_cast<float>(vol) / 100.0f;
        e->SetOutputVolume(v);
        bool sample = false;
        // No sample prompt plays at volume 0; sample stays false.
        if (vol != 0) sample = PlayFixedPrompt("小柚来也", 2);  // an audible sample of the new volume
        NLOG_KEY("[voice_service_proxy] OnSetSpeakerVolumeService SetOutputVolume({:.2f}) -> {}", v, sample);
    } else {
        NLOG_WARN("[voice_service_proxy] OnSetSpeakerVolumeService skipped SetOutputVolume: voice_helper_ is nullptr");
    }
    // The setting event reports the stored microphone preference, treating a missing or non-bool
    // entry as enabled.
    SendHelperSettingEvent(ConfigBool(LocalConfig(), "mic_enabled", true) ? 1 : 0);
    NCONSOLE("voice", "扬声器音量已设置: %d", vol);
}

void voice_service_proxy::OnSetSpeakerMutedService(bool muted) {
    NLOG_KEY("[voice_service_proxy] OnSetSpeakerMutedService from Web, muted: {}, vol_enabled: {}", muted, !muted);
    // Stored inverted: muting the speaker saves vol_enabled = false.
    SaveVoiceConfig("vol_enabled", !muted);
    IVoiceHelper *e = engine_ready() ? engine() : nullptr;
    if (e) {
        e->SetOutputMute(muted);
        NLOG_KEY("[voice_service_proxy] OnSetSpeakerMutedService SetOutputMute({}) -> {}", muted, true);
    } else {
        NLOG_WARN("[voice_service_proxy] OnSetSpeakerMutedService skipped SetOutputMute: voice_helper_ is nullptr");
    }
    SendHelperSettingEvent(ConfigBool(LocalConfig(), "mic_enabled", true) ? 1 : 0);
    NCONSOLE("voice", "扬声器静音状态已设置: %s", muted ? "静音" : "正常");
}

void voice_service_proxy::OnPlayTTSService(const std::string &text) {
    // Empty text is rejected before anything is shown or played.
    if (text.empty()) {
        NLOG_WARN("[voice_service_proxy] OnPlayTTSService, text is empty, ignore");
        return;
    }
    NLOG_KEY("[voice_service_proxy] OnPlayTTSService from Web, text: {}", nimbo::diag::EscapeLogText(text));
    // The text is both displayed as greeting text and played as a prompt.
    SpeakGreetingText(text);
    PlayFixedPrompt(text, 2);
}

void voice_service_proxy::OnCoordinateChangeService(int32_t x, int32_t y) {
    NLOG_KEY("[voice_service_proxy] OnCoordinateChangeService from Web, x={}, y={}", x, y);
    // Coordinates from the page are posted unchanged, unlike NotifyPanelAnchorToCross, which
    // rescales them.
    PostHostText(fmt::format("{{\"type\":\"nimbo-panel-anchor\",\"cmd\":34,\"x\":{},\"y\":{}}}", x, y));
}

// Converts a point on a 1920x1080 base layout to game pixels, scaling by width only and centring
// vertically.
void voice_service_proxy::NotifyPanelAnchorToCross(int32_t x, int32_t y) {
    if (!api_) {
        NLOG_KEY("[voice_service_proxy] NotifyPanelAnchorToCross: api_ is nullptr");
        return;
    }
    const int32_t w = game_width_, h = game_height_;
    // Resolutions under 320x240 are treated as invalid and nothing is posted.
    if (w < 320 || h < 240) {
        NLOG_KEY("[voice_service_proxy] NotifyPanelAnchorToCross: skip, invalid resolution {}x{}", w, h);
        return;
    }
    const double scale = static_cast<double>(w) / 1920.0;
    // Vertical offset of the scaled 1080 band. For 1920x1200, scale is 1.0 and letterbox_y is
    // (1200-1080)/2 = 60, so base (640,856) maps to (640,916). For 2560x1440, scale is 1.3333 and
    // letterbox_y is 0, so it maps to (853,1141).
    const int32_t letterbox_y = (h - static_cast<int32_t>(std::lround(1080.0 * scale))) / 2;
    // Results are clamped into [0, w-1] and [0, h-1]; a band taller than the window gives a
    // negative letterbox_y, and the clamp keeps y on screen.
    const int32_t out_x = std::min(w - 1, std::max(0, static_cast<int32_t>(std::lround(x * scale))));
    const int32_t out_y = std::min(h - 1, std::max(0, letterbox_y + static_cast<int32_t>(std::lround(y * scale))));
    PostHostText(fmt::format("{{\"type\":\"nimbo-panel-anchor\",\"cmd\":34,\"x\":{},\"y\":{}}}", out_x, out_y));
    NLOG_KEY("[voice_service_proxy] NotifyPanelAnchorToCross: game={}x{}, base=({},{}), scale={:.4f}, letterbox_y={}, "
             "x={}, y={}, appid={}, cmdid={}",
             w, h, x, y, scale, letterbox_y, out_x, out_y, 0, 34);
}

void voice_service_proxy::NotifyPanelFocusToCross(bool focus) {
    if (!api_) {
        NLOG_KEY("[voice_service_proxy] NotifyPanelFocusToCross: api_ is nullptr");
        return;
    }
    // Focus is sent as 1 or 0 with command 35, in the same message shape as the anchor command 34.
    PostHostText(fmt::format("{{\"type\":\"nimbo-panel-focus\",\"cmd\":35,\"focus\":{}}}", focus ? 1 : 0));
    NLOG_KEY("[voice_service_proxy] NotifyPanelFocusToCross: focus={}, appid={}, cmdid={}", focus ? 1 : 0, 0, 35);
}

void voice_service_proxy::OnButtonClickService(const std::string &action) {
    NLOG_KEY("[voice_service_proxy] OnButtonClickService from Web, action: {}", nimbo::diag::EscapeLogText(action));
    // Engine liveness is sampled once, before the action runs, and every branch below uses that
    // snapshot.
    const bool active = EngineLive();
    IVoiceHelper *e = engine_ready() ? engine() : nullptr;
    // Hover while active suppresses the VAD timeout; while closed it stops the panel auto-close
    // timer.
    if (action == "mouse_enter_panel") {
        if (active) {
            panel_hover_active_ = true;
            panel_clicked_ = false;
            SuppressVad(true);
            NLOG_KEY("[voice_service_proxy] mouse_enter_panel(Active): suppress VAD timeout");
        } else {
            if (panel_timer_) nimbo::timers::Stop(*panel_timer_);
            NLOG_KEY("[voice_service_proxy] mouse_enter_panel(Closed): stop panel auto-close timer");
        }
    } else if (action == "mouse_leave_panel") {
        if (active) {
            panel_clicked_ = false;
            panel_hover_active_ = false;
            // Suppression has three holders: hover, content display and the large panel. The
            // timeout is restored only when none of them remains, which is why each release checks
            // the other two.
            if (!content_displaying_ && !large_panel_opened_) {
                SuppressVad(false);
                NLOG_KEY("[voice_service_proxy] mouse_leave_panel(Active): restore VAD timeout");
            } else {
                NLOG_KEY("[voice_service_proxy] mouse_leave_panel(Active): keep suppressed (content_displaying_={}, "
                         "large_panel_opened_={})",
                         content_displaying_, large_panel_opened_);
            }
        } else {
            // Leaving a closed panel restarts the auto-close timer only after a click; hovering
            // alone does not.
            if (panel_clicked_) StartPanelAutoCloseTimer();
            NLOG_KEY("[voice_service_proxy] mouse_leave_panel(Closed): panel_clicked_={}", panel_clicked_);
        }
    } else if (action == "content_displaying") {
        if (active) {
            content_displaying_ = true;
            SuppressVad(true);
            NLOG_KEY("[voice_service_proxy] content_displaying(Active): suppress VAD timeout");
        }
    } else if (action == "content_display_completed" || action == "in_resident") {
        if (active) {
            content_displaying_ = false;
            if (panel_hover_active_ || large_panel_opened_) {
                NLOG_KEY("[voice_service_proxy] content_display_completed(Active): keep suppressed "
                         "(panel_hover_active_={}, large_panel_opened_={})",
                         panel_hover_active_, large_panel_opened_);
            } else {
                SuppressVad(false);
                NLOG_KEY("[voice_service_proxy] content_display_completed(Active): restore VAD timeout");
            }
        }
    } else if (action == "gain_focus") {
        NotifyPanelFocusToCross(true);
    } else if (action == "lose_focus") {
        NotifyPanelFocusToCross(false);
    } else if (action == "stop_model_response") {
        // Pending output is invalidated and the packet queue cleared before the [done] markers are
        // sent, so nothing queued can follow them; remote voice is paused even without a live
        // session.
        InvalidatePrevModelOutput("stop_model_response");
        ClearModelPackets();
        SendModelText("[done]", true, "");
        SendStructuredText("[done]", true);
        SetRemoteVoicePaused(true, "stop_model_response");
        if (e && rtc_inited() && rtc_session_live_ && tts_inited()) {
            EndSpeechMeasurement(3, NowMs());
            e->StopTTS();
            // After StopTTS the engine is also left with TTS paused.
            e->SetTTSPaused(1);
        }
        NCONSOLE("voice", "stop_model_response: 已清空打字机队列并暂停语音播放");
    } else if (action == "click_voice_helper") {
        // The click marks the panel as clicked, which a later mouse_leave_panel needs to restart
        // the auto-close timer.
        panel_clicked_ = true;
        StartPanelAutoCloseTimer();
        NLOG_KEY("[voice_service_proxy] click_voice_helper: panel_clicked_ set to true");
        const int state = GetMicrophoneState();
        // The second report value is derived from the mic state: 1 gives 0, 0 gives 5 and any
        // other state gives 4.
        QosReport(6052, 48, {5, state == 1 ? 0 : (state == 0 ? 5 : 4)});
        SendHelperSettingEvent(state);
        // The recover hint is cleared on every click and re-armed only when the microphone is
        // unavailable.
        mic_recover_hint_ = false;
        if (state == 1 || state == 0) {
            SpeakGreetingText(ClickText(state));
        } else {
            mic_recover_hint_ = true;
            NLOG_KEY("[voice_service_proxy] click_voice_helper mic unavailable, arm mic recover hint");
            const std::string text = ClickText(-1);
            NLOG_KEY("[voice_service_proxy] click_voice_helper mic fault, text: {}", text);
            // For an unavailable microphone the fault text goes out as finished model text
            // followed by a [done] marker, instead of being spoken as a greeting.
            SendModelText(text, true, "");
            SendModelText("[done]", true, "");
        }
        NCONSOLE("voice", "点击语音助手按钮，显示唤醒提示文字, mic_state=%d", state);
    } else if (action == "helper_setting") {
        // Merges the switch template with local states, then broadcasts the result to the page.
        SendSwitchConfigToWeb();
    } else if (action == "open_large_panel") {
        // A repeated open is ignored; the return leaves the method, so no report or anchor is
        // sent.
        if (large_panel_opened_) {
            NLOG_KEY("[voice_service_proxy] open_large_panel skipped, already open");
            return;
        }
        // The flag is set even without a ready engine, so a later close_large_panel still runs its
        // close path.
        large_panel_opened_ = true;
        if (e && rtc_inited()) {
            e->Wakeup(true);
            rtc_session_live_ = true;
            SuppressVad(true);
            e->SetKeywordSuppressed("quit", true);
            // The stored preference is captured before forcing the mute, so the close can detect a
            // change made while the panel was open.
            saved_mic_enabled_ = ConfigBool(LocalConfig(), "mic_enabled", true);
            e->SetMicMuted(true);
            temp_mute_active_ = true;
            QosReport(6052, 48, {4, 0});
        } else {
            QosReport(6052, 48, {4, 3});
        }
        NCONSOLE("voice", "open_large_panel: 静默唤醒助手并立即静音麦克风");
        // Fixed base-layout coordinates, rescaled to the game resolution by
        // NotifyPanelAnchorToCross.
        NotifyPanelAnchorToCross(640, 856);
        QosReport(6051, 34, {1}, {"open"});
    } else if (action == "close_large_panel") {
        // A close without a matching open is ignored entirely.
        if (!large_panel_opened_) {
            NLOG_KEY("[voice_service_proxy] close_large_panel skipped, already closed");
            return;
        }
        // The temporary mute is undone whenever it is active (a battle or an engine close may have
        // ended the session first); only the hang-up needs a live session.
        if (e && rtc_inited() && temp_mute_active_) {
            const bool enabled = ConfigBool(LocalConfig(), "mic_enabled", true);
            e->SetMicMuted(!enabled);
            // Resync happens only when mic_enabled changed during the panel, for example when
            // OnSetMicMutedService saved the config while the temporary mute was active.
            const bool resync = enabled != saved_mic_enabled_;
            if (resync) NotifyMicSettingChanged(enabled);
            NLOG_KEY("[voice_service_proxy] close_large_panel: restore microphone from config, mic_enabled: {}, "
                     "wakeup_needs_sync: {}",
                     enabled, resync);
            SuppressVad(false);
            e->SetKeywordSuppressed("quit", false);
        }
        // OnManualClose runs with reason 6 whether or not the engine is ready.
        close_reason_ = 6;
        OnManualClose();
        // The flags are cleared only after OnManualClose, so large_panel_opened_ is still true
        // while that call runs.
        temp_mute_active_ = false;
        large_panel_opened_ = false;
        NCONSOLE("voice", "close_large_panel: 已恢复麦克风配置、恢复VAD超时、恢复quit信号并关闭助手");
        QosReport(6051, 34, {0}, {"close"});
    }
}

// ---- switches ------------------------------------------------------------------------------------

void voice_service_proxy::EnsureSwitchConfigInited() {
    const Json::Value tmpl = config_helper::instance().GetSwitchConfig();
    // Without an array template, the local switch config is left untouched.
    if (!tmpl.isArray()) return;
    const Json::Value local = LocalConfig()["switch"];
    // Returns the first state found for id in the local config, or 1 when the local config is not
    // an array, has no such id, or holds a non-int state.
    auto local_state = [&local](const std::string &id) -> int {
        if (!local.isArray()) return 1;
        for (const auto &group : local)
            if (group.isObject() && group["setting"].isArray())
                for (const auto &st : group["setting"])
                    if (st.isObject() && st["id"].isString() && st["id"].asString() == id && st["state"].isInt())
                        return st["state"].asInt();
        return 1;
    };
    Json::Value out(Json::arrayValue);
    for (const auto &group : tmpl) {
        if (!group.isObject()) continue;
        // Each group keeps its template fields, but its setting list is rebuilt as id/state pairs
        // only; template entries without a string id are dropped.
        Json::Value g = group;
        Json::Value settings(Json::arrayValue);
        if (group["setting"].isArray())
            for (const auto &st : group["setting"]) {
                if (!st.isObject() || !st["id"].isString()) continue;
                Json::Value item(Json::objectValue);
                item["id"] = st["id"];
                item["state"] = local_state(st["id"].asString());
                settings.append(item);
            }
        g["setting"] = settings;
        out.append(g);
    }
    // The merged array replaces the stored one, so local ids absent from the template are
    // discarded.
    SaveVoiceConfig("switch", out);
    NLOG_KEY("[voice_service_proxy] EnsureSwitchConfigInited, switch merged and saved");
}

void voice_service_proxy::UpdateLocalSwitchFromWeb(const Json::Value &array) {
    if (!array.isArray()) {
        NLOG_WARN("[voice_service_proxy] UpdateLocalSwitchFromWeb, not an array, ignore");
        return;
    }
    // Only entries with a string id and an int state count as changes; the rest are skipped.
    std::vector<std::pair<std::string, int>> changes;
    for (const auto &group : array)
        if (group.isObject() && group["setting"].isArray())
            for (const auto &st : group["setting"])
                if (st.isObject() && st["id"].isString() && st["state"].isInt())
                    changes.emplace_back(st["id"].asString(), st["state"].asInt());
    if (changes.empty()) {
        NLOG_WARN("[voice_service_proxy] UpdateLocalSwitchFromWeb, no valid state changes, ignore");
        return;
    }
    Json::Value local = LocalConfig()["switch"];
    // Changes only update ids already stored locally and add none, so with no local array an empty
    // array is saved.
    if (!local.isArray()) local = Json::Value(Json::arrayValue);
    for (const auto &[id, state] : changes) {
        for (auto &group : local)
            if (group.isObject() && group["setting"].isArray())
                for (auto &st : group["setting"])
                    if (st.isObject() && st["id"].isString() && st["id"].asString() == id) st["state"] = state;
        NLOG_KEY("[voice_service_proxy] UpdateLocalSwitchFromWeb, merged id={}, state={}", nimbo::diag::EscapeLogText(id),
                 state);
    }
    SaveVoiceConfig("switch", local);
}

void voice_service_proxy::SendSwitchConfigToWeb() {
    // Merging first ensures the page receives template-complete settings.
    EnsureSwitchConfigInited();
    Json::Value v(Json::objectValue);
    const Json::Value local = LocalConfig()["switch"];
    v["switch"] = local.isArray() ? local : Json::Value(Json::arrayValue);
    v["is_done"] = true;
    v["id"] = "helper_setting";
    const std::string raw = config_helper::CompactJson(v);
    NLOG_KEY("[voice_service_proxy] SendSwitchConfigToWeb, raw: {}", raw);
    // The config is merged, saved and logged even when the bridge or provider is missing; only the
    // broadcast is skipped.
    if (!bridge_ || !provider_) return;
    Msg_InGame_AIModelResponse msg;
    msg.raw = raw;
    msg.is_done = true;
    msg.type = "scene";
    reder::bridge::BroadcastMessage(*bridge_, provider_->GetViewContext(), msg);
}

void voice_service_proxy::OnSettingChangedService(const std::string &params) {
    NLOG_KEY("[voice_service_proxy] OnSettingChangedService, params: {}", nimbo::diag::EscapeLogText(params));
    if (params.empty()) {
        NLOG_WARN("[voice_service_proxy] OnSettingChangedService, empty params, ignore");
        return;
    }
    Json::Value v;
    // Malformed JSON is logged and dropped, with no hotkey result sent.
    if (!nimbo::json::ParseJsonText(params, v)) {
        NLOG_ERROR("[voice_service_proxy] OnSettingChangedService, parse params failed");
        return;
    }
    // One payload can carry both a hotkey and switches; the hotkey is applied first and the
    // switches are still processed.
    const bool hotkey = v.isObject() && v.isMember("hotkey");
    if (hotkey) {
        // A non-string hotkey still sends a result, kHotkeyParseFailed, so the page always hears
        // back about a hotkey request.
        int32_t result = kHotkeyParseFailed;
        if (v["hotkey"].isString()) {
            result = ApplyHotkeyFromWeb(v["hotkey"].asString());
        } else {
            NLOG_ERROR("[voice_service_proxy] OnSettingChangedService, hotkey is not a string");
        }
        SendClientMessage("hotkey_register_result", result);
        // Zero means success: it reports the applied hotkey, while a failure reports its result
        // code.
        QosReport(6053, 50, {result != 0 ? 4 : 3},
                  {"voice", result != 0 ? std::to_string(result) : hotkey_spec::ToString(hotkey_)});
        if (result == 0) SendHelperSettingEvent(GetMicrophoneState());
    }
    Json::Value array;
    // Accepts either a bare array of groups or an object with a "switch" array.
    if (v.isArray()) array = v;
    else if (v.isObject() && v["switch"].isArray()) array = v["switch"];
    else {
        // A hotkey-only payload ends here quietly; other shapes are logged as invalid.
        if (!hotkey) NLOG_ERROR("[voice_service_proxy] OnSettingChangedService, invalid params structure");
        return;
    }
    UpdateLocalSwitchFromWeb(array);
    // After saving, the input is scanned for scene_guide_switch; the first valid match updates the
    // tips flag, sends one setting event and ends the method.
    for (const auto &group : array)
        if (group.isObject() && group["setting"].isArray())
            for (const auto &st : group["setting"])
                if (st.isObject() && st["id"].isString() && st["id"].asString() == "scene_guide_switch" &&
                    st["state"].isInt()) {
                    // Any non-zero state maps to 1, so a state of 2 gives 1.
                    beginner_tips_new_ = st["state"].asInt() != 0 ? 1 : 0;
                    NLOG_KEY("[voice_service_proxy] OnSettingChangedService, scene_guide_switch -> beginner_tips_new = {}",
                             beginner_tips_new_);
                    SendHelperSettingEvent(GetMicrophoneState());
                    return;
                }
}
