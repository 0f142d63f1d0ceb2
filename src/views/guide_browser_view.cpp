/*
 * Hosts the single browser view that carries the assistant page: init validates the host table,
 * creates the view at the game's size, applies its input and hit-test options, registers the page
 * services and joins the helper proxy. The other entry points return early until init has produced
 * a view id, or after the view is destroyed. Update runs on every tick: it issues a navigation
 * retry once one falls due and re-syncs the geometry at most every 300 ms. SyncViewRect feeds
 * Move, which tells the host where the view sits and, in layout mode 0, posts a "nimbo-rect"
 * message. Page traffic goes through bridge_, using GetViewContext snapshots.
 */
#include "views/guide_browser_view.h"

#include <algorithm>
#include <climits>

#include "bridge/page_messages.h"
#include "bridge/page_services.h"
#include "base/host_slots.h"
#include "base/log.h"
#include "base/main_thread_check.h"
#include "base/tick_timer.h"
#include "link/czep_proxy_wrapper.h"
#include "link/login_session.h"
#include "net/qos_command.h"
#include "platform/desktop.h"
#include "platform/text.h"

using nimbo::host::host_table_valid;

namespace {

// The game window: the visible, unowned top-level window of the process with the largest
// client area.
bool find_game_window(uint32_t pid, nimbo::platform::window_info &best) {
    // A zero pid means no game process is known, so no window is searched for.
    if (pid == 0) return false;
    bool found = false;
    // Starting below zero lets even a window with an empty client area win, while ties keep the
    // first window seen. For example, an 800x600 client (480000) beats a 1x1 client.
    int64_t best_area = -1;
    nimbo::platform::for_each_top_level_window([&](const nimbo::platform::window_info &w) {
        if (w.pid != pid || !w.visible || w.owner != 0) return true;
        const int64_t area = static_cast<int64_t>(w.client_rect.width()) * w.client_rect.height();
        if (area > best_area) {
            best_area = area;
            best = w;
            found = true;
        }
        // Returning true keeps the enumeration going, so every top-level window is compared.
        return true;
    });
    return found;
}

}  // namespace

void guide_browser_view::reset() {
    host_ = nullptr;
    module_id_ = 0;
    parent_pid_ = 0;
    view_id_ = 0;
    width_ = height_ = 0;
    window_mode_ = 0;
    // A layout mode of -1 until init completes means Move posts no "nimbo-rect" message before
    // then.
    layout_mode_ = -1;
    url_ = u"about:blank";
    ticks_ = 0;
    surface_width_ = surface_height_ = 0;
    rect_[0] = rect_[1] = rect_[2] = rect_[3] = 0;
    visible_ = false;
    ready_ = false;
    last_sync_ms_ = 0;
    retry_due_ms_ = 0;
    retry_count_ = 0;
    // These defaults match the header's initializers, so a reset instance looks like a newly built
    // one.
    option_c_ = 60;
    alpha_threshold_ = 32;
    option_a_ = 0;
    input_exclusive_ = 1;
    hit_test_mode_ = 1;
    bridge_.Reset();
}

void guide_browser_view::target_size(int32_t &w, int32_t &h) const {
    // Sizes are tried in order: the host surface, the game window's client area, the screen, and
    // finally 1920x1080. Each source is used only if it reports both sides greater than zero.
    if (auto fn = NIMBO_HOST_SLOT(host_, get_surface_size)) {
        int sw = 0, sh = 0;
        if (fn(host_->context, &sw, &sh) != 0 && sw > 0 && sh > 0) {
            w = sw;
            h = sh;
            return;
        }
    }
    nimbo::platform::window_info game;
    if (find_game_window(parent_pid_, game) && game.client_rect.width() > 0 && game.client_rect.height() > 0) {
        w = game.client_rect.width();
        h = game.client_rect.height();
        return;
    }
    int32_t sw = 0, sh = 0;
    nimbo::platform::screen_size(sw, sh);
    if (sw > 0 && sh > 0) {
        w = sw;
        h = sh;
        return;
    }
    w = 1920;
    h = 1080;
}

