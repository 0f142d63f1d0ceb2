/*
 * PageBridge dispatches JSON texts from the page by their top-level "type" to handlers that answer
 * with texts built by out_text and posted through the host's post_page_message slot. Top-level
 * members come from one ReadJsonMembers walk; per-command fields use the loose FindJsonValue
 * lookup. Services and listeners are held by shared pointers, so a running one survives
 * re-registration or Reset. Module broadcasts made before the page reports ready are queued and
 * flushed after the hello. Tick sends heartbeats at the configured interval.
 */
#include "bridge/page_bridge.h"

#include <charconv>
#include <exception>
#include <limits>

#include "bridge/json_scan.h"
#include "base/host_slots.h"
#include "base/main_thread_check.h"
#include "base/log.h"

namespace reder::bridge {
namespace {

// Sent as the body whenever the real one is absent, empty or not an object.
constexpr std::string_view kEmptyBody = "{}";

// One outgoing text: a fixed head, then `,"key":value` pairs in call order, then the closing
// brace(s).
class out_text {
public:
    // The head is appended verbatim and must already open an object holding at least one member:
    // first_ starts false, so the first pair gets a leading comma.
    explicit out_text(std::string_view head) {
        s_.reserve(192);
        s_.append(head);
    }
    // The request_id pair, only when the request carried a non-empty one.
    out_text &request_id(std::string_view id) {
        // An empty id omits the pair entirely, rather than sending an empty string.
        if (!id.empty()) str("request_id", id);
        return *this;
    }
    template <typename Int>
    out_text &num(std::string_view key, Int v) {
        this->key(key);
        char buf[24];
        // 24 bytes hold any 64-bit integer in decimal (at most 20 digits plus a sign).
        const auto r = std::to_chars(buf, buf + sizeof buf, v);
        s_.append(buf, r.ptr);
        return *this;
    }
    // Flags go out as 1 or 0, not as JSON true or false.
    out_text &flag(std::string_view key, bool v) { return num(key, v ? 1 : 0); }
    out_text &str(std::string_view key, std::string_view v) {
        this->key(key);
        s_ += '"';
        AppendEscapedJsonString(s_, v);
        s_ += '"';
        return *this;
    }
    out_text &raw(std::string_view key, std::string_view v) {
        this->key(key);
        // The value is inserted unchecked; callers pass either kEmptyBody or a body text.
        s_.append(v);
        return *this;
    }
    // Opens a nested object: `,"key":{` — the first member then goes without a comma.
    out_text &open(std::string_view key) {
        this->key(key);
        s_ += '{';
        first_ = true;
        return *this;
    }
    out_text &close() {
        s_ += '}';
        // Setting first_ to false gives the next outer pair a comma. In the hello, open("caps"),
        // the flags, then close() twice produce ,"caps":{...}} and finish the outer object.
        first_ = false;
        return *this;
    }
    const std::string &text() const { return s_; }

private:
    void key(std::string_view k) {
        if (!first_) s_ += ',';
        first_ = false;
        s_ += '"';
        // Key bytes are not escaped; every caller passes a fixed literal.
        s_.append(k);
        s_ += "\":";
    }
    std::string s_;
    bool first_ = false;
};

// The top-level members the bridge reads, found in one walk over the text.
enum member : size_t { kType, kRequestId, kCmd, kBody, kMemberCount };
// Indexed by the member enum, so the order must match it.
constexpr std::string_view kMemberKeys[kMemberCount] = {"type", "request_id", "cmd", "body"};

}  // namespace

struct PageBridge::request {
    std::string_view text;         // the whole page text
    std::string_view type;         // decoded top-level "type"
    std::string_view request_id;   // decoded top-level "request_id"; empty when absent
    std::optional<std::string_view> raw[kMemberCount];
    // type and request_id may point into these strings, so a request is used in place and never
    // copied.
    std::string type_storage, id_storage;  // decoded texts that held escapes

