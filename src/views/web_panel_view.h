// web_panel_view — secondary web popups the page asks for, opened and closed through the host's
// popup slots. Main thread only.
#pragma once

#include <cstdint>
#include <string>

#include "bridge/page_bridge.h"
#include "nimbo/vtom_host_api.h"

class web_panel_view {
public:
    bool Init(const VTOM_HostApi *host, const VTOM_ModuleInitParams *params, reder::bridge::PageBridge *bridge);
    void Uninit();
    void OnViewEvent(int32_t view_id, int32_t event, int32_t detail);
    // "panel_chrome_view":..,"panel_host_managed":.. — no braces, fixed key order.
    std::string StatusFields() const;

private:
    const VTOM_HostApi *host_ = nullptr;
    uint32_t module_id_ = 0;
    reder::bridge::PageBridge *bridge_ = nullptr;
    int32_t chrome_view_ = 0;
    int32_t content_view_ = 0;
    bool visible_ = false;
    bool content_ready_ = false;
    bool dragging_ = false;
    bool host_managed_ = false;
};
