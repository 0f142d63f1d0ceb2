// ai_helper_view — the controller of the AI assistant page: which page the browser view shows
// (the game's URL from the "WebUrlConfig" document, or a default; "WebMode" of the debug settings
// picks the environment), when the view first becomes visible (the page initialised and the voice
// component ready), what the page is told (resolution, login ticket, user context, helper
// settings), the page's helper requests (allow use, allow voice wake-up, close), saving those two
// choices to the backend, and closing the overlay.
//
// Threads: main thread only (the orchestrator's init, ticks and callbacks; page services; HTTP
// completions). The one exception is reload_url, which the configuration subscription may set
// from any thread and Update consumes atomically. Debug builds check the thread at the entry
// points. Held by shared pointer: the page services and the HTTP completion hold weak
// references, so a call arriving after the view is gone does nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "bridge/page_bridge.h"
#include "bridge/view_context.h"
#include "base/control_base.h"
#include "link/ipc_corvid_event.h"
#include "net/http_client.h"
#include "nimbo/vtom_host_api.h"
#include "views/ai_helper_voice.h"

class guide_browser_view;
class CZEP_Proxy_Wrapper;

class ai_helper_view : public reder::compat::control_base,
                       public IPC_CorvidEvent,
                       public std::enable_shared_from_this<ai_helper_view> {
public:
    // The tick at which the page initialisation record is reported.
    static constexpr uint32_t kQosReportTick = 24000;
    // The backend's application id and path for the helper settings.
    static constexpr const char *kSetCfgAppId = "kix73524";
    static constexpr const char *kSetCfgPath = "/api/v1/vantor.base.game.CommConfig/SetCfg";

    // Init order at module start: Init, SetGameId, InitBrowserView, InitZEPIPC,
    // InitVoiceServiceProxy. false (and nothing kept) when a collaborator is missing.
    bool Init(const VTOM_HostApi *host, const VTOM_ModuleInitParams *params, reder::bridge::PageBridge *bridge,
              reder::bridge::ViewProvider *view_provider);
    void InitBrowserView(guide_browser_view *browser);
    void InitZEPIPC(CZEP_Proxy_Wrapper *proxy);
    void InitVoiceServiceProxy(std::shared_ptr<ai_helper_voice> voice);

    void SetGameId(uint64_t game_id);
    void SetAccountType(int32_t account_type) { account_type_ = account_type; }
    void OnGameResolutionChange(int32_t width, int32_t height, int32_t window_mode);
    void OnVoiceComponentReady();
    // Every tick: page reload, the one-time flush of the initial page state, the QoS record.
    void Update();
    // Asked by the voice service once it is ready to be seen.
    void RequestFirstShow();
    // Tells the host the view is closed and leaves the overlay; once.
    void RequestExitOverlay();
    void UnInit();

    // The page URL for the current game id, WebMode and configuration.
    std::string BuildHelperUrl() const;
    // Saves the helper choices to the backend; -1 = not given.
    void SetHelperCfg(int32_t is_allow_helper, int32_t is_allow_vox_wakeup);
    // The request body SetHelperCfg sends, and the whole request (nothing when it cannot be made).
    static std::string BuildHelperCfgBody(int32_t is_allow_helper, int32_t is_allow_vox_wakeup);
    static ulmo_zep::http_util::http_op_ptr BuildHelperCfgRequest(int32_t is_allow_helper, int32_t is_allow_vox_wakeup);

    // State, for the orchestrator's status and for tests.
    bool shown() const { return shown_; }
    bool closed() const { return closed_; }
    bool web_init() const { return web_init_; }
    bool voice_ready() const { return voice_ready_; }
    bool state_flushed() const { return state_flushed_; }
    bool first_show_done() const { return first_show_done_; }
    uint32_t tick_count() const { return tick_count_; }
    uint64_t game_id() const { return game_id_; }
    const std::u16string &url() const { return url_; }

private:
    void RegisterPageServices();
    void ApplyLayout();
    void LoadHelperUrl();
    void TryFlushInitialWebState();
    void OnWebInit();
    void OnReqAllowUseHelper(int32_t is_allow);
    void OnReqVoiceWakeup(int32_t is_allow);
    void OnCloseVoiceHelper();
    void NotifyResolution();
    void NotifyTicket();
    void NotifyUserContext();
    void NotifyHelperSetting();
    static void OnSetHelperCfgRes(const ulmo_zep::http_util::http_res &res);
    reder::bridge::ViewContext Context() const;

    const VTOM_HostApi *host_ = nullptr;
    reder::bridge::PageBridge *bridge_ = nullptr;
    reder::bridge::ViewProvider *view_provider_ = nullptr;
    guide_browser_view *browser_ = nullptr;
    CZEP_Proxy_Wrapper *proxy_ = nullptr;
    std::shared_ptr<ai_helper_voice> voice_;
    uint64_t game_id_ = 0;
    int32_t account_type_ = 0;
    int32_t width_ = 0, height_ = 0, window_mode_ = 0;
    std::u16string url_;
    bool shown_ = false;
    bool closed_ = false;
    bool web_init_ = false;
    bool voice_ready_ = false;
    bool state_flushed_ = false;
    bool first_show_done_ = false;
    std::atomic<bool> reload_url_{false};
    uint32_t tick_count_ = 0;
    int32_t web_init_tick_ = 0;
    uint64_t config_subscription_ = 0;
};
