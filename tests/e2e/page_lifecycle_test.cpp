// The reference page in a real browser, driven by the real module: it loads at the address the
// web-URL document gives, announces itself, gets the hello and initialises the assistant; what it
// shows is drawn on screen, not only in the DOM.
#include <gtest/gtest.h>

#include "browser_fixture.h"

namespace nimbo::test {
namespace {

using PageLifecycle = BrowserPageTest;

TEST_F(PageLifecycle, ThePageLoadsFromTheConfiguredAddressAndInitialises) {
    start_module();
    if (HasFatalFailure()) return;
    // The module navigated the view to the configured page, and the browser loaded it there.
    EXPECT_EQ(browser_->url(kView), page_server_->page_url(1001));
    EXPECT_TRUE(host_->wait_for_log_containing("[ai_helper_view] OnWebInit", 5000));
    // The hello named this view; the user context and the heartbeat reached the page.
    EXPECT_EQ(text_of("#link-state").rfind("linked, view 7 ", 0), 0u) << text_of("#link-state");
    EXPECT_TRUE(page_until("document.getElementById('context').textContent.indexOf('game 1001') === 0"))
        << text_of("#context");
    const int beat = js("window.nimboPage.heartbeat").asInt();
    EXPECT_TRUE(page_until("window.nimboPage.heartbeat > " + std::to_string(beat))) << "no heartbeat after " << beat;
    EXPECT_EQ(js("document.getElementById('state').dataset.state").asString(), "closed");
    // The page sees the overlay's API and nothing of the browser's plumbing under it.
    EXPECT_EQ(js("Object.keys(window.nimbo).sort().join(',')").asString(), "onmessage,postMessage");
    EXPECT_EQ(js("typeof window['" + std::string(sim::browser_views::kBindingName) + "']").asString(), "undefined");
}

}  // namespace
}  // namespace nimbo::test
