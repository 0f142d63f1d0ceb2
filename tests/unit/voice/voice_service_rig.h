// Shared pieces of the voice service tests: a scratch voice runtime the service finds through the
// module directory, the page side the service registers with, the telemetry the service reported,
// and the records of the plain-C slot engine (its callbacks and contexts).
#pragma once

#include <dlfcn.h>
#include <json/json.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/module_paths.h"
#include "bridge/page_bridge.h"
#include "bridge/view_context.h"
#include "net/qos_command.h"
#include "net/web_host.h"
#include "platform/text.h"
#include "qos_unit_collector.h"
#include "sim_host.h"
#include "voice/voice_service_proxy.h"
#include "vox_control.h"

namespace voice_rig {

namespace fs = std::filesystem;

inline const std::string kReferenceEngine = std::string(NIMBO_ENGINE_DIR) + "/vox_rtc.dll";
inline const std::string kNoDestroyEngine = std::string(NIMBO_ENGINE_NODESTROY_DIR) + "/vox_rtc.dll";
inline const std::string kCSlotEngine = std::string(NIMBO_C_SLOT_ENGINE_DIR) + "/vox_rtc.dll";
// The loader's fake without DestroyVoiceHelper: unlike the reference libraries it can be unmapped.
inline const std::string kFakeNoDestroyEngine = std::string(NIMBO_FAKE_VOX_DIR) + "/nodestroy/vox_rtc.dll";

// A scratch directory of this process: <root>/voice holds the engine library (a copy, so the file
// the service maps is this test's own), <root>/cfg the roaming settings folder and <root>/drives
// the drive root of "C:\vtdebug.txt". The module directory is <root>/x/Module, whose grandparent's
// "voice" is the runtime the service finds.
class scratch_runtime {
public:
    // `library`: the engine to install, or empty for a runtime folder without one.
    explicit scratch_runtime(const std::string &library = kReferenceEngine)
        : root_(fs::temp_directory_path() /
                ("nimbo-vsvc-" + std::to_string(::getpid()) + "-" + std::to_string(next_serial()))) {
        fs::remove_all(root_);
        fs::create_directories(root_ / "voice");
        fs::create_directories(root_ / "x" / "Module");
        fs::create_directories(root_ / "cfg");
        fs::create_directories(root_ / "drives");
        if (!library.empty()) fs::copy_file(library, root_ / "voice" / "vox_rtc.dll");
        ::setenv("XDG_CONFIG_HOME", (root_ / "cfg").c_str(), 1);
        ::setenv("NIMBO_DRIVE_ROOT", (root_ / "drives").c_str(), 1);
        nimbo::net::LoadDebugSettings();
        nimbo::paths::SetModuleDir(nimbo::platform::utf8_to_utf16((root_ / "x" / "Module").string()));
    }
    ~scratch_runtime() {
        nimbo::paths::SetModuleDir(u"");
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    scratch_runtime(const scratch_runtime &) = delete;
    scratch_runtime &operator=(const scratch_runtime &) = delete;

    // The engine file the service loads.
    std::string library() const { return (root_ / "voice" / "vox_rtc.dll").string(); }
    // Writes "C:\vtdebug.txt" (empty text: removes it) and reads the debug settings again.
    void set_debug_settings(const std::string &text) const {
        const fs::path p = root_ / "drives" / "C" / "vtdebug.txt";
        fs::create_directories(p.parent_path());
        if (text.empty()) fs::remove(p);
        else std::ofstream(p, std::ios::binary) << text;
        nimbo::net::LoadDebugSettings();
    }

private:
    // Each runtime of the process has its own folder: a library that stays loaded (one with
    // unique symbols is never unmapped) keeps its path, and a later copy must not meet it.
    static int next_serial() {
        static int serial = 0;
        return ++serial;
    }
    fs::path root_;
};

// Whether /proc/self/maps holds a mapping of `path`.
inline bool mapped(const std::string &path) {
    std::ifstream maps("/proc/self/maps");
    const std::string canonical = fs::weakly_canonical(path).string();
    for (std::string line; std::getline(maps, line);)
        if (line.size() >= canonical.size() && line.compare(line.size() - canonical.size(), canonical.size(), canonical) == 0)
            return true;
    return false;
}

class view_provider : public reder::bridge::ViewProvider {
public:
    reder::bridge::ViewContext ctx;
    reder::bridge::ViewContext GetViewContext() const override { return ctx; }
};

// The host, the page bridge and the view the service is given, and the service.
struct page_side {
    page_side() {
        provider.ctx.host = &host.api();
        provider.ctx.view_id = 5;
        provider.ctx.ready = true;
    }
    bool init() { return svc->Init(&host.api(), &host.params(), &bridge, &provider); }

    // Calls a page service through the bridge, as the page does; true when it answered ok.
    bool call_service(const std::string &cmd, const std::string &body) {
        const std::string text =
            R"({"type":"nimbo-service","request_id":"r","cmd":")" + cmd + R"(","body":)" + body + "}";
        const size_t before = host.page_posts_to(provider.ctx.view_id).size();
        if (!bridge.HandlePageMessage(provider.GetViewContext(), text)) return false;
        for (const auto &p : host.page_posts_to(provider.ctx.view_id, before))
            if (p.find("\"request_id\":\"r\"") != std::string::npos) return p.find("\"ok\":1") != std::string::npos;
        return false;
    }

