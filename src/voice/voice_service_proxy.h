// voice_service_proxy — the module's voice assistant service: the engine library "vox_rtc.dll"
// and its engine object, the engine's three initialisations, the identifiers and the
// authentication-token cache, the page services of the voice assistant, the engine events handed
// to the main thread, and the service's two workers.
//
// Threads.
//  - Main thread: Init, UnInit, update, the page services, the setters, UpdateAuthToken,
//    OnWakeupFromVoiceWakeup (the orchestrator posts the wake word to the main thread).
//  - Voice bootstrap worker: InitEngine, InitTTS, InitRTC, InitLLM, in that order, once.
//  - Engine threads: OnStateChanged, OnTTSComplete, OnASRResult, OnLLMResponse, OnVoiceError and
//    the engine's log lines. They only append to queues under their mutexes (or bump a counter)
//    and never touch the page; `update` replays them on the main thread.
//  - The screenshot worker and the asynchronous task worker: the service's own threads, started
//    by Init and joined by UnInit.
//
// Publication of the engine. The bootstrap worker creates the engine while the main thread may
// already ask for it (a new login token, the microphone poll). `voice_helper_` is an atomic
// pointer stored (release) only once the engine's callbacks are installed and the cached token
// applied, under the token mutex; the three init bytes are atomics stored after their engine call
// returned; `session_id` is written under its own mutex before `llm_inited` is set. Until
// `engine_ready()` (set by the orchestrator after it joined the bootstrap worker) the main thread
// uses the engine only for the token.
//
// Ownership: the orchestrator holds the service by shared_ptr; page services and main-thread
// tasks hold weak references or owner tokens. The engine object belongs to the library and is
// destroyed through DestroyVoiceHelper before the library is freed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bridge/page_bridge.h"
#include "bridge/view_context.h"
#include "nimbo/vtom_host_api.h"
#include "platform/dynamic_library.h"
#include "platform/mutex.h"
#include <json/json.h>

#include "base/tick_timer.h"
#include "views/ai_helper_voice.h"
#include "voice/hotkey_hook.h"
#include "voice/hotkey_spec.h"
#include "voice/ivoice_helper.h"

class CZEP_Proxy_Wrapper;

class voice_service_proxy : public ai_helper_voice, public std::enable_shared_from_this<voice_service_proxy> {
public:
    // The RTC application id used when the backend gave none.
    static constexpr const char *kDefaultRtcAppId = "3f1c9e07b52d48a6e0c7d194";
    static constexpr const char *kStopVoiceChatPath = "/api/v1/vantor.corvid.axis.AxisReder/StopVoiceChat";

    voice_service_proxy() = default;
    ~voice_service_proxy() override;
    voice_service_proxy(const voice_service_proxy &) = delete;
    voice_service_proxy &operator=(const voice_service_proxy &) = delete;

    // ---- life (main thread) ----
    // Registers the ten page services, subscribes to "UserConfig" and starts both workers. false
    // (with nothing left running) when an argument is null or a worker thread cannot start.
    bool Init(const VTOM_HostApi *host, const VTOM_ModuleInitParams *params, reder::bridge::PageBridge *bridge,
              reder::bridge::ViewProvider *provider);
    // Ends everything Init and the engine started, in a fixed order; safe without Init.
    void UnInit();
    // The main-thread pump, once per tick: replays the engine's queued events.
    void update();

    // ---- engine initialisation (voice bootstrap worker) ----
    bool InitEngine();
    bool InitTTS(const std::string &app_id, const std::string &app_key, const std::string &voice_type);
    // The account type comes from the caller (the bootstrap worker's own copy), never from the
    // member the main thread rewrites on a settings change.
    bool InitRTC(uint64_t zep_id, const std::string &game_id, int32_t account_type);
    bool InitLLM(const std::string &host, unsigned port, const std::string &path, const std::string &token,
                 bool use_tls);
    // Any thread: caches the token and hands it to the engine when there is one.
    void UpdateAuthToken(const std::string &token);

