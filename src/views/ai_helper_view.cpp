/*
 * Drives the assistant page from three sources: the orchestrator's calls, the page's services and
 * the per-tick Update. Init stores the bridge and view provider and registers page services bound
 * through weak pointers. InitBrowserView sizes and hides the browser view and subscribes to
 * configuration changes, which only set reload_url_ for Update to act on. The page's init call and
 * OnVoiceComponentReady set the two flags that gate both the one-time state flush in Update and
 * RequestFirstShow. The page's allow choices are posted as JSON to the backend, and the reply goes
 * to a static handler that only logs it.
 */
#include "views/ai_helper_view.h"

#include <fmt/format.h>
#include <json/json.h>

#include <cstdio>

#include "bridge/page_messages.h"
#include "bridge/page_services.h"
#include "config/config_helper.h"
#include "base/host_slots.h"
#include "base/log.h"
#include "base/main_thread_check.h"
#include "link/czep_proxy_wrapper.h"
#include "link/login_session.h"
#include "net/http_client.h"
#include "net/qos_command.h"
#include "net/web_host.h"
#include "views/guide_browser_view.h"

namespace {

// Only 1 maps to "chatly"; every other value, including the default 0, is reported as "pingo".
const char *AccountTypeName(int32_t account_type) { return account_type == 1 ? "chatly" : "pingo"; }

// The URL text as the browser takes it: one UTF-16 unit per byte.
std::u16string Widen(const std::string &text) {
    // Bytes are not decoded: a two-byte UTF-8 character such as C3 A9 becomes the two units U+00C3
    // and U+00A9, and url_ holds URLs in this same form for comparison.
    std::u16string out;
    out.reserve(text.size());
    for (unsigned char c : text) out.push_back(static_cast<char16_t>(c));
    return out;
}

// The web host's name without the scheme.
std::string WebHostName() {
    std::string host = nimbo::net::GetWebHost();
    // When "://" is found at index 5, the name starts at index 8; a host with no "://" is returned
    // unchanged.
    const size_t scheme = host.find("://");
    return scheme == std::string::npos ? host : host.substr(scheme + 3);
}

}  // namespace

// ---- init ---------------------------------------------------------------------------------------

bool ai_helper_view::Init(const VTOM_HostApi *host, const VTOM_ModuleInitParams *params,
                          reder::bridge::PageBridge *bridge, reder::bridge::ViewProvider *view_provider) {
    NIMBO_ASSERT_MAIN_THREAD();
    NLOG_KEY("[ai_helper_view] Init");
    // Nothing is stored unless all four pointers are given, so a failed Init leaves the view
    // without bridge or host.
    if (!host || !params || !bridge || !view_provider) {
        NLOG_ERROR("[ai_helper_view] Init, platform or page channel is nullptr");
        return false;
    }
    // These are stored before the services are registered because the handlers reach bridge_ and
    // view_provider_ through the Notify methods.
    host_ = host;
    bridge_ = bridge;
    view_provider_ = view_provider;
    RegisterPageServices();
    return true;
}

void ai_helper_view::RegisterPageServices() {
    using reder::bridge::AddOwnedListener;
    using reder::bridge::RegisterOwnedService;
    // The bridge may outlive this view: a call that finds the view gone fails as a service.
    const std::weak_ptr<ai_helper_view> weak = weak_from_this();
    RegisterOwnedService<Srv_InGame_WebInit>(*bridge_, weak, [](ai_helper_view &v, Srv_InGame_WebInit &) {
        v.OnWebInit();
    });
    RegisterOwnedService<Srv_InGame_ReqAllowUseHelper>(
        *bridge_, weak, [](ai_helper_view &v, Srv_InGame_ReqAllowUseHelper &m) { v.OnReqAllowUseHelper(m.is_allow); });
    RegisterOwnedService<Srv_InGame_ReqAllowVoiceWakeup>(
        *bridge_, weak, [](ai_helper_view &v, Srv_InGame_ReqAllowVoiceWakeup &m) { v.OnReqVoiceWakeup(m.is_allow); });
    RegisterOwnedService<Srv_InGame_CloseVoiceHelper>(
        *bridge_, weak, [](ai_helper_view &v, Srv_InGame_CloseVoiceHelper &) { v.OnCloseVoiceHelper(); });
    // A settings change only re-sends the helper setting, and that is skipped while no voice proxy
    // is set.
    AddOwnedListener<Msg_InGame_SettingChanged>(*bridge_, weak, [](ai_helper_view &v, Msg_InGame_SettingChanged &) {
        NLOG_KEY("[ai_helper_view] OnSettingChanged");
        v.NotifyHelperSetting();
    });
}

