/*
 * Runs a loopback HTTP or HTTPS server whose routes answer configuration documents, per-account
 * settings reads and writes, a gray check and RTC information, all from maps filled by the setters
 * below and guarded by mu_. Each route handler first records the request, which wakes
 * wait_for_requests, then calls apply_fault. Only when apply_fault returns false does the handler
 * build its normal answer. The constructor registers every route, serve_page adds the page mount,
 * and start binds and runs the listener on thread_. stop releases stalled handlers before it stops
 * the server and joins that thread.
 */
#include "web_backend.h"

#include <httplib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>

namespace nimbo::sim {
namespace {

// Serializes to one line of JSON. FastWriter ends its output with a newline, which the loop
// strips, so the text can be embedded or compared as is.
std::string compact(const Json::Value &v) {
    Json::FastWriter w;
    std::string s = w.write(v);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

// Reads the account only from the request's "head" object: an unsigned number becomes its decimal
// text, a string is taken as is, and anything else, including a non-object body, gives "".
std::string account_of(const Json::Value &req) {
    if (!req.isObject() || !req["head"].isObject()) return {};
    const Json::Value &id = req["head"]["zep_id"];
    if (id.isUInt64()) return std::to_string(id.asUInt64());
    if (id.isString()) return id.asString();
    return {};
}

// The account of a request without a head: the "zep_id" of its login cookie.
std::string account_of(const Json::Value &req, const httplib::Request &http) {
    // The head's "zep_id" wins over the cookie. An empty head result falls through to the cookie.
    std::string account = account_of(req);
    if (!account.empty()) return account;
    const std::string cookie = http.get_header_value("Cookie");
    // Example: cookie "a=1; zep_id=42; b=2" puts "zep_id=" at 5 and the next ';' at 14, so the
    // value starts at 5+7=12 and is 14-5-7=2 characters long, giving "42". Without a following ';'
    // the value runs to the end of the header.
    const size_t at = cookie.find("zep_id=");
    if (at == std::string::npos) return {};
    const size_t end = cookie.find(';', at);
    return cookie.substr(at + 7, end == std::string::npos ? std::string::npos : end - at - 7);
}

}  // namespace

bool make_self_signed_cert(const std::string &dir, std::string &cert_path, std::string &key_path) {
    std::error_code ec;
    // A failure to create the folder is not reported here. It shows up as the openssl command
    // failing or the certificate file being absent.
    std::filesystem::create_directories(dir, ec);
    cert_path = dir + "/cert.pem";
    key_path = dir + "/key.pem";
    // Paths are wrapped in single quotes for the shell. All openssl output is discarded, so the
    // only signal is the exit status.
    const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1"
                            " -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                            key_path + "' -out '" + cert_path + "' >/dev/null 2>&1";
    // Both the exit status and the certificate file must be present for success.
    return std::system(cmd.c_str()) == 0 && std::filesystem::exists(cert_path, ec);
}

web_backend::web_backend(bool tls, const std::string &cert_path, const std::string &key_path) {
    // Default RTC object answered by GetRtcInfoByGame for games without a per-game entry.
    // set_rtc_info replaces it.
    rtc_info_["rtc_app_id"] = "standin-rtc-app";
    rtc_info_["tts_app_id"] = "standin-tts-app";
    rtc_info_["tts_app_key"] = "standin-tts-key";
    tls_ = tls;
    // is_valid() later tells whether the certificate and key could be loaded. start returns 0 when
    // they could not.
    if (tls) server_ = std::make_unique<httplib::SSLServer>(cert_path.c_str(), key_path.c_str());
    else server_ = std::make_unique<httplib::Server>();

    // Shared by every route, so each request is recorded before any fault decides its answer. A
    // stalled request therefore already counts for wait_for_requests.
    auto record = [this](const httplib::Request &req) {
        backend_request r;
        r.method = req.method;
        r.path = req.path;
        // The query is cut from the raw target, so r.query keeps its percent-encoding.
        const size_t q = req.target.find('?');
        if (q != std::string::npos) r.query = req.target.substr(q + 1);
        for (const auto &[k, v] : req.headers) {
            std::string name = k;
            // Header names are lower-cased so tests can look them up without caring about the
            // client's casing.
            for (auto &c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            r.headers[name] = v;
        }
        r.body = req.body;
        {
            std::lock_guard<std::mutex> lk(mu_);
            requests_.push_back(std::move(r));
        }
        // Notified after the lock is released, so a woken waiter can take mu_ at once.
        requests_changed_.notify_all();
    };

    // Serves any path under /nimbo/config/, keyed by the full request path as given to
    // set_document. An unset path gets a 404 with a JSON error body.
    server_->Get(R"(/nimbo/config/.*)", [this, record](const httplib::Request &req, httplib::Response &res) {
        record(req);
        if (apply_fault(req.path, &res)) return;
        std::lock_guard<std::mutex> lk(mu_);
        auto it = documents_.find(req.path);
        if (it == documents_.end()) {
            res.status = 404;
            res.set_content("{\"error\":\"no such document\"}", "application/json");
            return;
        }
        res.set_content(it->second, "application/json");
    });

    // Reads the settings stored for the account named in the request head. operator[] creates an
    // empty entry for an unknown account, which is then answered with an empty cfg_items array.
    server_->Post(kBtGetCfgPath, [this, record](const httplib::Request &req, httplib::Response &res) {
        record(req);
        if (apply_fault(req.path, &res)) return;
        Json::Value body;
        Json::Reader reader;
        // A malformed or non-object body is reported as error_code 400 inside the JSON body, not
        // as an HTTP error status.
        if (!reader.parse(req.body, body) || !body.isObject()) {
            res.set_content("{\"result\":{\"error_code\":400,\"error_message\":\"bad request\"}}", "application/json");
            return;
        }
        Json::Value items(Json::arrayValue);
        {
            std::lock_guard<std::mutex> lk(mu_);
            for (const auto &[k, v] : accounts_[account_of(body)]) {
                Json::Value item;
                item["key"] = k;
                item["value"] = v;
                items.append(item);
            }
        }
        Json::Value rsp;
        rsp["result"]["error_code"] = 0;
        Json::Value app;
        app["appid"] = "reder1500";
        app["cfg_items"] = items;
        // Builds dst_cfg_items[0].app_cfg_items[0] = {appid, cfg_items}, with each setting as
        // {key, value}.
        rsp["dst_cfg_items"][0]["app_cfg_items"].append(app);
        res.set_content(compact(rsp), "application/json");
    });

    server_->Post(kSetCfgPath, [this, record](const httplib::Request &req, httplib::Response &res) {
        record(req);
        if (apply_fault(req.path, &res)) return;
        Json::Value body;
        Json::Reader reader;
        // The body must be an object whose "items" is an array. Otherwise the request is answered
        // with business error 400 and nothing is stored.
        if (!reader.parse(req.body, body) || !body.isObject() || !body["items"].isArray()) {
            res.set_content("{\"result\":{\"error_code\":400,\"error_message\":\"bad request\"}}", "application/json");
            return;
        }
        {
            std::lock_guard<std::mutex> lk(mu_);
            // Unlike BtGetCfg, the account here falls back to the login cookie, and "" when
            // neither is present.
            auto &store = accounts_[account_of(body, req)];
            // Items that are not objects or whose "key" is not a string are skipped silently. A
            // repeated key keeps the last value, and a missing "value" is stored as JSON null.
            for (const auto &item : body["items"])
                if (item.isObject() && item["key"].isString()) store[item["key"].asString()] = item["value"];
        }
        res.set_content("{\"result\":{\"error_code\":0}}", "application/json");
    });

    server_->Post(kIsGrayPath, [this, record](const httplib::Request &req, httplib::Response &res) {
        record(req);
        if (apply_fault(req.path, &res)) return;
        Json::Value body, rsp;
        Json::Reader reader;
        // The parse result is ignored. An unparsable body leaves body null, so the game is 0 and
        // the account comes from the cookie only.
        reader.parse(req.body, body);
        const uint64_t game = body.isObject() && body["game_id"].isUInt64() ? body["game_id"].asUInt64() : 0;
        rsp["result"]["error_code"] = 0;
        {
            std::lock_guard<std::mutex> lk(mu_);
            auto it = gray_for_.find({account_of(body, req), game});
            // An exact (account, game) entry from set_gray_for wins. Otherwise the global
            // is_gray_, true by default, is used.
            rsp["is_gray"] = it == gray_for_.end() ? is_gray_ : it->second;
        }
        res.set_content(compact(rsp), "application/json");
    });

    server_->Post(kRtcInfoPath, [this, record](const httplib::Request &req, httplib::Response &res) {
        record(req);
        if (apply_fault(req.path, &res)) return;
        Json::Value body, rsp;
        Json::Reader reader;
        reader.parse(req.body, body);
        // A missing or non-unsigned "game_id" is treated as game 0, which can itself have a
        // per-game entry.
        const uint64_t game = body.isObject() && body["game_id"].isUInt64() ? body["game_id"].asUInt64() : 0;
        rsp["result"]["error_code"] = 0;
        {
            std::lock_guard<std::mutex> lk(mu_);
            auto it = rtc_info_for_.find(game);
            // rtc_info is a JSON string holding the compact text of the object, not a nested
            // object. Per-game entries ignore the account.
            rsp["rtc_info"] = compact(it == rtc_info_for_.end() ? rtc_info_ : it->second);
        }
        res.set_content(compact(rsp), "application/json");
    });
}

// stop is safe to call twice: after the first join, thread_ is no longer joinable.
web_backend::~web_backend() { stop(); }

// The mappings make .js, .css and .html files carry the MIME types a browser expects.
bool web_backend::serve_page(const std::string &dir) {
    server_->set_file_extension_and_mimetype_mapping("js", "text/javascript");
    server_->set_file_extension_and_mimetype_mapping("css", "text/css");
    server_->set_file_extension_and_mimetype_mapping("html", "text/html; charset=utf-8");
    // The mount point is kAssistantPagePath without its trailing slash: "/assistant/" becomes
    // "/assistant". set_mount_point returns false when dir is not a folder.
    return server_->set_mount_point(std::string(kAssistantPagePath).substr(0, std::string(kAssistantPagePath).size() - 1), dir);
}

std::string web_backend::page_url(uint64_t game_id) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + kAssistantPagePath +
           "index.html?game_id=" + std::to_string(game_id);
}

int web_backend::start(int port) {
    // An SSL server whose certificate or key failed to load is invalid and never binds.
    if (!server_->is_valid()) return 0;
    // bind_to_any_port returns the chosen port or -1, and a failed fixed bind is turned into -1,
    // so both failures end at the check below.
    if (port == 0) port = server_->bind_to_any_port("127.0.0.1");
    else if (!server_->bind_to_port("127.0.0.1", port)) port = -1;
    if (port <= 0) return 0;
    port_ = port;
    {
        std::lock_guard<std::mutex> lk(mu_);
        // Reset so that stalls on a restarted server wait again instead of seeing the earlier
        // stop.
        stopping_ = false;
    }
    // The loop below waits until the listener runs, so a caller can connect as soon as start
    // returns.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return port_;
}

void web_backend::stop() {
    {
        std::lock_guard<std::mutex> lk(mu_);
        stopping_ = true;
    }
    // The notify happens before server_->stop(), because stopping joins the worker threads, and a
    // worker held in a stall would otherwise never return.
    faults_changed_.notify_all();  // stalled answers end, so the server's workers can be joined
    if (thread_.joinable()) {
        server_->stop();
        thread_.join();
    }
}

// res is passed as void* so the header need not include httplib. Returns true when the fault has
// fully answered and the handler must return; false means the handler answers normally.
bool web_backend::apply_fault(const std::string &path, void *res_ptr) {
    auto &res = *static_cast<httplib::Response *>(res_ptr);
    backend_fault f;
    {
        std::lock_guard<std::mutex> lk(mu_);
        auto it = faults_.find(path);
        if (it == faults_.end()) return false;
        // The fault is copied and the lock is released before acting on it, so a delay does not
        // block other requests or the setters.
        f = it->second;
    }
    switch (f.what) {
        case backend_fault::none: return false;
        case backend_fault::http_error:
            res.status = f.value;
            res.set_content("{\"error\":\"scripted\"}", "application/json");
            return true;
        case backend_fault::delay:
            // The delay sleeps without the lock and cannot be cut short by stop.
            std::this_thread::sleep_for(std::chrono::milliseconds(f.value));
            return false;  // then answer normally
        case backend_fault::stall: {
            std::unique_lock<std::mutex> lk(mu_);
            // Re-checked on every notify: the wait ends when the server stops, the path's fault is
            // removed, or the fault becomes something other than a stall.
            faults_changed_.wait(lk, [&] {
                auto it = faults_.find(path);
                return stopping_ || it == faults_.end() || it->second.what != backend_fault::stall;
            });
            return false;  // then answer normally
        }
        // The provider declares 1024 bytes and returns false on its first call, which makes
        // httplib abort the connection.
        case backend_fault::close_connection:
            // Headers promise a body that never comes: the connection closes mid-answer.
            res.set_content_provider(
                1024, "application/json", [](size_t, size_t, httplib::DataSink &) { return false; });
            return true;
        case backend_fault::not_json: res.set_content("<html>not json</html>", "text/html"); return true;
        case backend_fault::body: res.set_content(f.text, "application/json"); return true;
        case backend_fault::business_error:
            res.set_content("{\"result\":{\"error_code\":" + std::to_string(f.value) +
                                ",\"error_message\":\"scripted\"}}",
                            "application/json");
            return true;
    }
    return false;
}

void web_backend::set_document(const std::string &path, const std::string &text) {
    std::lock_guard<std::mutex> lk(mu_);
    documents_[path] = text;
}
// Replaces any earlier fault for the path and wakes stalled handlers, so a stall on this path ends
// once its fault changes.
void web_backend::set_fault(const std::string &path, backend_fault f) {
    {
        std::lock_guard<std::mutex> lk(mu_);
        faults_[path] = f;
    }
    faults_changed_.notify_all();
}
// Wakes every stalled handler, since no path has a fault afterwards.
void web_backend::clear_faults() {
    {
        std::lock_guard<std::mutex> lk(mu_);
        faults_.clear();
    }
    faults_changed_.notify_all();
}
void web_backend::set_account_setting(const std::string &account, const std::string &key, const Json::Value &value) {
    std::lock_guard<std::mutex> lk(mu_);
    accounts_[account][key] = value;
}
// Returns a copy, and an empty map for an unknown account, without creating an entry for it.
std::map<std::string, Json::Value> web_backend::account_settings(const std::string &account) const {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = accounts_.find(account);
    return it == accounts_.end() ? std::map<std::string, Json::Value>{} : it->second;
}
void web_backend::set_gray(bool is_gray) {
    std::lock_guard<std::mutex> lk(mu_);
    is_gray_ = is_gray;
}
void web_backend::set_rtc_info(const Json::Value &info) {
    std::lock_guard<std::mutex> lk(mu_);
    rtc_info_ = info;
}
// Keyed by the exact pair (account, game_id). An account of "" matches requests that carry no
// zep_id.
void web_backend::set_gray_for(const std::string &account, uint64_t game_id, bool is_gray) {
    std::lock_guard<std::mutex> lk(mu_);
    gray_for_[{account, game_id}] = is_gray;
}
void web_backend::set_rtc_info_for(uint64_t game_id, const Json::Value &info) {
    std::lock_guard<std::mutex> lk(mu_);
    rtc_info_for_[game_id] = info;
}
// Returns a copy, in arrival order, of every request since the last clear_requests.
std::vector<backend_request> web_backend::requests() const {
    std::lock_guard<std::mutex> lk(mu_);
    return requests_;
}
std::vector<backend_request> web_backend::requests_to(const std::string &path) const {
    std::lock_guard<std::mutex> lk(mu_);
    std::vector<backend_request> out;
    for (const auto &r : requests_)
        if (r.path == path) out.push_back(r);
    return out;
}
// Counts all recorded requests to path since the last clear, including those that arrived before
// the call, so n is a total, not a number of new requests.
bool web_backend::wait_for_requests(const std::string &path, size_t n, uint32_t timeout_ms) const {
    std::unique_lock<std::mutex> lk(mu_);
    return requests_changed_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] {
        return static_cast<size_t>(std::count_if(requests_.begin(), requests_.end(),
                                                 [&](const backend_request &r) { return r.path == path; })) >= n;
    });
}
// Only the record is cleared. Faults, documents and settings stay.
void web_backend::clear_requests() {
    std::lock_guard<std::mutex> lk(mu_);
    requests_.clear();
}

}  // namespace nimbo::sim
