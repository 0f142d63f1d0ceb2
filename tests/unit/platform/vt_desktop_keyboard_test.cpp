// What the desktop stand-in itself promises beyond the platform interface: the hook time-out
// rule (skip, then silent removal), hooks and queues ending with their thread, the hold on queue
// creation, the armed installation failure, the key log, and hotkeys held by another
// application.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/hotkey_registration.h"
#include "platform/keyboard_hook.h"
#include "vt_desktop.h"

namespace p = nimbo::platform;

namespace {

class VtDesktopKeyboard : public ::testing::Test {
protected:
    void SetUp() override {
        vtd_reset();
        game_ = vtd_create_window(4711, 0, "Game", {}, {}, 1);
        vtd_set_foreground_window(game_);
    }
    void TearDown() override { vtd_reset(); }

    std::vector<vtd_key_event> game_log() {
        std::vector<vtd_key_event> log(64);
        const int32_t n = vtd_window_key_log(game_, log.data(), static_cast<int32_t>(log.size()));
        log.resize(static_cast<size_t>(std::min<int32_t>(n, 64)));
        return log;
    }
    vtd_hwnd game_ = 0;
};

// A hook procedure that blocks on 'S' until released, and swallows 'S' when it finally answers.
struct blocking_hook {
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    int calls = 0;
    static int32_t proc(const vtd_key_event *ev, void *ctx) {
        auto *self = static_cast<blocking_hook *>(ctx);
        std::unique_lock lk(self->mu);
        ++self->calls;
        if (ev->vk == 'S') self->cv.wait(lk, [&] { return self->released; });
        return ev->vk == 'S' ? 1 : 0;
    }
    void release() {
        std::lock_guard lk(mu);
        released = true;
        cv.notify_all();
    }
};

// A thread that installs `proc` with `ctx` and runs its message loop until quit.
struct loop_thread {
    std::thread t;
    uint32_t tid = 0;
    vtd_hhook hook = 0;
    loop_thread(vtd_keyboard_hook_proc proc, void *ctx) {
        std::promise<void> ready;
        auto f = ready.get_future();
        t = std::thread([&, proc, ctx] {
            tid = vtd_ensure_message_queue();
            uint32_t err = 0;
            hook = vtd_install_keyboard_hook(proc, ctx, &err);
            ready.set_value();
            vtd_run_message_loop();
            vtd_remove_keyboard_hook(hook);
        });
        f.wait();
    }
    void quit() {
        if (!t.joinable()) return;
        vtd_post_quit(tid, nullptr);
        t.join();
    }
    ~loop_thread() { quit(); }
};

TEST_F(VtDesktopKeyboard, AHookThatDoesNotAnswerInTimeIsSkippedThenRemovedWithoutNotice) {
    vtd_set_hook_timeout(40, 3);
    blocking_hook blocker;
    loop_thread t(&blocking_hook::proc, &blocker);
    ASSERT_NE(t.hook, 0u);

    // Skipped: the event reaches the game although the hook would swallow it.
    EXPECT_EQ(vtd_inject_key(VTD_WM_KEYDOWN, 'S', 0), 1);
    EXPECT_EQ(vtd_hook_timeouts(t.hook), 1u);
    EXPECT_EQ(vtd_keyboard_hook_installed(t.hook), 1);
    // The loop is still stuck in the first call: the next calls wait in its queue and are dropped.
    EXPECT_EQ(vtd_inject_key(VTD_WM_KEYDOWN, 'T', 0), 1);
    EXPECT_EQ(vtd_hook_timeouts(t.hook), 2u);
    EXPECT_EQ(vtd_inject_key(VTD_WM_KEYUP, 'S', 0), 1);
    // Third time-out in a row: gone, and nobody told its thread.
    EXPECT_EQ(vtd_keyboard_hook_installed(t.hook), 0);
    EXPECT_EQ(vtd_keyboard_hook_count(), 0);
    EXPECT_EQ(vtd_inject_key(VTD_WM_KEYDOWN, 'S', 0), 1);  // straight to the game now

    blocker.release();  // the late answer (swallow) changes nothing
    t.quit();
    {
        std::lock_guard lk(blocker.mu);
        EXPECT_EQ(blocker.calls, 1) << "calls that timed out before they started must not run";
    }
    const auto log = game_log();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].vk, static_cast<uint32_t>('S'));
    EXPECT_EQ(log[1].vk, static_cast<uint32_t>('T'));
}

