/*
 * Runs a loopback HTTP server that takes QoS reports. The handler for each POST splits the
 * multipart body and reads the "mqos" field as "mqos=" followed by a JSON object. A pre-routing
 * hook moves the Content-Type aside so the body reaches the handler as raw bytes. The handler
 * counts each arrival, may hold its answer on the condition variable while a stall lasts, then
 * picks a status and stores the record. The test waits watch that same condition variable; start
 * and listen_again bind through listen_on, and stop and refuse both end in shut_server.
 */
#include "qos_collector.h"

#include <httplib.h>

#include <chrono>

namespace nimbo::sim {
namespace {

// The Content-Type header the stand-in moves aside so that the server keeps the raw body.
constexpr const char *kOriginalType = "X-Original-Content-Type";

// Takes the text after "boundary=" up to the next ';' and strips one pair of surrounding quotes,
// so 'multipart/form-data; boundary="xY"; a=b' gives xY. It returns empty when there is no
// boundary, and parse_multipart then rejects the body.
std::string boundary_of(const std::string &content_type) {
    const std::string key = "boundary=";
    const auto pos = content_type.find(key);
    if (pos == std::string::npos) return {};
    std::string b = content_type.substr(pos + key.size());
    const auto semi = b.find(';');
    if (semi != std::string::npos) b.resize(semi);
    if (b.size() >= 2 && b.front() == '"' && b.back() == '"') b = b.substr(1, b.size() - 2);
    return b;
}

// Returns the first name="..." value in a part's headers. It returns empty when the name is absent
// or has no closing quote, which makes parse_multipart fail.
std::string field_name(const std::string &headers) {
    // Content-Disposition: form-data; name="mqos"
    const std::string key = "name=\"";
    const auto pos = headers.find(key);
    if (pos == std::string::npos) return {};
    const auto end = headers.find('"', pos + key.size());
    if (end == std::string::npos) return {};
    return headers.substr(pos + key.size(), end - pos - key.size());
}

// The null fallback is static so a reference to it can be returned; a report that is not an
// object, or whose QosList is empty or not an array, leads the accessors below to an empty result.
const Json::Value &comm_of(const Json::Value &report) {
    static const Json::Value null;
    if (!report.isObject()) return null;
    const Json::Value &list = report["Body"]["QOSRep"]["QosList"];
    if (!list.isArray() || list.empty()) return null;
    return list[0]["AppendDesc"]["Comm"];
}

}  // namespace

int qos_received::qos_id() const {
    if (!report.isObject()) return 0;
    const Json::Value &list = report["Body"]["QOSRep"]["QosList"];
    // Gives 0 unless QosList[0].QosID is present and an int.
    return list.isArray() && !list.empty() && list[0]["QosID"].isInt() ? list[0]["QosID"].asInt() : 0;
}

std::vector<int> qos_received::ints() const {
    std::vector<int> out;
    const Json::Value &l = comm_of(report)["IntList"];
    if (l.isArray())
        for (const auto &v : l) out.push_back(v.isInt() ? v.asInt() : 0);
    return out;
}

int qos_received::kind() const {
    const auto v = ints();
    // With an IntList of five or more values this is the fifth; a shorter list gives 0.
    return v.size() > 4 ? v[4] : 0;
}

std::vector<int> qos_received::event_ints() const {
    const auto v = ints();
    // For an IntList of 8 values this returns the last 2; 6 or fewer gives an empty vector.
    return v.size() > 6 ? std::vector<int>(v.begin() + 6, v.end()) : std::vector<int>{};
}

std::vector<std::string> qos_received::strs() const {
    std::vector<std::string> out;
    const Json::Value &l = comm_of(report)["StrList"];
    if (l.isArray())
        for (const auto &v : l) out.push_back(v.isString() ? v.asString() : std::string());
    return out;
}

// Worked case: with boundary b and body "--b\r\n" + 'Content-Disposition: form-data; name="mqos"'
// + "\r\n\r\nmqos={}\r\n--b--\r\n", the only field is mqos, holding "mqos={}". A repeated name
// keeps the later content.
bool qos_collector::parse_multipart(const std::string &body, const std::string &boundary,
                                    std::map<std::string, std::string> &fields) {
    // On failure, the parts read before the error remain in fields.
    fields.clear();
    if (boundary.empty()) return false;
    const std::string open = "--" + boundary + "\r\n";
    const std::string delim = "\r\n--" + boundary;
    if (body.compare(0, open.size(), open) != 0) return false;
    size_t pos = open.size();
    for (;;) {
        const size_t head_end = body.find("\r\n\r\n", pos);
        if (head_end == std::string::npos) return false;
        const std::string headers = body.substr(pos, head_end - pos);
        const size_t content_start = head_end + 4;
        const size_t next = body.find(delim, content_start);
        if (next == std::string::npos) return false;
        const std::string name = field_name(headers);
        if (name.empty()) return false;
        fields[name] = body.substr(content_start, next - content_start);
        pos = next + delim.size();
        // The closing "--\r\n" must end the body exactly; any trailing bytes fall through to the
        // next check and fail.
        if (body.compare(pos, 4, "--\r\n") == 0 && pos + 4 == body.size()) return true;  // closing delimiter
        if (body.compare(pos, 2, "\r\n") != 0) return false;
        pos += 2;
    }
}

qos_collector::qos_collector() = default;

qos_collector::~qos_collector() { stop(); }

std::string qos_collector::address() const { return "127.0.0.1:" + std::to_string(port_); }

bool qos_collector::start(uint16_t port) {
    {
        std::lock_guard lk(mu_);
        // Resets stopping_ so that a stall after an earlier stop waits again.
        stopping_ = false;
    }
    return listen_on(port);
}

bool qos_collector::listen_on(uint16_t port) {
    auto srv = std::make_unique<httplib::Server>();
    // Multipart bodies would be taken apart by the server and lost as bytes; the original type is
    // moved to another header before the body is read, so the handler sees the body as it came.
    srv->set_pre_routing_handler([](const httplib::Request &req, httplib::Response &) {
        auto &r = const_cast<httplib::Request &>(req);  // the server's own, non-const request object
        const std::string type = r.get_header_value("Content-Type");
        r.headers.erase("Content-Type");
        r.headers.emplace(kOriginalType, type);
        r.headers.emplace("Content-Type", "application/octet-stream");
        // Unhandled lets routing go on to the POST handler with the rewritten headers.
        return httplib::Server::HandlerResponse::Unhandled;
    });
    srv->Post(R"(/.*)", [this](const httplib::Request &req, httplib::Response &res) {
        qos_received r;
        r.path = req.path;
        r.content_type = req.get_header_value(kOriginalType);
        r.user_agent = req.get_header_value("User-Agent");
        r.raw_body = req.body;
        // ok is true only for a multipart/form-data type with a well-formed body; any other
        // request is still recorded and answered 400.
        bool ok = r.content_type.rfind("multipart/form-data", 0) == 0 &&
                  parse_multipart(r.raw_body, boundary_of(r.content_type), r.fields);
        if (ok) {
            // operator[] inserts an empty "mqos" entry when the field is missing, so payload is
            // empty and parsed stays false.
            r.payload = r.fields["mqos"];
            const std::string prefix = "mqos=";
            if (r.payload.compare(0, prefix.size(), prefix) == 0) {
                Json::CharReaderBuilder b;
                std::string errs;
                std::unique_ptr<Json::CharReader> reader(b.newCharReader());
                const char *begin = r.payload.data() + prefix.size();
                r.parsed = reader->parse(begin, r.payload.data() + r.payload.size(), &r.report, &errs) &&
                           r.report.isObject();
            }
        }
        int status;
        {
            std::unique_lock lk(mu_);
            // The arrival is counted and announced before any stall, so wait_for_arrivals also
            // sees requests that are still held.
            ++arrivals_;
            changed_.notify_all();
            // wait_for releases mu_ while it waits, and the wait ends on stop, on stall_ms_
            // dropping to 0, or on timeout.
            if (stall_ms_ > 0)
                changed_.wait_for(lk, std::chrono::milliseconds(stall_ms_),
                                  [this] { return stopping_ || stall_ms_ == 0; });
            // The status is read after the stall, so a change of answer made during the wait
            // applies to this request.
            status = ok ? answer_status_ : 400;
            r.answered = status;
            reports_.push_back(std::move(r));
        }
        changed_.notify_all();
        res.status = status;
        res.set_content(status == 200 ? "ok" : "error", "text/plain");
    });
    int bound;
    if (port == 0) {
        // With port 0 the system picks a port; any result of 0 or below counts as a failed bind.
        bound = srv->bind_to_any_port("127.0.0.1");
    } else {
        bound = srv->bind_to_port("127.0.0.1", port) ? port : -1;
    }
    if (bound <= 0) return false;
    port_ = static_cast<uint16_t>(bound);
    httplib::Server *raw = srv.get();
    server_ = std::move(srv);
    // The thread uses the raw pointer while server_ keeps ownership; shut_server joins the thread
    // before it resets server_.
    listener_ = std::thread([raw] { raw->listen_after_bind(); });
    // A stop before the listener runs would be lost (the server ignores it), so wait for it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!raw->is_running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return raw->is_running();
}

// The order is stop, join, reset, so the server outlives its listener thread.
void qos_collector::shut_server() {
    if (server_) server_->stop();
    if (listener_.joinable()) listener_.join();
    server_.reset();
}

void qos_collector::stop() {
    {
        std::lock_guard lk(mu_);
        stopping_ = true;
    }
    changed_.notify_all();
    shut_server();
}

void qos_collector::answer_ok() {
    {
        std::lock_guard lk(mu_);
        answer_status_ = 200;
        stall_ms_ = 0;
    }
    changed_.notify_all();  // releases answers held by a stall
}

void qos_collector::answer_500() {
    std::lock_guard lk(mu_);
    answer_status_ = 500;
    stall_ms_ = 0;
}

void qos_collector::stall(uint32_t ms) {
    std::lock_guard lk(mu_);
    answer_status_ = 200;
    stall_ms_ = ms;
}

void qos_collector::refuse() { shut_server(); }

// Needs an earlier successful bind; it rebinds the same port and returns false if that port has
// been taken since.
bool qos_collector::listen_again() { return port_ != 0 && listen_on(port_); }

std::vector<qos_received> qos_collector::reports() const {
    std::lock_guard lk(mu_);
    return reports_;
}

size_t qos_collector::count() const {
    std::lock_guard lk(mu_);
    return reports_.size();
}

bool qos_collector::wait_for(size_t n, uint32_t timeout_ms) const {
    std::unique_lock lk(mu_);
    // Counts only stored reports, which lag arrivals while a stall holds answers.
    return changed_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return reports_.size() >= n; });
}

bool qos_collector::wait_for_arrivals(size_t n, uint32_t timeout_ms) const {
    std::unique_lock lk(mu_);
    return changed_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return arrivals_ >= n; });
}

// A request still held by a stall is appended after this clear.
void qos_collector::clear() {
    std::lock_guard lk(mu_);
    reports_.clear();
    arrivals_ = 0;
}

uint16_t collector_port(const std::string &text) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) return 0;
    return static_cast<uint16_t>(std::atoi(text.c_str() + colon + 1));
}

}  // namespace nimbo::sim
