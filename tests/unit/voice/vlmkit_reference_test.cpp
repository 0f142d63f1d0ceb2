// The reference capture library (sim/engines/vlmkit.dll) on its own: it captures the desktop
// stand-in's window as a real JPEG of the requested size, on a thread of its own, and stops
// calling back once Uninit returned.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture_test_util.h"
#include "vlm_control.h"
#include "voice/ivlm_scene_service.h"
#include "vt_desktop.h"

namespace {

// The library is loaded straight from the engine folder, with no scratch runtime.
const std::string kVlmkit = std::string(NIMBO_ENGINE_DIR) + "/vlmkit.dll";

struct delivery {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::string text;
    bool had_text = false;
    int32_t width = 0, height = 0, code = 0;
    std::string message;
    std::thread::id thread;

    // Runs on the library's thread and copies everything under the lock. A null base64 pointer
    // becomes had_text=false rather than being confused with an empty string.
    static void callback(const char *b64, int32_t w, int32_t h, int32_t code, const char *msg, void *user) {
        auto *d = static_cast<delivery *>(user);
        std::lock_guard lk(d->mu);
        d->had_text = b64 != nullptr;
        d->text = b64 ? b64 : "";
        d->width = w, d->height = h, d->code = code;
        d->message = msg ? msg : "";
        d->thread = std::this_thread::get_id();
        d->done = true;
        d->cv.notify_all();
    }
    bool wait() {
        std::unique_lock lk(mu);
        // Returns false if no callback arrives within 10 s.
        return cv.wait_for(lk, std::chrono::seconds(10), [&] { return done; });
    }
};

class VlmkitReference : public ::testing::Test {
protected:
    // The controller must be attached and reset before the library is opened. One service is
    // created per test.
    void SetUp() override {
        vtd_reset();
        ASSERT_TRUE(ctl_.ok());
        ctl_->reset();
        lib_ = ::dlopen(kVlmkit.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib_, nullptr) << ::dlerror();
        create_ = reinterpret_cast<CreateVLMSceneServiceFn>(::dlsym(lib_, kCreateVLMSceneServiceExport));
        destroy_ = reinterpret_cast<DestroyVLMSceneServiceFn>(::dlsym(lib_, kDestroyVLMSceneServiceExport));
        ASSERT_TRUE(create_ && destroy_);
        svc_ = create_();
        ASSERT_NE(svc_, nullptr);
    }
    // Uninit comes before destroy so the library's thread stops calling back, and dlclose comes
    // only after the service is freed.
    void TearDown() override {
        if (svc_) {
            svc_->Uninit();
            destroy_(svc_);
        }
        if (lib_) ::dlclose(lib_);
        vtd_reset();
    }
    vtd_hwnd window(int32_t w, int32_t h, const char *cls = "SimGameWnd") {
        // The outer rect is larger than the client rect, so the expected image sizes show the
        // client area is what gets captured. The owner pid is not this process.
        const vtd_hwnd hwnd = vtd_create_window(77, 0, cls, {0, 0, w + 16, h + 39}, {0, 0, w, h}, 1);
        vtd_set_foreground_window(hwnd);
        return hwnd;
    }
    static vlm_window_handle as_handle(vtd_hwnd h) { return reinterpret_cast<vlm_window_handle>(static_cast<uintptr_t>(h)); }

    vlmkit_controller ctl_{kVlmkit};
    void *lib_ = nullptr;
    CreateVLMSceneServiceFn create_ = nullptr;
    DestroyVLMSceneServiceFn destroy_ = nullptr;
    IVLMSceneService *svc_ = nullptr;
};

TEST_F(VlmkitReference, CapturesTheClientAreaAsARealJpegScaledToTheMaximumSize) {
    struct row {
        // For example, 1280x720 at 640: the longer side 1280 scales to 640, giving 640x360.
        // 600x800 at 400 scales the height 800 to 400, giving 300x400.
        int32_t client_w, client_h, max_size, w, h;
    } rows[] = {
        {1280, 720, 640, 640, 360},    // scaled down by the longer side
        {1280, 720, 1920, 1280, 720},  // never scaled up
        {600, 800, 400, 300, 400},     // the longer side is the height
        {1280, 720, 1280, 1280, 720},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::to_string(r.client_w) + "x" + std::to_string(r.client_h) + " at " + std::to_string(r.max_size));
        // Uninit and a desktop reset let each row bind its own new window; on the first row Uninit
        // runs on an unbound service.
        svc_->Uninit();
        vtd_reset();
        ASSERT_TRUE(svc_->Init(as_handle(window(r.client_w, r.client_h))));
        delivery d;
        svc_->CaptureScreenAsync(r.max_size, &delivery::callback, &d);
        ASSERT_TRUE(d.wait());
        EXPECT_EQ(d.code, 0) << d.message;
        // The callback runs on the library's own thread, not the caller's.
        EXPECT_NE(d.thread, std::this_thread::get_id()) << "called back on the library's thread";
        capture_test::decoded_image img;
        ASSERT_TRUE(capture_test::decode_base64_jpeg(d.text, img));
        EXPECT_EQ(img.width, r.w);
        EXPECT_EQ(img.height, r.h);
        EXPECT_EQ(d.width, r.w);
        EXPECT_EQ(d.height, r.h);
    }
}

