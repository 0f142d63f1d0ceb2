// The browser view on its own, with a sim host and the desktop stand-in: sizing and fallbacks,
// moves and their clamping, window-mode changes, navigation retry and URL changes.
#include "views/guide_browser_view.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "base/reder_log_sink.h"
#include "base/tick_timer.h"
#include "sim_host.h"
#include "vt_desktop.h"

using nimbo::sim::sim_host;

namespace {

constexpr uint32_t kGamePid = 5150;

// Log lines go to whichever sim host is current (read on the log writer's thread).
std::atomic<sim_host *> g_log_host{nullptr};
// The context pointer is ignored. The host is loaded on every call, so a test that swaps in
// another sim host gets its lines, and lines written while no host is set are dropped.
void to_host_log(void *, uint32_t level, const char *body) {
    if (sim_host *h = g_log_host.load()) h->record_log(level, body);
}

class BrowserView : public ::testing::Test {
protected:
    // The desktop is reset so windows and screen sizes from an earlier test cannot change this
    // one's sizing.
    void SetUp() override {
        vtd_reset();
        g_log_host = &host_;
        reder_log_sink::instance().set_host_sink(&to_host_log, nullptr);
    }
    // uninit runs before the flush so anything it logs still reaches the current host; only then
    // is the sink removed and the pointer cleared.
    void TearDown() override {
        view_.uninit();
        reder_log_sink::instance().flush();
        reder_log_sink::instance().clear_host_sink();
        g_log_host = nullptr;
        vtd_reset();
    }
    // Lines are written on the log writer's thread, so without the flush a line just logged may
    // not be recorded yet.
    static bool logged(const sim_host &h, const std::string &needle) {
        reder_log_sink::instance().flush();
        return h.has_log_containing(needle);
    }
    bool init() { return view_.init(&host_.api(), &host_.params(), nullptr); }
    // What VTOM_Tick does for the view: the timers advance to the tick time, then the view updates.
    void tick(uint64_t now_ms) {
        // tick takes an absolute time, not a delta: tick(now + 5000) after tick(now + 4999) moves
        // the clock by 1 ms.
        nimbo::timers::AdvanceTimers(now_ms);
        view_.Update(now_ms);
    }
    // Keeps the detail strings of one slot's calls in call order, so a test can compare exact
    // argument lists.
    std::vector<std::string> details(const std::string &slot) const {
        std::vector<std::string> out;
        for (const auto &c : host_.calls())
            if (c.slot == slot) out.push_back(c.detail);
        return out;
    }
    sim_host host_;
    guide_browser_view view_;
};

}  // namespace

// Traced from the cases: a 1280x720 surface is used as is; a 0x0 surface or a failed surface call
// falls back to the game window's 1024x600 client area; with no game window the 2560x1440 screen
// is used; a screen reading 0x0 gives 1920x1080.
TEST_F(BrowserView, TargetSizeFallsBackFromSurfaceToGameWindowToScreenToDefault) {
    const struct {
        const char *name;
        int surface_result, surface_w, surface_h;
        bool game_window;
        int32_t screen_w, screen_h;
        const char *created;
    } cases[] = {
        {"surface", 1, 1280, 720, true, 2560, 1440, "about:blank, 0, 0, 1280, 720, 0, -> 7"},
        {"surface says 0x0", 1, 0, 0, true, 2560, 1440, "about:blank, 0, 0, 1024, 600, 0, -> 7"},
        {"surface call fails", 0, 1280, 720, true, 2560, 1440, "about:blank, 0, 0, 1024, 600, 0, -> 7"},
        {"no game window", 0, 0, 0, false, 2560, 1440, "about:blank, 0, 0, 2560, 1440, 0, -> 7"},
        {"screen reads 0", 0, 0, 0, false, 0, 0, "about:blank, 0, 0, 1920, 1080, 0, -> 7"},
    };
    // Each case resets the desktop and records and uninits the view at the end, so init runs fresh
    // and no earlier window is found.
    for (const auto &c : cases) {
        vtd_reset();
        vtd_set_screen_size(c.screen_w, c.screen_h);
        // The outer rectangle is larger than the client one; the expected 1024x600 shows the
        // fallback takes the client size.
        if (c.game_window) vtd_create_window(kGamePid, 0, "Game", {8, 30, 1040, 661}, {0, 0, 1024, 600}, 1);
        host_.clear_records();
        host_.surface_result = c.surface_result;
        host_.surface_width = c.surface_w;
        host_.surface_height = c.surface_h;
        host_.params().parent_pid = kGamePid;
        // This id appears as the "-> 7" at the end of the create_web_view detail.
        host_.next_view_id = 7;
        ASSERT_TRUE(init()) << c.name;
        EXPECT_EQ(details("create_web_view"), std::vector<std::string>{c.created}) << c.name;
        view_.uninit();
    }
}

