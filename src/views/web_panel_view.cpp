#include "views/web_panel_view.h"

#include <fmt/format.h>

#include "bridge/page_messages.h"
#include "bridge/page_services.h"
#include "base/host_slots.h"
#include "base/log.h"
#include "base/main_thread_check.h"
#include "platform/text.h"

namespace {

// The address's scheme is one a popup must not open: a local file, script run in the popup, or
// a document carried in the address itself. Compared as a browser reads an address: leading
// control characters and spaces skipped, tabs and line breaks inside ignored, any letter case.
bool RefusedPopupScheme(std::string_view url) {
    size_t i = 0;
    while (i < url.size() && static_cast<unsigned char>(url[i]) <= 0x20) ++i;
    std::string scheme;
    for (; i < url.size() && url[i] != ':'; ++i) {
        const char c = url[i];
        if (c == '\t' || c == '\n' || c == '\r') continue;
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
              c == '.'))
            return false;  // no scheme: a relative address
        if (scheme.size() >= 16) return false;
        scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    if (i == url.size()) return false;
    return scheme == "file" || scheme == "javascript" || scheme == "data";
}

}  // namespace

void web_panel_view::reset() {
    host_ = nullptr;
    module_id_ = 0;
    bridge_ = nullptr;
    content_view_ = 0;
    visible_ = false;
    content_ready_ = false;
}

bool web_panel_view::Init(const VTOM_HostApi *host, const VTOM_ModuleInitParams *params,
                          reder::bridge::PageBridge *bridge) {
    NIMBO_ASSERT_MAIN_THREAD();
    if (!host || !params || !bridge || host->version != VTOM_HOST_API_VERSION) {
        NLOG_ERROR("[web_panel_view] Init, invalid argument or ABI mismatch");
        return false;
    }
    reset();
    host_ = host;
    module_id_ = params->module_id;
    bridge_ = bridge;
    // The panel is a member of the orchestrator beside the browser view, and Uninit resets the
    // bridge after the panel: the bridge never calls a panel that is gone, so `this` is captured.
    reder::bridge::RegisterTypedService<Srv_InGame_OpenWebPanel>(*bridge, [this](Srv_InGame_OpenWebPanel &m) {
        m.ok = OnOpenWebPanel(m.url, m.title, m.x, m.y, m.width, m.height) ? 1 : 0;
    });
    reder::bridge::RegisterTypedService<Srv_InGame_ClosePanel>(*bridge, [this](Srv_InGame_ClosePanel &m) {
        m.ok = OnClosePanel() ? 1 : 0;
    });
    if (!NIMBO_HOST_SLOT(host, open_web_popup) || !NIMBO_HOST_SLOT(host, close_web_popup))
        NLOG_WARN("[web_panel_view] host lacks managed web popup API; panel disabled");
    NLOG_KEY("[web_panel_view] Init done, module_id={}", module_id_);
    return true;
}

bool web_panel_view::OnOpenWebPanel(std::string_view url_utf8, std::string_view title, int32_t x, int32_t y,
                                    int32_t width, int32_t height) {
    NIMBO_ASSERT_MAIN_THREAD();
    if (url_utf8.empty()) {
        NLOG_ERROR("[web_panel_view] OnOpenWebPanel, empty url");
        return false;
    }
    using nimbo::diag::EscapeLogText;
    if (RefusedPopupScheme(url_utf8)) {
        NLOG_WARN("[web_panel_view] OnOpenWebPanel, refused scheme, url={}", EscapeLogText(url_utf8.substr(0, 256)));
        return false;
    }
    NLOG_KEY("[web_panel_view] OnOpenWebPanel, url={}, title={}, rect=({},{},{},{})", EscapeLogText(url_utf8),
             EscapeLogText(title), x, y, width, height);
    return open_popup(nimbo::platform::utf8_to_utf16(url_utf8), std::string(title), x, y, width, height);
}

bool web_panel_view::open_popup(const std::u16string &url, const std::string &title, int32_t x, int32_t y, int32_t w,
                                int32_t h) {
    auto open = NIMBO_HOST_SLOT(host_, open_web_popup);
    if (!open) return false;
    int r = open(host_->context, content_view_, url.c_str(), title.c_str(), x, y, w, h);
    if (r <= 0 && content_view_ > 0) {
        content_view_ = 0;  // the host refused a stale id: once more with a new popup
        r = open(host_->context, 0, url.c_str(), title.c_str(), x, y, w, h);
    }
    if (r > 0) {
        content_view_ = r;
        visible_ = true;
        content_ready_ = false;
        NLOG_KEY("[web_panel_view] popup opened, content_view={}", content_view_);
        return true;
    }
    // Nothing is open now: a panel reported visible here could never be closed.
    visible_ = false;
    content_ready_ = false;
    NLOG_ERROR("[web_panel_view] open_web_popup failed, existing_view={}", content_view_);
    return false;
}

bool web_panel_view::OnClosePanel() {
    NIMBO_ASSERT_MAIN_THREAD();
    auto close = NIMBO_HOST_SLOT(host_, close_web_popup);
    if (close && content_view_ > 0 && visible_) {
        close(host_->context, content_view_);
        visible_ = false;
        content_ready_ = false;
        NLOG_KEY("[web_panel_view] popup closed, content_view={}", content_view_);
    }
    return true;
}

void web_panel_view::OnViewEvent(int32_t view_id, int32_t event, int32_t detail) {
    NIMBO_ASSERT_MAIN_THREAD();
    if (content_view_ <= 0 || view_id != content_view_) return;
    switch (event) {
        case VTOM_VIEW_NAVIGATED: content_ready_ = visible_ && detail == 0; break;
        case VTOM_VIEW_INVALIDATED: content_ready_ = false; break;
        case VTOM_VIEW_DESTROYED:
            content_view_ = 0;
            visible_ = false;
            content_ready_ = false;
            break;
        case VTOM_VIEW_CLOSED_BY_USER:
            visible_ = false;
            content_ready_ = false;
            NLOG_KEY("[web_panel_view] popup closed by user, content_view={}", content_view_);
            break;
        default: break;
    }
}

void web_panel_view::Uninit() {
    NIMBO_ASSERT_MAIN_THREAD();
    if (content_view_ > 0)
        if (auto fn = NIMBO_HOST_SLOT(host_, destroy_web_view)) fn(host_->context, content_view_);
    reset();
}

std::string web_panel_view::StatusFields() const {
    return fmt::format(
        "\"panel_chrome_view\":0,\"panel_content_view\":{},\"panel_visible\":{},\"panel_content_ready\":{},"
        "\"panel_dragging\":0,\"panel_host_managed\":1",
        content_view_, visible_ ? 1 : 0, content_ready_ ? 1 : 0);
}