int32_t guide_browser_view::compute_window_mode() const {
    nimbo::platform::window_info game;
    if (!find_game_window(parent_pid_, game)) return 0;
    int32_t sw = 0, sh = 0;
    nimbo::platform::screen_size(sw, sh);
    const auto &r = game.window_rect;
    // Mode 1 means the game window does not start at the screen origin or does not reach the
    // screen's right or bottom edge. On a 1920x1080 screen, (0,0,1920,1080) gives 0 and
    // (100,50,900,650) gives 1. With no game window found, the mode is 0.
    return (r.left != 0 || r.top != 0 || r.right < sw || r.bottom < sh) ? 1 : 0;
}

void guide_browser_view::apply_view_options() {
    void *ctx = host_->context;
    if (auto fn = NIMBO_HOST_SLOT(host_, set_view_aux_b)) fn(ctx, view_id_, 0);
    if (auto fn = NIMBO_HOST_SLOT(host_, set_view_aux_c)) fn(ctx, view_id_, option_c_);
    // Aux option a is sent only when it is non-zero, and reset leaves it at 0.
    if (option_a_ != 0)
        if (auto fn = NIMBO_HOST_SLOT(host_, set_view_aux_a)) fn(ctx, view_id_, option_a_);
    if (auto fn = NIMBO_HOST_SLOT(host_, set_view_input_enabled)) fn(ctx, view_id_, 1);
    // A missing exclusive-input or hit-test slot only logs a warning, and init still goes ahead.
    if (auto fn = NIMBO_HOST_SLOT(host_, set_view_input_exclusive))
        fn(ctx, view_id_, input_exclusive_);
    else
        NLOG_WARN("[guide_browser_view] ApplyViewOptions, host lacks set_view_input_exclusive, clicks fall through to game");
    if (auto fn = NIMBO_HOST_SLOT(host_, set_view_hit_test))
        fn(ctx, view_id_, hit_test_mode_, alpha_threshold_);
    else
        NLOG_WARN("[guide_browser_view] ApplyViewOptions, host lacks set_view_hit_test, transparent area will block clicks");
}

bool guide_browser_view::init(const VTOM_HostApi *host, const VTOM_ModuleInitParams *params,
                              CZEP_Proxy_Wrapper *proxy) {
    NIMBO_ASSERT_MAIN_THREAD();
    if (!host_table_valid(host, params)) return false;
    // Resetting first clears anything left from an earlier init, so a second init starts from the
    // defaults.
    reset();
    host_ = host;
    module_id_ = params->module_id;
    parent_pid_ = params->parent_pid;
    int32_t w = 0, h = 0;
    target_size(w, h);
    const int id = host->create_web_view(host->context, u"about:blank", 0, 0, w, h, 0);
    if (id <= 0) {
        NLOG_ERROR("[guide_browser_view] init, create_web_view failed");
        // On failure the instance goes back to its reset state, so every later call returns early
        // on view_id_ == 0.
        reset();
        return false;
    }
    view_id_ = id;
    width_ = w;
    height_ = h;
    window_mode_ = compute_window_mode();
    rect_[0] = 0;
    rect_[1] = 0;
    rect_[2] = w;
    rect_[3] = h;
    visible_ = false;
    surface_width_ = w;
    surface_height_ = h;
    apply_view_options();
    RegisterPageServices();
    // A null proxy is reported with -4 but does not fail init. The 0 report below is still sent,
    // so that case sends both reports.
    if (proxy) {
        proxy->AddListener(this);
    } else {
        NLOG_ERROR("[guide_browser_view] init failed, zep proxy is null..");
        QosReport(6053, 21, {-4});
    }
    // Layout mode 0 from here on makes Move post "nimbo-rect" to the host until SetLayoutMode
    // changes it.
    layout_mode_ = 0;
    NLOG_KEY("[guide_browser_view] on_create, view_id={}", view_id_);
    QosReport(6053, 21, {0});
    NLOG_KEY("[guide_browser_view] init done, view_id={}, size={}x{}, window_mode={}", view_id_, width_, height_,
             window_mode_);
    return true;
}

void guide_browser_view::on_destroy() {
    // The bridge treats the page as lost, since a new page must announce itself again.
    bridge_.MarkPageLost();
    NLOG_KEY("[guide_browser_view] on_destroy");
}

