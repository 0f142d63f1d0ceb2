// nimbo-host — the demo host. It starts the RIRadiz.exe helper stand-in, creates a game window on
// the desktop stand-in, loads libnimbo.so, initialises it, ticks it at 60 Hz for a few seconds
// while sending host messages, page messages and view events, prints what the module sent the
// host, shuts the module down and exits 0.
//
//   nimbo-host --demo [--seconds N] [--module PATH]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "helper_process.h"
#include "qos_collector.h"
#include "page_driver.h"
#include "web_backend.h"
#include "sim_host.h"
#include "vt_desktop.h"

namespace fs = std::filesystem;
using nimbo::sim::helper_process;
using nimbo::sim::module_driver;
using nimbo::sim::sim_host;

namespace {

const char *host_level_name(uint32_t l) {
    switch (l) {
        case 0: return "trace";
        case 1: return "info ";
        case 2: return "warn ";
        default: return "error";
    }
}

std::u16string to_u16(const std::string &s) { return std::u16string(s.begin(), s.end()); }  // ASCII paths

// The module writes its own log in "<parent of module dir>/Log": compressed and enciphered, read
// with tools/log_reader. The demo keeps that directory and says where it is.
void print_module_log(const fs::path &log_dir) {
    std::printf("\n-- module log file --\n");
    std::error_code ec;
    bool any = false;
    for (fs::directory_iterator it(log_dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::printf("  %s (%ju bytes)\n", it->path().c_str(), static_cast<uintmax_t>(it->file_size(ec)));
        any = true;
    }
    if (!any) {
        std::printf("  none under %s\n", log_dir.c_str());
        return;
    }
    std::printf("  read it with:\n    build/default/tools/log_reader/nimbo-log-reader "
                "--key tests/keys/collector_dev_0.key %s\n",
                log_dir.c_str());
    // And here is what it says, deciphered with the development key this build uses.
    std::printf("\n-- module log, as the reader prints it --\n");
    std::fflush(stdout);
    const std::string cmd = std::string("'") + NIMBO_LOG_READER_PATH + "' --key '" + NIMBO_DEV_LOG_KEY + "' '" +
                            log_dir.string() + "'";
    if (std::system(cmd.c_str()) != 0) std::printf("  (the reader reported a problem)\n");
}

// Telemetry: the QoS collector stand-in listens at the build's collector address; at the end the
// demo lists what the module reported, counted by QoS id and kind.
bool start_qos_collector(nimbo::sim::qos_collector &c) {
    const uint16_t port = nimbo::sim::collector_port(NIMBO_QOS_COLLECTOR);
    const bool ok = port != 0 && c.start(port);
    if (ok) std::printf("QoS collector stand-in listening on %s\n", c.address().c_str());
    else std::printf("QoS collector stand-in cannot listen on %s; reports will be dropped\n", NIMBO_QOS_COLLECTOR);
    return ok;
}

void print_qos_reports(const nimbo::sim::qos_collector &c) {
    std::map<std::pair<int, int>, std::pair<int, std::string>> by_id_kind;  // count, last event ints
    for (const auto &r : c.reports()) {
        auto &slot = by_id_kind[{r.qos_id(), r.kind()}];
        ++slot.first;
        slot.second.clear();
        for (int v : r.event_ints()) {
            if (!slot.second.empty()) slot.second += ',';
            slot.second += std::to_string(v);
        }
    }
    std::printf("\n-- QoS reports the collector received (%zu) --\n", c.count());
    for (const auto &[key, val] : by_id_kind)
        std::printf("  (%d, %d) x%d  last ints [%s]\n", key.first, key.second, val.first, val.second.c_str());
}

// The page channel, counted in frames from the navigation to the assistant page: the page
// announces itself and gets the hello, logs through a service, initialises (and is told the
// game's resolution, the login ticket and the user context) and saves the voice wake-up choice.
void demo_page_channel(nimbo::sim::page_driver &page, int frame) {
    using nimbo::sim::page_driver;
    std::string text;
    if (frame == 2) text = page_driver::page_ready("ready-1");
    if (frame == 6) text = page_driver::service("Srv_InGame_WebLog", R"({"log":"page loaded in 412 ms"})", "svc-1");
    if (frame == 10) text = page_driver::service("Srv_InGame_WebInit", "{}", "init-1");
    if (frame == 14) text = page_driver::service("Srv_InGame_ReqAllowVoiceWakeup", R"({"is_allow":1})", "wake-1");
    if (text.empty()) return;
    std::printf("page -> module  %s\n", text.c_str());
    for (const auto &t : page.exchange(text)) {
        std::printf("module -> page  %s\n", t.raw.c_str());
        if (t.type() == "nimbo-hello")
            std::printf("                hello: protocol %lld, view %lld, %lldx%lld, heartbeat every %lld ms\n",
                        static_cast<long long>(t.num("protocol")), static_cast<long long>(t.num("view_id")),
                        static_cast<long long>(t.num("width")), static_cast<long long>(t.num("height")),
                        static_cast<long long>(t.num("heartbeat_ms")));
        if (t.command() == "service")
            std::printf("                service %s answered, body %s\n", t.str("cmd").c_str(),
                        t.raw.substr(t.raw.find("\"body\":") + 7, t.raw.size() - t.raw.find("\"body\":") - 8).c_str());
    }
}

// The page asks to close the assistant: the module tells the host and leaves the overlay.
void demo_close(nimbo::sim::page_driver &page, sim_host &host) {
    const size_t before = host.host_messages().size();
    const std::string text = nimbo::sim::page_driver::service("Srv_InGame_CloseVoiceHelper", "{}", "close-1");
    std::printf("page -> module  %s\n", text.c_str());
    for (const auto &t : page.exchange(text)) std::printf("module -> page  %s\n", t.raw.c_str());
    const auto messages = host.host_messages();
    for (size_t i = before; i < messages.size(); ++i) std::printf("module -> host  %s\n", messages[i].c_str());
    std::printf("host: exit_overlay called %zu time(s)\n", host.count("exit_overlay"));
}

// ---- helper link: the stand-in publishes a realistic scenario and answers on its pipe ----

bool start_helper_with_scenario(helper_process &helper, const fs::path &dir) {
    fs::create_directories(dir);
    const fs::path scenario = dir / "helper_scenario.json";
    std::FILE *f = std::fopen(scenario.string().c_str(), "w");
    if (!f) return false;
    std::fprintf(f,
                 "{\n"
                 "  \"vantor_id\": 10086001, \"zone_id\": 1, \"account_id\": \"vt_player_1024\", \"account_type\": 1,\n"
                 "  \"game_id\": 1001, \"game_name\": \"Nimbo Arena\", \"game_process_id\": %d,\n"
                 "  \"ai_helper_new\": 1, \"beginner_tips_new\": 1, \"pure_mode\": 0,\n"
                 "  \"vantor_path\": \"%s\",\n"
                 "  \"ticket\": \"Cookie:vt_ticket=5f1c9a7e2b8d4e03;zep_id=12345\", \"game_version\": \"1.0.3.125\",\n"
                 "  \"user_id\": \"vt_user_20261212\", \"login_zone\": 1,\n"
                 "  \"battle\": true, \"in_battle\": 0\n"
                 "}\n",
                 static_cast<int>(getpid()), (dir / "Vantor").string().c_str());
    std::fclose(f);
    return helper.start(helper_process::default_path(), {"--scenario", scenario.string()}, true);
}

void show_helper_link(helper_process &helper, const sim_host &host) {
    std::printf("\n-- helper link --\n");
    for (const auto &l : host.log_lines()) {
        const std::string &t = l.text;
        if (t.find("shared_info") != std::string::npos || t.find("OnRecvLoginTicket") != std::string::npos ||
            t.find("OnSettingChanged") != std::string::npos || t.find("ai_helper_new:") != std::string::npos)
            std::printf("  module: %s\n", t.c_str());
    }
    std::printf("  helper: %s\n", helper.command("stats").c_str());
}

// ---- web backend stand-in (remote documents, cloud settings) ----
// Serves HTTPS on the build's backend port with a fresh self-signed certificate, selects the
// test backend through a scratch debug settings file, and keeps the user's settings folder in the
// scratch directory too (the module reads both through the platform layer).
std::unique_ptr<nimbo::sim::web_backend> start_web_backend(const fs::path &base) {
    std::string cert, key;
    if (!nimbo::sim::make_self_signed_cert((base / "tls").string(), cert, key)) {
        std::printf("web backend stand-in: no certificate (openssl missing?), not started\n");
        return nullptr;
    }
    fs::create_directories(base / "drives" / "C");
    FILE *ini = std::fopen((base / "drives" / "C" / "vtdebug.txt").c_str(), "w");
    if (ini) {
        std::fputs("[VoiceHelper]\r\nServerMode=2\r\n", ini);
        std::fclose(ini);
    }
    setenv("NIMBO_DRIVE_ROOT", (base / "drives").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (base / "appdata").c_str(), 1);
    auto backend = std::make_unique<nimbo::sim::web_backend>(true, cert, key);
    backend->set_document(nimbo::sim::kVoiceHelperDocPath,
                          R"({"voice_helper":{"click_voice_helper":{"mic_fault":"Microphone not found"},)"
                          R"("switch":[{"id":1,"setting":"wake","state":1}],"exception":{"net_error":"Network trouble"}}})");
    backend->set_document(nimbo::sim::kWebUrlDocPath, R"({"1001":{"url":"https://page.test/assistant","hidden":false}})");
    backend->set_account_setting("12345", "vol", "{\"value\":80}");
    const int port = backend->start(NIMBO_DEMO_BACKEND_PORT);
    if (port <= 0) {
        std::printf("web backend stand-in: port %d busy, not started\n", NIMBO_DEMO_BACKEND_PORT);
        return nullptr;
    }
    std::printf("web backend stand-in on https://127.0.0.1:%d\n", port);
    return backend;
}

void print_web_backend(const nimbo::sim::web_backend *backend) {
    if (!backend) return;
    std::printf("\n-- requests the web backend stand-in served --\n");
    for (const auto &r : backend->requests()) std::printf("  %s %s %s\n", r.method.c_str(), r.path.c_str(), r.body.c_str());
}

}  // namespace

int main(int argc, char **argv) {
    double seconds = 3.0;
    std::string module_path = NIMBO_MODULE_PATH;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc) seconds = std::atof(argv[++i]);
        else if (!std::strcmp(argv[i], "--module") && i + 1 < argc) module_path = argv[++i];
    }

