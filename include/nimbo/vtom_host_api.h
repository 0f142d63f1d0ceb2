/*
 * nimbo host ABI — the plain C interface between the game-overlay host and the module.
 *
 * The host fills a VTOM_HostApi table once and hands it to VTOM_Initialize; the module keeps
 * the pointer (it does not copy the table) until VTOM_Shutdown returns. Every slot takes the
 * table's `context` as its first argument. Wide strings are UTF-16 (char16_t) on every platform.
 *
 * Slot availability: slot i lies at offset 16 + 8*i and may be called only when
 * `size >= 24 + 8*i` and the pointer is not null (see VTOM_SLOT_AVAILABLE).
 *
 * Little-endian, natural alignment; the layout is checked below with static asserts.
 *
 * Threads
 * -------
 * The host's main thread is the thread that calls VTOM_Initialize. Every export except
 * VTOM_GetAbiVersion must be called on that thread, one call at a time. The module takes no lock
 * around its state and does not check the calling thread: a call from another thread is a race.
 *
 * The module calls every slot except write_log on the main thread, synchronously, from inside
 * the export it is processing; each slot below says from which exports. write_log is called on
 * the module's log-writer thread (named "nimbo-log"), never on the main thread. No module lock is
 * held while any slot runs. Threads the module starts (log writer, HTTP workers, helper pipe
 * I/O, telemetry uploader) never call a slot other than write_log.
 *
 * Reentrancy
 * ----------
 * - A slot may call VTOM_GetAbiVersion.
 * - VTOM_Initialize called from a slot (from inside any export) returns false and changes nothing.
 * - VTOM_Shutdown called from a slot shuts the module down there and then; once the slot returns
 *   the module touches nothing of the host any more (no slot, no table, no log line), so the host
 *   may free its table inside the slot. It is meant for exit_overlay; a host should still prefer
 *   to shut down after the export in progress has returned. Called from a slot of VTOM_Initialize
 *   it does nothing (the module is not initialised until VTOM_Initialize has returned true).
 * - Any other export called from a slot on the main thread is not refused: it runs at once,
 *   nested inside the call in progress; a host should queue such calls and make them after the
 *   export returns. While VTOM_Initialize runs, and while VTOM_Shutdown tears down, nested calls
 *   are ignored.
 * - write_log must not call any export (it runs on another thread) and must not wait for the
 *   host's main thread: VTOM_Initialize and VTOM_Shutdown wait for a write_log call in progress.
 *
 * Lifetime
 * --------
 * Before a successful VTOM_Initialize and after VTOM_Shutdown every export except
 * VTOM_GetAbiVersion does nothing. When VTOM_Initialize returns false or VTOM_Shutdown returns,
 * no module thread runs and the module no longer uses the table (for VTOM_Initialize, see its
 * one exception below): the host may unload the library, or initialise it again.
 */
