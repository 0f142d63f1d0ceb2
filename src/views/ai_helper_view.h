// ai_helper_view — the assistant page's controller (page URL, first show, resolution changes).
// Main thread only. Held by shared pointer: posted tasks keep it alive.
#pragma once

#include <cstdint>
#include <memory>

#include "bridge/page_bridge.h"
#include "bridge/view_context.h"
#include "nimbo/vtom_host_api.h"

class guide_browser_view;
class CZEP_Proxy_Wrapper;
class voice_service_proxy;

class ai_helper_view : public std::enable_shared_from_this<ai_helper_view> {
public:
    bool Init(const VTOM_HostApi *host, const VTOM_ModuleInitParams *params, reder::bridge::PageBridge *bridge,
              reder::bridge::ViewProvider *provider);
    void SetGameId(uint64_t game_id) { game_id_ = game_id; }
    void SetAccountType(int32_t account_type) { account_type_ = account_type; }
    void SetBrowserView(guide_browser_view *view) { view_ = view; }
    void SetProxy(CZEP_Proxy_Wrapper *proxy) { proxy_ = proxy; }
    void SetVoiceService(std::shared_ptr<voice_service_proxy> voice) { voice_ = std::move(voice); }
    void OnResolutionChanged(int32_t width, int32_t height, int32_t window_mode);
    void Update(uint64_t now_ms);
    // The assistant is switched off: leave the overlay (host exit_overlay when available).
    bool ExitOverlay();
    void Uninit();

private:
    const VTOM_HostApi *host_ = nullptr;
    guide_browser_view *view_ = nullptr;
    CZEP_Proxy_Wrapper *proxy_ = nullptr;
    std::shared_ptr<voice_service_proxy> voice_;
    uint64_t game_id_ = 0;
    int32_t account_type_ = 0;
};
