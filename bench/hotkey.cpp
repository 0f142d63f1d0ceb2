// Cost of the hotkey's key handler, which runs for every key event of the desktop on the hook
// thread: per event, its median and 99.99th percentile, with the heap allocations and mutex
// locks per event (both counted by replacing malloc and friends and pthread_mutex_lock in this
// binary; the handler is linked in statically, so every call it makes is seen).
//
//  - BM_HandleKey_Hotkey: the held hotkey (press counted, auto-repeats, release) with the
//    modifiers down, the path that swallows.
//  - BM_HandleKey_OtherKey: a key that is not the hotkey's (the common case: typing in the game).
//  - BM_HandleKey_Modifier: ALT / SHIFT presses and releases (live modifier tracking).
//  - BM_ClockPair: two clock reads with nothing between, the floor of every per-event figure.
//  - BM_ChainDispatch: one event through the desktop stand-in's hook chain with the hook
//    running on its own thread (injection, cross-thread call, answer, the game window's log),
//    for reference: what the stand-in adds around the handler.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "platform/keyboard_hook.h"
#include "voice/hotkey_hook.h"
#include "vt_desktop.h"

#include "alloc_counter.h"

namespace {
std::atomic<uint64_t> g_locks{0};
using mutex_lock_fn = int (*)(pthread_mutex_t *);
std::atomic<mutex_lock_fn> g_real_lock{nullptr};
}  // namespace

extern "C" {
__attribute__((visibility("default"))) int pthread_mutex_lock(pthread_mutex_t *m) {
    g_locks.fetch_add(1, std::memory_order_relaxed);
    mutex_lock_fn real = g_real_lock.load(std::memory_order_relaxed);
    if (!real) {
        real = reinterpret_cast<mutex_lock_fn>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
        g_real_lock.store(real, std::memory_order_relaxed);
    }
    return real(m);
}
}

namespace {

namespace p = nimbo::platform;
constexpr uint32_t kShift = 0x10, kAlt = 0x12;

p::key_event key(uint32_t message, uint32_t vk) {
    p::key_event ev;
    ev.message = message;
    ev.vk = vk;
    if (message == p::kWmKeyUp) ev.flags = p::kLlkhfUp;
    return ev;
}

// Times each call of `fn(i)` on its own into a reserved buffer and reports the median and the
// 99.99th percentile with the allocations and locks per event.
template <class F>
void timed_events(benchmark::State &state, F fn) {
    std::vector<int64_t> samples;
    samples.reserve(static_cast<size_t>(state.max_iterations));
    const uint64_t allocs0 = bench_allocs.load();
    const uint64_t locks0 = g_locks.load();
    uint64_t i = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(fn(i++));
        const auto t1 = std::chrono::steady_clock::now();
        if (samples.size() < samples.capacity())
            samples.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["allocs_per_event"] = benchmark::Counter(static_cast<double>(bench_allocs.load() - allocs0) / n);
    state.counters["locks_per_event"] = benchmark::Counter(static_cast<double>(g_locks.load() - locks0) / n);
    if (samples.empty()) return;
    std::sort(samples.begin(), samples.end());
    auto at = [&](double q) {
        const size_t k = std::min(samples.size() - 1, static_cast<size_t>(q * static_cast<double>(samples.size())));
        return static_cast<double>(samples[k]);
    };
    state.counters["median_ns"] = at(0.5);
    state.counters["p9999_ns"] = at(0.9999);
}

constexpr int64_t kEvents = 2000000;

void BM_HandleKey_Hotkey(benchmark::State &state) {
    hotkey_hook h;
    h.SetEnabled(true);
    h.SetForegroundOk(true);
    h.HandleKey(key(p::kWmKeyDown, kAlt));
    h.HandleKey(key(p::kWmKeyDown, kShift));
    // Press (a hit), two auto-repeats, release: all swallowed.
    const p::key_event cycle[4] = {key(p::kWmKeyDown, 'X'), key(p::kWmKeyDown, 'X'), key(p::kWmKeyDown, 'X'),
                                   key(p::kWmKeyUp, 'X')};
    timed_events(state, [&](uint64_t i) { return h.HandleKey(cycle[i & 3]); });
    state.counters["hits"] = static_cast<double>(h.TakeHits());
}
BENCHMARK(BM_HandleKey_Hotkey)->Iterations(kEvents);

void BM_HandleKey_OtherKey(benchmark::State &state) {
    hotkey_hook h;
    h.SetEnabled(true);
    h.SetForegroundOk(true);
    const p::key_event cycle[4] = {key(p::kWmKeyDown, 'W'), key(p::kWmKeyUp, 'W'), key(p::kWmKeyDown, 'A'),
                                   key(p::kWmKeyUp, 'A')};
    timed_events(state, [&](uint64_t i) { return h.HandleKey(cycle[i & 3]); });
}
BENCHMARK(BM_HandleKey_OtherKey)->Iterations(kEvents);

void BM_HandleKey_Modifier(benchmark::State &state) {
    hotkey_hook h;
    const p::key_event cycle[4] = {key(p::kWmKeyDown, kAlt), key(p::kWmKeyDown, kShift), key(p::kWmKeyUp, kShift),
                                   key(p::kWmKeyUp, kAlt)};
    timed_events(state, [&](uint64_t i) { return h.HandleKey(cycle[i & 3]); });
}
BENCHMARK(BM_HandleKey_Modifier)->Iterations(kEvents);

void BM_ClockPair(benchmark::State &state) {
    timed_events(state, [](uint64_t i) { return i; });
}
BENCHMARK(BM_ClockPair)->Iterations(kEvents);

void BM_ChainDispatch(benchmark::State &state) {
    vtd_reset();
    const vtd_hwnd game = vtd_create_window(1, 0, "Game", {}, {}, 1);
    vtd_set_foreground_window(game);
    hotkey_hook h;
    h.SetEnabled(true);
    h.SetForegroundOk(true);
    if (!h.Start()) {
        state.SkipWithError("hook did not start");
        return;
    }
    while (!h.IsInstalled() && !h.InstallFailed()) std::this_thread::yield();
    if (!h.IsInstalled()) {
        state.SkipWithError("hook not installed");
        return;
    }
    // A game's typing: a key that is not the hotkey goes down and up, through the hook to the game.
    timed_events(state, [&](uint64_t i) { return vtd_inject_key((i & 1) ? p::kWmKeyUp : p::kWmKeyDown, 'W', 0); });
    h.Stop();
    vtd_reset();
}
BENCHMARK(BM_ChainDispatch)->Iterations(100000);

}  // namespace

BENCHMARK_MAIN();
