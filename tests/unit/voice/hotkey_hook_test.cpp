// The hotkey's keyboard hook: the key handler's decisions (directly and through the desktop's
// real hook chain, where the game window shows what got through), and the hook thread's life.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "link_test_util.h"
#include "platform/keyboard_hook.h"
#include "voice/hotkey_hook.h"
#include "voice/hotkey_spec.h"
#include "vt_desktop.h"

namespace p = nimbo::platform;

namespace {

// The platform's four keyboard messages and the virtual key codes used: generic SHIFT, CTRL and
// ALT, the sided left ALT and right SHIFT, and F12. Letters are given as their character.
constexpr uint32_t kDown = p::kWmKeyDown, kUp = p::kWmKeyUp, kSysDown = p::kWmSysKeyDown, kSysUp = p::kWmSysKeyUp;
constexpr uint32_t kShift = 0x10, kCtrl = 0x11, kAlt = 0x12, kLAlt = 0xA4, kRShift = 0xA1, kF12 = 0x7B;

// One key event and the decision expected for it. injected sets the injected flag on the event.
struct step {
    uint32_t message;
    uint32_t vk;
    bool swallow;  // what the hook must decide (the game sees the event when false)
    bool injected = false;
};

// hits is the count TakeHits must return after all steps. enabled and foreground_ok feed
// SetEnabled and SetForegroundOk.
struct key_case {
    const char *name;
    std::vector<step> steps;
    int32_t hits;
    hotkey_spec hotkey{};  // ALT+SHIFT+X unless given
    bool enabled = true;
    bool foreground_ok = true;
};

hotkey_spec ctrl_f12() {
    hotkey_spec s;
    s.modifiers = hotkey_spec::kCtrl;
    s.key = static_cast<uint8_t>(kF12);
    return s;
}

const std::vector<key_case> &cases() {
    // A hit is counted on the press that completes the exact modifier set, and that press, its
    // repeats and its release are swallowed. Modifier keys themselves always pass. Injected events
    // pass, never trigger and do not end a held hotkey. A key already down before its modifiers
    // passes until released. Once the key is released, the next press needs the full modifier set
    // again. Nothing triggers while disabled or while the game is not in front.
    static const std::vector<key_case> all = {
        {"held hotkey: one hit, press, repeats and release swallowed",
         {{kDown, kAlt, false}, {kDown, kShift, false}, {kDown, 'X', true}, {kDown, 'X', true}, {kDown, 'X', true},
          {kUp, 'X', true}, {kUp, kShift, false}, {kUp, kAlt, false}},
         1},
        {"system key messages and left or right modifiers",
         {{kSysDown, kLAlt, false}, {kSysDown, kRShift, false}, {kSysDown, 'X', true}, {kSysUp, 'X', true},
          {kSysUp, kRShift, false}, {kSysUp, kLAlt, false}},
         1},
        {"an extra CTRL: modifiers must match exactly",
         {{kDown, kCtrl, false}, {kDown, kAlt, false}, {kDown, kShift, false}, {kDown, 'X', false},
          {kDown, 'X', false}, {kUp, 'X', false}},
         0},
        {"a missing SHIFT", {{kDown, kAlt, false}, {kDown, 'X', false}, {kUp, 'X', false}}, 0},
        {"injected events never trigger",
         {{kDown, kAlt, false}, {kDown, kShift, false}, {kDown, 'X', false, true}, {kDown, 'X', false, true},
          {kUp, 'X', false, true}},
         0},
        {"another key pressed while the combination is held passes",
         {{kDown, kAlt, false}, {kDown, kShift, false}, {kDown, 'X', true}, {kDown, 'Y', false}, {kUp, 'Y', false},
          {kDown, 'X', true}, {kUp, 'X', true}},
         1},
        {"not enabled (battle)",
         {{kDown, kAlt, false}, {kDown, kShift, false}, {kDown, 'X', false}, {kDown, 'X', false}, {kUp, 'X', false}},
         0,
         {},
         false,
         true},
        {"the game not in front",
         {{kDown, kAlt, false}, {kDown, kShift, false}, {kDown, 'X', false}, {kUp, 'X', false}},
         0,
         {},
         true,
         false},
        {"a key held before the modifiers stays passed through its repeats",
         {{kDown, 'X', false}, {kDown, kAlt, false}, {kDown, kShift, false}, {kDown, 'X', false}, {kUp, 'X', false},
          {kDown, 'X', true}, {kUp, 'X', true}},
         1},
        {"a modifier released while the key is held: repeats and release still swallowed",
         {{kDown, kAlt, false}, {kDown, kShift, false}, {kDown, 'X', true}, {kUp, kShift, false}, {kDown, 'X', true},
          {kUp, 'X', true}, {kDown, 'X', false}, {kUp, 'X', false}},
         1},
        {"an injected release does not end a held hotkey",
         {{kDown, kAlt, false}, {kDown, kShift, false}, {kDown, 'X', true}, {kUp, 'X', false, true},
          {kDown, 'X', true}, {kUp, 'X', true}},
         1},
        {"two presses, two hits",
         {{kDown, kAlt, false}, {kDown, kShift, false}, {kDown, 'X', true}, {kUp, 'X', true}, {kDown, 'X', true},
          {kUp, 'X', true}},
         2},
        {"another hotkey: CTRL+F12",
         {{kDown, kCtrl, false}, {kDown, kF12, true}, {kUp, kF12, true}, {kUp, kCtrl, false}, {kDown, kAlt, false},
          {kDown, kShift, false}, {kDown, 'X', false}, {kUp, 'X', false}},
         1,
         ctrl_f12()},
    };
    // Built once and shared by the direct test and the desktop test, so both check the same
    // decisions.
    return all;
}

// All three settings are applied for every case because the desktop test reuses one hook across
// cases.
void configure(hotkey_hook &h, const key_case &c) {
    h.SetHotkey(c.hotkey);
    h.SetEnabled(c.enabled);
    h.SetForegroundOk(c.foreground_ok);
}

TEST(HotkeyHandler, KeySequences) {
    for (const auto &c : cases()) {
        // A fresh handler per case, so no held state from an earlier case carries over. HandleKey
        // is called directly, with no hook thread.
        hotkey_hook h;
        configure(h, c);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const auto &s = c.steps[i];
            p::key_event ev;
            ev.message = s.message;
            ev.vk = s.vk;
            // A release message of either kind also carries the up flag, as low-level keyboard
            // events do.
            ev.flags = (s.injected ? p::kLlkhfInjected : 0u) | ((s.message == kUp || s.message == kSysUp) ? p::kLlkhfUp : 0u);
            EXPECT_EQ(h.HandleKey(ev), s.swallow) << c.name << ", step " << i;
        }
        // TakeHits hands over the count and resets it, so a second call returns 0.
        EXPECT_EQ(h.TakeHits(), c.hits) << c.name;
        EXPECT_EQ(h.TakeHits(), 0) << c.name;
    }
}

