// The reference capture library "vlmkit.dll": an IVLMSceneService that captures the desktop
// stand-in's window for real. What it does and how a test steers it: vlm_control.h.
//
// Threads: each service runs one capture thread from CreateVLMSceneService to
// DestroyVLMSceneService; every capture callback runs there. Uninit drops the queued captures,
// wakes a capture that waits (delay or hold) and returns once the capture thread is not inside a
// callback, so nothing is called back after Uninit returns. The control state is one set of
// globals under one mutex.
#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "call_journal.h"
#include "vlm_control.h"
#include "voice/ivlm_scene_service.h"
#include "vt_desktop.h"

// Gives each export C linkage and default visibility, so a loader finds CreateVLMSceneService,
// DestroyVLMSceneService and VlmkitControl by their plain names.
#define VLM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// ------------------------------------------------------------------ control state

struct control_state {
    // Guards every field below. The capture thread's delay and hold waits sleep on `cv` under this
    // mutex, so each setter notifies after writing.
    std::mutex mu;
    std::condition_variable cv;  // settings, releases and deliveries
    uint32_t delay_ms = 0;
    bool hold = false;
    // A counter, not a flag. A held capture records the value it saw and goes on once it differs,
    // so one release frees every capture held at that moment, and a capture that starts holding
    // later waits for the next release.
    uint64_t releases = 0;
    // Captures waiting in the hold right now; wait_held compares it with its `n`.
    uint32_t held_now = 0;
    bool never = false;
    int32_t error_code = 0;
    // -1 matches none of the slot numbers passed to maybe_throw (1, 2, 3, 18, 19, 20).
    int32_t throw_slot = -1;
    bool drop_foreground = false;
    bool create_fails = false;
    bool init_succeeds = true;
    // Counts every CaptureScreenAsync call, including captures later dropped by Uninit or
    // destruction.
    uint32_t requested = 0;
    uint32_t delivered = 0;
    // Advanced only when a frame is rendered, so captures ending in a scripted error or a missing
    // window leave it unchanged.
    uint32_t frames = 0;
    // Services created minus services destroyed; reaching zero in DestroyVLMSceneService clears
    // `log_cb`.
    int32_t alive = 0;
    // Process-wide: the last SetLogCallback of any service wins. Its user-data argument is not
    // kept, so the callback gets only level and text.
    VLMLogCallback log_cb = nullptr;
};

// A function-local static, built on first use with thread-safe initialisation, so exports called
// early still find the state.
control_state &ctl() {
    static control_state s;
    return s;
}

// Reads the slot under the lock but throws after releasing it, so the exception never leaves the
// mutex held. Each slot calls this after journaling, so a throwing call is still recorded.
void maybe_throw(int32_t slot) {
    int32_t t;
    {
        std::lock_guard lk(ctl().mu);
        t = ctl().throw_slot;
    }
    if (t == slot) throw std::runtime_error("vlmkit: scripted exception in slot " + std::to_string(slot));
}

// ------------------------------------------------------------------ frame, JPEG, Base64

// 3x5 block glyphs, one row per 3 bits (bit 2 the left column).
const uint8_t *glyph(char c) {
    static const uint8_t digits[10][5] = {
        {7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7}, {5, 5, 7, 1, 1},
        {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1}, {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7}};
    static const uint8_t letters[26][5] = {
        {2, 5, 7, 5, 5}, {6, 5, 6, 5, 6}, {3, 4, 4, 4, 3}, {6, 5, 5, 5, 6}, {7, 4, 6, 4, 7}, {7, 4, 6, 4, 4},
        {3, 4, 5, 5, 3}, {5, 5, 7, 5, 5}, {7, 2, 2, 2, 7}, {1, 1, 1, 5, 2}, {5, 5, 6, 5, 5}, {4, 4, 4, 4, 7},
        {5, 7, 7, 5, 5}, {6, 5, 5, 5, 5}, {2, 5, 5, 5, 2}, {6, 5, 6, 4, 4}, {2, 5, 5, 6, 3}, {6, 5, 6, 5, 5},
        {3, 4, 2, 1, 6}, {7, 2, 2, 2, 2}, {5, 5, 5, 5, 7}, {5, 5, 5, 5, 2}, {5, 5, 7, 7, 5}, {5, 5, 2, 5, 5},
        {5, 5, 2, 2, 2}, {7, 1, 2, 4, 7}};
    static const uint8_t hash[5] = {5, 7, 5, 7, 5};
    static const uint8_t dash[5] = {0, 0, 7, 0, 0};
    static const uint8_t under[5] = {0, 0, 0, 0, 7};
    static const uint8_t blank[5] = {0, 0, 0, 0, 0};
    // Lower case is folded to upper case; any other character draws blank but still takes a cell.
    if (c >= '0' && c <= '9') return digits[c - '0'];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c >= 'A' && c <= 'Z') return letters[c - 'A'];
    if (c == '#') return hash;
    if (c == '-') return dash;
    if (c == '_') return under;
    return blank;
}

