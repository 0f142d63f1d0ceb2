/*
 * Builds page-protocol texts and plays the page of one view: send hands a text to the module
 * through a sender, and collect reads the sim host's record of posts to that view and decodes each
 * one with JsonCpp. A driver counts the posts it has already read and remembers the host's clear
 * count, so each collect returns only new posts and starts again from zero once the host's records
 * are cleared. exchange keeps posts made before a send apart from those made after it.
 */
#include "page_driver.h"

#include <utility>

namespace nimbo::sim {
namespace {

// Escapes s as a JSON string literal, quotes included, so a command or request id that holds
// quotes or backslashes stays valid inside the built text.
std::string quoted(std::string_view s) { return Json::valueToQuotedString(std::string(s).c_str()); }

// Appends the request_id member to an object head that is not yet closed; callers add their own
// fields and the closing brace. For id "r1", page_ready gives
// {"type":"nimbo-page-ready","request_id":"r1"}.
std::string with_request_id(std::string head, std::string_view request_id) {
    if (!request_id.empty()) head += ",\"request_id\":" + quoted(request_id);
    return head;
}

}  // namespace

std::string page_text::type() const { return str("type"); }
std::string page_text::command() const { return str("command"); }

// Unparsed texts and members that are missing or not strings all give an empty string, so this
// result cannot tell them apart; has reports presence.
std::string page_text::str(const char *key) const {
    if (!parsed) return {};
    const Json::Value &v = json[key];
    return v.isString() ? v.asString() : std::string();
}

// A string member such as "5" gives 0, the same as a missing member.
int64_t page_text::num(const char *key) const {
    if (!parsed) return 0;
    const Json::Value &v = json[key];
    return v.isInt64() ? v.asInt64() : 0;
}

bool page_text::has(const char *key) const { return parsed && json.isMember(key); }

page_driver::page_driver(sim_host &host, module_driver &mod, int view_id)
    : host_(host), send_([&mod, view_id](const std::string &t) { mod.page_message(view_id, t); }), view_id_(view_id) {
    // Starting from the posts already recorded means the first collect skips whatever reached this
    // view before the driver existed.
    seen_clears_ = host_.clears();
    seen_ = host_.page_posts_to(view_id_).size();
}

page_driver::page_driver(sim_host &host, sender send, int view_id)
    : host_(host), send_(std::move(send)), view_id_(view_id) {
    seen_clears_ = host_.clears();
    seen_ = host_.page_posts_to(view_id_).size();
}

void page_driver::send(const std::string &text) { send_(text); }

std::vector<page_text> page_driver::collect() {
    if (host_.clears() != seen_clears_) {  // the host's records were cleared: all posts are new
        seen_clears_ = host_.clears();
        seen_ = 0;
    }
    std::vector<page_text> out;
    // seen_ counts only this view's posts, which matches how page_posts_to applies its skip.
    for (auto &raw : host_.page_posts_to(view_id_, seen_)) out.push_back(decode(raw));
    seen_ += out.size();
    return out;
}

std::vector<page_text> page_driver::exchange(const std::string &text) {
    // Drains what was already waiting into earlier_ first, so the returned list holds only what
    // collect finds after send returns.
    for (auto &t : collect()) earlier_.push_back(std::move(t));
    send(text);
    return collect();
}

std::vector<page_text> page_driver::take_earlier() { return std::exchange(earlier_, {}); }

page_text page_driver::decode(const std::string &raw) {
    page_text t;
    t.raw = raw;
    Json::CharReaderBuilder b;
    b["collectComments"] = false;
    // strictRoot rejects a bare value at the root and rejectDupKeys fails a text that repeats a
    // member name; in either case parsed stays false and json stays null, and the isObject check
    // turns away an array root too.
    b["strictRoot"] = true;
    b["rejectDupKeys"] = true;
    Json::Value v;
    std::string err;
    std::unique_ptr<Json::CharReader> reader(b.newCharReader());
    if (reader->parse(raw.data(), raw.data() + raw.size(), &v, &err) && v.isObject()) {
        t.parsed = true;
        t.json = std::move(v);
    }
    return t;
}

std::string page_driver::page_ready(std::string_view request_id) {
    return with_request_id("{\"type\":\"nimbo-page-ready\"", request_id) + "}";
}

std::string page_driver::service(std::string_view cmd, std::string_view body, std::string_view request_id) {
    // body is spliced in unchecked, so an invalid body makes the whole text invalid JSON.
    return with_request_id("{\"type\":\"nimbo-service\"", request_id) + ",\"cmd\":" + quoted(cmd) +
           ",\"body\":" + std::string(body) + "}";
}

std::string page_driver::broadcast(std::string_view cmd, std::string_view body, std::string_view request_id) {
    return with_request_id("{\"type\":\"nimbo-broadcast\"", request_id) + ",\"cmd\":" + quoted(cmd) +
           ",\"body\":" + std::string(body) + "}";
}

std::string page_driver::ping(int64_t page_ms, std::string_view request_id) {
    return with_request_id("{\"type\":\"nimbo-ping\"", request_id) + ",\"page_ms\":" + std::to_string(page_ms) + "}";
}

}  // namespace nimbo::sim
