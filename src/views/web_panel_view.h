// web_panel_view — secondary web popups the page asks for, opened and closed through the host's
// popup slots; the host draws and manages them. Main thread only (checked in debug builds).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "bridge/page_bridge.h"
#include "nimbo/vtom_host_api.h"

class web_panel_view {
public:
    bool Init(const VTOM_HostApi *host, const VTOM_ModuleInitParams *params, reder::bridge::PageBridge *bridge);
    void Uninit();
    void OnViewEvent(int32_t view_id, int32_t event, int32_t detail);
    // "panel_chrome_view":..,"panel_host_managed":.. — no braces, fixed key order.
    std::string StatusFields() const;

    // The two page services' logic. Open answers ok (1/0); close always answers ok = 1.
    bool OnOpenWebPanel(std::string_view url_utf8, std::string_view title, int32_t x, int32_t y, int32_t width,
                        int32_t height);
    bool OnClosePanel();

    int32_t content_view() const { return content_view_; }
    bool visible() const { return visible_; }
    bool content_ready() const { return content_ready_; }

private:
    bool open_popup(const std::u16string &url, const std::string &title, int32_t x, int32_t y, int32_t w, int32_t h);
    void reset();

    const VTOM_HostApi *host_ = nullptr;
    uint32_t module_id_ = 0;
    reder::bridge::PageBridge *bridge_ = nullptr;
    int32_t content_view_ = 0;  // kept after a close so the next open can reuse it
    bool visible_ = false;
    bool content_ready_ = false;
};
