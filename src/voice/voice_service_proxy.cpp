// voice_service_proxy: Init and UnInit, the engine's callbacks and their replay on the main
// thread, and the page notifications the service sends.
#include "voice/voice_service_proxy.h"

#include <cstdlib>
#include <ctime>

#include "base/log.h"
#include "base/main_thread_queue.h"
#include "base/module_threads.h"
#include "bridge/page_messages.h"
#include "bridge/page_services.h"
#include "config/config_helper.h"
#include "net/qos_command.h"
#include "platform/thread_id.h"

voice_service_proxy::~voice_service_proxy() {
    // A service that was never shut down still owns its threads and maybe an engine: they must not
    // outlive it. After UnInit there is nothing left and nothing is logged twice.
    if (async_thread_.joinable() || shot_thread_.joinable() || voice_helper_.load() || engine_lib_ ||
        config_subscription_ != 0) {
        try {
            UnInit();
        } catch (...) {
        }
    }
}

bool voice_service_proxy::Init(const VTOM_HostApi *host, const VTOM_ModuleInitParams *params,
                               reder::bridge::PageBridge *bridge, reder::bridge::ViewProvider *provider) {
    NLOG_KEY("[voice_service_proxy] Init");
    shutting_down_.store(false, std::memory_order_release);
    std::srand(static_cast<unsigned>(std::time(nullptr)));  // the phrase choices use rand()
    if (!host || !params || !bridge || !provider) {
        NLOG_ERROR("[voice_service_proxy] Init, platform or page channel is nullptr");
        return false;
    }
    api_ = host;
    game_process_id_ = params->parent_pid;
    bridge_ = bridge;
    provider_ = provider;

    RegisterPageServices();
    LoadSavedHotkey();

    // The cloud settings notify "UserConfig" after each fetch; update() applies them.
    std::weak_ptr<voice_service_proxy> weak = weak_from_this();
    config_subscription_ = config_helper::instance().Subscribe("UserConfig", [weak] {
        if (auto self = weak.lock()) self->user_config_pending_.store(true, std::memory_order_release);
    });
    NLOG_KEY("[voice_service_proxy] Init success");

    // A thread that cannot be created must not throw into the host: what started is stopped.
    if (!StartWorkers()) {
        NLOG_ERROR("[voice_service_proxy] Init, worker threads cannot start");
        StopScreenShotTask();
        StopAsyncTaskWorker();
        config_helper::instance().Unsubscribe(config_subscription_);
        config_subscription_ = 0;
        return false;
    }
    NLOG_KEY("[voice_service_proxy] AsyncTaskWorker started");
    return true;
}

