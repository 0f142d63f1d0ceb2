// voice_service_proxy: the voice session on the main thread — the engine's state reports replayed
// by update, the wake sequence with its greeting, the idle goodbye, closes and their records, the
// speech-playback measurement, the first-wakeup gate, the microphone poll and the panel timer.
#include <json/json.h>

#include <cstdlib>

#include "base/host_slots.h"
#include "base/log.h"
#include "base/main_thread_queue.h"
#include "bridge/page_messages.h"
#include "bridge/page_services.h"
#include "config/config_helper.h"
#include "net/qos_command.h"
#include "platform/clock.h"
#include "platform/thread_id.h"
#include "views/ai_helper_view.h"
#include "voice/voice_service_proxy.h"

// Keeps the voice session's page-facing side in step with the engine, working from reports handled
// on the main thread. HandleStateChangedOnMain turns each engine state into page messages, opens
// and closes the timed session record, and on close tears down model output and either tells the
// page at once or first speaks a goodbye. HandleTTSCompleteOnMain finishes that goodbye close.
// Wakes go through OnVoiceWakeup or, for the wake word, through a first-use gate that needs two
// triggers close together. rtc_session_live_ is the shared flag that most methods check before
// touching the engine, alongside the microphone poll, settings notice and panel timer.
const char *const voice_service_proxy::kGreetings[kGreetingCount] = {
    "诶诶，咋啦？", "怎么啦？",       "我在呢！",     "干嘛干嘛？",       "喊我干嘛呀~",
    "欸，什么事~",  "嗯嗯，什么事？", "我在呀，咋啦？", "嗯嗯,在的~",       "欸，在的在的~",
    "我在呢，怎么啦？", "小柚来也！", "传我何事~",    "来了来了！",       "小柚在此！",
};

const char *const voice_service_proxy::kGoodbyes[kGoodbyeCount] = {
    "我先退下啦，有需要随时叫我~", "我先撤啦，有事喊我就行~",       "我先走啦，需要我再喊~",
    "没事的话我就先走啦，随时找我哦~", "我先去后台待着啦，叫我就来~", "我先溜了，有事招呼一声就行~",
    "有问题再叫我哦~",
};

namespace {

bool ConfiguredMicEnabled() { return config_helper::instance().GetLocalBool("mic_enabled", true); }

}  // namespace

uint64_t voice_service_proxy::NowMs() const {
    // An injected clock_ takes priority; otherwise the steady clock's nanoseconds are divided down
    // to milliseconds, so every timestamp here is in ms.
    return clock_ ? clock_() : nimbo::platform::steady_ns() / 1000000u;
}

bool voice_service_proxy::EngineLive() const {
    // Live means an engine exists, the proxy has marked an RTC session open, and the engine itself
    // is not in the closed state; all three must hold.
    IVoiceHelper *e = engine_ready() ? engine() : nullptr;
    return e && rtc_session_live_ && e->GetState() != kVoiceClosed;
}

// ---- page notifications ----------------------------------------------------------------------------

void voice_service_proxy::SendBodiless(int which) {
    if (!bridge_ || !provider_) return;
    const reder::bridge::ViewContext ctx = provider_->GetViewContext();
    // Any value other than the three input states falls to the default and sends the closed
    // message, so kClosed needs no case of its own.
    switch (which) {
        case kInputting:
            reder::bridge::BroadcastMessage(*bridge_, ctx, Msg_InGame_AIVoiceInputting{});
            NCONSOLE("voice", "发送语音输入中事件给Web");
            break;
        case kStopInputting:
            reder::bridge::BroadcastMessage(*bridge_, ctx, Msg_InGame_AIVoiceStopInputting{});
            NCONSOLE("voice", "发送语音停止输入事件给Web");
            break;
        case kWaiting:
            reder::bridge::BroadcastMessage(*bridge_, ctx, Msg_InGame_AIVoiceWaiting{});
            NCONSOLE("voice", "发送语音待输入事件给Web");
            break;
        default:
            reder::bridge::BroadcastMessage(*bridge_, ctx, Msg_InGame_AIVoiceClosed{});
            NCONSOLE("voice", "发送语音关闭事件给Web");
            break;
    }
}

