/*
 * vt_desktop — the desktop stand-in: plays the part user32 plays on Windows.
 *
 * A process-wide table of top-level windows (pid, owner, class, visibility, window and client
 * rectangles), a foreground window, a screen size, and the system's monotonic clock. The module reaches it only through the
 * platform layer's desktop facility; hosts and tests create windows and change them directly.
 * Every function is thread-safe (one process-wide lock).
 */
#ifndef VT_DESKTOP_H
#define VT_DESKTOP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VTD_API __attribute__((visibility("default")))

typedef uint64_t vtd_hwnd; /* 0 = no window */

typedef struct vtd_rect {
    int32_t left, top, right, bottom;
} vtd_rect;

typedef struct vtd_window_info {
    vtd_hwnd hwnd;
    uint32_t pid;
    vtd_hwnd owner;
    int32_t visible;
    vtd_rect window_rect; /* screen coordinates */
    vtd_rect client_rect; /* client area, origin at 0,0 as GetClientRect gives it */
    char class_name[64];
} vtd_window_info;

/* Screen (primary monitor) size; 1920x1080 until set. */
VTD_API void vtd_set_screen_size(int32_t width, int32_t height);
VTD_API void vtd_get_screen_size(int32_t *width, int32_t *height);

/* Top-level windows. Enumeration is in Z order, most recently created first, like EnumWindows. */
VTD_API vtd_hwnd vtd_create_window(uint32_t pid, vtd_hwnd owner, const char *class_name, vtd_rect window_rect,
                                   vtd_rect client_rect, int32_t visible);
VTD_API int32_t vtd_destroy_window(vtd_hwnd hwnd);
VTD_API int32_t vtd_set_window_rects(vtd_hwnd hwnd, vtd_rect window_rect, vtd_rect client_rect);
VTD_API int32_t vtd_set_window_visible(vtd_hwnd hwnd, int32_t visible);
VTD_API int32_t vtd_get_window_info(vtd_hwnd hwnd, vtd_window_info *out);
/* Calls cb for every top-level window until it returns 0; returns the number visited. */
VTD_API int32_t vtd_enum_windows(int32_t (*cb)(vtd_hwnd hwnd, void *ctx), void *ctx);

VTD_API vtd_hwnd vtd_get_foreground_window(void);
VTD_API int32_t vtd_set_foreground_window(vtd_hwnd hwnd);

/* The system's monotonic clock as the module reads it (GetTickCount64 and the steady clock on
 * Windows), in nanoseconds. It runs with CLOCK_MONOTONIC until a test holds it; while held it
 * stands still and moves only by vtd_clock_advance_ms, so that the module's timers (greeting
 * delays, retries, pacing) can be driven exactly through the real library. Released, it runs on
 * from where it stood, never backwards. Waits with a time limit inside the module are not
 * affected: they wait on the real clock. Any thread; hold, advance and release belong to one
 * controlling thread. */
VTD_API uint64_t vtd_clock_ns(void);
VTD_API void vtd_clock_hold(void);
VTD_API void vtd_clock_advance_ms(uint64_t ms); /* no effect unless held */
VTD_API void vtd_clock_release(void);

/* Back to the initial state: no windows, no foreground, screen 1920x1080. For tests. The clock
 * is left as it is. */
VTD_API void vtd_reset(void);

#ifdef __cplusplus
}
#endif

#endif /* VT_DESKTOP_H */