void voice_service_proxy::UnInit() {
    NLOG_KEY("[voice_service_proxy] UnInit");
    // 2. A session still being timed ends with the module.
    EndSession(8, NowMs());
    // 3. Configuration subscription.
    if (config_subscription_ != 0 && config_helper::Exists()) config_helper::instance().Unsubscribe(config_subscription_);
    config_subscription_ = 0;
    user_config_pending_.store(false);
    // 4. The agent round goes to the helper while it is still there; then the helper proxy and
    // the wake word.
    {
        nimbo::MutexLock lk(round_mu_);
        FlushRederRound("ok");
    }
    zep_proxy_ = nullptr;
    wake_word_allowed_ = false;
    // 5. From here engine callbacks are dropped; what they queued is discarded.
    {
        nimbo::MutexLock lk(state_mu_);
        shutting_down_.store(true, std::memory_order_release);
        pending_states_.clear();
    }
    {
        nimbo::MutexLock lk(text_mu_);
        pending_texts_.clear();
    }
    replay_states_.clear();
    replay_texts_.clear();
    greeting_pending_ = false;
    goodbye_pending_ = false;
    if (panel_timer_) nimbo::timers::Stop(*panel_timer_);
    has_pending_events_.store(false);
    tts_complete_count_.store(0);
    // 6. Workers.
    StopScreenShotTask();
    StopAsyncTaskWorker();
    StopASRTypewriter();
    ClearModelPackets();
    inputting_ = false;
    asr_preempted_ = false;
    // 7. Keyboard hook.
    hook_.Stop();
    hotkey_hook_started_ = false;
    // 8. The engine, then its library. A library whose engine cannot be destroyed stays loaded:
    // InitEngine never creates an engine without DestroyVoiceHelper, so that is the no-engine case.
    // Taken under the token mutex: an UpdateAuthToken on another thread either finished with the
    // engine before this or finds none after it.
    IVoiceHelper *engine = nullptr;
    {
        nimbo::MutexLock lk(token_mu_);
        engine = voice_helper_.exchange(nullptr, std::memory_order_acq_rel);
    }
    if (engine && destroy_engine_) {
        const uint32_t code = nimbo::platform::guarded_call([&] { destroy_engine_(engine); });
        if (code != 0) NLOG_ERROR("[voice_service_proxy] UnInit, DestroyVoiceHelper failed, code={}", code);
    }
    if (engine_lib_) {
        nimbo::platform::free_library(engine_lib_);
        engine_lib_ = nullptr;
    }
    // 9.
    destroy_engine_ = nullptr;
    create_engine_ = nullptr;
    rtc_inited_.store(false);
    tts_inited_.store(false);
    llm_inited_.store(false);
    engine_ready_.store(false);
    rtc_session_live_ = false;
    last_state_ = -1;
    wakeup_resync_ = nullptr;
}

// ---- engine callbacks (engine threads) --------------------------------------------------------

void voice_service_proxy::StateCallback(int state, int timeout_type, void *ctx) {
    if (ctx) static_cast<voice_service_proxy *>(ctx)->OnStateChanged(state, timeout_type);
}
void voice_service_proxy::TtsCompleteCallback(void *ctx) {
    if (ctx) static_cast<voice_service_proxy *>(ctx)->OnTTSComplete();
}
void voice_service_proxy::AsrCallback(const char *json, void *ctx) {
    if (ctx) static_cast<voice_service_proxy *>(ctx)->QueueEngineText(kAsrText, json);
}
void voice_service_proxy::LlmCallback(const char *json, void *ctx) {
    if (ctx) static_cast<voice_service_proxy *>(ctx)->QueueEngineText(kLlmText, json);
}
void voice_service_proxy::ErrorCallback(const char *json, void *ctx) {
    if (ctx) static_cast<voice_service_proxy *>(ctx)->QueueEngineText(kErrorText, json);
}

void voice_service_proxy::LogCallback(int level, const char *text, void *) {
    if (!text) return;
    const std::string body = nimbo::diag::EscapeLogText(text);
    switch (level) {
        case 0: NLOG_DEBUG("[vox_rtc.dll] {}", body); break;
        case 2: NLOG_WARN("[vox_rtc.dll] {}", body); break;
        case 3: NLOG_ERROR("[vox_rtc.dll] {}", body); break;
        default: NLOG_KEY("[vox_rtc.dll] {}", body); break;
    }
}

void voice_service_proxy::OnStateChanged(int state, int timeout_type) {
    const uint32_t tid = nimbo::platform::current_thread_id();
    NLOG_KEY("[voice_service_proxy] OnStateChanged queued, tid={}, state: {}, timeout_type: {}", tid, state,
             timeout_type);
    NCONSOLE("voice", "状态变更入队: state=%d, timeout_type=%d, tid=%u", state, timeout_type, tid);
    // Tested under the mutex UnInit takes to discard the queue: nothing is queued after that.
    nimbo::MutexLock lk(state_mu_);
    if (shutting_down_.load(std::memory_order_acquire)) return;
    pending_states_.emplace_back(state, timeout_type);
    has_pending_events_.store(true, std::memory_order_release);
}

