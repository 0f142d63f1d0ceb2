/*
 * Drives browser pages through the DevTools protocol client held in chrome_, mapping each integer
 * view id to a target and the session attached to it. DevTools events arrive on the client's I/O
 * thread in on_event, which turns page messages, finished or failed loads and crashes into entries
 * of input_, while page exceptions and console errors go to errors_. deliver then hands queued
 * entries to the module on the caller's thread, outside the lock. Pages talk to the host through
 * window.nimbo, which transport_script installs on every new document before the page's own code
 * runs. mu_ guards views_, input_ and errors_.
 */
#include "browser_views.h"

#include <openssl/evp.h>

#include <chrono>
#include <fstream>

#include "nimbo/vtom_host_api.h"

namespace nimbo::sim {
namespace {

// Encodes text as a JSON string literal, which is also a valid JavaScript string literal, for
// embedding in an evaluated expression. Example: a"b becomes "a\"b". emitUTF8 keeps non-ASCII
// characters as they are instead of escaping them.
std::string js_string(const std::string &text) {
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    w["emitUTF8"] = true;
    return Json::writeString(w, Json::Value(text));
}

Json::Value obj() { return Json::Value(Json::objectValue); }

// Input whose length is not a multiple of 4 is rejected. Empty input yields an empty result and
// true.
bool decode_base64(const std::string &in, std::vector<unsigned char> &out) {
    if (in.size() % 4 != 0) return false;
    out.resize(in.size() / 4 * 3);
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char *>(in.data()), static_cast<int>(in.size()));
    if (n < 0) return false;
    size_t len = static_cast<size_t>(n);
    // EVP_DecodeBlock counts padding as zero bytes, so one byte is dropped per trailing '='.
    // Example: 8 characters ending in "==" decode to 6 bytes, trimmed to 4.
    if (!in.empty() && in.back() == '=') --len;
    if (in.size() > 1 && in[in.size() - 2] == '=') --len;
    out.resize(len);
    return true;
}

}  // namespace

const std::string &browser_views::transport_script() {
    // Built once and reused. In the script, an existing window.nimbo with postMessage stops a
    // second install. The binding function is captured and then deleted from window, so the page
    // reaches it only through nimbo.postMessage. Host texts that arrive before onmessage is set
    // are queued in waiting and handed over, in order, once a function is assigned. Each delivery
    // also fires a 'nimbo-message' event. window.nimbo is frozen and cannot be reconfigured.
    static const std::string script = std::string(R"JS((function () {
  'use strict';
  if (window.nimbo && window.nimbo.postMessage) return;
  var post = window[')JS") + kBindingName + R"JS('];
  try { delete window[')JS" + kBindingName + R"JS(']; } catch (e) {}
  var handler = null, waiting = [];
  function hand(text) {
    try { window.dispatchEvent(new MessageEvent('nimbo-message', { data: text })); } catch (e) {}
    if (handler) handler(text);
  }
  var api = {
    postMessage: function (text) { post(String(text)); },
    get onmessage() { return handler; },
    set onmessage(fn) {
      handler = typeof fn === 'function' ? fn : null;
      while (handler && waiting.length) hand(waiting.shift());
    }
  };
  Object.defineProperty(api, '__fromHost', {
    value: function (text) { if (handler) hand(text); else waiting.push(text); }
  });
  Object.defineProperty(window, 'nimbo', { value: Object.freeze(api), configurable: false, writable: false });
})();)JS";
    return script;
}

std::unique_ptr<browser_views> browser_views::start(const chromium_options &opt, std::string *error) {
    std::unique_ptr<browser_views> b(new browser_views());
    browser_views *self = b.get();
    // Events reach on_event through a raw pointer to the new object. The destructor's shutdown
    // stops chrome_ first, so no callback runs after the views are cleared.
    if (!b->chrome_.start(
            opt, [self](const std::string &m, const std::string &s, const Json::Value &p) { self->on_event(m, s, p); }, error))
        return nullptr;
    return b;
}