// The desktop with the game window in front; the hook started and installed.
class HotkeyChain : public ::testing::Test {
protected:
    // A fresh desktop for each test with one window in front. Its key log records the keys the
    // hook let through.
    void SetUp() override {
        vtd_reset();
        game_ = vtd_create_window(4711, 0, "Game", {0, 0, 800, 600}, {0, 0, 800, 600}, 1);
        vtd_set_foreground_window(game_);
    }
    void TearDown() override {
        hook_.Stop();
        vtd_reset();
    }
    // Start only launches the hook thread, so the test waits until the hook is actually installed
    // before injecting keys.
    void start() {
        ASSERT_TRUE(hook_.Start());
        ASSERT_TRUE(link_test::wait_until([&] { return hook_.IsInstalled(); }));
    }
    // Reads at most 256 logged events and keeps only their key codes.
    std::vector<uint32_t> game_saw() {
        std::vector<vtd_key_event> log(256);
        const int32_t n = vtd_window_key_log(game_, log.data(), static_cast<int32_t>(log.size()));
        std::vector<uint32_t> vks;
        for (int32_t i = 0; i < n && i < 256; ++i) vks.push_back(log[i].vk);
        return vks;
    }
    vtd_hwnd game_ = 0;
    hotkey_hook hook_;
};

// One started hook serves every case. vtd_inject_key returns nonzero when the event reached the
// game window, so a swallowed step must return 0 and be missing from the game's log.
TEST_F(HotkeyChain, KeySequencesThroughTheDesktop) {
    start();
    for (const auto &c : cases()) {
        configure(hook_, c);
        vtd_clear_window_key_log(game_);
        std::vector<uint32_t> expected;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const auto &s = c.steps[i];
            const bool received = vtd_inject_key(s.message, s.vk, s.injected ? VTD_LLKHF_INJECTED : 0u) != 0;
            EXPECT_EQ(received, !s.swallow) << c.name << ", step " << i;
            if (!s.swallow) expected.push_back(s.vk);
        }
        EXPECT_EQ(game_saw(), expected) << c.name;
        EXPECT_EQ(hook_.TakeHits(), c.hits) << c.name;
        // Leave no key or modifier held for the next case.
        for (uint32_t vk : {kAlt, kShift, kCtrl, uint32_t{'X'}, kF12}) vtd_inject_key(kUp, vk, 0);
    }
}

