// vox_rtc_engine: the reference voice engine behind IVoiceHelper ("vox_rtc.dll").
//
// The engine owns the session: its state (GetState), the idle timer of the waiting state, the
// six callbacks and one event thread on which every callback runs, in the order the events
// happened; a state is changed and then reported. What depends on audio (connections,
// microphone, recognition, synthesis) is asked of its speech_pipeline.
//
// Session rules:
//   Wakeup(false) on a closed session: state 1 reported as (1, 0); Wakeup(true): (1, 1). On an
//   open session Wakeup only restarts the idle timer.
//   HangUp on an open session: (0, 0).
//   The waiting state (1) lasting the pipeline's idle timeout closes the session: (0, 2), unless
//   SetVadTimeoutSuppressed(true) is in force (lifting it restarts the timer).
//   SpeakText({"text": chunk}) collects an utterance; the chunk "[done]" ends it and the TTS
//   callback follows once it was spoken. StopTTS drops the utterance being collected and the
//   completions not yet reported. SpeakText fails before InitTTS succeeded, SendLLMRequest
//   before InitLLM succeeded.
//   SetMicMuted(true) makes an open microphone report 0.
//
// Threads: slots may be called on any thread. A callback setter returns only once no call of
// the callback it replaced is running (unless called from the event thread itself). Shutdown
// (DestroyVoiceHelper) ends blocking initialisations early, waits for them, joins the event
// thread; no callback runs after it. It must not be called from a callback.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "platform/mutex.h"
#include "speech_pipeline.h"
#include "voice/ivoice_helper.h"

namespace vox_sim {

class vox_rtc_engine final : public IVoiceHelper, private pipeline_events {
public:
    vox_rtc_engine();
    ~vox_rtc_engine();
    vox_rtc_engine(const vox_rtc_engine &) = delete;
    vox_rtc_engine &operator=(const vox_rtc_engine &) = delete;

    void Shutdown();
    // Engines constructed and not yet destroyed in the process.
    static int32_t alive();

    void Slot0Unused() override;
    int32_t GetState() override;
    void SetStateCallback(VoiceStateCallback cb, void *ctx) override;
    void SetTTSCompleteCallback(VoiceTtsCompleteCallback cb, void *ctx) override;
    bool InitRTC(const VoiceRtcConfig *config) override;
    void Slot5Unused() override;
    void Slot6Unused() override;
    void SetAuthToken(const char *token) override;
    bool InitTTS(const char *app_id, const char *app_key, const char *voice_type) override;
    bool SpeakText(const char *json) override;
    void Slot10Unused() override;
    bool InitLLM(const char *host, unsigned port, const char *path, const char *token, bool use_tls) override;
    bool SendLLMRequest(const char *request_json) override;
    void Slot13Unused() override;
    void Wakeup(bool silent) override;
    void HangUp() override;
    void SetASRCallback(VoiceAsrCallback cb, void *ctx) override;
    void SetLLMCallback(VoiceLlmCallback cb, void *ctx) override;
    void StopTTS() override;
    void SetMicMuted(bool muted) override;
    void Slot20Unused() override;
    int32_t GetMicrophoneState() override;
    void SetVadTimeoutSuppressed(bool suppressed) override;
    void SetKeywordSuppressed(const char *keyword, bool suppressed) override;
    void Slot24Unused() override;
    void SetRemoteVoicePaused(bool paused) override;
    void SetLogCallback(VoiceLogCallback cb, void *ctx) override;
    void SetErrorCallback(VoiceErrorCallback cb, void *ctx) override;
    void SetTTSPaused(int paused) override;
    void SetOutputVolume(float volume) override;
    void Slot30Unused() override;
    void SetOutputMute(bool muted) override;

private:
    using clock = std::chrono::steady_clock;
    template <typename Fn>
    struct callback {
        Fn fn = nullptr;
        void *ctx = nullptr;
    };
    // An initialisation call in progress; Shutdown waits for it. False: the engine is closing.
    class blocking_call {
    public:
        explicit blocking_call(vox_rtc_engine &e);
        ~blocking_call();
        explicit operator bool() const { return entered_; }

