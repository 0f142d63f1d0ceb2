// Control table of the reference capture library "vlmkit.dll" (the stand-in built in
// sim/engines/), for tests, benchmarks and the demo.
//
// The library exports VlmkitControl() -> const vlmkit_control *. The control state is
// process-wide (globals of the library), so what is set before CreateVLMSceneService applies to
// the service the module creates later, and a test that loads the very file the module loads
// sees the module's service. reset() puts every setting back to its default and forgets the
// recorded calls and counters.
//
// What the library does with a capture: on its own capture thread it waits the scripted delay,
// then reads the bound window from the desktop stand-in (vt_desktop), renders a frame of the
// window's client size (the window's class and a frame counter in block letters over a
// gradient), scales it down so that its longer side is at most the requested maximum size,
// encodes it as a JPEG (libjpeg-turbo) and calls back with the JPEG as Base64 text and the
// image's width and height. Error codes of its own: -1 not bound, -2 window gone, -30 encoder
// failure.
//
// Every call of the service is recorded as one text line: "CreateVLMSceneService()",
// "Init(<hwnd decimal>)", "Uninit()", "CaptureScreenAsync(<max_size>)", "IsWindowValid()",
// "IsWindowForeground()", "SetLogCallback(set|null)", "DestroyVLMSceneService()".
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VLMKIT_CONTROL_EXPORT "VlmkitControl"

struct vlmkit_control {
    uint32_t size;  // sizeof(struct vlmkit_control)

    // Back to defaults: no delay, no hold, calls back, no error, no throwing slot, foreground
    // kept, CreateVLMSceneService and Init succeed; counters and recorded calls cleared.
    void (*reset)(void);
    // Time a capture waits on the capture thread before it is delivered (Uninit ends the wait:
    // the capture is then dropped without a callback).
    void (*set_delay_ms)(uint32_t ms);
    // While on, each capture waits on the capture thread until release_held (or Uninit).
    void (*set_hold)(int hold);
    // Lets every capture that waits in the hold go on.
    void (*release_held)(void);
    // While on, captures are taken and never called back.
    void (*set_never_call_back)(int never);
    // Non-zero: every capture is called back with this error code, no image, and the message
    // "scripted failure".
    void (*set_error_code)(int32_t code);
    // The slot (1 Init, 2 Uninit, 3 CaptureScreenAsync, 18 IsWindowValid, 19 IsWindowForeground,
    // 20 SetLogCallback) that throws std::runtime_error when called; -1 none.
    void (*set_throw_slot)(int32_t slot);
    // While on, the desktop's foreground window is taken away from the bound window after the
    // frame was rendered and before the callback.
    void (*set_drop_foreground)(int drop);
    // CreateVLMSceneService returns null while on.
    void (*set_create_fails)(int fail);
    // Init returns false while off (default on).
    void (*set_init_succeeds)(int ok);
    // A log line through the installed log callback, on the caller's thread; 0 when none is set.
    int (*emit_log)(int32_t level, const char *text);

    // Captures asked for, and callbacks that have returned.
    uint32_t (*captures_requested)(void);
    uint32_t (*captures_delivered)(void);
    // Waits until at least `n` callbacks have returned; 1 when within the limit.
    int (*wait_delivered)(uint32_t n, uint32_t timeout_ms);
    // Waits until at least `n` captures wait in the hold; 1 when within the limit.
    int (*wait_held)(uint32_t n, uint32_t timeout_ms);
    // Frames rendered so far (the counter drawn into the frame).
    uint32_t (*frames_rendered)(void);
    // Service objects created and not yet destroyed.
    int32_t (*services_alive)(void);

    // As in vox_control.h: the recorded calls, one per line.
    size_t (*take_calls)(char *buf, size_t cap, int clear);
    int (*wait_call)(const char *prefix, uint32_t timeout_ms);
    size_t (*count_calls)(const char *prefix);
};

typedef const struct vlmkit_control *(*vlmkit_control_fn)(void);

#ifdef __cplusplus
}  // extern "C"

#include <string>
#include <vector>

#include "vox_control.h"

// The control table of the vlmkit.dll at `path` (the copy already loaded in the process if
// there is one).
class vlmkit_controller {
public:
    explicit vlmkit_controller(const std::string &path) : lib_(path) {
        if (auto fn = reinterpret_cast<vlmkit_control_fn>(lib_.symbol(VLMKIT_CONTROL_EXPORT))) t_ = fn();
        if (t_ && t_->size != sizeof(vlmkit_control)) t_ = nullptr;
    }
    bool ok() const { return t_ != nullptr; }
    const vlmkit_control *operator->() const { return t_; }
    std::vector<std::string> calls(bool clear = false) const { return vox_control_detail::take_calls(t_, clear); }
    size_t count(const std::string &prefix) const { return t_->count_calls(prefix.c_str()); }

private:
    vox_control_detail::library_handle lib_;
    const vlmkit_control *t_ = nullptr;
};
#endif
