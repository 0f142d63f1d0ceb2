// vt_desktop: the keyboard side of the desktop stand-in — thread message queues, the low-level
// keyboard hook chain with the system's time-out rule, injected key events and the foreground
// window's key log, and the system hotkey table.
//
// How a hook is called on its own thread: the injecting thread walks a snapshot of the chain
// (newest first). For a hook of another thread it puts a call request on the owner's message
// queue and waits, up to the time-out, for the owner's message loop to run the hook and write
// the answer. Every change of a request's state happens under the keyboard lock, so a request
// that timed out is either taken off the queue (never started) or detached from the loop that
// runs it (its answer is dropped); the request itself lives on the injector's stack.
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "vt_desktop.h"
#include "vt_desktop_internal.h"

namespace {

constexpr uint32_t kErrInvalidParameter = 87;
constexpr uint32_t kErrInvalidThreadId = 1444;
constexpr uint32_t kDefaultTimeoutMs = 300;
constexpr uint32_t kDefaultRemovalAfter = 10;
constexpr size_t kKeyLogMax = 4096;
constexpr uint32_t kModMask = 0x000F;  // MOD_ALT | MOD_CONTROL | MOD_SHIFT | MOD_WIN

struct thread_queue;

// One call of a hook on its owner's thread.
struct hook_call {
    enum class state { queued, running, done };
    vtd_hhook hook = 0;
    vtd_keyboard_hook_proc proc = nullptr;
    void *ctx = nullptr;
    vtd_key_event ev{};
    state st = state::queued;
    int32_t result = 0;
    thread_queue *queue = nullptr;  // valid while queued or running
};

struct thread_queue {
    uint32_t tid = 0;
    std::condition_variable cv;  // a call or a quit arrived
    std::deque<hook_call *> calls;
    hook_call *current = nullptr;  // the call the loop runs now; cleared when it was abandoned
    int quits = 0;
};

struct hook_entry {
    vtd_hhook handle = 0;
    uint32_t owner = 0;
    vtd_keyboard_hook_proc proc = nullptr;
    void *ctx = nullptr;
    uint32_t timeouts = 0;  // in a row
};

struct hotkey_entry {
    uint32_t owner = 0;
    int32_t id = 0;
    uint32_t modifiers = 0;
    uint32_t vk = 0;
};

struct keyboard_state {
    std::mutex mu;
    std::condition_variable done_cv;  // a hook call finished
    std::condition_variable hold_cv;  // the hold on queue creation was released
    std::map<uint32_t, std::unique_ptr<thread_queue>> queues;
    std::vector<hook_entry> chain;  // front = newest
    vtd_hhook next_hook = 0x2001;
    uint32_t fail_next_install = 0;
    uint32_t fail_next_registration = 0;
    uint32_t timeout_ms = kDefaultTimeoutMs;
    uint32_t removal_after = kDefaultRemovalAfter;
    bool hold_queues = false;
    int32_t held_threads = 0;
    std::map<vtd_hwnd, std::deque<vtd_key_event>> key_logs;
    std::map<vtd_hwnd, int32_t> key_counts;
    std::vector<hotkey_entry> hotkeys;
};

keyboard_state &kb() {
    static keyboard_state s;
    return s;
}

// Injections are delivered one at a time, like the system's raw input thread does. Recursive:
// a hook called directly on the injecting thread may inject again.
std::recursive_mutex &inject_mu() {
    static std::recursive_mutex m;
    return m;
}

uint32_t self_tid() {
    thread_local const uint32_t id = static_cast<uint32_t>(::syscall(SYS_gettid));
    return id;
}

void thread_ended(uint32_t tid);

// Removes the thread's queue, hooks and hotkeys when a thread that used the keyboard side ends.
struct thread_cleanup {
    bool armed = false;
    ~thread_cleanup() {
        if (armed) thread_ended(self_tid());
    }
};
thread_local thread_cleanup t_cleanup;

hook_entry *find_hook(keyboard_state &s, vtd_hhook h) {
    for (auto &e : s.chain)
        if (e.handle == h) return &e;
    return nullptr;
}

// With the lock held; waits out a hold on queue creation.
thread_queue &ensure_queue_locked(keyboard_state &s, std::unique_lock<std::mutex> &lk) {
    const uint32_t tid = self_tid();
    auto it = s.queues.find(tid);
    if (it != s.queues.end()) return *it->second;
    if (s.hold_queues) {
        ++s.held_threads;
        s.hold_cv.wait(lk, [&] { return !s.hold_queues; });
        --s.held_threads;
    }
    t_cleanup.armed = true;
    auto q = std::make_unique<thread_queue>();
    q->tid = tid;
    auto &ref = *q;
    s.queues[tid] = std::move(q);
    return ref;
}

void thread_ended(uint32_t tid) {
    auto &s = kb();
    std::lock_guard lk(s.mu);
    auto it = s.queues.find(tid);
    if (it != s.queues.end()) {
        // Calls still waiting for this thread pass the event on.
        for (hook_call *c : it->second->calls) {
            c->st = hook_call::state::done;
            c->result = 0;
            c->queue = nullptr;
        }
        s.queues.erase(it);
        s.done_cv.notify_all();
    }
    std::erase_if(s.chain, [&](const hook_entry &e) { return e.owner == tid; });
    std::erase_if(s.hotkeys, [&](const hotkey_entry &e) { return e.owner == tid; });
}

// Calls one hook for `ev` as the system does; returns 1 when it swallowed the event.
int32_t call_hook(keyboard_state &s, const hook_entry &snap, const vtd_key_event &ev) {
    if (snap.owner == self_tid()) {
        {
            std::lock_guard lk(s.mu);
            if (!find_hook(s, snap.handle)) return 0;  // removed meanwhile
        }
        return snap.proc(&ev, snap.ctx) != 0 ? 1 : 0;
    }
    hook_call call;
    call.hook = snap.handle;
    call.proc = snap.proc;
    call.ctx = snap.ctx;
    call.ev = ev;
    std::unique_lock lk(s.mu);
    hook_entry *live = find_hook(s, snap.handle);
    if (!live) return 0;  // removed meanwhile
    auto qit = s.queues.find(snap.owner);
    if (qit == s.queues.end()) return 0;
    call.queue = qit->second.get();
    call.queue->calls.push_back(&call);
    call.queue->cv.notify_one();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(s.timeout_ms);
    const bool answered =
        s.done_cv.wait_until(lk, deadline, [&] { return call.st == hook_call::state::done; });
    if (!answered) {
        // Skipped for this event: a call not started is dropped, a running one is detached.
        if (call.st == hook_call::state::queued) {
            auto &calls = call.queue->calls;
            calls.erase(std::remove(calls.begin(), calls.end(), &call), calls.end());
        } else if (call.queue->current == &call) {
            call.queue->current = nullptr;
        }
        if (hook_entry *h = find_hook(s, snap.handle)) {
            if (++h->timeouts >= s.removal_after)
                std::erase_if(s.chain, [&](const hook_entry &e) { return e.handle == snap.handle; });
        }
        return 0;
    }
    if (hook_entry *h = find_hook(s, snap.handle)) h->timeouts = 0;
    return call.result != 0 ? 1 : 0;
}

bool is_up(uint32_t message) { return message == VTD_WM_KEYUP || message == VTD_WM_SYSKEYUP; }

int32_t register_for(uint32_t owner, int32_t id, uint32_t modifiers, uint32_t vk, uint32_t *err) {
    if (vk == 0) {
        if (err) *err = kErrInvalidParameter;
        return 0;
    }
    auto &s = kb();
    std::lock_guard lk(s.mu);
    if (s.fail_next_registration != 0) {
        if (err) *err = s.fail_next_registration;
        s.fail_next_registration = 0;
        return 0;
    }
    const uint32_t mods = modifiers & kModMask;
    for (const auto &h : s.hotkeys) {
        if (h.modifiers == mods && h.vk == vk) {
            if (err) *err = VTD_ERROR_HOTKEY_ALREADY_REGISTERED;
            return 0;
        }
    }
    s.hotkeys.push_back(hotkey_entry{owner, id, mods, vk});
    if (err) *err = 0;
    return 1;
}

int32_t unregister_for(uint32_t owner, int32_t id, uint32_t *err) {
    auto &s = kb();
    std::lock_guard lk(s.mu);
    const size_t n = std::erase_if(s.hotkeys, [&](const hotkey_entry &h) { return h.owner == owner && h.id == id; });
    if (n == 0) {
        if (err) *err = VTD_ERROR_HOTKEY_NOT_REGISTERED;
        return 0;
    }
    if (err) *err = 0;
    return 1;
}

}  // namespace

