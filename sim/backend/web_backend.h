// web_backend — the platform's web backend stand-in: an HTTPS server on loopback (cpp-httplib
// with OpenSSL) that serves the two remote configuration documents and the cloud settings
// service (BtGetCfg / SetCfg, keeping settings per account so that a later module run sees an
// earlier run's writes). Every path can be scripted to fail: an HTTP error status, a delay, a
// connection closed mid-answer, a body that is not JSON, a business error code, or a stall that
// holds the answer until the fault is changed or the server stops.
//
// The certificate is made at run time (make_self_signed_cert, openssl command line) in a scratch
// folder; nothing secret is kept in the tree.
//
// Threads: the server runs its own listener and worker threads; every public member may be
// called from any thread. State is guarded by one mutex.
#pragma once

#include <json/json.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace nimbo::sim {

// Writes cert.pem and key.pem (self-signed, CN and IP 127.0.0.1, one day) into `dir`, creating it.
// false when the openssl command failed.
bool make_self_signed_cert(const std::string &dir, std::string &cert_path, std::string &key_path);

struct backend_fault {
    enum kind { none, http_error, delay, close_connection, not_json, business_error, stall, body };
    kind what = none;
    int value = 0;  // http_error: status; delay: milliseconds; business_error: error_code
    std::string text;  // body: the exact response body, served with status 200
                    // stall: unused (the answer waits until the path's fault changes, the faults
                    // are cleared or the server stops, then comes as without a fault)
};

struct backend_request {
    std::string method;
    std::string path;   // without the query
    std::string query;  // raw, without '?'
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
};

inline constexpr const char *kVoiceHelperDocPath = "/nimbo/config/voice_helper.json";
inline constexpr const char *kWebUrlDocPath = "/nimbo/config/web_url.json";
inline constexpr const char *kBtGetCfgPath = "/api/v1/vantor.base.game.CommConfig/BtGetCfg";
inline constexpr const char *kSetCfgPath = "/api/v1/vantor.base.game.CommConfig/SetCfg";
inline constexpr const char *kIsGrayPath = "/api/v1/vantor.corvid.axis.AxisReder/IsGray";
// The reference assistant page (sim/page) is served under this path when serve_page was called.
inline constexpr const char *kAssistantPagePath = "/assistant/";
inline constexpr const char *kRtcInfoPath = "/api/v1/vantor.corvid.axis.AxisReder/GetRtcInfoByGame";

class web_backend {
public:
    // tls false serves plain HTTP (cert/key ignored).
    web_backend(bool tls, const std::string &cert_path, const std::string &key_path);
    ~web_backend();
    web_backend(const web_backend &) = delete;
    web_backend &operator=(const web_backend &) = delete;

    // Listens on 127.0.0.1:port (0: any free port). Returns the port, 0 on failure.
    int start(int port = 0);
    void stop();
    int port() const { return port_; }

    // Serves the files of `dir` (the reference assistant page) under kAssistantPagePath, as the
    // platform's web host serves the real page. Call before start. false when `dir` is no folder.
    bool serve_page(const std::string &dir);
    // The page's address on this server for a game ("https://127.0.0.1:<port>/assistant/index.html
    // ?game_id=<id>"); valid once started.
    std::string page_url(uint64_t game_id) const;

    // Documents served at the two document paths (raw text, served as is).
    void set_document(const std::string &path, const std::string &text);
    // A fault for one path, until cleared.
    void set_fault(const std::string &path, backend_fault f);
    void clear_faults();
    // Settings kept per account: the "zep_id" text from the request head, else from the login
    // cookie, "" without either.
    void set_account_setting(const std::string &account, const std::string &key, const Json::Value &value);
    std::map<std::string, Json::Value> account_settings(const std::string &account) const;
    // Gray check answer ("is_gray") and the RTC information ("rtc_info" holds this object as JSON
    // text). Defaults: gray, and three non-empty ids. The per-account and per-game answers win over
    // them: the account is the "zep_id" of the login cookie, the game the request's "game_id".
    void set_gray(bool is_gray);
    void set_rtc_info(const Json::Value &info);
    void set_gray_for(const std::string &account, uint64_t game_id, bool is_gray);
    void set_rtc_info_for(uint64_t game_id, const Json::Value &info);

    std::vector<backend_request> requests() const;
    std::vector<backend_request> requests_to(const std::string &path) const;
    // Waits until at least `n` requests to `path` arrived (answered or still held by a fault);
    // false after `timeout_ms`.
    bool wait_for_requests(const std::string &path, size_t n, uint32_t timeout_ms) const;
    void clear_requests();

private:
    bool apply_fault(const std::string &path, void *res);
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    bool tls_ = true;

    mutable std::mutex mu_;  // guards everything below
    std::condition_variable faults_changed_;  // a fault changed, or the server is stopping
    mutable std::condition_variable requests_changed_;  // a request was recorded
    bool stopping_ = false;
    std::map<std::string, std::string> documents_;
    std::map<std::string, backend_fault> faults_;
    std::map<std::string, std::map<std::string, Json::Value>> accounts_;
    std::vector<backend_request> requests_;
    bool is_gray_ = true;
    Json::Value rtc_info_;
    std::map<std::pair<std::string, uint64_t>, bool> gray_for_;
    std::map<uint64_t, Json::Value> rtc_info_for_;
};

}  // namespace nimbo::sim
