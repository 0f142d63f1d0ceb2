// Cost of one VTOM_Tick on an initialised module (the real libnimbo.so in the sim host, the helper
// stand-in and the web backend stand-in running, the reference voice libraries installed as the
// voice runtime), and heap allocations per tick. Allocations are counted by replacing malloc and
// friends in this binary, which also catches operator new (and every allocation libnimbo.so
// makes). Reference in the same run: a call of VTOM_GetAbiVersion through the same function
// pointer path, i.e. the floor of any export call.
//
// Two tick figures side by side, each with its per-tick median and 99.9th percentile:
//  - BM_TickDuringVoiceBootstrap: the user is in the voice rollout and the voice feature has
//    started, but the engine's TTS initialisation takes seconds on the bootstrap worker (the
//    reference engine is told to take 6 s); the game thread must not wait for it.
//  - BM_IdleTick: the same module once both bootstrap workers finished and wake-word listening is
//    open (the voice service's update runs on every tick).
//  - BM_IdleTickWithoutVoice: the module started again for a user outside the voice rollout.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "helper_process.h"
#include "sim_host.h"
#include "vox_control.h"
#include "vt_desktop.h"
#include "web_backend.h"

#include "alloc_counter.h"

namespace {

constexpr uint32_t kSlowTtsInitMs = 6000;

struct idle_module {
    std::filesystem::path scratch;
    std::unique_ptr<nimbo::sim::web_backend> backend;
    nimbo::sim::helper_process helper;
    nimbo::sim::sim_host host;
    nimbo::sim::module_driver mod;
    std::unique_ptr<vox_rtc_controller> engine;
    std::unique_ptr<vox_wakeup_controller> wakeup;
    bool ok = false;
    bool without_voice = false;  // started again for a user outside the voice rollout
    idle_module() {
        setenv("NIMBO_SESSION_TAG", ("bench-" + std::to_string(getpid())).c_str(), 1);
        // The test backend answers the gray check and the RTC request; its certificate is made here.
        scratch = std::filesystem::temp_directory_path() / ("nimbo-bench-tick-" + std::to_string(getpid()));
        std::filesystem::create_directories(scratch / "drives" / "C");
        std::ofstream(scratch / "drives" / "C" / "vtdebug.txt") << "[VoiceHelper]\r\nServerMode=2\r\n";
        setenv("NIMBO_DRIVE_ROOT", (scratch / "drives").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (scratch / "appdata").c_str(), 1);
        std::string cert, key;
        if (!nimbo::sim::make_self_signed_cert((scratch / "tls").string(), cert, key)) return;
        backend = std::make_unique<nimbo::sim::web_backend>(true, cert, key);
        backend->set_document(nimbo::sim::kWebUrlDocPath, R"({"1001":{"url":"https://page.test/assistant"}})");
        if (backend->start(NIMBO_BENCH_BACKEND_PORT) != NIMBO_BENCH_BACKEND_PORT) return;
        const std::string vantor = (scratch / "Vantor").string();
        if (!helper.start(nimbo::sim::helper_process::default_path(),
                          {"--vantor-path", vantor, "--voice-runtime", NIMBO_ENGINE_DIR}, true))
            return;
        // The engine the module will create takes seconds in InitTTS.
        engine = std::make_unique<vox_rtc_controller>(vantor + "/apps/voice/vox_rtc.dll");
        if (!engine->ok() || !engine->script_init("tts", false, kSlowTtsInitMs)) return;
        wakeup = std::make_unique<vox_wakeup_controller>(vantor + "/apps/voice/vox_wakeup.dll");
        if (!wakeup->ok()) return;
        // A game window owned by this process, so the view's periodic size check walks the desktop.
        vtd_create_window(static_cast<uint32_t>(getpid()), 0, "Game", {0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 1);
        vtd_create_window(4242, 0, "Other", {0, 0, 800, 600}, {0, 0, 800, 600}, 1);
        host.params().parent_pid = static_cast<uint32_t>(getpid());
        if (!mod.load(NIMBO_MODULE_PATH)) return;
        ok = mod.initialize(host);
    }
    ~idle_module() {
        if (ok) mod.shutdown();
        if (backend) backend->stop();
        std::error_code ec;
        std::filesystem::remove_all(scratch, ec);
    }
    // Ticks at 60 Hz on the host clock, a frame's pause between ticks (the helper pipe, the HTTP
    // results and the workers run on their own threads), until `done` or 20 s.
    template <class F>
    bool tick_until(F done) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            mod.tick(host.clock_ms += 16);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
};

std::unique_ptr<idle_module> g_module;
idle_module &module() {
    if (!g_module) g_module = std::make_unique<idle_module>();
    return *g_module;
}

// Ticks `state` times, each timed on its own into `samples` (reserved beforehand, so the timing
// allocates nothing), and reports the median and the 99.9th percentile per tick with the
// allocations per tick.
void timed_ticks(benchmark::State &state, idle_module &m) {
    std::vector<int64_t> samples;
    samples.reserve(static_cast<size_t>(state.max_iterations));
    uint64_t now = m.host.clock_ms.load();
    const uint64_t before = bench_allocs.load();
    for (auto _ : state) {
        now += 16;
        const auto t0 = std::chrono::steady_clock::now();
        m.mod.tick(now);
        const auto t1 = std::chrono::steady_clock::now();
        if (samples.size() < samples.capacity())
            samples.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
    }
    const uint64_t allocs = bench_allocs.load() - before;
    m.host.clock_ms = now;
    state.counters["allocs_per_tick"] =
        benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations()));
    if (samples.empty()) return;
    std::sort(samples.begin(), samples.end());
    auto at = [&](double q) {
        const size_t i = std::min(samples.size() - 1, static_cast<size_t>(q * static_cast<double>(samples.size())));
        return static_cast<double>(samples[i]);
    };
    state.counters["median_ns"] = at(0.5);
    state.counters["p999_ns"] = at(0.999);
}

void BM_TickDuringVoiceBootstrap(benchmark::State &state) {
    auto &m = module();
    if (!m.ok) {
        state.SkipWithError("module did not initialise");
        return;
    }
    // The ticket, the gray check and the RTC information arrive; the voice init worker enters the
    // engine's slow TTS initialisation.
    if (!m.tick_until([&] { return m.engine->count_calls("InitTTS(") > 0; })) {
        state.SkipWithError("the voice bootstrap did not reach the engine's TTS initialisation");
        return;
    }
    timed_ticks(state, m);
    // Every timed tick ran while the worker was still inside InitTTS.
    if (m.engine->count_calls("InitRTC(") != 0) state.SkipWithError("the engine init ended during the measurement");
}
BENCHMARK(BM_TickDuringVoiceBootstrap)->Iterations(20000)->Repetitions(3);

void BM_IdleTick(benchmark::State &state) {
    auto &m = module();
    if (!m.ok) {
        state.SkipWithError("module did not initialise");
        return;
    }
    // Both bootstrap workers finished: the voice is ready and the wake word is listened for.
    if (!m.tick_until([&] { return m.engine->count_calls("InitLLM(") > 0 && m.wakeup->listening(); })) {
        state.SkipWithError("the voice feature did not become ready");
        return;
    }
    for (int i = 0; i < 100; ++i) m.mod.tick(m.host.clock_ms += 16);  // settle
    m.host.clear_records();
    timed_ticks(state, m);
}
BENCHMARK(BM_IdleTick);


// The same idle tick for a user outside the voice rollout: the module is started again, the gray
// check says no, and no voice service work runs on the tick.
void BM_IdleTickWithoutVoice(benchmark::State &state) {
    auto &m = module();
    if (!m.ok) {
        state.SkipWithError("module did not initialise");
        return;
    }
    if (!m.without_voice) {
        m.mod.shutdown();
        m.backend->set_gray(false);
        m.host.clear_records();
        if (!m.mod.initialize(m.host)) {
            m.ok = false;
            state.SkipWithError("module did not initialise again");
            return;
        }
        if (!m.tick_until([&] { return m.host.wait_for_log_containing("not gray user, voice feature disabled", 0); })) {
            state.SkipWithError("the gray check did not answer");
            return;
        }
        for (int i = 0; i < 100; ++i) m.mod.tick(m.host.clock_ms += 16);  // settle
        m.host.clear_records();
        m.without_voice = true;
    }
    timed_ticks(state, m);
}
BENCHMARK(BM_IdleTickWithoutVoice);

void BM_ReferenceExportCall(benchmark::State &state) {
    auto &m = module();
    if (!m.ok) {
        state.SkipWithError("module did not initialise");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(m.mod.abi_version());
}
BENCHMARK(BM_ReferenceExportCall);

// Shows that the counter sees the module's allocations: a "status" host message builds its
// reply text, so it must count more than zero.
void BM_StatusMessage(benchmark::State &state) {
    auto &m = module();
    if (!m.ok) {
        state.SkipWithError("module did not initialise");
        return;
    }
    const std::string status = R"({"type":"status"})";
    const uint64_t before = bench_allocs.load();
    for (auto _ : state) m.mod.host_message(status);
    state.counters["allocs_per_call"] = benchmark::Counter(static_cast<double>(bench_allocs.load() - before) /
                                                           static_cast<double>(state.iterations()));
    m.host.clear_records();
}
BENCHMARK(BM_StatusMessage);

}  // namespace

// The module is shut down before main returns: at exit the reference libraries' own statics are
// destroyed before any static of this program that was made before they were loaded, and the
// shutdown still calls into them (DestroyVoiceHelper, UninitVoiceWakeup).
int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_module.reset();
    return 0;
}
