// The seven exported entry points. Each guards its input and forwards to the one
// VoiceHelperGuide; nothing here lets an exception reach the host.
//
// Library entry: on Windows, DllMain turns off thread attach/detach notifications and reports
// success; on posix there is no equivalent to do.
#include <atomic>
#include <string>

#include "core/voice_helper_guide.h"
#include "nimbo/vtom_host_api.h"

namespace {
// Set by a successful VTOM_Initialize, cleared by VTOM_Shutdown. Module thread only; atomic so
// that a stray call from another thread reads a defined value.
std::atomic<bool> g_initialised{false};

// Exports running on the main thread right now: more than one when a slot called an export.
// Main thread; atomic so that a stray call from another thread reads a defined value.
std::atomic<int> g_depth{0};
struct export_scope {
    export_scope() { g_depth.fetch_add(1, std::memory_order_relaxed); }
    ~export_scope() { g_depth.fetch_sub(1, std::memory_order_relaxed); }
    export_scope(const export_scope &) = delete;
    export_scope &operator=(const export_scope &) = delete;
};
}  // namespace

extern "C" {

VTOM_EXPORT int VTOM_CALL VTOM_GetAbiVersion(void) { return VTOM_ABI_VERSION; }

VTOM_EXPORT bool VTOM_CALL VTOM_Initialize(const VTOM_HostApi *api, const VTOM_ModuleInitParams *params) {
    // From inside a slot (another export is running below us): refused, nothing changes. Starting
    // or restarting the module there would pull the state from under the export in progress.
    if (g_depth.load(std::memory_order_relaxed) != 0) return false;
    const export_scope scope;
    bool ok = false;
    try {
        if (g_initialised.load()) {
            // A second Initialize without Shutdown: tear the running instance down first.
            g_initialised = false;
            TheVoiceHelperGuide().Uninit();
        }
        ok = TheVoiceHelperGuide().Init(api, params);
    } catch (...) {
        ok = false;
    }
    g_initialised = ok;
    return ok;
}

VTOM_EXPORT void VTOM_CALL VTOM_Tick(uintptr_t now_ms) {
    if (!g_initialised.load(std::memory_order_relaxed)) return;
    const export_scope scope;
    try {
        TheVoiceHelperGuide().Tick(static_cast<uint64_t>(now_ms));
    } catch (...) {
    }
}

VTOM_EXPORT void VTOM_CALL VTOM_OnHostMessage(const char *data, uint32_t len) {
    if (!g_initialised.load() || data == nullptr || len == 0) return;
    const export_scope scope;
    try {
        const std::string text(data, len);
        TheVoiceHelperGuide().OnHostMessage(text);
    } catch (...) {
    }
}

VTOM_EXPORT void VTOM_CALL VTOM_OnPageMessage(int view_id, const char *data, uint32_t len) {
    if (!g_initialised.load() || data == nullptr || len == 0) return;
    const export_scope scope;
    try {
        const std::string text(data, len);
        TheVoiceHelperGuide().OnPageMessage(view_id, text);
    } catch (...) {
    }
}

VTOM_EXPORT void VTOM_CALL VTOM_OnViewEvent(int view_id, int event, int detail) {
    if (!g_initialised.load()) return;
    const export_scope scope;
    try {
        TheVoiceHelperGuide().OnViewEvent(view_id, event, detail);
    } catch (...) {
    }
}

VTOM_EXPORT void VTOM_CALL VTOM_Shutdown(void) {
    if (!g_initialised.load()) return;
    const export_scope scope;
    // Cleared first: an export a slot calls during the teardown (a nested VTOM_Shutdown among
    // them) finds the module shut down.
    g_initialised = false;
    try {
        TheVoiceHelperGuide().Uninit();
    } catch (...) {
    }
}

}  // extern "C"
