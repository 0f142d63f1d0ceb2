// reder::bridge::PageBridge — the JSON command channel between the module and its page.
// Main thread only.
//
// This is the frame the orchestrator and the views call; the page protocol (hello, services,
// broadcasts, heartbeat) fills it in. Until then no page text is consumed, so every page message
// reaches the host as "nimbo-page-message".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/view_context.h"

namespace reder::bridge {

class PageBridge {
public:
    // true when the text was a page-protocol command and has been handled.
    bool HandlePageMessage(const ViewContext &ctx, std::string_view text);
    // Sends the heartbeat when due.
    void Tick(const ViewContext &ctx, uint64_t now_ms);
    void MarkPageLost();
    void Reset();
    // Service names registered more than once (later registration won).
    const std::vector<std::string> &ReplacedServices() const { return replaced_services_; }

    bool page_ready() const { return page_ready_; }
    uint64_t page_messages() const { return page_messages_; }
    uint64_t heartbeat_seq() const { return heartbeat_seq_; }

private:
    bool page_ready_ = false;
    uint64_t page_messages_ = 0;
    uint64_t heartbeat_seq_ = 0;
    std::vector<std::string> replaced_services_;
};

}  // namespace reder::bridge