    std::printf("== nimbo demo ==\n");
    const fs::path base = fs::temp_directory_path() / ("nimbo-demo-" + std::to_string(getpid()));
    helper_process helper;
    if (!start_helper_with_scenario(helper, base)) {
        std::fprintf(stderr, "cannot start the helper stand-in %s\n", helper_process::default_path().c_str());
        return 1;
    }
    std::printf("helper stand-in RIRadiz.exe running, pid %d\n", helper.pid());

    // The game: this process owns a 1600x900 window on a 1920x1080 screen.
    vtd_set_screen_size(1920, 1080);
    const vtd_hwnd game = vtd_create_window(static_cast<uint32_t>(getpid()), 0, "GameWindow", {160, 90, 1776, 1029},
                                            {0, 0, 1600, 900}, 1);

    const fs::path module_dir = base / "Module";
    fs::create_directories(module_dir);
    const auto web_backend = start_web_backend(base);

    nimbo::sim::qos_collector qos_collector;
    start_qos_collector(qos_collector);

    sim_host host;
    host.surface_result = 0;  // this host does not know its surface size: the view follows the game window
    host.set_module_dir(to_u16(module_dir.string()));
    host.params().parent_pid = static_cast<uint32_t>(getpid());

    module_driver mod;
    std::string err;
    if (!mod.load(module_path, &err)) {
        std::fprintf(stderr, "cannot load %s: %s\n", module_path.c_str(), err.c_str());
        return 1;
    }
    std::printf("loaded %s, ABI version %d\n", module_path.c_str(), mod.abi_version());

