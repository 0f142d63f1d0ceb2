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

typedef struct VTOM_HostApi {
    uint32_t size;    /* bytes of this table the host filled, header included */
    uint32_t version; /* must be 1 */
    void *context;    /* passed unchanged as the first argument of every slot */
    /* slot  0 */ VTOM_CreateWebViewFn create_web_view; /* required */
    /* slot  1 */ VTOM_DestroyWebViewFn destroy_web_view;
    /* slot  2 */ VTOM_SetViewRectFn set_view_rect;
    /* slot  3 */ VTOM_SetViewBoolFn set_view_visible;
    /* slot  4 */ VTOM_SetViewU32Fn set_view_aux_a;
    /* slot  5 */ VTOM_SetViewBoolFn set_view_input_enabled;
    /* slot  6 */ VTOM_SetViewU32Fn set_view_aux_b;
    /* slot  7 */ VTOM_SetViewU32Fn set_view_aux_c;
    /* slot  8 */ VTOM_NavigateFn navigate;
    /* slot  9 */ VTOM_PostPageMessageFn post_page_message;
    /* slot 10 */ VTOM_PostHostMessageFn post_host_message;
    /* slot 11 */ VTOM_WriteLogFn write_log;
    /* slot 12 */ VTOM_NowMsFn now_ms;
    /* slot 13 */ VTOM_SetViewU32Fn set_view_input_exclusive;
    /* slot 14 */ VTOM_SetViewHitTestFn set_view_hit_test;
    /* slot 15 */ VTOM_GetSurfaceSizeFn get_surface_size;
    /* slot 16 */ VTOM_ExitOverlayFn exit_overlay;
    /* slot 17 */ VTOM_RequestFullRefreshFn request_full_refresh;
    /* slot 18 */ VTOM_GetLoginInfoFn get_login_info;
    /* slot 19 */ VTOM_ReservedFn reserved_slot; /* never called by the module */
    /* slot 20 */ VTOM_OpenWebPopupFn open_web_popup;
    /* slot 21 */ VTOM_CloseWebPopupFn close_web_popup;
} VTOM_HostApi;

typedef struct VTOM_ModuleInitParams {
    uint32_t reserved0;             /* the host's; not read by the module */
    uint32_t module_id;             /* the host's id for this module instance */
    uint8_t reserved1[16];          /* the host's; not read by the module */
    const vtom_char16 *module_dir;  /* installation directory, may be null or empty */
    uint32_t parent_pid;            /* process owning the game window */
} VTOM_ModuleInitParams;

/* View events delivered by VTOM_OnViewEvent(view_id, event, detail). */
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

/* The seven exports. */
VTOM_EXPORT int VTOM_CALL VTOM_GetAbiVersion(void);
VTOM_EXPORT bool VTOM_CALL VTOM_Initialize(const VTOM_HostApi *api, const VTOM_ModuleInitParams *params);
VTOM_EXPORT void VTOM_CALL VTOM_Tick(uintptr_t now_ms);
VTOM_EXPORT void VTOM_CALL VTOM_OnHostMessage(const char *data, uint32_t len);
VTOM_EXPORT void VTOM_CALL VTOM_OnPageMessage(int view_id, const char *data, uint32_t len);
VTOM_EXPORT void VTOM_CALL VTOM_OnViewEvent(int view_id, int event, int detail);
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
