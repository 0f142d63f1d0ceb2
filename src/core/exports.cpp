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
}  // namespace

extern "C" {

VTOM_EXPORT int VTOM_CALL VTOM_GetAbiVersion(void) { return VTOM_ABI_VERSION; }

VTOM_EXPORT bool VTOM_CALL VTOM_Initialize(const VTOM_HostApi *api, const VTOM_ModuleInitParams *params) {
    bool ok = false;
    try {
        if (g_initialised.load()) {
            // A second Initialize without Shutdown: tear the running instance down first.
            TheVoiceHelperGuide().Uninit();
            g_initialised = false;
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
    try {
        TheVoiceHelperGuide().Tick(static_cast<uint64_t>(now_ms));
    } catch (...) {
    }
}

VTOM_EXPORT void VTOM_CALL VTOM_OnHostMessage(const char *data, uint32_t len) {
    if (!g_initialised.load() || data == nullptr || len == 0) return;
    try {
        const std::string text(data, len);
        TheVoiceHelperGuide().OnHostMessage(text);
    } catch (...) {
    }
}

VTOM_EXPORT void VTOM_CALL VTOM_OnPageMessage(int view_id, const char *data, uint32_t len) {
    if (!g_initialised.load() || data == nullptr || len == 0) return;
    try {
        const std::string text(data, len);
        TheVoiceHelperGuide().OnPageMessage(view_id, text);
    } catch (...) {
    }
}

VTOM_EXPORT void VTOM_CALL VTOM_OnViewEvent(int view_id, int event, int detail) {
    if (!g_initialised.load()) return;
    try {
        TheVoiceHelperGuide().OnViewEvent(view_id, event, detail);
    } catch (...) {
    }
}

VTOM_EXPORT void VTOM_CALL VTOM_Shutdown(void) {
    if (!g_initialised.load()) return;
    try {
        TheVoiceHelperGuide().Uninit();
    } catch (...) {
    }
    g_initialised = false;
}

}  // extern "C"
