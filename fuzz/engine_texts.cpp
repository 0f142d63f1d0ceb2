// Fuzz target: what the voice engine hands the voice service — recognition results, model answer
// packets, engine errors — and the model's multimodal actions, on the main thread as `update`
// replays them, followed by ticks that run the live transcript and the packet pacing.
//
// Input: the first byte picks the handler (mod 4: OnLLMResponse, OnASRResult, OnVoiceError,
// HandleMultimodalResponse with the rest parsed as JSON); the rest is the text. The screenshot
// worker captures through a stand-in that returns a fixed image at once, and waits not at all.
//
// Checked after every input:
//  - every text posted to the page or to the host is one JSON object whose "type" begins with
//    "nimbo-";
//  - the packet queue stays within its bound;
//  - every live-transcript text (Msg_InGame_AIVoiceContent, not definite) is a prefix of the last
//    recognised text and ends on one of its character boundaries.
#include <json/json.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json_text.h"
#include "bridge/page_bridge.h"
#include "config/config_helper.h"
#include "voice/voice_service_proxy.h"
#include "voice_fuzz_rig.h"

namespace {

using namespace voice_fuzz;

constexpr int kViewId = 5;
uint64_t g_clock = 1000;
std::string g_transcript;  // the last non-empty recognised text given to the service

// Whether `s` is well-formed UTF-8 (the page bridge replaces ill-formed bytes on the way out, so
// only a well-formed text can be compared byte for byte).
bool well_formed_utf8(std::string_view s) {
    // The well-formed byte sequences of UTF-8: no overlong forms, no surrogates, nothing above
    // U+10FFFF.
    size_t i = 0;
    auto in = [&](size_t at, uint8_t lo, uint8_t hi) {
        return at < s.size() && static_cast<uint8_t>(s[at]) >= lo && static_cast<uint8_t>(s[at]) <= hi;
    };
    while (i < s.size()) {
        const auto c = static_cast<uint8_t>(s[i]);
        size_t n = 0;
        if (c < 0x80) n = 1;
        else if (c >= 0xC2 && c <= 0xDF) n = in(i + 1, 0x80, 0xBF) ? 2 : 0;
        else if (c == 0xE0) n = in(i + 1, 0xA0, 0xBF) && in(i + 2, 0x80, 0xBF) ? 3 : 0;
        else if (c == 0xED) n = in(i + 1, 0x80, 0x9F) && in(i + 2, 0x80, 0xBF) ? 3 : 0;
        else if (c >= 0xE1 && c <= 0xEF) n = in(i + 1, 0x80, 0xBF) && in(i + 2, 0x80, 0xBF) ? 3 : 0;
        else if (c == 0xF0) n = in(i + 1, 0x90, 0xBF) && in(i + 2, 0x80, 0xBF) && in(i + 3, 0x80, 0xBF) ? 4 : 0;
        else if (c >= 0xF1 && c <= 0xF3) n = in(i + 1, 0x80, 0xBF) && in(i + 2, 0x80, 0xBF) && in(i + 3, 0x80, 0xBF) ? 4 : 0;
        else if (c == 0xF4) n = in(i + 1, 0x80, 0x8F) && in(i + 2, 0x80, 0xBF) && in(i + 3, 0x80, 0xBF) ? 4 : 0;
        if (n == 0) return false;
        i += n;
    }
    return true;
}

void on_page_post(void *, int view_id, const char *text) {
    if (view_id != kViewId) fail("text posted to another view", text ? text : "");
    const Json::Value v = parse_posted(text);
    if (v["type"].asString() != "nimbo-broadcast" || v["cmd"].asString() != "Msg_InGame_AIVoiceContent") return;
    const Json::Value &body = v["body"];
    if (body["definite"].asBool() || !well_formed_utf8(g_transcript)) return;
    const std::string shown = body["content"].asString();
    if (shown.size() > g_transcript.size() || g_transcript.compare(0, shown.size(), shown) != 0)
        fail("transcript is not a prefix of the recognised text", shown);
    if (shown.size() < g_transcript.size() && (static_cast<uint8_t>(g_transcript[shown.size()]) & 0xC0) == 0x80)
        fail("transcript ends inside a character", shown);
}

void on_host_post(void *, const char *text) { parse_posted(text); }

uint64_t now_ms(void *) { return g_clock; }

service_rig &the_rig() {
    // The screenshot worker captures through a stand-in and does not wait between frames.
    static service_rig *r = current_rig() = new service_rig("nimbo-fuzz-etext-", kViewId, on_page_post, on_host_post, now_ms,
                                            [](voice_service_proxy &svc) {
                                                svc.SetClockForTests([] { return g_clock; });
                                                svc.SetScreenShotWaitForTests([](int32_t) { return true; });
                                                svc.SetCaptureForTests([](std::string &out, int32_t, int32_t, int32_t) {
                                                    out = "/9j/4AAQSkZJRgABAQ==";
                                                    return true;
                                                });
                                            });
    return *r;
}

}  // namespace

// The replay program calls this before it exits (libFuzzer's own main does not).
extern "C" void nimbo_fuzz_finish() {
    if (service_rig *r = current_rig()) r->finish();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    service_rig &r = the_rig();
    const std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
    switch (data[0] % 4) {
        case 0: r.svc->OnLLMResponse(text); break;
        case 1: {
            Json::Value v;
            if (nimbo::json::ParseJsonText(text, v) && v.isObject() && v["text"].isString() &&
                !v["text"].asString().empty())
                g_transcript = v["text"].asString();
            r.svc->OnASRResult(text);
            break;
        }
        case 2: r.svc->OnVoiceError(text); break;
        default: {
            Json::Value v;
            if (nimbo::json::ParseJsonText(text, v)) r.svc->HandleMultimodalResponse(v);
            break;
        }
    }
    for (int i = 0; i < 4; ++i) {
        g_clock += 60;
        r.svc->update();
    }
    if (r.svc->queued_model_packets() > 4096) fail("packet queue beyond its bound", "");
    return 0;
}