    // ---- what the orchestrator sets and asks (main thread) ----
    void SetProxy(CZEP_Proxy_Wrapper *proxy) { zep_proxy_ = proxy; }
    void SetAccountType(int32_t account_type) { account_type_ = account_type; }
    void SetGameId(uint64_t game_id) { game_id_ = game_id; }
    int32_t account_type() const { return account_type_; }
    uint64_t game_id() const { return game_id_; }
    // Written before the bootstrap worker starts (the thread start publishes it).
    void SetRtcAppId(const std::string &id) { rtc_app_id_ = id; }
    const std::string &rtc_app_id() const { return rtc_app_id_; }
    void SetWakeWordAllowed(bool allowed) { wake_word_allowed_ = allowed; }
    bool wake_word_allowed() const { return wake_word_allowed_; }
    void SetBattleBlocking(bool blocking) { battle_blocking_ = blocking; }
    bool battle_blocking() const { return battle_blocking_; }
    void SetCloseReason(int32_t reason) { close_reason_ = reason; }
    int32_t close_reason() const { return close_reason_; }
    // The wake-word resync callback (the microphone setting); empty to remove it.
    void SetWakeupResyncCallback(std::function<void(bool)> cb) { wakeup_resync_ = std::move(cb); }
    // The user's microphone setting changed: the wake-word listening follows it (the resync
    // callback, when installed). The page's microphone service and the cloud settings call it.
    void NotifyMicSettingChanged(bool mic_enabled) {
        if (wakeup_resync_) wakeup_resync_(mic_enabled);
    }
    // The orchestrator joined the bootstrap worker: the engine may now be used from this thread.
    void MarkEngineReady() { engine_ready_.store(true, std::memory_order_release); }
    bool engine_ready() const { return engine_ready_.load(std::memory_order_acquire); }
    // The wake word was heard (posted to the main thread by the orchestrator's wake callable).
    void OnWakeupFromVoiceWakeup();
    // The page asks to wake the assistant.
    void OnVoiceWakeup();
    // Ends the running session (close reason 1 unless set before).
    void OnManualClose();
    // No engine, no live session, or the engine reports state 0.
    bool IsIdle();
    // Speaks a fixed text through the asynchronous task worker; true when the speech was queued
    // (false: no TTS, no engine, no text, no live session, or the large panel is open).
    bool PlayFixedPrompt(const std::string &text, int32_t speech_source);
    // Shows a fixed text as a finished answer (it is not spoken).
    void SpeakGreetingText(const std::string &text);
    void SetRemoteVoicePaused(bool paused, const std::string &reason);
    // The panel closes itself 15 s after a click unless a session keeps it.
    void StartPanelAutoCloseTimer();
    void MarkVoiceWakeupVerified();
    // The module-wide switches the helper-setting notification carries (the orchestrator's copy).
    void SetSwitches(int32_t ai_helper_new, int32_t beginner_tips_new) {
        ai_helper_new_ = ai_helper_new;
        beginner_tips_new_ = beginner_tips_new;
    }
    // The model-response notifications: {"content": text, "is_done": is_done} as compact JSON.
    void SendModelText(const std::string &text, bool is_done, const std::string &type);
    void SendStructuredText(const std::string &text, bool is_done);
    // Tests: as if the "UserConfig" subscription fired.
    void NotifyUserConfigForTests() { user_config_pending_.store(true, std::memory_order_release); }
    // Tests: the session clock (steady, ms); empty restores the steady clock.
    void SetClockForTests(std::function<uint64_t()> clock) { clock_ = std::move(clock); }

