// reder::bridge::PageBridge — the module's end of the JSON channel to the page shown in the
// module's browser view.
//
// The bridge answers a small command set itself ("nimbo-page-ready", "-ping", "-echo", "-query",
// "-heartbeat-config"), dispatches "nimbo-service" calls to registered service handlers, fans
// "nimbo-broadcast" texts out to listeners, pushes module broadcasts to the page (queued while the
// page is not ready) and sends the periodic heartbeat. Incoming texts are read with the scanner
// of json_scan.h; outgoing texts are built by concatenation in a fixed key order with booleans as
// 1 and 0, and go to the page through the host's post_page_message.
//
// Threads: main thread only (page messages, ticks, registrations and the views' broadcasts); work
// from other threads reaches the bridge through the main-thread task queue. No lock. Debug
// builds check the thread at every entry point (base/main_thread_check.h).
//
// Handlers and listeners may call back into the bridge (Broadcast, RegisterService, even Reset):
// the one being run is kept alive until it returns. Exceptions escaping a handler or a listener
// are caught here (the service then answers "service-failed"), so none crosses the host ABI.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/view_context.h"

namespace reder::bridge {

// A service handler gets the request body (a JSON object text) and an empty output text; it
// returns true on success, the output then holding the response body (a JSON object text) or
// staying empty (answered as {}).
using ServiceHandler = std::function<bool(std::string_view body, std::string &out)>;
// A broadcast listener gets the body text of a page broadcast.
using BroadcastListener = std::function<void(std::string_view body)>;

class PageBridge {
public:
    static constexpr size_t kMaxPending = 32;
    static constexpr uint64_t kDefaultHeartbeatMs = 1000;

    // Processes one page text. true when consumed (also when answered with an error); false when
    // the text is not an object with a top-level string "type" beginning with "nimbo-".
    bool HandlePageMessage(const ViewContext &ctx, std::string_view text);
    // Sends the heartbeat when due (page ready, heartbeat on, a view, time reached).
    void Tick(const ViewContext &ctx, uint64_t now_ms);

    // Adds or replaces the handler of a service; empty names or handlers are ignored.
    void RegisterService(std::string_view name, ServiceHandler handler);
    // Appends a listener for a page broadcast name; empty names or listeners are ignored.
    void AddBroadcastListener(std::string_view cmd, BroadcastListener listener);
    // Sends a module broadcast, or queues it while the page is not ready (one entry per cmd, at
    // most kMaxPending, the oldest dropped). The body is inserted raw; empty is sent as {}.
    void Broadcast(const ViewContext &ctx, std::string_view cmd, std::string_view body);

    // The page is gone (reload, invalidation, destruction): not ready, heartbeat due at once when
    // it comes back. Pending broadcasts and registrations stay.
    void MarkPageLost();
    // Every field back to its initial value; services, listeners, pending and the replaced list
    // emptied.
    void Reset();

    // Service names registered more than once, in the order the replacements happened.
    const std::vector<std::string> &ReplacedServices() const { return replaced_services_; }

    bool page_ready() const { return page_ready_; }
    bool heartbeat_enabled() const { return heartbeat_enabled_; }
    uint64_t heartbeat_ms() const { return heartbeat_ms_; }
    uint64_t next_heartbeat_ms() const { return next_heartbeat_ms_; }
    uint64_t heartbeat_seq() const { return heartbeat_seq_; }
    uint64_t page_messages() const { return page_messages_; }
    size_t service_count() const { return services_.size(); }
    bool has_service(std::string_view name) const { return services_.find(name) != services_.end(); }
    // Pending module broadcasts (cmd, body) in queue order.
    const std::vector<std::pair<std::string, std::string>> &pending() const { return pending_; }

private:
    struct request;  // one page command being answered

    void OnPageReady(const ViewContext &ctx, const request &r);
    void OnService(const ViewContext &ctx, const request &r);
    void OnPageBroadcast(const ViewContext &ctx, const request &r);
    void OnPing(const ViewContext &ctx, const request &r);
    void OnEcho(const ViewContext &ctx, const request &r);
    void OnQuery(const ViewContext &ctx, const request &r);
    void OnHeartbeatConfig(const ViewContext &ctx, const request &r);
    void SendError(const ViewContext &ctx, const request &r, std::string_view code, std::string_view detail);
    void SendModuleBroadcast(const ViewContext &ctx, std::string_view cmd, std::string_view body);
    static void Send(const ViewContext &ctx, const std::string &text);

    using handler_ptr = std::shared_ptr<const ServiceHandler>;
    using listener_ptr = std::shared_ptr<const BroadcastListener>;

    bool page_ready_ = false;
    bool heartbeat_enabled_ = true;
    uint64_t heartbeat_ms_ = kDefaultHeartbeatMs;  // within 100..60000 after a configuration
    uint64_t next_heartbeat_ms_ = 0;               // 0 = send at the next tick
    uint64_t heartbeat_seq_ = 0;
    uint64_t page_messages_ = 0;                   // counted before any parsing
    std::map<std::string, handler_ptr, std::less<>> services_;                 // byte-wise by name
    std::map<std::string, std::vector<listener_ptr>, std::less<>> listeners_;  // registration order
    std::vector<std::pair<std::string, std::string>> pending_;                 // at most kMaxPending
    std::vector<std::string> replaced_services_;
};

}  // namespace reder::bridge
