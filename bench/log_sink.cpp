// The log sink, side by side with its references in one run:
//  - one enabled log call (format, record, queue) against spdlog's asynchronous logger on the
//    same messages from the same threads;
//  - the writer's throughput (deflate with a sync flush per line, TEA, file append) against raw
//    zlib deflate with a sync flush per line on the same lines;
//  - a disabled (DEBUG) call.
// Compare the medians of the aggregates; ratios are ours / reference.
#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/reder_log_sink.h"

namespace fs = std::filesystem;

// The counting operator new below pairs with its own delete; GCC cannot see that.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Allocation count, to show what a call allocates.
static std::atomic<uint64_t> g_allocs{0};
void *operator new(size_t n) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    if (void *p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, size_t) noexcept { std::free(p); }

namespace {

fs::path bench_dir(const char *what) {
    fs::path d = fs::temp_directory_path() / ("nimbo-bench-" + std::to_string(getpid()) + "-" + what);
    fs::create_directories(d);
    return d;
}

// ---- one enabled call ----------------------------------------------------------------------

struct ours_fixture {
    fs::path dir = bench_dir("ours");
    ours_fixture() {
        reder_log_sink::instance().open(dir.string(), "nimbo");
        reder_log_sink::instance().set_forward_to_host(false);
    }
    ~ours_fixture() {
        reder_log_sink::instance().close();
        fs::remove_all(dir);
    }
};

void BM_call_nimbo(benchmark::State &state) {
    static ours_fixture *fx = nullptr;
    if (state.thread_index() == 0) fx = new ours_fixture;
    int i = 0;
    const uint64_t a0 = g_allocs.load();
    for (auto _ : state) {
        NLOG_KEY("[voice_service_proxy] OnEngineState, state={}, session={}, text={}", i & 7, "a3f0c2d9e1b4",
                 "how do I beat the boss");
        ++i;
    }
    state.counters["allocs_per_call"] =
        benchmark::Counter(double(g_allocs.load() - a0) / double(state.iterations()), benchmark::Counter::kAvgThreads);
    if (state.thread_index() == 0) {
        delete fx;
        fx = nullptr;
    }
}

struct spdlog_fixture {
    fs::path dir = bench_dir("spdlog");
    std::shared_ptr<spdlog::async_logger> logger;
    spdlog_fixture() {
        spdlog::init_thread_pool(8192, 1);
        auto file = std::make_shared<spdlog::sinks::basic_file_sink_mt>((dir / "spd.log").string(), true);
        logger = std::make_shared<spdlog::async_logger>("bench", file, spdlog::thread_pool(),
                                                        spdlog::async_overflow_policy::overrun_oldest);
        logger->set_pattern("[%Y-%m-%d %H:%M:%S.%e][tid=%t][%l][%s:%#] %v");
    }
    ~spdlog_fixture() {
        logger->flush();
        logger.reset();
        spdlog::shutdown();
        fs::remove_all(dir);
    }
};

void BM_call_spdlog_async(benchmark::State &state) {
    static spdlog_fixture *fx = nullptr;
    if (state.thread_index() == 0) fx = new spdlog_fixture;
    // Benchmark threads start together after thread 0's set-up (the library's start barrier).
    int i = 0;
    const uint64_t a0 = g_allocs.load();
    for (auto _ : state) {
        SPDLOG_LOGGER_INFO(fx->logger, "[voice_service_proxy] OnEngineState, state={}, session={}, text={}", i & 7,
                           "a3f0c2d9e1b4", "how do I beat the boss");
        ++i;
    }
    state.counters["allocs_per_call"] =
        benchmark::Counter(double(g_allocs.load() - a0) / double(state.iterations()), benchmark::Counter::kAvgThreads);
    if (state.thread_index() == 0) {
        delete fx;
        fx = nullptr;
    }
}

// ---- writer throughput ---------------------------------------------------------------------

std::vector<std::string> sample_lines(size_t n) {
    std::vector<std::string> v;
    for (size_t i = 0; i < n; ++i)
        v.push_back("[2026-12-12 13:04:19.011][tid=10068][KEY][voice_helper_guide.cpp:187] [ingame]Init, game_id "
                    "from shared mem: " +
                    std::to_string(1000 + i * 7) + ", game_process_id: " + std::to_string(4242 + i % 13) +
                    ", host parent_pid: 10068\r\n");
    return v;
}

void BM_writer_nimbo(benchmark::State &state) {
    const fs::path dir = bench_dir("writer");
    reder_log_sink sink;
    sink.open(dir.string(), "nimbo");
    sink.set_forward_to_host(false);
    const auto lines = sample_lines(reder_log_sink::kQueueLimit);
    std::vector<std::string> bodies;
    for (const auto &l : lines) bodies.push_back(l.substr(42, l.size() - 44));  // without prefix and CR LF
    for (auto _ : state) {
        state.PauseTiming();
        sink.hold_writer_for_test(true);
        for (const auto &b : bodies) sink.write_body(3, std::string(b));
        state.ResumeTiming();
        sink.hold_writer_for_test(false);
        sink.flush();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(bodies.size()));
    sink.close();
    fs::remove_all(dir);
}

void BM_writer_raw_zlib_sync_flush(benchmark::State &state) {
    const auto lines = sample_lines(reder_log_sink::kQueueLimit);
    z_stream z{};
    deflateInit(&z, Z_DEFAULT_COMPRESSION);
    std::vector<unsigned char> out(4096);
    for (auto _ : state) {
        for (const auto &l : lines) {
            z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(l.data()));
            z.avail_in = static_cast<uInt>(l.size());
            do {
                z.next_out = out.data();
                z.avail_out = static_cast<uInt>(out.size());
                deflate(&z, Z_SYNC_FLUSH);
                benchmark::DoNotOptimize(out.data());
            } while (z.avail_out == 0);
        }
    }
    deflateEnd(&z);
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(lines.size()));
}

// ---- disabled call -------------------------------------------------------------------------

void BM_call_disabled_debug(benchmark::State &state) {
    int i = 0;
    const uint64_t a0 = g_allocs.load();
    for (auto _ : state) {
        NLOG_DEBUG("[bench] never formatted {} {}", i, std::string_view("text"));
        benchmark::DoNotOptimize(i);
        ++i;
    }
    state.counters["allocs_per_call"] = double(g_allocs.load() - a0) / double(state.iterations());
}

// The same with the level known only at run time: the one comparison is all that remains.
void BM_call_disabled_runtime_level(benchmark::State &state) {
    int level = reder_log_sink::kDebug;
    int i = 0;
    const uint64_t a0 = g_allocs.load();
    for (auto _ : state) {
        benchmark::DoNotOptimize(level);
        NLOG_AT(level, "[bench] never formatted {} {}", i, std::string_view("text"));
        ++i;
    }
    state.counters["allocs_per_call"] = double(g_allocs.load() - a0) / double(state.iterations());
}

}  // namespace

BENCHMARK(BM_call_nimbo)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_call_spdlog_async)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_writer_nimbo)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_writer_raw_zlib_sync_flush)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_call_disabled_debug);
BENCHMARK(BM_call_disabled_runtime_level);

BENCHMARK_MAIN();