// Packed RGB, three bytes per pixel, row-major with no padding; `rgb` must hold exactly w*h*3
// bytes.
struct image {
    int w = 0, h = 0;
    std::vector<uint8_t> rgb;
    // Clips the square to the image, so glyphs at negative or edge positions never write outside
    // `rgb`.
    void fill_block(int x0, int y0, int size, uint8_t r, uint8_t g, uint8_t b) {
        for (int y = std::max(0, y0); y < std::min(h, y0 + size); ++y)
            for (int x = std::max(0, x0); x < std::min(w, x0 + size); ++x) {
                uint8_t *p = &rgb[(static_cast<size_t>(y) * w + x) * 3];
                p[0] = r, p[1] = g, p[2] = b;
            }
    }
    // Each character takes four blocks across (three columns and a gap) and five rows; `4 >> col`
    // tests bit 2 for the left column. With block 2, character 3 starts at x0 + 24.
    void text(const std::string &s, int x0, int y0, int block) {
        for (size_t i = 0; i < s.size(); ++i) {
            const uint8_t *g = glyph(s[i]);
            for (int row = 0; row < 5; ++row)
                for (int col = 0; col < 3; ++col)
                    if (g[row] & (4 >> col))
                        fill_block(x0 + static_cast<int>(i) * 4 * block + col * block, y0 + row * block, block, 255, 255, 255);
        }
    }
};

// The window as a player would recognise it: a gradient that shifts with every frame, the class
// name and the frame counter in white block letters.
image render_frame(int w, int h, const std::string &cls, uint32_t frame) {
    image im;
    im.w = w, im.h = h;
    im.rgb.resize(static_cast<size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t *p = &im.rgb[(static_cast<size_t>(y) * w + x) * 3];
            // Red grows left to right and green top to bottom, both below 160. Blue depends only
            // on the frame: frame 1 gives 37, frame 4 gives 148 & 127 = 20.
            p[0] = static_cast<uint8_t>(x * 160 / std::max(1, w));
            p[1] = static_cast<uint8_t>(y * 160 / std::max(1, h));
            p[2] = static_cast<uint8_t>((frame * 37u) & 0x7f);
        }
    // Block size follows the shorter side: 1920x1080 gives 1080 / 48 = 22, and small windows get
    // at least 2.
    const int block = std::max(2, std::min(w, h) / 48);
    im.text(cls, block * 2, block * 2, block);
    // The class name fills rows 2 to 7 blocks down; the counter starts at 9, leaving a two-block
    // gap.
    im.text("#" + std::to_string(frame), block * 2, block * 9, block);
    return im;
}

