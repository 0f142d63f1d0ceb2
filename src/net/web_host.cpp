/*
 * Keeps the debug settings read from one file in process-wide atomics and derives the backend
 * address from them. LoadDebugSettings parses the file, applies the console switch and publishes
 * both modes. Each reader first calls EnsureLoaded, which loads on first use when nothing has, and
 * then reads the published value.
 */
#include "net/web_host.h"

#include <atomic>
#include <string>

#include "base/log.h"
#include "build_config.h"
#include "platform/ini.h"
#include "platform/known_folders.h"

namespace nimbo::net {
namespace {

// Written by LoadDebugSettings, read by any thread: each value is one atomic word, and a reader
// that sees `loaded` set sees the modes stored before it.
std::atomic<bool> g_loaded{false};
std::atomic<uint32_t> g_server_mode{0};
std::atomic<uint32_t> g_web_mode{0};

void EnsureLoaded() {
    // Two threads that arrive before any load can both run LoadDebugSettings. Each stores the
    // values it read, and the last store stands.
    if (!g_loaded.load(std::memory_order_acquire)) LoadDebugSettings();
}

}  // namespace

void LoadDebugSettings() {
    const std::string path = nimbo::platform::drive_path_to_local(kDebugSettingsFile);
    std::string text;
    uint32_t server = 0, web = 0, console = 0;
    switch (nimbo::platform::read_file(path, kDebugSettingsMaxBytes, text)) {
        case nimbo::platform::read_result::ok:
            server = nimbo::platform::profile_int(text, kDebugSection, "ServerMode", 0);
            web = nimbo::platform::profile_int(text, kDebugSection, "WebMode", 0);
            console = nimbo::platform::profile_int(text, kDebugSection, "ConsoleLog", 0);
            break;
        case nimbo::platform::read_result::too_large:
            NLOG_WARN("[web_host] debug settings file over {} bytes, ignored", kDebugSettingsMaxBytes);
            break;
        case nimbo::platform::read_result::failed:
            NLOG_WARN("[web_host] debug settings file cannot be read, ignored");
            break;
        case nimbo::platform::read_result::not_found: break;
    }
    // The one switch of the console lines of every component.
    reder_log_sink::set_console_enabled(console != 0);
    g_server_mode.store(server, std::memory_order_relaxed);
    g_web_mode.store(web, std::memory_order_relaxed);
    // The release comes after the relaxed stores, so a reader whose acquire in EnsureLoaded sees
    // true also sees these modes.
    g_loaded.store(true, std::memory_order_release);
}

uint32_t DebugServerMode() {
    EnsureLoaded();
    return g_server_mode.load(std::memory_order_relaxed);
}

uint32_t DebugWebMode() {
    EnsureLoaded();
    return g_web_mode.load(std::memory_order_relaxed);
}

std::string GetWebHost() {
    // Example: ServerMode 2 gives the test host, while 0, 3 or any other value gives production.
    switch (DebugServerMode()) {
        case 1: return std::string("https://") + NIMBO_WEB_HOST_QA;
        case 2: return std::string("https://") + NIMBO_WEB_HOST_TEST;
        default: return std::string("https://") + NIMBO_WEB_HOST;
    }
}

bool BackendMayIgnoreCertErrors() {
    const uint32_t mode = DebugServerMode();
    return mode == 1 || mode == 2;
}

}  // namespace nimbo::net
