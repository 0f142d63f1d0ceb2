// Desktop windows: top-level window enumeration, window geometry, foreground window and the
// screen size (user32 on Windows; the vt_desktop stand-in on posix). Any thread.
#pragma once
#include <cstdint>
#include <type_traits>
#include <utility>

namespace nimbo::platform {

using window_handle = uint64_t;  // 0 = none

struct rect32 {
    int32_t left = 0, top = 0, right = 0, bottom = 0;
    int32_t width() const { return right - left; }
    int32_t height() const { return bottom - top; }
};

struct window_info {
    window_handle hwnd = 0;
    uint32_t pid = 0;
    window_handle owner = 0;
    bool visible = false;
    rect32 window_rect;  // screen coordinates
    rect32 client_rect;  // client area, origin 0,0
    char class_name[64] = {};
};

// Visits every top-level window in Z order until `visit` returns false (EnumWindows). Windows
// may be created or destroyed meanwhile; destroyed ones are skipped. Allocation-free, so the
// browser view's periodic size check costs no heap traffic on the game thread.
using window_visitor = bool (*)(const window_info &w, void *ctx);
void enum_top_level_windows(window_visitor visit, void *ctx);

template <typename F>
void for_each_top_level_window(F &&f) {
    using fn = std::remove_reference_t<F>;
    enum_top_level_windows([](const window_info &w, void *ctx) { return (*static_cast<fn *>(ctx))(w); },
                           const_cast<void *>(static_cast<const void *>(&f)));
}
bool get_window_info(window_handle hwnd, window_info &out);
window_handle foreground_window();
// Primary screen size (GetSystemMetrics SM_CXSCREEN / SM_CYSCREEN); 0 when unknown.
void screen_size(int32_t &width, int32_t &height);

}  // namespace nimbo::platform