    // Phrases picked with rand() modulo the table length.
    static constexpr int kGreetingCount = 15;
    static constexpr int kGoodbyeCount = 7;
    static const char *const kGreetings[kGreetingCount];
    static const char *const kGoodbyes[kGoodbyeCount];
    static constexpr const char *kWakePhrase = "小柚小柚";
    static constexpr uint64_t kGreetingDelayMs = 500;
    static constexpr uint64_t kFirstWakeWindowMs = 5000;
    static constexpr uint32_t kPanelAutoCloseMs = 15000;
    // ---- the summon hotkey (main thread) ----
    // The keyboard hook of the hotkey; started once when the voice feature starts.
    void StartHotkeyHook();
    bool hotkey_hook_started() const { return hotkey_hook_started_; }
    // A hotkey text from the page: a result code (0 accepted and saved).
    int32_t ApplyHotkeyFromWeb(const std::string &text);
    const hotkey_spec &current_hotkey() const { return hotkey_; }
    int32_t hotkey_load_result() const { return hotkey_load_result_; }
    hotkey_hook &keyboard_hook_for_tests() { return hook_; }
    // Sends the page a client message (type, code).
    void SendClientMessage(const std::string &type, int32_t code);

    // ---- state others read (any thread) ----
    bool rtc_inited() const { return rtc_inited_.load(std::memory_order_acquire); }
    bool tts_inited() const { return tts_inited_.load(std::memory_order_acquire); }
    bool llm_inited() const { return llm_inited_.load(std::memory_order_acquire); }
    std::string session_id() const;
    uint64_t zep_id() const { return zep_id_.load(std::memory_order_acquire); }
    bool shutting_down() const { return shutting_down_.load(std::memory_order_acquire); }
    // The engine object, or null; on the main thread only once engine_ready().
    IVoiceHelper *engine() const { return voice_helper_.load(std::memory_order_acquire); }
    int32_t last_state() const { return last_state_; }
    bool rtc_session_live() const { return rtc_session_live_; }
    bool greeting_pending() const { return greeting_pending_; }
    bool goodbye_pending() const { return goodbye_pending_; }
    bool session_timed() const { return session_timed_; }
    bool first_wake_pending() const { return first_wake_pending_; }
    int32_t last_mic_state() const { return last_mic_state_; }

    // ---- questions and answers (main thread unless noted) ----
    // What a request carries besides the question; taken on the main thread, so that the
    // screenshot worker's frames carry the context of the question that asked for them.
    struct llm_request_context {
        std::string session_id;
        int32_t account_type = 0;
        bool large_panel = false;
        uint64_t game_id = 0;
    };
    llm_request_context CurrentRequestContext() const;
    // Sends a request through the engine's model channel with a fresh trace id. A request that is
    // not an image frame starts a new agent round and becomes the latest trace. Main thread, or
    // the screenshot worker for image frames (with the context the task carries).
    bool SendQueryToLLM(const std::string &request_json, std::string &trace_id_out,
                        const llm_request_context *ctx = nullptr);
    void SendUserQuery(const std::string &query, const std::string &emotion, const std::string &gender,
                       double speech_rate, double volume, std::string &trace_id_out,
                       const std::vector<std::string> &images = {});
    // Engine texts, handled on the main thread in arrival order (the engine's callbacks queue them).
    void OnASRResult(const std::string &json);
    void OnLLMResponse(const std::string &json);
    void OnVoiceError(const std::string &json);
    void HandleMultimodalResponse(const Json::Value &multimodal);
    // Makes every answer of the current trace stale, closes the agent round and cancels the
    // screenshot tasks of that question.
    void InvalidatePrevModelOutput(const std::string &reason);
    void StartASRTypewriter();
    void StopASRTypewriter();
    // Drops every queued answer packet and resets both cursors.
    void ClearModelPackets();
    const std::string &latest_trace_id() const { return latest_trace_id_; }
    size_t queued_model_packets() const { return packets_.size(); }
    bool asr_typewriter_active() const { return tw_.active; }
    bool asr_preempted() const { return asr_preempted_; }
    bool inputting() const { return inputting_; }

