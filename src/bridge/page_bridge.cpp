#include "bridge/page_bridge.h"

namespace reder::bridge {

bool PageBridge::HandlePageMessage(const ViewContext &, std::string_view) { return false; }

void PageBridge::Tick(const ViewContext &, uint64_t) {}

void PageBridge::MarkPageLost() { page_ready_ = false; }

void PageBridge::Reset() {
    page_ready_ = false;
    page_messages_ = 0;
    heartbeat_seq_ = 0;
    replaced_services_.clear();
}

}  // namespace reder::bridge
