// The desktop facility through its interface: top-level windows in Z order with their owner,
// visibility, class and geometry; windows destroyed during an enumeration; the foreground window
// and the screen size. Only this process's windows are looked at: a real desktop has others.
#include "platform/desktop.h"

#include <vector>

#include "contract_support.h"
#include "platform/process.h"

namespace p = nimbo::platform;

namespace {

template <typename B>
class DesktopContract : public ::testing::Test {
protected:
    // Resetting both before and after each case means windows made by one case are never seen by
    // the next, even when a case fails part way.
    void SetUp() override { B::reset_desktop(); }
    void TearDown() override { B::reset_desktop(); }

    // Walks every top-level window, since the callback always returns true, and keeps those of
    // this process whose class starts with 'c', in the order the enumeration reports them, so
    // windows of other processes and of the test framework are ignored.
    static std::vector<p::window_info> ours() {
        std::vector<p::window_info> seen;
        const uint32_t pid = p::current_process_id();
        p::for_each_top_level_window([&](const p::window_info &w) {
            if (w.pid == pid && w.class_name[0] == 'c') seen.push_back(w);  // the test's classes
            return true;
        });
        return seen;
    }
};
TYPED_TEST_SUITE(DesktopContract, contract::backends, contract::backend_names);

TYPED_TEST(DesktopContract, EnumeratesTopLevelWindowsInZOrderWithTheirGeometry) {
    using B = TypeParam;
    // Rects read as left, top, right, bottom: cA spans 810-10 = 800 by 620-20 = 600, and cC 55-5 =
    // 50 wide. b is owned by a and hidden.
    const p::window_handle a = B::create_window(0, "cA", {10, 20, 810, 620}, true);
    const p::window_handle b = B::create_window(a, "cB", {0, 0, 100, 100}, false);
    const p::window_handle c = B::create_window(0, "cC", {5, 5, 55, 45}, true);
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    ASSERT_NE(c, 0u);
    // Created in the order a, b, c, so the expected order is c, then b above its owner a.
    const auto seen = TestFixture::ours();
    ASSERT_EQ(seen.size(), 3u);
    // Most recently made on top; an owned window stays above its owner.
    EXPECT_EQ(seen[0].hwnd, c);
    EXPECT_EQ(seen[1].hwnd, b);
    EXPECT_EQ(seen[2].hwnd, a);
    EXPECT_EQ(seen[1].owner, a);
    EXPECT_EQ(seen[2].owner, 0u);
    EXPECT_FALSE(seen[1].visible);
    EXPECT_TRUE(seen[2].visible);
    EXPECT_STREQ(seen[2].class_name, "cA");
    EXPECT_EQ(seen[2].window_rect.left, 10);
    EXPECT_EQ(seen[2].window_rect.top, 20);
    // The client rect starts at 0 and keeps the full 800 by 600 given to create_window.
    EXPECT_EQ(seen[2].client_rect.left, 0);
    EXPECT_EQ(seen[2].client_rect.width(), 800);
    EXPECT_EQ(seen[2].client_rect.height(), 600);
    EXPECT_EQ(seen[0].window_rect.width(), 50);

    p::window_info info;
    ASSERT_TRUE(p::get_window_info(b, info));
    EXPECT_EQ(info.owner, a);
    EXPECT_EQ(info.pid, p::current_process_id());
    // Handle 0 names no window, so the lookup reports failure.
    EXPECT_FALSE(p::get_window_info(0, info));

    int visited = 0;
    // The callback returns false on its first call (1 < 1 is false), so the walk must stop at once
    // even though at least three windows exist.
    p::for_each_top_level_window([&](const p::window_info &) { return ++visited < 1; });
    EXPECT_EQ(visited, 1);  // stops when asked
}

TYPED_TEST(DesktopContract, WindowDestroyedDuringEnumerationIsSkipped) {
    using B = TypeParam;
    const p::window_handle a = B::create_window(0, "cA", {0, 0, 10, 10}, true);
    const p::window_handle b = B::create_window(0, "cB", {0, 0, 10, 10}, true);
    std::vector<p::window_handle> seen;
    const uint32_t pid = p::current_process_id();
    p::for_each_top_level_window([&](const p::window_info &w) {
        if (w.pid != pid || w.class_name[0] != 'c') return true;
        seen.push_back(w.hwnd);
        // a was made first, so it lies below b in Z order; destroying it while b is being visited
        // means the walk must not report it afterwards.
        if (w.hwnd == b) B::destroy_window(a);
        return true;
    });
    EXPECT_EQ(seen, (std::vector<p::window_handle>{b}));
    p::window_info info;
    EXPECT_FALSE(p::get_window_info(a, info));
}

TYPED_TEST(DesktopContract, ForegroundWindowAndScreenSize) {
    using B = TypeParam;
    int32_t w = 0, h = 0;
    p::screen_size(w, h);
    EXPECT_GT(w, 0);
    EXPECT_GT(h, 0);
    const p::window_handle a = B::create_window(0, "cA", {0, 0, 300, 200}, true);
    const p::window_handle b = B::create_window(0, "cB", {0, 0, 300, 200}, true);
    ASSERT_TRUE(B::set_foreground(a));
    EXPECT_EQ(p::foreground_window(), a);
    ASSERT_TRUE(B::set_foreground(b));
    EXPECT_EQ(p::foreground_window(), b);
    // After its window is destroyed the foreground handle must change; the test does not fix what
    // it becomes.
    B::destroy_window(b);
    EXPECT_NE(p::foreground_window(), b);
}

}  // namespace
