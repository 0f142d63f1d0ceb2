// Host slot access. A slot is used only when the table's size covers the whole pointer and the
// pointer is set; otherwise the caller takes its fallback and the pointer is never read.
// Main thread (the host calls and is called on its own thread), except write_log.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "nimbo/vtom_host_api.h"
#include "platform/clock.h"

// Evaluates to the slot's function pointer, or nullptr when VTOM_SLOT_AVAILABLE says the slot
// cannot be used (table too short for it, or the pointer not set).
#define NIMBO_HOST_SLOT(api, field) (VTOM_SLOT_AVAILABLE(api, field) ? (api)->field : nullptr)

namespace nimbo::host {

// The table checks shared by the orchestrator and the browser view: api and params given,
// version 1, size at least 24, create_web_view set.
inline bool host_table_valid(const VTOM_HostApi *api, const VTOM_ModuleInitParams *params) {
    return api != nullptr && params != nullptr && api->version == VTOM_HOST_API_VERSION && api->size >= 24 &&
           api->create_web_view != nullptr;
}

// The host's monotonic milliseconds, or the system tick count when the host lacks now_ms.
inline uint64_t host_now_ms(const VTOM_HostApi *api) {
    if (auto fn = NIMBO_HOST_SLOT(api, now_ms)) return fn(api->context);
    return platform::tick_count_ms();
}

// How many times the module has been shut down (VoiceHelperGuide::Uninit). A host may shut the
// module down from inside a slot the module calls (exit_overlay, typically) and free its table:
// code that goes on after such a slot takes shutdown_count() before the call and, when it changed
// meanwhile, touches nothing any more — no slot, no table or view context it copied, no log line
// (which would start the log writer again). Main thread; atomic so that a stray reader is defined.
inline std::atomic<uint64_t> &shutdown_counter() {
    static std::atomic<uint64_t> count{0};
    return count;
}
inline uint64_t shutdown_count() { return shutdown_counter().load(std::memory_order_acquire); }
inline void count_shutdown() { shutdown_counter().fetch_add(1, std::memory_order_acq_rel); }

}  // namespace nimbo::host
