// vt_desktop: the process-wide window table behind the desktop stand-in.
#include "vt_desktop.h"
#include "vt_desktop_internal.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

// One instance is shared by every caller in the process and guarded by mu. Handles start at
// 0x10010 and grow by 0x10 per window, so the first two windows get 0x10010 and 0x10020. A
// foreground of 0 means no window.
struct desktop_state {
    std::mutex mu;
    std::vector<vtd_window_info> windows;  // front = top of the Z order
    vtd_hwnd next = 0x10010;
    vtd_hwnd foreground = 0;
    int32_t screen_w = 1920;
    int32_t screen_h = 1080;
};

// A function-local static, built on first use with thread-safe initialisation.
desktop_state &state() {
    static desktop_state s;
    return s;
}

// A linear search that needs mu held. The pointer stays valid only until windows changes.
vtd_window_info *find(desktop_state &s, vtd_hwnd h) {
    for (auto &w : s.windows)
        if (w.hwnd == h) return &w;
    return nullptr;
}

}  // namespace

extern "C" {

void vtd_set_screen_size(int32_t width, int32_t height) {
    auto &s = state();
    std::lock_guard lk(s.mu);
    s.screen_w = width;
    s.screen_h = height;
}

void vtd_get_screen_size(int32_t *width, int32_t *height) {
    auto &s = state();
    std::lock_guard lk(s.mu);
    if (width) *width = s.screen_w;
    if (height) *height = s.screen_h;
}

vtd_hwnd vtd_create_window(uint32_t pid, vtd_hwnd owner, const char *class_name, vtd_rect window_rect,
                           vtd_rect client_rect, int32_t visible) {
    auto &s = state();
    std::lock_guard lk(s.mu);
    vtd_window_info w{};
    w.hwnd = s.next;
    s.next += 0x10;
    w.pid = pid;
    w.owner = owner;
    w.visible = visible ? 1 : 0;
    w.window_rect = window_rect;
    w.client_rect = client_rect;
    // w is zero-initialised and at most size-1 bytes are copied, so the name stays terminated and
    // a longer one is cut. A null class_name leaves the name empty.
    if (class_name) std::strncpy(w.class_name, class_name, sizeof(w.class_name) - 1);
    // Inserting at the front puts each new window at the top of the Z order.
    s.windows.insert(s.windows.begin(), w);
    return w.hwnd;
}

int32_t vtd_destroy_window(vtd_hwnd hwnd) {
    auto &s = state();
    std::lock_guard lk(s.mu);
    auto it = std::find_if(s.windows.begin(), s.windows.end(), [&](const auto &w) { return w.hwnd == hwnd; });
    // Gives 0 for an unknown handle. Handles are not handed out again, because next only grows.
    if (it == s.windows.end()) return 0;
    s.windows.erase(it);
    if (s.foreground == hwnd) s.foreground = 0;
    return 1;
}

int32_t vtd_set_window_rects(vtd_hwnd hwnd, vtd_rect window_rect, vtd_rect client_rect) {
    auto &s = state();
    std::lock_guard lk(s.mu);
    auto *w = find(s, hwnd);
    if (!w) return 0;
    w->window_rect = window_rect;
    w->client_rect = client_rect;
    return 1;
}

int32_t vtd_set_window_visible(vtd_hwnd hwnd, int32_t visible) {
    auto &s = state();
    std::lock_guard lk(s.mu);
    auto *w = find(s, hwnd);
    if (!w) return 0;
    w->visible = visible ? 1 : 0;
    return 1;
}

int32_t vtd_get_window_info(vtd_hwnd hwnd, vtd_window_info *out) {
    auto &s = state();
    std::lock_guard lk(s.mu);
    auto *w = find(s, hwnd);
    // Gives 0 for an unknown handle and also for a null out.
    if (!w || !out) return 0;
    *out = *w;
    return 1;
}

// Returns the number of callbacks that ran, counting the one that returned 0. With three windows
// and a callback that stops at the second, the result is 2. A window destroyed by a callback can
// still be handed out from the snapshot.
int32_t vtd_enum_windows(int32_t (*cb)(vtd_hwnd, void *), void *ctx) {
    if (!cb) return 0;
    // Snapshot the Z order (on the stack for any realistic desktop), then call back without the
    // lock so the callback may query or change windows, as with EnumWindows.
    constexpr size_t kInline = 256;
    vtd_hwnd inline_handles[kInline];
    std::vector<vtd_hwnd> heap_handles;
    const vtd_hwnd *handles = inline_handles;
    size_t count = 0;
    {
        auto &s = state();
        std::lock_guard lk(s.mu);
        count = s.windows.size();
        if (count > kInline) {
            heap_handles.reserve(count);
            for (const auto &w : s.windows) heap_handles.push_back(w.hwnd);
            handles = heap_handles.data();
        } else {
            for (size_t i = 0; i < count; ++i) inline_handles[i] = s.windows[i].hwnd;
        }
    }
    int32_t n = 0;
    for (size_t i = 0; i < count; ++i) {
        ++n;
        if (!cb(handles[i], ctx)) break;
    }
    return n;
}

vtd_hwnd vtd_get_foreground_window(void) {
    auto &s = state();
    std::lock_guard lk(s.mu);
    return s.foreground;
}

int32_t vtd_set_foreground_window(vtd_hwnd hwnd) {
    auto &s = state();
    std::lock_guard lk(s.mu);
    // Accepts 0, which clears the foreground; any other handle must exist.
    if (hwnd != 0 && !find(s, hwnd)) return 0;
    s.foreground = hwnd;
    return 1;
}

namespace {

uint64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // For example, 2 s and 500 ns give 2000000500.
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// Held: the reading is held_ns. Running: the real clock plus offset_ns (0 until a first release).
std::atomic<bool> g_clock_held{false};
std::atomic<uint64_t> g_clock_held_ns{0};
std::atomic<int64_t> g_clock_offset_ns{0};

}  // namespace

// While the clock is held, every reading is the frozen value. Otherwise a reading is the real
// clock plus the offset from the last release.
uint64_t vtd_clock_ns(void) {
    if (g_clock_held.load(std::memory_order_acquire)) return g_clock_held_ns.load(std::memory_order_acquire);
    return monotonic_ns() + static_cast<uint64_t>(g_clock_offset_ns.load(std::memory_order_acquire));
}

void vtd_clock_hold(void) {
    // A second hold keeps the first frozen reading.
    if (g_clock_held.load(std::memory_order_acquire)) return;
    g_clock_held_ns.store(vtd_clock_ns(), std::memory_order_release);
    g_clock_held.store(true, std::memory_order_release);
}

void vtd_clock_advance_ms(uint64_t ms) {
    if (!g_clock_held.load(std::memory_order_acquire)) return;
    // Moves only a held clock; a running clock ignores advances.
    g_clock_held_ns.fetch_add(ms * 1000000u, std::memory_order_acq_rel);
}

void vtd_clock_release(void) {
    if (!g_clock_held.load(std::memory_order_acquire)) return;
    const uint64_t held = g_clock_held_ns.load(std::memory_order_acquire);
    // Example: held at 100 s and advanced by 5000 ms to 105 s, then released when the real clock
    // reads 101 s. The offset becomes 4 s and readings continue from 105 s. Released at 107 s
    // instead, the offset is 0 and readings jump to 107 s. Each release replaces the earlier
    // offset.
    const uint64_t real = monotonic_ns();
    // Runs on from the held reading, or from the real clock if that is ahead.
    if (held > real) g_clock_offset_ns.store(static_cast<int64_t>(held - real), std::memory_order_release);
    else g_clock_offset_ns.store(0, std::memory_order_release);
    g_clock_held.store(false, std::memory_order_release);
}

// Resets the windows, the foreground and the screen size, then the keyboard state. The handle
// counter and the clock keep their values.
void vtd_reset(void) {
    {
        auto &s = state();
        std::lock_guard lk(s.mu);
        s.windows.clear();
        s.foreground = 0;
        s.screen_w = 1920;
        s.screen_h = 1080;
    }
    vtd_keyboard_reset_internal();
}

}  // extern "C"
