// nimbo-host — the demo host. It starts the RIRadiz.exe helper stand-in, the web backend and the
// QoS collector stand-ins, creates a game window on the desktop stand-in, loads libnimbo.so,
// initialises it and ticks it at 60 Hz for a few seconds while sending host messages, page
// messages and view events. Everything the module does through the host table is printed as it
// happens, with the frame it happened in. At the end the demo shuts the module down, prints what
// the stand-ins received and the module's own log, and checks each thing it claims against what
// it observed: exit 0 when every check passed, 1 (with the failed checks listed) otherwise.
//
// The user is in the backend's voice rollout: the module checks that (gray check), fetches the RTC
// credentials, initialises the reference voice engine and loads the reference wake-word library,
// which the helper stand-in installed as the voice runtime. Then the game enters a battle and
// leaves it again: the page is told, and wake-word listening closes and reopens.
//
//   nimbo-host --demo [--seconds N (3 at least)] [--module PATH]
//   nimbo-host --demo --browser [--out DIR] [--module PATH]   the page in headless Chromium, with
//                                                             screenshots (browser_demo.cpp)
#include <json/json.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "browser_demo.h"
#include "helper_process.h"
#include "model_backend.h"
#include "page_driver.h"
#include "qos_collector.h"
#include "sim_host.h"
#include "vox_control.h"
#include "vt_desktop.h"
#include "web_backend.h"

namespace fs = std::filesystem;
using nimbo::sim::helper_process;
using nimbo::sim::module_driver;
using nimbo::sim::page_driver;
using nimbo::sim::page_text;
using nimbo::sim::sim_host;

namespace {

constexpr int kView = 7;                  // the id the sim host gives the module's first view
constexpr int kInitFrame = -1;            // "during VTOM_Initialize"
constexpr int kShutdownFrame = INT_MAX;   // "during VTOM_Shutdown"
constexpr const char *kPageUrl = "https://page.test/assistant";  // the game's page in the demo's WebUrlConfig
// The login ticket the helper scenario carries; the checks compare the ticket the page is told
// against this exact string.
constexpr const char *kTicket = "Cookie:vt_ticket=5f1c9a7e2b8d4e03;zep_id=12345";

// Maps the host's log levels to fixed-width names for aligned output; every level above 2 prints
// as error.
const char *host_level_name(uint32_t l) {
    switch (l) {
        case 0: return "trace";
        case 1: return "info ";
        case 2: return "warn ";
        default: return "error";
    }
}

// Eight characters wide in every case, so the printed columns line up. For example, frame 7 gives
// "f    7  ", and the two sentinels give their own labels.
std::string frame_label(int frame) {
    if (frame == kInitFrame) return "init    ";
    if (frame == kShutdownFrame) return "shutdown";
    char buf[16];
    std::snprintf(buf, sizeof buf, "f %4d  ", frame);
    return buf;
}

// Each byte becomes one UTF-16 code unit, so only ASCII text comes through unchanged.
std::u16string to_u16(const std::string &s) { return std::u16string(s.begin(), s.end()); }  // ASCII paths

bool contains(const std::string &s, const std::string &part) { return s.find(part) != std::string::npos; }

// ---- what the demo observed --------------------------------------------------------------------

struct observed_call {
    // The frame the demo attributes the call to, including the kInitFrame and kShutdownFrame
    // sentinels.
    int frame;
    // The name of the host-table entry the module called, such as navigate or post_host_message.
    std::string slot;
    // The call's arguments as the host recorded them, as text.
    std::string detail;
};

struct observed_page_text {
    // The frame in which the page received the text.
    int frame;
    page_text text;
};

// Prints every host call the module made since the last look, with the frame it was made in, and
// keeps them. All slots but write_log are called on this thread from inside the export, so the
// records are in the order the module made the calls.
class timeline {
public:
    // Keeps a reference to the host, so the host has to outlive the timeline.
    explicit timeline(const sim_host &host) : host_(host) {}

    void host_sends(int frame, const std::string &what) { std::printf("  %s host -> module  %s\n", frame_label(frame).c_str(), what.c_str()); }
    void page_sends(int frame, const std::string &text) { std::printf("  %s page -> module  %s\n", frame_label(frame).c_str(), text.c_str()); }
    void note(int frame, const std::string &what) { std::printf("  %s %s\n", frame_label(frame).c_str(), what.c_str()); }

    // host_.calls() holds every call since start; seen_ marks how many were already printed, so
    // only new ones are recorded. Each new call is tagged with the frame passed in, which is why
    // callers catch up right after every action within the same frame.
    void catch_up(int frame) {
        const auto all = host_.calls();
        for (size_t i = seen_; i < all.size(); ++i) {
            calls_.push_back({frame, all[i].slot, all[i].detail});
            print(frame, all[i].slot, all[i].detail);
        }
        seen_ = all.size();
    }

    const std::vector<observed_call> &calls() const { return calls_; }
    // Filters the recorded calls to one slot, in the order the module made them.
    std::vector<observed_call> calls_to(const std::string &slot) const {
        std::vector<observed_call> out;
        for (const auto &c : calls_)
            if (c.slot == slot) out.push_back(c);
        return out;
    }

private:
    // Decodes the module's page posts and host posts into readable lines; every other slot prints
    // as a call with its arguments.
    static void print(int frame, const std::string &slot, const std::string &detail) {
        const std::string when = frame_label(frame);
        if (slot == "post_page_message") {
            // The detail of a page post is the view id, then ", ", then the text; everything after
            // the first ", " is the text.
            const std::string text = detail.substr(detail.find(", ") + 2);
            std::printf("  %s module -> page  %s\n", when.c_str(), text.c_str());
            const page_text t = page_driver::decode(text);
            if (t.type() == "nimbo-hello")
                std::printf("           (hello: protocol %lld, view %lld, %lldx%lld, heartbeat every %lld ms)\n",
                            static_cast<long long>(t.num("protocol")), static_cast<long long>(t.num("view_id")),
                            static_cast<long long>(t.num("width")), static_cast<long long>(t.num("height")),
                            static_cast<long long>(t.num("heartbeat_ms")));
        } else if (slot == "post_host_message") {
            std::printf("  %s module -> host  %s\n", when.c_str(), detail.c_str());
        } else {
            std::printf("  %s host.%s(%s)\n", when.c_str(), slot.c_str(), detail.c_str());
        }
    }

