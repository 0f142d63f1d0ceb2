#include "voice/snapshot_mgr.h"

snapshot_mgr &snapshot_mgr::instance() {
    static snapshot_mgr s;
    return s;
}

void snapshot_mgr::Start(uint32_t root_pid) { root_pid_ = root_pid; }

void snapshot_mgr::Tick() {}

void snapshot_mgr::Stop() { root_pid_ = 0; }