// Box-filtered down-scaling so that the longer side is at most `max_size` (never up).
image scale_to(const image &src, int max_size) {
    const int longer = std::max(src.w, src.h);
    // Returns a copy unchanged when no limit is given or the image already fits.
    if (max_size <= 0 || longer <= max_size) return src;
    image dst;
    // Keeps the aspect ratio with 64-bit products: 1920x1080 at max 640 gives 640x360. The floor
    // of 1 keeps a pixel for very thin windows.
    dst.w = std::max(1, static_cast<int>(static_cast<int64_t>(src.w) * max_size / longer));
    dst.h = std::max(1, static_cast<int>(static_cast<int64_t>(src.h) * max_size / longer));
    dst.rgb.resize(static_cast<size_t>(dst.w) * dst.h * 3);
    for (int y = 0; y < dst.h; ++y) {
        const int sy0 = static_cast<int>(static_cast<int64_t>(y) * src.h / dst.h);
        // Each target row averages source rows [sy0, sy1). The max keeps at least one row, so `n`
        // is never zero. For 1080 to 360, row 0 covers source rows 0 to 2.
        const int sy1 = std::max(sy0 + 1, static_cast<int>(static_cast<int64_t>(y + 1) * src.h / dst.h));
        for (int x = 0; x < dst.w; ++x) {
            const int sx0 = static_cast<int>(static_cast<int64_t>(x) * src.w / dst.w);
            const int sx1 = std::max(sx0 + 1, static_cast<int>(static_cast<int64_t>(x + 1) * src.w / dst.w));
            uint32_t sum[3] = {0, 0, 0};
            for (int sy = sy0; sy < sy1; ++sy)
                for (int sx = sx0; sx < sx1; ++sx)
                    for (int c = 0; c < 3; ++c) sum[c] += src.rgb[(static_cast<size_t>(sy) * src.w + sx) * 3 + c];
            const uint32_t n = static_cast<uint32_t>((sy1 - sy0) * (sx1 - sx0));
            // Integer average of the box, truncated.
            for (int c = 0; c < 3; ++c) dst.rgb[(static_cast<size_t>(y) * dst.w + x) * 3 + c] = static_cast<uint8_t>(sum[c] / n);
        }
    }
    return dst;
}

bool encode_jpeg(const image &im, std::vector<uint8_t> &out) {
    tjhandle tj = tjInitCompress();
    if (!tj) return false;
    unsigned char *buf = nullptr;
    unsigned long size = 0;
    // Pitch 0 means rows of w*3 bytes. Quality 85 with 4:2:0 subsampling and the fast DCT. The
    // library allocates `buf`; it is freed on both paths, and `out` is filled only on success.
    const int rc = tjCompress2(tj, im.rgb.data(), im.w, 0, im.h, TJPF_RGB, &buf, &size, TJSAMP_420, 85, TJFLAG_FASTDCT);
    if (rc == 0) out.assign(buf, buf + size);
    tjFree(buf);
    tjDestroy(tj);
    return rc == 0;
}

// Standard alphabet with '=' padding: whole three-byte groups first, then the remainder. Four
// input bytes give one group (4 chars) plus one leftover byte (2 chars and "=="), 8 in all,
// matching the reserve (4+2)/3*4.
std::string base64(const std::vector<uint8_t> &in) {
    static const char *alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        const uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
        out += alphabet[(v >> 18) & 63], out += alphabet[(v >> 12) & 63], out += alphabet[(v >> 6) & 63],
            out += alphabet[v & 63];
    }
    // One leftover byte yields two characters and two '='; two leftover bytes yield three
    // characters and one '='.
    if (i + 1 == in.size()) {
        const uint32_t v = in[i] << 16;
        out += alphabet[(v >> 18) & 63], out += alphabet[(v >> 12) & 63], out += "==";
    } else if (i + 2 == in.size()) {
        const uint32_t v = (in[i] << 16) | (in[i + 1] << 8);
        out += alphabet[(v >> 18) & 63], out += alphabet[(v >> 12) & 63], out += alphabet[(v >> 6) & 63], out += '=';
    }
    return out;
}

// ------------------------------------------------------------------ the service

class vlm_scene_service final : public IVLMSceneService {
public:
    // `thread_` is declared last, so every other member is constructed before run() starts on the
    // new thread.
    vlm_scene_service() : thread_([this] { run(); }) {}
    // Stopping and bumping the generation makes a capture in progress stale; queued jobs are
    // dropped without callbacks. Both condition variables are woken, since a capture may sleep on
    // either. A delivery already past its last check still calls back before join returns.
    ~vlm_scene_service() {
        {
            std::lock_guard lk(mu_);
            stop_ = true;
            ++generation_;
            jobs_.clear();
        }
        cv_.notify_all();
        wake_control_waiters();
        thread_.join();
    }