    const sim_host &host_;
    size_t seen_ = 0;
    std::vector<observed_call> calls_;
};

// ---- the verdict -------------------------------------------------------------------------------

class verdict {
public:
    // Only records the check; nothing is printed until finish.
    void check(bool ok, std::string claim, std::string observed) {
        items_.push_back({ok, std::move(claim), std::move(observed)});
    }
    // Prints every check and returns the exit status.
    int finish() const {
        std::printf("\n-- verdict: what the demo claims, checked against what it observed --\n");
        // With no checks recorded, failed stays 0 and the demo counts as passed.
        size_t failed = 0;
        for (const auto &i : items_) {
            std::printf("  %s  %s\n        observed: %s\n", i.ok ? "ok  " : "FAIL", i.claim.c_str(), i.observed.c_str());
            failed += i.ok ? 0 : 1;
        }
        if (failed == 0) {
            std::printf("\ndemo finished OK: all %zu checks passed\n", items_.size());
            return 0;
        }
        // Failed checks are listed again after the full list, so they can be read without
        // scrolling back.
        std::printf("\ndemo FAILED: %zu of %zu checks failed:\n", failed, items_.size());
        for (const auto &i : items_)
            if (!i.ok) std::printf("  - %s (observed: %s)\n", i.claim.c_str(), i.observed.c_str());
        return 1;
    }

private:
    struct item {
        bool ok;
        std::string claim, observed;
    };
    std::vector<item> items_;
};

// ---- module log ----------------------------------------------------------------------------------

// WARN and ERROR lines the module writes in this demo on purpose, with the reason.
struct expected_line {
    // Matched as a substring anywhere in a log line.
    const char *part;  // a part of the message
    const char *why;
};
// The final check requires each entry to be seen at least once and no other WARN or ERROR line to
// appear.
constexpr expected_line kExpectedLogLines[] = {
    {"helper account check skipped",
     "WARN: the host table carries no account, so the module cannot check that the helper belongs to the "
     "same account; it says so on every start"},
    {"UpdateAuthToken cached, engine not ready yet",
     "WARN: the login ticket arrives before the voice engine exists; the token waits in the cache and "
     "InitEngine applies it"},
};

// Classifies a line by its bracketed level tag, such as "[WARN][", rather than by its text.
bool is_warn_or_error(const std::string &line) {
    return contains(line, "[WARN][") || contains(line, "[ERROR][") || contains(line, "[FATAL][");
}

// Returns the first entry whose part occurs in the line, or null when the line is not an expected
// one.
const expected_line *expected_for(const std::string &line) {
    for (const auto &e : kExpectedLogLines)
        if (contains(line, e.part)) return &e;
    return nullptr;
}

// The module writes its own log in "<parent of module dir>/Log": compressed and enciphered, read
// with tools/log_reader. The demo keeps that directory, says where it is and prints what the
// reader makes of it. Returns the reader's lines; `reader_status` gets its exit status.
std::vector<std::string> print_module_log(const fs::path &log_dir, int &reader_status) {
    std::printf("\n-- module log file --\n");
    std::vector<std::string> lines;
    reader_status = -1;
    std::error_code ec;
    bool any = false;
    // With the error_code overloads, a missing directory leaves ec set, the loop never runs and
    // "none" is printed.
    for (fs::directory_iterator it(log_dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::printf("  %s (%ju bytes)\n", it->path().c_str(), static_cast<uintmax_t>(it->file_size(ec)));
        any = true;
    }
    if (!any) {
        std::printf("  none under %s\n", log_dir.c_str());
        return lines;
    }
    std::printf("  read it with:\n    build/default/tools/log_reader/nimbo-log-reader "
                "--key tests/keys/collector_dev_0.key %s\n",
                log_dir.c_str());
    // And here is what it says, deciphered with the development key this build uses.
    std::printf("\n-- module log, as the reader prints it --\n");
    // stdout is flushed so the demo's own output is not interleaved with the reader's output.
    std::fflush(stdout);
    // Each argument is single-quoted for the shell, and 2>&1 sends the reader's own errors through
    // the pipe, so they appear as lines too.
    const std::string cmd = std::string("'") + NIMBO_LOG_READER_PATH + "' --key '" + NIMBO_DEV_LOG_KEY + "' '" +
                            log_dir.string() + "' 2>&1";
    FILE *p = ::popen(cmd.c_str(), "r");
    if (!p) return lines;
    std::string line;
    char buf[4096];
    // A line longer than the buffer arrives in pieces and is accumulated until its newline. For
    // example, a 5000-character line comes as 4095 characters with no newline, then the rest.
    while (std::fgets(buf, sizeof buf, p)) {
        line += buf;
        if (line.back() != '\n') continue;
        line.pop_back();
        std::printf("%s\n", line.c_str());
        lines.push_back(std::move(line));
        line.clear();
    }
    // The last line may have no newline; it is kept as well.
    if (!line.empty()) {
        std::printf("%s\n", line.c_str());
        lines.push_back(line);
    }
    // reader_status stays -1 unless the reader exited normally, for example when a signal ended
    // it.
    const int st = ::pclose(p);
    reader_status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    if (reader_status != 0) std::printf("  (the reader reported a problem: exit %d)\n", reader_status);
    return lines;
}

// ---- telemetry -----------------------------------------------------------------------------------

// The QoS collector stand-in listens at the build's collector address; at the end the demo lists
// what the module reported, counted by QoS id and kind, with what each pair means.
bool start_qos_collector(nimbo::sim::qos_collector &c) {
    // collector_port takes the port from the build's collector address; 0 means none could be
    // taken, and no collector is started.
    const uint16_t port = nimbo::sim::collector_port(NIMBO_QOS_COLLECTOR);
    const bool ok = port != 0 && c.start(port);
    if (ok) std::printf("QoS collector stand-in listening on %s\n", c.address().c_str());
    else std::printf("QoS collector stand-in cannot listen on %s; reports will be dropped\n", NIMBO_QOS_COLLECTOR);
    return ok;
}

// The legend covers only the pairs listed below; any other (id, kind) prints "(no legend entry)".
const char *qos_legend(int id, int kind) {
    static const std::map<std::pair<int, int>, const char *> legend = {
        {{6050, 3}, "module start: 0 started, -1 helper process absent, -2 assistant switched off for the game"},
        {{6050, 4}, "assistant switches from the helper: ai_helper_new, beginner_tips_new, pure_mode (start, setting change)"},
        {{6050, 5}, "system information: dedicated video MiB, physical memory MiB (strings: OS, CPU, GPU)"},
        {{6052, 17}, "assistant page after 24000 ticks: 0 initialised / 3 not, tick of the initialisation, -1"},
        {{6053, 18}, "helper pipe: 0 I/O thread started, 1 connected, -1 not started or broken"},
        {{6053, 20}, "shared information block: 0 read, -1 cannot map, -2 cannot open"},
        {{6053, 21}, "browser view: 0 created, -4 no helper proxy"},
        {{6053, 57},
         "configuration fetch: source (1 WebUrlConfig, 2 UIConfig, 3 cloud settings), result (0 ok, 1 HTTP, "
         "2 parse, 3 not started, 4 business error), elapsed ms"},
    };
    const auto it = legend.find({id, kind});
    return it == legend.end() ? "(no legend entry)" : it->second;
}

struct qos_pair {
    int count = 0;
    // One vector of ints per report, so repeated reports of a pair stay distinguishable.
    std::vector<std::vector<int>> ints;  // every report's event ints, in arrival order
};

// Groups the reports by (id, kind). The std::map orders the groups by id, then kind, so output is
// sorted. For example, two (6050, 3) reports with [0] each print as "(6050, 3) x2 ints [0] [0]".
// The map is returned for the telemetry check.
std::map<std::pair<int, int>, qos_pair> print_qos_reports(const nimbo::sim::qos_collector &c) {
    std::map<std::pair<int, int>, qos_pair> by_id_kind;
    for (const auto &r : c.reports()) {
        auto &slot = by_id_kind[{r.qos_id(), r.kind()}];
        ++slot.count;
        slot.ints.push_back(r.event_ints());
    }
    std::printf("\n-- QoS reports the collector received (%zu) --\n", c.count());
    for (const auto &[key, val] : by_id_kind) {
        std::string all;
        for (const auto &ints : val.ints) {
            all += all.empty() ? "[" : " [";
            for (size_t i = 0; i < ints.size(); ++i) all += (i ? "," : "") + std::to_string(ints[i]);
            all += "]";
        }
        std::printf("  (%d, %d) x%d  ints %s\n", key.first, key.second, val.count, all.c_str());
    }
    std::printf("  legend (id, kind):\n");
    for (const auto &[key, val] : by_id_kind)
        std::printf("    (%d, %d) %s\n", key.first, key.second, qos_legend(key.first, key.second));
    return by_id_kind;
}

// ---- helper link: the stand-in publishes a realistic scenario and answers on its pipe ----

bool start_helper_with_scenario(helper_process &helper, const fs::path &dir) {
    // The scenario file tells the helper what to publish: account and game data, the helper
    // switches, the ticket, and this process as the game. Its vantor_path is where the voice
    // runtime is installed, the same place main opens the voice controllers from.
    fs::create_directories(dir);
    const fs::path scenario = dir / "helper_scenario.json";
    std::FILE *f = std::fopen(scenario.string().c_str(), "w");
    // Without the scenario file the helper is not started and the demo exits with 1.
    if (!f) return false;
    std::fprintf(f,
                 "{\n"
                 "  \"vantor_id\": 10086001, \"zone_id\": 1, \"account_id\": \"vt_player_1024\", \"account_type\": 1,\n"
                 "  \"game_id\": 1001, \"game_name\": \"Nimbo Arena\", \"game_process_id\": %d,\n"
                 "  \"ai_helper_new\": 1, \"beginner_tips_new\": 1, \"pure_mode\": 0,\n"
                 "  \"vantor_path\": \"%s\",\n"
                 "  \"ticket\": \"%s\", \"game_version\": \"1.0.3.125\",\n"
                 "  \"user_id\": \"vt_user_20261212\", \"login_zone\": 1,\n"
                 "  \"battle\": true, \"in_battle\": 0\n"
                 "}\n",
                 static_cast<int>(getpid()), (dir / "Vantor").string().c_str(), kTicket);
    std::fclose(f);
    // The helper installs the reference voice libraries where the module looks for its runtime.
    return helper.start(helper_process::default_path(),
                        {"--scenario", scenario.string(), "--voice-runtime", NIMBO_ENGINE_DIR}, true);
}

// A counter from the helper stand-in's "stats" answer ("ok connections=1 req_ticket=1 ..."); -1
// when absent.
long stat_value(const std::string &stats, const std::string &name) {
    // The leading space keeps a name from matching the tail of a longer counter name. For example,
    // in "ok connections=1 req_ticket=1" with name req_ticket, pos is at the space; skipping
    // name.size()+2 characters (the space and '=') leaves "1", and strtol returns 1.
    const auto pos = stats.find(" " + name + "=");
    if (pos == std::string::npos) return -1;
    return std::strtol(stats.c_str() + pos + name.size() + 2, nullptr, 10);
}

// ---- web backend stand-in (remote documents, cloud settings) ----
// Serves HTTPS on the build's backend port with a fresh self-signed certificate, selects the
// test backend through a scratch debug settings file, and keeps the user's settings folder in the
// scratch directory too (the module reads both through the platform layer).
std::unique_ptr<nimbo::sim::web_backend> start_web_backend(const fs::path &base) {
    // Returns null when there is no certificate or the port cannot be bound. Callers treat a null
    // backend as absent: the SetCfg wait is skipped and the backend request counts read 0.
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
    // The voice-helper document and the web-URL document are what the module fetches as its
    // configuration; the web-URL entry maps game 1001 to kPageUrl, the address the navigate check
    // expects.
    backend->set_document(nimbo::sim::kVoiceHelperDocPath,
                          R"({"voice_helper":{"click_voice_helper":{"mic_fault":"Microphone not found"},)"
                          R"("switch":[{"id":1,"setting":"wake","state":1}],"exception":{"net_error":"Network trouble"}}})");
    backend->set_document(nimbo::sim::kWebUrlDocPath,
                          std::string(R"({"1001":{"url":")") + kPageUrl + R"(","hidden":false}})");
    // A stored account setting, served to the module as its cloud settings.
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

// The voice wake-up choice in a SetCfg body: {"appid":..,"items":[{"key":"aide","value":"<json>"}]};
// the value of "real_time_voice" inside, or -1.
int saved_wakeup_choice(const std::string &body) {
    // The choice is JSON inside a JSON string, so it takes two parses. For example,
    // {"items":[{"key":"aide","value":"{\"real_time_voice\":1}"}]} gives 1. The first aide item
    // with an integer real_time_voice wins; anything else gives -1.
    Json::Value v, inner;
    Json::CharReaderBuilder b;
    std::string err;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    if (!r->parse(body.data(), body.data() + body.size(), &v, &err) || !v.isObject()) return -1;
    for (const auto &item : v["items"]) {
        if (!item.isObject() || item["key"].asString() != "aide" || !item["value"].isString()) continue;
        const std::string text = item["value"].asString();
        if (r->parse(text.data(), text.data() + text.size(), &inner, &err) && inner.isObject() &&
            inner["real_time_voice"].isInt())
            return inner["real_time_voice"].asInt();
    }
    return -1;
}

// ---- page texts ----------------------------------------------------------------------------------

const observed_page_text *find_page_text(const std::vector<observed_page_text> &seen,
                                         const std::function<bool(const page_text &)> &match) {
    // Returns the earliest matching text in arrival order, or null.
    for (const auto &s : seen)
        if (match(s.text)) return &s;
    return nullptr;
}

const observed_page_text *find_broadcast(const std::vector<observed_page_text> &seen, const std::string &cmd) {
    return find_page_text(seen, [&](const page_text &t) { return t.type() == "nimbo-broadcast" && t.str("cmd") == cmd; });
}

// Matches any text type carrying the request id, so the type is checked separately by each caller.
const observed_page_text *find_reply(const std::vector<observed_page_text> &seen, const std::string &request_id) {
    return find_page_text(seen, [&](const page_text &t) { return t.str("request_id") == request_id; });
}

// The received frame's label followed by the raw reply text, or "no reply".
std::string describe_reply(const observed_page_text *r) {
    return r ? frame_label(r->frame) + r->text.raw : std::string("no reply");
}

}  // namespace

// Without --browser, the demo runs a frame-by-frame script against the module, records every host
// call and page text, then checks its claims against those records.
int main(int argc, char **argv) {
    double seconds = 3.0;
    std::string module_path = NIMBO_MODULE_PATH, out_dir;
    bool browser = false;
    // Unknown arguments are ignored, and a flag missing its value is ignored too. A --seconds
    // value that atof cannot read gives 0, which the 180-frame floor below absorbs.
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc) seconds = std::atof(argv[++i]);
        else if (!std::strcmp(argv[i], "--module") && i + 1 < argc) module_path = argv[++i];
        else if (!std::strcmp(argv[i], "--out") && i + 1 < argc) out_dir = argv[++i];
        else if (!std::strcmp(argv[i], "--browser")) browser = true;
    }
    if (browser) return nimbo::sim::run_browser_demo(out_dir, module_path);

    std::printf("== nimbo demo ==\n");
    // The scratch root is not removed at the end: only the Module directory goes, so the module's
    // Log directory can still be read afterwards.
    const fs::path base = fs::temp_directory_path() / ("nimbo-demo-" + std::to_string(getpid()));
    helper_process helper;
    // The helper has to run first because it installs the voice libraries that the controllers
    // below open.
    if (!start_helper_with_scenario(helper, base)) {
        std::fprintf(stderr, "cannot start the helper stand-in %s\n", helper_process::default_path().c_str());
        return 1;
    }
    std::printf("helper stand-in RIRadiz.exe running, pid %d\n", helper.pid());
    // The reference voice libraries as the helper installed them; the demo opens the very files the
    // module will load, so it sees (and can steer) the module's engine and wake-word listener.
    const fs::path voice_dir = base / "Vantor" / "apps" / "voice";
    // ok() is false when the library file is missing; every later use of the controllers is
    // guarded by it.
    vox_rtc_controller engine_ctl((voice_dir / "vox_rtc.dll").string());
    vox_wakeup_controller wake_ctl((voice_dir / "vox_wakeup.dll").string());
    std::printf("voice runtime installed in %s (engine control %s, wake-word control %s)\n", voice_dir.c_str(),
                engine_ctl.ok() ? "ok" : "missing", wake_ctl.ok() ? "ok" : "missing");
    // The engine's own timing in this demo: a session left waiting closes after 1.2 s of silence,
    // and an utterance takes 300 ms to play.
    if (engine_ctl.ok()) {
        engine_ctl.set_idle_timeout(1200);
        engine_ctl.set_tts_complete_delay(300);
    }

    // The game: this process owns a 1600x900 window on a 1920x1080 screen.
    vtd_set_screen_size(1920, 1080);
    // The first rectangle places the window on the screen; the second is its 1600x900 client area,
    // starting at 0, 0.
    const vtd_hwnd game = vtd_create_window(static_cast<uint32_t>(getpid()), 0, "GameWindow", {160, 90, 1776, 1029},
                                            {0, 0, 1600, 900}, 1);
    vtd_set_foreground_window(game);  // the player is in the game

    // The module writes its log to the parent of its directory plus Log. With the module directory
    // at base/Module, the log lands in base/Log, which print_module_log reads.
    const fs::path module_dir = base / "Module";
    fs::create_directories(module_dir);
    const auto web_backend = start_web_backend(base);
    // The model behind the reference engine: the backend stand-in's model channel (a WebSocket over
    // TLS) with its game-guide responder, on a port of its own that the engine is told.
    std::unique_ptr<nimbo::sim::model_backend> model;
    std::string model_cert, model_key;
    // The model channel is optional. Without a certificate, or when it cannot start, model stays
    // null: the questions are never asked and the model checks are skipped.
    if (nimbo::sim::make_self_signed_cert((base / "tls-model").string(), model_cert, model_key)) {
        model = std::make_unique<nimbo::sim::model_backend>(model_cert, model_key);
        if (model->start(0) <= 0) {
            std::printf("model backend stand-in: not started (%s)\n", model->error().c_str());
            model.reset();
        } else {
            std::printf("model backend stand-in on wss://127.0.0.1:%d\n", model->port());
            if (engine_ctl.ok()) engine_ctl.set_model_endpoint(static_cast<uint32_t>(model->port()), model_cert);
        }
    }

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

    std::printf("\n-- what the module did, frame by frame (host calls in the order the module made them) --\n");
    timeline tl(host);
    verdict v;
    // Calls made during VTOM_Initialize are labelled with kInitFrame.
    const bool ok = mod.initialize(host);
    tl.catch_up(kInitFrame);
    std::printf("VTOM_Initialize -> %s\n", ok ? "true" : "false");
    v.check(ok, "VTOM_Initialize returns true", ok ? "true" : "false");
    // On failure, the host's log and the QoS reports are printed, and finish returns 1 because its
    // one check failed.
    if (!ok) {
        for (const auto &l : host.log_lines()) std::printf("  [%s] %s\n", host_level_name(l.level), l.text.c_str());
        print_qos_reports(qos_collector);
        return v.finish();
    }

    // The page driver speaks for the page in view 7: it sends page texts into the module and
    // collects what the module posts back.
    page_driver page(host, mod, kView);
    std::vector<observed_page_text> page_seen;  // every text the page received, with its frame
    // Appends to page_seen in frame order, which answered_since relies on when it scans backwards.
    auto page_receives = [&](int frame, std::vector<page_text> texts) {
        for (auto &t : texts) page_seen.push_back({frame, std::move(t)});
    };
    // The page sends a text; its earlier, unsolicited texts are kept before the reply.
    auto page_exchange = [&](int frame, const std::string &text) {
        tl.page_sends(frame, text);
        auto reply = page.exchange(text);
        page_receives(frame, page.take_earlier());
        page_receives(frame, std::move(reply));
        tl.catch_up(frame);
    };
    // Catching up in the same frame lets the checks match calls to the frame the message was sent
    // in, such as set_view_visible at frames 30 and 90.
    auto host_message = [&](int frame, const std::string &text) {
        tl.host_sends(frame, "VTOM_OnHostMessage " + text);
        mod.host_message(text);
        tl.catch_up(frame);
    };

    // 60 Hz on the host clock. Once the configuration has arrived the module loads the assistant
    // page: the host reports the navigation and the page talks from then on, counted in frames
    // from the navigation. The demo runs at least `seconds`; it goes on (10 s at most) until the
    // page has had its turn and the backend has stored the page's wake-up choice, then the page
    // asks to close the assistant.
    // The scripted host and page actions run until frame 140: three seconds at least.
    const int frames = std::max(static_cast<int>(seconds * 60), 180);
    // The loop is capped 3600 frames past frames, which is 60 s at 60 Hz.
    const int max_frames = frames + 3600;
    // The real-time origin for pacing; each frame sleeps until its own slot after this point.
    const auto start = std::chrono::steady_clock::now();
    // -1 means the event has not happened yet; every script step below keys off these frame
    // markers.
    int navigated_at = -1, resized_at = -1, setting_pushed_at = -1, closed_at = -1;
    // The voice feature: listening starts, the game enters a battle, listening closes, the battle
    // ends, listening reopens.
    int listening_at = -1, battle_in_at = -1, battle_closed_at = -1, battle_out_at = -1, battle_reopened_at = -1;
    int first_wake_at = -1, second_wake_at = -1, speak_at = -1, volume_at = -1, panel_open_at = -1, panel_close_at = -1;
    // False when the wake-word library could not be opened, so the battle steps never see
    // listening.
    auto listening = [&] { return wake_ctl.ok() && wake_ctl.listening(); };
    // The summon hotkey: the page sets CTRL+ALT+H; a press with the game in front, one during a
    // second battle and one with another program in front. For each press: whether the window in
    // front received the H key (down or up).
    int hotkey_set_at = -1, hotkey_press_at = -1, hotkey_battle_in_at = -1, hotkey_battle_closed_at = -1,
        hotkey_battle_press_at = -1,
        hotkey_battle_out_at = -1, hotkey_other_press_at = -1, hotkey_done_at = -1;
    // h_seen_game starts true, so if the game press never happens, the check that the game never
    // saw H fails.
    bool h_seen_game = true, h_seen_in_battle = false, h_seen_other = false;
    // Questions to the model: typed, spoken (the engine's scripted recognition), and one about the
    // screen that makes the model ask for screenshots of the game window. Each waits for its
    // answer's last packet on the page (at most 10 s).
    struct question {
        const char *how;
        std::string text;
        int asked_at = -1, answered_at = -1;
    };
    std::vector<question> questions = {{"typed", "首领怎么打？"}, {"spoken", "回血药水在哪里买"}, {"typed", "帮我看看屏幕上的情况"}};
    size_t next_question = 0;
    // Scans from the newest text back to the first text older than frame, relying on page_seen
    // being in frame order. It is true once a model response marked is_done has arrived.
    auto answered_since = [&](int frame) {
        for (auto it = page_seen.rbegin(); it != page_seen.rend() && it->frame >= frame; ++it)
            if (it->text.type() == "nimbo-broadcast" && it->text.str("cmd") == "Msg_InGame_AIModelResponse" &&
                it->text.json["body"]["is_done"].asBool())
                return true;
        return false;
    };
    // The pid offset makes the window belong to another process than the game; it only comes to
    // the front at the third press.
    const vtd_hwnd other_window =
        vtd_create_window(static_cast<uint32_t>(getpid()) + 100000, 0, "Notepad", {0, 0, 800, 600}, {0, 0, 800, 600}, 1);
    // The inject call's result is taken as whether the window in front received the key. A true
    // return means H reached that window on the down or the up.
    auto press_ctrl_alt_h = [&](int frame, const char *what) {
        constexpr uint32_t kDown = 0x0104, kUp = 0x0105, kCtrl = 0x11, kAlt = 0x12;  // WM_SYSKEYDOWN/UP
        vtd_inject_key(kDown, kCtrl, 0);
        vtd_inject_key(kDown, kAlt, 0);
        const bool down = vtd_inject_key(kDown, 'H', 0) != 0;
        const bool up = vtd_inject_key(kUp, 'H', 0) != 0;
        vtd_inject_key(kUp, kAlt, 0);
        vtd_inject_key(kUp, kCtrl, 0);
        tl.note(frame, std::string("the user presses CTRL+ALT+H ") + what + ": the window in front " +
                           (down || up ? "receives" : "never sees") + " the H key");
        return down || up;
    };
    // The page's scripted exchanges happen 2, 6, 10 and 14 frames after the navigation, all before
    // this mark.
    const int page_steps_done = 20;  // frames after the navigation by which the page has done its part
    // View event 1 is VIEW_READY, sent at frame 0 before any tick, so the module has a view to
    // navigate.
    tl.host_sends(0, "VTOM_OnViewEvent(7, VIEW_READY, 0): the host has created the view");
    mod.view_event(kView, 1, 0);
    tl.catch_up(0);
    int f = 0;
    for (; f < max_frames; ++f) {
        host.clock_ms += 16;
        // The first navigate call the module makes is answered with VIEW_NAVIGATED, event 2, in
        // the same frame; this happens only once.
        if (navigated_at < 0 && host.count("navigate") > 0) {
            navigated_at = f;
            tl.host_sends(f, "VTOM_OnViewEvent(7, VIEW_NAVIGATED, 0): the page has loaded");
            mod.view_event(kView, 2, 0);
            tl.catch_up(f);
        }
        // The page's script runs in frames counted from the navigation: ready, a log line,
        // initialisation, then the wake-up choice.
        if (navigated_at >= 0) {
            const int pf = f - navigated_at;
            if (pf == 2) page_exchange(f, page_driver::page_ready("ready-1"));
            if (pf == 6) page_exchange(f, page_driver::service("Srv_InGame_WebLog", R"({"log":"page loaded in 412 ms"})", "svc-1"));
            if (pf == 10) page_exchange(f, page_driver::service("Srv_InGame_WebInit", "{}", "init-1"));
            if (pf == 14) page_exchange(f, page_driver::service("Srv_InGame_ReqAllowVoiceWakeup", R"({"is_allow":1})", "wake-1"));
        }
        if (f == 30) host_message(f, R"({"type":"show","visible":true})");
        // A text without a page command's form, which the module is expected to pass on to the
        // host as nimbo-page-message.
        if (f == 45) {
            const std::string text = R"({"type":"hello-from-page","n":1})";
            tl.page_sends(f, text + "  (not a page command: the host gets it)");
            mod.page_message(kView, text);
            tl.catch_up(f);
        }
        // The two status requests come after show at frame 30 and after hide at frame 90, so the
        // check expects visible 1, then 0.
        if (f == 60) host_message(f, R"({"type":"status"})");
        if (f == 90) host_message(f, R"({"type":"show","visible":0})");
        // The view is expected to follow within 20 frames; the check measures from resized_at.
        if (f == 100) {
            // The player makes the game window smaller; within 300 ms the view follows.
            resized_at = f;
            tl.note(f, "the player resizes the game window to 1280x720");
            vtd_set_window_rects(game, {200, 120, 1496, 879}, {0, 0, 1280, 720});
        }
        if (f == 120) {
            setting_pushed_at = f;
            tl.note(f, std::string("the user changes a setting in the helper: ") + helper.command("push setting-changed"));
        }
        if (f == 140) host_message(f, R"({"type":"status"})");
        if (listening_at < 0 && listening()) {
            listening_at = f;
            tl.note(f, "the wake-word library listens: the voice feature is ready");
        }
        // A voice session: the user's first wake word ever is ignored, the second within 5 s wakes
        // the assistant; the user speaks and is answered; then silence closes the session.
        if (listening_at >= 0 && navigated_at >= 0 && f >= navigated_at + page_steps_done) {
            if (first_wake_at < 0) {
                first_wake_at = f;
                tl.note(f, std::string("the user says the wake word (the first time ever): ") +
                               (wake_ctl.fire_wake() ? "heard" : "not heard"));
            } else if (second_wake_at < 0 && f >= first_wake_at + 30) {
                second_wake_at = f;
                tl.note(f, std::string("the user says the wake word again: ") + (wake_ctl.fire_wake() ? "heard" : "not heard"));
            } else if (second_wake_at >= 0 && speak_at < 0 && f >= second_wake_at + 50) {
                speak_at = f;
                tl.note(f, "the user speaks, the engine answers (states 2, 3, 4, then waiting again)");
                // The pushes are queued in order, and the engine reports them as its successive
                // states.
                engine_ctl.push_state(2, 0);
                engine_ctl.push_state(3, 0);
                engine_ctl.push_state(4, 0);
                engine_ctl.push_state(1, 1);
            }
        }
        // The volume change comes 120 frames (2 s) after the speech, the panel opens 5 frames
        // later and closes 20 frames after that; the first battle begins 20 frames after the
        // close.
        if (speak_at >= 0 && volume_at < 0 && f >= speak_at + 120) {
            volume_at = f;
            page_exchange(f, page_driver::service("Srv_InGame_SetSpeakerVolume", R"({"value":60})", "vol-1"));
        }
        if (volume_at >= 0 && panel_open_at < 0 && f >= volume_at + 5) {
            panel_open_at = f;
            page_exchange(f, page_driver::service("Srv_InGame_ButtonClick", R"({"action":"open_large_panel"})", "panel-1"));
        }
        if (panel_open_at >= 0 && panel_close_at < 0 && f >= panel_open_at + 20) {
            panel_close_at = f;
            page_exchange(f, page_driver::service("Srv_InGame_ButtonClick", R"({"action":"close_large_panel"})", "panel-2"));
        }
        if (listening_at >= 0 && battle_in_at < 0 && panel_close_at >= 0 && f >= panel_close_at + 20) {
            battle_in_at = f;
            tl.note(f, "the game enters a battle (the helper's battle block says in battle): " + helper.command("battle in 1"));
        }
        // Listening going off after the battle began marks the moment the module closed it.
        if (battle_in_at >= 0 && battle_closed_at < 0 && !listening()) {
            battle_closed_at = f;
            tl.note(f, "wake-word listening closed for the battle");
        }
        // The battle lasts 30 frames after listening closed, then the helper reports it over.
        if (battle_closed_at >= 0 && battle_out_at < 0 && f >= battle_closed_at + 30) {
            battle_out_at = f;
            tl.note(f, "the battle ends: " + helper.command("battle in 0"));
        }
        if (battle_out_at >= 0 && battle_reopened_at < 0 && listening()) {
            battle_reopened_at = f;
            tl.note(f, "wake-word listening open again");
        }
        // params is itself a JSON string, hence the escaped quotes inside the body.
        if (battle_reopened_at >= 0 && hotkey_set_at < 0 && f >= battle_reopened_at + 10) {
            hotkey_set_at = f;
            page_exchange(f, page_driver::service("Srv_InGame_SettingChanged", R"({"params":"{\"hotkey\":\"CTRL+ALT+H\"}"})",
                                                  "hotkey-1"));
        }
        if (hotkey_set_at >= 0 && hotkey_press_at < 0 && f >= hotkey_set_at + 10) {
            hotkey_press_at = f;
            h_seen_game = press_ctrl_alt_h(f, "with the game in front");
        }
        if (hotkey_press_at >= 0 && hotkey_battle_in_at < 0 && f >= hotkey_press_at + 20) {
            hotkey_battle_in_at = f;
            tl.note(f, "a second battle begins: " + helper.command("battle in 1"));
        }
        // No time limit here: if listening never closes in the second battle, no later hotkey step
        // happens.
        if (hotkey_battle_in_at >= 0 && hotkey_battle_closed_at < 0 && !listening()) hotkey_battle_closed_at = f;
        if (hotkey_battle_closed_at >= 0 && hotkey_battle_press_at < 0 && f >= hotkey_battle_closed_at + 5) {
            hotkey_battle_press_at = f;
            h_seen_in_battle = press_ctrl_alt_h(f, "during the battle");
        }
        if (hotkey_battle_press_at >= 0 && hotkey_battle_out_at < 0 && f >= hotkey_battle_press_at + 20) {
            hotkey_battle_out_at = f;
            tl.note(f, "the battle ends: " + helper.command("battle in 0"));
        }
        // The other program only comes forward once listening is back on after the second battle.
        if (hotkey_battle_out_at >= 0 && hotkey_other_press_at < 0 && listening() && f >= hotkey_battle_out_at + 10) {
            hotkey_other_press_at = f;
            vtd_set_foreground_window(other_window);
            tl.note(f, "another program comes to the front");
        }
        if (hotkey_other_press_at >= 0 && hotkey_done_at < 0 && f >= hotkey_other_press_at + 5) {
            hotkey_done_at = f;
            h_seen_other = press_ctrl_alt_h(f, "with the other program in front");
            vtd_set_foreground_window(game);
            tl.note(f, "the game is in front again");
        }
        // The first question is asked 10 frames after the last hotkey step, and each later one 30
        // frames after the previous answer. For example, with hotkey_done_at 900 the first is
        // asked at 910; if it is answered at 1000, the second is asked at 1030.
        if (hotkey_done_at >= 0 && f >= hotkey_done_at + 10 && model && next_question < questions.size()) {
            question &q = questions[next_question];
            const int since = next_question == 0 ? hotkey_done_at + 10 : questions[next_question - 1].answered_at + 30;
            if (q.asked_at < 0 && f >= since) {
                q.asked_at = f;
                // A conversation: the engine no longer closes the session for silence while the
                // answers arrive.
                if (next_question == 0) engine_ctl.set_idle_timeout(0);
                // A typed question goes through the page as Srv_InGame_SendQuery with a compact
                // JSON body; its request id is ask- followed by the question's position.
                if (std::string(q.how) == "typed") {
                    Json::Value body(Json::objectValue);
                    body["query"] = q.text;
                    body["type"] = "text";
                    body["images"] = Json::Value(Json::arrayValue);
                    Json::StreamWriterBuilder w;
                    w["indentation"] = "";
                    page_exchange(f, page_driver::service("Srv_InGame_SendQuery", Json::writeString(w, body),
                                                          "ask-" + std::to_string(next_question + 1)));
                } else {
                    tl.note(f, "the user asks aloud: \"" + q.text + "\" (the engine recognises it as it is spoken)");
                    // A spoken question starts as a partial recognition; the definite one with the
                    // full text follows 20 frames later.
                    engine_ctl.emit_asr(R"({"text":"回血药水","definite":false})");
                }
            } else if (std::string(q.how) == "spoken" && f == q.asked_at + 20) {
                engine_ctl.emit_asr(R"({"text":")" + q.text + R"(","definite":true,"emotion":"neutral"})");
            } else if (q.asked_at >= 0 && (answered_since(q.asked_at + 1) || f >= q.asked_at + 600)) {
                q.answered_at = f;
                tl.note(f, std::string("the answer to the ") + q.how + " question is complete on the page");
                ++next_question;
            }
        }
        // Each condition counts as met when its part cannot run: without the model, without the
        // wake-word library, or without a backend.
        const bool model_done = !model || next_question >= questions.size();
        const bool battle_done =
            (battle_reopened_at >= 0 && hotkey_done_at >= 0 && f >= hotkey_done_at + 10 && model_done) || !wake_ctl.ok();
        const bool page_done = navigated_at >= 0 && f >= navigated_at + page_steps_done && battle_done;
        const bool choice_saved = !web_backend || !web_backend->requests_to(nimbo::sim::kSetCfgPath).empty();
        // The close is asked no earlier than 10 frames before the planned end, and only once every
        // scripted part has run.
        if (closed_at < 0 && f >= frames - 10 && page_done && choice_saved) {
            // The page asks to close the assistant: the module tells the host and leaves the overlay.
            closed_at = f;
            page_exchange(f, page_driver::service("Srv_InGame_CloseVoiceHelper", "{}", "close-1"));
        }
        // The tick runs after the frame's actions. Calls are caught up and page posts collected
        // afterwards, so both carry this frame's number.
        mod.tick(host.clock_ms.load());
        tl.catch_up(f);
        page_receives(f, page.collect());
        // Sleeping to an absolute time keeps the frames from drifting: frame f ends at start plus
        // (f+1) times 16667 µs.
        std::this_thread::sleep_until(start + std::chrono::microseconds(16667) * (f + 1));
        // The loop ends 10 frames after the close, and not before frames; incrementing f first
        // makes it the number of frames run.
        if (closed_at >= 0 && f >= closed_at + 10 && f + 1 >= frames) {
            ++f;
            break;
        }
    }
    std::printf("ticked %d frames at 60 Hz\n", f);

