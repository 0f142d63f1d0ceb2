// config_helper — the module's configuration: the two remote documents ("UIConfig",
// "WebUrlConfig"), the local settings file voice_config.json in the roaming application data
// folder, and the cloud copy of the six synced voice settings.
//
// Threads: every public member may be called from any thread (the module calls them on the main
// thread). HTTP completions arrive on the main thread. Each slot has its own mutex; subscription
// callbacks and HTTP requests are never started with one of them held.
//
// One class, one source per concern: config_helper.cpp (construction and subscriptions),
// config_remote.cpp (the two documents), config_local.cpp (schema, value rules and the settings
// file), config_cloud.cpp (the synced settings); config_internal.h holds what they share.
#pragma once

#include <json/json.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "config/settings_writer.h"
#include "platform/mutex.h"

namespace ulmo_zep::http_util {
struct http_res;
}

class config_helper {
public:
    enum class setting_type { boolean, percent, nonempty_string };
    struct setting_def {
        const char *key;
        setting_type type;
    };
    // The six synced keys in schema order.
    static const std::vector<setting_def> &SettingSchema();
    static bool IsKnownKey(const std::string &key);
    static bool IsSyncedKey(const std::string &key);

    // The document tags.
    static constexpr const char *kUiTag = "UIConfig";
    static constexpr const char *kWebTag = "WebUrlConfig";
    static constexpr const char *kUserTag = "UserConfig";

    static config_helper &instance();
    // Whether instance() has been built (without building it): teardown paths use it so that they
    // never construct the configuration, which reads the settings file and starts fetches.
    static bool Exists();

    // ---- subscriptions ----
    uint64_t Subscribe(const std::string &tag, std::function<void()> cb);
    void Unsubscribe(uint64_t id);

    // ---- remote documents ----
    Json::Value GetClickVoiceHelperConfig() const;
    Json::Value GetSwitchConfig() const;
    bool GetExceptionText(const std::string &key, std::string &out_text) const;
    bool GetWebConfigByGameId(uint64_t game_id, std::string &out_url, bool &out_hidden) const;
    bool IsUiConfigLoaded() const { return ui_loaded_.load(); }
    bool IsWebConfigLoaded() const { return web_loaded_.load(); }

    // ---- local settings ----
    Json::Value GetLocalConfig() const;
    // One boolean of the local settings, `def` when missing or not a boolean. Copies nothing:
    // for per-tick readers such as the microphone poll.
    bool GetLocalBool(const char *key, bool def) const;
    void UpdateLocalConfig(const Json::Value &patch);
    // Path of voice_config.json; empty when the folder cannot be determined.
    static std::string LocalConfigPath();
    // A settings file larger than this is not read: defaults are used and the file is kept
    // (no save replaces it) until the user changes a setting.
    static constexpr size_t kLocalConfigMaxBytes = 1024 * 1024;
    // Saves are written by a worker off the caller's thread; this waits until every change made
    // so far is on disk and joins the worker (the orchestrator calls it at shutdown). true when the
    // last write succeeded.
    bool FlushLocalSaves();

    // ---- cloud settings ----
    void FetchCloudUserConfig();
    void SetCloudUserConfig(const Json::Value &patch);
    // Where the login ticket comes from. Unset: the login session store.
    void SetTicketSource(std::function<std::string()> source);

    // ---- building blocks (exposed for tests and the fuzz targets) ----
    static bool CoerceSetting(setting_type type, Json::Value &value);
    static void StripUnknownKeys(Json::Value &obj);
    static void NormalizeLocalConfig(Json::Value &root);
    // Parses a local file's text; the normalised object (defaults for anything unusable).
    static Json::Value ParseLocalConfigText(const std::string &text, bool *parsed = nullptr);
    static std::string ExtractZepId(const std::string &ticket);
    static void AddRequestHead(Json::Value &req, const std::string &zep_id);
    static std::vector<std::string> BuildAuthHeaders(const std::string &ticket, const std::string &web_host);
    // Key -> raw value from a BtGetCfg response object (first shape that yields entries).
    static std::map<std::string, Json::Value> ParseCloudItems(const Json::Value &rsp);
    // false when nothing usable.
    static bool UnwrapCloudValue(const Json::Value &in, Json::Value &out);
    static std::string CompactJson(const Json::Value &v);
    static std::string StyledJsonCrLf(const Json::Value &v);
    // Remote document URLs.
    static std::string VoiceHelperDocUrl();
    static std::string WebUrlDocUrl();

