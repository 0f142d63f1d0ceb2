// Fuzz target: page texts into PageBridge::HandlePageMessage, with typed and plain services and
// listeners registered, interleaved with ticks and module broadcasts.
//
// Input: page texts separated by newline bytes. Each text is handed over in a buffer of exactly
// its length. Every text the bridge posts to the page must be one JSON object whose "type" begins
// with "nimbo-" (the services here answer with JSON they built themselves).
#include <json/json.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "bridge/page_bridge.h"
#include "bridge/page_messages.h"
#include "bridge/page_services.h"

namespace {

// The host clock that now_ms returns; each input starts it at 1000 and it moves 137 ms per text
// before the bridge's Tick.
uint64_t g_clock = 1000;
size_t g_posts = 0;

// Every text the bridge posts must go to view 7 and parse strictly as one JSON object whose string
// "type" begins with "nimbo-"; anything else aborts.
void check_posted(void *, int view_id, const char *text) {
    ++g_posts;
    if (view_id != 7 || text == nullptr) std::abort();
    const size_t n = std::strlen(text);
    // Built once and reused for every post of every input.
    static const std::unique_ptr<Json::CharReader> reader = [] {
        Json::CharReaderBuilder b;
        b["strictRoot"] = true;
        b["allowComments"] = false;
        return std::unique_ptr<Json::CharReader>(b.newCharReader());
    }();
    Json::Value v;
    std::string err;
    // rfind from position 0 can only match at 0, so this is a prefix test: "xnimbo-reply" yields
    // npos and fails.
    if (!reader->parse(text, text + n, &v, &err) || !v.isObject() || !v["type"].isString() ||
        v["type"].asString().rfind("nimbo-", 0) != 0) {
        std::fprintf(stderr, "posted text is not a page protocol object: %s\n", text);
        std::abort();
    }
}

uint64_t now_ms(void *) { return g_clock; }
// Reports a 1920x1080 surface as known, unlike the 1280x720 the view context carries.
int surface(void *, int *w, int *h) {
    *w = 1920;
    *h = 1080;
    return 1;
}

// Only the header and three slots are set; the value-initialised rest stay null, so the bridge
// treats them as missing.
VTOM_HostApi make_host() {
    VTOM_HostApi api{};
    api.size = VTOM_HOST_API_SIZE;
    api.version = VTOM_HOST_API_VERSION;
    api.post_page_message = check_posted;
    api.now_ms = now_ms;
    api.get_surface_size = surface;
    return api;
}

void register_all(reder::bridge::PageBridge &b, const reder::bridge::ViewContext &ctx) {
    using namespace reder::bridge;
    // A query handler that copies its query into images and succeeds only when type is non-empty.
    RegisterTypedService<Srv_InGame_SendQuery>(b, [](Srv_InGame_SendQuery &m) {
        m.images.push_back(m.query);
        return !m.type.empty();
    });
    RegisterTypedService<Srv_InGame_OpenWebPanel>(b, [](Srv_InGame_OpenWebPanel &m) { m.ok = m.width > 0 ? 1 : 0; });
    RegisterTypedService<Srv_InGame_SetMicMuted>(b, [](Srv_InGame_SetMicMuted &m) { m.muted = !m.muted; });
    RegisterTypedService<Msg_InGame_NoticeUserContext>(b, [](Msg_InGame_NoticeUserContext &m) { return m.game_id != 3; });
    // Answers by body length: "ab" (even) gets {"even":1}, "abc" (odd) gets an empty answer.
    b.RegisterService("Plain", [](std::string_view body, std::string &out) {
        out = body.size() % 2 ? std::string() : std::string(R"({"even":1})");
        return true;
    });
    // Throws on any non-empty body, so inputs reach the bridge's path for a throwing handler.
    b.RegisterService("Throws", [](std::string_view body, std::string &) -> bool {
        if (!body.empty()) throw std::runtime_error("handler");
        return true;
    });
    // A listener that answers with a notification, one that re-registers, one that resets.
    AddTypedListener<Msg_InGame_SettingChanged>(b, [&b, ctx](Msg_InGame_SettingChanged &) {
        Msg_InGame_AIVoiceContent c;
        c.content = "changed";
        BroadcastMessage(b, ctx, c);
    });
    AddTypedListener<Msg_InGame_AIReport>(b, [&b, ctx](Msg_InGame_AIReport &m) {
        Msg_InGame_AIReport echo;
        echo.raw = m.raw;
        BroadcastMessage(b, ctx, echo);
        b.RegisterService("Late", [](std::string_view, std::string &) { return true; });
    });
    b.AddBroadcastListener("Reset", [&b](std::string_view) { b.Reset(); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Static because ctx.host points at it and the table must outlive every call.
    static const VTOM_HostApi host = make_host();
    reder::bridge::ViewContext ctx;
    ctx.host = &host;
    ctx.module_id = 42;
    ctx.view_id = 7;
    ctx.width = 1280;
    ctx.height = 720;
    // A new bridge, with the clock reset below, so no state carries from one input to the next.
    reder::bridge::PageBridge bridge;
    register_all(bridge, ctx);
    g_clock = 1000;

    const char *p = reinterpret_cast<const char *>(data);
    const char *end = p + size;
    // The test is <= so that an empty input, or a trailing newline, still hands over one empty
    // text: "a\n" gives "a" and "".
    while (p <= end) {
        const char *nl = static_cast<const char *>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        const size_t n = static_cast<size_t>((nl ? nl : end) - p);
        // Exactly n bytes, so a read past the text leaves the allocation; at least 1 byte since
        // zero-size arrays are avoided.
        auto buf = std::make_unique<char[]>(n ? n : 1);
        std::memcpy(buf.get(), p, n);
        bridge.HandlePageMessage(ctx, std::string_view(buf.get(), n));
        g_clock += 137;
        bridge.Tick(ctx, g_clock);
        // Lengths that are multiples of 5 also broadcast, and multiples of 11 drop the page; a
        // length of 0 or 55 does both.
        if (n % 5 == 0) {
            Msg_InGame_ClientMessage m;
            m.code = static_cast<int32_t>(n);
            m.type = std::string(buf.get(), n < 16 ? n : 16);
            reder::bridge::BroadcastMessage(bridge, ctx, m);
        }
        if (n % 11 == 0) bridge.MarkPageLost();
        // The queue of pending texts must stay within its bound after every step.
        if (bridge.pending().size() > reder::bridge::PageBridge::kMaxPending) std::abort();
        if (!nl) break;
        p = nl + 1;
    }
    return 0;
}