    void Slot0Unused() override {}
    bool Init(vlm_window_handle hwnd) override {
        const auto h = static_cast<vtd_hwnd>(reinterpret_cast<uintptr_t>(hwnd));
        vox_sim::journal_add("Init(" + std::to_string(h) + ")");
        maybe_throw(1);
        {
            std::lock_guard lk(ctl().mu);
            if (!ctl().init_succeeds) return false;
        }
        vtd_window_info info{};
        if (h == 0 || !vtd_get_window_info(h, &info)) return false;
        std::lock_guard lk(mu_);
        hwnd_ = h;
        return true;
    }
    // Unbinds and bumps the generation, so waiting captures see they are stale; queued jobs are
    // dropped without callbacks. It then waits for `busy_` to clear, so it must not be called from
    // a capture callback.
    void Uninit() override {
        vox_sim::journal_add("Uninit()");
        maybe_throw(2);
        {
            std::lock_guard lk(mu_);
            hwnd_ = 0;
            ++generation_;
            jobs_.clear();
        }
        wake_control_waiters();  // a capture waiting out its delay or in the hold
        std::unique_lock lk(mu_);
        // Woken by run(), which notifies `cv_` after clearing `busy_`.
        cv_.wait(lk, [&] { return !busy_; });
    }
    // Only queues the job and returns; the capture and its callback happen later on the capture
    // thread.
    void CaptureScreenAsync(int32_t max_size, VLMCaptureCallback cb, void *user_data) override {
        vox_sim::journal_add("CaptureScreenAsync(" + std::to_string(max_size) + ")");
        maybe_throw(3);
        {
            std::lock_guard lk(ctl().mu);
            ++ctl().requested;
        }
        {
            std::lock_guard lk(mu_);
            jobs_.push_back({max_size, cb, user_data});
        }
        cv_.notify_all();
    }
    void Slot4Unused() override {}
    void Slot5Unused() override {}
    void Slot6Unused() override {}
    void Slot7Unused() override {}
    void Slot8Unused() override {}
    void Slot9Unused() override {}
    void Slot10Unused() override {}
    void Slot11Unused() override {}
    void Slot12Unused() override {}
    void Slot13Unused() override {}
    void Slot14Unused() override {}
    void Slot15Unused() override {}
    void Slot16Unused() override {}
    void Slot17Unused() override {}
    bool IsWindowValid() override {
        vox_sim::journal_add("IsWindowValid()");
        maybe_throw(18);
        vtd_window_info info{};
        const vtd_hwnd h = bound();
        return h != 0 && vtd_get_window_info(h, &info);
    }
    bool IsWindowForeground() override {
        vox_sim::journal_add("IsWindowForeground()");
        maybe_throw(19);
        const vtd_hwnd h = bound();
        return h != 0 && vtd_get_foreground_window() == h;
    }
    // Stored process-wide, not per service; the user-data argument is ignored.
    void SetLogCallback(VLMLogCallback cb, void *) override {
        vox_sim::journal_add(std::string("SetLogCallback(") + (cb ? "set" : "null") + ")");
        maybe_throw(20);
        std::lock_guard lk(ctl().mu);
        ctl().log_cb = cb;
    }

private:
    struct job {
        int32_t max_size;
        VLMCaptureCallback cb;
        void *user;
    };

    vtd_hwnd bound() {
        std::lock_guard lk(mu_);
        return hwnd_;
    }

    // Whether the capture taken in `gen` is still wanted (no Uninit, no destruction since). Both
    // values change under mu_ but are atomics, so the waits under the control mutex can test them.
    bool current(uint64_t gen) const { return !stop_.load() && generation_.load() == gen; }

    // Wakes captures waiting under the control mutex; taking the mutex first means a waiter is
    // either blocked already (and woken) or has not yet tested `current` (and sees the change).
    static void wake_control_waiters() {
        { std::lock_guard lk(ctl().mu); }
        ctl().cv.notify_all();
    }

    // Holds mu_ except while delivering. The generation and handle are taken at dequeue, so an
    // Uninit after that makes the capture stale. `busy_` is set before unlocking, so Uninit cannot
    // return mid-delivery.
    void run() {
        std::unique_lock lk(mu_);
        for (;;) {
            cv_.wait(lk, [&] { return stop_ || !jobs_.empty(); });
            if (stop_) return;
            const job j = jobs_.front();
            jobs_.pop_front();
            const uint64_t gen = generation_;
            const vtd_hwnd hwnd = hwnd_;
            busy_ = true;
            lk.unlock();
            deliver(j, gen, hwnd);
            lk.lock();
            busy_ = false;
            cv_.notify_all();
        }
    }

