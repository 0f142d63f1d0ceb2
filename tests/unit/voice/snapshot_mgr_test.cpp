// snapshot_mgr against the reference capture library (sim/engines/vlmkit.dll) installed in a
// scratch voice runtime, on the desktop stand-in: binding and its retries on the held system
// clock, captures and every way they fail, the library's late callbacks and log lines.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/module_paths.h"
#include "capture_test_util.h"
#include "link_test_util.h"
#include "net/qos_command.h"
#include "platform/text.h"
#include "qos_unit_collector.h"
#include "vlm_control.h"
#include "voice/game_window_discovery.h"
#include "voice/snapshot_mgr.h"
#include "vt_desktop.h"

namespace fs = std::filesystem;
using link_test::log_capture;

namespace {

// Each scratch runtime gets its own copy of this library, and the manager loads that copy. The
// second path is the build with no DestroyVLMSceneService export, which the binding-failure rows
// install.
const std::string kVlmkit = std::string(NIMBO_ENGINE_DIR) + "/vlmkit.dll";
const std::string kVlmkitNoDestroy = std::string(NIMBO_VLMKIT_NODESTROY_DIR) + "/vlmkit.dll";

// A voice runtime folder of its own ("<root>/voice", found through the module directory
// "<root>/x/Module"), holding a stand-in vox_rtc.dll (what marks the folder) and, when given,
// a copy of a capture library as vlmkit.dll.
class scratch_runtime {
public:
    // The root is made unique by the process id plus a per-process serial, so the fixture's
    // runtime and a row's own runtime inside a test never share a folder. An empty library
    // argument leaves vlmkit.dll out, and the binding-failure table relies on that to get
    // LoadLibrary err=126.
    explicit scratch_runtime(const std::string &library)
        : root_(fs::temp_directory_path() / ("nimbo-snap-" + std::to_string(::getpid()) + "-" + std::to_string(++serial_))) {
        // A leftover tree from an earlier run with the same pid and serial is wiped, so no stale
        // library is found.
        fs::remove_all(root_);
        fs::create_directories(root_ / "voice");
        fs::create_directories(root_ / "x" / "Module");
        std::ofstream(root_ / "voice" / "vox_rtc.dll") << "marker";
        if (!library.empty()) fs::copy_file(library, root_ / "voice" / "vlmkit.dll");
        // The module directory is set only after the folder and its files exist, so a lookup made
        // through it finds a complete runtime.
        nimbo::paths::SetModuleDir(nimbo::platform::utf8_to_utf16((root_ / "x" / "Module").string()));
    }
    // The module directory is cleared to empty, not restored to an earlier value. The error_code
    // overload keeps a failed removal from throwing out of the destructor.
    ~scratch_runtime() {
        nimbo::paths::SetModuleDir(u"");
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    // This is the folder the manager's LoadLibrary log line reports as dir=.
    std::string dir() const { return (root_ / "voice").string(); }
    // This is the copied library, which vlmkit_controller attaches to so its scripting reaches the
    // very copy the manager loaded.
    std::string library() const { return (root_ / "voice" / "vlmkit.dll").string(); }

private:
    // The pre-increment in the constructor gives 1, 2, 3 and so on for each runtime built in this
    // process.
    static inline int serial_ = 0;
    fs::path root_;
};

// Waits up to 10 s for the qos command queue to drain, so reports queued by earlier calls are
// present. It then keeps only id 6053 reports of the given kind, each as its integer list, in
// arrival order. Kind 46 carries binding results and kind 47 carries capture results in the tests
// below.
std::vector<std::vector<int>> qos_reports(int kind) {
    EXPECT_TRUE(qos_command::instance().WaitIdle(10000));
    std::vector<std::vector<int>> out;
    for (const auto &r : unit_qos_collector().reports())
        if (r.qos_id() == 6053 && r.kind() == kind) out.push_back(r.event_ints());
    return out;
}

// The queue is drained before clearing, so a report queued by an earlier step cannot arrive after
// the clear and be counted against the next step. ASSERT here only leaves this helper, not the
// calling test.
void clear_qos() {
    ASSERT_TRUE(qos_command::instance().WaitIdle(10000));
    unit_qos_collector().clear();
}

// Formats a handle exactly as the manager's log lines do, so expected lines can be built as "0x" +
// this text.
std::string hwnd_text(vtd_hwnd h) { return nimbo::voice::format_window_handle(h); }

snapshot_mgr &mgr() { return snapshot_mgr::instance(); }
// The test process's own id. Game windows are created under it, and it is the pid passed to init.
const uint32_t kMe = static_cast<uint32_t>(::getpid());

class SnapshotMgr : public ::testing::Test {
protected:
    // The runtime must exist before the controller, which needs its library path. reset() drops
    // any script left by an earlier test, and clear_qos() discards reports from that test.
    void SetUp() override {
        vtd_reset();
        runtime_.emplace(kVlmkit);
        ctl_.emplace(runtime_->library());
        ASSERT_TRUE(ctl_->ok());
        (*ctl_)->reset();
        clear_qos();
    }
    // The singleton manager is shut down first, so the next test starts unbound. The held clock is
    // then released, and the desktop is reset only after the manager has stopped using its window.
    void TearDown() override {
        mgr().shutdown();
        vtd_clock_release();
        vtd_reset();
    }
    // The game's window: a window of this process, in the foreground.
    vtd_hwnd game_window(int32_t w = 1280, int32_t h = 720, const char *cls = "SimGameWnd") {
        // The window is owned by this process, with outer and client rects equal to w×h.
        const vtd_hwnd hwnd = vtd_create_window(kMe, 0, cls, {0, 0, w, h}, {0, 0, w, h}, 1);
        // It is made foreground so the capture-time foreground check passes.
        vtd_set_foreground_window(hwnd);
        return hwnd;
    }
    // A bound manager over a fresh game window.
    vtd_hwnd bound() {
        const vtd_hwnd hwnd = game_window();
        // The window already exists, so init binds on its first attempt without needing update().
        mgr().init(kMe);
        EXPECT_TRUE(mgr().initialized());
        return hwnd;
    }
    // Goes through the optional and then the controller's operator-> to reach the control object
    // the scripts are set on.
    const vlmkit_control &ctl() { return *ctl_->operator->(); }
    std::vector<std::string> calls() { return ctl_->calls(); }
    size_t log_count(const std::string &needle) { return logs_.count(needle); }