void ai_helper_view::InitBrowserView(guide_browser_view *browser) {
    NIMBO_ASSERT_MAIN_THREAD();
    NLOG_KEY("[ai_helper_view] InitBrowserView");
    if (!browser) {
        NLOG_ERROR("[ai_helper_view] InitBrowserView, browser_view is nullptr");
        return;
    }
    browser_ = browser;
    // ApplyLayout moves the view only while its layout mode is 0, so this mode must be set before
    // the ApplyLayout call below.
    browser_->SetLayoutMode(0);
    int32_t w = 0, h = 0, mode = 0;
    browser_->GetGeometry(w, h, mode);
    // The view's geometry replaces the stored one only when both sides are positive; otherwise the
    // earlier values stay (zero until a resolution change).
    if (w > 0 && h > 0) {
        width_ = w;
        height_ = h;
        window_mode_ = mode;
    }
    NLOG_KEY("[ai_helper_view] InitBrowserView, geometry from view: {}x{}, window_mode={}", width_, height_,
             window_mode_);
    ApplyLayout();
    // The view starts hidden; only RequestFirstShow makes it visible.
    browser_->Show(false);
    // The document may arrive on any thread: the callback only marks the page for reloading, which
    // the next Update does.
    if (config_subscription_ != 0) config_helper::instance().Unsubscribe(config_subscription_);
    config_subscription_ = 0;
    std::weak_ptr<ai_helper_view> weak = weak_from_this();
    config_subscription_ = config_helper::instance().Subscribe(config_helper::kWebTag, [weak] {
        // The callback holds only a weak pointer, so a notification after the view is destroyed
        // sets nothing.
        if (auto self = weak.lock()) self->reload_url_.store(true);
    });
}

void ai_helper_view::InitZEPIPC(CZEP_Proxy_Wrapper *proxy) {
    NIMBO_ASSERT_MAIN_THREAD();
    NLOG_TRACE("[ai_helper_view] InitZEPIPC");
    // A null proxy is rejected, so an earlier proxy stays in place.
    if (!proxy) {
        NLOG_ERROR("[ai_helper_view] InitZEPIPC, fail, because zep_ipc is null");
        return;
    }
    proxy_ = proxy;
}

void ai_helper_view::InitVoiceServiceProxy(std::shared_ptr<ai_helper_voice> voice) {
    NIMBO_ASSERT_MAIN_THREAD();
    NLOG_KEY("[ai_helper_view] InitVoiceServiceProxy");
    voice_ = std::move(voice);
    // The voice receives a weak pointer to the view.
    if (voice_) voice_->SetAiHelperView(weak_from_this());
}

// ---- page address -------------------------------------------------------------------------------

