/* An adversarial host, written in C against the public header only: it dlopens libnimbo.so and
 * drives the seven exports with bad tables, bad texts, calls in the wrong order and exports
 * called from inside slots. One scenario per process (the first argument names it; ctest runs
 * each as its own test). The process must not crash and every export must return what the header
 * documents; a failed check prints a line and the exit status is 1.
 *
 * The module needs its desktop helper to start: the helper stand-in runs in a session of this
 * process's own (NIMBO_SESSION_TAG), so helpers of other runs stay invisible. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "nimbo/vtom_host_api.h"

/* Passed to posix_spawn, so the helper inherits NIMBO_SESSION_TAG and XDG_CONFIG_HOME, which main
   sets before the spawn. */
extern char **environ;

/* Set by CHECK, count and s_write_log; main turns it into exit status 1. */
static int g_failed = 0;
/* Reports and continues, so a scenario reports every failed check rather than stopping at the
   first. */
#define CHECK(cond, ...)                                                     \
    do {                                                                     \
        if (!(cond)) {                                                       \
            fprintf(stderr, "%s:%d: check failed: %s: ", __FILE__, __LINE__, #cond); \
            fprintf(stderr, __VA_ARGS__);                                    \
            fputc('\n', stderr);                                             \
            g_failed = 1;                                                    \
        }                                                                    \
    } while (0)

/* ---- the module's exports ------------------------------------------------------------------ */

static struct {
    /* Scenarios and host slots call the module only through these pointers, which is what lets a
       slot re-enter the module. */
    VTOM_GetAbiVersionFn abi;
    VTOM_InitializeFn init;
    VTOM_TickFn tick;
    VTOM_OnHostMessageFn host_msg;
    VTOM_OnPageMessageFn page_msg;
    VTOM_OnViewEventFn view_event;
    VTOM_ShutdownFn shutdown;
} X;

static int load_module(void) {
    void *h = dlopen(NIMBO_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        fprintf(stderr, "cannot load %s: %s\n", NIMBO_MODULE_PATH, dlerror());
        return 0;
    }
    X.abi = (VTOM_GetAbiVersionFn)dlsym(h, "VTOM_GetAbiVersion");
    X.init = (VTOM_InitializeFn)dlsym(h, "VTOM_Initialize");
    X.tick = (VTOM_TickFn)dlsym(h, "VTOM_Tick");
    X.host_msg = (VTOM_OnHostMessageFn)dlsym(h, "VTOM_OnHostMessage");
    X.page_msg = (VTOM_OnPageMessageFn)dlsym(h, "VTOM_OnPageMessage");
    X.view_event = (VTOM_OnViewEventFn)dlsym(h, "VTOM_OnViewEvent");
    X.shutdown = (VTOM_ShutdownFn)dlsym(h, "VTOM_Shutdown");
    /* Any unresolved export makes loading fail, and main then exits with 2, not 1. */
    return X.abi && X.init && X.tick && X.host_msg && X.page_msg && X.view_event && X.shutdown;
}

/* ---- the host -------------------------------------------------------------------------------- */

enum { SLOTS = VTOM_HOST_API_SLOT_COUNT, WRITE_LOG = 11 };

/* Re-entrant behaviours a host may switch on. */
enum {
    /* Bit flags combined with |, for example RE_INIT_FROM_CREATE | RE_ABI_FROM_LOG gives 9. */
    RE_NONE = 0,
    RE_INIT_FROM_CREATE = 1,      /* create_web_view calls VTOM_Initialize and VTOM_Shutdown */
    RE_NESTED_EXPORTS = 2,        /* post_host_message, get_surface_size call other exports */
    RE_SHUTDOWN_AND_FREE = 4,     /* exit_overlay calls VTOM_Shutdown and frees the table */
    RE_ABI_FROM_LOG = 8           /* write_log (log-writer thread) calls VTOM_GetAbiVersion */
};

/* The table's context points back to this record, so each slot reaches its host through H(ctx). */
typedef struct host {
    VTOM_HostApi *api; /* on the heap: a host may free it */
    /* Indexed by the number each slot passes to count, from 0 for create_web_view to 21 for
       close_web_popup; index 11 stays zero because write_log is counted in log_calls. */
    int calls[SLOTS];  /* main-thread slots */
    /* Atomic because write_log runs on the module's log-writer thread. */
    atomic_int log_calls;
    int next_view;
    int reenter;
    /* Nesting counter bounding re-entry: post_host_message re-enters while depth < 2,
       get_surface_size while depth < 1, so nested calls cannot recurse without end. */
    int depth;
    int nested_init_result; /* what VTOM_Initialize returned inside create_web_view; -1 not called */
    char last_host_message[256];
    /* Counts host messages whose first 22 characters are the nimbo-status type prefix. */
    int status_replies;
    int allow_calls; /* 0: any slot call is a failure */
} host;

static host *H(void *ctx) { return (host *)ctx; }
/* A call while allow_calls is 0 fails the run and is still counted, so total_calls reflects it
   too. */
static void count(void *ctx, int slot) {
    host *h = H(ctx);
    if (!h->allow_calls) {
        fprintf(stderr, "slot %d called while the module must not call the host\n", slot);
        g_failed = 1;
    }
    h->calls[slot]++;
}

/* Returns view ids 7, 8 and so on from next_view, which is why scenarios address view 7. With
   RE_INIT_FROM_CREATE it calls Initialize (zeroed params) and Shutdown from inside the slot and
   records 1 or 0. */
static int VTOM_CALL s_create(void *c, const vtom_char16 *url, int x, int y, int w, int hh, int f) {
    (void)url, (void)x, (void)y, (void)w, (void)hh, (void)f;
    host *h = H(c);
    count(c, 0);
    if (h->reenter & RE_INIT_FROM_CREATE) {
        VTOM_ModuleInitParams p;
        memset(&p, 0, sizeof p);
        h->nested_init_result = X.init(h->api, &p) ? 1 : 0;
        X.shutdown();
        CHECK(X.abi() == VTOM_ABI_VERSION, "GetAbiVersion inside a slot");
    }
    return h->next_view++;
}
static void VTOM_CALL s_destroy(void *c, int v) { (void)v, count(c, 1); }
static void VTOM_CALL s_rect(void *c, int v, int x, int y, int w, int hh) { (void)v, (void)x, (void)y, (void)w, (void)hh, count(c, 2); }
static void VTOM_CALL s_visible(void *c, int v, uint32_t b) { (void)v, (void)b, count(c, 3); }
static void VTOM_CALL s_aux_a(void *c, int v, uint32_t b) { (void)v, (void)b, count(c, 4); }
static void VTOM_CALL s_input(void *c, int v, uint32_t b) { (void)v, (void)b, count(c, 5); }
static void VTOM_CALL s_aux_b(void *c, int v, uint32_t b) { (void)v, (void)b, count(c, 6); }
static void VTOM_CALL s_aux_c(void *c, int v, uint32_t b) { (void)v, (void)b, count(c, 7); }
static void VTOM_CALL s_navigate(void *c, int v, const vtom_char16 *u) { (void)v, (void)u, count(c, 8); }
static void VTOM_CALL s_post_page(void *c, int v, const char *t) {
    (void)v;
    CHECK(t != NULL, "post_page_message without text");
    count(c, 9);
}
/* Keeps at most 255 characters of the text. With RE_NESTED_EXPORTS it sends a status request and a
   tick from inside the slot; a reply coming back through this slot recurses, bounded by depth. */
static void VTOM_CALL s_post_host(void *c, const char *t) {
    host *h = H(c);
    count(c, 10);
    CHECK(t != NULL, "post_host_message without text");
    if (!t) return;
    snprintf(h->last_host_message, sizeof h->last_host_message, "%s", t);
    if (strncmp(t, "{\"type\":\"nimbo-status\"", 22) == 0) h->status_replies++;
    if ((h->reenter & RE_NESTED_EXPORTS) && h->depth < 2) {
        static const char status[] = "{\"type\":\"status\"}";
        h->depth++;
        X.host_msg(status, (uint32_t)(sizeof status - 1));
        X.tick(5000);
        h->depth--;
    }
}
/* Not routed through count, so allow_calls is not checked here; log calls after shutdown are
   caught instead by comparing total_calls, which includes log_calls. */
static void VTOM_CALL s_write_log(void *c, uint32_t level, const char *t) {
    (void)level;
    host *h = H(c);
    if (!t) g_failed = 1;
    atomic_fetch_add(&h->log_calls, 1);
    if ((h->reenter & RE_ABI_FROM_LOG) && X.abi() != VTOM_ABI_VERSION) g_failed = 1;
}
/* Returns a fixed time, so the module's time comes only from the tick arguments. */
static uint64_t VTOM_CALL s_now(void *c) { count(c, 12); return 1000; }
static void VTOM_CALL s_exclusive(void *c, int v, uint32_t x) { (void)v, (void)x, count(c, 13); }
static void VTOM_CALL s_hit(void *c, int v, uint32_t m, uint32_t a) { (void)v, (void)m, (void)a, count(c, 14); }
/* Reports a 1280 by 720 surface. With RE_NESTED_EXPORTS it ticks and sends a ready event for view
   7 once per outer call. */
static int VTOM_CALL s_surface(void *c, int *w, int *hh) {
    host *h = H(c);
    count(c, 15);
    if ((h->reenter & RE_NESTED_EXPORTS) && h->depth < 1) {
        h->depth++;
        X.tick(9000);
        X.view_event(7, VTOM_VIEW_READY, 0);
        h->depth--;
    }
    if (w) *w = 1280;
    if (hh) *hh = 720;
    return 1;
}
/* After the table is freed, api is set to NULL so the scenario can see this path ran, and
   allow_calls 0 turns any later slot call into a failure. */
static void VTOM_CALL s_exit(void *c) {
    host *h = H(c);
    count(c, 16);
    if (h->reenter & RE_SHUTDOWN_AND_FREE) {
        X.shutdown();
        /* The host frees its table at once; a later read by the module is a use after free. */
        memset(h->api, 0xA5, sizeof *h->api);
        free(h->api);
        h->api = NULL;
        h->allow_calls = 0;
    }
}
static void VTOM_CALL s_refresh(void *c, uint32_t ms) { (void)ms, count(c, 17); }
/* Expects a 16-byte record and fills zep_id; returns 0 for a null record. */
static int VTOM_CALL s_login(void *c, VTOM_LoginInfo *out) {
    count(c, 18);
    CHECK(out != NULL && out->size == 16, "get_login_info record");
    if (!out) return 0;
    out->zep_id = 4242;
    return 1;
}
static void VTOM_CALL s_reserved(void *c) { count(c, 19); }
/* Returns the given popup id when positive, otherwise 100. */
static int VTOM_CALL s_open_popup(void *c, int e, const vtom_char16 *u, const char *t, int x, int y, int w, int hh) {
    (void)u, (void)t, (void)x, (void)y, (void)w, (void)hh;
    count(c, 20);
    return e > 0 ? e : 100;
}
static void VTOM_CALL s_close_popup(void *c, int v) { (void)v, count(c, 21); }

/* The given size is stored as is, so scenarios can advertise short or invalid sizes, yet every
   slot is filled. A slot beyond the advertised size still counts when called, which is what the
   VTOM_SLOT_MIN_SIZE check detects. Allocation failure aborts. */
static host *new_host(uint32_t size) {
    host *h = calloc(1, sizeof *h);
    VTOM_HostApi *a = calloc(1, sizeof *a);
    if (!h || !a) abort();
    a->size = size;
    a->version = VTOM_HOST_API_VERSION;
    a->context = h;
    a->create_web_view = s_create;
    a->destroy_web_view = s_destroy;
    a->set_view_rect = s_rect;
    a->set_view_visible = s_visible;
    a->set_view_aux_a = s_aux_a;
    a->set_view_input_enabled = s_input;
    a->set_view_aux_b = s_aux_b;
    a->set_view_aux_c = s_aux_c;
    a->navigate = s_navigate;
    a->post_page_message = s_post_page;
    a->post_host_message = s_post_host;
    a->write_log = s_write_log;
    a->now_ms = s_now;
    a->set_view_input_exclusive = s_exclusive;
    a->set_view_hit_test = s_hit;
    a->get_surface_size = s_surface;
    a->exit_overlay = s_exit;
    a->request_full_refresh = s_refresh;
    a->get_login_info = s_login;
    a->reserved_slot = s_reserved;
    a->open_web_popup = s_open_popup;
    a->close_web_popup = s_close_popup;
    h->api = a;
    h->next_view = 7;
    h->nested_init_result = -1;
    h->allow_calls = 1;
    atomic_init(&h->log_calls, 0);
    return h;
}

/* After s_exit has freed the table, api is NULL and free(NULL) does nothing. */
static void free_host(host *h) {
    free(h->api);
    free(h);
}

/* Sums main-thread slot counts and log_calls. The cast drops const because atomic_load takes a
   non-const pointer. */
static int total_calls(const host *h) {
    int n = 0;
    for (int i = 0; i < SLOTS; ++i) n += h->calls[i];
    return n + atomic_load(&((host *)h)->log_calls);
}

static VTOM_ModuleInitParams g_params; /* zeroed: no module directory, the log goes to write_log */

/* Every export once, with harmless values. */
static void poke(int view) {
    static const char status[] = "{\"type\":\"status\"}";
    static const char ping[] = "{\"type\":\"nimbo-ping\",\"page_ms\":1}";
    X.tick(2000);
    X.host_msg(status, (uint32_t)(sizeof status - 1));
    X.page_msg(view, ping, (uint32_t)(sizeof ping - 1));
    X.view_event(view, VTOM_VIEW_READY, 0);
    X.tick(2500);
}

/* ---- the helper stand-in --------------------------------------------------------------------- */

static pid_t g_helper = -1;
static int g_helper_in = -1;

/* Child stdin is in[0], stdout is out[1] and stderr is /dev/null; the parent keeps in[1] open
   until stop_helper. Ready means the accumulated output contains "ok ready\n". A poll timeout of
   15 s, EOF, a read error, or 255 bytes without it returns 0. */
static int start_helper(void) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return 0;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    char *argv[] = {(char *)NIMBO_HELPER_EXE_PATH, (char *)"--die-with-parent", (char *)"--control", NULL};
    const int rc = posix_spawn(&g_helper, NIMBO_HELPER_EXE_PATH, &fa, NULL, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    /* The parent closes the child's pipe ends, so an exiting helper shows as EOF on out[0]. */
    close(in[0]);
    close(out[1]);
    /* Stored before the rc check, so stop_helper closes it even when the spawn failed. */
    g_helper_in = in[1];
    if (rc != 0) return 0;
    /* Ready once it says so: its objects are published by then. */
    char line[256];
    size_t n = 0;
    for (;;) {
        struct pollfd p = {out[0], POLLIN, 0};
        if (poll(&p, 1, 15000) <= 0) break;
        const ssize_t r = read(out[0], line + n, sizeof line - 1 - n);
        if (r <= 0) break;
        n += (size_t)r;
        line[n] = 0;
        if (strstr(line, "ok ready\n")) {
            close(out[0]);
            return 1;
        }
        if (n >= sizeof line - 1) break;
    }
    close(out[0]);
    return 0;
}

/* SIGTERM, then waitpid to reap. For abi_version no helper was started and g_helper stays -1. */
static void stop_helper(void) {
    if (g_helper > 0) {
        kill(g_helper, SIGTERM);
        waitpid(g_helper, NULL, 0);
    }
    if (g_helper_in >= 0) close(g_helper_in);
}

/* ---- scenarios ------------------------------------------------------------------------------- */

static void scenario_abi_version(void) {
    CHECK(X.abi() == VTOM_ABI_VERSION, "GetAbiVersion returned %d", X.abi());
}

/* Tables the module must refuse: VTOM_Initialize is false and the table is never used. */
static void scenario_bad_tables(void) {
    /* Each k changes one thing in an otherwise valid table: k 0 and 1 are null pointers, 2 to 4
       are sizes below the 24-byte minimum, 5 to 7 are versions the module must refuse, and 8 is a
       missing create_web_view. */
    CHECK(!X.init(NULL, NULL), "null table and parameters");
    for (int k = 0; k < 9; ++k) {
        host *h = new_host(VTOM_HOST_API_SIZE);
        const VTOM_HostApi *api = h->api;
        const VTOM_ModuleInitParams *params = &g_params;
        switch (k) {
            case 0: api = NULL; break;
            case 1: params = NULL; break;
            case 2: h->api->size = 0; break;
            case 3: h->api->size = 16; break;
            case 4: h->api->size = 23; break;
            case 5: h->api->version = 0; break;
            case 6: h->api->version = 2; break;
            case 7: h->api->version = 0xFFFFFFFFu; break;
            case 8: h->api->create_web_view = NULL; break;
        }
        /* total_calls includes log_calls, so the check below also fails if the refused Init wrote
           even a log line through this table. */
        h->allow_calls = 0;
        CHECK(!X.init(api, params), "bad table %d accepted", k);
        poke(7);
        X.shutdown();
        CHECK(total_calls(h) == 0, "bad table %d: the module called the host %d times", k, total_calls(h));
        free_host(h);
    }
}

/* Short tables are valid down to 24 bytes; a slot the size does not cover is never called. */
static void scenario_short_tables(void) {
    static const uint32_t sizes[] = {24, 31, 32, 100, 104, 152, 191, 192, 4096};
    for (size_t k = 0; k < sizeof sizes / sizeof sizes[0]; ++k) {
        host *h = new_host(sizes[k]);
        CHECK(X.init(h->api, &g_params), "size %u refused", sizes[k]);
        poke(7);
        static const char close_req[] =
            "{\"type\":\"nimbo-service\",\"cmd\":\"Srv_InGame_CloseVoiceHelper\",\"body\":{}}";
        static const char popup[] =
            "{\"type\":\"nimbo-service\",\"cmd\":\"Srv_InGame_OpenWebPanel\",\"body\":{\"url\":\"https://x.test/\"}}";
        /* These requests can reach exit_overlay (16) and open_web_popup (20), later slots, so the
           coverage check below has something to catch. */
        X.page_msg(7, popup, (uint32_t)(sizeof popup - 1));
        X.page_msg(7, close_req, (uint32_t)(sizeof close_req - 1));
        X.shutdown();
        for (int i = 0; i < SLOTS; ++i) {
            const int n = i == WRITE_LOG ? atomic_load(&h->log_calls) : h->calls[i];
            if (VTOM_SLOT_MIN_SIZE(i) > sizes[k]) CHECK(n == 0, "size %u: slot %d called %d times", sizes[k], i, n);
        }
        /* create_web_view must be called exactly once even at 24 bytes; destruction is checked
           only when slot 1 is covered. */
        CHECK(h->calls[0] == 1, "size %u: create_web_view called %d times", sizes[k], h->calls[0]);
        if (sizes[k] >= VTOM_SLOT_MIN_SIZE(1)) CHECK(h->calls[1] >= 1, "size %u: the view was not destroyed", sizes[k]);
        free_host(h);
    }
}

/* Texts: null, empty, not NUL-terminated (an exact-size buffer), invalid UTF-8, broken JSON. */
static void deliver(const char *text, size_t len, int view) {
    /* A buffer of exactly len bytes (1 when len is 0, so malloc gets a nonzero size) leaves no NUL
       after the text. The text also goes to view + 1000, a view that was never created. */
    char *buf = malloc(len ? len : 1);
    if (!buf) abort();
    memcpy(buf, text, len);
    X.host_msg(buf, (uint32_t)len);
    X.page_msg(view, buf, (uint32_t)len);
    X.page_msg(view + 1000, buf, (uint32_t)len);
    free(buf);
}

static void scenario_bad_texts(void) {
    host *h = new_host(VTOM_HOST_API_SIZE);
    CHECK(X.init(h->api, &g_params), "Init refused");
    const int view = 7;
    static const char *const texts[] = {
        "{\"type\":\"\xff\xfe\"}",
        "{\"type\":\"navigate\",\"url\":\"\xc0\xaf\xed\xa0\x80\xf8\x88\x80\x80\x80\"}",
        "{\"type\":\"navigate\",\"url\":\"https://x.test/\\ud800\\udc00\\ud800\"}",
        "{\"type\":\"show\",\"visible\":",
        "{\"type\":\"set_input\",\"enabled\":\"\xe2\x82\"}",
        "{\"type\":\"nimbo-echo\",\"text\":\"\xff\\u0000\xc3\"}",
        "{\"type\":\"nimbo-service\",\"cmd\":\"Srv_InGame_OpenWebPanel\",\"body\":{\"url\":\"\xff\xfe\",\"title\":\"\xc3\"}}",
        "{\"type\":\"nimbo-service\",\"cmd\":\"\xed\xb0\x80\",\"body\":[1,2]}",
        "{\"type\":\"nimbo-broadcast\",\"cmd\":\"Msg_InGame_SettingChanged\",\"body\":\"\xff\"}",
        "{\"type\":\"nimbo-heartbeat-config\",\"enabled\":1,\"interval_ms\":-99999999999999999999}",
        "{\"type\":\"nimbo-page-ready\",\"request_id\":\"\xf0\x9f\x98\"}",
        "\"type\"",
        "\xef\xbb\xbf{\"type\":\"reload\"}",
        "}{",
    };
    /* Lengths come from strlen, so no terminating NUL is passed. */
    for (size_t i = 0; i < sizeof texts / sizeof texts[0]; ++i) deliver(texts[i], strlen(texts[i]), view);
    /* NULs inside, and texts with len 0 or a null pointer. */
    static const char with_nul[] = "{\"type\":\"status\0\",\"x\":\"\0\"}";
    /* sizeof - 1 keeps the embedded NULs; strlen would stop at the first one. */
    deliver(with_nul, sizeof with_nul - 1, view);
    /* Null pointers with a nonzero length, then valid texts with length 0. */
    X.host_msg(NULL, 10);
    X.page_msg(view, NULL, 10);
    X.host_msg("{\"type\":\"status\"}", 0);
    X.page_msg(view, "{\"type\":\"nimbo-ping\"}", 0);
    /* Deeply nested and long texts. */
    {
        /* 200000 '[' then 200000 ']' nest 200000 deep; the buffer is then reused for an echo with
           a 29-byte prefix and about 400000 'a' bytes, never closed. */
        const size_t n = 200000;
        char *deep = malloc(2 * n);
        if (!deep) abort();
        memset(deep, '[', n);
        memset(deep + n, ']', n);
        deliver(deep, 2 * n, view);
        memcpy(deep, "{\"type\":\"nimbo-echo\",\"text\":\"", 29);
        memset(deep + 29, 'a', 2 * n - 29);
        deliver(deep, 2 * n, view);
        free(deep);
    }
    /* A status request without its NUL is answered before the call returns. */
    const int before = h->status_replies;
    static const char status[] = "{\"type\":\"status\"}";
    char *exact = malloc(sizeof status - 1);
    if (!exact) abort();
    memcpy(exact, status, sizeof status - 1);
    X.host_msg(exact, (uint32_t)(sizeof status - 1));
    free(exact);
    /* The reply must arrive synchronously and exactly once. */
    CHECK(h->status_replies == before + 1, "status answered %d times", h->status_replies - before);
    /* View events of any value. */
    const int events[] = {0, -1, 6, 0x7fffffff, (int)0x80000000u, VTOM_VIEW_READY, VTOM_VIEW_NAVIGATED,
                          VTOM_VIEW_INVALIDATED, VTOM_VIEW_DESTROYED, VTOM_VIEW_CLOSED_BY_USER};
    for (size_t i = 0; i < sizeof events / sizeof events[0]; ++i) {
        X.view_event(view, events[i], -7);
        X.view_event(-1, events[i], 0x7fffffff);
        X.tick(3000 + i);
    }
    X.shutdown();
    free_host(h);
}

/* Calls in the wrong order, repeated calls, and a second VTOM_Initialize. */
static void scenario_wrong_order(void) {
    host *a = new_host(VTOM_HOST_API_SIZE);
    /* With no table given yet, the exports and a double Shutdown must reach nothing. */
    a->allow_calls = 0;
    poke(7);
    X.shutdown();
    X.shutdown();
    CHECK(total_calls(a) == 0, "calls before Initialize reached the host");
    a->allow_calls = 1;

    CHECK(X.init(a->api, &g_params), "Init refused");
    X.shutdown();
    a->allow_calls = 0; /* the table is no longer used: not even write_log */
    const int after = total_calls(a);
    X.shutdown();
    poke(7);
    CHECK(total_calls(a) == after, "the module called the host after VTOM_Shutdown");
    a->allow_calls = 1;

    /* Initialize twice: the first instance is shut down through its own table. */
    CHECK(X.init(a->api, &g_params), "Init refused");
    host *b = new_host(VTOM_HOST_API_SIZE);
    b->next_view = 50;
    CHECK(X.init(b->api, &g_params), "second Init refused");
    /* Table a expects two creates and two destroys: one pair from the Init and Shutdown above, one
       from the instance replaced by the second Init. Table b expects only its create so far. */
    CHECK(a->calls[0] == 2 && a->calls[1] == 2, "first table: %d views created, %d destroyed", a->calls[0], a->calls[1]);
    CHECK(b->calls[0] == 1 && b->calls[1] == 0, "second table: %d created, %d destroyed", b->calls[0], b->calls[1]);
    /* After b takes over, a must receive nothing; view 50 is b's first id. */
    a->allow_calls = 0;
    poke(50);
    X.shutdown();
    CHECK(b->calls[1] == 1, "the second view was not destroyed");
    b->allow_calls = 0;
    poke(50);
    X.shutdown();
    free_host(a);
    free_host(b);
}

/* Exports called from inside slots. */
static void scenario_reentrant(void) {
    /* VTOM_Initialize and VTOM_Shutdown from inside create_web_view: refused / without effect. */
    host *h = new_host(VTOM_HOST_API_SIZE);
    /* RE_ABI_FROM_LOG also makes every write_log call GetAbiVersion from the log thread. */
    h->reenter = RE_INIT_FROM_CREATE | RE_ABI_FROM_LOG;
    CHECK(X.init(h->api, &g_params), "Init refused");
    /* The nested Initialize must be refused, and the nested Shutdown must leave the outer instance
       alive: one create now, one destroy at the outer Shutdown. */
    CHECK(h->nested_init_result == 0, "VTOM_Initialize inside a slot returned %d", h->nested_init_result);
    CHECK(h->calls[0] == 1, "create_web_view called %d times", h->calls[0]);
    poke(7);
    X.shutdown();
    CHECK(h->calls[1] == 1, "the view destroyed %d times", h->calls[1]);
    free_host(h);

    /* Host messages, ticks and view events from inside post_host_message and get_surface_size. */
    h = new_host(VTOM_HOST_API_SIZE);
    h->reenter = RE_NESTED_EXPORTS;
    CHECK(X.init(h->api, &g_params), "Init refused");
    for (int i = 0; i < 5; ++i) poke(7);
    /* Each poke sends a status request; nested requests add more replies, hence at least 5. */
    CHECK(h->status_replies >= 5, "status answered %d times", h->status_replies);
    X.shutdown();
    free_host(h);

    /* VTOM_Shutdown from inside exit_overlay (the page closes the assistant), the table freed at
     * once: nothing of the host is touched afterwards. */
    h = new_host(VTOM_HOST_API_SIZE);
    h->reenter = RE_SHUTDOWN_AND_FREE;
    CHECK(X.init(h->api, &g_params), "Init refused");
    static const char close_req[] =
        "{\"type\":\"nimbo-service\",\"cmd\":\"Srv_InGame_CloseVoiceHelper\",\"body\":{},\"request_id\":\"c\"}";
    X.page_msg(7, close_req, (uint32_t)(sizeof close_req - 1));
    CHECK(h->calls[16] == 1, "exit_overlay called %d times", h->calls[16]);
    CHECK(h->api == NULL, "the host did not free its table");
    const int after = total_calls(h);
    poke(7);
    X.shutdown();
    CHECK(total_calls(h) == after, "the module called the host after its shutdown");
    /* Only the host record is freed, because s_exit already freed the table. */
    free(h);
}

/* Exit status 2 means a usage or setup error, 1 means a failed check, and 0 means the scenario
   passed. */
int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s abi_version|bad_tables|short_tables|bad_texts|wrong_order|reentrant\n", argv[0]);
        return 2;
    }
    char tag[64], dir[] = "/tmp/nimbo-abi-XXXXXX";
    /* A tag per process id keeps this run's helper apart from those of other runs. */
    snprintf(tag, sizeof tag, "abi-%d", (int)getpid());
    setenv("NIMBO_SESSION_TAG", tag, 1);
    if (!mkdtemp(dir)) return 2;
    setenv("XDG_CONFIG_HOME", dir, 1); /* the module's settings stay in this run's own folder */
    if (!load_module()) return 2;
    /* Every scenario except abi_version needs the helper. */
    if (strcmp(argv[1], "abi_version") != 0 && !start_helper()) {
        fprintf(stderr, "cannot start the helper stand-in %s\n", NIMBO_HELPER_EXE_PATH);
        stop_helper();
        return 2;
    }
    const struct {
        const char *name;
        void (*run)(void);
    } scenarios[] = {
        {"abi_version", scenario_abi_version}, {"bad_tables", scenario_bad_tables},
        {"short_tables", scenario_short_tables}, {"bad_texts", scenario_bad_texts},
        {"wrong_order", scenario_wrong_order}, {"reentrant", scenario_reentrant},
    };
    int found = 0;
    /* Names match exactly. An unknown name still stops the helper and removes the folder before
       returning 2. */
    for (size_t i = 0; i < sizeof scenarios / sizeof scenarios[0]; ++i) {
        if (strcmp(argv[1], scenarios[i].name) != 0) continue;
        found = 1;
        scenarios[i].run();
    }
    stop_helper();
    char cmd[128];
    /* The mkdtemp folder is removed through the shell with rm -rf. */
    snprintf(cmd, sizeof cmd, "rm -rf '%s'", dir);
    if (system(cmd) != 0) fprintf(stderr, "cannot remove %s\n", dir);
    if (!found) {
        fprintf(stderr, "no scenario %s\n", argv[1]);
        return 2;
    }
    return g_failed ? 1 : 0;
}