void voice_service_proxy::OnTTSComplete() {
    NLOG_KEY("[voice_service_proxy] OnTTSComplete queued, tid={}", nimbo::platform::current_thread_id());
    NCONSOLE("voice", "TTS播放完成入队");
    // Tested and counted under the mutex UnInit sets the flag under: a completion that saw the
    // flag clear is counted before UnInit zeroes the count, never after it.
    nimbo::MutexLock lk(state_mu_);
    if (shutting_down_.load(std::memory_order_acquire)) return;
    tts_complete_count_.fetch_add(1, std::memory_order_acq_rel);
    has_pending_events_.store(true, std::memory_order_release);
}

void voice_service_proxy::QueueEngineText(int kind, const char *json) {
    if (!json) return;
    if (shutting_down_.load(std::memory_order_acquire)) return;
    std::string text(json);
    nimbo::MutexLock lk(text_mu_);
    if (shutting_down_.load(std::memory_order_acquire)) return;
    // An engine that floods the queue or sends huge texts loses the excess, not the game's memory.
    if (text.size() > kMaxEngineTextBytes || pending_texts_.size() >= kMaxQueuedEngineTexts) {
        ++dropped_texts_;
        return;
    }
    pending_texts_.emplace_back(kind, std::move(text));
    has_pending_events_.store(true, std::memory_order_release);
}

size_t voice_service_proxy::pending_state_events() const {
    nimbo::MutexLock lk(state_mu_);
    return pending_states_.size();
}

// ---- main-thread pump ---------------------------------------------------------------------------

void voice_service_proxy::update() {
    // With nothing queued and no timer due: a few atomic loads and clock reads, no allocation, no
    // lock (the microphone is asked once a second).
    const uint64_t now = NowMs();
    // 1.
    if (user_config_pending_.load(std::memory_order_acquire)) ApplyPendingUserConfig();
    // 2. The engine's state reports, in arrival order.
    const bool events = has_pending_events_.exchange(false, std::memory_order_acq_rel);
    if (events) {
        {
            nimbo::MutexLock lk(state_mu_);
            replay_states_.swap(pending_states_);
        }
        for (const auto &[state, timeout_type] : replay_states_) HandleStateChangedOnMain(state, timeout_type);
        replay_states_.clear();  // capacity kept for the next burst
    }
    // 3. The greeting, 500 ms after a fresh wake.
    // The wake time was read after `now` when this update handled the wake itself: not yet due.
    if (greeting_pending_ && now >= wake_time_ms_ && now - wake_time_ms_ >= kGreetingDelayMs) FlushGreeting(now);
    if (events) {
        // 4. Finished utterances.
        for (int32_t n = tts_complete_count_.exchange(0, std::memory_order_acq_rel); n > 0; --n)
            HandleTTSCompleteOnMain();
        // 5. Recognition results, model packets and engine errors.
        size_t dropped = 0;
        {
            nimbo::MutexLock lk(text_mu_);
            replay_texts_.swap(pending_texts_);
            dropped = dropped_texts_;
            dropped_texts_ = 0;
        }
        if (dropped) NLOG_WARN("[voice_service_proxy] engine texts dropped (queue full or text too large): {}", dropped);
        for (const auto &[kind, text] : replay_texts_) HandleEngineTextOnMain(kind, text);
        replay_texts_.clear();
    }
    // 5. The live transcript and the answer packets.
    if (tw_.active) StepASRTypewriter(now);
    if (!packets_.empty()) PaceModelPackets(now);
    // 6. The first-wakeup gate forgets a first trigger after 5 s.
    if (first_wake_pending_ && now >= first_wake_ms_ && now - first_wake_ms_ > kFirstWakeWindowMs) {
        first_wake_pending_ = false;
        NLOG_KEY("[voice_service_proxy] First wakeup gate: pending expired after {}ms", now - first_wake_ms_);
    }
    // 7. The hotkey's hits.
    if (hotkey_hook_started_) PollHotkeyHook();
    // 8. The microphone, once a second.
    if (!mic_polled_ || now - last_mic_poll_ms_ >= 1000) PollMicrophone(now);
}

