// snapshot_mgr — game window discovery and screen capture (process-wide singleton).
// Start, Tick and Stop run on the main thread.
#pragma once

#include <cstdint>

class snapshot_mgr {
public:
    static snapshot_mgr &instance();
    void Start(uint32_t root_pid);
    void Tick();
    void Stop();
    uint32_t root_pid() const { return root_pid_; }

private:
    snapshot_mgr() = default;
    uint32_t root_pid_ = 0;
};
