// Popups through the host: reuse of the open content view, one retry after a refused stale id,
// readiness from view events, closes that find nothing open, hosts without the popup slots.
#include "views/web_panel_view.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim_host.h"

using nimbo::sim::sim_host;

namespace {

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

TEST_F(WebPanel, InitRefusesBadArgumentsAndWrongVersion) {
    EXPECT_FALSE(panel_.Init(nullptr, &host_.params(), &bridge_));
    EXPECT_FALSE(panel_.Init(&host_.api(), nullptr, &bridge_));
    EXPECT_FALSE(panel_.Init(&host_.api(), &host_.params(), nullptr));
    host_.api().version = 2;
    EXPECT_FALSE(panel_.Init(&host_.api(), &host_.params(), &bridge_));
}

TEST_F(WebPanel, OpeningWhileOpenPassesTheOpenContentViewAndAStaleIdIsRetriedOnceWithZero) {
    ASSERT_TRUE(panel_.Init(&host_.api(), &host_.params(), &bridge_));
    EXPECT_TRUE(panel_.OnOpenWebPanel("https://assist.example/detail", "Detail", 10, 20, 640, 480));
    EXPECT_EQ(panel_.content_view(), 100);
    EXPECT_TRUE(panel_.OnOpenWebPanel("https://assist.example/other", "Other", 0, 0, 300, 200));
    EXPECT_EQ(opens(host_), (std::vector<std::string>{"0, https://assist.example/detail, Detail, 10, 20, 640, 480",
                                                     "100, https://assist.example/other, Other, 0, 0, 300, 200"}));
    host_.clear_records();
    host_.refuse_existing_popup = true;
    EXPECT_TRUE(panel_.OnOpenWebPanel("https://assist.example/x", "", 1, 2, 3, 4));
    EXPECT_EQ(opens(host_), (std::vector<std::string>{"100, https://assist.example/x, , 1, 2, 3, 4",
                                                     "0, https://assist.example/x, , 1, 2, 3, 4"}));
    EXPECT_EQ(panel_.content_view(), 101);

    host_.clear_records();
    host_.next_popup_view = 0;  // the host now refuses everything: exactly one retry, then failure
    EXPECT_FALSE(panel_.OnOpenWebPanel("https://assist.example/y", "", 0, 0, 1, 1));
    EXPECT_EQ(opens(host_).size(), 2u);
    EXPECT_EQ(panel_.content_view(), 0);
    EXPECT_FALSE(panel_.OnOpenWebPanel("", "", 0, 0, 1, 1));  // empty url: no host call
    EXPECT_EQ(opens(host_).size(), 2u);
}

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
    EXPECT_EQ(panel_.StatusFields(),
              "\"panel_chrome_view\":0,\"panel_content_view\":100,\"panel_visible\":1,\"panel_content_ready\":1,"
              "\"panel_dragging\":0,\"panel_host_managed\":1");

    panel_.OnViewEvent(100, VTOM_VIEW_CLOSED_BY_USER, 0);
    EXPECT_FALSE(panel_.visible());
    EXPECT_TRUE(panel_.OnClosePanel());  // nothing open any more: no host call, still ok
    EXPECT_EQ(host_.count("close_web_popup"), 0u);
    EXPECT_EQ(panel_.content_view(), 100);  // kept for reuse

    ASSERT_TRUE(panel_.OnOpenWebPanel("https://assist.example/b", "B", 0, 0, 10, 10));
    EXPECT_TRUE(panel_.OnClosePanel());
    EXPECT_EQ(host_.count("close_web_popup"), 1u);
    panel_.OnViewEvent(100, VTOM_VIEW_DESTROYED, 0);
    EXPECT_EQ(panel_.content_view(), 0);
    panel_.Uninit();
    EXPECT_EQ(host_.count("destroy_web_view"), 0u);  // nothing left to destroy
}

TEST_F(WebPanel, UninitDestroysTheContentView) {
    ASSERT_TRUE(panel_.Init(&host_.api(), &host_.params(), &bridge_));
    ASSERT_TRUE(panel_.OnOpenWebPanel("https://assist.example/a", "A", 0, 0, 10, 10));
    panel_.Uninit();
    EXPECT_EQ(host_.count("destroy_web_view"), 1u);
    EXPECT_EQ(panel_.content_view(), 0);
}

TEST_F(WebPanel, HostWithoutPopupSlotsAnswersOpenZeroAndCloseOne) {
    sim_host old_host(176);  // ends before open_web_popup
    ASSERT_TRUE(panel_.Init(&old_host.api(), &old_host.params(), &bridge_));
    EXPECT_FALSE(panel_.OnOpenWebPanel("https://assist.example/a", "A", 0, 0, 10, 10));
    EXPECT_TRUE(panel_.OnClosePanel());
    EXPECT_TRUE(old_host.calls().empty());
    panel_.Uninit();

    sim_host no_close;  // complete size, close slot missing
    no_close.api().close_web_popup = nullptr;
    ASSERT_TRUE(panel_.Init(&no_close.api(), &no_close.params(), &bridge_));
    EXPECT_TRUE(panel_.OnOpenWebPanel("https://assist.example/a", "A", 0, 0, 10, 10));  // each slot is tested on its own
    EXPECT_TRUE(panel_.OnClosePanel());
    EXPECT_TRUE(panel_.visible());
    panel_.Uninit();  // while the host still exists
    EXPECT_EQ(no_close.count("destroy_web_view"), 1u);
}