void voice_service_proxy::SendModelText(const std::string &text, bool is_done, const std::string &type) {
    if (!bridge_ || !provider_) return;
    // The text and its done flag travel twice: packed as compact JSON in raw, and again as typed
    // fields on the message.
    Json::Value v(Json::objectValue);
    v["content"] = text;
    v["is_done"] = is_done;
    Msg_InGame_AIModelResponse msg;
    msg.raw = config_helper::CompactJson(v);
    msg.is_done = is_done;
    msg.type = type;
    reder::bridge::BroadcastMessage(*bridge_, provider_->GetViewContext(), msg);
}

void voice_service_proxy::SendStructuredText(const std::string &text, bool is_done) {
    if (!bridge_ || !provider_) return;
    Json::Value v(Json::objectValue);
    v["content"] = text;
    v["is_done"] = is_done;
    Msg_InGame_AIStructuredResponse msg;
    msg.type = "text";
    msg.raw = config_helper::CompactJson(v);
    reder::bridge::BroadcastMessage(*bridge_, provider_->GetViewContext(), msg);
    NCONSOLE("voice", "发送AI结构化响应事件给Web, type=%s", msg.type.c_str());
}

void voice_service_proxy::SpeakGreetingText(const std::string &text) {
    // Only page messages are sent here, the text and then a "[done]" marker, both marked done;
    // sound comes separately from PlayFixedPrompt. Empty text sends nothing at all.
    if (text.empty()) return;
    NLOG_KEY("[voice_service_proxy] SpeakGreetingText");
    SendModelText(text, true, "");
    SendModelText("[done]", true, "");
}

// ---- the session's records -----------------------------------------------------------------------

void voice_service_proxy::EndSession(int32_t reason, uint64_t now) {
    // session_timed_ makes this report once per session: a second call, such as a closed report
    // after an earlier end, returns here.
    if (!session_timed_) return;
    session_timed_ = false;
    close_reason_ = 0;
    // The duration is clamped to INT32_MAX before the cast; for example a start at 1000 and now at
    // 6000 reports 5000 along with the reason and the query count.
    const uint64_t ms = now - session_start_ms_;
    QosReport(6052, 51, {reason, static_cast<int32_t>(std::min<uint64_t>(ms, INT32_MAX)), query_count_.load()});
}

void voice_service_proxy::StartSpeechMeasurement(int32_t source, uint64_t now) {
    // Calling this while a measurement is pending overwrites it without reporting, so callers end
    // any earlier one first.
    speech_pending_ = true;
    speech_source_ = source;
    speech_start_ms_ = now;
    QosReport(6053, 54, {1, source, 0});
}

void voice_service_proxy::EndSpeechMeasurement(int32_t phase, uint64_t now) {
    // The pending flag makes the first ending win; phase 2 comes from TTS completion and phase 3
    // from a new speaking turn, a close or a manual close.
    if (!speech_pending_) return;
    speech_pending_ = false;
    QosReport(6053, 54, {phase, speech_source_, static_cast<int32_t>(std::min<uint64_t>(now - speech_start_ms_, INT32_MAX))});
}

void voice_service_proxy::CloseToPage() {
    rtc_session_live_ = false;
    SendBodiless(kClosed);
}

// ---- the engine's reports ----------------------------------------------------------------------------

