// The keyboard-hook and hotkey-registration facilities through their interfaces (plus the
// backend's keyboard driver: the stand-in's keyboard on posix, SendInput on win32): thread message
// queues and quits, the hook chain (newest first, a swallow ends it), the thread a hook runs on,
// the key-up and injected flags, and a combination held by one registration on the desktop.
#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "contract_support.h"
#include "platform/hotkey_registration.h"
#include "platform/keyboard_hook.h"
#include "platform/thread_id.h"

namespace p = nimbo::platform;

namespace {

// What the hooks of a test saw: (hook name, virtual key, thread the call ran on, flags).
struct hook_call {
    char hook;
    uint32_t vk;
    uint32_t tid;
    uint32_t flags;
};
std::mutex g_calls_mu;
std::vector<hook_call> g_calls;
uint32_t g_driver_key = 0;  // the backend driver's own key, which the hooks pass without a note

bool record(char hook, const p::key_event &ev) {
    if (g_driver_key != 0 && ev.vk == g_driver_key) return false;
    std::lock_guard lk(g_calls_mu);
    g_calls.push_back({hook, ev.vk, p::current_thread_id(), ev.flags});
    return true;
}
std::vector<hook_call> calls() {
    std::lock_guard lk(g_calls_mu);
    return g_calls;
}

// Hook A swallows 'A', hook B swallows 'B'; both record every call.
bool hook_a(const p::key_event &ev) { return record('A', ev) && ev.vk == 'A'; }
bool hook_b(const p::key_event &ev) { return record('B', ev) && ev.vk == 'B'; }

// A thread that installs one hook and runs its message loop until a quit reaches it.
class hook_thread {
public:
    explicit hook_thread(p::keyboard_hook_proc proc) {
        std::promise<void> ready;
        auto ready_f = ready.get_future();
        thread_ = std::thread([this, proc, &ready] {
            tid_ = p::ensure_thread_message_queue();
            uint32_t err = 0;
            hook_ = p::install_keyboard_hook(proc, err);
            err_ = err;
            ready.set_value();
            if (hook_ == 0) return;
            p::run_message_loop();
            removed_ = p::remove_keyboard_hook(hook_);
        });
        ready_f.wait();
    }
    ~hook_thread() { quit(); }
    void quit() {
        if (!thread_.joinable()) return;
        if (hook_ != 0) {
            EXPECT_TRUE(p::post_quit(tid_));
        }
        thread_.join();
    }
    uint32_t tid() const { return tid_; }
    p::keyboard_hook_handle hook() const { return hook_; }
    uint32_t install_error() const { return err_; }
    bool removed() const { return removed_; }

private:
    std::thread thread_;
    uint32_t tid_ = 0;
    p::keyboard_hook_handle hook_ = 0;
    uint32_t err_ = 0;
    bool removed_ = false;
};

template <typename B>
class KeyboardHookContract : public ::testing::Test {
protected:
    void SetUp() override {
        B::reset_with_game_window();
        g_driver_key = B::kDriverKey;
        std::lock_guard lk(g_calls_mu);
        g_calls.clear();
    }
    void TearDown() override { B::cleanup_keyboard(); }
};
TYPED_TEST_SUITE(KeyboardHookContract, contract::backends, contract::backend_names);

TYPED_TEST(KeyboardHookContract, QuitReachesAThreadOnlyOnceItHasAMessageQueue) {
    std::promise<uint32_t> tid_p;
    std::promise<void> make_queue_p, queue_made_p, run_loop_p;
    std::atomic<bool> loop_returned{false};
    std::thread t([&] {
        tid_p.set_value(p::current_thread_id());
        make_queue_p.get_future().wait();
        EXPECT_EQ(p::ensure_thread_message_queue(), p::current_thread_id());
        queue_made_p.set_value();
        run_loop_p.get_future().wait();
        p::run_message_loop();  // returns on the quit posted before it ran
        loop_returned = true;
    });
    const uint32_t tid = tid_p.get_future().get();
    EXPECT_FALSE(p::post_quit(tid));  // no queue yet
    make_queue_p.set_value();
    queue_made_p.get_future().wait();
    EXPECT_TRUE(p::post_quit(tid));  // kept in the queue until the loop retrieves it
    run_loop_p.set_value();
    t.join();
    EXPECT_TRUE(loop_returned);
    EXPECT_FALSE(p::post_quit(tid));  // the thread is gone
    EXPECT_FALSE(p::post_quit(0));
}

TYPED_TEST(KeyboardHookContract, HookRunsOnItsOwnThreadAndASwallowedKeyNeverReachesTheGame) {
    using B = TypeParam;
    hook_thread a(&hook_a);
    ASSERT_NE(a.hook(), 0u) << a.install_error();
    EXPECT_TRUE(B::press(p::kWmKeyDown, 'Z'));
    EXPECT_FALSE(B::press(p::kWmKeyDown, 'A'));
    EXPECT_FALSE(B::press(p::kWmKeyUp, 'A'));
    EXPECT_TRUE(B::press(p::kWmKeyUp, 'Z', /*injected=*/true));
    EXPECT_EQ(B::game_saw(), (std::vector<uint32_t>{'Z', 'Z'}));
    const auto seen = calls();
    ASSERT_EQ(seen.size(), 4u);
    for (const auto &c : seen) EXPECT_EQ(c.tid, a.tid()) << "hook called off its thread";
    EXPECT_EQ(seen[0].flags & p::kLlkhfUp, 0u);
    EXPECT_EQ(seen[2].flags & p::kLlkhfUp, p::kLlkhfUp);
    EXPECT_EQ(seen[3].flags & p::kLlkhfInjected, p::kLlkhfInjected);
    if (B::kCanMakeHardwareKeys) {
        EXPECT_EQ(seen[0].flags & p::kLlkhfInjected, 0u) << "a key from the keyboard is not marked injected";
    } else {
        EXPECT_EQ(seen[0].flags & p::kLlkhfInjected, p::kLlkhfInjected) << "SendInput's keys are marked injected";
    }

    a.quit();
    EXPECT_TRUE(a.removed());
    EXPECT_FALSE(p::remove_keyboard_hook(a.hook()));  // already removed
    EXPECT_TRUE(B::press(p::kWmKeyDown, 'A'));         // nothing swallows any more
    EXPECT_EQ(calls().size(), 4u);
}

TYPED_TEST(KeyboardHookContract, NewestHookIsCalledFirstAndASwallowEndsTheChain) {
    using B = TypeParam;
    hook_thread a(&hook_a);  // installed first: called last
    hook_thread b(&hook_b);
    ASSERT_NE(a.hook(), 0u);
    ASSERT_NE(b.hook(), 0u);
    EXPECT_TRUE(B::press(p::kWmKeyDown, 'Z'));
    EXPECT_FALSE(B::press(p::kWmKeyDown, 'B'));
    EXPECT_FALSE(B::press(p::kWmKeyDown, 'A'));
    std::string order;
    for (const auto &c : calls()) order += std::string(1, c.hook) + static_cast<char>(c.vk) + " ";
    // Z: B then A, both pass. B: B swallows, A never sees it. A: B passes, A swallows.
    EXPECT_EQ(order, "BZ AZ BB BA AA ");
    EXPECT_EQ(B::game_saw(), (std::vector<uint32_t>{'Z'}));
    b.quit();
    EXPECT_TRUE(B::press(p::kWmKeyDown, 'B'));  // B's hook is gone, A passes it
}

TYPED_TEST(KeyboardHookContract, InstallWithoutProcedureFails) {
    uint32_t err = 0;
    EXPECT_EQ(p::install_keyboard_hook(nullptr, err), 0u);
    EXPECT_EQ(err, 87u);
    EXPECT_FALSE(p::remove_keyboard_hook(0));
}

template <typename B>
class HotkeyContract : public ::testing::Test {
protected:
    void SetUp() override { B::reset_with_game_window(); }
    void TearDown() override { B::cleanup_keyboard(); }