    // Declared first, so it is constructed before the runtime and controller and still captures
    // lines logged during SetUp and TearDown.
    log_capture logs_;
    // These are optional so SetUp builds them after vtd_reset. Members are destroyed in reverse
    // order, so ctl_ detaches before runtime_ deletes its files.
    std::optional<scratch_runtime> runtime_;
    std::optional<vlmkit_controller> ctl_;
};

// ---------------------------------------------------------------- binding

TEST_F(SnapshotMgr, InitBindsTheLibraryToTheGameWindow) {
    const vtd_hwnd hwnd = game_window();
    // init is passed this process's pid, the owner of the window made just above.
    EXPECT_TRUE(mgr().init(kMe));
    EXPECT_TRUE(mgr().initialized());
    // A successful bind makes exactly one kind-46 report, {0, 0}.
    EXPECT_EQ(qos_reports(46), (std::vector<std::vector<int>>{{0, 0}}));
    // The expected order is: service created, then log callback installed, then Init with the
    // window handle's numeric value.
    const std::vector<std::string> expected_calls = {"CreateVLMSceneService()", "SetLogCallback(set)",
                                                     "Init(" + std::to_string(hwnd) + ")"};
    EXPECT_EQ(calls(), expected_calls);
    const std::string me = std::to_string(kMe);
    // Each diagnostic must appear exactly once; a second probe of the window would raise a count
    // to 2.
    for (const std::string &line : std::vector<std::string>{
             "[snapshot_mgr] try_init_vlm_capture: LoadLibrary vlmkit.dll, dir=" + runtime_->dir(),
             "[snapshot_mgr] launch_root_diag: root_pid=" + me + ", alive=1, in_snapshot=1",
             "[snapshot_mgr] window_diag: hwnd=0x" + hwnd_text(hwnd) + ", class=SimGameWnd, owner_pid=" + me,
             "[snapshot_mgr] resolve_game_window_handle: root_pid=" + me + ", owner_pid=" + me + ", hwnd=0x" + hwnd_text(hwnd),
             "[snapshot_mgr] try_init_vlm_capture: calling Init with HWND=0x" + hwnd_text(hwnd),
             "[snapshot_mgr] try_init_vlm_capture: VLM capture service initialized successfully"}) {
        EXPECT_EQ(log_count(line), 1u) << line;
    }
    // Bound: update does nothing more.
    mgr().update();
    // Once bound, update() neither retries nor calls Init again.
    EXPECT_EQ(mgr().retry_count(), 0u);
    EXPECT_EQ(ctl_->count("Init("), 1u);
}

// Each row names what is installed as vlmkit.dll, an optional script for the library, the kind-46
// report it must produce, and the log line. The "Init throws" row uses throw slot 1, which is Init
// in the slot table, and it reports the same {5, 0} as a refusal.
TEST_F(SnapshotMgr, BindingFailuresAreReportedWithTheirCodes) {
    struct row {
        const char *name;
        std::string library;                      // installed as vlmkit.dll ("" = none)
        std::function<void(const vlmkit_control &)> script;
        std::vector<int> report;
        std::string line;
    } rows[] = {
        {"no library in the runtime", "", nullptr, {1, 126}, "try_init_vlm_capture: LoadLibrary failed, err=126"},
        {"no DestroyVLMSceneService export", kVlmkitNoDestroy, nullptr, {2, 0}, "try_init_vlm_capture: GetProcAddress failed"},
        {"CreateVLMSceneService returns nothing", kVlmkit, [](const vlmkit_control &c) { c.set_create_fails(1); },
         {3, 0}, "try_init_vlm_capture: CreateVLMSceneService failed"},
        {"Init refuses the window", kVlmkit, [](const vlmkit_control &c) { c.set_init_succeeds(0); }, {5, 0},
         "try_init_vlm_capture: Init failed"},
        {"Init throws", kVlmkit, [](const vlmkit_control &c) { c.set_throw_slot(1); }, {5, 0},
         "try_init_vlm_capture: Init failed"},
    };
    // One window serves every row, so each row fails only through its library.
    game_window();
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        // Unbinds and unloads the previous row's library, so init starts from nothing.
        mgr().shutdown();
        clear_qos();
        logs_.clear();
        // This nested runtime repoints the module directory at its own folder, so the manager
        // loads this row's library and not the fixture's copy.
        scratch_runtime runtime(r.library);
        std::optional<vlmkit_controller> c;
        if (r.script) {
            c.emplace(runtime.library());
            ASSERT_TRUE(c->ok());
            (*c)->reset();
            r.script(*c->operator->());
        }
        // init still returns true when binding fails; only initialized() shows the outcome.
        EXPECT_TRUE(mgr().init(kMe));
        EXPECT_FALSE(mgr().initialized());
        EXPECT_EQ(qos_reports(46), (std::vector<std::vector<int>>{r.report}));
        EXPECT_EQ(log_count("[snapshot_mgr] " + r.line), 1u);
        // The row's script is cleared before its controller and runtime go out of scope at the end
        // of the iteration.
        if (c) (*c)->reset();
    }
}

TEST_F(SnapshotMgr, FailedInitKeepsTheLibraryAndTheNextRetryOnlyBinds) {
    vtd_clock_hold();
    game_window();
    // Init is refused, so the loaded library and created service stay without a bound window.
    ctl().set_init_succeeds(0);
    mgr().init(kMe);
    EXPECT_FALSE(mgr().initialized());
    ctl().set_init_succeeds(1);
    // The retry reuses the service: CreateVLMSceneService stays at 1 and only Init runs a second
    // time.
    mgr().update();
    EXPECT_TRUE(mgr().initialized());
    EXPECT_EQ(ctl_->count("CreateVLMSceneService()"), 1u) << "the library stayed loaded";
    EXPECT_EQ(ctl_->count("Init("), 2u);
    // Reports come in attempt order: the refusal's {5, 0}, then the bind's {0, 0}.
    EXPECT_EQ(qos_reports(46), (std::vector<std::vector<int>>{{5, 0}, {0, 0}}));
}

TEST_F(SnapshotMgr, RootZeroWarnsAndUpdateRetriesTenTimesAtLeast500msApart) {
    vtd_clock_hold();
    game_window();  // a window exists, but without a root it is never looked for
    // Every probe attempt logs this line once, so its count equals the number of attempts.
    const std::string not_ready = "[snapshot_mgr] try_init_vlm_capture: game window not ready yet, game_pid=0";
    EXPECT_TRUE(mgr().init(0));
    EXPECT_EQ(log_count("[snapshot_mgr] init: game_pid is 0, window probe will retry in update()"), 1u);
    // init's own attempt is the first of the 11 counted below.
    EXPECT_EQ(log_count(not_ready), 1u);

    mgr().update();  // the first update after init retries at once
    EXPECT_EQ(log_count(not_ready), 2u);
    // A second update at the same held time does not retry, and neither does one 499 ms later. At
    // exactly 500 ms the next retry runs, so the gap is measured from the last attempt and 500
    // itself qualifies.
    mgr().update();
    vtd_clock_advance_ms(499);
    mgr().update();
    EXPECT_EQ(log_count(not_ready), 2u) << "499 ms after a retry is too early";
    vtd_clock_advance_ms(1);
    mgr().update();
    EXPECT_EQ(log_count(not_ready), 3u);
    // retry_count is 2 after the retries at the two updates above. Each pass advances 500 ms and
    // calls update twice; only the first call retries, so the count climbs 3..10. Attempts total 1
    // from init plus 10 retries, which gives 11 lines.
    for (uint32_t retry = 3; retry <= 10; ++retry) {
        vtd_clock_advance_ms(500);
        mgr().update();
        mgr().update();
        EXPECT_EQ(mgr().retry_count(), retry);
    }
    EXPECT_EQ(log_count(not_ready), 11u);
    EXPECT_EQ(log_count("[snapshot_mgr] update: try_init_vlm_capture failed after 10 retries, give up"), 1u);

    // After the give-up, even 60 s later there is no attempt. Init was never called because no
    // window was looked for, yet the library was still loaded once.
    vtd_clock_advance_ms(60000);
    mgr().update();
    EXPECT_EQ(mgr().retry_count(), 10u);
    EXPECT_EQ(log_count(not_ready), 11u);
    EXPECT_EQ(ctl_->count("Init("), 0u);
    EXPECT_EQ(ctl_->count("CreateVLMSceneService()"), 1u);

    std::string out;
    EXPECT_FALSE(mgr().CaptureScreenToBase64(out, 1280, 720, 5000));
    // A capture on the unbound manager reports kind-47 code 2.
    EXPECT_EQ(qos_reports(47), (std::vector<std::vector<int>>{{2}}));
}

TEST_F(SnapshotMgr, UpdateBindsOnceTheWindowAppears) {
    vtd_clock_hold();
    mgr().init(kMe);
    EXPECT_FALSE(mgr().initialized());
    // The not-ready line carries the real pid here, showing the probe ran and found no window.
    EXPECT_EQ(log_count("[snapshot_mgr] try_init_vlm_capture: game window not ready yet, game_pid=" + std::to_string(kMe)), 1u);
    const vtd_hwnd hwnd = game_window();
    // The window appears only now, so the first update binds it and counts as retry 1.
    mgr().update();
    EXPECT_TRUE(mgr().initialized());
    EXPECT_EQ(mgr().retry_count(), 1u);
    vtd_clock_advance_ms(5000);
    mgr().update();
    // Later updates on a bound manager do not retry, even after 5 s.
    EXPECT_EQ(mgr().retry_count(), 1u);
    EXPECT_EQ(ctl_->count("Init(" + std::to_string(hwnd) + ")"), 1u);
    // The not-ready attempt made no kind-46 report; only the bind did.
    EXPECT_EQ(qos_reports(46), (std::vector<std::vector<int>>{{0, 0}}));
}

TEST_F(SnapshotMgr, ShutdownUninitsThenDestroysAndLaterCapturesFail) {
    bound();
    mgr().shutdown();
    EXPECT_FALSE(mgr().initialized());
    // services_alive 0 shows DestroyVLMSceneService ran.
    EXPECT_EQ(ctl().services_alive(), 0);
    const std::vector<std::string> c = calls();
    ASSERT_GE(c.size(), 2u);
    // Uninit comes immediately before Destroy, so the service is stopped before it is freed.
    EXPECT_EQ(c[c.size() - 2], "Uninit()");
    EXPECT_EQ(c.back(), "DestroyVLMSceneService()");
    // Clearing reports from the bind keeps only the capture's report.
    clear_qos();
    std::string out;
    EXPECT_FALSE(mgr().CaptureScreenToBase64(out, 1280, 720, 5000));
    EXPECT_EQ(qos_reports(47), (std::vector<std::vector<int>>{{2}}));
    // The shut-down manager fails without calling into the library.
    EXPECT_EQ(ctl_->count("CaptureScreenAsync("), 0u);
}

// ---------------------------------------------------------------- captures

TEST_F(SnapshotMgr, CaptureReturnsTheWindowAsABase64Jpeg) {
    bound();
    clear_qos();
    std::string out;
    // With 640x360, max_size is 640, and the library scales the 1280x720 window to 640x360.
    ASSERT_TRUE(mgr().CaptureScreenToBase64(out, 640, 360, 5000));
    capture_test::decoded_image img;
    ASSERT_TRUE(capture_test::decode_base64_jpeg(out, img));
    EXPECT_EQ(img.width, 640);
    EXPECT_EQ(img.height, 360);
    EXPECT_EQ(qos_reports(47), (std::vector<std::vector<int>>{{0}}));
    // The callback and the caller log the same base64 length, so the string reaches the caller
    // unchanged.
    EXPECT_EQ(log_count("[snapshot_mgr] sync_capture_callback: success, base64 len=" + std::to_string(out.size())), 1u);
    EXPECT_EQ(log_count("[snapshot_mgr] CaptureScreenToBase64: success, base64 len=" + std::to_string(out.size())), 1u);
    // A completed capture leaves no pending entry.
    EXPECT_EQ(mgr().pending_captures(), 0u);
}

TEST_F(SnapshotMgr, MaximumSizeIsTheLargerSideOr1920) {
    bound();
    struct row {
        int32_t w, h, max_size;
    } rows[] = {{1280, 720, 1280}, {0, 0, 1920}, {300, 900, 900}, {-5, 640, 640}, {-1, -1, 1920}};
    std::vector<std::string> expected;
    for (const auto &r : rows) {
        SCOPED_TRACE(std::to_string(r.w) + "x" + std::to_string(r.h));
        std::string out;
        EXPECT_TRUE(mgr().CaptureScreenToBase64(out, r.w, r.h, 5000));
        // The whole list of CaptureScreenAsync calls is compared each pass, so each capture must
        // add exactly one call with its max_size.
        expected.push_back("CaptureScreenAsync(" + std::to_string(r.max_size) + ")");
        std::vector<std::string> asked;
        for (const auto &c : calls())
            if (c.rfind("CaptureScreenAsync(", 0) == 0) asked.push_back(c);
        EXPECT_EQ(asked, expected);
        // The enter line echoes the raw requested size, even when negative, next to the max_size
        // chosen.
        EXPECT_EQ(log_count("[snapshot_mgr] CaptureScreenToBase64: enter, res=" + std::to_string(r.w) + "x" +
                            std::to_string(r.h) + ", max_size=" + std::to_string(r.max_size) + ", timeout_ms=5000"),
                  1u);
    }
}

TEST_F(SnapshotMgr, EachLibraryErrorCodeMapsToItsCaptureResult) {
    bound();
    // Pairs are library code and capture result: -10 and -12 both give 4. Codes not in the table,
    // negative -7 or positive 3, give 99.
    const std::pair<int32_t, int> rows[] = {{-4, 1}, {-1, 2}, {-2, 3}, {-10, 4}, {-12, 4}, {-3, 5},
                                            {-20, 6}, {-30, 7}, {-5, 8}, {-7, 99}, {3, 99}};
    // Each code is checked both directly through MapCaptureError and through a real capture. On
    // failure the out string stays untouched, the report is the mapped value, and the log carries
    // the raw code and the library's message.
    for (const auto &[code, mapped] : rows) {
        SCOPED_TRACE("library code " + std::to_string(code));
        EXPECT_EQ(snapshot_mgr::MapCaptureError(code), mapped);
        clear_qos();
        ctl().set_error_code(code);
        std::string out = "untouched";
        EXPECT_FALSE(mgr().CaptureScreenToBase64(out, 1280, 720, 5000));
        EXPECT_EQ(out, "untouched");
        EXPECT_EQ(qos_reports(47), (std::vector<std::vector<int>>{{mapped}}));
        EXPECT_EQ(log_count("[snapshot_mgr] sync_capture_callback: failed, errCode=" + std::to_string(code) +
                            ", errMsg=scripted failure"),
                  1u);
    }
    // Code 0, the library's success, maps to 0.
    EXPECT_EQ(snapshot_mgr::MapCaptureError(0), 0);
}

TEST_F(SnapshotMgr, ChecksBeforeCapturingFailWithoutAskingForAnImage) {
    struct row {
        const char *name;
        std::function<void(vtd_hwnd)> setup;
        int code;
        std::string line;
    } rows[] = {
        {"not in the foreground", [](vtd_hwnd) {
             // Another window of the same process takes the foreground, which gives code 1.
             vtd_set_foreground_window(vtd_create_window(kMe, 0, "Other", {0, 0, 10, 10}, {0, 0, 10, 10}, 1));
         }, 1, "CaptureScreenToBase64: window not foreground, skip"},
        {"window gone", [](vtd_hwnd h) { vtd_destroy_window(h); }, 3, "CaptureScreenToBase64: game window invalid"},
        {"IsWindowValid throws", [this](vtd_hwnd) { ctl().set_throw_slot(18); }, 3,
         "CaptureScreenToBase64: IsWindowValid/IsWindowForeground exception"},
        {"IsWindowForeground throws", [this](vtd_hwnd) { ctl().set_throw_slot(19); }, 3,
         "CaptureScreenToBase64: IsWindowValid/IsWindowForeground exception"},
        {"CaptureScreenAsync throws", [this](vtd_hwnd) { ctl().set_throw_slot(3); }, 4,
         "CaptureScreenToBase64: CaptureScreenAsync exception"},
    };
    // Each row rebuilds everything: shutdown comes before the desktop reset so the manager is
    // unbound before its window vanishes, and the script reset removes the previous row's throw
    // slot. A fresh window is then bound.
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        mgr().shutdown();
        vtd_reset();
        ctl().reset();
        const vtd_hwnd hwnd = bound();
        // The setup runs after binding, so binding succeeds and only the capture meets the
        // condition.
        r.setup(hwnd);
        clear_qos();
        logs_.clear();
        std::string out = "untouched";
        EXPECT_FALSE(mgr().CaptureScreenToBase64(out, 1280, 720, 5000));
        EXPECT_EQ(out, "untouched");
        EXPECT_EQ(qos_reports(47), (std::vector<std::vector<int>>{{r.code}}));
        EXPECT_EQ(log_count("[snapshot_mgr] " + r.line), 1u);
        // Every row fails before a capture is queued; throw slot 3 is CaptureScreenAsync itself,
        // and it throws instead of queueing one.
        EXPECT_EQ(ctl().captures_requested(), 0u) << "no capture reached the capture thread";
        EXPECT_EQ(mgr().pending_captures(), 0u);
    }
}