std::string ai_helper_view::BuildHelperUrl() const {
    const uint32_t web_mode = nimbo::net::DebugWebMode();
    // Web mode 1 selects the qa prefix, 2 the test prefix, and any other value the www prefix.
    const char *prefix = web_mode == 1 ? "https://qa." : web_mode == 2 ? "https://test." : "https://www.";
    std::string configured;
    bool hidden = false;
    if (config_helper::instance().GetWebConfigByGameId(game_id_, configured, hidden)) {
        // A configured value that contains "://" is used whole; a value without a scheme gets the
        // environment prefix put in front of it.
        std::string url = configured.size() >= 3 && configured.find("://") != std::string::npos
                              ? configured
                              : prefix + configured;
        NLOG_KEY("[ai_helper_view] BuildHelperUrl, hit remote config, game_id: {}, url: {}, hidden: {}, web_mode: {}",
                 game_id_, url, hidden, web_mode);
        return url;
    }
    NLOG_KEY("[ai_helper_view] BuildHelperUrl, use default url, game_id: {}, web_mode: {}", game_id_, web_mode);
    // The fallback joins the prefix, the web host's name and the helper path; game id 42 ends it
    // with "?game_id=42".
    return fmt::format("{}{}/helper/nimbo/?game_id={}", prefix, WebHostName(), game_id_);
}

void ai_helper_view::LoadHelperUrl() {
    if (!browser_) return;
    std::u16string url = Widen(BuildHelperUrl());
    // An unchanged address is not loaded again, so a configuration change that leaves this game's
    // URL the same does not reload the page.
    if (url == url_) return;
    NLOG_KEY("[ai_helper_view] LoadHelperUrl, load page");
    browser_->SetUrl(url);
    url_ = std::move(url);
}

void ai_helper_view::ApplyLayout() {
    if (browser_ && browser_->GetLayoutMode() == 0) browser_->Move(0, 0, width_, height_);
}

// ---- ticks --------------------------------------------------------------------------------------

void ai_helper_view::Update() {
    NIMBO_ASSERT_MAIN_THREAD();
    ++tick_count_;
    // exchange reads and clears the flag in one step, so a notification arriving during the reload
    // stays set for the next tick.
    if (reload_url_.exchange(false)) LoadHelperUrl();
    // The flush runs on the first tick after both web_init_ and voice_ready_ are true, and never
    // again once state_flushed_ is set.
    if (!state_flushed_ && web_init_ && voice_ready_) TryFlushInitialWebState();
    // This fires on the tick where the counter equals kQosReportTick; its first value is 0 if the
    // page has initialised and 3 if not, and its second is the tick of OnWebInit.
    if (tick_count_ == kQosReportTick) QosReport(6052, 17, {web_init_ ? 0 : 3, web_init_tick_, -1});
}

void ai_helper_view::TryFlushInitialWebState() {
    NLOG_KEY("[ai_helper_view] TryFlushInitialWebState, flush helper state");
    // This repeats OnWebInit's notifications, because voice readiness may come after the page's
    // init; state_flushed_ is set even when bridge_ is null and nothing was sent.
    NotifyResolution();
    NotifyTicket();
    NotifyHelperSetting();
    NotifyUserContext();
    if (voice_) voice_->ReportInitialHotkeyRegisterResult();
    state_flushed_ = true;
}

// ---- page services ------------------------------------------------------------------------------

void ai_helper_view::OnWebInit() {
    NLOG_KEY("[ai_helper_view] OnWebInit");
    NotifyResolution();
    NotifyTicket();
    NotifyUserContext();
    NotifyHelperSetting();
    // web_init_tick_ records the tick of the page's init, which the QoS record reports.
    web_init_ = true;
    web_init_tick_ = static_cast<int32_t>(tick_count_);
    // An empty ticket has already been sent to the page above; the helper is asked for it again
    // only while the proxy is connected.
    if (LoginSession::instance().GetTicket().empty() && proxy_ && proxy_->IsConnected()) {
        proxy_->NotifyReqLoginTicket();
        NLOG_KEY("[ai_helper_view] OnWebInit, ticket not ready, re-requested from Helper");
    }
}

