// Popups through the host: reuse of the open content view, one retry after a refused stale id,
// readiness from view events, closes that find nothing open, hosts without the popup slots.
#include "views/web_panel_view.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/reder_log_sink.h"
#include "sim_host.h"

using nimbo::sim::sim_host;

namespace {

// Each test calls Init itself, so panel_ starts uninitialised. TearDown calls Uninit even where
// Init failed or the test already called it. opens() returns the detail of each recorded
// open_web_popup call in order, as "current id, url, title, x, y, width, height".
class WebPanel : public ::testing::Test {
protected:
    void TearDown() override { panel_.Uninit(); }
    std::vector<std::string> opens(const sim_host &h) const {
        std::vector<std::string> out;
        for (const auto &c : h.calls())
            if (c.slot == "open_web_popup") out.push_back(c.detail);
        return out;
    }
    sim_host host_;
    reder::bridge::PageBridge bridge_;
    web_panel_view panel_;
};

}  // namespace

// Each of the three pointers is required, and an api whose version field is 2 is refused.
TEST_F(WebPanel, InitRefusesBadArgumentsAndWrongVersion) {
    EXPECT_FALSE(panel_.Init(nullptr, &host_.params(), &bridge_));
    EXPECT_FALSE(panel_.Init(&host_.api(), nullptr, &bridge_));
    EXPECT_FALSE(panel_.Init(&host_.api(), &host_.params(), nullptr));
    host_.api().version = 2;
    EXPECT_FALSE(panel_.Init(&host_.api(), &host_.params(), &bridge_));
}

// The first open passes 0 because nothing is open. The host hands back 100, which becomes
// content_view. The second open passes 100 so the host reuses that view.
TEST_F(WebPanel, OpeningWhileOpenPassesTheOpenContentViewAndAStaleIdIsRetriedOnceWithZero) {
    ASSERT_TRUE(panel_.Init(&host_.api(), &host_.params(), &bridge_));
    EXPECT_TRUE(panel_.OnOpenWebPanel("https://assist.example/detail", "Detail", 10, 20, 640, 480));
    EXPECT_EQ(panel_.content_view(), 100);
    EXPECT_TRUE(panel_.OnOpenWebPanel("https://assist.example/other", "Other", 0, 0, 300, 200));
    EXPECT_EQ(opens(host_), (std::vector<std::string>{"0, https://assist.example/detail, Detail, 10, 20, 640, 480",
                                                     "100, https://assist.example/other, Other, 0, 0, 300, 200"}));
    host_.clear_records();
    // With refuse_existing_popup set, the host turns down the call naming 100. The panel retries
    // once with 0 and takes the new view 101.
    host_.refuse_existing_popup = true;
    EXPECT_TRUE(panel_.OnOpenWebPanel("https://assist.example/x", "", 1, 2, 3, 4));
    EXPECT_EQ(opens(host_), (std::vector<std::string>{"100, https://assist.example/x, , 1, 2, 3, 4",
                                                     "0, https://assist.example/x, , 1, 2, 3, 4"}));
    EXPECT_EQ(panel_.content_view(), 101);

    host_.clear_records();
    host_.next_popup_view = 0;  // the host now refuses everything: exactly one retry, then failure
    EXPECT_FALSE(panel_.OnOpenWebPanel("https://assist.example/y", "", 0, 0, 1, 1));
    // One call names the stale 101 and one retry passes 0. A refused retry is not retried again,
    // and content_view falls back to 0.
    EXPECT_EQ(opens(host_).size(), 2u);
    EXPECT_EQ(panel_.content_view(), 0);
    EXPECT_FALSE(panel_.OnOpenWebPanel("", "", 0, 0, 1, 1));  // empty url: no host call
    EXPECT_EQ(opens(host_).size(), 2u);
}

