/*
 * vt_desktop — the desktop stand-in: plays the part user32 plays on Windows.
 *
 * A process-wide table of top-level windows (pid, owner, class, visibility, window and client
 * rectangles), a foreground window, a screen size, and the system's monotonic clock. The module reaches it only through the
 * platform layer's desktop facility; hosts and tests create windows and change them directly.
 * It also plays the keyboard side of user32: thread message queues, the chain of low-level
 * keyboard hooks (each called on its own thread, with the system's time-out rule), key events
 * injected by tests and what the foreground window received of them, and the system hotkey
 * registration table.
 * Every function is thread-safe (one process-wide lock, never held while a hook runs).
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

/* ---- Thread message queues ---------------------------------------------------------------
 * Threads are named by the id GetCurrentThreadId gives (the kernel thread id here). A thread has
 * a message queue once it made one (vtd_ensure_message_queue, or installing a keyboard hook);
 * the queue, the thread's keyboard hooks and its hotkey registrations go away when the thread
 * ends, as on Windows. */

/* The calling thread's id. */
VTD_API uint32_t vtd_current_thread_id(void);
/* Makes the calling thread's message queue if it has none (PeekMessage with PM_NOREMOVE) and
 * returns the thread's id. While queue creation is held (vtd_hold_queue_creation) a thread that
 * has no queue yet waits here until the hold is released. */
VTD_API uint32_t vtd_ensure_message_queue(void);
/* 1 when the thread has a message queue. */
VTD_API int32_t vtd_thread_has_queue(uint32_t thread_id);
/* Posts WM_QUIT to the thread (PostThreadMessage). 0 with *err = 1444
 * (ERROR_INVALID_THREAD_ID) when the thread has no queue (yet) or does not exist; err may be
 * NULL. */
VTD_API int32_t vtd_post_quit(uint32_t thread_id, uint32_t *err);
/* The calling thread's message loop (GetMessage / DispatchMessage): makes the queue if needed,
 * runs the calls of the thread's keyboard hooks as they arrive, and returns when it retrieves
 * WM_QUIT (which it consumes). Hook calls waiting when the quit arrives run first. */
VTD_API void vtd_run_message_loop(void);
/* Tests: while `hold` is non-zero, threads that make their message queue wait in
 * vtd_ensure_message_queue (or vtd_run_message_loop, or a hook installation) before the queue
 * exists, as a thread that has not been scheduled yet; 0 releases them. */
VTD_API void vtd_hold_queue_creation(int32_t hold);
/* Tests: the number of threads waiting in that hold now. */
VTD_API int32_t vtd_threads_held_before_queue(void);

/* ---- Low-level keyboard hooks ------------------------------------------------------------ */

/* Key messages and KBDLLHOOKSTRUCT flags, with their Windows values. */
#define VTD_WM_KEYDOWN 0x0100u
#define VTD_WM_KEYUP 0x0101u
#define VTD_WM_SYSKEYDOWN 0x0104u
#define VTD_WM_SYSKEYUP 0x0105u
#define VTD_LLKHF_INJECTED 0x10u
#define VTD_LLKHF_UP 0x80u

/* One key event as a low-level hook sees it. */
typedef struct vtd_key_event {
    uint32_t message; /* VTD_WM_KEYDOWN, VTD_WM_KEYUP, VTD_WM_SYSKEYDOWN or VTD_WM_SYSKEYUP */
    uint32_t vk;      /* virtual-key code */
    uint32_t scan;
    uint32_t flags; /* VTD_LLKHF_INJECTED, VTD_LLKHF_UP */
    uint32_t time;  /* milliseconds of vtd_clock_ns */
} vtd_key_event;

/* A hook procedure (called with HC_ACTION only): non-zero swallows the event (returns 1 without
 * CallNextHookEx), 0 passes it on down the chain. */
typedef int32_t (*vtd_keyboard_hook_proc)(const vtd_key_event *ev, void *ctx);
typedef uint64_t vtd_hhook; /* 0 = none */

/* SetWindowsHookEx(WH_KEYBOARD_LL) for the calling thread, which gets a message queue if it had
 * none. The newest hook is called first. 0 with *err on failure: 87 for a NULL proc, or the
 * error armed by vtd_fail_next_hook_install. */
VTD_API vtd_hhook vtd_install_keyboard_hook(vtd_keyboard_hook_proc proc, void *ctx, uint32_t *err);
/* UnhookWindowsHookEx, from any thread; 0 when the hook is not installed (any more). A call of
 * the hook already running finishes; none starts after this returns. */
