// The page channel through a real browser: the real libnimbo.so in the sim host whose view is a
// headless Chromium page showing the reference assistant page (sim/page), the helper stand-in and
// the web backend stand-in running.
//
//  - BM_PageRoundTripThroughBrowser: 1000 "nimbo-ping" round trips measured by the page itself
//    (performance.now() from its post to the module's reply arriving in the page), one after the
//    other; the host hands each page post to the module as soon as it arrives and ticks at 60 Hz.
//    Median and p99 in microseconds.
//  - BM_PageRoundTripInProcess: the same ping handed to VTOM_OnPageMessage on the host's thread,
//    timed until the call returns (the reply has then been posted through the host's slot, which
//    queues it for the browser). The in-process bridge figure beside the browser's, same run.
//  - BM_TickDuringPageFlood: the page posts 10,000 texts within one second (100 every 10 ms)
//    while the host runs 60 Hz frames: each frame hands the queued posts to the module, then
//    ticks. The tick's median and p99.9, and the frame's (hand-over plus tick), beside the tick
//    of the same module in a quiet second.
#include <benchmark/benchmark.h>
#include <json/json.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "browser_views.h"
#include "helper_process.h"
#include "sim_host.h"
#include "vt_desktop.h"
#include "web_backend.h"

namespace {

constexpr int kView = 7;
using clock_type = std::chrono::steady_clock;

struct browser_module {
    std::filesystem::path scratch;
    std::unique_ptr<nimbo::sim::web_backend> backend, page_server;
    nimbo::sim::helper_process helper;
    nimbo::sim::sim_host host;
    nimbo::sim::browser_views *browser = nullptr;
    nimbo::sim::module_driver mod;
    bool ok = false, initialised = false;
    std::string error;