TEST_F(VtDesktopKeyboard, AnAnswerInTimeStartsTheTimeoutCountAgain) {
    vtd_set_hook_timeout(40, 2);
    blocking_hook blocker;
    loop_thread t(&blocking_hook::proc, &blocker);
    EXPECT_EQ(vtd_inject_key(VTD_WM_KEYDOWN, 'S', 0), 1);  // times out
    EXPECT_EQ(vtd_hook_timeouts(t.hook), 1u);
    blocker.release();
    // Answered in time (the loop is free again): swallowed, and the count starts again.
    EXPECT_EQ(vtd_inject_key(VTD_WM_KEYDOWN, 'S', 0), 0);
    EXPECT_EQ(vtd_hook_timeouts(t.hook), 0u);
    EXPECT_EQ(vtd_keyboard_hook_installed(t.hook), 1);
}

TEST_F(VtDesktopKeyboard, AHookWhoseThreadIsNotInItsMessageLoopTimesOut) {
    vtd_set_hook_timeout(30, 10);
    std::promise<void> installed, done;
    auto done_f = done.get_future();
    vtd_hhook hook = 0;
    std::thread t([&] {
        uint32_t err = 0;
        hook = vtd_install_keyboard_hook([](const vtd_key_event *, void *) -> int32_t { return 1; }, nullptr, &err);
        installed.set_value();
        done_f.wait();  // never pumps messages
    });
    installed.get_future().wait();
    ASSERT_NE(hook, 0u);
    EXPECT_EQ(vtd_inject_key(VTD_WM_KEYDOWN, 'Q', 0), 1);
    EXPECT_EQ(vtd_hook_timeouts(hook), 1u);
    done.set_value();
    t.join();
    // The thread ended: its hook and its queue went with it.
    EXPECT_EQ(vtd_keyboard_hook_installed(hook), 0);
    EXPECT_EQ(vtd_keyboard_hook_count(), 0);
}

TEST_F(VtDesktopKeyboard, QueueHookAndHotkeysEndWithTheirThread) {
    uint32_t tid = 0;
    vtd_hhook hook = 0;
    std::thread([&] {
        tid = vtd_ensure_message_queue();
        uint32_t err = 0;
        hook = vtd_install_keyboard_hook([](const vtd_key_event *, void *) -> int32_t { return 0; }, nullptr, &err);
        EXPECT_EQ(vtd_register_hotkey(1, 1, 'H', &err), 1);
        EXPECT_EQ(vtd_thread_has_queue(tid), 1);
    }).join();
    EXPECT_EQ(vtd_thread_has_queue(tid), 0);
    EXPECT_EQ(vtd_keyboard_hook_installed(hook), 0);
    EXPECT_EQ(vtd_hotkey_owner(1, 'H'), 0u);
    uint32_t err = 0;
    EXPECT_EQ(vtd_post_quit(tid, &err), 0);
    EXPECT_EQ(err, 1444u);
}

TEST_F(VtDesktopKeyboard, HeldQueueCreationKeepsQuitFromReachingTheThreadUntilReleased) {
    vtd_hold_queue_creation(1);
    std::atomic<uint32_t> tid{0};
    std::thread t([&] {
        tid = vtd_current_thread_id();
        vtd_run_message_loop();  // makes the queue once released, then waits for the quit
    });
    while (vtd_threads_held_before_queue() != 1) std::this_thread::yield();
    EXPECT_EQ(vtd_thread_has_queue(tid), 0);
    EXPECT_EQ(vtd_post_quit(tid, nullptr), 0);
    vtd_hold_queue_creation(0);
    while (vtd_thread_has_queue(tid) == 0) std::this_thread::yield();
    EXPECT_EQ(vtd_post_quit(tid, nullptr), 1);
    t.join();
}