    // The agent round handed to the helper when it ends.
    static constexpr size_t kMaxRoundContentBytes = 122880;
    // Round bodies the helper link can carry in one frame.
    static constexpr size_t kMaxRoundFrameBytes = 131072 - 8;

    // ---- the asynchronous task worker (tasks run one at a time, in order) ----
    void PostAsyncTask(std::function<void()> task);
    void StopAsyncTaskWorker();
    // ---- the screenshot worker: frames of the game window for the model ----
    // Main thread. Queues a task carrying the current request context; false when the worker is
    // not running or the queue is full.
    bool StartScreenShotTask(int32_t interval_ms, int32_t duration_ms, int32_t width, int32_t height);
    // Main thread: drops queued tasks and ends the running one at its next check (a question that
    // is stopped, replaced or whose session closed asks for no more frames). The worker stays.
    void CancelScreenShotTasks();
    // Main thread: cancels and ends the worker (UnInit).
    void StopScreenShotTask();
    bool screenshot_task_active() const { return shot_task_active_.load(std::memory_order_acquire); }
    // Limits on what the model may ask for.
    static constexpr size_t kMaxQueuedScreenShotTasks = 4;
    static constexpr int32_t kMaxScreenShotFrames = 20;
    static constexpr double kMaxScreenShotIntervalS = 60.0;
    static constexpr double kMaxScreenShotDurationS = 300.0;
    static constexpr int32_t kMaxScreenShotSide = 4096;
    static constexpr int32_t kCaptureTimeoutMs = 5000;
    // Tests: the capture and the wait between frames (the wait returns false when the task was
    // cancelled meanwhile). Set before the worker runs a task; empty restores the real ones.
    using capture_fn = std::function<bool(std::string &out, int32_t width, int32_t height, int32_t timeout_ms)>;
    using shot_wait_fn = std::function<bool(int32_t ms)>;
    void SetCaptureForTests(capture_fn fn) { capture_ = std::move(fn); }
    void SetScreenShotWaitForTests(shot_wait_fn fn) { shot_wait_ = std::move(fn); }

    // ai_helper_voice (main thread). The microphone state is -1 until the engine is ready.
    int GetMicrophoneState() override;
    void SendHelperSettingEvent(int mic_state) override;
    void ReportInitialHotkeyRegisterResult() override;
    void SetAiHelperView(std::weak_ptr<ai_helper_view> view) override { ai_helper_view_ = std::move(view); }

    // Identifiers: 32 lower-case hex digits from a fresh GUID, or from the steady clock and two
    // values of the C random generator when no GUID can be made.
    static std::string NewIdentifier();
    static std::string FormatGuid(const uint8_t guid[16]);
    static std::string FormatFallbackIdentifier(uint64_t steady_count, uint32_t r1, uint32_t r2);
    // "chatly" for account type 1, "pingo" for any other.
    static const char *AccountTypeText(int32_t account_type);
    // The web host of the server mode + the stop path.
    static std::string StopVoiceChatUrl();

    // For tests: events waiting for the main thread.
    size_t pending_state_events() const;
    int32_t pending_tts_completions() const { return tts_complete_count_.load(); }

private:
    // Engine callbacks (engine threads); ctx is the service.
    static void StateCallback(int state, int timeout_type, void *ctx);
    static void TtsCompleteCallback(void *ctx);
    static void AsrCallback(const char *json, void *ctx);
    static void LlmCallback(const char *json, void *ctx);
    static void ErrorCallback(const char *json, void *ctx);
    static void LogCallback(int level, const char *text, void *ctx);
    void OnStateChanged(int state, int timeout_type);
    void OnTTSComplete();
    void QueueEngineText(int kind, const char *json);