void guide_browser_view::uninit() {
    NIMBO_ASSERT_MAIN_THREAD();
    NLOG_KEY("[guide_browser_view] uninit");
    // The host view is destroyed only if one exists. After a VTOM_VIEW_DESTROYED event view_id_ is
    // already 0, so that view is not destroyed twice.
    if (view_id_ > 0)
        if (auto fn = NIMBO_HOST_SLOT(host_, destroy_web_view)) fn(host_->context, view_id_);
    on_destroy();
    reset();
}

bool guide_browser_view::OnPageMessage(int32_t view_id, std::string_view text) {
    NIMBO_ASSERT_MAIN_THREAD();
    // Messages with empty text, or from any view other than this one, are not handled and return
    // false.
    if (text.empty() || view_id != view_id_ || view_id_ == 0) return false;
    return bridge_.HandlePageMessage(GetViewContext(), text);
}

void guide_browser_view::OnViewEvent(int32_t view_id, int32_t event, int32_t detail) {
    NIMBO_ASSERT_MAIN_THREAD();
    if (view_id_ == 0 || view_id != view_id_) return;
    switch (event) {
        case VTOM_VIEW_READY:
            ready_ = true;
            NLOG_KEY("[guide_browser_view] OnViewEvent, view ready");
            // Once the view is ready its rectangle is synced, but only if size or mode changed
            // since the last sync.
            SyncViewRect(false);
            break;
        case VTOM_VIEW_NAVIGATED:
            if (detail != 0) {
                // A non-zero detail is a failed navigation status; zero clears any pending retry
                // and the retry count.
                schedule_navigate_retry(detail);
            } else {
                retry_count_ = 0;
                retry_due_ms_ = 0;
                NLOG_KEY("[guide_browser_view] OnViewEvent, navigation completed");
            }
            break;
        case VTOM_VIEW_INVALIDATED:
            bridge_.MarkPageLost();
            NLOG_ERROR("[guide_browser_view] OnViewEvent, view invalidated, reason={}", detail);
            break;
        case VTOM_VIEW_DESTROYED:
            NLOG_KEY("[guide_browser_view] OnViewEvent, view destroyed");
            on_destroy();
            // Clearing the id makes Update, Move, Show and the other view calls no-ops until init
            // runs again.
            view_id_ = 0;
            visible_ = false;
            ready_ = false;
            break;
        default: break;
    }
}

void guide_browser_view::schedule_navigate_retry(int32_t status) {
    constexpr int32_t kMaxRetries = 3;
    constexpr uint64_t kRetryDelayMs = 5000;
    // Three retries are allowed, 5000 ms apart. The fourth failure gives up and logs "4 times".
    if (retry_count_ < kMaxRetries) {
        ++retry_count_;
        // Due on the clock Update compares with: the tick time (the host's now_ms may be absent).
        retry_due_ms_ = nimbo::timers::LastTickTime() + kRetryDelayMs;
        NLOG_WARN("[guide_browser_view] ScheduleNavigateRetry, navigation failed (status={}), retry {}/{} in {}ms", status,
                  retry_count_, kMaxRetries, kRetryDelayMs);
    } else {
        NLOG_ERROR("[guide_browser_view] ScheduleNavigateRetry, navigation failed {} times, giving up (last status={})",
                   retry_count_ + 1, status);
    }
}

void guide_browser_view::Update(uint64_t now_ms) {
    NIMBO_ASSERT_MAIN_THREAD();
    if (!host_ || view_id_ == 0) return;
    ++ticks_;
    // A due time of 0 means no retry is pending; it is cleared before navigating so each failure
    // schedules at most one retry.
    if (retry_due_ms_ != 0 && now_ms >= retry_due_ms_) {
        retry_due_ms_ = 0;
        if (auto nav = NIMBO_HOST_SLOT(host_, navigate)) nav(host_->context, view_id_, url_.c_str());
        NLOG_KEY("[guide_browser_view] update, navigate retry issued");
    }
    // The first tick always syncs. After that, a sync at now=1000 is followed by none at 1200 and
    // another at 1300. If now_ms falls below last_sync_ms_, the unsigned difference wraps to a
    // large value and a sync runs.
    if (last_sync_ms_ == 0 || now_ms - last_sync_ms_ >= 300) {
        last_sync_ms_ = now_ms;
        SyncViewRect(false);
    }
}