browser_views::~browser_views() { shutdown(); }

void browser_views::shutdown() {
    // Views and queued input are cleared after the stop, so no event can refill them afterwards.
    chrome_.stop();  // joins the DevTools I/O thread: no event arrives after this
    std::lock_guard lk(mu_);
    views_.clear();
    input_.clear();
}

void browser_views::queue(input in) {
    {
        std::lock_guard lk(mu_);
        input_.push_back(std::move(in));
    }
    input_added_.notify_all();
}

// Does not lock: the caller must hold mu_. Returns 0 for an unknown session, so on_event treats id
// 0 as no view.
int browser_views::view_of_session(const std::string &session) const {
    for (const auto &[id, v] : views_)
        if (v.session_id == session) return id;
    return 0;
}

std::string browser_views::session_of(int view_id) const {
    std::lock_guard lk(mu_);
    auto it = views_.find(view_id);
    return it == views_.end() ? std::string() : it->second.session_id;
}

void browser_views::on_event(const std::string &method, const std::string &session, const Json::Value &params) {
    // Events without a session come from the browser rather than a page and are ignored.
    if (session.empty()) return;
    std::unique_lock lk(mu_);
    const int id = view_of_session(session);
    if (id == 0) return;
    view &v = views_[id];
    if (method == "Runtime.bindingCalled") {
        if (params["name"].asString() != kBindingName) return;
        // The page's postMessage text becomes a non-event input carrying the binding payload.
        input_.push_back({id, false, params["payload"].asString(), 0, 0});
    } else if (method == "Page.loadEventFired") {
        // Only loads started by start_navigation are reported, so other loads, such as the initial
        // about:blank, produce no VTOM_VIEW_NAVIGATED.
        if (!v.navigating) return;
        v.navigating = false;
        input_.push_back({id, true, {}, VTOM_VIEW_NAVIGATED, 0});
    } else if (method == "Inspector.targetCrashed") {
        // Clearing navigating keeps a late Page.navigate error answer from adding a second event
        // for the crashed view.
        v.navigating = false;
        input_.push_back({id, true, {}, VTOM_VIEW_INVALIDATED, kRendererCrashedDetail});
    } else if (method == "Runtime.exceptionThrown") {
        const Json::Value &d = params["exceptionDetails"];
        std::string text = d["exception"]["description"].asString();
        // Falls back to the short exception text when the exception has no description.
        if (text.empty()) text = d["text"].asString();
        errors_.push_back("view " + std::to_string(id) + ": " + text);
        return;
    } else if (method == "Runtime.consoleAPICalled") {
        if (params["type"].asString() != "error") return;
        std::string text;
        // Joins the string values of the console.error arguments with spaces. Non-string arguments
        // add empty text.
        for (const auto &a : params["args"]) text += (text.empty() ? "" : " ") + a["value"].asString();
        errors_.push_back("view " + std::to_string(id) + ": console.error " + text);
        return;
    } else {
        return;
    }
    // Only the branches that queued input reach here. The notify happens after unlocking, as in
    // queue.
    lk.unlock();
    input_added_.notify_all();
}