    void deliver(const job &j, uint64_t gen, vtd_hwnd hwnd) {
        auto &c = ctl();
        bool never, drop;
        int32_t error;
        {
            std::unique_lock lk(c.mu);
            // `delay_ms` is read once, so later changes don't stretch this wait. The loop absorbs
            // spurious wake-ups and ends early once the capture is no longer current.
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(c.delay_ms);
            while (current(gen) && std::chrono::steady_clock::now() < until)
                c.cv.wait_until(lk, until);
            // Turning the hold off does not free captures already held: only a release, reset,
            // Uninit or destruction does. Recording `releases` first means a release made earlier
            // does not count.
            if (c.hold) {
                const uint64_t seen = c.releases;
                ++c.held_now;
                // Lets wait_held callers see the new `held_now`.
                c.cv.notify_all();
                c.cv.wait(lk, [&] { return c.releases != seen || !current(gen); });
                --c.held_now;
            }
            // Read after the waits, so settings changed while the capture waited still apply to
            // it.
            never = c.never;
            drop = c.drop_foreground;
            error = c.error_code;
        }
        // Stale or never-called-back captures end here without a callback, and `delivered` is not
        // advanced.
        if (!current(gen) || never) return;

        std::string text;
        int w = 0, h = 0;
        int32_t code = error;
        const char *msg = error ? "scripted failure" : nullptr;
        if (code == 0) {
            vtd_window_info info{};
            if (hwnd == 0) {
                code = -1, msg = "service not bound to a window";
            } else if (!vtd_get_window_info(hwnd, &info)) {
                code = -2, msg = "window gone";
            } else {
                // An empty client area falls back to the window rectangle.
                int cw = info.client_rect.right - info.client_rect.left;
                int ch = info.client_rect.bottom - info.client_rect.top;
                if (cw <= 0 || ch <= 0) {
                    cw = info.window_rect.right - info.window_rect.left;
                    ch = info.window_rect.bottom - info.window_rect.top;
                }
                uint32_t frame;
                {
                    std::lock_guard lk(c.mu);
                    // Frame numbers are process-wide, shared by all services.
                    frame = ++c.frames;
                }
                const image scaled = scale_to(render_frame(std::max(1, cw), std::max(1, ch), info.class_name, frame), j.max_size);
                std::vector<uint8_t> jpeg;
                if (encode_jpeg(scaled, jpeg)) {
                    text = base64(jpeg);
                    w = scaled.w, h = scaled.h;
                } else {
                    code = -30, msg = "jpeg encoder failed";
                }
            }
        }
        // Takes the foreground away only if the bound window holds it, after rendering and before
        // the callback.
        if (drop && hwnd != 0 && vtd_get_foreground_window() == hwnd) vtd_set_foreground_window(0);
        // On success the text pointer is valid only during the callback. On error the image is
        // null and both sizes are 0.
        j.cb(code == 0 ? text.c_str() : nullptr, w, h, code, msg, j.user);
        {
            std::lock_guard lk(c.mu);
            // Counted after the callback returns, so wait_delivered(n) succeeding means n
            // callbacks have finished.
            ++c.delivered;
        }
        c.cv.notify_all();
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<job> jobs_;
    vtd_hwnd hwnd_ = 0;
    std::atomic<uint64_t> generation_{0};  // written under mu_; one more at every Uninit
    std::atomic<bool> stop_{false};         // written under mu_
    bool busy_ = false;                     // the capture thread is delivering a capture
    std::thread thread_;
};

}  // namespace

// ------------------------------------------------------------------ exports

VLM_EXPORT IVLMSceneService *CreateVLMSceneService() {
    // Journaled even when creation is scripted to fail; `alive` counts only services actually
    // created.
    vox_sim::journal_add("CreateVLMSceneService()");
    {
        std::lock_guard lk(ctl().mu);
        if (ctl().create_fails) return nullptr;
        ++ctl().alive;
    }
    return new vlm_scene_service();
}

