// The page side of the page channel, for tests and the demo: sends page texts to the module (or
// to anything that takes a page text), collects what the module posted to the page of one view
// through the sim host, and decodes it.
//
// Threads: the thread that drives the module.
#pragma once

#include <json/json.h>

#include <memory>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim_host.h"

namespace nimbo::sim {

// One text the module posted to the page, decoded with JsonCpp.
struct page_text {
    std::string raw;
    bool parsed = false;  // raw is a JSON object
    Json::Value json;     // the object (null when not parsed)

    std::string type() const;     // "type" member, "" when absent
    std::string command() const;  // "command" member of a reply, "" when absent
    std::string str(const char *key) const;
    int64_t num(const char *key) const;  // integer member, 0 when absent or not an integer
    bool has(const char *key) const;
};

class page_driver {
public:
    using sender = std::function<void(const std::string &text)>;

    // The page of `view_id` in a module loaded by `mod`.
    page_driver(sim_host &host, module_driver &mod, int view_id);
    // Any receiver of page texts (a bridge in a unit test, for example).
    page_driver(sim_host &host, sender send, int view_id);

    // Sends one page text.
    void send(const std::string &text);
    // The texts posted to this view's page since the last collect, decoded, in order.
    std::vector<page_text> collect();
    // Sends one page text and returns what was posted in response. Texts posted before it and not
    // yet collected (heartbeats, module broadcasts) are kept for take_earlier, not returned here.
    std::vector<page_text> exchange(const std::string &text);
    // The texts that exchanges found posted before them and uncollected, in order; emptied.
    std::vector<page_text> take_earlier();

    static page_text decode(const std::string &raw);

    // Page texts of the protocol, built the way a page builds them (an empty request_id is left
    // out; `body` is raw JSON).
    static std::string page_ready(std::string_view request_id = "");
    static std::string service(std::string_view cmd, std::string_view body, std::string_view request_id = "");
    static std::string broadcast(std::string_view cmd, std::string_view body, std::string_view request_id = "");
    static std::string ping(int64_t page_ms, std::string_view request_id = "");

private:
    sim_host &host_;
    sender send_;
    int view_id_;
    size_t seen_ = 0;         // posts to this view already collected
    std::vector<page_text> earlier_;  // posts an exchange found waiting, for take_earlier
    uint64_t seen_clears_ = 0;  // the host's clear count when seen_ was counted
};

}  // namespace nimbo::sim