void guide_browser_view::Move(int32_t left, int32_t top, int32_t right, int32_t bottom) {
    NIMBO_ASSERT_MAIN_THREAD();
    if (!host_ || view_id_ == 0) {
        NLOG_ERROR("[guide_browser_view] move failed, view is not created..");
        return;
    }
    const int32_t raw_l = left, raw_t = top, raw_r = right, raw_b = bottom;
    // Keep the rectangle inside the surface, one axis at a time; one wider than the surface is
    // aligned to its start. Arithmetic in 64 bits: page-supplied values may be extreme.
    auto clamp_axis = [](int32_t &lo, int32_t &hi, int32_t extent) {
        int64_t a = lo, b = hi;
        // Example with extent 1920: -100..700 fits and shifts to 0..800, and 1500..2300 shifts
        // back to 1120..1920. A span wider than 1920, such as 100..2200, moves to 0..2100; one
        // already starting at or below 0 stays as it is.
        if (b - a <= extent) {
            if (a < 0) {
                b -= a;
                a = 0;
            }
            if (b > extent) {
                a -= b - extent;
                b = extent;
            }
        } else if (a > 0) {
            b -= a;
            a = 0;
        }
        lo = static_cast<int32_t>(std::clamp<int64_t>(a, INT32_MIN, INT32_MAX));
        hi = static_cast<int32_t>(std::clamp<int64_t>(b, INT32_MIN, INT32_MAX));
    };
    // Until a surface size is known, the page's rectangle is used unclamped.
    if (surface_width_ > 0 && surface_height_ > 0) {
        clamp_axis(left, right, surface_width_);
        clamp_axis(top, bottom, surface_height_);
    }
    NLOG_TRACE("[guide_browser_view] move to left:{}, top:{}, right:{}, bottom:{} (raw l:{},t:{},r:{},b:{})", left, top,
               right, bottom, raw_l, raw_t, raw_r, raw_b);
    // The width and height are worked out in 64 bits and saturated, so extreme corners cannot
    // overflow an int32.
    const int32_t w = static_cast<int32_t>(std::clamp<int64_t>(int64_t{right} - left, INT32_MIN, INT32_MAX));
    const int32_t h = static_cast<int32_t>(std::clamp<int64_t>(int64_t{bottom} - top, INT32_MIN, INT32_MAX));
    if (auto fn = NIMBO_HOST_SLOT(host_, set_view_rect)) fn(host_->context, view_id_, left, top, w, h);
    // rect_ keeps the corners, while width_ and height_ keep the size the host was given.
    rect_[0] = left;
    rect_[1] = top;
    rect_[2] = right;
    rect_[3] = bottom;
    width_ = w;
    height_ = h;
    if (layout_mode_ == 0)
        if (auto fn = NIMBO_HOST_SLOT(host_, post_host_message)) {
            const std::string msg = fmt::format(
                "{{\"type\":\"nimbo-rect\",\"view_id\":{},\"x\":{},\"y\":{},\"width\":{},\"height\":{},\"window_mode\":{}}}",
                view_id_, left, top, w, h, window_mode_);
            fn(host_->context, msg.c_str());
        }
}

void guide_browser_view::SyncViewRect(bool force) {
    NIMBO_ASSERT_MAIN_THREAD();
    if (!host_ || view_id_ == 0) return;
    int32_t w = 0, h = 0;
    target_size(w, h);
    const int32_t m = compute_window_mode();
    const bool changed = w != width_ || h != height_;
    // Nothing happens unless forced or the size or mode changed. A change of mode alone updates
    // window_mode_ and notifies the listener without moving the view.
    if (!force && !changed && m == window_mode_) return;
    window_mode_ = m;
    if (force || changed) {
        surface_width_ = w;
        surface_height_ = h;
        if (rect_[0] < 0 || rect_[1] < 0 || rect_[2] > w || rect_[3] > h) Move(rect_[0], rect_[1], rect_[2], rect_[3]);
        // After a size change, the view ends up covering the whole surface from (0,0).
        Move(0, 0, w, h);
    }
    NLOG_KEY("[guide_browser_view] SyncViewRect, {}x{}, window_mode={}", w, h, m);
    // The listener hears the new size and mode after the view has been placed.
    if (resize_listener_) resize_listener_(w, h, m);
}

