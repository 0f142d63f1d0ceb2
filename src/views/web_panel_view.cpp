#include "views/web_panel_view.h"

#include <fmt/format.h>

#include "core/host_slots.h"
#include "diag/log.h"

bool web_panel_view::Init(const VTOM_HostApi *host, const VTOM_ModuleInitParams *params,
                          reder::bridge::PageBridge *bridge) {
    if (!host || !params || host->version != VTOM_HOST_API_VERSION) {
        NLOG_ERROR("[web_panel_view] Init, invalid argument or ABI mismatch");
        return false;
    }
    host_ = host;
    module_id_ = params->module_id;
    bridge_ = bridge;
    host_managed_ = NIMBO_HOST_SLOT(host, open_web_popup) != nullptr && NIMBO_HOST_SLOT(host, close_web_popup) != nullptr;
    if (!host_managed_) NLOG_WARN("[web_panel_view] host lacks managed web popup API; panel disabled");
    return true;
}

void web_panel_view::Uninit() {
    if (content_view_ > 0)
        if (auto fn = NIMBO_HOST_SLOT(host_, close_web_popup)) fn(host_->context, content_view_);
    host_ = nullptr;
    bridge_ = nullptr;
    chrome_view_ = content_view_ = 0;
    visible_ = content_ready_ = dragging_ = host_managed_ = false;
}

void web_panel_view::OnViewEvent(int32_t, int32_t, int32_t) {}

std::string web_panel_view::StatusFields() const {
    return fmt::format(
        "\"panel_chrome_view\":{},\"panel_content_view\":{},\"panel_visible\":{},\"panel_content_ready\":{},"
        "\"panel_dragging\":{},\"panel_host_managed\":{}",
        chrome_view_, content_view_, visible_ ? 1 : 0, content_ready_ ? 1 : 0, dragging_ ? 1 : 0,
        host_managed_ ? 1 : 0);
}
