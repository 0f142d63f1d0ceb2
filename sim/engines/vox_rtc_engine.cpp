/*
 * Implements the simulated voice engine. Each public call is first recorded as one text line in
 * the shared journal, then answered directly, handed to the scripted pipeline, or posted to the
 * engine's own event thread. Pipeline events, Wakeup and HangUp become timed entries in queue_,
 * which Run executes in time order with mu_ released, so every user callback runs on that one
 * thread through Deliver. The state, idle deadline, readiness flags and utterance counters are
 * guarded by mu_. Blocking initialisation calls register through blocking_call; Shutdown refuses
 * new ones, cancels the stop token and waits for running ones before joining the event thread and
 * dropping the pipeline.
 */
#include "vox_rtc_engine.h"

#include <json/json.h>

#include <atomic>
#include <cstdio>
#include <sstream>

#include "call_journal.h"
#include "scripted_pipeline.h"

namespace vox_sim {
namespace {

// Counts engines constructed and not yet destroyed across the process: raised at the end of
// construction, lowered after Shutdown, read by alive().
std::atomic<int32_t> g_alive{0};

std::string flag(bool b) { return b ? "1" : "0"; }
// Function pointers are cast to void* here only to print "set" or "null" in the record line.
std::string set_or_null(const void *p) { return p ? "set" : "null"; }

void record(const std::string &line) { journal_add(line); }

// The "text" of {"text": chunk}; false when the document is not that.
bool chunk_text(const char *json, std::string &out) {
    // Null input, invalid JSON, a non-object or a non-string "text" all return false and leave out
    // untouched; {"text":"hi"} gives "hi", while {"text":1} fails.
    if (!json) return false;
    Json::CharReaderBuilder b;
    std::istringstream in(json);
    Json::Value v;
    std::string errs;
    if (!Json::parseFromStream(b, in, &v, &errs) || !v.isObject() || !v["text"].isString()) return false;
    out = v["text"].asString();
    return true;
}

// The chunk that SpeakText treats as the end of an utterance instead of synthesising it.
constexpr const char *kUtteranceEnd = "[done]";

}  // namespace

vox_rtc_engine::blocking_call::blocking_call(vox_rtc_engine &e) : e_(e) {
    nimbo::MutexLock lk(e_.mu_);
    // Once Shutdown has set closing_, the guard stays unentered, and the guarded Init call returns
    // false without reaching the pipeline.
    if (e_.closing_) return;
    ++e_.blocking_calls_;
    entered_ = true;
}

vox_rtc_engine::blocking_call::~blocking_call() {
    if (!entered_) return;
    // Notified under the lock: once it is released, Shutdown may go on and delete the engine.
    nimbo::MutexLock lk(e_.mu_);
    --e_.blocking_calls_;
    e_.cv_.notify_all();
}

vox_rtc_engine::vox_rtc_engine() : pipeline_(make_scripted_pipeline(*this)) {
    // Run waits for the lock, so the event thread sees thread_id_ set.
    nimbo::MutexLock lk(mu_);
    thread_ = std::thread([this] { Run(); });
    thread_id_ = thread_.get_id();
    g_alive.fetch_add(1);
}

vox_rtc_engine::~vox_rtc_engine() {
    Shutdown();
    g_alive.fetch_sub(1);
}

int32_t vox_rtc_engine::alive() { return g_alive.load(); }

void vox_rtc_engine::Shutdown() {
    // Cancelling the stop token first cuts short an Init step blocked in a scripted delay, so the
    // wait below for blocking_calls_ to reach zero does not last the whole delay.
    stop_.request_stop();
    {
        nimbo::UniqueLock lk(mu_);
        closing_ = true;
        cv_.wait(lk.native(), [&]() NIMBO_REQUIRES(mu_) { return blocking_calls_ == 0; });
        // Set only after the blocking calls have drained; Run checks it at each turn and returns,
        // leaving queued events unrun.
        stopping_ = true;
    }
    cv_.notify_all();
    // Joined before the pipeline is reset, because closures on the event thread (Wakeup,
    // ChangeState) still call into pipeline_.
    if (thread_.joinable()) thread_.join();
    pipeline_.reset();  // takes no more scripted events
}

// ---- event thread ----

void vox_rtc_engine::Run() {
    nimbo::UniqueLock lk(mu_);
    for (;;) {
        if (stopping_) return;
        const auto now = clock::now();
        // queue_ is keyed by (due time, post sequence), so begin() is the earliest entry and
        // entries with equal times run in posting order.
        if (!queue_.empty() && queue_.begin()->first.first <= now) {
            std::function<void()> fn = std::move(queue_.begin()->second);
            queue_.erase(queue_.begin());
            // The lock is released while the closure runs, since closures take mu_ themselves and
            // user callbacks may call back into the engine.
            lk.unlock();
            fn();
            lk.lock();
            continue;
        }
        // An expired deadline is cleared either way; while the VAD timeout is suppressed the
        // session stays open, and the timer is armed again only when suppression is lifted.
        if (idle_deadline_ && *idle_deadline_ <= now) {
            idle_deadline_.reset();
            if (state_ == kVoiceWaiting && !vad_suppressed_) {
                lk.unlock();
                // Timeout type 2 marks the engine closing the session itself after idle time.
                ChangeState(kVoiceClosed, 2);
                lk.lock();
            }
            continue;
        }
        // Sleeps until the earlier of the idle deadline and the queue head, or until notified when
        // neither exists; Post, Shutdown and SetVadTimeoutSuppressed notify cv_ so this is
        // recomputed.
        std::optional<clock::time_point> wake = idle_deadline_;
        if (!queue_.empty() && (!wake || queue_.begin()->first.first < *wake)) wake = queue_.begin()->first.first;
        if (wake) cv_.wait_until(lk.native(), *wake);
        else cv_.wait(lk.native());
    }
}

void vox_rtc_engine::Post(uint32_t delay_ms, std::function<void()> fn) {
    {
        nimbo::MutexLock lk(mu_);
        // posted_ breaks ties, so two Post(0) calls at the same clock reading still run in call
        // order.
        queue_.emplace(std::make_pair(clock::now() + std::chrono::milliseconds(delay_ms), posted_++), std::move(fn));
    }
    cv_.notify_all();
}

void vox_rtc_engine::ArmIdleTimerLocked(uint32_t idle_ms) {
    // Only the waiting state has an idle timer; any other state, or a timeout of 0, clears it.
    // With 8000 ms, a session entering waiting closes 8 s later unless the timer is armed again.
    if (state_ == kVoiceWaiting && idle_ms > 0) idle_deadline_ = clock::now() + std::chrono::milliseconds(idle_ms);
    else idle_deadline_.reset();
}

void vox_rtc_engine::ChangeState(int state, int timeout_type) {
    // The timeout is read before taking mu_, so the pipeline is not called with mu_ held.
    const uint32_t idle_ms = pipeline_->IdleTimeoutMs();
    {
        nimbo::MutexLock lk(mu_);
        state_ = state;
        ArmIdleTimerLocked(idle_ms);
    }
    Deliver(&vox_rtc_engine::on_state_, state, timeout_type);
}

template <typename Fn, typename... Args>
void vox_rtc_engine::Deliver(callback<Fn> vox_rtc_engine::*which, Args... args) {
    callback<Fn> cb;
    {
        nimbo::MutexLock lk(mu_);
        // The callback is copied under the lock and called without it; delivering_ lets
        // SetCallback wait until the call in progress has returned.
        cb = this->*which;
        if (!cb.fn) return;
        delivering_ = true;
    }
    cb.fn(args..., cb.ctx);
    {
        nimbo::MutexLock lk(mu_);
        delivering_ = false;
    }
    cv_.notify_all();
}

void vox_rtc_engine::WaitNoDelivery(nimbo::UniqueLock &lk) {
    // On the event thread the delivery in progress is the caller itself, so waiting would
    // deadlock.
    if (OnEventThread()) return;
    cv_.wait(lk.native(), [&]() NIMBO_REQUIRES(mu_) { return !delivering_; });
}

template <typename Fn>
void vox_rtc_engine::SetCallback(callback<Fn> vox_rtc_engine::*which, Fn fn, void *ctx) {
    nimbo::UniqueLock lk(mu_);
    this->*which = callback<Fn>{fn, ctx};
    // Called from another thread, this returns only after any delivery of the old callback has
    // finished; later deliveries copy the new one.
    WaitNoDelivery(lk);
}

// ---- pipeline events: onto the event thread ----

void vox_rtc_engine::StateReport(int state, int timeout_type) {
    // Pipeline reports are posted rather than delivered at once, so every callback comes from the
    // event thread in report order.
    Post(0, [this, state, timeout_type] { ChangeState(state, timeout_type); });
}
void vox_rtc_engine::Recognised(std::string json) {
    Post(0, [this, json = std::move(json)] { Deliver(&vox_rtc_engine::on_asr_, json.c_str()); });
}
void vox_rtc_engine::ModelReply(std::string json) {
    Post(0, [this, json = std::move(json)] { Deliver(&vox_rtc_engine::on_llm_, json.c_str()); });
}
void vox_rtc_engine::SynthesisDone(uint64_t utterance) {
    Post(0, [this, utterance] {
        {
            nimbo::MutexLock lk(mu_);
            // StopTTS raised first_reported_ past every earlier utterance; for example, when
            // StopTTS has set it to 4, a completion for utterance 3 is dropped.
            if (utterance < first_reported_) return;  // stopped
        }
        Deliver(&vox_rtc_engine::on_tts_);
    });
}
void vox_rtc_engine::Log(int level, std::string text) {
    Post(0, [this, level, text = std::move(text)] { Deliver(&vox_rtc_engine::on_log_, level, text.c_str()); });
}
void vox_rtc_engine::Error(std::string json) {
    Post(0, [this, json = std::move(json)] { Deliver(&vox_rtc_engine::on_error_, json.c_str()); });
}
void vox_rtc_engine::After(uint32_t delay_ms, std::function<void()> fn) { Post(delay_ms, std::move(fn)); }

// ---- slots ----

void vox_rtc_engine::Slot0Unused() { record("Slot0Unused()"); }
void vox_rtc_engine::Slot5Unused() { record("Slot5Unused()"); }
void vox_rtc_engine::Slot6Unused() { record("Slot6Unused()"); }
void vox_rtc_engine::Slot10Unused() { record("Slot10Unused()"); }
void vox_rtc_engine::Slot13Unused() { record("Slot13Unused()"); }
void vox_rtc_engine::Slot20Unused() { record("Slot20Unused()"); }
void vox_rtc_engine::Slot24Unused() { record("Slot24Unused()"); }
void vox_rtc_engine::Slot30Unused() { record("Slot30Unused()"); }

int32_t vox_rtc_engine::GetState() {
    // Recorded on every call, so a host polling each frame fills the journal.
    record("GetState()");
    nimbo::MutexLock lk(mu_);
    return state_;
}

void vox_rtc_engine::SetStateCallback(VoiceStateCallback cb, void *ctx) {
    record("SetStateCallback(" + set_or_null(reinterpret_cast<void *>(cb)) + ")");
    SetCallback(&vox_rtc_engine::on_state_, cb, ctx);
}
void vox_rtc_engine::SetTTSCompleteCallback(VoiceTtsCompleteCallback cb, void *ctx) {
    record("SetTTSCompleteCallback(" + set_or_null(reinterpret_cast<void *>(cb)) + ")");
    SetCallback(&vox_rtc_engine::on_tts_, cb, ctx);
}
void vox_rtc_engine::SetASRCallback(VoiceAsrCallback cb, void *ctx) {
    record("SetASRCallback(" + set_or_null(reinterpret_cast<void *>(cb)) + ")");
    SetCallback(&vox_rtc_engine::on_asr_, cb, ctx);
}
void vox_rtc_engine::SetLLMCallback(VoiceLlmCallback cb, void *ctx) {
    record("SetLLMCallback(" + set_or_null(reinterpret_cast<void *>(cb)) + ")");
    SetCallback(&vox_rtc_engine::on_llm_, cb, ctx);
}
void vox_rtc_engine::SetLogCallback(VoiceLogCallback cb, void *ctx) {
    record("SetLogCallback(" + set_or_null(reinterpret_cast<void *>(cb)) + ")");
    SetCallback(&vox_rtc_engine::on_log_, cb, ctx);
}
void vox_rtc_engine::SetErrorCallback(VoiceErrorCallback cb, void *ctx) {
    record("SetErrorCallback(" + set_or_null(reinterpret_cast<void *>(cb)) + ")");
    SetCallback(&vox_rtc_engine::on_error_, cb, ctx);
}

bool vox_rtc_engine::InitRTC(const VoiceRtcConfig *c) {
    if (!c) {
        record("InitRTC(null)");
        return false;
    }
    // All nine fields are recorded, but only six reach the pipeline settings.
    const char *fields[] = {c->rtc_app_id, c->reserved_2, c->reserved_3, c->user_id,  c->reserved_5,
                            c->zep_id,     c->game_id,    c->account_type, c->stop_url};
    std::string line = "InitRTC(";
    for (size_t i = 0; i < std::size(fields); ++i) line += (i ? "," : "") + text_or_null(fields[i]);
    record(line + ")");
    rtc_settings s{text_or_null(c->rtc_app_id), text_or_null(c->user_id),      text_or_null(c->zep_id),
                   text_or_null(c->game_id),    text_or_null(c->account_type), text_or_null(c->stop_url)};
    blocking_call call(*this);
    // The pipeline step runs only after the guard has been entered, and it gets the stop token, so
    // Shutdown can end its delay early.
    return call && pipeline_->ConnectAudio(s, stop_.get_token());
}

void vox_rtc_engine::SetAuthToken(const char *token) { record("SetAuthToken(" + text_or_null(token) + ")"); }

bool vox_rtc_engine::InitTTS(const char *app_id, const char *app_key, const char *voice_type) {
    record("InitTTS(" + text_or_null(app_id) + "," + text_or_null(app_key) + "," + text_or_null(voice_type) + ")");
    blocking_call call(*this);
    if (!call || !pipeline_->PrepareSynthesis({text_or_null(app_id), text_or_null(app_key), text_or_null(voice_type)},
                                              stop_.get_token()))
        return false;
    nimbo::MutexLock lk(mu_);
    // Only a successful InitTTS enables SpeakText; before it, every chunk is refused.
    tts_ready_ = true;
    return true;
}

bool vox_rtc_engine::SpeakText(const char *json) {
    record("SpeakText(" + text_or_null(json) + ")");
    std::string chunk;
    if (!chunk_text(json, chunk)) return false;
    uint64_t utterance;
    {
        nimbo::MutexLock lk(mu_);
        if (!tts_ready_) return false;
        // With utterance_ at 0, "hello" goes to Synthesise(0, "hello"), and "[done]" goes to
        // FinishUtterance(0) and moves utterance_ to 1 for later chunks.
        utterance = utterance_;
        if (chunk == kUtteranceEnd) ++utterance_;
    }
    if (chunk == kUtteranceEnd) pipeline_->FinishUtterance(utterance);
    else pipeline_->Synthesise(utterance, chunk);
    return true;
}

bool vox_rtc_engine::InitLLM(const char *host, unsigned port, const char *path, const char *token, bool use_tls) {
    record("InitLLM(" + text_or_null(host) + "," + std::to_string(port) + "," + text_or_null(path) + "," +
           text_or_null(token) + "," + flag(use_tls) + ")");
    llm_settings s{text_or_null(host), text_or_null(path), text_or_null(token), port, use_tls};
    blocking_call call(*this);
    if (!call || !pipeline_->ConnectModel(s, stop_.get_token())) return false;
    nimbo::MutexLock lk(mu_);
    // SendLLMRequest refuses every request until this is set.
    llm_ready_ = true;
    return true;
}

bool vox_rtc_engine::SendLLMRequest(const char *request_json) {
    record("SendLLMRequest(" + text_or_null(request_json) + ")");
    {
        nimbo::MutexLock lk(mu_);
        if (!llm_ready_ || !request_json) return false;
    }
    return pipeline_->SendModelRequest(request_json);
}

void vox_rtc_engine::Wakeup(bool silent) {
    record("Wakeup(" + flag(silent) + ")");
    Post(0, [this, silent] {
        const uint32_t idle_ms = pipeline_->IdleTimeoutMs();
        {
            nimbo::MutexLock lk(mu_);
            // In any state other than closed, Wakeup only restarts the idle timer, which clears it
            // outside waiting. From closed it enters waiting with timeout type 1 when silent, else
            // 0.
            if (state_ != kVoiceClosed) {
                ArmIdleTimerLocked(idle_ms);
                return;
            }
        }
        ChangeState(kVoiceWaiting, silent ? 1 : 0);
    });
}

void vox_rtc_engine::HangUp() {
    record("HangUp()");
    Post(0, [this] {
        {
            nimbo::MutexLock lk(mu_);
            // Hanging up an already closed session reports nothing.
            if (state_ == kVoiceClosed) return;
        }
        ChangeState(kVoiceClosed, 0);
    });
}

void vox_rtc_engine::StopTTS() {
    record("StopTTS()");
    {
        nimbo::MutexLock lk(mu_);
        // Advancing utterance_ puts later chunks into a new utterance, and first_reported_ makes
        // SynthesisDone drop completions of all earlier ones.
        ++utterance_;
        first_reported_ = utterance_;
    }
    pipeline_->StopSynthesis();
}

void vox_rtc_engine::SetMicMuted(bool muted) {
    record("SetMicMuted(" + flag(muted) + ")");
    nimbo::MutexLock lk(mu_);
    mic_muted_ = muted;
}

int32_t vox_rtc_engine::GetMicrophoneState() {
    record("GetMicrophoneState()");
    const int32_t device = pipeline_->MicrophoneState();
    nimbo::MutexLock lk(mu_);
    // Muting only masks an open device: 1 becomes 0, while -1 (no device) is reported unchanged.
    if (device == 1 && mic_muted_) return 0;
    return device;
}

void vox_rtc_engine::SetVadTimeoutSuppressed(bool suppressed) {
    record("SetVadTimeoutSuppressed(" + flag(suppressed) + ")");
    const uint32_t idle_ms = pipeline_->IdleTimeoutMs();
    {
        nimbo::MutexLock lk(mu_);
        // Lifting suppression arms the idle timer again, which Run dropped without closing if it
        // expired meanwhile; setting suppression leaves the deadline as it was.
        const bool lifted = vad_suppressed_ && !suppressed;
        vad_suppressed_ = suppressed;
        if (lifted) ArmIdleTimerLocked(idle_ms);
    }
    // Wakes Run so it recomputes its wait against the possibly new deadline.
    cv_.notify_all();
}

void vox_rtc_engine::SetKeywordSuppressed(const char *keyword, bool suppressed) {
    // Like the calls below it, this one only records its arguments.
    record("SetKeywordSuppressed(" + text_or_null(keyword) + "," + flag(suppressed) + ")");
}
void vox_rtc_engine::SetRemoteVoicePaused(bool paused) { record("SetRemoteVoicePaused(" + flag(paused) + ")"); }
void vox_rtc_engine::SetTTSPaused(int paused) { record("SetTTSPaused(" + std::to_string(paused) + ")"); }
void vox_rtc_engine::SetOutputVolume(float volume) {
    char text[32];
    // Two decimals are kept, so 0.5 is recorded as "SetOutputVolume(0.50)".
    std::snprintf(text, sizeof(text), "%.2f", static_cast<double>(volume));
    record(std::string("SetOutputVolume(") + text + ")");
}
void vox_rtc_engine::SetOutputMute(bool muted) { record("SetOutputMute(" + flag(muted) + ")"); }

}  // namespace vox_sim