// A view event counts only when its id is the content view. A navigation result other than 0
// leaves the panel visible but not ready.
TEST_F(WebPanel, ViewEventsDriveReadinessAndCloses) {
    ASSERT_TRUE(panel_.Init(&host_.api(), &host_.params(), &bridge_));
    ASSERT_TRUE(panel_.OnOpenWebPanel("https://assist.example/a", "A", 0, 0, 10, 10));
    panel_.OnViewEvent(100, VTOM_VIEW_NAVIGATED, -3);  // navigation failed: visible, not ready
    EXPECT_TRUE(panel_.visible());
    EXPECT_FALSE(panel_.content_ready());
    panel_.OnViewEvent(7, VTOM_VIEW_NAVIGATED, 0);  // another view: ignored
    EXPECT_FALSE(panel_.content_ready());
    panel_.OnViewEvent(100, VTOM_VIEW_NAVIGATED, 0);
    EXPECT_TRUE(panel_.content_ready());
    // The chrome view stays 0 throughout, and host_managed reads 1.
    EXPECT_EQ(panel_.StatusFields(),
              "\"panel_chrome_view\":0,\"panel_content_view\":100,\"panel_visible\":1,\"panel_content_ready\":1,"
              "\"panel_dragging\":0,\"panel_host_managed\":1");

    // A close by the user hides the panel without clearing the id.
    panel_.OnViewEvent(100, VTOM_VIEW_CLOSED_BY_USER, 0);
    EXPECT_FALSE(panel_.visible());
    EXPECT_TRUE(panel_.OnClosePanel());  // nothing open any more: no host call, still ok
    EXPECT_EQ(host_.count("close_web_popup"), 0u);
    EXPECT_EQ(panel_.content_view(), 100);  // kept for reuse

    // This close asks the host once. Only the DESTROYED event clears the id, so the following
    // Uninit finds nothing to destroy.
    ASSERT_TRUE(panel_.OnOpenWebPanel("https://assist.example/b", "B", 0, 0, 10, 10));
    EXPECT_TRUE(panel_.OnClosePanel());
    EXPECT_EQ(host_.count("close_web_popup"), 1u);
    panel_.OnViewEvent(100, VTOM_VIEW_DESTROYED, 0);
    EXPECT_EQ(panel_.content_view(), 0);
    panel_.Uninit();
    EXPECT_EQ(host_.count("destroy_web_view"), 0u);  // nothing left to destroy
}

// Uninit destroys an open content view through the host exactly once and clears the id.
TEST_F(WebPanel, UninitDestroysTheContentView) {
    ASSERT_TRUE(panel_.Init(&host_.api(), &host_.params(), &bridge_));
    ASSERT_TRUE(panel_.OnOpenWebPanel("https://assist.example/a", "A", 0, 0, 10, 10));
    panel_.Uninit();
    EXPECT_EQ(host_.count("destroy_web_view"), 1u);
    EXPECT_EQ(panel_.content_view(), 0);
}

TEST_F(WebPanel, HostWithoutPopupSlotsAnswersOpenZeroAndCloseOne) {
    // With neither popup slot present, open answers false and close answers true, and no host call
    // is made at all.
    sim_host old_host(176);  // ends before open_web_popup
    ASSERT_TRUE(panel_.Init(&old_host.api(), &old_host.params(), &bridge_));
    EXPECT_FALSE(panel_.OnOpenWebPanel("https://assist.example/a", "A", 0, 0, 10, 10));
    EXPECT_TRUE(panel_.OnClosePanel());
    EXPECT_TRUE(old_host.calls().empty());
    panel_.Uninit();

    sim_host no_close;  // complete size, close slot missing
    // Only the close slot is missing, so open still works. Close answers true but cannot hide the
    // panel, which stays visible.
    no_close.api().close_web_popup = nullptr;
    ASSERT_TRUE(panel_.Init(&no_close.api(), &no_close.params(), &bridge_));
    EXPECT_TRUE(panel_.OnOpenWebPanel("https://assist.example/a", "A", 0, 0, 10, 10));  // each slot is tested on its own
    EXPECT_TRUE(panel_.OnClosePanel());
    EXPECT_TRUE(panel_.visible());
    // After this Uninit content_view is 0, so TearDown's Uninit, which runs after no_close is
    // gone, makes no host call.
    panel_.Uninit();  // while the host still exists
    EXPECT_EQ(no_close.count("destroy_web_view"), 1u);
}