void guide_browser_view::Show(bool visible) {
    NIMBO_ASSERT_MAIN_THREAD();
    if (!host_ || view_id_ == 0) {
        NLOG_ERROR("[guide_browser_view] show failed, view is not created");
        return;
    }
    if (auto fn = NIMBO_HOST_SLOT(host_, set_view_visible)) fn(host_->context, view_id_, visible ? 1u : 0u);
    visible_ = visible;
    NLOG_KEY("[guide_browser_view] show({})", visible);
}

void guide_browser_view::SetInputEnabled(bool enabled) {
    NIMBO_ASSERT_MAIN_THREAD();
    if (!host_ || view_id_ == 0) return;
    if (auto fn = NIMBO_HOST_SLOT(host_, set_view_input_enabled)) fn(host_->context, view_id_, enabled ? 1u : 0u);
    NLOG_KEY("[guide_browser_view] SetInputEnabled({})", enabled);
}

bool guide_browser_view::SetUrl(const std::u16string &url) {
    NIMBO_ASSERT_MAIN_THREAD();
    NLOG_KEY("[guide_browser_view]SetUrl:{}", nimbo::platform::utf16_to_utf8(url));
    // A URL equal to the current one succeeds without navigating, even before init. Since url_
    // starts as about:blank, asking for about:blank does nothing.
    if (url == url_) return true;
    auto nav = NIMBO_HOST_SLOT(host_, navigate);
    if (!host_ || view_id_ == 0 || !nav) {
        NLOG_ERROR("[guide_browser_view] SetUrl, view is not ready");
        return false;
    }
    // A new navigation starts its retry budget from zero and drops any pending retry, and the page
    // counts as not ready until VTOM_VIEW_READY arrives.
    retry_count_ = 0;
    retry_due_ms_ = 0;
    ready_ = false;
    bridge_.MarkPageLost();
    if (url.empty()) {
        NLOG_KEY("[guide_browser_view] SetUrl, target_url is empty");
        url_ = u"about:blank";
    } else {
        url_ = url;
    }
    nav(host_->context, view_id_, url_.c_str());
    return true;
}

void guide_browser_view::Reload() {
    NIMBO_ASSERT_MAIN_THREAD();
    auto nav = NIMBO_HOST_SLOT(host_, navigate);
    if (!host_ || view_id_ == 0 || !nav) return;
    // A reload resets the retry state the same way SetUrl does, then navigates to the current
    // url_.
    retry_count_ = 0;
    retry_due_ms_ = 0;
    ready_ = false;
    bridge_.MarkPageLost();
    nav(host_->context, view_id_, url_.c_str());
    NLOG_KEY("[guide_browser_view] Reload, {}", nimbo::platform::utf16_to_utf8(url_));
}

void guide_browser_view::PostRawToPage(const std::string &text) {
    NIMBO_ASSERT_MAIN_THREAD();
    if (!host_ || view_id_ == 0) return;
    if (auto fn = NIMBO_HOST_SLOT(host_, post_page_message)) fn(host_->context, view_id_, text.c_str());
}

reder::bridge::ViewContext guide_browser_view::GetViewContext() const {
    // The context is a value snapshot, so later changes to this view do not alter a context
    // already handed to the bridge.
    reder::bridge::ViewContext c;
    c.host = host_;
    c.module_id = module_id_;
    c.view_id = view_id_;
    c.width = width_;
    c.height = height_;
    c.ticks = ticks_;
    c.ready = ready_;
    return c;
}

