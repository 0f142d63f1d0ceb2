#include "scripted_pipeline.h"

#include "vox_control.h"

#include <condition_variable>
#include <set>

#include "call_journal.h"
#include "platform/mutex.h"

namespace vox_sim {

bool wait_unless_stopped(std::stop_token stop, uint32_t delay_ms) {
    if (delay_ms == 0) return !stop.stop_requested();
    nimbo::Mutex mu;
    std::condition_variable_any cv;
    nimbo::UniqueLock lk(mu);
    cv.wait_for(lk, stop, std::chrono::milliseconds(delay_ms), [] { return false; });
    return !stop.stop_requested();
}

namespace {

constexpr uint32_t kDefaultIdleTimeoutMs = 8000;

class scripted_pipeline;

// The script's settings and the pipelines that take its events.
struct script_state {
    nimbo::Mutex mu;
    script::step create NIMBO_GUARDED_BY(mu), tts NIMBO_GUARDED_BY(mu), rtc NIMBO_GUARDED_BY(mu),
        llm NIMBO_GUARDED_BY(mu);
    uint32_t idle_timeout_ms NIMBO_GUARDED_BY(mu) = kDefaultIdleTimeoutMs;
    int32_t microphone NIMBO_GUARDED_BY(mu) = 1;
    uint32_t tts_delay_ms NIMBO_GUARDED_BY(mu) = 0;

    // Held while an event is handed over, so a pipeline leaves only between two events.
    nimbo::Mutex pipelines_mu;
    std::set<pipeline_events *> pipelines NIMBO_GUARDED_BY(pipelines_mu);

    script::step *find(const std::string &name) NIMBO_REQUIRES(mu) {
        if (name == "create") return &create;
        if (name == "tts") return &tts;
        if (name == "rtc") return &rtc;
        if (name == "llm") return &llm;
        return nullptr;
    }
};

script_state &state() {
    static script_state s;
    return s;
}

class scripted_pipeline final : public speech_pipeline {
public:
    explicit scripted_pipeline(pipeline_events &events) : events_(events) {
        script_state &s = state();
        nimbo::MutexLock lk(s.pipelines_mu);
        s.pipelines.insert(&events_);
    }
    ~scripted_pipeline() override {
        script_state &s = state();
        nimbo::MutexLock lk(s.pipelines_mu);
        s.pipelines.erase(&events_);
    }

    bool ConnectAudio(const rtc_settings &, std::stop_token stop) override { return Connect("rtc", stop); }
    bool PrepareSynthesis(const tts_settings &, std::stop_token stop) override { return Connect("tts", stop); }
    bool ConnectModel(const llm_settings &, std::stop_token stop) override { return Connect("llm", stop); }

    int32_t MicrophoneState() override {
        script_state &s = state();
        nimbo::MutexLock lk(s.mu);
        return s.microphone;
    }
    uint32_t IdleTimeoutMs() override {
        script_state &s = state();
        nimbo::MutexLock lk(s.mu);
        return s.idle_timeout_ms;
    }

    // The scripted model answers only through the control table (emit_llm).
    bool SendModelRequest(const std::string &) override { return true; }

    // The scripted voice speaks nothing aloud: an utterance takes the scripted time.
    void Synthesise(uint64_t, const std::string &) override {}
    void FinishUtterance(uint64_t utterance) override {
        uint32_t delay;
        {
            script_state &s = state();
            nimbo::MutexLock lk(s.mu);
            delay = s.tts_delay_ms;
        }
        if (delay == VOX_TTS_HOLD) return;  // completed only by emit_tts_complete
        events_.After(delay, [this, utterance] { events_.SynthesisDone(utterance); });
    }
    void StopSynthesis() override {}

private:
    bool Connect(const std::string &name, std::stop_token stop) {
        const script::step st = script::get_step(name);
        if (!wait_unless_stopped(stop, st.delay_ms)) return false;
        return !st.fail;
    }

    pipeline_events &events_;
};

}  // namespace

std::unique_ptr<speech_pipeline> make_scripted_pipeline(pipeline_events &events) {
    return std::make_unique<scripted_pipeline>(events);
}

namespace script {

void reset() {
    script_state &s = state();
    {
        nimbo::MutexLock lk(s.mu);
        s.create = s.tts = s.rtc = s.llm = step{};
        s.idle_timeout_ms = kDefaultIdleTimeoutMs;
        s.microphone = 1;
        s.tts_delay_ms = 0;
    }
    journal_clear();
}

bool set_step(const std::string &name, bool fail, uint32_t delay_ms) {
    script_state &s = state();
    nimbo::MutexLock lk(s.mu);
    step *st = s.find(name);
    if (!st) return false;
    *st = step{fail, delay_ms};
    return true;
}

step get_step(const std::string &name) {
    script_state &s = state();
    nimbo::MutexLock lk(s.mu);
    const step *st = s.find(name);
    return st ? *st : step{};
}

void set_idle_timeout(uint32_t ms) {
    script_state &s = state();
    nimbo::MutexLock lk(s.mu);
    s.idle_timeout_ms = ms;
}

void set_microphone_state(int32_t st) {
    script_state &s = state();
    nimbo::MutexLock lk(s.mu);
    s.microphone = st;
}

void set_tts_complete_delay(uint32_t ms) {
    script_state &s = state();
    nimbo::MutexLock lk(s.mu);
    s.tts_delay_ms = ms;
}

int push(const std::function<void(pipeline_events &)> &event) {
    script_state &s = state();
    nimbo::MutexLock lk(s.pipelines_mu);
    for (pipeline_events *p : s.pipelines) event(*p);
    return static_cast<int>(s.pipelines.size());
}

}  // namespace script
}  // namespace vox_sim
