// Fuzz target: request bodies for the ten page services of the voice service, through
// PageBridge::HandlePageMessage. There is no engine here, so the handlers take their no-engine
// paths; they still parse the bodies, save the user's voice settings and notify the page.
//
// Input: the first byte picks the service (mod 10), the rest is the body, spliced as it is into
// {"type":"nimbo-service","request_id":"f","cmd":<name>,"body":<rest>}. When the rest is not one
// JSON value it is also sent a second time as a JSON string (escaped, invalid UTF-8 kept).
//
// Checked after every request:
//  - every text posted to the page or to the host is one JSON object whose "type" begins with
//    "nimbo-";
//  - the request gets exactly one answer (a "nimbo-reply" or "nimbo-error" with request_id "f");
//  - an answer with ok 1 carries a "body" that is a JSON object;
//  - the saved "vol" is an integer within 0..100 (and present after a SetSpeakerVolume request);
//    the saved "mic_enabled" and "vol_enabled" are booleans when present.
#include <json/json.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "bridge/page_bridge.h"
#include "bridge/view_context.h"
#include "config/config_helper.h"
#include "voice/voice_service_proxy.h"
#include "voice_fuzz_rig.h"

namespace {

using namespace voice_fuzz;

constexpr const char *kServices[10] = {
    "Srv_InGame_OpenVoiceListen",  "Srv_InGame_CloseVoiceListen", "Srv_InGame_SendQuery",
    "Srv_InGame_SetMicMuted",      "Srv_InGame_SetSpeakerVolume", "Srv_InGame_SetSpeakerMuted",
    "Srv_InGame_PlayTTS",          "Srv_InGame_CoordinateChange", "Srv_InGame_ButtonClick",
    "Srv_InGame_SettingChanged",
};
constexpr int kViewId = 5;
constexpr size_t kVolumeService = 4;

// Answers to the current request: texts carrying request_id "f".
size_t g_answers = 0;
uint64_t g_clock = 1000;

void on_page_post(void *, int view_id, const char *text) {
    if (view_id != kViewId) fail("text posted to another view", text ? text : "");
    const Json::Value v = parse_posted(text);
    if (!(v["request_id"].isString() && v["request_id"].asString() == "f")) return;
    ++g_answers;
    const std::string type = v["type"].asString();
    if (type != "nimbo-reply" && type != "nimbo-error") fail("answer of an unexpected type", text);
    if (!v["ok"].isInt()) fail("answer without ok", text);
    if (v["ok"].asInt() == 1) {
        if (type != "nimbo-reply" || !v["body"].isObject()) fail("successful answer without an object body", text);
        if (v["command"].asString() != "service") fail("service answer of another command", text);
    }
}

void on_host_post(void *, const char *text) { parse_posted(text); }

uint64_t now_ms(void *) { return g_clock; }

service_rig &the_rig() {
    static service_rig *r = current_rig() = new service_rig("nimbo-fuzz-vsvc-", kViewId, on_page_post, on_host_post, now_ms);
    return *r;
}

void append_json_string(std::string &out, std::string_view bytes) {
    static const char kHex[] = "0123456789abcdef";
    out += '"';
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += ch;  // bytes >= 0x80 as they are, valid UTF-8 or not
        }
    }
    out += '"';
}

bool is_json(std::string_view bytes) {
    Json::Value v;
    std::string err;
    return strict_reader().parse(bytes.data(), bytes.data() + bytes.size(), &v, &err);
}

void check_saved_settings(bool volume_set) {
    const Json::Value cfg = config_helper::instance().GetLocalConfig();
    if (!cfg.isObject()) {
        if (volume_set) fail("no local settings after a volume change", config_helper::CompactJson(cfg));
        return;
    }
    const Json::Value &vol = cfg["vol"];
    if (volume_set && vol.isNull()) fail("no saved vol after a volume change", config_helper::CompactJson(cfg));
    if (!vol.isNull() && !(vol.isInt() && vol.asInt() >= 0 && vol.asInt() <= 100))
        fail("saved vol out of range", config_helper::CompactJson(cfg));
    for (const char *key : {"mic_enabled", "vol_enabled"})
        if (cfg.isMember(key) && !cfg[key].isBool()) fail("saved switch is not a boolean", config_helper::CompactJson(cfg));
}

void request(service_rig &r, size_t service, std::string_view body_text) {
    std::string text = R"({"type":"nimbo-service","request_id":"f","cmd":")";
    text += kServices[service];
    text += R"(","body":)";
    text += body_text;
    text += '}';
    // A buffer of exactly the text's length, so that reading past it is caught.
    auto buf = std::make_unique<char[]>(text.size());
    std::memcpy(buf.get(), text.data(), text.size());
    g_answers = 0;
    if (!r.bridge.HandlePageMessage(r.view.ctx, std::string_view(buf.get(), text.size())))
        fail("service request refused", text);
    if (g_answers != 1) fail(g_answers == 0 ? "service request not answered" : "service request answered twice", text);
    g_clock += 137;
    r.bridge.Tick(r.view.ctx, g_clock);
    r.svc->update();
    check_saved_settings(service == kVolumeService);
}

}  // namespace

// The replay program calls this before it exits (libFuzzer's own main does not).
extern "C" void nimbo_fuzz_finish() {
    if (service_rig *r = current_rig()) r->finish();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    service_rig &r = the_rig();
    const size_t service = data[0] % 10;
    const std::string_view body(reinterpret_cast<const char *>(data) + 1, size - 1);
    if (body.empty()) {
        request(r, service, "{}");
        return 0;
    }
    request(r, service, body);
    if (!is_json(body)) {
        std::string quoted;
        append_json_string(quoted, body);
        request(r, service, quoted);
    }
    return 0;
}
