// snapshot_mgr — game window discovery and screen capture (process-wide singleton).
// init, update and shutdown run on the main thread; CaptureScreenToBase64 on the voice service's
// screenshot worker.
#pragma once

#include <cstdint>
#include <string>

class snapshot_mgr {
public:
    static snapshot_mgr &instance();
    bool init(uint32_t root_pid);
    void update();
    void shutdown();
    // Blocks for at most `timeout_ms`; true with the Base64 image in `out`.
    bool CaptureScreenToBase64(std::string &out, int32_t width, int32_t height, int32_t timeout_ms);
    uint32_t root_pid() const { return root_pid_; }

private:
    snapshot_mgr() = default;
    uint32_t root_pid_ = 0;
};