    const bool ok = mod.initialize(host);
    std::printf("VTOM_Initialize -> %s\n", ok ? "true" : "false");
    if (!ok) {
        for (const auto &l : host.log_lines()) std::printf("  [%s] %s\n", host_level_name(l.level), l.text.c_str());
        print_qos_reports(qos_collector);
        return 1;
    }

    nimbo::sim::page_driver page(host, mod, 7);

    // 60 Hz for `seconds`, on the host clock. Once the configuration has arrived the module loads
    // the assistant page: the host reports the navigation and the page talks from then on.
    const int frames = static_cast<int>(seconds * 60);
    const auto start = std::chrono::steady_clock::now();
    int navigated_at = -1;
    mod.view_event(7, 1, 0);  // VIEW_READY: the host has created the view
    for (int f = 0; f < frames; ++f) {
        host.clock_ms += 16;
        if (navigated_at < 0 && host.count("navigate") > 0) {
            navigated_at = f;
            std::string url;
            for (const auto &c : host.calls())
                if (c.slot == "navigate") url = c.detail;
            std::printf("frame %d: the module loads the assistant page: navigate %s\n", f, url.c_str());
            mod.view_event(7, 2, 0);  // VIEW_NAVIGATED, success
        }
        if (navigated_at >= 0) demo_page_channel(page, f - navigated_at);
        if (f == frames - 10) demo_close(page, host);
        if (f == 30) mod.host_message(R"({"type":"show","visible":true})");
        if (f == 45) mod.page_message(7, R"({"type":"hello-from-page","n":1})");
        if (f == 60) mod.host_message(R"({"type":"status"})");
        if (f == 90) mod.host_message(R"({"type":"show","visible":0})");
        if (f == 100) {
            // The player makes the game window smaller; within 300 ms the view follows.
            std::printf("game window resized to 1280x720 at frame %d\n", f);
            vtd_set_window_rects(game, {200, 120, 1496, 879}, {0, 0, 1280, 720});
        }
        if (f == 140) mod.host_message(R"({"type":"status"})");
        if (f == 120) helper.command("push setting-changed");  // the user changed a setting in the helper
        mod.tick(host.clock_ms.load());
        std::this_thread::sleep_until(start + std::chrono::microseconds(16667) * (f + 1));
    }
    std::printf("ticked %d frames at 60 Hz\n", frames);
    size_t heartbeats = 0;
    for (const auto &t : page.collect()) heartbeats += t.type() == "nimbo-heartbeat";
    std::printf("page received %zu heartbeats after the exchanges\n", heartbeats);

    show_helper_link(helper, host);
    mod.shutdown();
    std::printf("VTOM_Shutdown done\n");
    vtd_destroy_window(game);
    const int rc = helper.stop();
    std::printf("helper stand-in stopped (exit %d)\n", rc);

    std::printf("\n-- host messages the module sent --\n");
    for (const auto &m : host.host_messages()) std::printf("  %s\n", m.c_str());
    std::printf("\n-- host calls --\n%s", host.describe().c_str());
    std::printf("\n-- log lines forwarded to the host --\n");
    for (const auto &l : host.log_lines()) std::printf("  [%s] %s\n", host_level_name(l.level), l.text.c_str());

    print_qos_reports(qos_collector);
    qos_collector.stop();
    print_web_backend(web_backend.get());

    mod.unload();
    print_module_log(base / "Log");
    std::error_code ec;
    fs::remove_all(module_dir, ec);  // the Log directory beside it stays for reading
    std::printf("\ndemo finished OK\n");
    return 0;
}