// The install line names the hotkey set before Start. No "not delivered" line means the quit
// reached the hook thread, and the desktop holds no hook afterwards.
TEST_F(HotkeyChain, LogsTheHotkeyItWasStartedWith) {
    link_test::log_capture logs;
    logs.clear();  // nothing logged before this test
    hook_.SetHotkey(ctrl_f12());
    start();
    hook_.Stop();
    EXPECT_EQ(logs.count("[hotkey_hook] Start, hook thread launched"), 1u);
    EXPECT_EQ(logs.count("[hotkey_hook] WH_KEYBOARD_LL installed, exclusive hotkey: CTRL+F12"), 1u);
    EXPECT_EQ(logs.count("[hotkey_hook] Stop, hook uninstalled"), 1u);
    EXPECT_EQ(logs.count("not delivered"), 0u);
    EXPECT_EQ(vtd_keyboard_hook_count(), 0);
    EXPECT_FALSE(hook_.IsInstalled());
    EXPECT_FALSE(hook_.IsRunning());
}

// Only one hook instance runs at a time. A second Start on the running hook returns true without a
// second thread, while another instance is refused and the refusal is logged.
TEST_F(HotkeyChain, ASecondInstanceIsRefusedWhileTheFirstRuns) {
    link_test::log_capture logs;
    logs.clear();  // nothing logged before this test
    start();
    EXPECT_TRUE(hook_.Start());  // already running: fine, nothing new
    hotkey_hook second;
    EXPECT_FALSE(second.Start());
    EXPECT_FALSE(second.IsRunning());
    EXPECT_EQ(logs.count("[hotkey_hook] Start failed, another instance is already running"), 1u);
    EXPECT_EQ(vtd_keyboard_hook_count(), 1);
    EXPECT_EQ(logs.count("[hotkey_hook] Start, hook thread launched"), 1u);

    // The uninstalled line is counted once, so the repeated Stop logs nothing more.
    hook_.Stop();
    hook_.Stop();  // idempotent
    EXPECT_EQ(logs.count("[hotkey_hook] Stop, hook uninstalled"), 1u);
    // After Stop the slot is free again. Hits of the second instance go to it and not to hook_.
    ASSERT_TRUE(second.Start());  // the slot is free again
    ASSERT_TRUE(link_test::wait_until([&] { return second.IsInstalled(); }));
    second.SetEnabled(true);
    second.SetForegroundOk(true);
    vtd_inject_key(kDown, kAlt, 0);
    vtd_inject_key(kDown, kShift, 0);
    // 0 means the game did not receive the press, because the second instance swallowed it.
    EXPECT_EQ(vtd_inject_key(kDown, 'X', 0), 0);
    EXPECT_EQ(second.TakeHits(), 1);
    EXPECT_EQ(hook_.TakeHits(), 0);
}

TEST_F(HotkeyChain, AHookThatCannotBeInstalledReportsInstallFailed) {
    link_test::log_capture logs;
    logs.clear();  // nothing logged before this test
    // The next install fails with the given error, which the log line reports. Start still
    // succeeds because the failure happens on the hook thread, which then ends.
    vtd_fail_next_hook_install(5);
    hook_.SetEnabled(true);
    hook_.SetForegroundOk(true);
    ASSERT_TRUE(hook_.Start());
    ASSERT_TRUE(link_test::wait_until([&] { return hook_.InstallFailed(); }));
    EXPECT_FALSE(hook_.IsInstalled());
    EXPECT_EQ(logs.count("[hotkey_hook] SetWindowsHookEx(WH_KEYBOARD_LL) failed, error=5, hotkey will not work"), 1u);
    vtd_inject_key(kDown, kAlt, 0);
    vtd_inject_key(kDown, kShift, 0);
    EXPECT_EQ(vtd_inject_key(kDown, 'X', 0), 1);  // the game gets it
    EXPECT_EQ(hook_.TakeHits(), 0);
    hook_.Stop();
    EXPECT_FALSE(hook_.IsRunning());
    // The hook thread had ended on its own: Stop has no quit to deliver and warns of none.
    EXPECT_EQ(logs.count("not delivered"), 0u);
    // A new start tries again and clears the failure.
    ASSERT_TRUE(hook_.Start());
    ASSERT_TRUE(link_test::wait_until([&] { return hook_.IsInstalled(); }));
    EXPECT_FALSE(hook_.InstallFailed());
}

