// The platform facilities, tested only through their interfaces so that another backend runs
// the same suite unchanged (text and processes are in tests/contract/, run on both backends).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/desktop.h"
#include "platform/known_folders.h"
#include "platform/module_path.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/thread_id.h"
#include "vt_desktop.h"

namespace p = nimbo::platform;

TEST(Clock, TickCountsAreMonotonicAndAgree) {
    const uint64_t ms0 = p::tick_count_ms();
    const uint64_t ns0 = p::steady_ns();
    // The pause is the interval both clocks must measure, not a wait for anything.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const uint64_t ms1 = p::tick_count_ms();
    const uint64_t ns1 = p::steady_ns();
    EXPECT_GE(ms1 - ms0, 20u);
    EXPECT_GE(ns1 - ns0, 20000000u);
    EXPECT_NEAR(static_cast<double>(ns1 / 1000000), static_cast<double>(ms1), 2.0);
}

TEST(ThreadId, StablePerThreadAndDistinctAcrossThreads) {
    const uint32_t mine = p::current_thread_id();
    EXPECT_NE(mine, 0u);
    EXPECT_EQ(p::current_thread_id(), mine);
    std::set<uint32_t> ids{mine};
    std::vector<std::thread> threads;
    std::vector<uint32_t> got(4);
    for (int i = 0; i < 4; ++i) threads.emplace_back([&got, i] { got[i] = p::current_thread_id(); });
    for (auto &t : threads) t.join();
    ids.insert(got.begin(), got.end());
    EXPECT_EQ(ids.size(), 5u);
}

class Desktop : public ::testing::Test {
protected:
    void SetUp() override { vtd_reset(); }
    void TearDown() override { vtd_reset(); }
};

TEST_F(Desktop, EnumeratesTopLevelWindowsInZOrderWithTheirGeometry) {
    const vtd_hwnd a = vtd_create_window(100, 0, "A", {10, 20, 810, 620}, {0, 0, 790, 570}, 1);
    const vtd_hwnd b = vtd_create_window(200, a, "B", {0, 0, 100, 100}, {0, 0, 100, 100}, 0);
    std::vector<p::window_info> seen;
    p::for_each_top_level_window([&](const p::window_info &w) {
        seen.push_back(w);
        return true;
    });
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].hwnd, b);  // most recent on top
    EXPECT_EQ(seen[0].owner, a);
    EXPECT_FALSE(seen[0].visible);
    EXPECT_EQ(seen[1].pid, 100u);
    EXPECT_STREQ(seen[1].class_name, "A");
    EXPECT_EQ(seen[1].window_rect.left, 10);
    EXPECT_EQ(seen[1].client_rect.width(), 790);
    EXPECT_EQ(seen[1].client_rect.height(), 570);

    int visited = 0;
    p::for_each_top_level_window([&](const p::window_info &) { return ++visited < 1; });
    EXPECT_EQ(visited, 1);  // stops when asked
}

TEST_F(Desktop, WindowDestroyedDuringEnumerationIsSkipped) {
    const vtd_hwnd a = vtd_create_window(1, 0, "A", {}, {}, 1);
    const vtd_hwnd b = vtd_create_window(1, 0, "B", {}, {}, 1);
    std::vector<p::window_handle> seen;
    p::for_each_top_level_window([&](const p::window_info &w) {
        seen.push_back(w.hwnd);
        if (w.hwnd == b) vtd_destroy_window(a);
        return true;
    });
    EXPECT_EQ(seen, (std::vector<p::window_handle>{b}));
    p::window_info info;
    EXPECT_FALSE(p::get_window_info(a, info));
}

TEST_F(Desktop, ScreenSizeAndForegroundWindow) {
    int32_t w = 0, h = 0;
    p::screen_size(w, h);
    EXPECT_EQ(w, 1920);
    EXPECT_EQ(h, 1080);
    vtd_set_screen_size(2560, 1440);
    p::screen_size(w, h);
    EXPECT_EQ(w, 2560);
    EXPECT_EQ(h, 1440);
    EXPECT_EQ(p::foreground_window(), 0u);
    const vtd_hwnd a = vtd_create_window(1, 0, "A", {}, {}, 1);
    ASSERT_EQ(vtd_set_foreground_window(a), 1);
    EXPECT_EQ(p::foreground_window(), a);
    vtd_destroy_window(a);
    EXPECT_EQ(p::foreground_window(), 0u);
}

// Whole-file reads under a cap, what only a posix file system has: a reader never blocks on a named
// pipe and a path through a file is "not found". The cap, empty files, absent files and folders are
// in the files contract suite (tests/contract), run on both backends.
TEST(Files, ReadFileRefusesAFifoAndAPathThroughAFile) {
    const std::string dir = ::testing::TempDir() + "/nimbo_read_" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    ASSERT_TRUE(p::write_file_replace(dir + "/ten", "0123456789"));
    ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);  // nobody writes: a read would block
    struct row {
        const char *name;
        size_t cap;
        p::read_result result;
        const char *content;
    } rows[] = {
        {"ten", 10, p::read_result::ok, "0123456789"},
        {"fifo", 10, p::read_result::failed, ""},
        {"ten/below", 10, p::read_result::not_found, ""},
    };
    for (const auto &r : rows) {
        std::string out = "stale";
        EXPECT_EQ(p::read_file(dir + "/" + r.name, r.cap, out), r.result) << r.name << " cap " << r.cap;
        EXPECT_EQ(out, r.content) << r.name;
    }
    std::filesystem::remove_all(dir);
}