    // The top-level string "cmd", decoded; empty when absent, not a string or undecodable.
    std::string_view cmd(std::string &storage) const {
        if (!raw[kCmd]) return {};
        // A missing, non-string or undecodable cmd comes out empty, which callers treat as
        // missing.
        return DecodeJsonStringView(*raw[kCmd], storage).value_or(std::string_view());
    }
    // The body of a service call or a page broadcast: the raw value of "body" when it is an
    // object, else {}.
    std::string_view body() const {
        const auto &b = raw[kBody];
        // Only the first byte is checked: a value starting with '{' is passed on as it is.
        if (b && !b->empty() && b->front() == '{') return *b;
        return kEmptyBody;
    }
};

bool PageBridge::HandlePageMessage(const ViewContext &ctx, std::string_view text) {
    NIMBO_ASSERT_MAIN_THREAD();
    // Every text is counted, including those rejected below.
    ++page_messages_;
    request r;
    r.text = text;
    ReadJsonMembers(text, kMemberKeys, r.raw);
    if (!r.raw[kType]) return false;
    const auto type_view = DecodeJsonStringView(*r.raw[kType], r.type_storage);
    // Without a decodable "type" starting with "nimbo-", the text is not handled and gets no
    // reply. An unknown nimbo- type is answered with an error and counts as handled.
    if (!type_view || !type_view->starts_with("nimbo-")) return false;
    r.type = *type_view;
    // An undecodable request_id becomes empty, so replies omit it.
    if (r.raw[kRequestId]) r.request_id = DecodeJsonStringView(*r.raw[kRequestId], r.id_storage).value_or(std::string_view());

    const std::string_view type = r.type;
    if (type == "nimbo-service") {
        OnService(ctx, r);
    } else if (type == "nimbo-broadcast") {
        OnPageBroadcast(ctx, r);
    } else if (type == "nimbo-page-ready") {
        OnPageReady(ctx, r);
    } else if (type == "nimbo-ping") {
        OnPing(ctx, r);
    } else if (type == "nimbo-echo") {
        OnEcho(ctx, r);
    } else if (type == "nimbo-query") {
        OnQuery(ctx, r);
    } else if (type == "nimbo-heartbeat-config") {
        OnHeartbeatConfig(ctx, r);
    } else {
        SendError(ctx, r, "unknown-command", type);
    }
    return true;
}

void PageBridge::OnPageReady(const ViewContext &ctx, const request &r) {
    page_ready_ = true;
    // Zero makes the next Tick send a heartbeat at once.
    next_heartbeat_ms_ = 0;
    // The hello is the one text whose first key (protocol) precedes the request_id.
    out_text hello("{\"type\":\"nimbo-hello\",\"protocol\":2");
    // The caps flags tell the page which optional host slots exist.
    hello.request_id(r.request_id)
        .num("module_id", ctx.module_id)
        .num("view_id", ctx.view_id)
        .num("width", ctx.width)
        .num("height", ctx.height)
        .flag("heartbeat_enabled", heartbeat_enabled_)
        .num("heartbeat_ms", heartbeat_ms_)
        .open("caps")
        .flag("input_exclusive", NIMBO_HOST_SLOT(ctx.host, set_view_input_exclusive) != nullptr)
        .flag("hit_test", NIMBO_HOST_SLOT(ctx.host, set_view_hit_test) != nullptr)
        .flag("surface_size", NIMBO_HOST_SLOT(ctx.host, get_surface_size) != nullptr)
        .close()
        .close();
    Send(ctx, hello.text());
    // Flush in queue order; the queue is taken first so that nothing sent here can disturb it.
    auto queued = std::move(pending_);
    // The moved-from vector's state is unspecified, so it is cleared to be empty for later
    // queuing.
    pending_.clear();
    for (const auto &[cmd, body] : queued) SendModuleBroadcast(ctx, cmd, body);
}

void PageBridge::OnService(const ViewContext &ctx, const request &r) {
    std::string cmd_storage;
    const std::string_view cmd = r.cmd(cmd_storage);
    // cmd is empty when it is absent, not a string, undecodable, or "" itself.
    if (cmd.empty()) {
        SendError(ctx, r, "missing-cmd", "service needs a string field: cmd");
        return;
    }
    const std::string_view body = r.body();
    const auto it = services_.find(cmd);
    if (it == services_.end()) {
        SendError(ctx, r, "unknown-service", cmd);
        return;
    }
    const handler_ptr handler = it->second;  // alive even if the handler re-registers or resets
    // The shutdown counter is taken before the call and compared after it, to detect a host
    // shutdown inside the handler.
    const uint64_t session = nimbo::host::shutdown_count();
    std::string out;
    bool ok = false;
    std::string thrown;
    try {
        ok = (*handler)(body, out);
    } catch (const std::exception &e) {
        thrown = e.what();
    } catch (...) {
        thrown = "(not a std::exception)";
    }
    // The host shut the module down inside the service (exit_overlay): its table, which `ctx`
    // points to, may be gone. Nothing is answered and nothing logged.
    if (nimbo::host::shutdown_count() != session) return;
    // A throwing handler leaves ok false, so it is both logged and answered as service-failed.
    if (!thrown.empty()) NLOG_ERROR("[PageBridge] service {} threw: {}", cmd, nimbo::diag::EscapeLogText(thrown));
    if (!ok) {
        SendError(ctx, r, "service-failed", cmd);
        return;
    }
    out_text reply("{\"type\":\"nimbo-reply\",\"command\":\"service\",\"ok\":1");
    // The handler's output is inserted raw as the body; empty output becomes {}.
    reply.request_id(r.request_id).str("cmd", cmd).raw("body", out.empty() ? kEmptyBody : out).close();
    Send(ctx, reply.text());
}

void PageBridge::OnPageBroadcast(const ViewContext &ctx, const request &r) {
    std::string cmd_storage;
    const std::string_view cmd = r.cmd(cmd_storage);
    if (cmd.empty()) {
        SendError(ctx, r, "missing-cmd", "broadcast needs a string field: cmd");
        return;
    }
    const std::string_view body = r.body();
    // A copy of the list: listeners may add listeners or reset the bridge while they run.
    std::vector<listener_ptr> called;
    // An unknown cmd is not an error here: no listener is called, and the reply reports 0.
    if (const auto it = listeners_.find(cmd); it != listeners_.end()) called = it->second;
    const uint64_t session = nimbo::host::shutdown_count();
    for (const auto &listener : called) {
        std::string thrown;
        try {
            (*listener)(body);
        } catch (const std::exception &e) {
            thrown = e.what();
        } catch (...) {
            thrown = "(not a std::exception)";
        }
        // Shut down by the host inside the listener: nothing more is called, answered or logged.
        if (nimbo::host::shutdown_count() != session) return;
        if (!thrown.empty()) NLOG_ERROR("[PageBridge] listener of {} threw: {}", cmd, nimbo::diag::EscapeLogText(thrown));
    }
    // A broadcast without a request_id is fire-and-forget.
    if (r.request_id.empty()) return;
    out_text reply("{\"type\":\"nimbo-reply\",\"command\":\"broadcast\",\"ok\":1");
    // Counts every listener called, those that threw included.
    reply.request_id(r.request_id).str("cmd", cmd).num("listeners", called.size()).close();
    Send(ctx, reply.text());
}

void PageBridge::OnPing(const ViewContext &ctx, const request &r) {
    // page_ms may sit anywhere in the text; absent or non-numeric gives 0.
    const int64_t page_ms = ReadPageMs(r.text, FindJsonValue(r.text, "page_ms"));
    out_text reply("{\"type\":\"nimbo-reply\",\"command\":\"ping\",\"ok\":1");
    reply.request_id(r.request_id).num("page_ms", page_ms).num("module_ms", nimbo::host::host_now_ms(ctx.host)).close();
    Send(ctx, reply.text());
}

void PageBridge::OnEcho(const ViewContext &ctx, const request &r) {
    std::string decoded;
    const auto pos = FindJsonValue(r.text, "text");
    if (!pos || !DecodeJsonString(r.text, *pos, decoded)) {
        SendError(ctx, r, "missing-text", "echo needs a string field: text");
        return;
    }
    out_text reply("{\"type\":\"nimbo-reply\",\"command\":\"echo\",\"ok\":1");
    reply.request_id(r.request_id).str("text", decoded).num("bytes", decoded.size()).close();
    Send(ctx, reply.text());
}

void PageBridge::OnQuery(const ViewContext &ctx, const request &r) {
    int sw = 0, sh = 0;
    bool surface_ok = false;
    if (auto fn = NIMBO_HOST_SLOT(ctx.host, get_surface_size)) surface_ok = fn(ctx.host->context, &sw, &sh) != 0;
    // A failed call could have written partial values, so both are zeroed.
    if (!surface_ok) sw = sh = 0;
    out_text reply("{\"type\":\"nimbo-reply\",\"command\":\"query\",\"ok\":1");
    reply.request_id(r.request_id)
        .num("module_id", ctx.module_id)
        .num("view_id", ctx.view_id)
        .num("width", ctx.width)
        .num("height", ctx.height)
        .flag("ready", ctx.ready)
        .num("ticks", ctx.ticks)
        .flag("surface_ok", surface_ok)
        .num("surface_width", sw)
        .num("surface_height", sh)
        .num("page_messages", page_messages_)
        .flag("heartbeat_enabled", heartbeat_enabled_)
        .num("heartbeat_ms", heartbeat_ms_)
        .num("heartbeat_seq", heartbeat_seq_)
        .num("services", services_.size())
        .num("module_ms", nimbo::host::host_now_ms(ctx.host))
        .close();
    Send(ctx, reply.text());
}

void PageBridge::OnHeartbeatConfig(const ViewContext &ctx, const request &r) {
    // Absent or unreadable fields keep the current setting. interval_ms 50 is clamped to 100, and
    // 0 becomes 1000.
    if (auto enabled = ReadEnabledFlag(r.text, FindJsonValue(r.text, "enabled"))) heartbeat_enabled_ = *enabled;
    if (auto interval = ReadIntervalMs(r.text, FindJsonValue(r.text, "interval_ms"))) heartbeat_ms_ = *interval;
    // Zeroing the next due time applies the new setting on the next Tick.
    next_heartbeat_ms_ = 0;
    out_text reply("{\"type\":\"nimbo-reply\",\"command\":\"heartbeat-config\",\"ok\":1");
    reply.request_id(r.request_id).flag("heartbeat_enabled", heartbeat_enabled_).num("heartbeat_ms", heartbeat_ms_).close();
    Send(ctx, reply.text());
}

void PageBridge::SendError(const ViewContext &ctx, const request &r, std::string_view code, std::string_view detail) {
    out_text err("{\"type\":\"nimbo-error\",\"ok\":0");
    err.request_id(r.request_id).str("code", code).str("detail", detail).close();
    Send(ctx, err.text());
}

void PageBridge::SendModuleBroadcast(const ViewContext &ctx, std::string_view cmd, std::string_view body) {
    out_text msg("{\"type\":\"nimbo-broadcast\"");
    // Works before page-ready as well; Broadcast queues instead of calling this until then.
    msg.str("cmd", cmd).raw("body", body.empty() ? kEmptyBody : body).close();
    Send(ctx, msg.text());
}

void PageBridge::Broadcast(const ViewContext &ctx, std::string_view cmd, std::string_view body) {
    NIMBO_ASSERT_MAIN_THREAD();
    // Empty commands are dropped, both when queued and when sent directly.
    if (cmd.empty()) return;
    if (page_ready_) {
        SendModuleBroadcast(ctx, cmd, body);
        return;
    }
    for (auto &entry : pending_) {
        if (entry.first == cmd) {
            // The queue keeps one entry per cmd, holding its latest body.
            entry.second.assign(body);  // replaced in place, the position stays
            return;
        }
    }
    // When full, the oldest entry is dropped to make room.
    if (pending_.size() >= kMaxPending) pending_.erase(pending_.begin());
    pending_.emplace_back(std::string(cmd), std::string(body));
}

void PageBridge::Tick(const ViewContext &ctx, uint64_t now_ms) {
    NIMBO_ASSERT_MAIN_THREAD();
    // Heartbeats need a ready page, the setting on, and a positive view_id.
    if (!page_ready_ || !heartbeat_enabled_ || ctx.view_id <= 0) return;
    // A due time of 0 means due now.
    if (next_heartbeat_ms_ != 0 && now_ms < next_heartbeat_ms_) return;
    // Saturating addition: near the top of the range the next due time sticks at the maximum, so
    // no further heartbeat is sent.
    next_heartbeat_ms_ = now_ms > std::numeric_limits<uint64_t>::max() - heartbeat_ms_
                             ? std::numeric_limits<uint64_t>::max()
                             : now_ms + heartbeat_ms_;
    ++heartbeat_seq_;
    out_text hb("{\"type\":\"nimbo-heartbeat\"");
    hb.num("seq", heartbeat_seq_).num("module_ms", now_ms).num("width", ctx.width).num("height", ctx.height).close();
    Send(ctx, hb.text());
}

void PageBridge::RegisterService(std::string_view name, ServiceHandler handler) {
    NIMBO_ASSERT_MAIN_THREAD();
    // An empty name or an empty handler is ignored.
    if (name.empty() || !handler) return;
    auto h = std::make_shared<const ServiceHandler>(std::move(handler));
    if (auto it = services_.find(name); it != services_.end()) {
        // The name is recorded; a call already running keeps the old handler alive through its own
        // shared pointer.
        replaced_services_.emplace_back(name);
        it->second = std::move(h);
        return;
    }
    services_.emplace(std::string(name), std::move(h));
}

void PageBridge::AddBroadcastListener(std::string_view cmd, BroadcastListener listener) {
    NIMBO_ASSERT_MAIN_THREAD();
    if (cmd.empty() || !listener) return;
    auto l = std::make_shared<const BroadcastListener>(std::move(listener));
    auto it = listeners_.find(cmd);
    // The list is created on the first listener; listeners are removed only by Reset.
    if (it == listeners_.end()) it = listeners_.emplace(std::string(cmd), std::vector<listener_ptr>{}).first;
    it->second.push_back(std::move(l));
}

void PageBridge::MarkPageLost() {
    NIMBO_ASSERT_MAIN_THREAD();
    // Services, listeners and queued broadcasts stay; the next page-ready sends a new hello and
    // flushes the queue.
    page_ready_ = false;
    next_heartbeat_ms_ = 0;
}

void PageBridge::Reset() {
    NIMBO_ASSERT_MAIN_THREAD();
    page_ready_ = false;
    heartbeat_enabled_ = true;
    heartbeat_ms_ = kDefaultHeartbeatMs;
    next_heartbeat_ms_ = 0;
    heartbeat_seq_ = 0;
    page_messages_ = 0;
    // Handlers still running hold their own shared pointers, so clearing these maps does not
    // destroy them mid-call.
    services_.clear();
    listeners_.clear();
    pending_.clear();
    replaced_services_.clear();
}

void PageBridge::Send(const ViewContext &ctx, const std::string &text) {
    // With no host or view, the text is dropped without notice.
    if (ctx.host == nullptr || ctx.view_id <= 0) return;
    // A host without the slot also drops the text.
    if (auto fn = NIMBO_HOST_SLOT(ctx.host, post_page_message)) fn(ctx.host->context, ctx.view_id, text.c_str());
}

}  // namespace reder::bridge