void voice_service_proxy::HandleStateChangedOnMain(int state, int timeout_type) {
    NLOG_KEY("[voice_service_proxy] HandleStateChangedOnMain, tid={}, state: {}, timeout_type: {}",
             nimbo::platform::current_thread_id(), state, timeout_type);
    NCONSOLE("voice", "状态变更: state=%d, timeout_type=%d", state, timeout_type);
    // During shutdown no report changes state, not even the session record.
    if (shutting_down()) return;
    const uint64_t now = NowMs();
    // The first non-closed report opens a session record and zeroes its query count and close
    // reason; later reports leave the start time alone.
    if (state != kVoiceClosed && !session_timed_) {
        session_timed_ = true;
        session_start_ms_ = now;
        query_count_.store(0);
        close_reason_ = 0;
    }
    // Only the edge into speaking counts: an unfinished measurement ends as phase 3, and the
    // source PlayFixedPrompt left is taken and reset to 0, so a speaking turn with no prompt
    // behind it uses source 1.
    if (state == kVoiceSpeaking && state != last_state_) {
        EndSpeechMeasurement(3, now);
        int32_t source = next_speech_source_.exchange(0);
        StartSpeechMeasurement(source == 0 ? 1 : source, now);
    }
    last_state_ = state;
    switch (state) {
        case kVoiceUserSpeaking:
            // inputting_ keeps a run of user-speaking reports down to one inputting message; the
            // close path clears it.
            if (!inputting_) {
                SendBodiless(kInputting);
                inputting_ = true;
            }
            return;
        case kVoiceThinking:
        case kVoiceSpeaking: return;
        case kVoiceWaiting:
            // timeout_type 0 is treated as a fresh wake; 1 sends nothing; any other value only
            // repeats the waiting message.
            if (timeout_type == 0) {
                // A fresh wake: the wake phrase as the user's words, then waiting, then the greeting.
                SendBodiless(kInputting);
                if (bridge_ && provider_) {
                    Msg_InGame_AIVoiceContent content;
                    content.content = kWakePhrase;
                    content.definite = true;
                    reder::bridge::BroadcastMessage(*bridge_, provider_->GetViewContext(), content);
                }
                SendBodiless(kStopInputting);
                SendBodiless(kWaiting);
                // The greeting is not spoken here; FlushGreeting clears this flag, and the close
                // path clears it too, so a close before the flush drops the greeting.
                greeting_pending_ = true;
                wake_time_ms_ = now;
                NLOG_KEY("[voice_service_proxy] wake greeting scheduled, delay {}ms", kGreetingDelayMs);
            } else if (timeout_type != 1) {
                SendBodiless(kWaiting);
            }
            return;
        case kVoiceClosed: break;
        default: return;  // a state the module does not know
    }
    // The session closed.
    EndSession(timeout_type == 2 ? 2 : (close_reason_ != 0 ? close_reason_ : 4), now);
    EndSpeechMeasurement(3, now);
    greeting_pending_ = false;
    IVoiceHelper *e = engine_ready() ? engine() : nullptr;
    // Undoing the VAD suppression is only attempted while the engine, RTC and a live session all
    // still exist.
    if (e && rtc_inited() && rtc_session_live_) e->SetVadTimeoutSuppressed(false);
    inputting_ = false;
    SetRemoteVoicePaused(false, "voice_closed");
    // What the session asked of the model ends with it.
    StopASRTypewriter();
    ClearModelPackets();
    {
        // FlushRederRound runs under round_mu_, which the lock holds for this block only.
        nimbo::MutexLock lk(round_mu_);
        FlushRederRound("ok");
    }
    CancelScreenShotTasks();
    // A typed question that took over voice input waits for no definite result after the close.
    asr_preempted_ = false;
    // Every close other than the idle timeout tells the page straight away.
    if (timeout_type != 2) {
        CloseToPage();
        return;
    }
    // Idle timeout: the goodbye, and the page hears of the close once it has been spoken.
    const std::string phrase = kGoodbyes[std::rand() % kGoodbyeCount];
    SendModelText(phrase, true, "");
    SendStructuredText(phrase, true);
    SendModelText("[done]", true, "");
    SendStructuredText("[done]", true);
    // Source 4 marks the goodbye; on success the page's closed message waits for
    // HandleTTSCompleteOnMain.
    if (PlayFixedPrompt(phrase, 4)) {
        goodbye_pending_ = true;
        // PlayFixedPrompt has just stored source 4, so taking it here starts the goodbye's
        // measurement now and leaves 0 for the next speaking edge.
        if (const int32_t source = next_speech_source_.exchange(0); source != 0) StartSpeechMeasurement(4, now);
    } else {
        // Nothing will be spoken, so no completion will come: close now, as on a plain close.
        NLOG_KEY("[voice_service_proxy] goodbye not spoken, close at once");
        CloseToPage();
    }
    // This record is made whether or not the goodbye could be played.
    QosReport(6052, 30, {3});
}