void voice_service_proxy::HandleEngineTextOnMain(int kind, const std::string &json) {
    if (shutting_down()) return;
    // Nothing the engine sends may end the game: a handler that throws loses its text only.
    try {
        switch (kind) {
            case kAsrText: OnASRResult(json); break;
            case kLlmText: OnLLMResponse(json); break;
            case kErrorText: OnVoiceError(json); break;
            default: break;
        }
    } catch (const std::exception &e) {
        NLOG_ERROR("[voice_service_proxy] engine text kind {} dropped: {}", kind, e.what());
    } catch (...) {
        NLOG_ERROR("[voice_service_proxy] engine text kind {} dropped", kind);
    }
}

void voice_service_proxy::ApplyPendingUserConfig() {
    if (!user_config_pending_.exchange(false, std::memory_order_acq_rel) || shutting_down()) return;
    NLOG_KEY("[voice_service_proxy] ApplyPendingUserConfig");
    // Before the engine is ready InitTTS and InitRTC apply the settings they find themselves.
    if (engine_ready() && tts_inited()) ApplySpeakerSettingsToVoiceHelper();
    IVoiceHelper *engine = engine_ready() ? this->engine() : nullptr;
    // While the large panel holds the microphone muted, the saved setting waits for its close.
    if (engine && rtc_inited() && !temp_mute_active_) {
        const Json::Value cfg = config_helper::instance().GetLocalConfig();
        const bool mic_enabled = cfg.get("mic_enabled", true).asBool();
        engine->SetMicMuted(!mic_enabled);
        if (wakeup_resync_) {
            NotifyMicSettingChanged(mic_enabled);
            NLOG_KEY("[voice_service_proxy] ApplyPendingUserConfig, mic_enabled: {}", mic_enabled);
        }
    }
    LoadSavedHotkey();
    if (hook_.IsRunning()) {
        hook_.SetHotkey(hotkey_);
        NLOG_KEY("[voice_service_proxy] ApplyPendingUserConfig, hotkey: {}", hotkey_spec::ToString(hotkey_));
    }
}

void voice_service_proxy::ApplySpeakerSettingsToVoiceHelper() {
    IVoiceHelper *engine = this->engine();
    if (!engine) {
        NLOG_WARN("[voice_service_proxy] ApplySpeakerSettingsToVoiceHelper skipped: voice_helper_ is nullptr");
        return;
    }
    const Json::Value cfg = config_helper::instance().GetLocalConfig();
    const int vol = cfg.get("vol", 100).isInt() ? cfg["vol"].asInt() : 100;
    const bool vol_enabled = cfg.get("vol_enabled", true).isBool() ? cfg["vol_enabled"].asBool() : true;
    const float v = static_cast<float>(vol) / 100.0f;
    engine->SetOutputVolume(v);
    engine->SetOutputMute(!vol_enabled);
    NLOG_KEY("[voice_service_proxy] ApplySpeakerSettingsToVoiceHelper, vol: {} ({:.2f}), vol_enabled: {}", vol, v,
             vol_enabled);
}

void voice_service_proxy::SendClientMessage(const std::string &type, int32_t code) {
    if (!bridge_ || !provider_) return;
    Msg_InGame_ClientMessage msg;
    msg.type = type;
    msg.code = code;
    reder::bridge::BroadcastMessage(*bridge_, provider_->GetViewContext(), msg);
    NCONSOLE("voice", "发送 ClientMessage 给Web: type=%s, code=%d", type.c_str(), code);
}

std::string voice_service_proxy::session_id() const {
    nimbo::MutexLock lk(session_mu_);
    return session_id_;
}
