// The inside of the reference voice engine, behind the engine's interface slots: what turns
// audio into recognised text and model replies, and text into speech.
//
//   audio in -> voice activity -> recognition -> model connection -> synthesis -> audio out
//
// vox_rtc_engine owns the session (states, idle timer, callbacks, threads) and asks a
// speech_pipeline for everything that depends on real audio. scripted_pipeline is the one we
// ship: the "user" speaks through the control table (vox_control.h), and the connections
// succeed, fail or take time as scripted. A pipeline over real devices and services fits behind
// the same interface without touching the slots.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

namespace vox_sim {

// What a pipeline reports; the engine implements it. Every method may be called on any thread;
// each event reaches the engine's event thread in the order the calls were made.
class pipeline_events {
public:
    // Voice activity and the session as the pipeline sees it (e.g. the user started speaking).
    virtual void StateReport(int state, int timeout_type) = 0;
    virtual void Recognised(std::string json) = 0;
    virtual void ModelReply(std::string json) = 0;
    // Utterance `utterance` (numbered by the engine) has been spoken to the end.
    virtual void SynthesisDone(uint64_t utterance) = 0;
    virtual void Log(int level, std::string text) = 0;
    virtual void Error(std::string json) = 0;
    // Runs `fn` on the event thread once `delay_ms` passed (a pipeline's own timing).
    virtual void After(uint32_t delay_ms, std::function<void()> fn) = 0;

protected:
    ~pipeline_events() = default;
};

// Copies of what the initialisation slots were given.
struct rtc_settings {
    std::string rtc_app_id, user_id, zep_id, game_id, account_type, stop_url;
};
struct tts_settings {
    std::string app_id, app_key, voice_type;
};
struct llm_settings {
    std::string host, path, token;
    unsigned port = 0;
    bool use_tls = false;
};

// Called by the engine from the threads its callers use. The three connection calls may block
// (a slow network); they return false early once `stop` is requested (the engine is being
// destroyed).
class speech_pipeline {
public:
    virtual ~speech_pipeline() = default;

    virtual bool ConnectAudio(const rtc_settings &settings, std::stop_token stop) = 0;
    virtual bool PrepareSynthesis(const tts_settings &settings, std::stop_token stop) = 0;
    virtual bool ConnectModel(const llm_settings &settings, std::stop_token stop) = 0;

    // The capture device: -1 none, 0 muted (by the device), 1 open. The engine applies its own
    // mute on top.
    virtual int32_t MicrophoneState() = 0;
    // How long the waiting state may last without speech before the session closes; 0 = never.
    virtual uint32_t IdleTimeoutMs() = 0;

    virtual bool SendModelRequest(const std::string &request_json) = 0;

    // One utterance's text arrives in chunks; after FinishUtterance the pipeline reports
    // SynthesisDone(utterance) once it has been spoken.
    virtual void Synthesise(uint64_t utterance, const std::string &chunk) = 0;
    virtual void FinishUtterance(uint64_t utterance) = 0;
    virtual void StopSynthesis() = 0;
};

// Waits `delay_ms` unless `stop` is requested first; false when it was.
bool wait_unless_stopped(std::stop_token stop, uint32_t delay_ms);

}  // namespace vox_sim
