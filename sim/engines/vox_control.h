// Control tables of the reference voice libraries "vox_rtc.dll" and "vox_wakeup.dll" (the
// stand-ins built in sim/engines/), for tests and the demo.
//
// Each library exports one function returning a table of plain C function pointers:
//   VoxRtcControl()     -> const vox_rtc_control *
//   VoxWakeupControl()  -> const vox_wakeup_control *
// The control state is process-wide (globals of the library), so what is set before
// CreateVoiceHelper applies to the engine the module creates later, and a test that loads the
// very file the module loads sees the module's engine. reset() puts every setting back to its
// default and forgets the recorded calls.
//
// Every call of the voice interface is recorded as one text line, e.g. "Wakeup(0)",
// "InitLLM(host,443,path,token,1)", "SetStateCallback(set)", "CreateVoiceHelper()",
// "DestroyVoiceHelper(set)"; a null string argument shows as "null". The newest 4096 lines are
// kept (GetState is recorded too, and a host may ask it every frame).
//
// In C++ the two wrappers below load a library by path and call its table with std::string
// conveniences.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VOX_RTC_CONTROL_EXPORT "VoxRtcControl"
#define VOX_WAKEUP_CONTROL_EXPORT "VoxWakeupControl"
#define VOX_TTS_HOLD 0xFFFFFFFFu

// Control of "vox_rtc.dll". "Engines" are the IVoiceHelper objects alive in the process; the
// emit_* functions hand their event to every one of them (delivered on each engine's event
// thread) and return how many engines they reached.
struct vox_rtc_control {
    uint32_t size;  // sizeof(struct vox_rtc_control)

    // Back to defaults: no failures, no delays, idle timeout 8000 ms, microphone 1, TTS
    // completion delay 0, the scripted model (no model port); the recorded calls are cleared.
    void (*reset)(void);
    // Scripts one initialisation step: "create" (CreateVoiceHelper; a failure returns null),
    // "tts", "rtc" or "llm" (InitTTS / InitRTC / InitLLM return false). The delay blocks the
    // caller first; destroying the engine ends it early (the call then fails). Returns 0 for an
    // unknown step name.
    int (*script_init)(const char *step, int fail, uint32_t delay_ms);
    // Idle time in the waiting state (1) before the engine closes the session itself with
    // (0, 2); 0 = never. Applies from the next time the idle timer starts.
    void (*set_idle_timeout)(uint32_t ms);
    // What GetMicrophoneState reports while not muted: -1 no device, 0 muted, 1 open.
    void (*set_microphone_state)(int32_t state);
    // Time between the end of an utterance ("[done]") and the TTS-complete callback.
    // VOX_TTS_HOLD: no completion until emit_tts_complete.
    void (*set_tts_complete_delay)(uint32_t ms);

    // A state report as if the pipeline produced it: the state changes, then it is reported.
    int (*push_state)(int32_t state, int32_t timeout_type);
    int (*emit_log)(int32_t level, const char *text);
    int (*emit_asr)(const char *json);
    int (*emit_llm)(const char *json);
    int (*emit_error)(const char *error_json);
    int (*emit_tts_complete)(void);

    // Copies the recorded calls, one per line, each ending with '\n', into buf (cap bytes, NUL
    // added when it fits) and returns the length of the whole text. With `clear` the records
    // are dropped, but only when the text fitted.
    size_t (*take_calls)(char *buf, size_t cap, int clear);
    // Waits until a recorded call starts with `prefix` (an earlier one counts); 1 when found.
    int (*wait_call)(const char *prefix, uint32_t timeout_ms);
    // How many recorded calls start with `prefix`.
    size_t (*count_calls)(const char *prefix);
    // Engine objects created and not yet destroyed.
    int32_t (*engines_alive)(void);
    // Waits until every engine alive has delivered the events that were due when it was called
    // (their callbacks returned); 1 when that happened within the limit.
    int (*settle)(uint32_t timeout_ms);

