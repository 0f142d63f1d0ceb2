// scripted_pipeline: the speech pipeline of the reference engine, driven by the control table.
// The script is process-wide: every scripted pipeline alive takes the pushed events, and the
// settings (init failures and delays, microphone, idle timeout, TTS timing, the model port) are
// read when used. The model is scripted (emit_llm) unless a model port is set; then InitLLM opens
// a real model channel (model_connection.h) and the answers come from the backend over it.
//
// Threads: any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "speech_pipeline.h"

namespace vox_sim {

std::unique_ptr<speech_pipeline> make_scripted_pipeline(pipeline_events &events);

namespace script {

struct step {
    bool fail = false;
    uint32_t delay_ms = 0;
};

void reset();
// "create", "tts", "rtc" or "llm"; false for another name.
bool set_step(const std::string &name, bool fail, uint32_t delay_ms);
step get_step(const std::string &name);
void set_idle_timeout(uint32_t ms);
void set_microphone_state(int32_t state);
void set_tts_complete_delay(uint32_t ms);
// Where InitLLM opens the model channel: 0 keeps the scripted model (no network); a port opens a
// WebSocket over TLS to the InitLLM host at that port, verified against `ca_file` when not empty.
void set_model_endpoint(uint32_t port, const std::string &ca_file);

// Hands an event to every scripted pipeline alive; returns how many took it.
int push(const std::function<void(pipeline_events &)> &event);

}  // namespace script
}  // namespace vox_sim
