/*
 * Runs the capture library's lifecycle and its blocking capture. init and update call
 * try_init_vlm_capture, which loads the library once, creates the service, binds it to the game
 * window found from the root process and then publishes initialized_. shutdown clears that flag,
 * runs Uninit, destroys the service, unloads the library and then drops stranded captures. A
 * capture checks the window under service_mu_, registers a context under a fresh token and starts
 * the library call. It then waits on the context outside the lock, while the library's callback
 * takes the context back by token, fills it and wakes the waiter.
 */
#include "voice/snapshot_mgr.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>

#include "base/log.h"
#include "net/qos_command.h"
#include "platform/clock.h"
#include "platform/desktop.h"
#include "platform/text.h"
#include "voice/game_window_discovery.h"
#include "voice/voice_runtime.h"

namespace {

constexpr uint32_t kMaxRetries = 10;
constexpr uint64_t kRetryIntervalMs = 500;
// Longest side requested when the caller gives no positive width or height.
constexpr int32_t kDefaultMaxSize = 1920;
// QoS id with its two event numbers, one for bind results and one for capture results.
constexpr int32_t kQosId = 6053;
constexpr int32_t kQosBind = 46;
constexpr int32_t kQosCapture = 47;

// One line of this component: formatted printf-style into 2048 bytes (longer text is cut) and
// written as "[snapshot_mgr] <text>".
void mgr_log(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void mgr_log(int level, const char *fmt, ...) {
    // Returns before formatting when the level is off, so disabled lines cost no vsnprintf.
    if (!reder_log_sink::is_enabled(level)) return;
    char text[2048];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    NLOG_AT(level, "[{}] {}", "snapshot_mgr", text);
}

// Codes sent: 0 bound, 1 load failed (with the system error as a signed value), 2 missing export,
// 3 create failed, 5 Init failed.
void report_bind(int32_t code, uint32_t sys_err = 0) {
    QosReport(kQosId, kQosBind, {code, static_cast<int32_t>(sys_err)});
}
void report_capture(int32_t code) { QosReport(kQosId, kQosCapture, {code}); }

vlm_window_handle to_vlm(nimbo::platform::window_handle h) {
    // The platform handle is an integer; it passes through uintptr_t to become the pointer-typed
    // handle the library takes.
    return reinterpret_cast<vlm_window_handle>(static_cast<uintptr_t>(h));
}

}  // namespace

snapshot_mgr &snapshot_mgr::instance() {
    // A function-local static, constructed once on first use from any thread.
    static snapshot_mgr s;
    return s;
}

int32_t snapshot_mgr::MapCaptureError(int32_t library_code) {
    // Several library codes share a result (-10 and -12 both give 4), and any unlisted code gives
    // 99.
    switch (library_code) {
    case 0: return 0;
    case -4: return 1;
    case -1: return 2;
    case -2: return 3;
    case -10:
    case -12: return 4;
    case -3: return 5;
    case -20: return 6;
    case -30: return 7;
    case -5: return 8;
    default: return 99;
    }
}

bool snapshot_mgr::init(uint32_t root_pid) {
    root_pid_ = root_pid;
    initialized_.store(false, std::memory_order_release);
    window_bound_ = false;
    retry_count_ = 0;
    last_retry_ms_ = 0;
    // Cleared so that the first update retries at once instead of waiting 500 ms.
    retried_since_init_ = false;
    if (root_pid == 0)
        mgr_log(reder_log_sink::kWarn, "init: game_pid is 0, window probe will retry in update()");
    // A failed first attempt is left to update's retries.
    try_init_vlm_capture();
    return true;
}

void snapshot_mgr::update() {
    // The counter resets only in init and shutdown, so after the tenth retry nothing more is
    // tried.
    if (initialized_.load(std::memory_order_acquire) || retry_count_ >= kMaxRetries) return;
    const uint64_t now = nimbo::platform::tick_count_ms();
    // Unsigned tick difference: with the last retry at 1000, a tick at 1400 returns and one at
    // 1500 retries.
    if (retried_since_init_ && now - last_retry_ms_ < kRetryIntervalMs) return;
    last_retry_ms_ = now;
    retried_since_init_ = true;
    ++retry_count_;
    // Only the final failure is logged here; each attempt has already logged its own cause.
    if (!try_init_vlm_capture() && retry_count_ >= kMaxRetries)
        mgr_log(reder_log_sink::kError, "update: try_init_vlm_capture failed after %d retries, give up",
                static_cast<int>(retry_count_));
}

bool snapshot_mgr::try_init_vlm_capture() {
    if (initialized_.load(std::memory_order_acquire)) return true;
    nimbo::MutexLock lk(service_mu_);
    // The library is loaded once and kept when an attempt fails for want of a window or in Init,
    // so a retry repeats only the window probe and Init.
    if (!library_) {
        const std::u16string dir = nimbo::voice::FindVoiceRuntimeDir();
        mgr_log(reder_log_sink::kKey, "try_init_vlm_capture: LoadLibrary vlmkit.dll, dir=%s",
                nimbo::platform::utf16_to_utf8(dir).c_str());
        if (!dir.empty()) nimbo::platform::set_library_search_dir(dir);
        nimbo::platform::library_handle lib = nullptr;
        const uint32_t err = nimbo::platform::load_library(u"vlmkit.dll", true, lib);
        if (err != 0 || !lib) {
            mgr_log(reder_log_sink::kError, "try_init_vlm_capture: LoadLibrary failed, err=%u", err);
            report_bind(1, err);
            return false;
        }
        void *create_sym = nullptr, *destroy_sym = nullptr;
        nimbo::platform::find_symbol(lib, kCreateVLMSceneServiceExport, create_sym);
        nimbo::platform::find_symbol(lib, kDestroyVLMSceneServiceExport, destroy_sym);
        // Both exports are needed; the handle is freed so that the next retry loads it afresh.
        if (!create_sym || !destroy_sym) {
            mgr_log(reder_log_sink::kError, "try_init_vlm_capture: GetProcAddress failed");
            report_bind(2);
            nimbo::platform::free_library(lib);
            return false;
        }
        auto create = reinterpret_cast<CreateVLMSceneServiceFn>(create_sym);
        IVLMSceneService *service = nullptr;
        // A nonzero guarded_call result is treated like a null service.
        if (nimbo::platform::guarded_call([&] { service = create(); }) != 0) service = nullptr;
        if (!service) {
            mgr_log(reder_log_sink::kError, "try_init_vlm_capture: CreateVLMSceneService failed");
            report_bind(3);
            nimbo::platform::free_library(lib);
            return false;
        }
        library_ = lib;
        destroy_ = reinterpret_cast<DestroyVLMSceneServiceFn>(destroy_sym);
        service_ = service;
        // Installed before Init so that the library's lines about binding reach the log.
        nimbo::platform::guarded_call([&] { service->SetLogCallback(&snapshot_mgr::library_log_callback, nullptr); });
    }

    if (root_pid_ != 0) {
        // The window is searched again on every attempt, and a handle counts only if
        // get_window_info still describes it.
        const nimbo::voice::discovery_result found = nimbo::voice::resolve_game_window_handle(
            root_pid_, [](const std::string &line) { mgr_log(reder_log_sink::kKey, "%s", line.c_str()); });
        if (found.hwnd != 0)
            mgr_log(reder_log_sink::kKey, "resolve_game_window_handle: root_pid=%u, owner_pid=%u, hwnd=0x%s", root_pid_,
                    found.owner_pid, nimbo::voice::format_window_handle(found.hwnd).c_str());
        nimbo::platform::window_info info;
        if (found.hwnd != 0 && nimbo::platform::get_window_info(found.hwnd, info)) {
            if (!window_bound_) {
                mgr_log(reder_log_sink::kKey, "try_init_vlm_capture: calling Init with HWND=0x%s",
                        nimbo::voice::format_window_handle(found.hwnd).c_str());
                IVLMSceneService *service = service_;
                bool ok = false;
                if (nimbo::platform::guarded_call([&] { ok = service->Init(to_vlm(found.hwnd)); }) != 0) ok = false;
                if (!ok) {
                    mgr_log(reder_log_sink::kError, "try_init_vlm_capture: Init failed");
                    report_bind(5);
                    return false;  // the library stays loaded for the next retry
                }
                window_bound_ = true;
                mgr_log(reder_log_sink::kKey, "try_init_vlm_capture: VLM capture service initialized successfully");
                report_bind(0);
            }
            initialized_.store(true, std::memory_order_release);
            return true;
        }
    }
    mgr_log(reder_log_sink::kKey, "try_init_vlm_capture: game window not ready yet, game_pid=%u", root_pid_);
    return false;
}

void snapshot_mgr::unload_library_locked() {
    if (service_) {
        IVLMSceneService *service = service_;
        const DestroyVLMSceneServiceFn destroy = destroy_;
        // Uninit runs first so the library's threads stop calling back, then destroy, with
        // free_library last because both functions live in the library.
        nimbo::platform::guarded_call([&] { service->Uninit(); });
        if (destroy) nimbo::platform::guarded_call([&] { destroy(service); });
    }
    service_ = nullptr;
    destroy_ = nullptr;
    if (library_) nimbo::platform::free_library(library_);
    library_ = nullptr;
}

void snapshot_mgr::shutdown() {
    // Cleared before taking the lock so that a capture not yet past its check fails it; a capture
    // inside a service call holds the lock and is waited for.
    initialized_.store(false, std::memory_order_release);
    {
        nimbo::MutexLock lk(service_mu_);
        unload_library_locked();
    }
    // The library has stopped calling back: what it never completed can go.
    {
        nimbo::MutexLock lk(pending_mu_);
        // A waiter still blocked on a cleared context keeps it alive through its own shared_ptr
        // and ends at its time limit.
        pending_.clear();
    }
    // Reset so that the next init starts binding from scratch.
    window_bound_ = false;
    retry_count_ = 0;
    last_retry_ms_ = 0;
    retried_since_init_ = false;
}

size_t snapshot_mgr::pending_captures() {
    nimbo::MutexLock lk(pending_mu_);
    return pending_.size();
}

std::shared_ptr<snapshot_mgr::capture_context> snapshot_mgr::take_pending(uint64_t token) {
    // Removal under pending_mu_ means exactly one of the callback and the exception path gets a
    // context; the other sees null.
    nimbo::MutexLock lk(pending_mu_);
    auto it = pending_.find(token);
    if (it == pending_.end()) return nullptr;
    std::shared_ptr<capture_context> ctx = std::move(it->second);
    pending_.erase(it);
    return ctx;
}

bool snapshot_mgr::CaptureScreenToBase64(std::string &out, int32_t width, int32_t height, int32_t timeout_ms) {
    // Examples: 1280x720 gives 1280, 0x600 gives 600, and 0x0 or negative sides give 1920.
    const int32_t max_size = (width > 0 || height > 0) ? std::max(width, height) : kDefaultMaxSize;
    mgr_log(reder_log_sink::kKey, "CaptureScreenToBase64: enter, res=%dx%d, max_size=%d, timeout_ms=%d", width, height,
            max_size, timeout_ms);

    auto ctx = std::make_shared<capture_context>();
    uint64_t token = 0;
    {
        nimbo::MutexLock lk(service_mu_);
        // Checked under service_mu_ so that shutdown cannot destroy the service between this check
        // and the calls below.
        if (!initialized_.load(std::memory_order_acquire) || !service_) {
            mgr_log(reder_log_sink::kError, "CaptureScreenToBase64: VLM capture service not initialized");
            report_capture(2);
            return false;
        }
        IVLMSceneService *service = service_;
        bool valid = false, foreground = false;
        // Foreground is asked only for a valid window; an exception from either call reports like
        // an invalid window (3).
        try {
            valid = service->IsWindowValid();
            if (valid) foreground = service->IsWindowForeground();
        } catch (...) {
            mgr_log(reder_log_sink::kError, "CaptureScreenToBase64: IsWindowValid/IsWindowForeground exception");
            report_capture(3);
            return false;
        }
        if (!valid) {
            mgr_log(reder_log_sink::kError, "CaptureScreenToBase64: game window invalid");
            report_capture(3);
            return false;
        }
        if (!foreground) {
            mgr_log(reder_log_sink::kWarn, "CaptureScreenToBase64: window not foreground, skip");
            report_capture(1);
            return false;
        }
        {
            // Registered before CaptureScreenAsync because the library may call back on its own
            // thread before that call returns; registered later, the callback would find nothing
            // and the caller would wait out its limit.
            nimbo::MutexLock plk(pending_mu_);
            token = ++next_token_;
            pending_.emplace(token, ctx);
        }
        try {
            // The token, not the context's address, is the user data, so a callback whose entry is
            // gone finds nothing instead of touching a released context.
            service->CaptureScreenAsync(max_size, &snapshot_mgr::sync_capture_callback,
                                        reinterpret_cast<void *>(static_cast<uintptr_t>(token)));
        } catch (...) {
            take_pending(token);  // a callback for it, should one still come, finds nothing
            mgr_log(reder_log_sink::kError, "CaptureScreenToBase64: CaptureScreenAsync exception");
            report_capture(4);
            return false;
        }
    }

    bool success = false;
    std::string text;
    {
        nimbo::UniqueLock lk(ctx->mu);
        // The predicate covers a callback that finished before the wait began and spurious
        // wakeups; a timeout_ms of 0 or less does not wait and ends as a timeout unless the
        // callback already ran.
        if (timeout_ms > 0)
            ctx->cv.wait_for(lk.native(), std::chrono::milliseconds(timeout_ms),
                             [&]() NIMBO_REQUIRES(ctx->mu) { return ctx->done; });
        if (!ctx->done) {
            // The context stays in the pending table: a late callback finds it and drops its result.
            ctx->abandoned = true;
            lk.unlock();
            mgr_log(reder_log_sink::kError, "CaptureScreenToBase64: timeout after %dms", timeout_ms);
            report_capture(9);
            return false;
        }
        success = ctx->success;
        text = std::move(ctx->result);
    }
    if (!success) return false;  // the callback has reported

    {
        nimbo::MutexLock lk(service_mu_);
        if (!initialized_.load(std::memory_order_acquire) || !service_) {  // shut down while waiting
            mgr_log(reder_log_sink::kError, "CaptureScreenToBase64: VLM capture service not initialized");
            report_capture(2);
            return false;
        }
        IVLMSceneService *service = service_;
        bool foreground = false;
        // A window that lost focus while the image was on its way discards the image (8).
        if (nimbo::platform::guarded_call([&] { foreground = service->IsWindowForeground(); }) != 0) foreground = false;
        if (!foreground) {
            mgr_log(reder_log_sink::kWarn, "CaptureScreenToBase64: window lost foreground, discard");
            report_capture(8);
            return false;
        }
    }
    out = std::move(text);
    mgr_log(reder_log_sink::kKey, "CaptureScreenToBase64: success, base64 len=%zu", out.size());
    return true;
}

void snapshot_mgr::sync_capture_callback(const char *base64, int32_t, int32_t, int32_t err_code, const char *err_msg,
                                         void *user_data) {
    // Every callback reports its mapped result first, including those for captures given up on or
    // already removed.
    report_capture(MapCaptureError(err_code));
    const auto token = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(user_data));
    std::shared_ptr<capture_context> ctx = instance().take_pending(token);
    // Null when the exception path or shutdown already removed the token.
    if (!ctx) return;
    {
        nimbo::MutexLock lk(ctx->mu);
        // done is set on every branch so the waiter always wakes; failure is tested before
        // abandonment, so a failed late capture logs as a failure.
        ctx->done = true;
        if (err_code != 0 || !base64) {
            ctx->success = false;
            mgr_log(reder_log_sink::kError, "sync_capture_callback: failed, errCode=%d, errMsg=%s", err_code,
                    err_msg ? nimbo::diag::EscapeLogText(err_msg).c_str() : "unknown");
        } else if (ctx->abandoned) {
            ctx->success = false;
            mgr_log(reder_log_sink::kWarn, "sync_capture_callback: result arrived after the caller gave up, dropped");
        } else {
            ctx->result = base64;
            ctx->success = true;
            mgr_log(reder_log_sink::kKey, "sync_capture_callback: success, base64 len=%zu", ctx->result.size());
        }
    }
    // Notified after the lock is released; the local shared_ptr keeps ctx alive even if the waiter
    // has already returned.
    ctx->cv.notify_all();
}

void snapshot_mgr::library_log_callback(int32_t level, const char *message) {
    // Unknown levels fall back to kKey, and a null message logs as empty.
    int to = reder_log_sink::kKey;
    switch (level) {
    case 0: to = reder_log_sink::kTrace; break;
    case 1: to = reder_log_sink::kKey; break;
    case 2: to = reder_log_sink::kWarn; break;
    case 3: to = reder_log_sink::kError; break;
    default: break;
    }
    if (!reder_log_sink::is_enabled(to)) return;
    NLOG_AT(to, "[vlmkit.dll] {}", nimbo::diag::EscapeLogText(message ? message : ""));
}