TEST_F(BrowserView, InitAppliesTheViewOptionsInOrderAndWarnsAboutMissingSlots) {
    ASSERT_TRUE(init());
    std::vector<std::string> order;
    for (const auto &c : host_.calls()) order.push_back(c.slot + "(" + c.detail + ")");
    EXPECT_EQ(order, (std::vector<std::string>{"create_web_view(about:blank, 0, 0, 1280, 720, 0, -> 7)",
                                               "set_view_aux_b(7, 0)", "set_view_aux_c(7, 60)",
                                               "set_view_input_enabled(7, 1)", "set_view_input_exclusive(7, 1)",
                                               "set_view_hit_test(7, 1, 32)"}));
    view_.uninit();

    sim_host old_host(120);  // up to now_ms: neither input_exclusive nor hit_test
    // Pointing the log at the old host makes its missing-slot warnings land where logged() looks.
    g_log_host = &old_host;
    ASSERT_TRUE(view_.init(&old_host.api(), &old_host.params(), nullptr));
    EXPECT_EQ(old_host.count("set_view_input_exclusive"), 0u);
    EXPECT_EQ(old_host.count("set_view_hit_test"), 0u);
    EXPECT_TRUE(logged(old_host, "host lacks set_view_input_exclusive, clicks fall through to game"));
    EXPECT_TRUE(logged(old_host, "host lacks set_view_hit_test, transparent area will block clicks"));
    view_.uninit();
    // Flushing before switching back keeps the old host's pending lines from going to host_ after
    // old_host leaves scope.
    reder_log_sink::instance().flush();
    g_log_host = &host_;
}

// The detail is x, y, width, height. For {600, 300, 1400, 800} the size is 800x500; the right edge
// 1400 passes 1280, so x becomes 1280 - 800 = 480, and y becomes 720 - 500 = 220.
TEST_F(BrowserView, MoveKeepsTheRectangleInsideTheSurfaceAndReportsIt) {
    ASSERT_TRUE(init());  // surface 1280x720
    const struct {
        int32_t l, t, r, b;
        const char *rect;  // set_view_rect detail
    } cases[] = {
        {-50, 10, 750, 610, "7, 0, 10, 800, 600"},
        {600, 300, 1400, 800, "7, 480, 220, 800, 500"},
        {100, 50, 1500, 900, "7, 0, 0, 1400, 850"},     // wider and taller: aligned to 0,0
        {-100, -20, 1500, 700, "7, -100, 0, 1600, 720"}, // wider with left < 0: left alone
        {INT32_MIN, 0, INT32_MAX, 10, "7, -2147483648, 0, 2147483647, 10"},
    };
    for (const auto &c : cases) {
        host_.clear_records();
        view_.Move(c.l, c.t, c.r, c.b);
        EXPECT_EQ(details("set_view_rect"), std::vector<std::string>{c.rect}) << c.l << "," << c.t;
    }
    host_.clear_records();
    view_.Move(-50, 10, 750, 610);
    // After a move in the filling layout, the final rectangle is reported to the host as a
    // nimbo-rect message carrying the view id and window mode.
    EXPECT_EQ(host_.host_messages(),
              std::vector<std::string>{
                  R"({"type":"nimbo-rect","view_id":7,"x":0,"y":10,"width":800,"height":600,"window_mode":0})"});
    view_.SetLayoutMode(-1);  // not the filling layout: no report
    host_.clear_records();
    view_.Move(0, 0, 10, 10);
    EXPECT_TRUE(host_.host_messages().empty());
}