    // Where the kind 57 fetch records go: the QoS reporter by default. A replacement (diagnostic
    // tools, tests) receives (source, result, elapsed_ms) instead; nullptr restores the default.
    using fetch_report_fn = void (*)(int source, int result, uint64_t elapsed_ms);
    static void SetFetchReportSink(fetch_report_fn fn);

    // ---- sessions (the orchestrator: one module session from Init to Uninit) ----
    // At Init, once the HTTP client runs: fetches each remote document that has not arrived
    // (never fetched, failed, or dropped when an earlier session ended) and is not being fetched.
    void StartSession();
    // At Uninit, after the HTTP client stopped and the main-thread queue was cleared: the requests
    // still outstanding lost their completions with the client's session, so nothing is "in
    // flight" any more; a completion of such a request that still runs is ignored. The next
    // session then fetches the documents and the cloud settings that never arrived.
    void EndSession();

    // Runs construction again (local load and both fetches) on a fresh state; tests use it to
    // model a new module load inside one process.
    void ReloadForTests();

private:
    config_helper();
    void Construct();
    void LoadLocalConfig();
    // `by_user`: the user changed a setting (a kept oversized file is replaced only then).
    void SaveLocalConfig(bool by_user);
    void FetchRemoteConfig(const std::string &url, const std::string &tag);
    void OnRemoteConfig(const ulmo_zep::http_util::http_res &res, const std::string &tag, uint64_t session);
    std::atomic<bool> &DocFetching(const std::string &tag);
    int ParseAndStoreConfig(const ulmo_zep::http_util::http_res &res, const std::string &tag);
    void Notify(const std::string &tag);
    bool PostJsonRequest(const std::string &url, const std::string &body,
                         std::function<void(const ulmo_zep::http_util::http_res &)> cb);
    void OnGetCloudUserConfigRsp(const ulmo_zep::http_util::http_res &res, uint64_t session);
    static void OnSetCloudUserConfigRsp(const ulmo_zep::http_util::http_res &res);
    std::string Ticket() const;

    uint64_t start_ms_ = 0;  // set during construction, read-only after

    mutable nimbo::Mutex ui_mu_;
    Json::Value ui_config_ NIMBO_GUARDED_BY(ui_mu_);
    std::atomic<bool> ui_loaded_{false};
    mutable nimbo::Mutex web_mu_;
    Json::Value web_config_ NIMBO_GUARDED_BY(web_mu_);
    std::atomic<bool> web_loaded_{false};
    // A document request was started and its completion has not run (cleared by EndSession).
    std::atomic<bool> ui_fetching_{false};
    std::atomic<bool> web_fetching_{false};
    // Counts EndSession calls; a completion started in an earlier session is ignored.
    std::atomic<uint64_t> session_{0};

    mutable nimbo::Mutex sub_mu_;
    std::set<std::string> arrived_ NIMBO_GUARDED_BY(sub_mu_);
    std::map<uint64_t, std::pair<std::string, std::function<void()>>> subs_ NIMBO_GUARDED_BY(sub_mu_);
    uint64_t next_sub_id_ NIMBO_GUARDED_BY(sub_mu_) = 0;

    mutable nimbo::Mutex local_mu_;
    Json::Value local_config_ NIMBO_GUARDED_BY(local_mu_){Json::objectValue};
    bool local_loaded_ NIMBO_GUARDED_BY(local_mu_) = false;
    std::set<std::string> dirty_keys_ NIMBO_GUARDED_BY(local_mu_);
    bool keep_local_file_ NIMBO_GUARDED_BY(local_mu_) = false;  // the file was over the cap
    // Writes the file off the caller's thread; texts are handed to it under local_mu_, so the
    // newest content is always the one written last.
    settings_writer writer_;

    std::atomic<bool> cloud_in_flight_{false};
    std::atomic<uint64_t> cloud_fetch_start_ms_{0};
    std::atomic<bool> cloud_succeeded_{false};

    mutable nimbo::Mutex ticket_mu_;
    std::function<std::string()> ticket_source_ NIMBO_GUARDED_BY(ticket_mu_);
};