TEST_F(SnapshotMgr, LoadedButUnboundServiceIsNeverAskedToCapture) {
    // The service is created but Init is never reached because no window exists.
    mgr().init(kMe);  // the library loads, no window to bind
    ASSERT_EQ(ctl().services_alive(), 1);
    ASSERT_FALSE(mgr().initialized());
    clear_qos();
    std::string out;
    EXPECT_FALSE(mgr().CaptureScreenToBase64(out, 1280, 720, 5000));
    EXPECT_EQ(qos_reports(47), (std::vector<std::vector<int>>{{2}}));
    EXPECT_EQ(log_count("[snapshot_mgr] CaptureScreenToBase64: VLM capture service not initialized"), 1u);
    // The initialized check comes before any window question or capture request to the library.
    EXPECT_EQ(ctl_->count("IsWindowValid()"), 0u);
    EXPECT_EQ(ctl_->count("CaptureScreenAsync("), 0u);
}

TEST_F(SnapshotMgr, CapturesOnAWorkerWhileTheMainThreadBindsNeverReachAnUnboundService) {
    vtd_clock_hold();
    mgr().init(kMe);
    ASSERT_FALSE(mgr().initialized());
    // The window appears only after init failed, so only the update below can bind.
    game_window();
    std::mutex mu;
    std::condition_variable cv;
    bool first_failed = false, bind_done = false;
    std::vector<bool> results;
    // The worker captures until one succeeds, up to 200 tries. After each result it sets
    // first_failed and notifies, so binding starts only after at least one capture has finished.
    // If all 200 fail, it waits for the bind and tries once more.
    std::thread worker([&] {
        for (int i = 0; i < 200; ++i) {
            std::string out;
            const bool ok = mgr().CaptureScreenToBase64(out, 320, 200, 5000);
            std::lock_guard lk(mu);
            results.push_back(ok);
            first_failed = true;
            cv.notify_all();
            if (ok) return;
        }
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return bind_done; });
        lk.unlock();
        std::string out;
        const bool ok = mgr().CaptureScreenToBase64(out, 320, 200, 5000);
        std::lock_guard relk(mu);
        results.push_back(ok);
    });
    {
        std::unique_lock lk(mu);
        // The main thread binds only after the worker has produced a result, so the bind overlaps
        // running captures.
        cv.wait(lk, [&] { return first_failed; });
    }
    mgr().update();  // binds while the worker captures
    {
        std::lock_guard lk(mu);
        bind_done = true;
    }
    cv.notify_all();
    worker.join();
    EXPECT_TRUE(mgr().initialized());
    ASSERT_FALSE(results.empty());
    EXPECT_TRUE(results.back()) << "a capture after the binding succeeds";
    // Every result but the last must be a failure: no capture succeeds before the bind and then
    // fails again.
    for (size_t i = 0; i + 1 < results.size(); ++i) EXPECT_FALSE(results[i]);
    // The library saw no capture and no window question before Init.
    const std::vector<std::string> c = calls();
    size_t init_at = c.size();
    // The loop condition stops at the first Init( call.
    for (size_t i = 0; i < c.size() && init_at == c.size(); ++i)
        if (c[i].rfind("Init(", 0) == 0) init_at = i;
    ASSERT_LT(init_at, c.size());
    // Before Init, the library received no capture request and no IsWindow question, so the
    // manager never asked an unbound service.
    for (size_t i = 0; i < init_at; ++i) {
        EXPECT_NE(c[i].rfind("CaptureScreenAsync", 0), 0u) << c[i];
        EXPECT_NE(c[i].rfind("IsWindow", 0), 0u) << c[i];
    }
    const auto reports = qos_reports(47);
    ASSERT_EQ(reports.size(), results.size()) << "each failure reports 2; the success reports 0 from the callback";
    for (size_t i = 0; i + 1 < reports.size(); ++i) EXPECT_EQ(reports[i], std::vector<int>{2});
    EXPECT_EQ(reports.back(), std::vector<int>{0});
}