void vtd_keyboard_reset_internal() {
    auto &s = kb();
    std::lock_guard lk(s.mu);
    s.chain.clear();
    s.hotkeys.clear();
    s.key_logs.clear();
    s.key_counts.clear();
    s.fail_next_install = 0;
    s.fail_next_registration = 0;
    s.timeout_ms = kDefaultTimeoutMs;
    s.removal_after = kDefaultRemovalAfter;
    s.hold_queues = false;
    s.hold_cv.notify_all();
}

extern "C" {

uint32_t vtd_current_thread_id(void) { return self_tid(); }

uint32_t vtd_ensure_message_queue(void) {
    auto &s = kb();
    std::unique_lock lk(s.mu);
    return ensure_queue_locked(s, lk).tid;
}

int32_t vtd_thread_has_queue(uint32_t thread_id) {
    auto &s = kb();
    std::lock_guard lk(s.mu);
    return s.queues.count(thread_id) ? 1 : 0;
}

int32_t vtd_post_quit(uint32_t thread_id, uint32_t *err) {
    auto &s = kb();
    std::lock_guard lk(s.mu);
    auto it = s.queues.find(thread_id);
    if (it == s.queues.end()) {
        if (err) *err = kErrInvalidThreadId;
        return 0;
    }
    ++it->second->quits;
    it->second->cv.notify_all();
    if (err) *err = 0;
    return 1;
}

void vtd_run_message_loop(void) {
    auto &s = kb();
    std::unique_lock lk(s.mu);
    thread_queue &q = ensure_queue_locked(s, lk);
    for (;;) {
        q.cv.wait(lk, [&] { return !q.calls.empty() || q.quits > 0; });
        if (q.calls.empty()) {
            --q.quits;
            return;
        }
        hook_call *call = q.calls.front();
        q.calls.pop_front();
        if (!find_hook(s, call->hook)) {
            // Removed after the call was queued: the event passes on.
            call->st = hook_call::state::done;
            call->result = 0;
            s.done_cv.notify_all();
            continue;
        }
        call->st = hook_call::state::running;
        q.current = call;
        const vtd_keyboard_hook_proc proc = call->proc;
        void *const ctx = call->ctx;
        const vtd_key_event ev = call->ev;
        lk.unlock();
        const int32_t r = proc(&ev, ctx);
        lk.lock();
        if (q.current == call) {  // still waited for
            call->result = r;
            call->st = hook_call::state::done;
            q.current = nullptr;
            s.done_cv.notify_all();
        }
    }
}

void vtd_hold_queue_creation(int32_t hold) {
    auto &s = kb();
    std::lock_guard lk(s.mu);
    s.hold_queues = hold != 0;
    if (!s.hold_queues) s.hold_cv.notify_all();
}

int32_t vtd_threads_held_before_queue(void) {
    auto &s = kb();
    std::lock_guard lk(s.mu);
    return s.held_threads;
}

vtd_hhook vtd_install_keyboard_hook(vtd_keyboard_hook_proc proc, void *ctx, uint32_t *err) {
    auto &s = kb();
    std::unique_lock lk(s.mu);
    if (!proc) {
        if (err) *err = kErrInvalidParameter;
        return 0;
    }
    if (s.fail_next_install != 0) {
        if (err) *err = s.fail_next_install;
        s.fail_next_install = 0;
        return 0;
    }
    const uint32_t owner = ensure_queue_locked(s, lk).tid;
    hook_entry e;
    e.handle = s.next_hook++;
    e.owner = owner;
    e.proc = proc;
    e.ctx = ctx;
    s.chain.insert(s.chain.begin(), e);
    if (err) *err = 0;
    return e.handle;
}

int32_t vtd_remove_keyboard_hook(vtd_hhook hook) {
    auto &s = kb();
    std::lock_guard lk(s.mu);
    return std::erase_if(s.chain, [&](const hook_entry &e) { return e.handle == hook; }) ? 1 : 0;
}

int32_t vtd_keyboard_hook_installed(vtd_hhook hook) {
    auto &s = kb();
    std::lock_guard lk(s.mu);
    return find_hook(s, hook) ? 1 : 0;
}

int32_t vtd_keyboard_hook_count(void) {
    auto &s = kb();
    std::lock_guard lk(s.mu);
    return static_cast<int32_t>(s.chain.size());
}

void vtd_fail_next_hook_install(uint32_t err) {
    auto &s = kb();
    std::lock_guard lk(s.mu);
    s.fail_next_install = err;
}

void vtd_set_hook_timeout(uint32_t timeout_ms, uint32_t removal_after) {
    auto &s = kb();
    std::lock_guard lk(s.mu);
    if (timeout_ms) s.timeout_ms = timeout_ms;
    if (removal_after) s.removal_after = removal_after;
}

uint32_t vtd_hook_timeouts(vtd_hhook hook) {
    auto &s = kb();
    std::lock_guard lk(s.mu);
    const hook_entry *h = find_hook(s, hook);
    return h ? h->timeouts : 0;
}

int32_t vtd_inject_key(uint32_t message, uint32_t vk, uint32_t flags) {
    std::lock_guard order(inject_mu());
    vtd_key_event ev{};
    ev.message = message;
    ev.vk = vk;
    ev.flags = flags | (is_up(message) ? VTD_LLKHF_UP : 0u);
    ev.time = static_cast<uint32_t>(vtd_clock_ns() / 1000000u);
    auto &s = kb();
    // The chain as it stands when the event arrives, newest first (on the stack for any
    // realistic chain, so that delivering an event allocates nothing here).
    constexpr size_t kInline = 16;
    hook_entry inline_chain[kInline];
    std::vector<hook_entry> heap_chain;
    const hook_entry *chain = inline_chain;
    size_t n = 0;
    {
        std::lock_guard lk(s.mu);
        n = s.chain.size();
        if (n > kInline) {
            heap_chain = s.chain;
            chain = heap_chain.data();
        } else {
            std::copy(s.chain.begin(), s.chain.end(), inline_chain);
        }
    }
    for (size_t i = 0; i < n; ++i)
        if (call_hook(s, chain[i], ev)) return 0;
    const vtd_hwnd fg = vtd_get_foreground_window();
    if (fg == 0) return 0;
    std::lock_guard lk(s.mu);
    auto &log = s.key_logs[fg];
    log.push_back(ev);
    if (log.size() > kKeyLogMax) log.pop_front();
    ++s.key_counts[fg];
    return 1;
}

int32_t vtd_window_key_log(vtd_hwnd hwnd, vtd_key_event *out, int32_t max) {
    auto &s = kb();
    std::lock_guard lk(s.mu);
    auto it = s.key_logs.find(hwnd);
    if (it == s.key_logs.end()) return 0;
    const auto &log = it->second;
    const size_t copy = std::min(log.size(), static_cast<size_t>(std::max(max, 0)));
    for (size_t i = 0; i < copy && out; ++i) out[i] = log[i];
    return s.key_counts[hwnd];
}

void vtd_clear_window_key_log(vtd_hwnd hwnd) {
    auto &s = kb();
    std::lock_guard lk(s.mu);
    s.key_logs.erase(hwnd);
    s.key_counts.erase(hwnd);
}

int32_t vtd_register_hotkey(int32_t id, uint32_t modifiers, uint32_t vk, uint32_t *err) {
    t_cleanup.armed = true;  // the thread's registrations go away with it
    return register_for(self_tid(), id, modifiers, vk, err);
}

int32_t vtd_unregister_hotkey(int32_t id, uint32_t *err) { return unregister_for(self_tid(), id, err); }

int32_t vtd_register_hotkey_as(uint32_t owner, int32_t id, uint32_t modifiers, uint32_t vk, uint32_t *err) {
    return register_for(owner, id, modifiers, vk, err);
}

int32_t vtd_unregister_hotkey_as(uint32_t owner, int32_t id, uint32_t *err) { return unregister_for(owner, id, err); }

void vtd_fail_next_hotkey_registration(uint32_t err) {
    auto &s = kb();
    std::lock_guard lk(s.mu);
    s.fail_next_registration = err;
}

uint32_t vtd_hotkey_owner(uint32_t modifiers, uint32_t vk) {
    auto &s = kb();
    std::lock_guard lk(s.mu);
    for (const auto &h : s.hotkeys)
        if (h.modifiers == (modifiers & kModMask) && h.vk == vk) return h.owner;
    return 0;
}

}  // extern "C"