#ifndef NIMBO_VTOM_HOST_API_H
#define NIMBO_VTOM_HOST_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#include <cstddef>
#include <cstdint>
typedef char16_t vtom_char16;
extern "C" {
#else
#include <uchar.h>
#include <stdbool.h>
typedef char16_t vtom_char16;
#endif

#if defined(_WIN32)
#define VTOM_CALL __cdecl
#define VTOM_EXPORT __declspec(dllexport)
#else
#define VTOM_CALL
#define VTOM_EXPORT __attribute__((visibility("default")))
#endif

#define VTOM_ABI_VERSION 1
#define VTOM_HOST_API_VERSION 1
#define VTOM_HOST_API_SIZE 192u
#define VTOM_MODULE_INIT_PARAMS_SIZE 40u
#define VTOM_HOST_API_SLOT_COUNT 22

/* Records the host's get_login_info fills. The caller sets size to 16 and zeroes the rest. */
typedef struct VTOM_LoginInfo {
    uint32_t size;
    uint32_t reserved;
    uint64_t zep_id; /* the platform user id */
} VTOM_LoginInfo;

/* Host slots. Arguments after `context` follow the slot table of the host documentation. */
typedef int(VTOM_CALL *VTOM_CreateWebViewFn)(void *ctx, const vtom_char16 *url, int x, int y, int width,
                                             int height, int flags);
typedef void(VTOM_CALL *VTOM_DestroyWebViewFn)(void *ctx, int view_id);
typedef void(VTOM_CALL *VTOM_SetViewRectFn)(void *ctx, int view_id, int x, int y, int width, int height);
typedef void(VTOM_CALL *VTOM_SetViewBoolFn)(void *ctx, int view_id, uint32_t value_low_byte);
typedef void(VTOM_CALL *VTOM_SetViewU32Fn)(void *ctx, int view_id, uint32_t value);
typedef void(VTOM_CALL *VTOM_NavigateFn)(void *ctx, int view_id, const vtom_char16 *url);
typedef void(VTOM_CALL *VTOM_PostPageMessageFn)(void *ctx, int view_id, const char *utf8);
typedef void(VTOM_CALL *VTOM_PostHostMessageFn)(void *ctx, const char *utf8_json);
typedef void(VTOM_CALL *VTOM_WriteLogFn)(void *ctx, uint32_t host_level, const char *utf8);
typedef uint64_t(VTOM_CALL *VTOM_NowMsFn)(void *ctx);
typedef void(VTOM_CALL *VTOM_SetViewHitTestFn)(void *ctx, int view_id, uint32_t mode, uint32_t alpha_threshold);
typedef int(VTOM_CALL *VTOM_GetSurfaceSizeFn)(void *ctx, int *width, int *height);
typedef void(VTOM_CALL *VTOM_ExitOverlayFn)(void *ctx);
typedef void(VTOM_CALL *VTOM_RequestFullRefreshFn)(void *ctx, uint32_t duration_ms);
typedef int(VTOM_CALL *VTOM_GetLoginInfoFn)(void *ctx, VTOM_LoginInfo *out);
typedef void(VTOM_CALL *VTOM_ReservedFn)(void *ctx);
typedef int(VTOM_CALL *VTOM_OpenWebPopupFn)(void *ctx, int existing_view, const vtom_char16 *url,
                                            const char *utf8_title, int x, int y, int width, int height);
typedef void(VTOM_CALL *VTOM_CloseWebPopupFn)(void *ctx, int content_view_id);

/*
 * The host table. Unless a slot says otherwise it is called on the main thread, from inside the
 * exports named, and a missing slot (table too short, or null) is skipped. Pointer arguments are
 * valid only during the call; texts are NUL-terminated. "view" is an id create_web_view or
 * open_web_popup returned.
 */
typedef struct VTOM_HostApi {
    uint32_t size;    /* bytes of this table the host filled, header included */
    uint32_t version; /* must be 1 */
    void *context;    /* passed unchanged as the first argument of every slot */
    /* slot  0, required. Creates the view of the assistant page: once per VTOM_Initialize, with
     * "about:blank" at 0,0, the surface size (get_surface_size, else the game window's client
     * area, else the screen, else 1920x1080) and flags 0. Returns the new view's id (> 0);
     * 0 or less makes VTOM_Initialize return false. */
    VTOM_CreateWebViewFn create_web_view;
    /* slot  1. Destroys a view: the assistant view and a popup's content view, in VTOM_Shutdown
     * (and in a VTOM_Initialize that first shuts a running instance down). */
    VTOM_DestroyWebViewFn destroy_web_view;
    /* slot  2. Places a view in surface pixels (x, y, width, height). VTOM_Initialize (first
     * layout); VTOM_OnViewEvent (VTOM_VIEW_READY) and VTOM_Tick (every 300 ms of the tick clock)
     * when the surface or the game window has changed size. Each call is followed by the host
     * message "nimbo-rect". */
    VTOM_SetViewRectFn set_view_rect;
    /* slot  3. Shows (1) or hides (0) a view; only the low byte counts. VTOM_Initialize (hidden),
     * VTOM_OnHostMessage ("show"), VTOM_OnPageMessage (the page declines the assistant while it is shown). */
    VTOM_SetViewBoolFn set_view_visible;
    /* slot  4. View option A. Called by VTOM_Initialize only with a non-zero value; this version
     * never has one, so it does not call the slot. */
    VTOM_SetViewU32Fn set_view_aux_a;
    /* slot  5. Input to the view on (1) or off (0). VTOM_Initialize (on), VTOM_OnHostMessage
     * ("set_input"). */
    VTOM_SetViewBoolFn set_view_input_enabled;
    /* slot  6. View option B: VTOM_Initialize, value 0. */
    VTOM_SetViewU32Fn set_view_aux_b;
    /* slot  7. View option C: VTOM_Initialize, value 60. */
    VTOM_SetViewU32Fn set_view_aux_c;
    /* slot  8. Loads a UTF-16 address into a view; the host answers later with
     * VTOM_VIEW_NAVIGATED. VTOM_Tick (the assistant page once the configuration arrived; a failed
     * navigation again after 5 s, at most 3 times), VTOM_OnHostMessage ("navigate", "reload"),
     * VTOM_OnPageMessage ("about:blank" when the page declines the assistant while it is shown). */
    VTOM_NavigateFn navigate;
    /* slot  9. A UTF-8 JSON text for the page in a view. VTOM_OnPageMessage (the replies, before
     * it returns), VTOM_Tick (heartbeats, module broadcasts), VTOM_OnHostMessage (host texts of a
     * type the module does not know are passed to the page unchanged). Without this slot the page
     * gets nothing. */
    VTOM_PostPageMessageFn post_page_message;
    /* slot 10. A UTF-8 JSON text for the host: "nimbo-status" (VTOM_OnHostMessage "status"),
     * "nimbo-page-message" and "nimbo-closed" (VTOM_OnPageMessage), "nimbo-view-event"
     * (VTOM_OnViewEvent), "nimbo-rect" (after set_view_rect), "nimbo-closed" (VTOM_Tick, when the
     * desktop helper switches the assistant off). */
    VTOM_PostHostMessageFn post_host_message;
    /* slot 11. One line of the module's log, "nimbo [LEVEL][file:line] message", with host_level
     * 1 info, 2 warning, 3 error. Called on the module's log-writer thread, never on the main
     * thread, one call at a time, with no module lock held; lines arrive in the order they were
     * logged, some milliseconds later. Used from VTOM_Initialize until the module's own log file
     * is open (for the whole session when it cannot open one); the last call has ended before
     * VTOM_Shutdown (or a failing VTOM_Initialize) returns. Must not call an export and must not
     * wait for the main thread. */
    VTOM_WriteLogFn write_log;
    /* slot 12. The host's monotonic clock in ms, the same clock the host passes to VTOM_Tick.
     * The page channel's replies ("nimbo-ping", "nimbo-query") and the navigation retry.
     * Without it the module uses the system's monotonic tick count. */
    VTOM_NowMsFn now_ms;
    /* slot 13. The view takes input exclusively: VTOM_Initialize, value 1. */
    VTOM_SetViewU32Fn set_view_input_exclusive;
    /* slot 14. Hit testing by alpha: VTOM_Initialize, mode 1, alpha threshold 32. */
    VTOM_SetViewHitTestFn set_view_hit_test;
    /* slot 15. The overlay surface's size. Returns non-zero with *width and *height set, or 0 when
     * unknown (the module then follows the game window's client area). VTOM_Initialize,
     * VTOM_Tick (every 300 ms), VTOM_OnViewEvent (VTOM_VIEW_READY), VTOM_OnPageMessage
     * ("nimbo-query"), VTOM_OnHostMessage ("status"). */
    VTOM_GetSurfaceSizeFn get_surface_size;
    /* slot 16. Asks the host to end the overlay. VTOM_Initialize (the assistant is switched off
     * for this game; it then returns false), VTOM_OnPageMessage (the page asks to close) and
     * VTOM_Tick (the desktop helper switches the assistant off); in the last two after the host
     * message "nimbo-closed", at most once per initialisation. The host may call VTOM_Shutdown
     * from inside this slot and free the table there; the module touches nothing of the host after
     * the slot returns. */
    VTOM_ExitOverlayFn exit_overlay;
    /* slot 17. Not called by this version. */
    VTOM_RequestFullRefreshFn request_full_refresh;
    /* slot 18. The platform login. `out` arrives with size 16 and the rest zeroed; returns non-zero
     * with zep_id filled, or 0 when nobody is logged in. VTOM_Initialize, VTOM_OnHostMessage
     * ("status", "login_info"). */
    VTOM_GetLoginInfoFn get_login_info;
    /* slot 19 */ VTOM_ReservedFn reserved_slot; /* never called by the module */
    /* slot 20. Opens a popup the host draws and manages: existing_view 0 for a new one, else the
     * popup to reuse. Returns the content view's id (> 0) or 0 or less on failure; when reusing
     * fails the module asks once more with 0. VTOM_OnPageMessage (Srv_InGame_OpenWebPanel). */
    VTOM_OpenWebPopupFn open_web_popup;
    /* slot 21. Closes (hides) a popup by its content view id; the id stays for reuse until
     * VTOM_Shutdown destroys it. VTOM_OnPageMessage (Srv_InGame_ClosePanel). */
    VTOM_CloseWebPopupFn close_web_popup;
} VTOM_HostApi;

/* Read during VTOM_Initialize only; the module keeps copies of what it needs. */
typedef struct VTOM_ModuleInitParams {
    uint32_t reserved0;             /* the host's; not read by the module */
    uint32_t module_id;             /* the host's id for this module instance */
    uint8_t reserved1[16];          /* the host's; not read by the module */
    const vtom_char16 *module_dir;  /* installation directory, may be null or empty */
    uint32_t parent_pid;            /* process owning the game window */
} VTOM_ModuleInitParams;

/* View events delivered by VTOM_OnViewEvent(view_id, event, detail), for the assistant view and
 * for popup content views. */
enum VTOM_ViewEvent {
    VTOM_VIEW_READY = 1,
    VTOM_VIEW_NAVIGATED = 2,      /* detail: 0 success, other values failure */
    VTOM_VIEW_INVALIDATED = 3,    /* detail: reason code */
    VTOM_VIEW_DESTROYED = 4,
    VTOM_VIEW_CLOSED_BY_USER = 5  /* a popup was closed by the user */
};

/* Offset of slot i and the table size the host must declare for it to be callable. */
#define VTOM_SLOT_OFFSET(i) (16u + 8u * (unsigned)(i))
#define VTOM_SLOT_MIN_SIZE(i) (24u + 8u * (unsigned)(i))
#define VTOM_SLOT_AVAILABLE(api, field)                                                      \
    ((api) != NULL && (api)->size >= offsetof(VTOM_HostApi, field) + sizeof((api)->field) && \
     (api)->field != NULL)

/* The seven exports. No exception or error crosses them; failures are reported by return value
 * (VTOM_Initialize) or in the module's log. */

/* Returns VTOM_ABI_VERSION. Any thread, any time, also before VTOM_Initialize and from inside a
 * slot. */
VTOM_EXPORT int VTOM_CALL VTOM_GetAbiVersion(void);

/* Starts the module. Main thread: the calling thread becomes the module's main thread.
 * `api` is kept (not copied) until VTOM_Shutdown returns; the table and its context must stay
 * valid and unchanged that long. `params` is read during the call only.
 * Calls create_web_view, the view option slots, get_surface_size, set_view_rect,
 * set_view_visible, post_host_message ("nimbo-rect"), get_login_info, and exit_overlay when the
 * assistant is switched off for this game; write_log on the log-writer thread meanwhile.
 * Returns true when the module runs: the host then ticks it and delivers messages and events.
 * Returns false when api or params is null, version is not 1, size is below 24 or
 * create_web_view is null; when the desktop helper process is not running; when the assistant
 * is switched off for this game; when create_web_view fails; when a step fails part-way (a
 * thread that cannot be created, a settings file that cannot be read); or when called from inside
 * a slot. Then no module thread runs and the table is no longer used: what was started has been
 * undone (a created view destroyed, the log file closed), and the host may unload the library.
 * Called again while initialised (without VTOM_Shutdown), it first shuts the running instance
 * down exactly as VTOM_Shutdown does, through the previous table, then starts anew with the new
 * arguments; its result is the new start's, and after false the module stays shut down. */
VTOM_EXPORT bool VTOM_CALL VTOM_Initialize(const VTOM_HostApi *api, const VTOM_ModuleInitParams *params);

/* Once per frame, main thread, with the host's monotonic clock in ms (the clock now_ms returns).
 * Runs the work other module threads handed over (HTTP results), what the desktop helper sent,
 * the page heartbeat, due timers, the view's size check (every 300 ms) and navigation retries.
 * May call post_page_message, navigate, get_surface_size, set_view_rect, post_host_message and
 * exit_overlay. A tick with nothing to do allocates nothing, writes no log
 * line and takes one uncontended lock (the helper pipe's event queue). */
VTOM_EXPORT void VTOM_CALL VTOM_Tick(uintptr_t now_ms);

/* A host message: `len` bytes of UTF-8 JSON (no NUL needed), copied before use; ignored when
 * data is null or len is 0. Main thread. By its string member "type": "show" {"visible"},
 * "set_input" {"enabled"}, "navigate" {"url"}, "reload", "status" (answered with the host message
 * "nimbo-status" before the call returns), "login_info" (get_login_info, logged); any other type
 * is passed to the page unchanged (post_page_message); a text without a string "type" is
 * dropped. */
VTOM_EXPORT void VTOM_CALL VTOM_OnHostMessage(const char *data, uint32_t len);

/* A text the page in view `view_id` sent: `len` bytes of UTF-8 (no NUL needed), copied before
 * use; ignored when data is null or len is 0. Main thread. Page-protocol texts ("type" beginning
 * with "nimbo-") for the assistant view are answered through post_page_message before the call
 * returns; their services may call navigate, set_view_visible, open_web_popup, close_web_popup,
 * post_host_message and exit_overlay. Any other text, and every text of another view, goes to the
 * host as {"type":"nimbo-page-message","view_id":V,"payload":<the text as sent>}. */
VTOM_EXPORT void VTOM_CALL VTOM_OnPageMessage(int view_id, const char *data, uint32_t len);

/* A view event (enum VTOM_ViewEvent) with its detail. Main thread. The module updates the view it
 * concerns (VTOM_VIEW_READY: size check, set_view_rect; VTOM_VIEW_NAVIGATED with a failure:
 * navigation retried from VTOM_Tick) and then reports every event, of any view, to the host as
 * "nimbo-view-event" before the call returns. */
VTOM_EXPORT void VTOM_CALL VTOM_OnViewEvent(int view_id, int event, int detail);

/* Stops the module. Main thread; does nothing when not initialised. Joins every thread the
 * module started (the telemetry uploader may take about two seconds to send what is left),
 * destroys the module's views (destroy_web_view), closes the module's log and stops using
 * write_log. When it returns no module thread runs and the table is no longer used: the host may
 * unload the library or call VTOM_Initialize again. */
VTOM_EXPORT void VTOM_CALL VTOM_Shutdown(void);

typedef int(VTOM_CALL *VTOM_GetAbiVersionFn)(void);
typedef bool(VTOM_CALL *VTOM_InitializeFn)(const VTOM_HostApi *, const VTOM_ModuleInitParams *);
typedef void(VTOM_CALL *VTOM_TickFn)(uintptr_t);
typedef void(VTOM_CALL *VTOM_OnHostMessageFn)(const char *, uint32_t);
typedef void(VTOM_CALL *VTOM_OnPageMessageFn)(int, const char *, uint32_t);
typedef void(VTOM_CALL *VTOM_OnViewEventFn)(int, int, int);
typedef void(VTOM_CALL *VTOM_ShutdownFn)(void);

#ifdef __cplusplus
} /* extern "C" */
#define VTOM_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define VTOM_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