    // Registers on a thread of its own, which keeps the registration until `release` is set.
    struct other_thread {
        std::promise<bool> registered;
        std::promise<void> release;
        std::thread t;
        other_thread(int32_t id, uint32_t mods, uint32_t vk) {
            t = std::thread([this, id, mods, vk] {
                uint32_t err = 0;
                registered.set_value(p::register_hotkey(id, mods, vk, err));
                release.get_future().wait();
                p::unregister_hotkey(id);
            });
        }
        ~other_thread() {
            release.set_value();
            t.join();
        }
    };
};
TYPED_TEST_SUITE(HotkeyContract, contract::backends, contract::backend_names);

TYPED_TEST(HotkeyContract, ACombinationIsHeldByOneRegistrationOnTheWholeDesktop) {
    using B = TypeParam;
    using other_thread = typename HotkeyContract<B>::other_thread;
    uint32_t err = 0;
    ASSERT_TRUE(p::register_hotkey(7, p::kModAlt | p::kModShift, 'X', err));
    EXPECT_EQ(err, 0u);
    // The same combination under another id of this thread, and from another thread.
    EXPECT_FALSE(p::register_hotkey(8, p::kModAlt | p::kModShift, 'X', err));
    EXPECT_EQ(err, B::hotkey_conflict_error());
    {
        other_thread other(9, p::kModShift | p::kModAlt, 'X');
        EXPECT_FALSE(other.registered.get_future().get());
    }
    // Other combinations are free: other modifiers, other key.
    EXPECT_TRUE(p::register_hotkey(8, p::kModAlt | p::kModShift | p::kModControl, 'X', err));
    EXPECT_TRUE(p::register_hotkey(10, p::kModAlt | p::kModShift, 'Y', err));

    EXPECT_TRUE(p::unregister_hotkey(7));
    EXPECT_FALSE(p::unregister_hotkey(7));
    {
        other_thread other(9, p::kModAlt | p::kModShift, 'X');
        EXPECT_TRUE(other.registered.get_future().get());
        // Held by the other thread now; this thread is refused.
        EXPECT_FALSE(p::register_hotkey(7, p::kModAlt | p::kModShift, 'X', err));
        EXPECT_EQ(err, B::hotkey_conflict_error());
    }
    EXPECT_TRUE(p::register_hotkey(7, p::kModAlt | p::kModShift, 'X', err));
    p::unregister_hotkey(7);
    p::unregister_hotkey(8);
    p::unregister_hotkey(10);
}

TYPED_TEST(HotkeyContract, UnregisteringActsOnlyForTheCallingThread) {
    uint32_t err = 0;
    ASSERT_TRUE(p::register_hotkey(5, p::kModControl, 'K', err));
    std::thread([] { EXPECT_FALSE(p::unregister_hotkey(5)); }).join();
    EXPECT_FALSE(p::register_hotkey(6, p::kModControl, 'K', err));  // still held
    EXPECT_TRUE(p::unregister_hotkey(5));
}

}  // namespace