VTD_API int32_t vtd_remove_keyboard_hook(vtd_hhook hook);
/* 1 while the hook is in the chain. */
VTD_API int32_t vtd_keyboard_hook_installed(vtd_hhook hook);
/* The number of hooks in the chain. */
VTD_API int32_t vtd_keyboard_hook_count(void);
/* Tests: the next installation fails with `err` (GetLastError); 0 disarms. */
VTD_API void vtd_fail_next_hook_install(uint32_t err);
/* The system's hook time-out (LowLevelHooksTimeout, 300 ms until set) and the number of
 * consecutive time-outs after which a hook is removed without notice (10 until set). A hook
 * that answers in time starts its count again. 0 for either keeps its current value. */
VTD_API void vtd_set_hook_timeout(uint32_t timeout_ms, uint32_t removal_after);
/* Time-outs of the hook in a row so far (0 for a hook not installed). */
VTD_API uint32_t vtd_hook_timeouts(vtd_hhook hook);

/* A key event from the keyboard (injected flag clear) or from SendInput (VTD_LLKHF_INJECTED set
 * in `flags`). The event goes through the chain: each hook is called on its own thread, inside
 * that thread's message loop, newest first, and the caller waits for its answer up to the
 * time-out; a hook that does not answer in time is skipped for this event (its late answer is
 * ignored; a call it has not started yet is dropped) and counted. A swallowing hook ends the
 * chain. Hooks of the calling thread itself are called directly. What the chain lets through
 * goes to the foreground window's key log. VTD_LLKHF_UP is set for key-up messages; the time is
 * taken from vtd_clock_ns. Events are delivered one at a time in the order of the calls.
 * Returns 1 when the foreground window received the event, 0 when a hook swallowed it or no
 * window is in the foreground. */
VTD_API int32_t vtd_inject_key(uint32_t message, uint32_t vk, uint32_t flags);
/* The key events a window received, oldest first: copies up to `max` into `out` (may be NULL
 * with max 0) and returns how many the window has received (its log keeps the newest 4096). */
VTD_API int32_t vtd_window_key_log(vtd_hwnd hwnd, vtd_key_event *out, int32_t max);
VTD_API void vtd_clear_window_key_log(vtd_hwnd hwnd);

/* ---- System hotkeys ----------------------------------------------------------------------
 * RegisterHotKey / UnregisterHotKey with no window: a registration belongs to an owner (the
 * calling thread, or a pseudo owner a test names to play another application) and is told
 * apart by its id. A combination (the MOD_ALT 1, MOD_CONTROL 2, MOD_SHIFT 4 and MOD_WIN 8 bits
 * with the key; MOD_NOREPEAT 0x4000 is ignored) is held by at most one registration on the whole
 * desktop. Registrations of a thread go away when it ends. Pressing a registered combination
 * is not turned into WM_HOTKEY here. */
#define VTD_ERROR_HOTKEY_ALREADY_REGISTERED 1409u
#define VTD_ERROR_HOTKEY_NOT_REGISTERED 1419u

/* For the calling thread. 0 with *err = 1409 when any owner holds the combination (this thread
 * under another id included), 87 for key 0. An id the owner already uses keeps its old
 * combination alongside (unregistering the id removes both). */
VTD_API int32_t vtd_register_hotkey(int32_t id, uint32_t modifiers, uint32_t vk, uint32_t *err);
/* 0 with *err = 1419 when the calling thread has no registration with that id. */
VTD_API int32_t vtd_unregister_hotkey(int32_t id, uint32_t *err);
/* The same for a chosen owner: a thread id or any other number a test uses for "another
 * application". */
VTD_API int32_t vtd_register_hotkey_as(uint32_t owner, int32_t id, uint32_t modifiers, uint32_t vk, uint32_t *err);
VTD_API int32_t vtd_unregister_hotkey_as(uint32_t owner, int32_t id, uint32_t *err);
/* Tests: the next registration (by any owner) fails with `err`; 0 disarms. */
VTD_API void vtd_fail_next_hotkey_registration(uint32_t err);
/* The owner holding a combination, 0 when it is free. */
VTD_API uint32_t vtd_hotkey_owner(uint32_t modifiers, uint32_t vk);

/* Back to the initial state: no windows, no foreground, screen 1920x1080, no keyboard hooks, no
 * hotkey registrations, the hook time-out rule and its counts at their defaults, no armed
 * installation or registration failure, no hold on queue creation. For tests. The clock is left as it is, and
 * so are the threads' message queues (they belong to running threads). */
VTD_API void vtd_reset(void);

#ifdef __cplusplus
}
#endif

#endif /* VT_DESKTOP_H */