bool browser_views::open_page(int view_id, const std::string &url, int width, int height, bool popup,
                              const std::string &title) {
    auto &c = chrome_.client();
    Json::Value p = obj();
    p["url"] = "about:blank";
    // A zero or negative size falls back to 1280 by 720.
    p["width"] = width > 0 ? width : 1280;
    p["height"] = height > 0 ? height : 720;
    p["newWindow"] = true;  // a window of the view's size
    p["background"] = true;
    std::string err;
    const auto failed = [&](const std::string &what) {
        std::lock_guard lk(mu_);
        errors_.push_back("view " + std::to_string(view_id) + ": host: " + what + " failed: " + err);
        return false;
    };
    // The target starts at about:blank so that the binding and startup script can be installed
    // before the real page's first document loads.
    auto target = c.call("Target.createTarget", p, "", 10000, &err);
    if (!target) return failed("Target.createTarget");
    const std::string target_id = (*target)["targetId"].asString();
    Json::Value a = obj();
    a["targetId"] = target_id;
    a["flatten"] = true;
    // flatten makes the session id usable as a routing key for later commands on the same
    // connection.
    auto attached = c.call("Target.attachToTarget", a, "", 10000, &err);
    if (!attached) return failed("Target.attachToTarget");
    const std::string session = (*attached)["sessionId"].asString();
    {
        std::lock_guard lk(mu_);
        view &v = views_[view_id];
        // Reopening an existing id resets every field, including the post count and the navigating
        // flag.
        v = view{};
        v.target_id = target_id;
        v.session_id = session;
        v.width = p["width"].asInt();
        v.height = p["height"].asInt();
        v.popup = popup;
        v.title = title;
        v.url = "about:blank";
        v.visible = popup;  // a popup shows when it opens; the assistant view starts hidden
    }
    Json::Value binding = obj();
    binding["name"] = kBindingName;
    Json::Value script = obj();
    script["source"] = transport_script();
    Json::Value metrics = obj();
    metrics["width"] = p["width"];
    metrics["height"] = p["height"];
    metrics["deviceScaleFactor"] = 1;
    metrics["mobile"] = false;
    // The page's own background shows through where it draws nothing, as over the game.
    Json::Value bg = obj();
    bg["color"]["r"] = 0;
    bg["color"]["g"] = 0;
    bg["color"]["b"] = 0;
    bg["color"]["a"] = 0;
    // The order matters: the Page and Runtime domains must be enabled before their events arrive,
    // and the binding and script must exist before navigation. Each call waits up to 10 seconds,
    // and the first failure stops the setup.
    for (const auto &[method, params] : std::vector<std::pair<std::string, Json::Value>>{
             {"Page.enable", obj()},
             {"Runtime.enable", obj()},
             {"Inspector.enable", obj()},
             {"Runtime.addBinding", binding},
             {"Page.addScriptToEvaluateOnNewDocument", script},
             {"Emulation.setDeviceMetricsOverride", metrics},
             {"Emulation.setDefaultBackgroundColorOverride", bg}}) {
        if (!c.call(method, params, session, 10000, &err)) return failed(method);
    }
    // about:blank is already loaded, so no navigation (and no VTOM_VIEW_NAVIGATED) follows for it.
    if (!url.empty() && url != "about:blank") start_navigation(view_id, session, url);
    return true;
}

void browser_views::start_navigation(int view_id, const std::string &session, const std::string &url) {
    {
        std::lock_guard lk(mu_);
        auto it = views_.find(view_id);
        if (it == views_.end()) return;
        // Set before the command is sent, so the load event that ends this navigation is
        // recognised in on_event.
        it->second.navigating = true;
        it->second.url = url;
    }
    Json::Value p = obj();
    p["url"] = url;
    // A navigation that fails (no server, a refused address) answers with errorText; it ends there.
    chrome_.client().send("Page.navigate", p, session, [this, view_id](const Json::Value &answer) {
        // Success needs no action here, because Page.loadEventFired reports it. Only a protocol
        // error or a non-empty errorText is handled.
        const bool failed = answer.isMember("error") || !answer["result"]["errorText"].asString().empty();
        if (!failed) return;
        {
            std::lock_guard lk(mu_);
            auto it = views_.find(view_id);
            // Reported only while still navigating, so a load or crash that already ended the
            // navigation prevents a duplicate event.
            if (it == views_.end() || !it->second.navigating) return;
            it->second.navigating = false;
            input_.push_back({view_id, true, {}, VTOM_VIEW_NAVIGATED, kNavigationFailedDetail});
        }
        input_added_.notify_all();
    });
}

void browser_views::create_view(int view_id, const std::string &url, int, int, int width, int height) {
    // The position arguments are ignored. Without an open DevTools connection nothing happens and
    // no READY is queued.
    if (!chrome_.client().open()) return;
    if (open_page(view_id, url, width, height, false, ""))
        queue({view_id, true, {}, VTOM_VIEW_READY, 0});
}

