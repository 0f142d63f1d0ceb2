/*
 * Runs a desktop-wide low-level keyboard hook on its own thread, counts presses of the configured
 * combination and swallows them from other applications. Start claims the g_instance slot, creates
 * the ready event and launches ThreadMain. ThreadMain makes a message queue, signals ready,
 * installs the hook and runs the message loop, during which the system calls HookProc, which
 * forwards each event to HandleKey. Stop clears running_, waits for ready, posts a quit, joins the
 * thread and releases the slot.
 */
#include "voice/hotkey_hook.h"

#include <cerrno>
#include <chrono>

#include "base/log.h"
#include "base/module_threads.h"
#include "platform/error_codes.h"
#include "platform/named_pipe.h"
#include "platform/thread_name.h"

namespace p = nimbo::platform;

namespace {

// The running instance the hook procedure hands events to.
std::atomic<hotkey_hook *> g_instance{nullptr};

constexpr uint32_t kVkShift = 0x10, kVkControl = 0x11, kVkMenu = 0x12;
constexpr uint32_t kVkLShift = 0xA0, kVkRShift = 0xA1, kVkLControl = 0xA2, kVkRControl = 0xA3, kVkLMenu = 0xA4,
                   kVkRMenu = 0xA5;
// With a 1 ms sleep per failed try, Stop keeps trying to post the quit for at least about 100 ms
// before it logs and joins anyway.
constexpr int kQuitPostAttempts = 100;

// Packing key and modifiers into one word lets a change reach the hook thread in a single atomic
// store; e.g. the default ALT+SHIFT+X (mask 2|4 = 6, key 'X' = 0x58) packs to 0x0658.
uint32_t pack(const hotkey_spec &s) { return static_cast<uint32_t>(s.key) | (static_cast<uint32_t>(s.modifiers) << 8); }

hotkey_spec unpack(uint32_t v) {
    hotkey_spec s;
    s.key = static_cast<uint8_t>(v & 0xFF);
    s.modifiers = static_cast<uint8_t>((v >> 8) & 0xFF);
    return s;
}

}  // namespace

hotkey_hook::hotkey_hook() : hotkey_(pack(hotkey_spec{})) {}

hotkey_hook::~hotkey_hook() { Stop(); }

void hotkey_hook::SetHotkey(const hotkey_spec &s) { hotkey_.store(pack(s), std::memory_order_relaxed); }
void hotkey_hook::SetEnabled(bool on) { enabled_.store(on, std::memory_order_relaxed); }
void hotkey_hook::SetForegroundOk(bool on) { foreground_ok_.store(on, std::memory_order_relaxed); }

// hits_read_ is a plain field, so only the main thread may call this; e.g. after a wrap,
// hits_read_ 2147483647 and now -2147483648 give 1.
int32_t hotkey_hook::TakeHits() {
    const int32_t now = hits_.load(std::memory_order_relaxed);
    // The counter may wrap; the difference is taken modulo 2^32.
    const auto diff = static_cast<int32_t>(static_cast<uint32_t>(now) - static_cast<uint32_t>(hits_read_));
    hits_read_ = now;
    return diff;
}

bool hotkey_hook::Start() {
    if (running_.load(std::memory_order_relaxed)) return true;
    hotkey_hook *expected = nullptr;
    // HookProc is static and reaches its instance only through g_instance, so one instance at a
    // time may hold it; each failure path below hands the slot back.
    if (!g_instance.compare_exchange_strong(expected, this, std::memory_order_acq_rel)) {
        NLOG_ERROR("[hotkey_hook] Start failed, another instance is already running");
        return false;
    }
    // A manual-reset event stays set, so Stop's wait returns whether it begins before or after
    // ThreadMain signals.
    ready_ = std::make_unique<p::io_event>(p::io_event::reset_mode::manual);
    if (!ready_->valid()) {
        const uint32_t err = p::error_from_errno(errno);
        ready_.reset();
        g_instance.store(nullptr, std::memory_order_release);
        NLOG_ERROR("[hotkey_hook] Start failed, CreateEvent error={}", err);
        return false;
    }
    // Flags from an earlier run are cleared before the thread exists, so they describe this run
    // only; running_ is set before launch so the new thread does not take itself for stopped.
    installed_.store(false, std::memory_order_relaxed);
    install_failed_.store(false, std::memory_order_relaxed);
    thread_id_.store(0, std::memory_order_relaxed);
    thread_ended_.store(false, std::memory_order_relaxed);
    running_.store(true, std::memory_order_relaxed);
    try {
        thread_ = nimbo::module_threads::start([this] { ThreadMain(); });
    } catch (const std::exception &e) {
        running_.store(false, std::memory_order_relaxed);
        ready_.reset();
        g_instance.store(nullptr, std::memory_order_release);
        NLOG_ERROR("[hotkey_hook] Start failed, hook thread cannot start: {}", e.what());
        return false;
    }
    NLOG_KEY("[hotkey_hook] Start, hook thread launched");
    return true;
}