    nimbo::sim::sim_host host;
    reder::bridge::PageBridge bridge;
    view_provider provider;
    std::shared_ptr<voice_service_proxy> svc = std::make_shared<voice_service_proxy>();
};

// The (6053, 29) reports the service made so far, their integers in order.
inline std::vector<std::vector<int>> engine_init_reports() {
    EXPECT_TRUE(qos_command::instance().WaitIdle(10000));
    std::vector<std::vector<int>> out;
    for (const auto &r : unit_qos_collector().reports())
        if (r.qos_id() == 6053 && r.kind() == 29) out.push_back(r.event_ints());
    return out;
}

inline bool is_lower_hex32(const std::string &s) {
    if (s.size() != 32) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// The records of the plain-C slot engine loaded from `path` (the instance the service loaded).
class c_slot_records {
public:
    explicit c_slot_records(const std::string &path) {
        lib_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (!lib_) lib_ = ::dlopen(path.c_str(), RTLD_NOW);
        if (!lib_) return;
        count_ = reinterpret_cast<int (*)()>(::dlsym(lib_, "c_slot_count"));
        get_ = reinterpret_cast<int (*)(int, int *, int *, char *, size_t)>(::dlsym(lib_, "c_slot_get"));
        reset_ = reinterpret_cast<void (*)()>(::dlsym(lib_, "c_slot_reset"));
        alive_ = reinterpret_cast<int (*)()>(::dlsym(lib_, "c_slot_engines_alive"));
    }
    ~c_slot_records() {
        if (lib_) ::dlclose(lib_);
    }
    c_slot_records(const c_slot_records &) = delete;
    c_slot_records &operator=(const c_slot_records &) = delete;

    bool ok() const { return count_ && get_ && reset_ && alive_; }
    void reset() { reset_(); }
    int engines_alive() { return alive_(); }
    // (slot, arguments) of every record, oldest first.
    std::vector<std::pair<int, std::string>> records() {
        std::vector<std::pair<int, std::string>> out;
        for (int i = 0, n = count_(); i < n; ++i) {
            int slot = -1;
            char args[1024] = {};
            if (get_(i, &slot, nullptr, args, sizeof(args))) out.emplace_back(slot, args);
        }
        return out;
    }
    // The callback and context given to the last call of a callback setter slot ("fn,ctx" in hex).
    std::pair<uintptr_t, uintptr_t> callback_of(int slot) {
        std::pair<uintptr_t, uintptr_t> out{0, 0};
        for (const auto &[s, args] : records()) {
            if (s != slot) continue;
            const size_t comma = args.find(',');
            if (comma == std::string::npos) continue;
            out = {static_cast<uintptr_t>(std::stoull(args.substr(0, comma), nullptr, 16)),
                   static_cast<uintptr_t>(std::stoull(args.substr(comma + 1), nullptr, 16))};
        }
        return out;
    }

private:
    void *lib_ = nullptr;
    int (*count_)() = nullptr;
    int (*get_)(int, int *, int *, char *, size_t) = nullptr;
    void (*reset_)() = nullptr;
    int (*alive_)() = nullptr;
};

// Slot numbers of the callback setters (voice/ivoice_helper.h).
enum callback_slot : int {
    kStateSlot = 2,
    kTtsSlot = 3,
    kAsrSlot = 16,
    kLlmSlot = 17,
    kLogSlot = 26,
    kErrorSlot = 27,
};

// Notifications the voice service sends the page, by name.
inline const std::string kModel = "Msg_InGame_AIModelResponse";
inline const std::string kStructured = "Msg_InGame_AIStructuredResponse";

// A text as JSON; a test failure when it is not.
inline Json::Value parse(const std::string &text) {
    Json::Value v;
    Json::CharReaderBuilder b;
    std::string err;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    if (!r->parse(text.data(), text.data() + text.size(), &v, &err)) ADD_FAILURE() << "not JSON: " << text;
    return v;
}

// One notification the page received: its name and body.
struct broadcast {
    std::string cmd;
    Json::Value body;
    // The "raw" text of a model or structured response, as an object.
    Json::Value raw() const { return body["raw"].isString() ? parse(body["raw"].asString()) : body["raw"]; }
};

// A runtime folder with the reference engine, its control, and a service whose engine is made:
//   engine_rig rig;
//   ASSERT_TRUE(rig.start());
//   auto &svc = rig.svc;
struct engine_rig {
    scratch_runtime runtime;
    vox_rtc_controller ctl{runtime.library()};
    std::shared_ptr<voice_service_proxy> svc = std::make_shared<voice_service_proxy>();
    bool start() {
        if (!ctl.ok()) return false;
        ctl.reset();
        return svc->InitEngine();
    }
};

}  // namespace voice_rig