    // The model channel. Port 0 (the default): InitLLM succeeds without a connection, requests
    // are accepted and answered only by emit_llm. A port: InitLLM opens a WebSocket over TLS to
    // its host (a port part of the host dropped) at this port instead of the one it was given,
    // and fails when that cannot be done; every text message received reaches the LLM callback;
    // a request sent while the channel is not open (never reconnected once dropped) is refused
    // and reported through the error callback as {"module":"llm","code":"SEND_FAIL_NOT_CONNECTED"}.
    // `ca_file` (a PEM file; null or "" for none): verify the server against it; without one any
    // certificate is accepted. Applies to the next InitLLM. 0 for a port above 65535.
    int (*set_model_endpoint)(uint32_t port, const char *ca_file);
    // Model channels open in the process, and a wait until there are exactly `n` (1 when so
    // within the limit).
    int32_t (*model_channels)(void);
    int (*wait_model_channels)(int32_t n, uint32_t timeout_ms);
};

// Control of "vox_wakeup.dll".
struct vox_wakeup_control {
    uint32_t size;  // sizeof(struct vox_wakeup_control)

    // Back to defaults (the counters and recorded calls cleared). Does not touch an open
    // listener or the registered callables.
    void (*reset)(void);
    // The wake word is heard: delivered to the registered callable on the listening thread
    // while listening (1); dropped and counted when not listening (0).
    int (*fire_wake)(void);
    // A log line at `level` through the log callback, on a thread of the library (the
    // listening thread while listening). Lines below the level given to SetVoiceWakeupLogLevel
    // are not passed on.
    void (*emit_log)(int32_t level, const char *text);
    int (*listening)(void);
    uint32_t (*opens)(void);
    uint32_t (*closes)(void);
    uint32_t (*uninits)(void);
    uint32_t (*wakes_delivered)(void);
    uint32_t (*wakes_dropped)(void);
    // As in vox_rtc_control.
    size_t (*take_calls)(char *buf, size_t cap, int clear);
    int (*wait_call)(const char *prefix, uint32_t timeout_ms);
    size_t (*count_calls)(const char *prefix);
    // Waits until the wake words and log lines fired before the call have been delivered (the
    // callable returned), or can no longer be (listening closed); 1 when within the limit.
    int (*settle)(uint32_t timeout_ms);
};

typedef const struct vox_rtc_control *(*vox_rtc_control_fn)(void);
typedef const struct vox_wakeup_control *(*vox_wakeup_control_fn)(void);

#ifdef __cplusplus
}  // extern "C"

#include <dlfcn.h>

#include <sstream>
#include <string>
#include <vector>

