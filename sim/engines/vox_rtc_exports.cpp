// The exports of the reference "vox_rtc.dll": the engine factory (CreateVoiceHelper /
// DestroyVoiceHelper; the latter left out when built with VOX_RTC_NO_DESTROY_EXPORT) and the
// control table VoxRtcControl (vox_control.h).
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>

#include "call_journal.h"
#include "model_connection.h"
#include "scripted_pipeline.h"
#include "vox_control.h"
#include "vox_rtc_engine.h"

// Exported with C linkage and default visibility, so each entry point can be looked up by its
// plain name even when other symbols are hidden.
#define VOX_EXPORT extern "C" __attribute__((visibility("default")))

using namespace vox_sim;

// Records the call, then applies the scripted "create" step: it waits the step's delay with a
// default stop_token, which can never be stopped, and returns nullptr instead of an engine when
// the step is set to fail.
VOX_EXPORT IVoiceHelper *CreateVoiceHelper() {
    journal_add("CreateVoiceHelper()");
    const script::step st = script::get_step("create");
    wait_unless_stopped(std::stop_token{}, st.delay_ms);
    if (st.fail) return nullptr;
    return new vox_rtc_engine();
}

#if !defined(VOX_RTC_NO_DESTROY_EXPORT)
VOX_EXPORT void DestroyVoiceHelper(IVoiceHelper *engine) {
    journal_add(engine ? "DestroyVoiceHelper(set)" : "DestroyVoiceHelper(null)");
    if (!engine) return;
    // The cast relies on every non-null helper having come from CreateVoiceHelper; Shutdown must
    // come before delete so that no callback runs while the engine is being destroyed.
    auto *e = static_cast<vox_rtc_engine *>(engine);
    e->Shutdown();
    delete e;
}
#endif

namespace {

// Null pointers from callers become empty strings, so the script and journal functions always
// receive a valid string.
std::string text(const char *s) { return s ? s : ""; }

// The table's first member holds its own size; the lambdas follow in the order the fields of
// vox_rtc_control declare.
const vox_rtc_control kControl = {
    sizeof(vox_rtc_control),
    [] { script::reset(); },
    [](const char *step, int fail, uint32_t delay_ms) -> int {
        // Converts the script's bool result into 1 or 0 for C callers.
        return script::set_step(text(step), fail != 0, delay_ms) ? 1 : 0;
    },
    [](uint32_t ms) { script::set_idle_timeout(ms); },
    [](int32_t state) { script::set_microphone_state(state); },
    [](uint32_t ms) { script::set_tts_complete_delay(ms); },
    [](int32_t state, int32_t timeout_type) {
        return script::push([&](pipeline_events &e) { e.StateReport(state, timeout_type); });
    },
    [](int32_t level, const char *t) { return script::push([&](pipeline_events &e) { e.Log(level, text(t)); }); },
    [](const char *json) { return script::push([&](pipeline_events &e) { e.Recognised(text(json)); }); },
    [](const char *json) { return script::push([&](pipeline_events &e) { e.ModelReply(text(json)); }); },
    [](const char *json) { return script::push([&](pipeline_events &e) { e.Error(text(json)); }); },
    // A completion reported as it comes, whatever is being spoken.
    [] { return script::push([](pipeline_events &e) { e.SynthesisDone(UINT64_MAX); }); },
    [](char *buf, size_t cap, int clear) { return journal_take(buf, cap, clear != 0); },
    [](const char *prefix, uint32_t timeout_ms) -> int { return journal_wait(text(prefix), timeout_ms) ? 1 : 0; },
    [](const char *prefix) { return journal_count(text(prefix)); },
    [] { return vox_rtc_engine::alive(); },
    // A marker behind every event already due on each engine's event thread; done when all ran.
    [](uint32_t timeout_ms) -> int {
        // A waiter counts the markers that have been placed but have not run yet. With no engine
        // reached, left stays 0 and the wait returns 1 at once; with two engines it rises to 2 and
        // must fall back to 0 before the timeout, otherwise the result is 0.
        struct waiter {
            std::mutex mu;
            std::condition_variable cv;
            int left = 0;
        };
        // Shared ownership: a marker that runs after a timed-out wait has returned still finds its
        // waiter alive, because the After lambda holds its own copy of the pointer.
        auto w = std::make_shared<waiter>();
        script::push([&](pipeline_events &e) {
            {
                std::lock_guard lk(w->mu);
                ++w->left;
            }
            e.After(0, [w] {
                std::lock_guard lk(w->mu);
                --w->left;
                w->cv.notify_all();
            });
        });
        std::unique_lock lk(w->mu);
        return w->cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return w->left == 0; }) ? 1 : 0;
    },
    [](uint32_t port, const char *ca_file) -> int {
        // Anything above 65535 cannot be a TCP port, so it is refused with 0 and no endpoint is
        // set.
        if (port > 65535) return 0;
        script::set_model_endpoint(port, text(ca_file));
        return 1;
    },
    [] { return model_connection::open_count(); },
    [](int32_t n, uint32_t timeout_ms) -> int { return model_connection::wait_open_count(n, timeout_ms) ? 1 : 0; },
};

}  // namespace

// Returns the address of a static table, which stays valid for as long as the library is loaded.
VOX_EXPORT const vox_rtc_control *VoxRtcControl() { return &kControl; }