    std::vector<observed_page_text> heartbeats;
    for (const auto &s : page_seen)
        if (s.text.type() == "nimbo-heartbeat") heartbeats.push_back(s);
    std::printf("page received %zu heartbeats\n", heartbeats.size());

    // The helper's counters are read before shutdown and used later by the helper check.
    const std::string helper_stats = helper.command("stats");

    // The model's answers as the page got them, with the time since each question (60 frames a
    // second), and the agent rounds the helper received.
    struct answer_text {
        int frame;
        std::string cmd, content;
        bool is_done;
    };
    std::vector<std::vector<answer_text>> answers(questions.size());
    if (model) std::printf("\n-- model answers on the page --\n");
    for (size_t i = 0; model && i < questions.size(); ++i) {
        const question &q = questions[i];
        std::printf("  %s question \"%s\" at f %d:\n", q.how, q.text.c_str(), q.asked_at);
        if (q.asked_at < 0) continue;
        // Texts up to the answer frame belong to this question; an unanswered question takes
        // everything after it.
        const int end = q.answered_at >= 0 ? q.answered_at : INT_MAX;
        for (const auto &seen : page_seen) {
            if (seen.frame < q.asked_at || seen.frame > end || seen.text.type() != "nimbo-broadcast") continue;
            const std::string cmd = seen.text.str("cmd");
            if (cmd != "Msg_InGame_AIModelResponse" && cmd != "Msg_InGame_AIStructuredResponse" &&
                cmd != "Msg_InGame_AIReport" && cmd != "Msg_InGame_AIVoiceContent")
                continue;
            const Json::Value &body = seen.text.json["body"];
            Json::Value raw;
            std::string content;
            // Voice content is shown with "  (definite)" appended for a final recognition; the
            // spoken-question check looks for that exact marker.
            if (cmd == "Msg_InGame_AIVoiceContent") {
                content = body["content"].asString() + (body["definite"].asBool() ? "  (definite)" : "");
            } else {
                // The other answer types carry JSON text in body.raw. Its content is shown when
                // that text parses and has a string content; otherwise the raw text itself is
                // shown.
                Json::CharReaderBuilder rb;
                std::string err;
                const std::string text = body["raw"].asString();
                std::unique_ptr<Json::CharReader> r(rb.newCharReader());
                if (r->parse(text.data(), text.data() + text.size(), &raw, &err) && raw.isObject() && raw["content"].isString())
                    content = raw["content"].asString();
                else
                    content = text;
            }
            answers[i].push_back({seen.frame, cmd, content, body["is_done"].asBool()});
            // Frames become milliseconds at 60 frames a second; for example, 30 frames prints 500
            // ms.
            std::printf("    +%5d ms  %-32s %s\n", (seen.frame - q.asked_at) * 1000 / 60, cmd.c_str(), content.c_str());
        }
    }
    std::vector<std::string> rounds;
    {
        // The answer holds one entry after each tab, and the text before the first tab is skipped.
        // For example, "ok\t{a}\t{b}" gives {a} and {b}.
        const std::string r = helper.command("model-results");
        size_t at = r.find('\t');
        while (at != std::string::npos) {
            const size_t next = r.find('\t', at + 1);
            rounds.push_back(r.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1));
            at = next;
        }
    }
    if (model) {
        std::printf("\n-- agent rounds the helper received --\n");
        for (const auto &r : rounds) std::printf("  %s\n", r.c_str());
    }
    // The recorded calls are copied before shutdown, so the lists show the session; the shutdown
    // effects are measured separately below.
    const std::vector<std::string> engine_calls = engine_ctl.ok() ? engine_ctl.calls() : std::vector<std::string>{};
    const std::vector<std::string> wake_calls_before = wake_ctl.ok() ? wake_ctl.calls() : std::vector<std::string>{};

    mod.shutdown();
    tl.catch_up(kShutdownFrame);
    std::printf("VTOM_Shutdown done\n");
    // These three values are read after VTOM_Shutdown and checked against the shutdown claims.
    const int engines_after = engine_ctl.ok() ? engine_ctl.engines_alive() : -1;
    const uint32_t wake_uninits = wake_ctl.ok() ? wake_ctl.uninits() : 0;
    const bool listening_after = listening();
    vtd_destroy_window(game);
    vtd_destroy_window(other_window);
    const int helper_rc = helper.stop();
    std::printf("helper stand-in stopped (exit %d)\n", helper_rc);

    std::printf("\n-- log lines forwarded to the host (write_log) --\n");
    for (const auto &l : host.log_lines()) std::printf("  [%s] %s\n", host_level_name(l.level), l.text.c_str());

    const auto qos = print_qos_reports(qos_collector);
    qos_collector.stop();
    print_web_backend(web_backend.get());

    // The module is unloaded before its log files are read back.
    mod.unload();
    int reader_status = -1;
    const std::vector<std::string> module_log = print_module_log(base / "Log", reader_status);
    std::error_code ec;
    fs::remove_all(module_dir, ec);  // the Log directory beside it stays for reading

    // WARN and ERROR lines: those the demo expects, and any other.
    std::vector<std::string> unexpected;
    std::set<const expected_line *> seen_expected;
    // Each WARN or ERROR line either marks its expected entry as seen or is kept as unexpected.
    auto sort_line = [&](const std::string &line) {
        if (const expected_line *e = expected_for(line)) seen_expected.insert(e);
        else unexpected.push_back(line);
    };
    for (const auto &l : module_log)
        if (is_warn_or_error(l)) sort_line(l);
    for (const auto &l : host.log_lines())  // host level 2 warning, 3 error
        if (l.level >= 2) sort_line(std::string("(forwarded to the host) ") + l.text);

    std::printf("\n-- helper link, as the module logged it --\n");
    for (const auto &l : module_log)
        if (contains(l, "shared_info") || contains(l, "OnRecvLoginTicket") || contains(l, "OnSettingChanged") ||
            contains(l, "ai_helper_new:") || contains(l, "OnPipe"))
            std::printf("  module: %s\n", l.c_str());
    std::printf("  helper: %s\n", helper_stats.c_str());

    std::printf("\n-- voice bootstrap, as the module logged it --\n");
    for (const auto &l : module_log)
        if (contains(l, "RequestIsGray") || contains(l, "OnIsGrayRes") || contains(l, "RtcInfo") ||
            contains(l, "OnGrayCheckComplete") || contains(l, "StartVoiceFeature") || contains(l, "async init") ||
            contains(l, "InitEngine") || (contains(l, "] Init") && contains(l, "voice_service_proxy")) ||
            contains(l, "OnVoiceInitComplete") || contains(l, "OnWakeupInitComplete") ||
            contains(l, "ApplyWakeupState") || contains(l, "PollBattleState") || contains(l, "NotifyVoiceComponentReady") ||
            contains(l, "TryFlushInitialWebState") || contains(l, "Voice wakeup") || contains(l, "[vox_wakeup]"))
            std::printf("  module: %s\n", l.c_str());
    std::printf("\n-- calls the reference voice engine recorded (GetState left out) --\n");
    for (const auto &c : engine_calls)
        if (c.rfind("GetState", 0) != 0) std::printf("  %s\n", c.c_str());
    std::printf("\n-- calls the reference wake-word library recorded --\n");
    for (const auto &c : wake_calls_before) std::printf("  %s\n", c.c_str());
    std::printf("  after VTOM_Shutdown: listening %s, UninitVoiceWakeup x%u, engine objects alive %d\n",
                listening_after ? "yes" : "no", wake_uninits, engines_after);

    std::printf("\n-- WARN and ERROR lines expected in this demo --\n");
    for (const auto &e : kExpectedLogLines) std::printf("  \"%s\"\n      %s\n", e.part, e.why);
    for (const auto &l : unexpected) std::printf("  not expected: %s\n", l.c_str());

    // ---- the checks ----
    const auto navs = tl.calls_to("navigate");
    // The host records navigate's detail as the view id and the URL, so the expected detail is "7,
    // " followed by kPageUrl.
    v.check(navigated_at >= 0 && !navs.empty() && navs.front().detail == std::string("7, ") + kPageUrl,
            std::string("the module loads the game's configured page ") + kPageUrl + " once the configuration arrives",
            navs.empty() ? "no navigate call" : frame_label(navs.front().frame) + "navigate(" + navs.front().detail + ")");

    const auto *hello = find_reply(page_seen, "ready-1");
    v.check(hello && hello->text.type() == "nimbo-hello" && hello->text.num("view_id") == kView,
            "the page's \"nimbo-page-ready\" is answered with the hello for view 7", describe_reply(hello));

    const auto *weblog = find_reply(page_seen, "svc-1");
    v.check(weblog && weblog->text.type() == "nimbo-reply" && weblog->text.num("ok") == 1 &&
                weblog->text.str("cmd") == "Srv_InGame_WebLog",
            "a service round trip: Srv_InGame_WebLog answered ok", describe_reply(weblog));

    const auto *init = find_reply(page_seen, "init-1");
    const auto *res = find_broadcast(page_seen, "Msg_InGame_ResolutionChange");
    const auto *ticket = find_broadcast(page_seen, "Msg_InGame_NoticeLoginTicket");
    const auto *user = find_broadcast(page_seen, "Msg_InGame_NoticeUserContext");
    v.check(init && init->text.num("ok") == 1 && res && ticket && user,
            "the page's initialisation is answered ok and the page is told the resolution, the ticket and the user "
            "context",
            describe_reply(init) + "; resolution " + (res ? "yes" : "no") + ", ticket " + (ticket ? "yes" : "no") +
                ", user context " + (user ? "yes" : "no"));
    v.check(ticket && ticket->text.json["body"]["ticket"].asString() == kTicket,
            "the ticket the page is told is the one the helper sent",
            ticket ? ticket->text.json["body"]["ticket"].asString() : "no ticket broadcast");
    v.check(user && user->text.json["body"]["game_id"].asUInt64() == 1001u,
            "the user context names the helper's game 1001", user ? user->text.raw : "no user context broadcast");

    const auto *wake = find_reply(page_seen, "wake-1");
    std::string saved_bodies;
    int saved = -1;
    if (web_backend)
        for (const auto &r : web_backend->requests_to(nimbo::sim::kSetCfgPath)) {
            saved_bodies += (saved_bodies.empty() ? "" : " | ") + r.body;
            if (saved_wakeup_choice(r.body) == 1) saved = 1;
        }
    v.check(wake && wake->text.num("ok") == 1 && saved == 1,
            "the voice wake-up choice is answered ok and saved by the backend (SetCfg real_time_voice 1)",
            describe_reply(wake) + "; SetCfg: " + (saved_bodies.empty() ? "none" : saved_bodies));

    bool seq_ok = !heartbeats.empty();
    // The sequence numbers have to run 1, 2, ... in arrival order. The count must also equal the
    // heartbeats the host itself posted to view 7, so none were lost between host and page.
    for (size_t i = 0; i < heartbeats.size(); ++i) seq_ok = seq_ok && heartbeats[i].text.num("seq") == int64_t(i) + 1;
    size_t host_recorded = 0;
    for (const auto &p : host.page_posts_to(kView)) host_recorded += page_driver::decode(p).type() == "nimbo-heartbeat";
    std::string beat_frames;
    for (const auto &h : heartbeats)
        beat_frames += (beat_frames.empty() ? "" : ", ") + std::to_string(h.text.num("seq")) + " at f " + std::to_string(h.frame);
    v.check(seq_ok && heartbeats.size() == host_recorded,
            "the page gets heartbeats numbered 1, 2, ... and the count printed is what the host delivered",
            std::to_string(heartbeats.size()) + " seen by the page (" + beat_frames + "), " +
                std::to_string(host_recorded) + " posted through the host");

    const auto visible = tl.calls_to("set_view_visible");
    // True when a set_view_visible call with exactly this detail was made in exactly that frame.
    auto visible_at = [&](int frame, const std::string &detail) {
        for (const auto &c : visible)
            if (c.frame == frame && c.detail == detail) return true;
        return false;
    };
    std::string visible_text;
    for (const auto &c : visible) visible_text += (visible_text.empty() ? "" : ", ") + frame_label(c.frame) + c.detail;
    v.check(visible_at(30, "7, 1") && visible_at(90, "7, 0"),
            "\"show\" true at frame 30 and false at frame 90 reach set_view_visible in the same frame", visible_text);

    std::vector<observed_call> statuses;
    for (const auto &c : tl.calls_to("post_host_message"))
        if (contains(c.detail, "\"type\":\"nimbo-status\"")) statuses.push_back(c);
    std::string status_text;
    for (const auto &c : statuses) status_text += (status_text.empty() ? "" : " | ") + frame_label(c.frame) + c.detail;
    v.check(statuses.size() == 2 && statuses[0].frame == 60 && statuses[1].frame == 140 &&
                contains(statuses[0].detail, "\"visible\":1") && contains(statuses[1].detail, "\"visible\":0"),
            "each \"status\" (frames 60 and 140) is answered in its frame with the view's visibility of the moment",
            status_text.empty() ? "no nimbo-status" : status_text);

    bool page_message_forwarded = false;
    for (const auto &c : tl.calls_to("post_host_message"))
        page_message_forwarded |= c.frame == 45 && contains(c.detail, "\"type\":\"nimbo-page-message\"") &&
                                  contains(c.detail, "hello-from-page");
    v.check(page_message_forwarded, "a page text that is not a page command reaches the host as \"nimbo-page-message\"",
            page_message_forwarded ? "at frame 45" : "not forwarded");

    // The first set_view_rect to 1280x720 at or after the resize; the check accepts it within 20
    // frames.
    const observed_call *follow = nullptr;
    for (const auto &c : tl.calls_to("set_view_rect"))
        if (!follow && c.frame >= resized_at && c.detail == "7, 0, 0, 1280, 720") follow = &c;
    const auto *told = find_page_text(page_seen, [](const page_text &t) {
        return t.str("cmd") == "Msg_InGame_ResolutionChange" && t.json["body"]["width"].asInt() == 1280 &&
               t.json["body"]["height"].asInt() == 720;
    });
    v.check(follow && follow->frame - resized_at <= 20 && told,
            "the view follows the resized game window within 300 ms (18.75 frames) and the page is told 1280x720",
            (follow ? "set_view_rect(7, 0, 0, 1280, 720) " + std::to_string(follow->frame - resized_at) + " frames after"
                    : std::string("no set_view_rect to 1280x720")) +
                (told ? "; page told at f " + std::to_string(told->frame) : "; page not told"));

    const auto *changed = find_broadcast(page_seen, "Msg_InGame_SettingChanged");
    v.check(changed != nullptr, "a setting changed in the helper reaches the page (Msg_InGame_SettingChanged)",
            changed ? "at f " + std::to_string(changed->frame) + " (pushed at f " + std::to_string(setting_pushed_at) + ")"
                    : "not broadcast");

    const auto *close_reply = find_reply(page_seen, "close-1");
    // The -2 start values differ from closed_at's -1, so when the close never happens, the frame
    // comparisons fail instead of matching.
    int closed_msgs = 0, closed_frame = -2, exit_frame = -2;
    size_t closed_index = 0, exit_index = 0;
    // Positions in the timeline give the call order within a frame, which is how nimbo-closed is
    // shown to come before exit_overlay.
    for (size_t i = 0; i < tl.calls().size(); ++i) {
        const auto &c = tl.calls()[i];
        if (c.slot == "post_host_message" && contains(c.detail, "\"type\":\"nimbo-closed\"")) {
            ++closed_msgs;
            closed_frame = c.frame;
            closed_index = i;
        }
        if (c.slot == "exit_overlay") {
            exit_frame = c.frame;
            exit_index = i;
        }
    }
    v.check(close_reply && close_reply->text.num("ok") == 1 && closed_msgs == 1 && host.count("exit_overlay") == 1 &&
                closed_frame == closed_at && exit_frame == closed_at && closed_index < exit_index,
            "the page's close request is answered ok; the host gets \"nimbo-closed\", then exit_overlay, once each, in "
            "that frame",
            describe_reply(close_reply) + "; nimbo-closed x" + std::to_string(closed_msgs) + ", exit_overlay x" +
                std::to_string(host.count("exit_overlay")) + ", close asked at f " + std::to_string(closed_at));

    const auto destroyed = tl.calls_to("destroy_web_view");
    // Exactly one destroy, made during VTOM_Shutdown, for view 7.
    v.check(destroyed.size() == 1 && destroyed[0].frame == kShutdownFrame && destroyed[0].detail == "7",
            "VTOM_Shutdown destroys the view", destroyed.empty() ? "no destroy_web_view" : "destroy_web_view(" + destroyed[0].detail + ")");

    // The counters have to show at least one ticket request and one login-data request, and the
    // helper has to exit with 0.
    v.check(stat_value(helper_stats, "req_ticket") >= 1 && stat_value(helper_stats, "req_data") >= 1 && helper_rc == 0,
            "the module asks the helper for the ticket and the login data; the helper stand-in ends cleanly",
            helper_stats + ", exit " + std::to_string(helper_rc));

    // The start has to be reported exactly once with [0]. For the fetches, the first int is the
    // source and the second the result, as the legend gives them; WebUrlConfig (1) and UIConfig
    // (2) both need a result of 0.
    const auto start_it = qos.find({6050, 3});
    const bool start_reported = start_it != qos.end() && start_it->second.ints == std::vector<std::vector<int>>{{0}};
    const auto fetch_it = qos.find({6053, 57});
    std::set<int> fetched_ok;
    if (fetch_it != qos.end())
        for (const auto &ints : fetch_it->second.ints)
            if (ints.size() >= 2 && ints[1] == 0) fetched_ok.insert(ints[0]);
    v.check(start_reported && fetched_ok.count(1) && fetched_ok.count(2),
            "telemetry reaches the collector: the start (6050, 3) [0] and both configuration documents fetched ok "
            "(6053, 57)",
            std::string("start ") + (start_reported ? "[0]" : "missing or not [0]") + ", documents fetched ok: " +
                (fetched_ok.count(1) ? "WebUrlConfig " : "") + (fetched_ok.count(2) ? "UIConfig" : ""));

    // ---- the voice feature ----
    auto log_index = [&](const std::string &needle) -> long {
        for (size_t i = 0; i < module_log.size(); ++i)
            if (contains(module_log[i], needle)) return static_cast<long>(i);
        return -1;
    };
    // A missing backend gives counts of 0, which fails the once-each check.
    const size_t gray_requests = web_backend ? web_backend->requests_to(nimbo::sim::kIsGrayPath).size() : 0;
    const size_t rtc_requests = web_backend ? web_backend->requests_to(nimbo::sim::kRtcInfoPath).size() : 0;
    v.check(gray_requests == 1 && rtc_requests == 1 && log_index("[ingame] OnIsGrayRes, is_gray: true") >= 0 &&
                log_index("[ingame] OnRtcInfoRes, success") >= 0 &&
                log_index("[ingame] StartVoiceFeature, gray user, start voice feature, rtc_info_valid=true") >= 0,
            "the login ticket starts the gray check and the RTC request, once each; a gray user's voice feature starts "
            "with the backend's credentials",
            "IsGray x" + std::to_string(gray_requests) + ", GetRtcInfoByGame x" + std::to_string(rtc_requests));

    // The position of the engine's first call starting with prefix, or -1.
    auto call_index = [&](const std::string &prefix) -> long {
        for (size_t i = 0; i < engine_calls.size(); ++i)
            if (engine_calls[i].rfind(prefix, 0) == 0) return static_cast<long>(i);
        return -1;
    };
    const long c_create = call_index("CreateVoiceHelper("), c_token = call_index("SetAuthToken("),
               c_tts = call_index("InitTTS(standin-tts-app,standin-tts-key,zh_female_vv_uranus_bigtts)"),
               c_rtc = call_index("InitRTC(standin-rtc-app,,,"), c_llm = call_index("InitLLM(");
    // Because c_create has to be at least 0 and each later position strictly greater, a missing
    // call (-1) anywhere in the chain fails the check.
    v.check(c_create >= 0 && c_create < c_token && c_token < c_tts && c_tts < c_rtc && c_rtc < c_llm,
            "the voice init worker creates the engine, applies the cached token, then InitTTS, InitRTC and InitLLM with "
            "the backend's credentials, in that order",
            "call positions: create " + std::to_string(c_create) + ", token " + std::to_string(c_token) + ", tts " +
                std::to_string(c_tts) + ", rtc " + std::to_string(c_rtc) + ", llm " + std::to_string(c_llm));

    const long voice_ready = log_index("[ingame] OnVoiceInitComplete, voice ready");
    const long wake_ready = log_index("[ingame] OnWakeupInitComplete, success: true");
    const long flushed = log_index("[ai_helper_view] TryFlushInitialWebState");
    v.check(voice_ready >= 0 && wake_ready > voice_ready && listening_at >= 0 && flushed >= 0,
            "both bootstrap workers complete, voice first: \"voice ready\", then the wake-word library loaded and "
            "listening, then the AI helper view flushes its state to the page",
            "voice ready at log line " + std::to_string(voice_ready) + ", wake word at " + std::to_string(wake_ready) +
                ", listening seen at f " + std::to_string(listening_at) + ", flush at log line " + std::to_string(flushed));

    std::vector<const observed_page_text *> contexts;
    for (const auto &s : page_seen)
        if (s.text.type() == "nimbo-broadcast" && s.text.str("cmd") == "Msg_InGame_NoticeUserContext") contexts.push_back(&s);
    // The flush after voice readiness sends the user context a second time. One frame of slack is
    // allowed because listening is sampled before a frame's tick, while page texts are collected
    // after it.
    v.check(contexts.size() >= 2 && listening_at >= 0 && contexts.back()->frame >= listening_at - 1,
            "the flush after voice readiness is in the page traffic (the user context again, with the resolution and "
            "the ticket)",
            std::to_string(contexts.size()) + " user contexts, the last at f " +
                (contexts.empty() ? std::string("-") : std::to_string(contexts.back()->frame)));

    // ---- the voice session ----
    auto engine_count = [&](const std::string &prefix) {
        size_t n = 0;
        for (const auto &c : engine_calls) n += c.rfind(prefix, 0) == 0;
        return n;
    };
    // Exactly one Wakeup(0) shows the first wake word did not wake the engine; the two gate lines
    // in the log show both triggers were seen.
    v.check(engine_count("Wakeup(0)") == 1 && log_index("First wakeup gate: first trigger") >= 0 &&
                log_index("First wakeup gate: second trigger within") >= 0,
            "the user's first wake word ever is ignored; the second, within 5 s, wakes the assistant",
            "Wakeup(0) x" + std::to_string(engine_count("Wakeup(0)")) + " (wake words at f " +
                std::to_string(first_wake_at) + " and f " + std::to_string(second_wake_at) + ")");

    // Page texts after a frame, by notification name; the model answers by their content.
    auto first_after = [&](int frame, const std::string &cmd, const std::function<bool(const page_text &)> &also) {
        for (const auto &s : page_seen)
            if (s.frame >= frame && s.text.type() == "nimbo-broadcast" && s.text.str("cmd") == cmd && also(s.text))
                return &s;
        return static_cast<const observed_page_text *>(nullptr);
    };
    auto any = [](const page_text &) { return true; };
    // A raw text that does not parse leaves content empty.
    auto model_content = [](const page_text &t) {
        Json::Value raw;
        Json::Reader().parse(t.json["body"]["raw"].asString(), raw);
        return raw["content"].asString();
    };
    // "[done]" is left out, so the check finds a spoken sentence, not the end marker.
    auto greeting_text = [&](const page_text &t) {
        const std::string c = model_content(t);
        return !c.empty() && c != "[done]";
    };
    const auto *w_in = first_after(second_wake_at, "Msg_InGame_AIVoiceInputting", any);
    const auto *w_content = first_after(second_wake_at, "Msg_InGame_AIVoiceContent",
                                        [](const page_text &t) { return t.json["body"]["content"].asString() == "小柚小柚"; });
    const auto *w_stop = first_after(second_wake_at, "Msg_InGame_AIVoiceStopInputting", any);
    const auto *w_wait = first_after(second_wake_at, "Msg_InGame_AIVoiceWaiting", any);
    const auto *greeting = first_after(second_wake_at, "Msg_InGame_AIModelResponse", greeting_text);
    // Inputting and waiting arrive in the same frame. The greeting has to come at least 29 frames
    // later, 500 ms being 30 frames at 60 Hz. At least two SpeakText calls means the greeting was
    // spoken too.
    v.check(w_in && w_content && w_stop && w_wait && greeting && w_in->frame == w_wait->frame &&
                greeting->frame - w_wait->frame >= 29 && engine_count("SpeakText(") >= 2,
            "the wake: the page shows the wake phrase as the user's words and waits; the greeting follows 500 ms later, "
            "shown and spoken",
            (w_wait ? "waiting at f " + std::to_string(w_wait->frame) : std::string("no waiting")) +
                (greeting ? ", greeting \"" + model_content(greeting->text) + "\" at f " + std::to_string(greeting->frame)
                          : std::string(", no greeting")) +
                ", SpeakText x" + std::to_string(engine_count("SpeakText(")));

    const auto *speaking = speak_at >= 0 ? first_after(speak_at, "Msg_InGame_AIVoiceInputting", any) : nullptr;
    const auto *goodbye = speak_at >= 0 ? first_after(speak_at, "Msg_InGame_AIModelResponse", greeting_text) : nullptr;
    const auto *closed_after = goodbye ? first_after(goodbye->frame, "Msg_InGame_AIVoiceClosed", any) : nullptr;
    // 300 ms of playback is 18 frames at 60 Hz. The close has to come at least 15 frames after the
    // goodbye, showing the page was told only after playback.
    v.check(speaking && goodbye && closed_after && closed_after->frame - goodbye->frame >= 15,
            "the user speaks (shown as input); silence then closes the session with a goodbye, and the page is told of "
            "the close only once the goodbye has been played",
            (speaking ? "input at f " + std::to_string(speaking->frame) : std::string("no input")) +
                (goodbye ? ", goodbye \"" + model_content(goodbye->text) + "\" at f " + std::to_string(goodbye->frame)
                         : std::string(", no goodbye")) +
                (closed_after ? ", closed at f " + std::to_string(closed_after->frame) : std::string(", no close")));

    const auto *vol_reply = find_reply(page_seen, "vol-1");
    // A page volume of 60 reaches the engine as 0.60, once.
    v.check(vol_reply && vol_reply->text.num("ok") == 1 && engine_count("SetOutputVolume(0.60)") == 1,
            "a volume change from the page reaches the engine", describe_reply(vol_reply));

    bool anchored = false;
    // The anchor message has to match exactly and be sent in the frame the panel was opened.
    for (const auto &c : tl.calls_to("post_host_message"))
        anchored |= c.frame == panel_open_at && c.detail == R"({"type":"nimbo-panel-anchor","cmd":34,"x":640,"y":856})";
    // A missing earlier step gives -1, which std::max turns into a search from the start; the
    // strict ordering test in the check still fails in that case.
    auto engine_index_after = [&](const std::string &prefix, long from) -> long {
        for (size_t i = static_cast<size_t>(std::max(0L, from)); i < engine_calls.size(); ++i)
            if (engine_calls[i].rfind(prefix, 0) == 0) return static_cast<long>(i);
        return -1;
    };
    const long p_wake = engine_index_after("Wakeup(1)", 0), p_mute = engine_index_after("SetMicMuted(1)", p_wake),
               p_unmute = engine_index_after("SetMicMuted(0)", p_mute), p_hang = engine_index_after("HangUp()", p_unmute);
    v.check(anchored && p_wake >= 0 && p_mute > p_wake && p_unmute > p_mute && p_hang > p_unmute,
            "the large panel opens (a silent wake, the microphone muted for it, its anchor sent to the host) and closes "
            "(the microphone restored, the session hung up)",
            std::string(anchored ? "anchor (640, 856)" : "no anchor") + "; engine calls at " + std::to_string(p_wake) + ", " +
                std::to_string(p_mute) + ", " + std::to_string(p_unmute) + ", " + std::to_string(p_hang));

    // battle_on is the first in_battle 1; battle_off is the first in_battle 0 after it, so an
    // earlier stray 0 is not counted.
    const observed_page_text *battle_on = nullptr, *battle_off = nullptr;
    for (const auto &s : page_seen) {
        if (s.text.type() != "nimbo-broadcast" || s.text.str("cmd") != "Msg_InGame_ClientMessage") continue;
        if (s.text.json["body"]["type"].asString() != "in_battle") continue;
        if (s.text.json["body"]["code"].asInt() == 1 && !battle_on) battle_on = &s;
        if (s.text.json["body"]["code"].asInt() == 0 && battle_on && !battle_off) battle_off = &s;
    }
    std::string wake_seq;
    // Two battles make five calls: open, close for the first battle, open, close for the second,
    // open.
    for (const auto &c : wake_calls_before)
        if (c == "OpenListenVoice()" || c == "CloseListenVoice()") wake_seq += (wake_seq.empty() ? "" : ", ") + c;
    v.check(battle_on && battle_off && battle_on->frame >= battle_in_at && battle_off->frame >= battle_out_at &&
                battle_closed_at >= 0 && battle_reopened_at > battle_closed_at &&
                wake_seq == "OpenListenVoice(), CloseListenVoice(), OpenListenVoice(), CloseListenVoice(), OpenListenVoice()",
            "a battle: the page gets \"in_battle\" 1 then 0, and wake-word listening closes and reopens (twice: a second "
            "battle comes with the hotkey)",
            std::string("in_battle 1 ") + (battle_on ? "at f " + std::to_string(battle_on->frame) : "missing") +
                ", in_battle 0 " + (battle_off ? "at f " + std::to_string(battle_off->frame) : "missing") +
                " (battle from f " + std::to_string(battle_in_at) + " to f " + std::to_string(battle_out_at) +
                "); listening closed at f " + std::to_string(battle_closed_at) + ", open again at f " +
                std::to_string(battle_reopened_at) + "; calls: " + wake_seq);

    // The summon hotkey.
    const observed_page_text *hotkey_result = nullptr;
    // Activations are counted over the whole run, so the check requiring exactly one also shows
    // the battle press and the other-program press produced none.
    std::vector<const observed_page_text *> activations;
    for (const auto &s : page_seen) {
        if (s.text.type() != "nimbo-broadcast" || s.text.str("cmd") != "Msg_InGame_ClientMessage") continue;
        const std::string type = s.text.json["body"]["type"].asString();
        if (type == "hotkey_register_result" && s.frame >= hotkey_set_at && !hotkey_result) hotkey_result = &s;
        if (type == "hotkey_activation") activations.push_back(&s);
    }
    v.check(hotkey_result && hotkey_result->text.json["body"]["code"].asInt() == 0 &&
                log_index("ApplyHotkeyFromWeb success, hotkey: CTRL+ALT+H") >= 0,
            "the page sets the hotkey CTRL+ALT+H: \"hotkey_register_result\" 0",
            hotkey_result ? frame_label(hotkey_result->frame) + hotkey_result->text.raw : std::string("no result"));
    v.check(activations.size() == 1 && activations[0]->frame >= hotkey_press_at &&
                activations[0]->frame < hotkey_battle_in_at && !h_seen_game,
            "CTRL+ALT+H with the game in front reaches the page as \"hotkey_activation\"; the game never sees H",
            std::to_string(activations.size()) + " activation(s)" +
                (activations.empty() ? std::string() : ", first at f " + std::to_string(activations[0]->frame)) +
                "; game saw H: " + (h_seen_game ? "yes" : "no"));
    v.check(hotkey_battle_press_at >= 0 && h_seen_in_battle && hotkey_done_at >= 0 && h_seen_other,
            "during a battle, and with another program in front, the press is not the assistant's: it passes on",
            std::string("in battle: H ") + (h_seen_in_battle ? "passed to the game" : "swallowed") +
                "; other program: H " + (h_seen_other ? "passed to it" : "swallowed"));

    if (model) {
        // The plain answer of question i as the page's model channel showed it, and how far apart its
        // packets went out (in frames).
        auto shown = [&](size_t i, int &min_gap) {
            // Joins the content of every packet not marked done, and measures the smallest frame
            // gap between consecutive packets. With fewer than two packets, min_gap stays INT_MAX.
            std::string text;
            int last = -1;
            min_gap = INT_MAX;
            for (const auto &a : answers[i]) {
                if (a.cmd != "Msg_InGame_AIModelResponse") continue;
                if (last >= 0) min_gap = std::min(min_gap, a.frame - last);
                last = a.frame;
                if (!a.is_done) text += a.content;
            }
            return text;
        };
        int gap0 = 0, gap1 = 0, gap2 = 0;
        const std::string typed = shown(0, gap0), spoken = shown(1, gap1), screen = shown(2, gap2);
        const std::string want0 = model->guide_answer(questions[0].text), want1 = model->guide_answer(questions[1].text);
        // 200 ms is 12 frames at 60 Hz; the gap test accepts 11.
        v.check(questions[0].answered_at >= 0 && typed == want0 && gap0 >= 11,
                "a typed question from the page is answered by the model: streamed packets, at most one every 200 ms",
                "shown \"" + typed + "\", packets at least " + std::to_string(gap0) + " frames apart");
        bool partial = false, definite = false;
        // partial is any voice content without the definite marker; definite is the exact question
        // text with the marker appended when it was read.
        for (const auto &a : answers[1])
            if (a.cmd == "Msg_InGame_AIVoiceContent") {
                partial |= a.content.find("(definite)") == std::string::npos;
                definite |= a.content == questions[1].text + "  (definite)";
            }
        v.check(questions[1].answered_at >= 0 && partial && definite && spoken == want1,
                "a spoken question: the page shows the live transcript, then the question, then the model's answer",
                std::string("transcript ") + (partial ? "shown" : "missing") + ", question " + (definite ? "shown" : "missing") +
                    ", answer \"" + spoken + "\"");
        const auto frames_checked = model->frames();
        // frames_ok starts false when the model saw no frames, so the check stops before
        // frames_checked.back() is reached.
        bool frames_ok = frames_checked.size() >= 1;
        std::string frame_text;
        for (const auto &fc : frames_checked) {
            frames_ok = frames_ok && fc.ok;
            frame_text += (frame_text.empty() ? "" : ", ") + std::to_string(fc.index) + "/" + std::to_string(fc.total) + " " +
                          std::to_string(fc.width) + "x" + std::to_string(fc.height) + (fc.ok ? " ok" : " " + fc.error);
        }
        v.check(questions[2].answered_at >= 0 && frames_ok && frames_checked.back().done && !screen.empty(),
                "a question about the screen: the model asks for screenshots, frames of the game window are captured and "
                "sent as JPEGs of the asked size, and the answer follows",
                "frames: " + (frame_text.empty() ? std::string("none") : frame_text) + "; answer \"" + screen + "\"");
        Json::Value first_round;
        // A first round that does not parse stays null, and the field comparisons fail.
        if (!rounds.empty()) {
            Json::CharReaderBuilder rb;
            std::string err;
            std::unique_ptr<Json::CharReader> r(rb.newCharReader());
            r->parse(rounds[0].data(), rounds[0].data() + rounds[0].size(), &first_round, &err);
        }
        v.check(rounds.size() >= 2 && first_round["query"].asString() == questions[0].text &&
                    first_round["content"].asString() == want0 && first_round["status"].asString() == "ok",
                "the helper receives each question's agent round (query and the whole answer) when the next begins",
                std::to_string(rounds.size()) + " round(s); the first: " + (rounds.empty() ? std::string("none") : rounds[0]));
    }

    // After shutdown, no engine object may be alive, the wake-word library must be uninitialised
    // exactly once, and listening must be off.
    v.check(engines_after == 0 && wake_uninits == 1 && !listening_after,
            "VTOM_Shutdown closes listening, uninitialises the wake-word library and destroys the engine",
            "engines alive " + std::to_string(engines_after) + ", UninitVoiceWakeup x" + std::to_string(wake_uninits) +
                ", listening " + (listening_after ? "yes" : "no"));

    v.check(reader_status == 0 && !module_log.empty(), "the module's enciphered log reads back cleanly with the reader",
            std::to_string(module_log.size()) + " lines, reader exit " + std::to_string(reader_status));

    std::string unexpected_text;
    for (const auto &l : unexpected) unexpected_text += "\n          " + l;
    // seen_expected is a set, so an expected line repeated many times still counts once; all
    // entries have to appear and nothing else may.
    v.check(unexpected.empty() && seen_expected.size() == std::size(kExpectedLogLines),
            "the WARN and ERROR lines are exactly the expected ones",
            std::to_string(seen_expected.size()) + " of " + std::to_string(std::size(kExpectedLogLines)) +
                " expected seen, " + std::to_string(unexpected.size()) + " unexpected" + unexpected_text);

    return v.finish();
}
