#include "views/ai_helper_view.h"

#include "core/host_slots.h"

bool ai_helper_view::Init(const VTOM_HostApi *host, const VTOM_ModuleInitParams *params,
                          reder::bridge::PageBridge *, reder::bridge::ViewProvider *) {
    if (!host || !params) return false;
    host_ = host;
    return true;
}

void ai_helper_view::OnResolutionChanged(int32_t, int32_t, int32_t) {}

void ai_helper_view::Update(uint64_t) {}

bool ai_helper_view::ExitOverlay() {
    if (auto fn = NIMBO_HOST_SLOT(host_, exit_overlay)) {
        fn(host_->context);
        return true;
    }
    return false;
}

void ai_helper_view::Uninit() {
    voice_.reset();
    view_ = nullptr;
    proxy_ = nullptr;
    host_ = nullptr;
}