void browser_views::destroy_view(int view_id) {
    std::string target;
    {
        std::lock_guard lk(mu_);
        auto it = views_.find(view_id);
        if (it == views_.end()) return;
        target = it->second.target_id;
        // The view is erased before the target closes, so events still arriving from its session
        // are dropped by on_event.
        views_.erase(it);
    }
    Json::Value p = obj();
    p["targetId"] = target;
    chrome_.client().send("Target.closeTarget", p);
}

void browser_views::set_rect(int view_id, int, int, int width, int height) {
    // The position is ignored, and a non-positive size leaves the view unchanged.
    if (width <= 0 || height <= 0) return;
    std::string session;
    {
        std::lock_guard lk(mu_);
        auto it = views_.find(view_id);
        if (it == views_.end()) return;
        it->second.width = width;
        it->second.height = height;
        session = it->second.session_id;
    }
    Json::Value m = obj();
    m["width"] = width;
    m["height"] = height;
    m["deviceScaleFactor"] = 1;
    m["mobile"] = false;
    // Sent without waiting for an answer, so a failure is not reported.
    chrome_.client().send("Emulation.setDeviceMetricsOverride", m, session);
}

void browser_views::set_visible(int view_id, bool visible) {
    std::lock_guard lk(mu_);
    auto it = views_.find(view_id);
    if (it != views_.end()) it->second.visible = visible;
}

void browser_views::navigate(int view_id, const std::string &url) {
    const std::string session = session_of(view_id);
    if (!session.empty()) start_navigation(view_id, session, url);
}

void browser_views::post_to_page(int view_id, const std::string &text) {
    std::string session;
    {
        std::lock_guard lk(mu_);
        auto it = views_.find(view_id);
        if (it == views_.end()) return;
        // Counted even if the page has no window.nimbo, in which case the guarded expression does
        // nothing.
        ++it->second.posts;
        session = it->second.session_id;
    }
    Json::Value p = obj();
    p["expression"] = "window.nimbo && window.nimbo.__fromHost(" + js_string(text) + ")";
    p["returnByValue"] = false;
    chrome_.client().send("Runtime.evaluate", p, session);
}

void browser_views::open_popup(int view_id, const std::string &url, const std::string &title, int, int, int width,
                               int height) {
    if (!chrome_.client().open()) return;
    // With no session for the id yet, the popup opens as a new visible page. Otherwise the
    // existing view is reused, resized and navigated.
    const std::string session = session_of(view_id);
    if (session.empty()) {
        open_page(view_id, url, width, height, true, title);
        return;
    }
    {
        std::lock_guard lk(mu_);
        views_[view_id].visible = true;
        views_[view_id].title = title;
    }
    set_rect(view_id, 0, 0, width, height);
    start_navigation(view_id, session, url);
}

void browser_views::close_popup(int view_id) { set_visible(view_id, false); }

size_t browser_views::deliver(module_driver &mod, size_t max) {
    std::deque<input> batch;
    {
        std::lock_guard lk(mu_);
        // Takes at most max entries under the lock and calls the module after releasing it, so
        // module callbacks can call back into this object without deadlocking on mu_. Example:
        // with 5 queued and max 2, two are delivered and three remain.
        if (max >= input_.size()) {
            batch.swap(input_);
        } else {
            for (size_t i = 0; i < max; ++i) {
                batch.push_back(std::move(input_.front()));
                input_.pop_front();
            }
        }
    }
    for (const auto &in : batch) {
        if (in.is_event) mod.view_event(in.view_id, in.event, in.detail);
        else mod.page_message(in.view_id, in.text);
    }
    return batch.size();
}

bool browser_views::wait_for_input(uint32_t timeout_ms) {
    std::unique_lock lk(mu_);
    // Returns true at once if input is already queued, and false only when the timeout passes with
    // the queue still empty.
    return input_added_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return !input_.empty(); });
}

size_t browser_views::queued() const {
    std::lock_guard lk(mu_);
    return input_.size();
}

