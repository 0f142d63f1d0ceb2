// Capture-to-frame latency: CaptureScreenToBase64 end to end against the reference vlmkit.dll
// (the foreground checks, the library's capture thread rendering a 1920x1080 client area,
// scaling, JPEG encoding and Base64, the callback and the wake-up of the waiting caller), at
// maximum sizes 1280 and 640. Reference in the same run: the library's own CaptureScreenAsync
// called directly and waited for, which is the share of the time the module does not own.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include "base/module_paths.h"
#include "platform/text.h"
#include "vlm_control.h"
#include "voice/ivlm_scene_service.h"
#include "voice/snapshot_mgr.h"
#include "vt_desktop.h"

namespace {

const std::string kEngineDir = NIMBO_ENGINE_DIR;

// The game window: 1920x1080 client area of this process, in the foreground.
vtd_hwnd make_game_window() {
    vtd_reset();
    const vtd_hwnd hwnd = vtd_create_window(static_cast<uint32_t>(::getpid()), 0, "BenchGameWnd", {0, 0, 1936, 1119},
                                            {0, 0, 1920, 1080}, 1);
    vtd_set_foreground_window(hwnd);
    return hwnd;
}

void BM_CaptureScreenToBase64(benchmark::State &state) {
    // The module directory "<engines>/x/Module" makes "<engines>/voice" the voice runtime.
    nimbo::paths::SetModuleDir(nimbo::platform::utf8_to_utf16(kEngineDir + "/../x/Module"));
    make_game_window();
    snapshot_mgr &m = snapshot_mgr::instance();
    m.init(static_cast<uint32_t>(::getpid()));
    if (!m.initialized()) {
        state.SkipWithError("capture library not bound");
        return;
    }
    const int32_t max_size = static_cast<int32_t>(state.range(0));
    size_t bytes = 0;
    for (auto _ : state) {
        std::string out;
        if (!m.CaptureScreenToBase64(out, max_size, max_size * 9 / 16, 5000)) {
            state.SkipWithError("capture failed");
            break;
        }
        bytes = out.size();
    }
    state.counters["base64_bytes"] = static_cast<double>(bytes);
    m.shutdown();
    vtd_reset();
}
BENCHMARK(BM_CaptureScreenToBase64)->Arg(1280)->Arg(640)->Unit(benchmark::kMillisecond)->UseRealTime();

struct waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    static void callback(const char *, int32_t, int32_t, int32_t, const char *, void *user) {
        auto *w = static_cast<waiter *>(user);
        std::lock_guard lk(w->mu);
        w->done = true;
        w->cv.notify_all();
    }
};

void BM_LibraryCaptureDirect(benchmark::State &state) {
    vox_control_detail::library_handle lib(kEngineDir + "/vlmkit.dll");
    auto create = reinterpret_cast<CreateVLMSceneServiceFn>(lib.symbol(kCreateVLMSceneServiceExport));
    auto destroy = reinterpret_cast<DestroyVLMSceneServiceFn>(lib.symbol(kDestroyVLMSceneServiceExport));
    if (!create || !destroy) {
        state.SkipWithError("capture library not found");
        return;
    }
    const vtd_hwnd hwnd = make_game_window();
    IVLMSceneService *svc = create();
    svc->Init(reinterpret_cast<vlm_window_handle>(static_cast<uintptr_t>(hwnd)));
    const int32_t max_size = static_cast<int32_t>(state.range(0));
    for (auto _ : state) {
        waiter w;
        svc->CaptureScreenAsync(max_size, &waiter::callback, &w);
        std::unique_lock lk(w.mu);
        w.cv.wait(lk, [&] { return w.done; });
    }
    svc->Uninit();
    destroy(svc);
    vtd_reset();
}
BENCHMARK(BM_LibraryCaptureDirect)->Arg(1280)->Arg(640)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
