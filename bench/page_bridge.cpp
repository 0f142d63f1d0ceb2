// The page bridge's cost for one typical "nimbo-service" text, end to end (scan, dispatch to a
// trivial handler, reply formatted and handed to the host), side by side with only parsing the
// same text with JsonCpp's Json::Reader. A typed service (the handler contract, which parses the
// body with JsonCpp and writes the reply with it) is measured too, for scale.
#include <benchmark/benchmark.h>
#include <json/json.h>

#include <string>
#include <string_view>

#include "bridge/page_bridge.h"
#include "bridge/page_messages.h"
#include "bridge/page_services.h"

namespace {

const std::string kServiceText =
    R"({"type":"nimbo-service","request_id":"req-1024","cmd":"Srv_InGame_SendQuery",)"
    R"("body":{"query":"how do I beat the second boss?","type":"text","images":[]}})";

size_t g_posted_bytes = 0;
void count_post(void *, int, const char *text) { g_posted_bytes += std::char_traits<char>::length(text); }
uint64_t fixed_now(void *) { return 123456; }

VTOM_HostApi bench_host() {
    VTOM_HostApi api{};
    api.size = VTOM_HOST_API_SIZE;
    api.version = VTOM_HOST_API_VERSION;
    api.post_page_message = count_post;
    api.now_ms = fixed_now;
    return api;
}

reder::bridge::ViewContext bench_ctx(const VTOM_HostApi *host) {
    reder::bridge::ViewContext c;
    c.host = host;
    c.module_id = 42;
    c.view_id = 7;
    c.width = 1280;
    c.height = 720;
    return c;
}

void BM_BridgeServiceRoundTrip(benchmark::State &state) {
    const VTOM_HostApi host = bench_host();
    const auto ctx = bench_ctx(&host);
    reder::bridge::PageBridge bridge;
    bridge.RegisterService("Srv_InGame_SendQuery", [](std::string_view, std::string &out) {
        out = R"({"ok":1})";
        return true;
    });
    for (auto _ : state) benchmark::DoNotOptimize(bridge.HandlePageMessage(ctx, kServiceText));
    if (g_posted_bytes == 0) state.SkipWithError("nothing was posted");
}
BENCHMARK(BM_BridgeServiceRoundTrip);

void BM_JsonCppReaderParseOnly(benchmark::State &state) {
    Json::Reader reader;
    for (auto _ : state) {
        Json::Value root;
        benchmark::DoNotOptimize(reader.parse(kServiceText.data(), kServiceText.data() + kServiceText.size(), root));
        benchmark::DoNotOptimize(root);
    }
}
BENCHMARK(BM_JsonCppReaderParseOnly);

void BM_BridgeTypedServiceRoundTrip(benchmark::State &state) {
    const VTOM_HostApi host = bench_host();
    const auto ctx = bench_ctx(&host);
    reder::bridge::PageBridge bridge;
    reder::bridge::RegisterTypedService<Srv_InGame_SendQuery>(bridge, [](Srv_InGame_SendQuery &m) {
        m.images.push_back("shot-1");
        return true;
    });
    for (auto _ : state) benchmark::DoNotOptimize(bridge.HandlePageMessage(ctx, kServiceText));
}
BENCHMARK(BM_BridgeTypedServiceRoundTrip);

}  // namespace

BENCHMARK_MAIN();