TEST_F(HotkeyChain, StopWhileKeysArriveJoinsTheHookThreadAndRemovesTheHook) {
    hook_.SetEnabled(true);
    hook_.SetForegroundOk(true);
    start();
    std::atomic<bool> stop_feeding{false};
    std::atomic<int> rounds{0};
    // A feeder thread injects complete hotkey presses in a loop while Stop runs. Stop therefore
    // has to remove the hook and join its thread while events are still being delivered.
    std::thread feeder([&] {
        while (!stop_feeding) {
            vtd_inject_key(kDown, kAlt, 0);
            vtd_inject_key(kDown, kShift, 0);
            vtd_inject_key(kDown, 'X', 0);
            vtd_inject_key(kDown, 'X', 0);
            vtd_inject_key(kUp, 'X', 0);
            vtd_inject_key(kUp, kShift, 0);
            vtd_inject_key(kUp, kAlt, 0);
            ++rounds;
        }
    });
    int32_t hits = 0;
    // TakeHits resets its count, so the hits are summed until three presses have been seen.
    ASSERT_TRUE(link_test::wait_until([&] { return (hits += hook_.TakeHits()) >= 3; }));
    hook_.Stop();
    EXPECT_FALSE(hook_.IsRunning());
    EXPECT_FALSE(hook_.IsInstalled());
    EXPECT_EQ(vtd_keyboard_hook_count(), 0);
    hook_.TakeHits();  // those that came before the hook went away
    // Keys keep flowing, now all of them to the game.
    const int after_stop = rounds.load();
    // Two more rounds after Stop show that injection does not stall once the hook is gone.
    ASSERT_TRUE(link_test::wait_until([&] { return rounds.load() >= after_stop + 2; }));
    stop_feeding = true;
    feeder.join();
    // With the feeder joined, one press is checked alone: the game receives it and no hit is
    // counted.
    vtd_inject_key(kDown, kAlt, 0);
    vtd_inject_key(kDown, kShift, 0);
    EXPECT_EQ(vtd_inject_key(kDown, 'X', 0), 1);
    EXPECT_EQ(hook_.TakeHits(), 0);
}

// The quit cannot be delivered while the hook thread has not made its message queue. Stop
// must still return: the thread sees that it is no longer wanted once it gets going, instead of
// installing the hook and waiting in its message loop for a quit that will never come.
TEST_F(HotkeyChain, StopReturnsWhenTheQuitCannotReachTheHookThread) {
    link_test::log_capture logs;
    logs.clear();  // nothing logged before this test
    // The hook thread is held before it makes its message queue, so the quit Stop posts cannot be
    // delivered.
    vtd_hold_queue_creation(1);
    hook_.SetReadyWaitForTests(20);
    ASSERT_TRUE(hook_.Start());
    // The test waits until the thread is actually held before releasing it or calling Stop.
    ASSERT_TRUE(link_test::wait_until([] { return vtd_threads_held_before_queue() == 1; }));
    // Let the thread go on only once Stop has given up delivering the quit.
    std::thread releaser([&] {
        link_test::wait_until([&] { return logs.count("PostThreadMessage(WM_QUIT) not delivered") > 0; });
        vtd_hold_queue_creation(0);
    });
    // Stop runs on its own thread with a 20-second limit. If it hangs, the process exits at once,
    // since the std::async future's destructor would otherwise wait for Stop forever.
    auto stopped = std::async(std::launch::async, [&] { hook_.Stop(); });
    if (stopped.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        std::fprintf(stderr, "Stop did not return: the hook thread waits for a quit that never came\n");
        std::fflush(stderr);
        std::_Exit(1);
    }
    releaser.join();
    // The quit failed once and the hook was never installed, yet Stop still reports the hook
    // uninstalled and none is left on the desktop.
    EXPECT_EQ(logs.count("[hotkey_hook] Stop, PostThreadMessage(WM_QUIT) not delivered, tid="), 1u);
    EXPECT_EQ(logs.count("WH_KEYBOARD_LL installed"), 0u);
    EXPECT_EQ(logs.count("[hotkey_hook] Stop, hook uninstalled"), 1u);
    EXPECT_EQ(vtd_keyboard_hook_count(), 0);
    EXPECT_FALSE(hook_.IsRunning());
    // The instance slot is free: a new start works normally.
    ASSERT_TRUE(hook_.Start());
    ASSERT_TRUE(link_test::wait_until([&] { return hook_.IsInstalled(); }));
}

// The count was taken before Stop, so the 1 after the restart shows that the restarted hook counts
// only new presses.
TEST_F(HotkeyChain, TakeHitsCountsSinceTheLastCallAcrossRestarts) {
    hook_.SetEnabled(true);
    hook_.SetForegroundOk(true);
    start();
    auto press_hotkey = [] {
        vtd_inject_key(kDown, kAlt, 0);
        vtd_inject_key(kDown, kShift, 0);
        vtd_inject_key(kDown, 'X', 0);
        vtd_inject_key(kUp, 'X', 0);
        vtd_inject_key(kUp, kShift, 0);
        vtd_inject_key(kUp, kAlt, 0);
    };
    press_hotkey();
    press_hotkey();
    EXPECT_EQ(hook_.TakeHits(), 2);
    EXPECT_EQ(hook_.TakeHits(), 0);
    hook_.Stop();
    start();
    press_hotkey();
    EXPECT_EQ(hook_.TakeHits(), 1);
}

}  // namespace