/* The layout, byte for byte. */
VTOM_STATIC_ASSERT(sizeof(void *) == 8, "the host ABI is defined for 64-bit processes");
VTOM_STATIC_ASSERT(sizeof(VTOM_LoginInfo) == 16, "VTOM_LoginInfo is 16 bytes");
VTOM_STATIC_ASSERT(offsetof(VTOM_LoginInfo, zep_id) == 8, "zep_id at 8");
VTOM_STATIC_ASSERT(sizeof(VTOM_HostApi) == VTOM_HOST_API_SIZE, "VTOM_HostApi is 192 bytes");
VTOM_STATIC_ASSERT(offsetof(VTOM_HostApi, size) == 0, "size at 0");
VTOM_STATIC_ASSERT(offsetof(VTOM_HostApi, version) == 4, "version at 4");
VTOM_STATIC_ASSERT(offsetof(VTOM_HostApi, context) == 8, "context at 8");
VTOM_STATIC_ASSERT(offsetof(VTOM_HostApi, create_web_view) == VTOM_SLOT_OFFSET(0), "slot 0 at 16");
VTOM_STATIC_ASSERT(offsetof(VTOM_HostApi, destroy_web_view) == VTOM_SLOT_OFFSET(1), "slot 1 at 24");
VTOM_STATIC_ASSERT(offsetof(VTOM_HostApi, set_view_rect) == VTOM_SLOT_OFFSET(2), "slot 2 at 32");
VTOM_STATIC_ASSERT(offsetof(VTOM_HostApi, set_view_visible) == VTOM_SLOT_OFFSET(3), "slot 3 at 40");
VTOM_STATIC_ASSERT(offsetof(VTOM_HostApi, set_view_aux_a) == VTOM_SLOT_OFFSET(4), "slot 4 at 48");
VTOM_STATIC_ASSERT(offsetof(VTOM_HostApi, set_view_input_enabled) == VTOM_SLOT_OFFSET(5), "slot 5 at 56");
VTOM_STATIC_ASSERT(offsetof(VTOM_HostApi, set_view_aux_b) == VTOM_SLOT_OFFSET(6), "slot 6 at 64");
VTOM_STATIC_ASSERT(offsetof(VTOM_HostApi, set_view_aux_c) == VTOM_SLOT_OFFSET(7), "slot 7 at 72");
VTOM_STATIC_ASSERT(offsetof(VTOM_HostApi, navigate) == VTOM_SLOT_OFFSET(8), "slot 8 at 80");
VTOM_STATIC_ASSERT(offsetof(VTOM_HostApi, post_page_message) == VTOM_SLOT_OFFSET(9), "slot 9 at 88");
VTOM_STATIC_ASSERT(offsetof(VTOM_HostApi, post_host_message) == VTOM_SLOT_OFFSET(10), "slot 10 at 96");
VTOM_STATIC_ASSERT(offsetof(VTOM_HostApi, write_log) == VTOM_SLOT_OFFSET(11), "slot 11 at 104");
VTOM_STATIC_ASSERT(offsetof(VTOM_HostApi, now_ms) == VTOM_SLOT_OFFSET(12), "slot 12 at 112");
VTOM_STATIC_ASSERT(offsetof(VTOM_HostApi, set_view_input_exclusive) == VTOM_SLOT_OFFSET(13), "slot 13 at 120");
VTOM_STATIC_ASSERT(offsetof(VTOM_HostApi, set_view_hit_test) == VTOM_SLOT_OFFSET(14), "slot 14 at 128");
VTOM_STATIC_ASSERT(offsetof(VTOM_HostApi, get_surface_size) == VTOM_SLOT_OFFSET(15), "slot 15 at 136");
VTOM_STATIC_ASSERT(offsetof(VTOM_HostApi, exit_overlay) == VTOM_SLOT_OFFSET(16), "slot 16 at 144");
VTOM_STATIC_ASSERT(offsetof(VTOM_HostApi, request_full_refresh) == VTOM_SLOT_OFFSET(17), "slot 17 at 152");
VTOM_STATIC_ASSERT(offsetof(VTOM_HostApi, get_login_info) == VTOM_SLOT_OFFSET(18), "slot 18 at 160");
VTOM_STATIC_ASSERT(offsetof(VTOM_HostApi, reserved_slot) == VTOM_SLOT_OFFSET(19), "slot 19 at 168");
VTOM_STATIC_ASSERT(offsetof(VTOM_HostApi, open_web_popup) == VTOM_SLOT_OFFSET(20), "slot 20 at 176");
VTOM_STATIC_ASSERT(offsetof(VTOM_HostApi, close_web_popup) == VTOM_SLOT_OFFSET(21), "slot 21 at 184");
VTOM_STATIC_ASSERT(sizeof(VTOM_ModuleInitParams) == VTOM_MODULE_INIT_PARAMS_SIZE, "VTOM_ModuleInitParams is 40 bytes");
VTOM_STATIC_ASSERT(offsetof(VTOM_ModuleInitParams, reserved0) == 0, "reserved0 at 0");
VTOM_STATIC_ASSERT(offsetof(VTOM_ModuleInitParams, module_id) == 4, "module_id at 4");
VTOM_STATIC_ASSERT(offsetof(VTOM_ModuleInitParams, reserved1) == 8, "reserved1 at 8");
VTOM_STATIC_ASSERT(offsetof(VTOM_ModuleInitParams, module_dir) == 24, "module_dir at 24");
VTOM_STATIC_ASSERT(offsetof(VTOM_ModuleInitParams, parent_pid) == 32, "parent_pid at 32");

#endif /* NIMBO_VTOM_HOST_API_H */