void ai_helper_view::OnReqAllowUseHelper(int32_t is_allow) {
    NLOG_KEY("[ai_helper_view] OnReqAllowUseHelper, is allow: {}", is_allow);
    // Only a refusal (0) hides the view, clears the page and calls UnInit, leaving browser_ and
    // proxy_ null; any other value only saves the choice.
    if (is_allow == 0) {
        if (!browser_) {
            NCONSOLE("ai_helper_view", "浏览器指针为空，无法隐藏AI助手界面");
        } else if (shown_) {
            NCONSOLE("ai_helper_view", "隐藏AI助手界面");
            browser_->Show(false);
            // Loading an empty URL and clearing url_ keeps url_ matching what the browser shows.
            browser_->SetUrl(std::u16string());
            url_.clear();
            shown_ = false;
        }
        UnInit();
    }
    // The choice is saved in both cases, with -1 marking the voice wake-up choice as not given.
    SetHelperCfg(is_allow, -1);
}

void ai_helper_view::OnReqVoiceWakeup(int32_t is_allow) {
    NLOG_KEY("[ai_helper_view] OnReqVoiceWakeup, is allow: {}", is_allow);
    SetHelperCfg(-1, is_allow);
}

void ai_helper_view::OnCloseVoiceHelper() {
    NLOG_KEY("[ai_helper_view] OnCloseVoiceHelperService from Web");
    NCONSOLE("ai_helper_view", "Web请求关闭助手，结束整局覆盖层");
    // The page's close request takes the same once-only path as the orchestrator's.
    RequestExitOverlay();
}

// ---- notifications ------------------------------------------------------------------------------

reder::bridge::ViewContext ai_helper_view::Context() const { return view_provider_->GetViewContext(); }

void ai_helper_view::NotifyResolution() {
    // Context() dereferences view_provider_, which a successful Init sets together with bridge_,
    // so this check also covers it.
    if (!bridge_) return;
    NLOG_KEY("[ai_helper_view] NotifyResolution, width: {}, height: {}, window_mode: {}", width_, height_,
             window_mode_);
    Msg_InGame_ResolutionChange msg;
    msg.width = width_;
    msg.height = height_;
    msg.window_mode = window_mode_;
    reder::bridge::BroadcastMessage(*bridge_, Context(), msg);
}

void ai_helper_view::NotifyTicket() {
    if (!bridge_) return;
    NLOG_KEY("[ai_helper_view] NotifyTicket");
    Msg_InGame_NoticeLoginTicket msg;
    // The ticket may still be empty; it is sent as it is.
    msg.ticket = LoginSession::instance().GetTicket();
    reder::bridge::BroadcastMessage(*bridge_, Context(), msg);
}

void ai_helper_view::NotifyUserContext() {
    if (!bridge_) return;
    NLOG_KEY("[ai_helper_view] NotifyUserContext, game_id: {}, account_type: {}", game_id_,
             AccountTypeName(account_type_));
    Msg_InGame_NoticeUserContext msg;
    msg.game_id = game_id_;
    msg.account_type = AccountTypeName(account_type_);
    reder::bridge::BroadcastMessage(*bridge_, Context(), msg);
}

void ai_helper_view::NotifyHelperSetting() {
    if (!voice_) {
        NLOG_KEY("[ai_helper_view] NotifyHelperSetting skipped, voice_service_proxy_ is null");
        return;
    }
    voice_->SendHelperSettingEvent(voice_->GetMicrophoneState());
}

// ---- orchestrator calls -------------------------------------------------------------------------

void ai_helper_view::SetGameId(uint64_t game_id) {
    NIMBO_ASSERT_MAIN_THREAD();
    // A repeated id does nothing; before the page initialises, a new id is carried by OnWebInit
    // instead of being sent here.
    if (game_id == game_id_) return;
    game_id_ = game_id;
    if (web_init_) NotifyUserContext();
}