TEST_F(BrowserView, WindowModeChangeAloneCallsTheListenerAndMovesNothing) {
    vtd_set_screen_size(1920, 1080);
    // The game starts fullscreen at the screen size; its later windowed client size matches the
    // default 1280x720 surface, so only the mode changes.
    const vtd_hwnd game = vtd_create_window(kGamePid, 0, "Game", {0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 1);
    host_.params().parent_pid = kGamePid;
    ASSERT_TRUE(init());
    std::vector<std::string> resized;
    view_.set_resize_listener([&](int32_t w, int32_t h, int32_t m) {
        resized.push_back(std::to_string(w) + "x" + std::to_string(h) + " mode " + std::to_string(m));
    });
    host_.clear_records();
    vtd_set_window_rects(game, {100, 100, 1380, 820}, {0, 0, 1280, 720});  // windowed now
    view_.SyncViewRect(false);
    // Mode 1 follows the windowed change, and no set_view_rect is sent because the surface size
    // has not changed.
    EXPECT_EQ(resized, std::vector<std::string>{"1280x720 mode 1"});
    EXPECT_EQ(host_.count("set_view_rect"), 0u);
    view_.SyncViewRect(false);  // nothing changed since
    EXPECT_EQ(resized.size(), 1u);

    // The listener's width and height follow the surface: after growing it to 1600x900 the
    // listener reports 1600x900.
    host_.surface_width = 1600;  // the surface grows: the view follows
    host_.surface_height = 900;
    view_.SyncViewRect(false);
    EXPECT_EQ(details("set_view_rect"), std::vector<std::string>{"7, 0, 0, 1600, 900"});
    EXPECT_EQ(resized.back(), "1600x900 mode 1");
}

TEST_F(BrowserView, NavigationFailuresAreRetriedThreeTimesThenGivenUp) {
    ASSERT_TRUE(init());
    ASSERT_TRUE(view_.SetUrl(u"https://assist.example/a"));
    host_.clear_records();
    // Retry deadlines are measured from this clock. Each round moves it on by 5000 so the next
    // failure is timed from there.
    uint64_t now = host_.clock_ms;
    tick(now);
    for (int failure = 1; failure <= 3; ++failure) {
        view_.OnViewEvent(7, VTOM_VIEW_NAVIGATED, -2);
        tick(now + 4999);
        // At 4999 ms the retry is not yet due; at 5000 ms it navigates once more, so the count
        // equals the failure number.
        EXPECT_EQ(host_.count("navigate"), static_cast<size_t>(failure - 1)) << failure;
        tick(now + 5000);
        EXPECT_EQ(host_.count("navigate"), static_cast<size_t>(failure)) << failure;
        now += 5000;
        host_.clock_ms = now;
    }
    view_.OnViewEvent(7, VTOM_VIEW_NAVIGATED, -2);  // the fourth: give up
    // After the fourth failure nothing is scheduled, even 60 s later.
    tick(now + 60000);
    EXPECT_EQ(host_.count("navigate"), 3u);
    EXPECT_TRUE(logged(host_, "navigation failed 4 times, giving up (last status=-2)"));
    EXPECT_TRUE(logged(host_, "retry 3/3 in 5000ms"));

    view_.OnViewEvent(7, VTOM_VIEW_NAVIGATED, 0);  // a success resets the count
    // Status 0 clears the failure count, and the non-zero status 5 counts as a fresh first
    // failure, retried 5000 ms later.
    view_.OnViewEvent(7, VTOM_VIEW_NAVIGATED, 5);
    tick(now + 60000 + 5000);
    EXPECT_EQ(host_.count("navigate"), 4u);
    EXPECT_TRUE(logged(host_, "retry 1/3 in 5000ms"));
}

// A host table that ends before now_ms (112 bytes: navigate present): the retry is due on the
// clock the ticks bring, not on any other.
TEST_F(BrowserView, NavigationRetryOnAHostWithoutNowMsIsDueOnTheTickClock) {
    // Neither base matches the system clock, so the retry only fires at the expected ticks if it
    // is timed from the tick clock.
    for (const uint64_t base : {uint64_t{1000}, uint64_t{90000000000}}) {  // behind and far ahead of the system clock
        sim_host old_host(112);
        g_log_host = &old_host;
        ASSERT_TRUE(view_.init(&old_host.api(), &old_host.params(), nullptr));
        ASSERT_TRUE(view_.SetUrl(u"https://assist.example/a"));
        tick(base);
        old_host.clear_records();
        view_.OnViewEvent(7, VTOM_VIEW_NAVIGATED, -2);
        // This tick does not move the deadline: it stays 5000 ms after the tick at base, which was
        // the latest one when the failure came in.
        tick(base + 300);
        tick(base + 4999);
        EXPECT_EQ(old_host.count("navigate"), 0u) << base;
        tick(base + 5000);
        EXPECT_EQ(old_host.count("navigate"), 1u) << base;
        view_.OnViewEvent(7, VTOM_VIEW_NAVIGATED, -2);  // the second failure, 5 s after the latest tick
        tick(base + 9999);
        EXPECT_EQ(old_host.count("navigate"), 1u) << base;
        tick(base + 10000);
        EXPECT_EQ(old_host.count("navigate"), 2u) << base;
        view_.uninit();
        reder_log_sink::instance().flush();
        g_log_host = &host_;
    }
}

TEST_F(BrowserView, SetUrlReloadAndViewEventsForOtherViews) {
    ASSERT_TRUE(init());
    // The READY event for view 7 sets ready, which lets the test show that a URL change clears it.
    view_.OnViewEvent(7, VTOM_VIEW_READY, 0);
    ASSERT_TRUE(view_.GetViewContext().ready);
    host_.clear_records();
    EXPECT_TRUE(view_.SetUrl(u"about:blank"));  // the current URL: nothing happens
    EXPECT_EQ(host_.count("navigate"), 0u);
    EXPECT_TRUE(view_.GetViewContext().ready);

    // The URL is sent to the host as UTF-8, so é arrives as the bytes C3 A9.
    EXPECT_TRUE(view_.SetUrl(u"https://assist.example/\u00e9"));
    EXPECT_FALSE(view_.GetViewContext().ready);
    // An empty URL navigates to about:blank, and Reload navigates again to that current URL.
    EXPECT_TRUE(view_.SetUrl(u""));
    view_.Reload();
    EXPECT_EQ(details("navigate"), (std::vector<std::string>{"7, https://assist.example/\xC3\xA9", "7, about:blank",
                                                            "7, about:blank"}));
    view_.OnViewEvent(8, VTOM_VIEW_DESTROYED, 0);  // not ours
    EXPECT_EQ(view_.view_id(), 7);
    // Only a DESTROYED event for our own id clears the view id. After that SetUrl returns false
    // and Show makes no host call.
    view_.OnViewEvent(7, VTOM_VIEW_DESTROYED, 0);
    EXPECT_EQ(view_.view_id(), 0);
    EXPECT_FALSE(view_.SetUrl(u"https://assist.example/b"));
    view_.Show(true);  // no view: refused
    EXPECT_EQ(host_.count("set_view_visible"), 0u);
}
