#include "voice/snapshot_mgr.h"

snapshot_mgr &snapshot_mgr::instance() {
    static snapshot_mgr s;
    return s;
}

bool snapshot_mgr::init(uint32_t root_pid) {
    root_pid_ = root_pid;
    return true;
}

void snapshot_mgr::update() {}

void snapshot_mgr::shutdown() { root_pid_ = 0; }

// No capture library is bound yet.
bool snapshot_mgr::CaptureScreenToBase64(std::string &, int32_t, int32_t, int32_t) { return false; }
