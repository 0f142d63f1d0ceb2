// user32: EnumWindows (top level, Z order), GetWindowRect / GetClientRect, GetWindowThreadProcessId,
// GetWindow(GW_OWNER), IsWindowVisible, GetClassNameA, GetForegroundWindow, GetSystemMetrics.
#include "platform/desktop.h"

#include <windows.h>

#include <cstring>

namespace nimbo::platform {
namespace {

// window_handle is an integer, so HWND values round-trip through uintptr_t; a null HWND becomes 0.
HWND as_hwnd(window_handle h) { return reinterpret_cast<HWND>(static_cast<uintptr_t>(h)); }
window_handle as_handle(HWND h) { return static_cast<window_handle>(reinterpret_cast<uintptr_t>(h)); }
rect32 to_rect(const RECT &r) { return rect32{r.left, r.top, r.right, r.bottom}; }

// false when the window is gone (or was never one).
bool fill_info(HWND h, window_info &out) {
    if (!::IsWindow(h)) return false;
    // Filled locally and copied to out only at the end, so out is untouched when any query fails.
    window_info w;
    w.hwnd = as_handle(h);
    DWORD pid = 0;
    if (::GetWindowThreadProcessId(h, &pid) == 0) return false;
    w.pid = pid;
    // An unowned window gives a null owner, stored as 0.
    w.owner = as_handle(::GetWindow(h, GW_OWNER));
    w.visible = ::IsWindowVisible(h) != 0;
    RECT r{};
    if (!::GetWindowRect(h, &r)) return false;
    w.window_rect = to_rect(r);
    if (!::GetClientRect(h, &r)) return false;
    w.client_rect = to_rect(r);
    const int n = ::GetClassNameA(h, w.class_name, static_cast<int>(sizeof(w.class_name)));
    // GetClassNameA returns the length without the NUL; 0 or an out-of-range count leaves an empty
    // name, otherwise the string ends right after its characters.
    w.class_name[n > 0 && n < static_cast<int>(sizeof(w.class_name)) ? n : 0] = 0;
    out = w;
    return true;
}

}  // namespace

void enum_top_level_windows(window_visitor visit, void *ctx) {
    // visit and ctx reach the captureless callback through LPARAM as a pointer to this stack
    // struct, which stays valid because EnumWindows returns only after the last callback.
    struct state {
        window_visitor visit;
        void *ctx;
    } st{visit, ctx};
    ::EnumWindows(
        [](HWND h, LPARAM p) -> BOOL {
            auto *s = reinterpret_cast<state *>(p);
            window_info info;
            if (!fill_info(h, info)) return TRUE;  // destroyed meanwhile
            // A visitor returning false stops the enumeration.
            return s->visit(info, s->ctx) ? TRUE : FALSE;
        },
        reinterpret_cast<LPARAM>(&st));
}

// Handle 0 is refused without calling user32.
bool get_window_info(window_handle hwnd, window_info &out) { return hwnd != 0 && fill_info(as_hwnd(hwnd), out); }

window_handle foreground_window() { return as_handle(::GetForegroundWindow()); }

// Both sizes are those of the primary display, in pixels.
void screen_size(int32_t &width, int32_t &height) {
    width = ::GetSystemMetrics(SM_CXSCREEN);
    height = ::GetSystemMetrics(SM_CYSCREEN);
}

}  // namespace nimbo::platform