std::optional<Json::Value> browser_views::evaluate(int view_id, const std::string &expression, uint32_t timeout_ms) {
    const std::string session = session_of(view_id);
    if (session.empty()) return std::nullopt;
    Json::Value p = obj();
    p["expression"] = expression;
    p["returnByValue"] = true;
    p["awaitPromise"] = true;
    // awaitPromise lets the expression return a promise, whose resolved value is returned. No
    // session, a failed or timed-out call, or a thrown exception all give nullopt.
    auto r = chrome_.client().call("Runtime.evaluate", p, session, timeout_ms);
    if (!r || r->isMember("exceptionDetails")) return std::nullopt;
    return (*r)["result"]["value"];
}

bool browser_views::screenshot(int view_id, std::vector<unsigned char> &png, std::string *error, const clip_rect *clip) {
    const std::string session = session_of(view_id);
    if (session.empty()) {
        if (error) *error = "no such view";
        return false;
    }
    Json::Value p = obj();
    p["format"] = "png";
    if (clip) {
        p["clip"]["x"] = clip->x;
        p["clip"]["y"] = clip->y;
        p["clip"]["width"] = clip->width;
        p["clip"]["height"] = clip->height;
        p["clip"]["scale"] = clip->scale;
    }
    // Without clip the capture covers the view's emulated size. The call waits up to 30 seconds.
    auto r = chrome_.client().call("Page.captureScreenshot", p, session, 30000, error);
    if (!r) return false;
    if (!decode_base64((*r)["data"].asString(), png)) {
        if (error) *error = "bad base64";
        return false;
    }
    return true;
}

bool browser_views::save_screenshot(int view_id, const std::string &path, std::string *error, const clip_rect *clip) {
    std::vector<unsigned char> png;
    if (!screenshot(view_id, png, error, clip)) return false;
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char *>(png.data()), static_cast<std::streamsize>(png.size()));
    // The stream is checked once, after the write, so either an open or a write failure ends here.
    if (!f) {
        if (error) *error = "cannot write " + path;
        return false;
    }
    return true;
}

bool browser_views::add_startup_script(int view_id, const std::string &source) {
    const std::string session = session_of(view_id);
    if (session.empty()) return false;
    Json::Value p = obj();
    p["source"] = source;
    // Waits for the answer, and the script only affects documents loaded after it was added.
    return chrome_.client().call("Page.addScriptToEvaluateOnNewDocument", p, session).has_value();
}

bool browser_views::crash(int view_id) {
    const std::string session = session_of(view_id);
    // true only means the command was sent. The crash itself arrives later as
    // Inspector.targetCrashed and is queued as VTOM_VIEW_INVALIDATED.
    return !session.empty() && chrome_.client().send("Page.crash", obj(), session);
}

// Returns a copy of every exception and console.error text recorded since start, each prefixed
// with its view id.
std::vector<std::string> browser_views::page_errors() const {
    std::lock_guard lk(mu_);
    return errors_;
}
bool browser_views::has_view(int view_id) const {
    std::lock_guard lk(mu_);
    return views_.count(view_id) != 0;
}
bool browser_views::visible(int view_id) const {
    std::lock_guard lk(mu_);
    auto it = views_.find(view_id);
    return it != views_.end() && it->second.visible;
}
std::string browser_views::url(int view_id) const {
    std::lock_guard lk(mu_);
    auto it = views_.find(view_id);
    return it == views_.end() ? std::string() : it->second.url;
}
std::vector<int> browser_views::view_ids() const {
    std::lock_guard lk(mu_);
    std::vector<int> out;
    for (const auto &[id, v] : views_) out.push_back(id);
    return out;
}
// Returns 0 for an unknown view, and the count restarts when open_page recreates the view.
uint64_t browser_views::posts_to(int view_id) const {
    std::lock_guard lk(mu_);
    auto it = views_.find(view_id);
    return it == views_.end() ? 0 : it->second.posts;
}

}  // namespace nimbo::sim
