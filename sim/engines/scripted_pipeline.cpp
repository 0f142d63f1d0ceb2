#include "scripted_pipeline.h"

#include "vox_control.h"

#include <condition_variable>
#include <set>

#include "call_journal.h"
#include "model_connection.h"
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
// Each step of opening the model channel (connect, TLS, WebSocket) gets this long.
constexpr uint32_t kModelStepTimeoutMs = 5000;
constexpr const char *kSendFailNotConnected = R"({"module":"llm","code":"SEND_FAIL_NOT_CONNECTED"})";

// The host of an InitLLM address without a port part ("127.0.0.1:21234", "[::1]:443", "name").
std::string host_without_port(const std::string &host) {
    if (!host.empty() && host.front() == '[') {
        const size_t close = host.find(']');
        return close == std::string::npos ? host : host.substr(1, close - 1);
    }
    const size_t colon = host.find(':');
    if (colon != std::string::npos && host.find(':', colon + 1) == std::string::npos) return host.substr(0, colon);
    return host;
}

class scripted_pipeline;

// The script's settings and the pipelines that take its events.
struct script_state {
    nimbo::Mutex mu;
    script::step create NIMBO_GUARDED_BY(mu), tts NIMBO_GUARDED_BY(mu), rtc NIMBO_GUARDED_BY(mu),
        llm NIMBO_GUARDED_BY(mu);
    uint32_t idle_timeout_ms NIMBO_GUARDED_BY(mu) = kDefaultIdleTimeoutMs;
    int32_t microphone NIMBO_GUARDED_BY(mu) = 1;
    uint32_t tts_delay_ms NIMBO_GUARDED_BY(mu) = 0;
    uint32_t model_port NIMBO_GUARDED_BY(mu) = 0;  // 0: the scripted model, no network
    std::string model_ca NIMBO_GUARDED_BY(mu);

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
    // With a model port scripted, a WebSocket over TLS to the InitLLM host at that port (the port
    // the module passes is the product's); otherwise the scripted model, which needs no network.
    bool ConnectModel(const llm_settings &settings, std::stop_token stop) override {
        if (!Connect("llm", stop)) return false;
        model_endpoint ep;
        {
            script_state &s = state();
            nimbo::MutexLock lk(s.mu);
            ep.port = static_cast<uint16_t>(s.model_port);
            ep.ca_file = s.model_ca;
        }
        if (ep.port == 0) {
            Replace(nullptr, false);
            return true;
        }
        if (!settings.use_tls) {
            events_.Log(3, "model channel: only TLS is offered by this engine");
            return false;
        }
        ep.host = host_without_port(settings.host);
        ep.path = settings.path;
        ep.token = settings.token;
        auto channel = std::make_unique<model_connection>(model_handlers{
            [this](std::string text) { events_.ModelReply(std::move(text)); },
            [this](std::string reason) { events_.Log(2, "model channel dropped: " + reason); },
            [this] { events_.Error(kSendFailNotConnected); },
        });
        const std::string where = ep.host + ":" + std::to_string(ep.port) + ep.path;
        std::string error;
        if (!channel->Open(ep, kModelStepTimeoutMs, stop, error)) {
            events_.Log(3, "model channel to " + where + " failed: " + error);
            return false;
        }
        events_.Log(1, "model channel open: " + where);
        Replace(std::move(channel), true);
        return true;
    }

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

    // The scripted model answers only through the control table (emit_llm). On a network channel
    // a request that cannot go out is reported as the error the module knows.
    bool SendModelRequest(const std::string &request_json) override {
        nimbo::MutexLock lk(model_mu_);
        if (!networked_) return true;
        if (model_ && model_->Send(request_json)) return true;
        events_.Error(kSendFailNotConnected);
        return false;
    }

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
    void Replace(std::unique_ptr<model_connection> channel, bool networked) {
        std::unique_ptr<model_connection> old;
        {
            nimbo::MutexLock lk(model_mu_);
            old = std::move(model_);
            model_ = std::move(channel);
            networked_ = networked;
        }
        // `old` closes here, outside the lock: its I/O thread may still hand over a message.
    }

    bool Connect(const std::string &name, std::stop_token stop) {
        const script::step st = script::get_step(name);
        if (!wait_unless_stopped(stop, st.delay_ms)) return false;
        return !st.fail;
    }

    pipeline_events &events_;
    nimbo::Mutex model_mu_;
    bool networked_ NIMBO_GUARDED_BY(model_mu_) = false;  // the last InitLLM opened a network channel
    std::unique_ptr<model_connection> model_ NIMBO_GUARDED_BY(model_mu_);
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
        s.model_port = 0;
        s.model_ca.clear();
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

void set_model_endpoint(uint32_t port, const std::string &ca_file) {
    script_state &s = state();
    nimbo::MutexLock lk(s.mu);
    s.model_port = port;
    s.model_ca = ca_file;
}

int push(const std::function<void(pipeline_events &)> &event) {
    script_state &s = state();
    nimbo::MutexLock lk(s.pipelines_mu);
    for (pipeline_events *p : s.pipelines) event(*p);
    return static_cast<int>(s.pipelines.size());
}

}  // namespace script
}  // namespace vox_sim
