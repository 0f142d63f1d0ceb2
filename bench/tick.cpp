// Cost of one VTOM_Tick on an initialised, idle module (the real libnimbo.so in the sim host,
// the helper stand-in running), and heap allocations per idle tick. Allocations are counted by
// replacing malloc and friends in this binary, which also catches operator new (and every
// allocation libnimbo.so makes). Reference in the same run: a call of VTOM_GetAbiVersion through
// the same function pointer path, i.e. the floor of any export call.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "helper_process.h"
#include "sim_host.h"
#include "vt_desktop.h"

extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);
extern "C" void *__libc_memalign(size_t, size_t);

namespace {
std::atomic<uint64_t> g_allocs{0};
}

extern "C" {
__attribute__((visibility("default"))) void *malloc(size_t n) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
__attribute__((visibility("default"))) void *calloc(size_t a, size_t b) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(a, b);
}
__attribute__((visibility("default"))) void *realloc(void *p, size_t n) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}
__attribute__((visibility("default"))) void *memalign(size_t a, size_t n) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_memalign(a, n);
}
__attribute__((visibility("default"))) int posix_memalign(void **out, size_t a, size_t n) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    *out = __libc_memalign(a, n);
    return *out ? 0 : 12;
}
__attribute__((visibility("default"))) void *aligned_alloc(size_t a, size_t n) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_memalign(a, n);
}
}

namespace {

struct idle_module {
    nimbo::sim::helper_process helper;
    nimbo::sim::sim_host host;
    nimbo::sim::module_driver mod;
    bool ok = false;
    idle_module() {
        setenv("NIMBO_SESSION_TAG", ("bench-" + std::to_string(getpid())).c_str(), 1);
        if (!helper.start(nimbo::sim::helper_process::default_path(), {}, true)) return;
        // A game window owned by this process, so the view's periodic size check walks the desktop.
        vtd_create_window(static_cast<uint32_t>(getpid()), 0, "Game", {0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 1);
        vtd_create_window(4242, 0, "Other", {0, 0, 800, 600}, {0, 0, 800, 600}, 1);
        host.params().parent_pid = static_cast<uint32_t>(getpid());
        if (!mod.load(NIMBO_MODULE_PATH)) return;
        ok = mod.initialize(host);
        for (int i = 0; i < 100; ++i) mod.tick(host.clock_ms += 16);  // settle
    }
    ~idle_module() {
        if (ok) mod.shutdown();
    }
};

idle_module &module() {
    static idle_module m;
    return m;
}

void BM_IdleTick(benchmark::State &state) {
    auto &m = module();
    if (!m.ok) {
        state.SkipWithError("module did not initialise");
        return;
    }
    uint64_t now = m.host.clock_ms.load();
    const uint64_t before = g_allocs.load();
    for (auto _ : state) {
        now += 16;
        m.mod.tick(now);
    }
    const uint64_t allocs = g_allocs.load() - before;
    state.counters["allocs_per_tick"] =
        benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations()));
    state.counters["allocs_total"] = static_cast<double>(allocs);
}
BENCHMARK(BM_IdleTick);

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
    const uint64_t before = g_allocs.load();
    for (auto _ : state) m.mod.host_message(status);
    state.counters["allocs_per_call"] = benchmark::Counter(static_cast<double>(g_allocs.load() - before) /
                                                           static_cast<double>(state.iterations()));
    m.host.clear_records();
}
BENCHMARK(BM_StatusMessage);

}  // namespace

BENCHMARK_MAIN();
