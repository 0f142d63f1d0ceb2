// snapshot_mgr — game window discovery and screen capture (process-wide singleton).
//
// It loads the capture library "vlmkit.dll" from the voice runtime directory, finds the game's
// main window in the process tree under the root process (voice/game_window_discovery.h), binds
// the library's capture service to it, and offers one blocking capture that returns the window's
// image as Base64 text or fails within a time limit.
//
// Threads:
//  - init, update and shutdown run on the main thread (the orchestrator's Init, Tick, Uninit);
//  - CaptureScreenToBase64 runs on the voice service's screenshot worker and blocks it for at
//    most its time limit;
//  - the library's capture and log callbacks run on threads of the library.
// The service is used only once it is bound: `initialized_` is set (release) after Init succeeded
// and tested (acquire) before a capture touches the service, so a capture never meets a service
// that is still being bound. `service_mu_` keeps shutdown from destroying the service while a
// capture is inside one of its calls; it is not held while a capture waits for its result.
// Each capture's context is shared between the waiting call and the library's callback (through
// the pending table), so a callback that arrives after the call gave up finds it alive and its
// result is dropped; contexts the library never completes are released at shutdown, after the
// library has stopped.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "platform/dynamic_library.h"
#include "platform/mutex.h"
#include "voice/ivlm_scene_service.h"

class snapshot_mgr {
public:
    static snapshot_mgr &instance();

    // Stores the root process id, clears the flags and the retry state and tries to bind once.
    // Returns true.
    bool init(uint32_t root_pid);
    // Every tick: retries binding, at least 500 ms apart, at most 10 times after init.
    void update();
    // Uninit and DestroyVLMSceneService on the service, frees the library, clears the state.
    void shutdown();
    // The time limit the voice service's screenshot worker gives a capture.
    static constexpr int32_t kCaptureTimeoutMs = 5000;

    // Blocks for at most `timeout_ms`; true with the Base64 image in `out`.
    bool CaptureScreenToBase64(std::string &out, int32_t width, int32_t height, int32_t timeout_ms);

    uint32_t root_pid() const { return root_pid_; }
    // The service is bound to the game window.
    bool initialized() const { return initialized_.load(std::memory_order_acquire); }
    // Binding retries made by update() since init.
    uint32_t retry_count() const { return retry_count_; }
    // Captures whose library callback has not run yet (given up on or still waited for).
    size_t pending_captures();

    // Maps an error code of the capture library onto the capture result reported to QoS.
    static int32_t MapCaptureError(int32_t library_code);

private:
    struct capture_context {
        nimbo::Mutex mu;
        std::condition_variable cv;
        std::string result NIMBO_GUARDED_BY(mu);
        bool done NIMBO_GUARDED_BY(mu) = false;
        bool success NIMBO_GUARDED_BY(mu) = false;
        bool abandoned NIMBO_GUARDED_BY(mu) = false;  // the caller gave up waiting
    };

    snapshot_mgr() = default;
    bool try_init_vlm_capture();
    void unload_library_locked() NIMBO_REQUIRES(service_mu_);
    static void sync_capture_callback(const char *base64, int32_t width, int32_t height, int32_t err_code,
                                      const char *err_msg, void *user_data);
    static void library_log_callback(int32_t level, const char *message);
    std::shared_ptr<capture_context> take_pending(uint64_t token);

    // Main thread only.
    uint32_t root_pid_ = 0;
    bool window_bound_ = false;  // Init has succeeded once
    uint32_t retry_count_ = 0;
    uint64_t last_retry_ms_ = 0;
    bool retried_since_init_ = false;

    // The library and its service: written on the main thread under service_mu_, used by
    // captures under it.
    nimbo::Mutex service_mu_;
    nimbo::platform::library_handle library_ NIMBO_GUARDED_BY(service_mu_) = nullptr;
    DestroyVLMSceneServiceFn destroy_ NIMBO_GUARDED_BY(service_mu_) = nullptr;
    IVLMSceneService *service_ NIMBO_GUARDED_BY(service_mu_) = nullptr;
    std::atomic<bool> initialized_{false};  // bound to the window; see the header comment

    // Captures waiting for, or given up on before, their callback; keyed by the token the library
    // gets as user data.
    nimbo::Mutex pending_mu_;
    std::unordered_map<uint64_t, std::shared_ptr<capture_context>> pending_ NIMBO_GUARDED_BY(pending_mu_);
    uint64_t next_token_ NIMBO_GUARDED_BY(pending_mu_) = 0;
};