    browser_module() { start(); }
    void start() {
        setenv("NIMBO_SESSION_TAG", ("bench-page-" + std::to_string(getpid())).c_str(), 1);
        scratch = std::filesystem::temp_directory_path() / ("nimbo-bench-page-" + std::to_string(getpid()));
        std::filesystem::create_directories(scratch / "drives" / "C");
        std::ofstream(scratch / "drives" / "C" / "vtdebug.txt") << "[VoiceHelper]\r\nServerMode=2\r\n";
        setenv("NIMBO_DRIVE_ROOT", (scratch / "drives").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (scratch / "appdata").c_str(), 1);
        std::string cert, key;
        if (!nimbo::sim::make_self_signed_cert((scratch / "tls").string(), cert, key)) return fail("no certificate");
        page_server = std::make_unique<nimbo::sim::web_backend>(true, cert, key);
        if (!page_server->serve_page(NIMBO_PAGE_DIR) || page_server->start(0) <= 0) return fail("page server");
        backend = std::make_unique<nimbo::sim::web_backend>(true, cert, key);
        backend->set_document(nimbo::sim::kWebUrlDocPath, R"({"1001":{"url":")" + page_server->page_url(1001) + R"("}})");
        if (backend->start(NIMBO_BENCH_BACKEND_PORT) != NIMBO_BENCH_BACKEND_PORT) return fail("backend port busy");
        if (!helper.start(nimbo::sim::helper_process::default_path(), {}, true)) return fail("helper");
        auto b = nimbo::sim::browser_views::start({}, &error);
        if (!b) return fail("browser: " + error);
        browser = b.get();
        host.set_view_backend(std::move(b));
        if (!mod.load(NIMBO_MODULE_PATH) || !(initialised = mod.initialize(host))) return fail("module");
        // The page loads and initialises.
        if (!frames_until([&] {
                auto v = browser->evaluate(kView, "document.body && document.body.dataset.pageState === 'ready'");
                return v && v->asBool();
            }))
            return fail("the page did not initialise");
        ok = true;
    }
    void fail(const std::string &what) { error = what; }
    ~browser_module() {
        if (initialised) mod.shutdown();
        host.shutdown_views();
        if (backend) backend->stop();
        if (page_server) page_server->stop();
        std::error_code ec;
        std::filesystem::remove_all(scratch, ec);
    }
    // One frame: the page's queued posts to the module, then a tick on the host clock.
    void frame() {
        browser->deliver(mod);
        mod.tick(host.clock_ms += 16);
    }
    // 60 Hz frames; between them the host waits for the page's next post and hands it over at once.
    template <class F>
    bool frames_until(F done, int timeout_s = 30) {
        const auto until = clock_type::now() + std::chrono::seconds(timeout_s);
        auto next = clock_type::now();
        while (!done()) {
            if (clock_type::now() > until) return false;
            if (clock_type::now() >= next) {
                frame();
                next += std::chrono::microseconds(16667);
            } else if (browser->wait_for_input(1)) {
                browser->deliver(mod);
            }
        }
        return true;
    }
};

std::unique_ptr<browser_module> g_module;
browser_module &module() {
    if (!g_module) g_module = std::make_unique<browser_module>();
    return *g_module;
}

double quantile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

bool host_got(const nimbo::sim::sim_host &host, const std::string &needle) {
    for (const auto &m : host.host_messages())
        if (m.find(needle) != std::string::npos) return true;
    return false;
}

void BM_PageRoundTripThroughBrowser(benchmark::State &state) {
    auto &m = module();
    if (!m.ok) return state.SkipWithError(m.error.c_str());
    std::vector<double> us;
    for (auto _ : state) {
        m.host.clear_records();
        m.browser->evaluate(kView, "window.nimboPage.startRoundTrips(1000)");
        if (!m.frames_until([&] { return host_got(m.host, "bench-done"); }, 120))
            return state.SkipWithError("the round trips did not finish");
        auto times = m.browser->evaluate(kView, "window.nimboPage.bench.times");
        if (!times || times->size() != 1000) return state.SkipWithError("the page has no 1000 times");
        for (const auto &t : *times) us.push_back(t.asDouble() * 1000.0);
    }
    state.counters["median_us"] = quantile(us, 0.5);
    state.counters["p99_us"] = quantile(us, 0.99);
    state.counters["messages"] = static_cast<double>(us.size());
}
BENCHMARK(BM_PageRoundTripThroughBrowser)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PageRoundTripInProcess(benchmark::State &state) {
    auto &m = module();
    if (!m.ok) return state.SkipWithError(m.error.c_str());
    const std::string ping = R"({"type":"nimbo-ping","request_id":"bench","page_ms":1})";
    std::vector<double> us;
    us.reserve(1000);
    for (auto _ : state) {
        const auto t0 = clock_type::now();
        m.mod.page_message(kView, ping);
        const auto t1 = clock_type::now();
        if (us.size() < 1000) us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    state.counters["median_us"] = quantile(us, 0.5);
    state.counters["p99_us"] = quantile(us, 0.99);
    // The browser still gets those replies; let them drain before the next benchmark.
    m.frames_until([&] { return m.browser->queued() == 0; }, 5);
}
BENCHMARK(BM_PageRoundTripInProcess)->Iterations(1000);

// Ticks at 60 Hz for `seconds`, timing each tick and each frame (hand-over plus tick).
void timed_frames(browser_module &m, double seconds, std::vector<double> &tick_us, std::vector<double> &frame_us,
                  size_t &delivered) {
    const auto end = clock_type::now() + std::chrono::microseconds(static_cast<int64_t>(seconds * 1e6));
    auto next = clock_type::now();
    while (clock_type::now() < end) {
        const auto now = clock_type::now();
        if (now < next) {
            m.browser->wait_for_input(static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count()) + 1);
            continue;
        }
        next += std::chrono::microseconds(16667);
        const auto f0 = clock_type::now();
        delivered += m.browser->deliver(m.mod);
        const auto t0 = clock_type::now();
        m.mod.tick(m.host.clock_ms += 16);
        const auto t1 = clock_type::now();
        tick_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        frame_us.push_back(std::chrono::duration<double, std::micro>(t1 - f0).count());
    }
}

void BM_TickDuringPageFlood(benchmark::State &state) {
    auto &m = module();
    if (!m.ok) return state.SkipWithError(m.error.c_str());
    std::vector<double> quiet_tick, quiet_frame, tick, frame;
    size_t quiet_delivered = 0, delivered = 0;
    for (auto _ : state) {
        timed_frames(m, 1.0, quiet_tick, quiet_frame, quiet_delivered);
        // 10,000 pings within a second: 100 every 10 ms, from the page's own timer.
        m.browser->evaluate(kView,
                            "(function () { var sent = 0; var t = setInterval(function () {"
                            "  for (var k = 0; k < 100 && sent < 10000; k++, sent++)"
                            "    window.nimbo.postMessage('{\"type\":\"nimbo-ping\",\"page_ms\":' + sent + '}');"
                            "  if (sent >= 10000) { clearInterval(t); window.nimbo.postMessage('{\"type\":\"flood-done\"}'); }"
                            "}, 10); return true; })()");
        m.host.clear_records();
        timed_frames(m, 1.5, tick, frame, delivered);
        if (!m.frames_until([&] { return host_got(m.host, "flood-done"); }, 30))
            return state.SkipWithError("the flood did not end");
    }
    state.counters["quiet_tick_median_us"] = quantile(quiet_tick, 0.5);
    state.counters["quiet_tick_p999_us"] = quantile(quiet_tick, 0.999);
    state.counters["flood_tick_median_us"] = quantile(tick, 0.5);
    state.counters["flood_tick_p999_us"] = quantile(tick, 0.999);
    state.counters["flood_frame_median_us"] = quantile(frame, 0.5);
    state.counters["flood_frame_p999_us"] = quantile(frame, 0.999);
    state.counters["flood_texts_in_frames"] = static_cast<double>(delivered);
    state.counters["flood_frames"] = static_cast<double>(tick.size());
}
BENCHMARK(BM_TickDuringPageFlood)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    g_module.reset();  // the module's shutdown and the browser's, before static destructors
    benchmark::Shutdown();
    return 0;
}