void voice_service_proxy::FlushGreeting(uint64_t now) {
    // Source 3 marks the greeting; the page gets the text even when PlayFixedPrompt refuses to
    // play it, since its result is ignored.
    greeting_pending_ = false;
    const std::string phrase = kGreetings[std::rand() % kGreetingCount];
    SpeakGreetingText(phrase);
    PlayFixedPrompt(phrase, 3);
    NLOG_KEY("[voice_service_proxy] wake greeting flushed to web after {}ms", now - wake_time_ms_);
}

void voice_service_proxy::HandleTTSCompleteOnMain() {
    NLOG_KEY("[voice_service_proxy] HandleTTSCompleteOnMain, tid={}", nimbo::platform::current_thread_id());
    NCONSOLE("voice", "TTS播放完成");
    // Any completion ends a pending measurement as phase 2, even when no goodbye is waiting.
    EndSpeechMeasurement(2, NowMs());
    if (!goodbye_pending_) return;
    goodbye_pending_ = false;
    IVoiceHelper *e = engine_ready() ? engine() : nullptr;
    // A wake after the goodbye started leaves the session live and not closed, so the page must
    // not be told of a close.
    if (rtc_session_live_ && e && e->GetState() != kVoiceClosed) {
        NCONSOLE("voice", "GOODBYE TTS播放完成，但已被重新唤醒，跳过ClosedEvent");
        return;
    }
    CloseToPage();
    NCONSOLE("voice", "GOODBYE TTS播放完成，发送ClosedEvent");
}

// ---- wakes and closes -----------------------------------------------------------------------------------

void voice_service_proxy::OnVoiceWakeup() {
    NLOG_KEY("[voice_service_proxy] OnVoiceWakeup");
    IVoiceHelper *e = engine_ready() ? engine() : nullptr;
    if (!e) {
        NLOG_ERROR("[voice_service_proxy] OnVoiceWakeup failed, voice_helper_ is nullptr");
        return;
    }
    if (!rtc_inited()) {
        NLOG_ERROR("[voice_service_proxy] OnVoiceWakeup failed, RTC not initialized");
        return;
    }
    // This wake path has no gate or records; it only needs the engine and RTC, then marks the
    // session live.
    e->Wakeup(false);
    rtc_session_live_ = true;
    NCONSOLE("voice", "OnVoiceWakeup, 唤醒语音助手");
}

void voice_service_proxy::MarkVoiceWakeupVerified() {
    Json::Value patch(Json::objectValue);
    patch["vox_wakeup_verified"] = true;
    // Only this key is patched; the flag persists in the local config and lets
    // FirstWakeupGatePasses pass at once from then on.
    config_helper::instance().UpdateLocalConfig(patch);
    NLOG_KEY("[voice_service_proxy] MarkVoiceWakeupVerified");
}

bool voice_service_proxy::FirstWakeupGatePasses(uint64_t now) {
    const Json::Value cfg = config_helper::instance().GetLocalConfig();
    // A missing or non-boolean value counts as not verified.
    if (cfg.get("vox_wakeup_verified", false).isBool() && cfg["vox_wakeup_verified"].asBool()) {
        first_wake_pending_ = false;
        return true;
    }
    // First trigger: remembered and ignored. For example, a trigger at 10000 ms sets
    // first_wake_ms_ to 10000 and returns false.
    if (!first_wake_pending_) {
        first_wake_pending_ = true;
        first_wake_ms_ = now;
        NLOG_KEY("[voice_service_proxy] First wakeup gate: first trigger for zep_id={}, silent ignore", zep_id());
        return false;
    }
    const uint64_t since = now - first_wake_ms_;
    // A second trigger more than kFirstWakeWindowMs later becomes the new first trigger, so two
    // late triggers never pass.
    if (since > kFirstWakeWindowMs) {
        first_wake_ms_ = now;
        NLOG_KEY("[voice_service_proxy] First wakeup gate: second trigger too late ({}ms), restart as first", since);
        return false;
    }
    // Two triggers within the window pass and persist the verified flag, so later wakes skip the
    // gate.
    MarkVoiceWakeupVerified();
    first_wake_pending_ = false;
    NLOG_KEY("[voice_service_proxy] First wakeup gate: second trigger within {}ms for zep_id={}, pass", since, zep_id());
    return true;
}