namespace vox_control_detail {

// The library at `path`: the copy already loaded in the process if there is one, otherwise a
// fresh load. Holds its own reference until destroyed.
class library_handle {
public:
    explicit library_handle(const std::string &path) {
        handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (!handle_) handle_ = ::dlopen(path.c_str(), RTLD_NOW);
    }
    ~library_handle() {
        if (handle_) ::dlclose(handle_);
    }
    library_handle(const library_handle &) = delete;
    library_handle &operator=(const library_handle &) = delete;
    void *symbol(const char *name) const { return handle_ ? ::dlsym(handle_, name) : nullptr; }

private:
    void *handle_ = nullptr;
};

template <typename Table>
std::vector<std::string> take_calls(const Table *t, bool clear) {
    std::string text(256, '\0');
    for (;;) {
        const size_t n = t->take_calls(text.data(), text.size(), clear ? 1 : 0);
        if (n < text.size()) {
            text.resize(n);
            break;
        }
        text.assign(n + 256, '\0');
    }
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace vox_control_detail

// Controls the "vox_rtc.dll" at `library_path` (the file the module loads, for its engine).
class vox_rtc_controller {
public:
    explicit vox_rtc_controller(const std::string &library_path) : lib_(library_path) {
        if (auto fn = reinterpret_cast<vox_rtc_control_fn>(lib_.symbol(VOX_RTC_CONTROL_EXPORT))) t_ = fn();
        if (t_ && t_->size != sizeof(vox_rtc_control)) t_ = nullptr;
    }
    bool ok() const { return t_ != nullptr; }
    const vox_rtc_control *table() const { return t_; }
    void *symbol(const char *name) const { return lib_.symbol(name); }

    void reset() { t_->reset(); }
    bool script_init(const std::string &step, bool fail, uint32_t delay_ms = 0) {
        return t_->script_init(step.c_str(), fail ? 1 : 0, delay_ms) != 0;
    }
    void set_idle_timeout(uint32_t ms) { t_->set_idle_timeout(ms); }
    void set_microphone_state(int32_t state) { t_->set_microphone_state(state); }
    void set_tts_complete_delay(uint32_t ms) { t_->set_tts_complete_delay(ms); }
    int push_state(int32_t state, int32_t timeout_type) { return t_->push_state(state, timeout_type); }
    int emit_log(int32_t level, const std::string &text) { return t_->emit_log(level, text.c_str()); }
    int emit_asr(const std::string &json) { return t_->emit_asr(json.c_str()); }
    int emit_llm(const std::string &json) { return t_->emit_llm(json.c_str()); }
    int emit_error(const std::string &json) { return t_->emit_error(json.c_str()); }
    int emit_tts_complete() { return t_->emit_tts_complete(); }
    std::vector<std::string> calls(bool clear = false) { return vox_control_detail::take_calls(t_, clear); }
    void clear_calls() { calls(true); }
    bool wait_call(const std::string &prefix, uint32_t timeout_ms = 10000) {
        return t_->wait_call(prefix.c_str(), timeout_ms) != 0;
    }
    size_t count_calls(const std::string &prefix) { return t_->count_calls(prefix.c_str()); }
    int engines_alive() { return t_->engines_alive(); }
    bool settle(uint32_t timeout_ms = 10000) { return t_->settle(timeout_ms) != 0; }
    bool set_model_endpoint(uint32_t port, const std::string &ca_file = "") {
        return t_->set_model_endpoint(port, ca_file.c_str()) != 0;
    }
    int32_t model_channels() { return t_->model_channels(); }
    bool wait_model_channels(int32_t n, uint32_t timeout_ms = 10000) { return t_->wait_model_channels(n, timeout_ms) != 0; }

private:
    vox_control_detail::library_handle lib_;
    const vox_rtc_control *t_ = nullptr;
};

// Controls the "vox_wakeup.dll" at `library_path`.
class vox_wakeup_controller {
public:
    explicit vox_wakeup_controller(const std::string &library_path) : lib_(library_path) {
        if (auto fn = reinterpret_cast<vox_wakeup_control_fn>(lib_.symbol(VOX_WAKEUP_CONTROL_EXPORT))) t_ = fn();
        if (t_ && t_->size != sizeof(vox_wakeup_control)) t_ = nullptr;
    }
    bool ok() const { return t_ != nullptr; }
    const vox_wakeup_control *table() const { return t_; }
    void *symbol(const char *name) const { return lib_.symbol(name); }

    void reset() { t_->reset(); }
    bool fire_wake() { return t_->fire_wake() != 0; }
    void emit_log(int32_t level, const std::string &text) { t_->emit_log(level, text.c_str()); }
    bool listening() { return t_->listening() != 0; }
    uint32_t opens() { return t_->opens(); }
    uint32_t closes() { return t_->closes(); }
    uint32_t uninits() { return t_->uninits(); }
    uint32_t wakes_delivered() { return t_->wakes_delivered(); }
    uint32_t wakes_dropped() { return t_->wakes_dropped(); }
    std::vector<std::string> calls(bool clear = false) { return vox_control_detail::take_calls(t_, clear); }
    void clear_calls() { calls(true); }
    bool wait_call(const std::string &prefix, uint32_t timeout_ms = 10000) {
        return t_->wait_call(prefix.c_str(), timeout_ms) != 0;
    }
    size_t count_calls(const std::string &prefix) { return t_->count_calls(prefix.c_str()); }
    bool settle(uint32_t timeout_ms = 10000) { return t_->settle(timeout_ms) != 0; }

private:
    vox_control_detail::library_handle lib_;
    const vox_wakeup_control *t_ = nullptr;
};

#endif  // __cplusplus