TEST_F(SnapshotMgr, LibraryThatNeverCallsBackFailsAfterTheLimitWithCode9) {
    bound();
    // The library never answers, so with a 150 ms limit the wait ends with code 9.
    ctl().set_never_call_back(1);
    clear_qos();
    std::string out = "untouched";
    EXPECT_FALSE(mgr().CaptureScreenToBase64(out, 1280, 720, 150));
    EXPECT_EQ(out, "untouched");
    EXPECT_EQ(qos_reports(47), (std::vector<std::vector<int>>{{9}}));
    EXPECT_EQ(log_count("[snapshot_mgr] CaptureScreenToBase64: timeout after 150ms"), 1u);
    // The timed-out capture's entry stays pending until shutdown, which stops the library before
    // freeing it.
    EXPECT_EQ(mgr().pending_captures(), 1u) << "kept for a callback that may still come";
    mgr().shutdown();
    EXPECT_EQ(mgr().pending_captures(), 0u) << "released once the library has stopped";
}

TEST_F(SnapshotMgr, SlowLibraryWithinTheLimitIsWaitedFor) {
    bound();
    // The library answers 150 ms late, and the default limit still waits for it.
    ctl().set_delay_ms(150);
    clear_qos();
    std::string out;
    EXPECT_TRUE(mgr().CaptureScreenToBase64(out, 1280, 720, snapshot_mgr::kCaptureTimeoutMs));
    EXPECT_FALSE(out.empty());
    EXPECT_EQ(qos_reports(47), (std::vector<std::vector<int>>{{0}}));
}