#ifndef VLMKIT_NO_DESTROY_EXPORT
VLM_EXPORT void DestroyVLMSceneService(IVLMSceneService *service) {
    vox_sim::journal_add("DestroyVLMSceneService()");
    if (!service) return;
    // Deletes through the concrete type; the destructor joins the capture thread before `alive`
    // drops.
    delete static_cast<vlm_scene_service *>(service);
    std::lock_guard lk(ctl().mu);
    // The log callback belongs to the services: with the last one gone, nothing of the caller
    // (which may unload next) is called again.
    if (--ctl().alive == 0) ctl().log_cb = nullptr;
}
#endif

namespace {

void c_reset() {
    auto &c = ctl();
    {
        std::lock_guard lk(c.mu);
        c.delay_ms = 0, c.hold = false, c.never = false, c.error_code = 0, c.throw_slot = -1;
        c.drop_foreground = false, c.create_fails = false, c.init_succeeds = true;
        c.requested = 0, c.delivered = 0, c.frames = 0;
        // Bumping `releases` frees any capture waiting in the hold, since `hold` is cleared too.
        ++c.releases;
    }
    c.cv.notify_all();
    vox_sim::journal_clear();
}
template <typename T>
void set_field(T control_state::*field, T value) {
    {
        // Every setter notifies, so waits under the control mutex re-test their conditions.
        std::lock_guard lk(ctl().mu);
        ctl().*field = value;
    }
    ctl().cv.notify_all();
}
template <typename T>
T get_field(T control_state::*field) {
    std::lock_guard lk(ctl().mu);
    return ctl().*field;
}
int wait_for(uint32_t control_state::*field, uint32_t n, uint32_t timeout_ms) {
    std::unique_lock lk(ctl().mu);
    // Tests the predicate before waiting: 1 at once if already reached, 0 when the limit passes
    // first.
    return ctl().cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return ctl().*field >= n; }) ? 1 : 0;
}

// Positional initialisation: entries must follow the field order of vlmkit_control. The leading
// size lets vlmkit_controller reject a table of another layout.
const vlmkit_control kControl = {
    sizeof(vlmkit_control),
    c_reset,
    [](uint32_t ms) { set_field(&control_state::delay_ms, ms); },
    [](int on) { set_field(&control_state::hold, on != 0); },
    [] {
        {
            std::lock_guard lk(ctl().mu);
            ++ctl().releases;
        }
        ctl().cv.notify_all();
    },
    [](int on) { set_field(&control_state::never, on != 0); },
    [](int32_t code) { set_field(&control_state::error_code, code); },
    [](int32_t slot) { set_field(&control_state::throw_slot, slot); },
    [](int on) { set_field(&control_state::drop_foreground, on != 0); },
    [](int on) { set_field(&control_state::create_fails, on != 0); },
    [](int on) { set_field(&control_state::init_succeeds, on != 0); },
    [](int32_t level, const char *text) -> int {
        // Fetched under the lock but called after it is released, on the caller's thread, so the
        // callback may call back into the library.
        const VLMLogCallback cb = get_field(&control_state::log_cb);
        if (!cb) return 0;
        cb(level, text);
        return 1;
    },
    [] { return get_field(&control_state::requested); },
    [] { return get_field(&control_state::delivered); },
    [](uint32_t n, uint32_t ms) { return wait_for(&control_state::delivered, n, ms); },
    [](uint32_t n, uint32_t ms) { return wait_for(&control_state::held_now, n, ms); },
    [] { return get_field(&control_state::frames); },
    [] { return get_field(&control_state::alive); },
    [](char *buf, size_t cap, int clear) { return vox_sim::journal_take(buf, cap, clear != 0); },
    [](const char *prefix, uint32_t ms) { return vox_sim::journal_wait(prefix ? prefix : "", ms) ? 1 : 0; },
    [](const char *prefix) { return vox_sim::journal_count(prefix ? prefix : ""); },
};

}  // namespace

// Returns a static table that stays valid as long as the library is loaded.
VLM_EXPORT const vlmkit_control *VlmkitControl() { return &kControl; }