    // Main-thread reactions to the queued events.
    void HandleStateChangedOnMain(int state, int timeout_type);
    void HandleTTSCompleteOnMain();
    void FlushGreeting(uint64_t now);
    void PollMicrophone(uint64_t now);
    bool FirstWakeupGatePasses(uint64_t now);
    void EndSession(int32_t reason, uint64_t now);
    void StartSpeechMeasurement(int32_t source, uint64_t now);
    void EndSpeechMeasurement(int32_t phase, uint64_t now);
    void CloseToPage();
    enum bodiless : int { kInputting, kStopInputting, kWaiting, kClosed };
    void SendBodiless(int which);
    bool EngineLive() const;
    uint64_t NowMs() const;
    void HandleEngineTextOnMain(int kind, const std::string &json);
    void ApplyPendingUserConfig();
    void ApplySpeakerSettingsToVoiceHelper();
    void LoadSavedHotkey();
    // The result the page would get for `combo` now: its policy code, 5 when the hook failed to
    // install, 4 when another application holds a combination other than the current one.
    int32_t ValidateHotkey(const hotkey_spec &combo);
    void PollHotkeyHook();
    // The first show of the assistant and a full overlay refresh, on the main thread (after a wake
    // word or a hotkey press).
    void RequestShowAndRefresh();
    void RegisterPageServices();
    // The page services and their helpers (main thread).
    void OnOpenVoiceListenService();
    void OnCloseVoiceListenService();
    void OnSetMicMutedService(bool muted);
    void OnSetSpeakerVolumeService(int32_t value);
    void OnSetSpeakerMutedService(bool muted);
    void OnPlayTTSService(const std::string &text);
    void OnCoordinateChangeService(int32_t x, int32_t y);
    void OnButtonClickService(const std::string &action);
    void OnSettingChangedService(const std::string &params);
    void SaveVoiceConfig(const std::string &key, const Json::Value &value);
    std::string ClickText(int mic_state);
    void SuppressVad(bool suppressed);
    void EnsureSwitchConfigInited();
    void UpdateLocalSwitchFromWeb(const Json::Value &array);
    void SendSwitchConfigToWeb();
    void PostHostText(const std::string &json);

public:
    // The popup anchor in the host's coordinates: (x, y) of a 1920x1080 design space scaled to the
    // game resolution with letterboxing; and the panel's focus. Both go to the host as messages.
    void NotifyPanelAnchorToCross(int32_t x, int32_t y);
    void NotifyPanelFocusToCross(bool focus);
    // The game resolution the anchor is scaled to (1920x1080 unless told otherwise).
    void SetGameResolution(int32_t width, int32_t height) {
        game_width_ = width;
        game_height_ = height;
    }
    bool large_panel_opened() const { return large_panel_opened_; }
    bool temp_mute_active() const { return temp_mute_active_; }
    bool mic_recover_hint_armed() const { return mic_recover_hint_; }

private:

    // Workers.
    bool StartWorkers();
    void AsyncTaskWorker();
    void ScreenShotWorker();
    struct screenshot_task {
        int32_t interval_ms = 0, duration_ms = 0, width = 0, height = 0;
        uint64_t generation = 0;  // the cancel generation it was queued in
        llm_request_context context;
    };
    void ExecuteOneScreenShotTask(const screenshot_task &task);
    bool ShotTaskLive(const screenshot_task &task) const;
    bool WaitBetweenFrames(const screenshot_task &task, int32_t ms);