TEST_F(SnapshotMgr, ZeroLimitDoesNotWait) {
    bound();
    // The capture is held inside the library, so with a zero limit the call returns code 9 at
    // once. The held capture is released before TearDown's shutdown.
    ctl().set_hold(1);
    clear_qos();
    std::string out;
    EXPECT_FALSE(mgr().CaptureScreenToBase64(out, 1280, 720, 0));
    EXPECT_EQ(qos_reports(47), (std::vector<std::vector<int>>{{9}}));
    ctl().release_held();
}

TEST_F(SnapshotMgr, LateCallbackIsDroppedAndTouchesNothingFreed) {
    bound();
    ctl().set_hold(1);
    clear_qos();
    {
        std::string out = "untouched";
        // A 50 ms limit gives up while the library holds the capture, and the braces then end the
        // out string's lifetime.
        EXPECT_FALSE(mgr().CaptureScreenToBase64(out, 1280, 720, 50));
        EXPECT_EQ(out, "untouched");
    }  // the caller's string and stack are gone before the library answers
    // The test waits until the library holds the capture, releases it, then waits until its
    // callback has run.
    ASSERT_TRUE(ctl().wait_held(1, 10000));
    ctl().release_held();
    ASSERT_TRUE(ctl().wait_delivered(1, 10000));
    EXPECT_EQ(log_count("[snapshot_mgr] sync_capture_callback: result arrived after the caller gave up, dropped"), 1u);
    EXPECT_EQ(log_count("[snapshot_mgr] CaptureScreenToBase64: success"), 0u);
    EXPECT_EQ(mgr().pending_captures(), 0u);
    // Reports arrive as {9} from the timeout and then {0} from the late callback. The pending
    // entry is removed by that callback, and no success line is logged.
    EXPECT_EQ(qos_reports(47), (std::vector<std::vector<int>>{{9}, {0}}));

    // The next capture gets its own frame, not the one dropped.
    ctl().set_hold(0);
    std::string out;
    ASSERT_TRUE(mgr().CaptureScreenToBase64(out, 1280, 720, 5000));
    // A count of 2 means the dropped frame and a newly rendered one, so nothing stale was
    // returned.
    EXPECT_EQ(ctl().frames_rendered(), 2u);
    EXPECT_EQ(log_count("[snapshot_mgr] CaptureScreenToBase64: success"), 1u);
}