std::string guide_browser_view::StatusFields() const {
    int sw = 0, sh = 0;
    bool surface_ok = false;
    if (auto fn = NIMBO_HOST_SLOT(host_, get_surface_size)) surface_ok = fn(host_->context, &sw, &sh) != 0;
    // The surface reads as 0x0 when the host slot is absent or reports failure.
    if (!surface_ok) sw = sh = 0;
    const bool can_exclusive = NIMBO_HOST_SLOT(host_, set_view_input_exclusive) != nullptr;
    const bool can_hit_test = NIMBO_HOST_SLOT(host_, set_view_hit_test) != nullptr;
    return fmt::format(
        "\"view_id\":{},\"width\":{},\"height\":{},\"window_mode\":{},\"visible\":{},\"ticks\":{},\"ready\":{},"
        "\"surface_ok\":{},\"surface_width\":{},\"surface_height\":{},\"can_exclusive\":{},\"can_hit_test\":{},"
        "\"input_exclusive\":{},\"hit_test_mode\":{},\"alpha_threshold\":{},\"page_ready\":{},\"page_messages\":{},"
        "\"heartbeat_seq\":{}",
        view_id_, width_, height_, window_mode_, visible_ ? 1 : 0, ticks_, ready_ ? 1 : 0, surface_ok ? 1 : 0, sw, sh,
        can_exclusive ? 1 : 0, can_hit_test ? 1 : 0, input_exclusive_, hit_test_mode_, alpha_threshold_,
        bridge_.page_ready() ? 1 : 0, bridge_.page_messages(), bridge_.heartbeat_seq());
}

// Page services of the browser view.
void guide_browser_view::RegisterPageServices() {
    reder::bridge::RegisterTypedService<Srv_InGame_GetLoginTicket>(bridge_, [](Srv_InGame_GetLoginTicket &m) {
        NLOG_KEY("[guide_browser_view] OnGetLoginTicket");
        // Each service fills in the message it receives, and that filled message is the page's
        // reply.
        m.ticket = LoginSession::instance().GetTicket();
    });
    reder::bridge::RegisterTypedService<Srv_InGame_WebLog>(bridge_, [](Srv_InGame_WebLog &m) { OnWebLog(m.log); });
    reder::bridge::RegisterTypedService<Srv_InGame_GetZoneVersion>(bridge_, [](Srv_InGame_GetZoneVersion &m) {
        NLOG_KEY("[guide_browser_view] OnGetZoneVersion");
        const auto &session = LoginSession::instance();
        m.zone = session.GetZone();
        m.version = session.GetGameVersion();
        m.account_id = session.GetUserId();
    });
}

// The helper sent a login ticket: the page hears it.
void guide_browser_view::OnRecvLoginTicket(const std::string &ticket) {
    NIMBO_ASSERT_MAIN_THREAD();
    NCONSOLE("guide_browser_view", "发送ticket给web：%s", ticket.c_str());
    Msg_InGame_NoticeLoginTicket msg;
    msg.ticket = ticket;
    // The ticket goes to the page through the bridge, tagged with the current view context.
    reder::bridge::BroadcastMessage(bridge_, GetViewContext(), msg);
}

// The helper sent the login data: kept in the login session store.
void guide_browser_view::OnLoginData(const std::string &game_version, int zone, const std::string &user_id) {
    NIMBO_ASSERT_MAIN_THREAD();
    NCONSOLE("guide_browser_view", "获取区服版本信息：版本：%s，区服：%d，账号：%s", game_version.c_str(), zone,
             user_id.c_str());
    auto &session = LoginSession::instance();
    session.SetGameVersion(game_version);
    // The zone is stored as decimal text, so 3 becomes "3", which is what GetZoneVersion returns
    // to the page.
    session.SetZone(std::to_string(zone));
    session.SetUserId(user_id);
}

// A page's log line: logged whole up to 512 bytes, else its first 512 bytes with the total size;
// control characters escaped, so that one line of the page is one record. The reply echoes the
// request.
void guide_browser_view::OnWebLog(const std::string &log) {
    constexpr size_t kMaxBytes = 512;
    using nimbo::diag::EscapeLogText;
    // Only the log record is escaped; the console gets the raw text, or the raw first 512 bytes.
    if (log.size() <= kMaxBytes) {
        NLOG_KEY("[guide_browser_view] OnWebLog: {}", EscapeLogText(log));
        NCONSOLE("guide_browser_view", "收到Web日志：%s", log.c_str());
        return;
    }
    // A 600-byte line logs its first 512 bytes with total_bytes=600.
    const std::string head = log.substr(0, kMaxBytes);
    NLOG_KEY("[guide_browser_view] OnWebLog: {} (truncated, total_bytes={})", EscapeLogText(head), log.size());
    NCONSOLE("guide_browser_view", "收到Web日志（已截断，total_bytes=%zu）：%s", log.size(), head.c_str());
}
