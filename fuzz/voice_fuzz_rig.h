// Shared pieces of the voice service's fuzz targets: a strict JSON reader, the failure exit, the
// check that a text the module posted is a protocol object, a fixed view, a scratch settings
// folder of this process, and the host table the service is given.
#pragma once

#include <json/json.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/reder_log_sink.h"
#include "bridge/page_bridge.h"
#include "config/config_helper.h"
#include "net/qos_command.h"
#include "bridge/view_context.h"
#include "nimbo/vtom_host_api.h"
#include "voice/voice_service_proxy.h"

namespace voice_fuzz {

inline Json::CharReader &strict_reader() {
    static const std::unique_ptr<Json::CharReader> reader = [] {
        Json::CharReaderBuilder b;
        b["strictRoot"] = true;
        b["allowComments"] = false;
        b["failIfExtra"] = true;
        b["rejectDupKeys"] = true;
        return std::unique_ptr<Json::CharReader>(b.newCharReader());
    }();
    return *reader;
}

[[noreturn]] inline void fail(const char *what, std::string_view text) {
    std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(text.size()), text.data());
    std::abort();
}

inline // A text the module sent out, parsed; aborts unless it is a protocol object.
Json::Value parse_posted(const char *text) {
    if (text == nullptr) fail("null text posted", "");
    const size_t n = std::strlen(text);
    Json::Value v;
    std::string err;
    if (!strict_reader().parse(text, text + n, &v, &err) || !v.isObject() || !v["type"].isString() ||
        v["type"].asString().rfind("nimbo-", 0) != 0)
        fail("posted text is not a protocol object", text);
    return v;
}

inline int surface(void *, int *w, int *h) {
    *w = 1920;
    *h = 1080;
    return 1;
}

class fixed_view : public reder::bridge::ViewProvider {
public:
    reder::bridge::ViewContext ctx;
    reder::bridge::ViewContext GetViewContext() const override { return ctx; }
};

// Settings of this process go to a scratch folder (removed at exit), never the user's.
inline void use_scratch_settings(const char *tag) {
    namespace fs = std::filesystem;
    static std::string scratch;
    scratch = (fs::temp_directory_path() / (std::string(tag) + std::to_string(::getpid()))).string();
    std::error_code ec;
    fs::remove_all(scratch, ec);
    std::atexit([] {
        std::error_code e;
        std::filesystem::remove_all(scratch, e);
    });
    fs::create_directories(fs::path(scratch) / "cfg");
    fs::create_directories(fs::path(scratch) / "drives");
    ::setenv("XDG_CONFIG_HOME", (fs::path(scratch) / "cfg").c_str(), 1);
    ::setenv("NIMBO_DRIVE_ROOT", (fs::path(scratch) / "drives").c_str(), 1);
}

// The host table and the view the voice service is given: page and host texts go to the target's
// checks, the host clock is the target's.
inline void fill_host(VTOM_HostApi &api, fixed_view &view, int view_id, void (*on_page_post)(void *, int, const char *),
                      void (*on_host_post)(void *, const char *), uint64_t (*now_ms)(void *)) {
    api.size = VTOM_HOST_API_SIZE;
    api.version = VTOM_HOST_API_VERSION;
    api.post_page_message = on_page_post;
    api.post_host_message = on_host_post;
    api.now_ms = now_ms;
    api.get_surface_size = surface;
    view.ctx.host = &api;
    view.ctx.module_id = 42;
    view.ctx.view_id = view_id;
    view.ctx.width = 1280;
    view.ctx.height = 720;
    view.ctx.ready = true;
}

// The voice service on a page that is up (its notifications are posted at once), with scratch
// settings. `prepare` runs before Init (test hooks of the service). Made once per fuzz program and
// never destroyed: the timers the service makes belong to a registry that static destruction may
// end before it.
struct service_rig {
    VTOM_HostApi api{};
    VTOM_ModuleInitParams params{};
    reder::bridge::PageBridge bridge;
    fixed_view view;
    std::shared_ptr<voice_service_proxy> svc = std::make_shared<voice_service_proxy>();

    service_rig(const char *scratch_tag, int view_id, void (*on_page_post)(void *, int, const char *),
                void (*on_host_post)(void *, const char *), uint64_t (*now_ms)(void *),
                const std::function<void(voice_service_proxy &)> &prepare = {}) {
        use_scratch_settings(scratch_tag);
        fill_host(api, view, view_id, on_page_post, on_host_post, now_ms);
        if (prepare) prepare(*svc);
        if (!svc->Init(&api, &params, &bridge, &view)) fail("voice service Init failed", "");
        const std::string ready = R"({"type":"nimbo-page-ready","request_id":"ready"})";
        if (!bridge.HandlePageMessage(view.ctx, ready)) fail("page-ready refused", ready);
    }
    service_rig(const service_rig &) = delete;
    service_rig &operator=(const service_rig &) = delete;

    // Ends every thread the requests started (the service's workers, the settings writer, the
    // telemetry uploader, the log writer), as the module's Uninit does, so that the program can
    // exit: a thread still inside curl or OpenSSL while exit() runs their cleanup crashes.
    void finish() {
        svc->UnInit();
        if (config_helper::Exists()) config_helper::instance().FlushLocalSaves();
        qos_command::instance().WaitForStop(1000);
        auto &log = reder_log_sink::instance();
        log.flush();
        log.close();
    }
};

// The rig of this program, made by its first input; null before.
inline service_rig *&current_rig() {
    static service_rig *rig = nullptr;
    return rig;
}

}  // namespace voice_fuzz