    // Questions and answers (main thread).
    struct model_packet {
        std::string raw;  // compact JSON of the packet's "raw" ("{}" when absent)
        bool is_done = false;
        std::string trace_id;
        std::string type;  // "" for plain answers
    };
    void StepASRTypewriter(uint64_t now);
    void PaceModelPackets(uint64_t now);
    bool PacketIsFresh(const model_packet &p) const {
        return p.trace_id.empty() || p.trace_id == latest_trace_id_;
    }
    void SendVoiceContent(const std::string &content, bool definite, const std::string &trace_id,
                          const std::string &session_id);
    void ReportAsrRecord(int32_t phase, int32_t count, uint64_t now);
    void OnSendTextQueryService(const std::string &query, const std::vector<std::string> &images);
    // The agent round.
    struct reder_round {
        int32_t seq = 0;
        std::string content;
        std::string type;
        std::string trace_id;
        std::string query;
        bool truncated = false, closed = false, done = false, separator_pending = false;
        int32_t kind = 1;
        bool has_images = false;
        uint64_t start_ms = 0, first_content_ms = 0;
        bool first_content_recorded = false;
        bool telemetry_armed = false;
    };
    void AppendToRederRound(const std::string &type, const std::string &text, const std::string &trace_id,
                            bool is_done);
    void FlushRederRound(const std::string &status = "ok") NIMBO_REQUIRES(round_mu_);
    void CloseRederRound(const std::string &status);
    static constexpr size_t kMaxQueuedModelPackets = 4096;
    std::vector<model_packet> packets_;
    size_t model_cursor_ = 0, structured_cursor_ = 0;
    uint64_t last_model_send_ms_ = 0, last_structured_send_ms_ = 0;
    bool model_sent_once_ = false, structured_sent_once_ = false;
    std::string latest_trace_id_;
    std::string last_query_;
    struct asr_typewriter {
        bool active = false;
        std::string target;
        size_t shown = 0;
        bool final_pending = false;
        std::string emotion, gender;
        double speech_rate = 0, volume = 0;
        uint64_t last_step_ms = 0;
    } tw_;
    bool asr_preempted_ = false;
    bool asr_first_frame_set_ = false;
    uint64_t asr_first_frame_ms_ = 0;
    nimbo::Mutex round_mu_;
    reder_round round_ NIMBO_GUARDED_BY(round_mu_);
    capture_fn capture_;
    shot_wait_fn shot_wait_;

    // Borrowed from the orchestrator (main thread).
    const VTOM_HostApi *api_ = nullptr;
    uint32_t game_process_id_ = 0;
    reder::bridge::PageBridge *bridge_ = nullptr;
    reder::bridge::ViewProvider *provider_ = nullptr;
    std::weak_ptr<ai_helper_view> ai_helper_view_;
    CZEP_Proxy_Wrapper *zep_proxy_ = nullptr;
    uint64_t config_subscription_ = 0;  // 0: none

    // Main thread, and the bootstrap worker before/after the thread start and join.
    int32_t account_type_ = 0;
    uint64_t game_id_ = 0;
    std::string rtc_app_id_;

    // The engine library: written by InitEngine (bootstrap worker) and UnInit (main thread, after
    // the orchestrator joined the worker). The factories are kept for UnInit.
    nimbo::platform::library_handle engine_lib_ = nullptr;
    DestroyVoiceHelperFn destroy_engine_ = nullptr;
    CreateVoiceHelperFn create_engine_ = nullptr;
    std::atomic<IVoiceHelper *> voice_helper_{nullptr};
    std::atomic<bool> engine_ready_{false};
    std::atomic<bool> rtc_inited_{false};
    std::atomic<bool> tts_inited_{false};
    std::atomic<bool> llm_inited_{false};
    std::atomic<uint64_t> zep_id_{0};
    mutable nimbo::Mutex session_mu_;
    std::string session_id_ NIMBO_GUARDED_BY(session_mu_);

    // The login token cache. UpdateAuthToken holds the mutex for the whole call, and InitEngine
    // publishes the engine under it, so a token meets the engine exactly once.
    nimbo::Mutex token_mu_;
    std::string auth_token_ NIMBO_GUARDED_BY(token_mu_);

