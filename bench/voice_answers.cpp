// The voice service's share of the game's tick while a long answer is shown: `update` with 1000
// answer packets of the latest question queued (one plain packet to the page every 200 ms, one
// structured packet every 100 ms) and the live transcript of a 1200-character recognition typing one
// character per 50 ms; the session clock moves 16 ms per call, as at 60 Hz. Beside it, in the same
// run: the same `update` with nothing to do, and again once every packet and character has gone out.
// The page is ready (every notification is posted at once) and the host only counts the posts.
// Each call is timed on its own; median and 99.9th percentile per call, allocations per call.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "bridge/page_bridge.h"
#include "bridge/view_context.h"
#include "config/config_helper.h"
#include "voice/voice_service_proxy.h"

namespace {

std::atomic<uint64_t> g_posts{0};
uint64_t g_clock = 1000000;

class fixed_view : public reder::bridge::ViewProvider {
public:
    reder::bridge::ViewContext ctx;
    reder::bridge::ViewContext GetViewContext() const override { return ctx; }
};

struct service_rig {
    VTOM_HostApi api{};
    VTOM_ModuleInitParams params{};
    reder::bridge::PageBridge bridge;
    fixed_view view;
    std::shared_ptr<voice_service_proxy> svc = std::make_shared<voice_service_proxy>();
    std::filesystem::path scratch =
        std::filesystem::temp_directory_path() / ("nimbo-bench-answers-" + std::to_string(::getpid()));
    bool ok = false;

    service_rig() {
        std::filesystem::create_directories(scratch / "cfg");
        ::setenv("XDG_CONFIG_HOME", (scratch / "cfg").c_str(), 1);
        ::setenv("NIMBO_DRIVE_ROOT", scratch.c_str(), 1);
        api.size = VTOM_HOST_API_SIZE;
        api.version = VTOM_HOST_API_VERSION;
        api.post_page_message = [](void *, int, const char *) { g_posts.fetch_add(1, std::memory_order_relaxed); };
        api.post_host_message = [](void *, const char *) {};
        api.now_ms = [](void *) { return g_clock; };
        view.ctx.host = &api;
        view.ctx.module_id = 42;
        view.ctx.view_id = 5;
        view.ctx.width = 1280;
        view.ctx.height = 720;
        view.ctx.ready = true;
        svc->SetClockForTests([] { return g_clock; });
        if (!svc->Init(&api, &params, &bridge, &view)) return;
        ok = bridge.HandlePageMessage(view.ctx, R"({"type":"nimbo-page-ready","request_id":"ready"})");
    }
    ~service_rig() {
        svc->UnInit();
        std::error_code ec;
        std::filesystem::remove_all(scratch, ec);
    }
};

service_rig &rig() {
    static service_rig *r = new service_rig();  // kept to the end: the service's timers outlive statics
    return *r;
}

// Times each update on its own with the clock 16 ms further; median, p99.9, allocations and page
// posts per call.
void timed_updates(benchmark::State &state, service_rig &r) {
    std::vector<int64_t> samples;
    samples.reserve(static_cast<size_t>(state.max_iterations));
    const uint64_t allocs0 = bench_allocs.load(), posts0 = g_posts.load();
    for (auto _ : state) {
        g_clock += 16;
        const auto t0 = std::chrono::steady_clock::now();
        r.svc->update();
        const auto t1 = std::chrono::steady_clock::now();
        if (samples.size() < samples.capacity())
            samples.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["allocs_per_call"] = static_cast<double>(bench_allocs.load() - allocs0) / n;
    state.counters["page_posts_per_call"] = static_cast<double>(g_posts.load() - posts0) / n;
    if (samples.empty()) return;
    std::sort(samples.begin(), samples.end());
    auto at = [&](double q) {
        return static_cast<double>(samples[std::min(samples.size() - 1, static_cast<size_t>(q * static_cast<double>(samples.size())))]);
    };
    state.counters["median_ns"] = at(0.5);
    state.counters["p999_ns"] = at(0.999);
}

void BM_UpdateIdle(benchmark::State &state) {
    auto &r = rig();
    if (!r.ok) {
        state.SkipWithError("the voice service did not start");
        return;
    }
    timed_updates(state, r);
}
BENCHMARK(BM_UpdateIdle)->Iterations(20000)->Repetitions(3);

void BM_UpdateWithQueuedAnswers(benchmark::State &state) {
    auto &r = rig();
    if (!r.ok) {
        state.SkipWithError("the voice service did not start");
        return;
    }
    r.svc->ClearModelPackets();
    for (int i = 0; i < 1000; ++i)
        r.svc->OnLLMResponse(R"({"content":"a chunk of the answer","is_done":false,"raw":{"content":"a chunk of the answer"}})");
    std::string heard;
    for (int i = 0; i < 400; ++i) heard += "字a\u00e9";  // 3-, 1- and 2-byte characters
    r.svc->StopASRTypewriter();
    r.svc->OnASRResult(R"({"text":")" + heard + R"(","definite":false})");
    if (r.svc->queued_model_packets() != 1000 || !r.svc->asr_typewriter_active()) {
        state.SkipWithError("the answer packets or the transcript were not taken");
        return;
    }
    timed_updates(state, r);
}
// 2000 calls are 32 s of game time: the queue and the transcript are still running at the end.
BENCHMARK(BM_UpdateWithQueuedAnswers)->Iterations(2000)->Repetitions(3);

void BM_UpdateAfterAnswersDrained(benchmark::State &state) {
    auto &r = rig();
    if (!r.ok) {
        state.SkipWithError("the voice service did not start");
        return;
    }
    for (int i = 0; i < 16000; ++i) {  // 256 s of game time: every packet and character is out
        g_clock += 16;
        r.svc->update();
    }
    if (r.svc->queued_model_packets() != 0) {
        state.SkipWithError("the answers did not drain");
        return;
    }
    timed_updates(state, r);
}
BENCHMARK(BM_UpdateAfterAnswersDrained)->Iterations(20000)->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