// Pixels near white: only the block letters (the background gradient stays below 170).
size_t text_pixels(const capture_test::decoded_image &img) {
    // Steps through packed RGB three bytes at a time, counting pixels with all channels above 220.
    size_t n = 0;
    for (size_t i = 0; i + 2 < img.rgb.size(); i += 3)
        if (img.rgb[i] > 220 && img.rgb[i + 1] > 220 && img.rgb[i + 2] > 220) ++n;
    return n;
}

TEST_F(VlmkitReference, FrameShowsTheClassAndAFrameCounterThatAdvances) {
    ASSERT_TRUE(svc_->Init(as_handle(window(640, 480, "SIMGAMEWND"))));
    capture_test::decoded_image frames[2];
    for (auto &f : frames) {
        delivery d;
        svc_->CaptureScreenAsync(640, &delivery::callback, &d);
        ASSERT_TRUE(d.wait());
        ASSERT_TRUE(capture_test::decode_base64_jpeg(d.text, f));
    }
    // One frame is rendered per capture.
    EXPECT_EQ(ctl_->frames_rendered(), 2u);
    EXPECT_GT(text_pixels(frames[0]), 500u) << "the class name and counter are drawn";
    EXPECT_NE(frames[0].rgb, frames[1].rgb) << "the counter changes the frame";

    // A longer class name draws more letters.
    svc_->Uninit();
    vtd_reset();
    ASSERT_TRUE(svc_->Init(as_handle(window(640, 480, "SIMGAMEWNDWITHALONGERNAME"))));
    delivery d;
    svc_->CaptureScreenAsync(640, &delivery::callback, &d);
    ASSERT_TRUE(d.wait());
    capture_test::decoded_image longer;
    ASSERT_TRUE(capture_test::decode_base64_jpeg(d.text, longer));
    // The same window size with a longer class name gives more bright pixels.
    EXPECT_GT(text_pixels(longer), text_pixels(frames[0]));
}

TEST_F(VlmkitReference, ScriptedFailuresAndUnboundCapturesCallBackWithTheirCodes) {
    delivery unbound;
    // A capture before Init still calls back, with code -1 and a null image.
    svc_->CaptureScreenAsync(640, &delivery::callback, &unbound);
    ASSERT_TRUE(unbound.wait());
    EXPECT_EQ(unbound.code, -1);
    EXPECT_FALSE(unbound.had_text);

    ASSERT_TRUE(svc_->Init(as_handle(window(640, 480))));
    // The scripted code and message are passed to the callback unchanged.
    ctl_->set_error_code(-20);
    delivery failed;
    svc_->CaptureScreenAsync(640, &delivery::callback, &failed);
    ASSERT_TRUE(failed.wait());
    EXPECT_EQ(failed.code, -20);
    EXPECT_FALSE(failed.had_text);
    EXPECT_EQ(failed.message, "scripted failure");
}

TEST_F(VlmkitReference, WindowQuestionsFollowTheDesktop) {
    const vtd_hwnd hwnd = window(640, 480);
    // An unbound service answers false.
    EXPECT_FALSE(svc_->IsWindowValid()) << "not bound yet";
    ASSERT_TRUE(svc_->Init(as_handle(hwnd)));
    EXPECT_TRUE(svc_->IsWindowValid());
    EXPECT_TRUE(svc_->IsWindowForeground());
    // Clearing the foreground to 0 makes the window not foreground while it is still valid.
    vtd_set_foreground_window(0);
    EXPECT_FALSE(svc_->IsWindowForeground());
    vtd_destroy_window(hwnd);
    EXPECT_FALSE(svc_->IsWindowValid());
    EXPECT_FALSE(svc_->Init(as_handle(hwnd))) << "a window that is gone cannot be bound";
}

TEST_F(VlmkitReference, UninitDropsAHeldCaptureWithoutCallingBack) {
    ASSERT_TRUE(svc_->Init(as_handle(window(640, 480))));
    ctl_->set_hold(1);
    delivery d;
    svc_->CaptureScreenAsync(640, &delivery::callback, &d);
    // Waits until the library's thread holds the capture, so Uninit meets a capture in flight.
    ASSERT_TRUE(ctl_->wait_held(1, 10000));
    svc_->Uninit();  // returns with the capture dropped
    ctl_->release_held();
    EXPECT_EQ(ctl_->captures_delivered(), 0u);
    // done is read under the same mutex the callback writes it with.
    std::lock_guard lk(d.mu);
    EXPECT_FALSE(d.done);
}

}  // namespace