    // Set by UnInit, cleared by Init; engine callbacks test it (state events under the mutex).
    std::atomic<bool> shutting_down_{false};
    mutable nimbo::Mutex state_mu_;
    std::vector<std::pair<int32_t, int32_t>> pending_states_ NIMBO_GUARDED_BY(state_mu_);
    std::vector<std::pair<int32_t, int32_t>> replay_states_;  // main thread: swapped with the above
    std::atomic<int32_t> tts_complete_count_{0};
    // ASR, model and error texts, in arrival order, for the main thread.
    enum engine_text_kind : int { kAsrText = 0, kLlmText = 1, kErrorText = 2 };
    static constexpr size_t kMaxQueuedEngineTexts = 512;
    static constexpr size_t kMaxEngineTextBytes = 1u << 20;
    mutable nimbo::Mutex text_mu_;
    std::vector<std::pair<int, std::string>> pending_texts_ NIMBO_GUARDED_BY(text_mu_);
    size_t dropped_texts_ NIMBO_GUARDED_BY(text_mu_) = 0;
    std::vector<std::pair<int, std::string>> replay_texts_;  // main thread
    std::atomic<bool> has_pending_events_{false};  // any of the three queues holds something
    std::atomic<bool> user_config_pending_{false};  // set by the "UserConfig" subscription

    // Main-thread session state.
    std::function<uint64_t()> clock_;
    int32_t last_state_ = -1;
    bool rtc_session_live_ = false;
    int32_t ai_helper_new_ = 0, beginner_tips_new_ = 0;
    bool panel_clicked_ = false, panel_hover_active_ = false, content_displaying_ = false;
    bool large_panel_opened_ = false, temp_mute_active_ = false, saved_mic_enabled_ = true;
    bool inputting_ = false;
    bool greeting_pending_ = false;
    uint64_t wake_time_ms_ = 0;
    bool goodbye_pending_ = false;
    bool session_timed_ = false;
    uint64_t session_start_ms_ = 0;
    std::atomic<int32_t> query_count_{0};
    bool speech_pending_ = false;
    uint64_t speech_start_ms_ = 0;
    int32_t speech_source_ = 1;
    std::atomic<int32_t> next_speech_source_{0};
    bool first_wake_pending_ = false;
    uint64_t first_wake_ms_ = 0;
    bool mic_polled_ = false;
    uint64_t last_mic_poll_ms_ = 0;
    int32_t last_mic_state_ = -2;  // -2: not polled yet
    bool mic_recover_hint_ = false;
    int remote_voice_paused_ = -1;
    int32_t game_width_ = 1920, game_height_ = 1080;  // last value set: -1 none, 0 resumed, 1 paused
    std::unique_ptr<nimbo::timers::tick_timer> panel_timer_;  // made on first use (main thread)
    bool wake_word_allowed_ = false;
    bool battle_blocking_ = false;
    int32_t close_reason_ = 0;
    bool hotkey_hook_started_ = false;
    hotkey_hook hook_;
    hotkey_spec hotkey_;
    int32_t hotkey_load_result_ = 0;
    bool hotkey_initial_reported_ = false;
    bool hotkey_telemetry_reported_ = false;
    std::function<void(bool)> wakeup_resync_;

    // The asynchronous task worker.
    nimbo::Mutex async_mu_;
    std::condition_variable async_cv_;
    std::deque<std::function<void()>> async_tasks_ NIMBO_GUARDED_BY(async_mu_);
    bool async_running_ NIMBO_GUARDED_BY(async_mu_) = false;
    std::thread async_thread_;

    // The screenshot worker.
    nimbo::Mutex shot_mu_;
    std::condition_variable shot_cv_;
    std::deque<screenshot_task> shot_tasks_ NIMBO_GUARDED_BY(shot_mu_);
    bool shot_running_ NIMBO_GUARDED_BY(shot_mu_) = false;
    std::atomic<bool> shot_task_active_{false};  // a task is running (worker writes, any reads)
    // Bumped under shot_mu_ by every cancel; a task runs while its generation is current and the
    // worker runs, so no cancel is ever undone by a task that starts just after it.
    std::atomic<uint64_t> shot_generation_{0};
    std::atomic<bool> shot_worker_running_{false};
    std::thread shot_thread_;
};