void voice_service_proxy::OnWakeupFromVoiceWakeup() {
    // With the wake word not allowed the trigger is dropped before any log or record.
    if (!wake_word_allowed_) return;
    NLOG_KEY("[voice_service_proxy] OnWakeupFromVoiceWakeup");
    IVoiceHelper *e = engine_ready() ? engine() : nullptr;
    if (!e) {
        NLOG_ERROR("[voice_service_proxy] OnWakeupFromVoiceWakeup failed, voice_helper_ is nullptr");
        // The last field of this record is 3 for a missing engine or RTC, 1 for a gated trigger
        // and 0 for a wake that went through.
        QosReport(6052, 48, {1, 3});
        return;
    }
    if (!rtc_inited()) {
        NLOG_ERROR("[voice_service_proxy] OnWakeupFromVoiceWakeup failed, RTC not initialized");
        QosReport(6052, 48, {1, 3});
        return;
    }
    if (!FirstWakeupGatePasses(NowMs())) {
        QosReport(6052, 48, {1, 1});
        return;
    }
    e->SetVadTimeoutSuppressed(false);
    const int32_t state = e->GetState();
    if (state == kVoiceWaiting) {
        NLOG_KEY("[voice_service_proxy] Already in WaitingForInput, reset timer only");
        NCONSOLE("voice", "唤醒词触发，重置超时计时器");
    } else {
        NLOG_KEY("[voice_service_proxy] Wake from state {}, trigger wake event", state);
        NCONSOLE("voice", "唤醒词触发，从状态 %d 唤醒", state);
    }
    // Wakeup is called even when already waiting, which the logs treat as resetting the timeout
    // timer.
    e->Wakeup(false);
    rtc_session_live_ = true;
    QosReport(6052, 30, {1});
    QosReport(6052, 48, {1, 0});
    RequestShowAndRefresh();
}

void voice_service_proxy::RequestShowAndRefresh() {
    // The assistant shows itself and the overlay refreshes, on the main thread.
    std::weak_ptr<voice_service_proxy> weak = weak_from_this();
    nimbo::main_thread::RunOnMainOrPost([weak] {
        auto self = weak.lock();
        if (!self) return;
        if (auto view = self->ai_helper_view_.lock()) view->RequestFirstShow();
        // The host slot may be absent; then only a warning is logged and the view's first show
        // still happens.
        if (auto fn = NIMBO_HOST_SLOT(self->api_, request_full_refresh)) {
            fn(self->api_->context, 3000);
            NLOG_KEY("[voice_service_proxy] request_full_refresh duration_ms={}", 3000);
        } else {
            NLOG_WARN("[voice_service_proxy] request_full_refresh unavailable (old host)");
        }
    });
}

void voice_service_proxy::OnManualClose() {
    NLOG_KEY("[voice_service_proxy] OnManualClose");
    IVoiceHelper *e = engine_ready() ? engine() : nullptr;
    if (!e) {
        NLOG_ERROR("[voice_service_proxy] OnManualClose failed, voice_helper_ is nullptr");
        return;
    }
    // With no live session, a manual close has nothing to hang up and changes no state.
    if (!rtc_session_live_) {
        NLOG_KEY("[voice_service_proxy] OnManualClose skipped, no live RTC session");
        NCONSOLE("voice", "OnManualClose 无会话，忽略");
        return;
    }
    // A reason already set is kept; the closed report later hands it to EndSession.
    if (close_reason_ == 0) close_reason_ = 1;
    EndSpeechMeasurement(3, NowMs());
    // The session is marked dead before HangUp, so engine calls gated on a live session are
    // skipped from here on.
    rtc_session_live_ = false;
    e->HangUp();
    NCONSOLE("voice", "OnManualClose, 手动关闭语音助手");
    QosReport(6052, 30, {2});
}