void ai_helper_view::OnGameResolutionChange(int32_t width, int32_t height, int32_t window_mode) {
    NIMBO_ASSERT_MAIN_THREAD();
    // A non-positive size discards the whole change, window mode included.
    if (width <= 0 || height <= 0) return;
    const std::string line = fmt::format("[ai_helper_view] OnGameResolutionChange, {}x{} mode:{} -> {}x{} mode:{}",
                                         width_, height_, window_mode_, width, height, window_mode);
    NLOG_KEY("{}", line);
    // The same line is also written to standard output.
    std::fputs((line + "\n").c_str(), stdout);
    width_ = width;
    height_ = height;
    window_mode_ = window_mode;
    ApplyLayout();
    NotifyResolution();
}

void ai_helper_view::OnVoiceComponentReady() {
    NIMBO_ASSERT_MAIN_THREAD();
    NLOG_KEY("[ai_helper_view] OnVoiceComponentReady");
    // This only sets the flag; the flush waits for the next Update, and RequestFirstShow requires
    // the flag too.
    voice_ready_ = true;
}

void ai_helper_view::RequestFirstShow() {
    NIMBO_ASSERT_MAIN_THREAD();
    if (first_show_done_) return;
    if (!(web_init_ && voice_ready_)) {
        NLOG_KEY("[ai_helper_view] RequestFirstShow discarded, not ready (web_init={}, voice_ready={})", web_init_,
                 voice_ready_);
        return;
    }
    // A view that is already visible is marked done without showing it again.
    if (shown_) {
        first_show_done_ = true;
        return;
    }
    NLOG_KEY("[ai_helper_view] RequestFirstShow");
    // Without a browser, first_show_done_ stays false, so a later request can try again.
    if (!browser_) {
        NCONSOLE("ai_helper_view", "浏览器指针为空，无法展示AI助手界面");
    } else {
        NLOG_KEY("[ai_helper_view] ShowHelperViewOnReady");
        NCONSOLE("ai_helper_view", "展示AI助手界面");
        ApplyLayout();
        browser_->Show(true);
        shown_ = true;
    }
    if (shown_) first_show_done_ = true;
}

void ai_helper_view::RequestExitOverlay() {
    NIMBO_ASSERT_MAIN_THREAD();
    if (closed_) {
        NLOG_KEY("[ai_helper_view] RequestExitOverlay, already closed, ignore");
        return;
    }
    // closed_ is set before either host slot runs, so a re-entrant call made from inside a slot is
    // ignored.
    closed_ = true;
    // The host may shut the module down from inside either slot (and free its table): after that
    // nothing of the host is touched and nothing is logged.
    const uint64_t session = nimbo::host::shutdown_count();
    if (auto post = NIMBO_HOST_SLOT(host_, post_host_message)) {
        const std::string msg =
            fmt::format("{{\"type\":\"nimbo-closed\",\"view_id\":{}}}", browser_ ? browser_->view_id() : 0);
        post(host_->context, msg.c_str());
        if (nimbo::host::shutdown_count() != session) return;
    }
    if (auto exit = NIMBO_HOST_SLOT(host_, exit_overlay)) {
        exit(host_->context);
        if (nimbo::host::shutdown_count() != session) return;
        NLOG_KEY("[ai_helper_view] exit_overlay requested");
    } else {
        NLOG_WARN("[ai_helper_view] exit_overlay unavailable (old host)");
    }
}

void ai_helper_view::UnInit() {
    NIMBO_ASSERT_MAIN_THREAD();
    NLOG_KEY("[ai_helper_view] UnInit");
    // Only when subscribed: a view whose Init failed before subscribing (the configuration could
    // not be built) must not try to build it again here.
    if (config_subscription_ != 0) config_helper::instance().Unsubscribe(config_subscription_);
    // Resetting the id stops a second UnInit or a later InitBrowserView from unsubscribing the
    // same id again.
    config_subscription_ = 0;
    // Only these two pointers are dropped; voice_, the flags and url_ keep their values.
    browser_ = nullptr;
    proxy_ = nullptr;
}

// ---- helper settings on the backend -------------------------------------------------------------

