// guide_browser_view — the one host browser view that carries the assistant page, and the page
// bridge inside it. Main thread only (init, ticks, events, page and host messages; checked in
// debug builds).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "bridge/page_bridge.h"
#include "bridge/view_context.h"
#include "link/ipc_corvid_event.h"
#include "nimbo/vtom_host_api.h"

class CZEP_Proxy_Wrapper;

class guide_browser_view : public IPC_CorvidEvent, public reder::bridge::ViewProvider {
public:
    using resize_listener_fn = std::function<void(int32_t width, int32_t height, int32_t window_mode)>;

    bool init(const VTOM_HostApi *host, const VTOM_ModuleInitParams *params, CZEP_Proxy_Wrapper *proxy);
    void uninit();

    bool OnPageMessage(int32_t view_id, std::string_view text);
    void OnViewEvent(int32_t view_id, int32_t event, int32_t detail);
    void Update(uint64_t now_ms);

    void Show(bool visible);
    void SetInputEnabled(bool enabled);
    bool SetUrl(const std::u16string &url);
    void Reload();
    void PostRawToPage(const std::string &text);
    // Places the view (surface pixels), kept inside the known surface; reports "nimbo-rect".
    void Move(int32_t left, int32_t top, int32_t right, int32_t bottom);
    // Follows the surface / game window size and the window mode.
    void SyncViewRect(bool force);
    void SetLayoutMode(int32_t mode) { layout_mode_ = mode; }
    int32_t GetLayoutMode() const { return layout_mode_; }
    void GetGeometry(int32_t &width, int32_t &height, int32_t &window_mode) const {
        width = width_;
        height = height_;
        window_mode = window_mode_;
    }
    void set_resize_listener(resize_listener_fn fn) { resize_listener_ = std::move(fn); }

    // "view_id":V,...,"heartbeat_seq":Q — no braces, fixed key order.
    std::string StatusFields() const;

    reder::bridge::ViewContext GetViewContext() const override;

    // Helper proxy events (main thread).
    void OnRecvLoginTicket(const std::string &ticket) override;
    void OnLoginData(const std::string &game_version, int zone, const std::string &user_id) override;
    reder::bridge::PageBridge &bridge() { return bridge_; }
    int32_t view_id() const { return view_id_; }
    int32_t width() const { return width_; }
    int32_t height() const { return height_; }
    int32_t window_mode() const { return window_mode_; }
    bool visible() const { return visible_; }
    const std::u16string &url() const { return url_; }

private:
    void reset();
    void apply_view_options();
    void target_size(int32_t &w, int32_t &h) const;
    int32_t compute_window_mode() const;
    void on_destroy();
    void schedule_navigate_retry(int32_t status);
    void RegisterPageServices();
    static void OnWebLog(const std::string &log);

    const VTOM_HostApi *host_ = nullptr;
    uint32_t module_id_ = 0;
    uint32_t parent_pid_ = 0;
    int32_t view_id_ = 0;
    int32_t width_ = 0, height_ = 0;
    int32_t window_mode_ = 0;
    int32_t layout_mode_ = -1;
    std::u16string url_ = u"about:blank";
    uint64_t ticks_ = 0;
    int32_t surface_width_ = 0, surface_height_ = 0;
    int32_t rect_[4] = {0, 0, 0, 0};
    bool visible_ = false;
    bool ready_ = false;
    uint64_t last_sync_ms_ = 0;
    uint64_t retry_due_ms_ = 0;
    int32_t retry_count_ = 0;
    uint32_t option_c_ = 60;
    uint32_t alpha_threshold_ = 32;
    uint32_t option_a_ = 0;
    uint32_t input_exclusive_ = 1;
    uint32_t hit_test_mode_ = 1;
    reder::bridge::PageBridge bridge_;
    resize_listener_fn resize_listener_;
};