bool voice_service_proxy::IsIdle() {
    IVoiceHelper *e = engine_ready() ? engine() : nullptr;
    // No engine or no live session counts as idle regardless of the engine's own state.
    if (!e || !rtc_session_live_) return true;
    return e->GetState() == kVoiceClosed;
}

bool voice_service_proxy::PlayFixedPrompt(const std::string &text, int32_t speech_source) {
    IVoiceHelper *e = engine_ready() ? engine() : nullptr;
    // Each refusal returns false with nothing queued; callers such as the goodbye path use that to
    // close at once.
    if (!tts_inited() || !e) return false;
    if (!rtc_session_live_) {
        NCONSOLE("voice", "PlayFixedPrompt: 无 RTC 会话，跳过TTS播放");
        return false;
    }
    if (large_panel_opened_) {
        NCONSOLE("voice", "PlayFixedPrompt: 大面板已打开，跳过TTS播放");
        return false;
    }
    // The source is stored before the task is posted, ready for the speaking edge in
    // HandleStateChangedOnMain.
    next_speech_source_.store(speech_source);
    Json::Value chunk(Json::objectValue), done(Json::objectValue);
    chunk["text"] = text;
    done["text"] = "[done]";
    std::weak_ptr<voice_service_proxy> weak = weak_from_this();
    // True means the text and its "[done]" chunk were queued to the engine, not that they were
    // spoken; the task fetches the engine again when it runs.
    PostAsyncTask([weak, first = config_helper::CompactJson(chunk), last = config_helper::CompactJson(done)] {
        auto self = weak.lock();
        if (!self) return;
        if (IVoiceHelper *engine = self->engine()) {
            engine->SpeakText(first.c_str());
            engine->SpeakText(last.c_str());
        }
    });
    return true;
}

void voice_service_proxy::SetRemoteVoicePaused(bool paused, const std::string &reason) {
    // remote_voice_paused_ is an int holding 1 or 0; a request that matches it changes nothing.
    if (remote_voice_paused_ == (paused ? 1 : 0)) return;
    IVoiceHelper *e = engine_ready() ? engine() : nullptr;
    // When the engine, RTC or session is missing the stored value stays unchanged, so a later call
    // with the same request is tried again.
    if (!e || !rtc_inited() || !rtc_session_live_) return;
    remote_voice_paused_ = paused ? 1 : 0;
    e->SetRemoteVoicePaused(paused);
    NLOG_KEY("[voice_service_proxy] SetRemoteVoicePaused: {}, reason={}", paused ? "paused" : "resumed", reason);
}

void voice_service_proxy::StartPanelAutoCloseTimer() {
    if (!panel_timer_) panel_timer_ = std::make_unique<nimbo::timers::tick_timer>();
    // Stopping first means a restart replaces the running countdown rather than adding a second
    // one.
    nimbo::timers::Stop(*panel_timer_);
    std::weak_ptr<voice_service_proxy> weak = weak_from_this();
    nimbo::timers::StartOnce(*panel_timer_, kPanelAutoCloseMs, [weak] {
        auto self = weak.lock();
        if (!self) return;
        NLOG_KEY("[voice_service_proxy] Panel auto-close timer expired");
        // The click flag is cleared on every expiry, even when the panel is kept.
        self->panel_clicked_ = false;
        if (self->EngineLive() && !self->large_panel_opened_) return;  // a session keeps the panel
        self->SendBodiless(kClosed);
        NLOG_KEY("[voice_service_proxy] Panel auto-close: sent VoiceClosed");
    });
    NLOG_KEY("[voice_service_proxy] Panel auto-close countdown started, {}ms", kPanelAutoCloseMs);
}

// ---- the microphone ----------------------------------------------------------------------------------