std::string ai_helper_view::BuildHelperCfgBody(int32_t is_allow_helper, int32_t is_allow_vox_wakeup) {
    Json::Value inner(Json::objectValue);
    inner["is_init"] = 1;
    // Only one choice is written: the helper choice when it is given, the wake-up choice only when
    // the helper choice is -1, and just is_init when both are -1; (1, -1) gives
    // {"is_init":1,"ingame_funs":1}.
    if (is_allow_helper != -1) inner["ingame_funs"] = is_allow_helper;
    else if (is_allow_vox_wakeup != -1) inner["real_time_voice"] = is_allow_vox_wakeup;
    Json::Value item(Json::objectValue);
    item["key"] = "aide";
    // The inner object goes in as a compact JSON string, not as a nested object.
    item["value"] = config_helper::CompactJson(inner);
    Json::Value body(Json::objectValue);
    body["appid"] = kSetCfgAppId;
    body["items"].append(item);
    return config_helper::CompactJson(body);
}

ulmo_zep::http_util::http_op_ptr ai_helper_view::BuildHelperCfgRequest(int32_t is_allow_helper,
                                                                       int32_t is_allow_vox_wakeup) {
    const std::string body = BuildHelperCfgBody(is_allow_helper, is_allow_vox_wakeup);
    const std::string web_host = nimbo::net::GetWebHost();
    auto op = ulmo_zep::http_util::make_http_op(web_host + kSetCfgPath);
    // A failed make_http_op yields nullptr, which SetHelperCfg treats as nothing to send.
    if (!op) {
        NLOG_ERROR("[ai_helper_view] SetHelperCfg, make_http_op failed");
        return nullptr;
    }
    op->set_method(ulmo_zep::http_util::kPost).set_timeout(10).set_read_body().set_body(body);
    // Production requests carry the login cookie: certificates are checked there.
    if (nimbo::net::BackendMayIgnoreCertErrors()) op->set_ignore_cert_errors();
    NLOG_KEY("[ai_helper_view] SetHelperCfg, req_data: {}", body);
    const std::string ticket = LoginSession::instance().GetTicket();
    if (ticket.empty()) NLOG_WARN("[ai_helper_view] SetHelperCfg, no login ticket yet, request will likely fail");
    // The ticket is put into the header list as it is, even when it is empty.
    op->add_headers({ticket, "Content-Type:application/json;charset=utf-8", "Referer:" + web_host + "/"});
    // The callback is a static function with no view pointer, so a reply arriving after the view
    // is gone touches nothing of it.
    op->set_callback(&ai_helper_view::OnSetHelperCfgRes);
    return op;
}

void ai_helper_view::SetHelperCfg(int32_t is_allow_helper, int32_t is_allow_vox_wakeup) {
    NIMBO_ASSERT_MAIN_THREAD();
    NLOG_KEY("[ai_helper_view] SetHelperCfg, is_allow_helper: {}, is_allow_vox_wakeup: {}", is_allow_helper,
             is_allow_vox_wakeup);
    auto op = BuildHelperCfgRequest(is_allow_helper, is_allow_vox_wakeup);
    if (!op) return;
    // Only a return of 0 is treated as a failure to start the task.
    if (ulmo_zep::http_util::http_client::instance().start_task(std::move(op)) == 0)
        NLOG_ERROR("[ai_helper_view] SetHelperCfg, start httptask fail");
}

void ai_helper_view::OnSetHelperCfgRes(const ulmo_zep::http_util::http_res &res) {
    NIMBO_ASSERT_MAIN_THREAD();
    // Success needs both a status of 0 and HTTP 200; the body is escaped before it is logged.
    if (res.status == 0 && res.http_code == 200) {
        NLOG_KEY("[helper_setting] OnSetHelperCfgRes, rsp_data: {}", nimbo::diag::EscapeLogText(res.res));
        return;
    }
    NLOG_ERROR("[helper_setting] OnSetHelperCfgRes, failed, status: {}, url: {}, http_code: {}, err_msg: {}",
               res.status, res.url, res.http_code, nimbo::diag::EscapeLogText(res.res));
}