// When both the call naming the open view and the retry are refused, the panel drops the view. It
// then reports itself hidden and not ready, with every status field 0 except host_managed.
TEST_F(WebPanel, HostRefusingTheStaleIdAndTheRetryLeavesThePanelHiddenAndClosable) {
    ASSERT_TRUE(panel_.Init(&host_.api(), &host_.params(), &bridge_));
    ASSERT_TRUE(panel_.OnOpenWebPanel("https://assist.example/a", "A", 0, 0, 10, 10));
    ASSERT_TRUE(panel_.visible());
    host_.refuse_existing_popup = true;
    host_.next_popup_view = 0;  // neither the open id nor a new popup
    EXPECT_FALSE(panel_.OnOpenWebPanel("https://assist.example/b", "B", 0, 0, 10, 10));
    EXPECT_EQ(panel_.content_view(), 0);
    EXPECT_FALSE(panel_.visible());
    EXPECT_FALSE(panel_.content_ready());
    EXPECT_EQ(panel_.StatusFields(),
              "\"panel_chrome_view\":0,\"panel_content_view\":0,\"panel_visible\":0,\"panel_content_ready\":0,"
              "\"panel_dragging\":0,\"panel_host_managed\":1");
    // Once the host accepts again, the panel opens and closes as usual.
    host_.next_popup_view = 200;
    // The host accepts again with 200: the panel opens, and close reaches the host once and hides
    // it.
    ASSERT_TRUE(panel_.OnOpenWebPanel("https://assist.example/c", "C", 0, 0, 10, 10));
    EXPECT_TRUE(panel_.visible());
    EXPECT_TRUE(panel_.OnClosePanel());
    EXPECT_EQ(host_.count("close_web_popup"), 1u);
    EXPECT_FALSE(panel_.visible());
}

TEST_F(WebPanel, PopupsForLocalFilesScriptsAndInlineDataAreRefusedOtherSchemesPass) {
    // set_host_sink takes a plain function pointer, so the lambda cannot capture and reaches the
    // host to record into through this static.
    static sim_host *log_host = nullptr;
    log_host = &host_;
    reder_log_sink::instance().set_host_sink([](void *, uint32_t level, const char *body) { log_host->record_log(level, body); },
                                             nullptr);
    ASSERT_TRUE(panel_.Init(&host_.api(), &host_.params(), &bridge_));
    // Refused are file, javascript and data in any letter case, also after leading spaces, tabs,
    // CR or LF. Names that only begin with those letters (filex, datafile.html), or that hold
    // javascript: later in a path, are opened.
    const struct {
        const char *url;
        bool opens;
    } rows[] = {
        {"file:///etc/passwd", false},
        {"FILE://C:/Windows/win.ini", false},
        {"javascript:alert(1)", false},
        {"  JavaScript:alert(1)", false},
        {"\t\r\n javascript:void(0)", false},
        {"data:text/html,<script>alert(1)</script>", false},
        {"DaTa:text/plain,x", false},
        {"https://assist.example/ok", true},
        {"http://assist.example/ok", true},
        {"about:blank", true},
        {"vantor://open?x=1", true},
        {"filex:whatever", true},
        {"datafile.html", true},
        {"/relative/javascript:x", true},
    };
    for (const auto &r : rows) {
        host_.clear_records();
        EXPECT_EQ(panel_.OnOpenWebPanel(r.url, "T", 0, 0, 10, 10), r.opens) << r.url;
        EXPECT_EQ(opens(host_).size(), r.opens ? 1u : 0u) << r.url;
        if (r.opens) {
            // The url is the second field of the detail, so it must start right after the first ",
            // " and be unchanged.
            EXPECT_EQ(opens(host_)[0].find(r.url), opens(host_)[0].find(", ") + 2) << r.url;
        }
    }
    // The page service answers the refusal with its failure reply.
    reder::bridge::ViewContext ctx;
    // A bridge context for view 7, marked ready, so the service reply is posted to that page.
    ctx.host = &host_.api();
    ctx.view_id = 7;
    ctx.ready = true;
    host_.clear_records();
    const size_t before = host_.page_posts_to(7).size();
    // The message counts as handled (true) although the open is refused. The answer is a reply
    // with ok 0, and the host gets no open call.
    ASSERT_TRUE(bridge_.HandlePageMessage(
        ctx, R"({"type":"nimbo-service","request_id":"p","cmd":"Srv_InGame_OpenWebPanel","body":{"url":" javascript:x"}})"));
    EXPECT_TRUE(opens(host_).empty());
    const auto replies = host_.page_posts_to(7, before);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_NE(replies[0].find("\"ok\":0"), std::string::npos) << replies[0];
    // Lines reach the host from the log writer: flushed here, the refusal of this call is there
    // (an earlier row's line may have been cleared with the records or arrive after the clear).
    reder_log_sink::instance().flush();
    // The logged url keeps its leading space as the page sent it.
    EXPECT_TRUE(host_.has_log_containing("[web_panel_view] OnOpenWebPanel, refused scheme, url= javascript:x"));
    // The sink reaches host_ through log_host, so it is cleared before host_ is destroyed.
    reder_log_sink::instance().clear_host_sink();
}