void hotkey_hook::Stop() {
    if (!running_.load(std::memory_order_relaxed)) return;
    // Cleared first: a hook thread that has not reached its message loop yet sees it and ends on
    // its own, so the join below returns even when the quit cannot be delivered.
    running_.store(false, std::memory_order_relaxed);
    // The thread makes its message queue before it signals ready; only then can a quit reach it.
    ready_->wait(ready_wait_ms_);
    bool delivered = false;
    uint32_t tid = 0;
    bool ended = false;  // the thread returned on its own (the hook failed, or it saw Stop first)
    // The thread id may still be 0 or the post may fail for a moment, so this polls; it stops
    // early once the thread has returned.
    for (int attempt = 0; attempt < kQuitPostAttempts; ++attempt) {
        if (thread_ended_.load(std::memory_order_acquire)) {
            ended = true;  // its queue went with it: there is nothing to quit
            break;
        }
        tid = thread_id_.load(std::memory_order_relaxed);
        if (tid != 0 && p::post_quit(tid)) {
            delivered = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!delivered && !ended) NLOG_WARN("[hotkey_hook] Stop, PostThreadMessage(WM_QUIT) not delivered, tid={}", tid);
    if (thread_.joinable()) thread_.join();
    thread_id_.store(0, std::memory_order_relaxed);
    // The event is destroyed only after the join, since ThreadMain calls set on it.
    ready_.reset();
    hotkey_hook *self = this;
    // The slot is cleared only when this instance still holds it.
    g_instance.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
    NLOG_KEY("[hotkey_hook] Stop, hook uninstalled");
}

// ended_mark's destructor raises thread_ended_ on every return path, including the early ones, so
// Stop's retry loop stops waiting for a queue that no longer exists.
void hotkey_hook::ThreadMain() {
    struct ended_mark {
        std::atomic<bool> &flag;
        ~ended_mark() { flag.store(true, std::memory_order_release); }
    } mark{thread_ended_};
    p::set_current_thread_name("nimbo-hotkey");
    // Per-run key state starts empty, so a consumed or passed key from an earlier run does not
    // carry over.
    ctrl_ = alt_ = shift_ = false;
    consumed_key_ = pass_key_ = 0;
    thread_id_.store(p::ensure_thread_message_queue(), std::memory_order_relaxed);
    ready_->set();
    if (!running_.load(std::memory_order_relaxed)) return;  // Stop came first
    uint32_t err = 0;
    const p::keyboard_hook_handle hook = p::install_keyboard_hook(&hotkey_hook::HookProc, err);
    if (hook == 0) {
        // The line is written before the flag is raised: whoever sees InstallFailed() finds it logged.
        NLOG_ERROR("[hotkey_hook] SetWindowsHookEx(WH_KEYBOARD_LL) failed, error={}, hotkey will not work", err);
        install_failed_.store(true, std::memory_order_release);
        return;
    }
    NLOG_KEY("[hotkey_hook] WH_KEYBOARD_LL installed, exclusive hotkey: {}",
             hotkey_spec::ToString(unpack(hotkey_.load(std::memory_order_relaxed))));
    installed_.store(true, std::memory_order_release);  // after its line, as for a failure
    // The loop is entered only when Stop has not cleared running_ meanwhile; it returns when the
    // posted quit arrives, after which the hook is removed on this thread.
    if (running_.load(std::memory_order_relaxed)) p::run_message_loop();
    installed_.store(false, std::memory_order_relaxed);
    p::remove_keyboard_hook(hook);
}

// With no registered instance, every event is passed on.
bool hotkey_hook::HookProc(const p::key_event &ev) {
    hotkey_hook *self = g_instance.load(std::memory_order_acquire);
    return self != nullptr && self->HandleKey(ev);
}

// Returns true to swallow. Modifier keys only update the live modifier flags and always pass.
// Other keys are looked at only when they are the hotkey's key or the key now consumed or passed
// on, and injected events always pass.
bool hotkey_hook::HandleKey(const p::key_event &ev) {
    const uint32_t vk = ev.vk;
    const bool down = ev.message == p::kWmKeyDown || ev.message == p::kWmSysKeyDown;
    const bool up = ev.message == p::kWmKeyUp || ev.message == p::kWmSysKeyUp;
    switch (vk) {
        case kVkMenu:
        case kVkLMenu:
        case kVkRMenu:
            if (down) alt_ = true;
            else if (up) alt_ = false;
            return false;
        case kVkShift:
        case kVkLShift:
        case kVkRShift:
            if (down) shift_ = true;
            else if (up) shift_ = false;
            return false;
        case kVkControl:
        case kVkLControl:
        case kVkRControl:
            if (down) ctrl_ = true;
            else if (up) ctrl_ = false;
            return false;
        default: break;
    }
    const uint32_t packed = hotkey_.load(std::memory_order_relaxed);
    const uint32_t key = packed & 0xFF;
    if (vk == 0 || (vk != key && vk != consumed_key_ && vk != pass_key_)) return false;
    if (ev.flags & p::kLlkhfInjected) return false;
    if (down) {
        if (vk == consumed_key_) return true;  // auto-repeat of the hotkey: swallowed, not counted
        if (vk == pass_key_) return false;
        // The match is exact: with ALT+SHIFT+X (mask 6), CTRL+ALT+SHIFT+X gives live 7 and passes,
        // as does ALT+X with live 2.
        const uint32_t live = (ctrl_ ? hotkey_spec::kCtrl : 0u) | (alt_ ? hotkey_spec::kAlt : 0u) |
                              (shift_ ? hotkey_spec::kShift : 0u);
        if (vk == key && live == ((packed >> 8) & 0xFF) && enabled_.load(std::memory_order_relaxed) &&
            foreground_ok_.load(std::memory_order_relaxed)) {
            consumed_key_ = vk;
            hits_.fetch_add(1, std::memory_order_relaxed);
            return true;
        }
        // The non-matching press is remembered, so its auto-repeats pass even if the modifiers
        // come to match while it is held.
        pass_key_ = vk;
        return false;
    }
    if (up) {
        if (vk == consumed_key_) {  // the game saw no press, so it sees no release either
            consumed_key_ = 0;
            return true;
        }
        // Clearing the passed key lets its next press be judged afresh; a release of any other
        // considered key passes.
        if (vk == pass_key_) pass_key_ = 0;
    }
    return false;
}