TEST_F(SnapshotMgr, LosingTheForegroundWhileCapturingDiscardsTheFrame) {
    const vtd_hwnd hwnd = bound();
    // The library takes the foreground away while it captures.
    ctl().set_drop_foreground(1);
    clear_qos();
    std::string out = "untouched";
    EXPECT_FALSE(mgr().CaptureScreenToBase64(out, 1280, 720, 5000));
    EXPECT_EQ(out, "untouched");
    EXPECT_NE(vtd_get_foreground_window(), hwnd);
    // The library's callback reports success {0}. The manager then finds the foreground lost,
    // reports {8}, and leaves out untouched.
    EXPECT_EQ(qos_reports(47), (std::vector<std::vector<int>>{{0}, {8}}));
    EXPECT_EQ(log_count("[snapshot_mgr] CaptureScreenToBase64: window lost foreground, discard"), 1u);
}

TEST_F(SnapshotMgr, LibraryLogLinesReachTheLogAtTheirLevel) {
    bound();
    struct row {
        int32_t level;
        const char *text;
        const char *written_as;  // nullptr: below the written levels
    } rows[] = {{0, "trace line", nullptr}, {1, "info line", "[KEY]"}, {2, "warn line", "[WARN]"},
                {3, "error line", "[ERROR]"}, {7, "odd level line", "[KEY]"}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.text);
        ASSERT_EQ(ctl().emit_log(r.level, r.text), 1);
        // Library lines are written with this prefix after their level tag, and the tag must start
        // the line.
        const std::string needle = std::string("[vlmkit.dll] ") + r.text;
        std::vector<std::string> hits;
        // All captured lines are searched each pass; each row's text is distinct, so hits counts
        // only this row's line.
        for (const auto &l : logs_.lines())
            if (l.find(needle) != std::string::npos) hits.push_back(l);
        if (!r.written_as) {
            EXPECT_TRUE(hits.empty());
            continue;
        }
        ASSERT_EQ(hits.size(), 1u);
        EXPECT_EQ(hits[0].rfind(r.written_as, 0), 0u) << hits[0];
    }
}

}  // namespace