int voice_service_proxy::GetMicrophoneState() {
    IVoiceHelper *e = engine_ready() ? engine() : nullptr;
    // -1 covers both a missing engine or RTC and an unusable reading; the other results are 0 and
    // 1.
    if (!e || !rtc_inited()) return -1;
    // With no live session, the large panel open or a temporary mute, the configured setting is
    // returned instead of the device reading.
    if (!rtc_session_live_ || large_panel_opened_ || temp_mute_active_) return ConfiguredMicEnabled() ? 1 : 0;
    const int32_t s = e->GetMicrophoneState();
    // The engine's reading is passed through only within -1..1; anything else becomes -1.
    if (s < -1 || s > 1) {
        NLOG_WARN("[voice_service_proxy] GetMicrophoneState returned invalid value: {}, fallback to -1", s);
        return -1;
    }
    return s;
}

void voice_service_proxy::PollMicrophone(uint64_t now) {
    mic_polled_ = true;
    last_mic_poll_ms_ = now;
    // Until the engine and its RTC are ready there is no device to read: the first reading is the
    // first one with them, so the start of the voice feature is not taken for a device that came
    // back (which would restart the wake-word listening for nothing).
    if (!(engine_ready() && engine() && rtc_inited())) return;
    const int32_t state = GetMicrophoneState();
    const int32_t previous = last_mic_state_;
    last_mic_state_ = state;
    // GetMicrophoneState never returns -2, so a previous -2 only seeds the reading; an unchanged
    // reading records nothing.
    if (previous == -2 || previous == state) return;
    QosReport(6053, 59, {previous, state});
    // Only the -1 to 1 edge restarts the wake-word module, and only without a temporary mute and
    // with a callback set.
    if (previous == -1 && state == 1 && !temp_mute_active_ && wakeup_resync_) {
        NLOG_KEY("[voice_service_proxy] mic device recover edge (-1 -> 1), force resync wakeup module");
        NCONSOLE("voice", "麦克风设备恢复，主动重启唤醒模块以重绑当前默认设备");
        wakeup_resync_(true);
    }
    // The hint flag is cleared by any change that lands on 1, which also speaks the hint, or on 0,
    // which stays silent; a change to -1 keeps it.
    if (!mic_recover_hint_) return;
    if (state == 1) {
        mic_recover_hint_ = false;
        SendHelperSettingEvent(1);
        NLOG_KEY("[voice_service_proxy] mic recover edge detected (-1 -> 1), speak hint");
        SpeakGreetingText("检测到你插入了麦克风，只要说“小柚小柚”就能随时唤起我啦");
        NCONSOLE("voice", "麦克风插入恢复提示已发送");
    } else if (state == 0) {
        mic_recover_hint_ = false;
        NLOG_KEY("[voice_service_proxy] mic plugged but muted (-1 -> 0), reset hint flag without speaking");
    }
}

void voice_service_proxy::SendHelperSettingEvent(int mic_state) {
    if (!bridge_ || !provider_) return;
    const Json::Value cfg = config_helper::instance().GetLocalConfig();
    Msg_InGame_NoticeHelperSetting msg;
    msg.mic_enabled = mic_state;
    msg.ai_helper_new = ai_helper_new_;
    msg.beginner_tips_new = beginner_tips_new_;
    // A missing or non-integer volume becomes 100, and the rest is clamped to 0..100; for example
    // 150 sends 100 and -5 sends 0.
    const int vol = cfg.get("vol", 100).isInt() ? cfg["vol"].asInt() : 100;
    msg.vol = vol < 0 ? 0 : (vol > 100 ? 100 : vol);
    // The volume switch is on only for a real boolean true in the config; anything else sends 0.
    msg.vol_enabled = cfg.get("vol_enabled", true).isBool() && cfg["vol_enabled"].asBool() ? 1 : 0;
    msg.hotkey = hotkey_spec::ToString(hotkey_);
    reder::bridge::BroadcastMessage(*bridge_, provider_->GetViewContext(), msg);
    NLOG_KEY(
        "[voice_service_proxy] SendHelperSettingEvent, mic_enabled: {}, ai_helper_new: {}, beginner_tips_new: {}, vol: {}, "
        "vol_enabled: {}, hotkey: {}",
        msg.mic_enabled, msg.ai_helper_new, msg.beginner_tips_new, msg.vol, msg.vol_enabled, msg.hotkey);
}