TEST_F(VtDesktopKeyboard, ArmedInstallFailureHitsTheNextInstallationOnly) {
    vtd_fail_next_hook_install(5);
    uint32_t err = 0;
    auto proc = [](const vtd_key_event *, void *) -> int32_t { return 0; };
    EXPECT_EQ(vtd_install_keyboard_hook(proc, nullptr, &err), 0u);
    EXPECT_EQ(err, 5u);
    const vtd_hhook h = vtd_install_keyboard_hook(proc, nullptr, &err);
    EXPECT_NE(h, 0u);
    EXPECT_EQ(err, 0u);
    EXPECT_EQ(vtd_remove_keyboard_hook(h), 1);
}

TEST_F(VtDesktopKeyboard, KeyLogKeepsFlagsAndOnlyTheForegroundWindowReceives) {
    // A hook of the injecting thread itself is called directly.
    uint32_t err = 0;
    const vtd_hhook h = vtd_install_keyboard_hook(
        [](const vtd_key_event *ev, void *) -> int32_t { return ev->vk == 'W' ? 1 : 0; }, nullptr, &err);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(vtd_inject_key(VTD_WM_SYSKEYDOWN, 'K', VTD_LLKHF_INJECTED), 1);
    EXPECT_EQ(vtd_inject_key(VTD_WM_KEYDOWN, 'W', 0), 0);
    EXPECT_EQ(vtd_inject_key(VTD_WM_SYSKEYUP, 'K', 0), 1);
    const auto log = game_log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].message, VTD_WM_SYSKEYDOWN);
    EXPECT_EQ(log[0].flags, VTD_LLKHF_INJECTED);
    EXPECT_EQ(log[1].message, VTD_WM_SYSKEYUP);
    EXPECT_EQ(log[1].flags, VTD_LLKHF_UP);

    const vtd_hwnd other = vtd_create_window(1, 0, "Other", {}, {}, 1);
    vtd_set_foreground_window(other);
    EXPECT_EQ(vtd_inject_key(VTD_WM_KEYDOWN, 'K', 0), 1);
    EXPECT_EQ(vtd_window_key_log(game_, nullptr, 0), 2);
    EXPECT_EQ(vtd_window_key_log(other, nullptr, 0), 1);
    vtd_set_foreground_window(0);
    EXPECT_EQ(vtd_inject_key(VTD_WM_KEYDOWN, 'K', 0), 0);  // nobody in front
    vtd_clear_window_key_log(game_);
    EXPECT_EQ(vtd_window_key_log(game_, nullptr, 0), 0);
}

TEST_F(VtDesktopKeyboard, AnotherApplicationHoldsACombination) {
    constexpr uint32_t kOtherApp = 0xA0000001u;
    uint32_t err = 0;
    ASSERT_EQ(vtd_register_hotkey_as(kOtherApp, 3, p::kModControl | p::kModAlt, 'G', &err), 1);
    EXPECT_EQ(vtd_hotkey_owner(p::kModControl | p::kModAlt, 'G'), kOtherApp);
    // MOD_NOREPEAT does not make it another combination.
    EXPECT_FALSE(p::register_hotkey(1, p::kModControl | p::kModAlt | 0x4000u, 'G', err));
    EXPECT_EQ(err, p::kErrorHotkeyAlreadyRegistered);
    EXPECT_FALSE(p::unregister_hotkey(3));  // not this thread's
    EXPECT_EQ(vtd_unregister_hotkey_as(kOtherApp, 3, &err), 1);
    EXPECT_TRUE(p::register_hotkey(1, p::kModControl | p::kModAlt, 'G', err));
    EXPECT_EQ(vtd_hotkey_owner(p::kModControl | p::kModAlt, 'G'), vtd_current_thread_id());
    EXPECT_EQ(vtd_register_hotkey_as(kOtherApp, 3, 0, 0, &err), 0);
    EXPECT_EQ(err, 87u);
    vtd_reset();
    EXPECT_EQ(vtd_hotkey_owner(p::kModControl | p::kModAlt, 'G'), 0u);
}

}  // namespace