    private:
        vox_rtc_engine &e_;
        bool entered_ = false;
    };

    // pipeline_events
    void StateReport(int state, int timeout_type) override;
    void Recognised(std::string json) override;
    void ModelReply(std::string json) override;
    void SynthesisDone(uint64_t utterance) override;
    void Log(int level, std::string text) override;
    void Error(std::string json) override;
    void After(uint32_t delay_ms, std::function<void()> fn) override;

    void Run();
    void Post(uint32_t delay_ms, std::function<void()> fn) NIMBO_EXCLUDES(mu_);
    // Event thread: changes the state, then reports it.
    void ChangeState(int state, int timeout_type) NIMBO_EXCLUDES(mu_);
    void ArmIdleTimerLocked(uint32_t idle_ms) NIMBO_REQUIRES(mu_);
    template <typename Fn, typename... Args>
    void Deliver(callback<Fn> vox_rtc_engine::*which, Args... args) NIMBO_EXCLUDES(mu_);
    template <typename Fn>
    void SetCallback(callback<Fn> vox_rtc_engine::*which, Fn fn, void *ctx) NIMBO_EXCLUDES(mu_);
    void WaitNoDelivery(nimbo::UniqueLock &lk) NIMBO_REQUIRES(mu_);
    bool OnEventThread() const { return std::this_thread::get_id() == thread_id_; }

    nimbo::Mutex mu_;
    std::condition_variable cv_;  // queue, stop, deliveries, blocking calls
    std::map<std::pair<clock::time_point, uint64_t>, std::function<void()>> queue_ NIMBO_GUARDED_BY(mu_);
    uint64_t posted_ NIMBO_GUARDED_BY(mu_) = 0;
    bool stopping_ NIMBO_GUARDED_BY(mu_) = false;  // the event thread leaves
    bool closing_ NIMBO_GUARDED_BY(mu_) = false;   // no new blocking call
    int blocking_calls_ NIMBO_GUARDED_BY(mu_) = 0;
    bool delivering_ NIMBO_GUARDED_BY(mu_) = false;

    int32_t state_ NIMBO_GUARDED_BY(mu_) = kVoiceClosed;
    std::optional<clock::time_point> idle_deadline_ NIMBO_GUARDED_BY(mu_);
    bool vad_suppressed_ NIMBO_GUARDED_BY(mu_) = false;
    bool mic_muted_ NIMBO_GUARDED_BY(mu_) = false;
    bool tts_ready_ NIMBO_GUARDED_BY(mu_) = false;
    bool llm_ready_ NIMBO_GUARDED_BY(mu_) = false;
    uint64_t utterance_ NIMBO_GUARDED_BY(mu_) = 0;        // the one being collected
    uint64_t first_reported_ NIMBO_GUARDED_BY(mu_) = 0;   // completions below this are dropped

    callback<VoiceStateCallback> on_state_ NIMBO_GUARDED_BY(mu_);
    callback<VoiceTtsCompleteCallback> on_tts_ NIMBO_GUARDED_BY(mu_);
    callback<VoiceAsrCallback> on_asr_ NIMBO_GUARDED_BY(mu_);
    callback<VoiceLlmCallback> on_llm_ NIMBO_GUARDED_BY(mu_);
    callback<VoiceLogCallback> on_log_ NIMBO_GUARDED_BY(mu_);
    callback<VoiceErrorCallback> on_error_ NIMBO_GUARDED_BY(mu_);

    std::stop_source stop_;  // ends the blocking initialisations
    std::unique_ptr<speech_pipeline> pipeline_;
    std::thread thread_;
    std::thread::id thread_id_;  // set once, before any caller sees the engine
};

}  // namespace vox_sim
