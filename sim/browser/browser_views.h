// browser_views — the sim host's views as pages of a headless Chromium (headless_chromium):
// every view the module creates, and every popup it opens, is a browser page of the view's size;
// navigate, show/hide, resize and page posts do to that page what the overlay does to its view.
//
// The page-side transport. Into every page, before its own scripts, the host puts the same small
// API the overlay gives its pages:
//   window.nimbo.postMessage(text)       sends one text to the module (VTOM_OnPageMessage)
//   window.nimbo.onmessage = fn(text)    receives each text the module posts (post_page_message);
//                                        texts that come before a handler is set wait for it
//   window "nimbo-message" event         the same texts as a MessageEvent (event.data), for
//                                        addEventListener users
// Underneath, a page post is a DevTools binding call (Runtime.bindingCalled) and a module post a
// Runtime.evaluate of window.nimbo's receiver; the page sees neither.
//
// What comes back from the browser — page posts, and the view events the host reports
// (VTOM_VIEW_READY once a view exists, VTOM_VIEW_NAVIGATED when a navigation ends with its
// success or failure, VTOM_VIEW_INVALIDATED when the page's renderer crashed) — arrives on the
// DevTools client's I/O thread and is queued; `deliver` hands it to the module on the thread
// that drives it, in arrival order.
//
// Threads: the view_backend calls, deliver, evaluate, screenshot and crash run on the driving
// thread. The DevTools I/O thread only fills the queue and the page error list (both under mu_).
// shutdown (the sim host's) closes the browser and joins that thread.
#pragma once

#include <json/json.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "headless_chromium.h"
#include "sim_host.h"

namespace nimbo::sim {

inline constexpr int kNavigationFailedDetail = 1;  // VTOM_VIEW_NAVIGATED detail of a failed navigation
inline constexpr int kRendererCrashedDetail = 1;   // VTOM_VIEW_INVALIDATED reason: the renderer crashed

class browser_views : public view_backend {
public:
    // Starts the browser. Null with `error` set when it cannot start (no chromium, no display of
    // its port, a refused connection).
    static std::unique_ptr<browser_views> start(const chromium_options &opt, std::string *error);
    ~browser_views() override;

    // view_backend (driving thread)
    void create_view(int view_id, const std::string &url, int x, int y, int width, int height) override;
    void destroy_view(int view_id) override;
    void set_rect(int view_id, int x, int y, int width, int height) override;
    void set_visible(int view_id, bool visible) override;
    void navigate(int view_id, const std::string &url) override;
    void post_to_page(int view_id, const std::string &text) override;
    void open_popup(int view_id, const std::string &url, const std::string &title, int x, int y, int width,
                    int height) override;
    void close_popup(int view_id) override;
    void shutdown() override;

    // Hands queued page posts and view events to the module, at most `max`, in arrival order.
    // Returns how many were handed over.
    size_t deliver(module_driver &mod, size_t max = std::numeric_limits<size_t>::max());
    // Waits until something is queued; false after `timeout_ms`.
    bool wait_for_input(uint32_t timeout_ms);
    size_t queued() const;

    // The value of a JavaScript expression in a view's page (promises awaited), nothing when it
    // threw or the view is unknown.
    std::optional<Json::Value> evaluate(int view_id, const std::string &expression, uint32_t timeout_ms = 10000);
    // A part of a view's page in CSS pixels, drawn at `scale` times its size.
    struct clip_rect {
        double x = 0, y = 0, width = 0, height = 0, scale = 1;
    };
    // The view's page as a PNG of the view's size, or of `clip` only.
    bool screenshot(int view_id, std::vector<unsigned char> &png, std::string *error = nullptr,
                    const clip_rect *clip = nullptr);
    bool save_screenshot(int view_id, const std::string &path, std::string *error = nullptr,
                         const clip_rect *clip = nullptr);
    // Adds a script that runs in a view's page before the page's own scripts, from the next
    // document on (after the overlay's transport): a test plays a misbehaving page with it.
    bool add_startup_script(int view_id, const std::string &source);
    // Crashes the renderer of a view's page (Page.crash); the host then reports the view invalidated.
    bool crash(int view_id);

    // Uncaught exceptions and console errors of every page, in order ("view N: text").
    std::vector<std::string> page_errors() const;
    bool has_view(int view_id) const;
    bool visible(int view_id) const;
    std::string url(int view_id) const;
    std::vector<int> view_ids() const;
    // Posts the module made to a view's page since it was created.
    uint64_t posts_to(int view_id) const;

    // The injected page-side transport (JavaScript).
    static const std::string &transport_script();
    static constexpr const char *kBindingName = "__nimboOverlayPost";

private:
    browser_views() = default;
    struct view {
        std::string target_id, session_id, url, title;
        int width = 0, height = 0;
        bool visible = false, popup = false;
        bool navigating = false;  // a navigation of ours waits for its end
        uint64_t posts = 0;
    };
    struct input {
        int view_id = 0;
        bool is_event = false;
        std::string text;  // a page post
        int event = 0, detail = 0;
    };
    void on_event(const std::string &method, const std::string &session, const Json::Value &params);
    bool open_page(int view_id, const std::string &url, int width, int height, bool popup, const std::string &title);
    void start_navigation(int view_id, const std::string &session, const std::string &url);
    void queue(input in);
    std::string session_of(int view_id) const;
    int view_of_session(const std::string &session) const;  // mu_ held

    headless_chromium chrome_;
    mutable std::mutex mu_;  // guards views_, input_ and errors_
    std::condition_variable input_added_;
    std::map<int, view> views_;
    std::deque<input> input_;
    std::vector<std::string> errors_;
};

}  // namespace nimbo::sim
