// The configuration's singleton, construction, subscriptions and the helpers its sources share.
#include "config/config_helper.h"
#include "config/config_internal.h"

#include <utility>

#include "base/json_text.h"
#include "base/log.h"
#include "net/qos_command.h"
#include "net/web_host.h"
#include "platform/clock.h"

namespace {
// Null means fetch records go to the QoS reporter; SetFetchReportSink stores a replacement
// function pointer here, and storing nullptr restores the reporter.
std::atomic<config_helper::fetch_report_fn> g_fetch_report_sink{nullptr};
}  // namespace

namespace nimbo::config_detail {

void ReportFetch(int source, int result, uint64_t elapsed_ms) {
    // A sink gets the unclamped elapsed_ms and no QoS event is built.
    if (auto sink = g_fetch_report_sink.load()) return sink(source, result, elapsed_ms);
    qos_event ev;
    ev.qos_id = 6053;
    ev.kind = 57;
    // Elapsed time is clamped to fit int32, so 3,000,000,000 ms is reported as 2147483647.
    ev.ints = {source, result, static_cast<int32_t>(elapsed_ms > 0x7fffffff ? 0x7fffffff : elapsed_ms)};
    qos_command::instance().Report(ev);
}

const Json::Value *jfind(const Json::Value &v, std::string_view key) {
    if (!v.isObject()) return nullptr;
    // The (begin, end) lookup uses exactly key.size() bytes, because a string_view need not end
    // with a NUL.
    return v.find(key.data(), key.data() + key.size());
}

uint64_t now_ms() { return nimbo::platform::tick_count_ms(); }

bool ParseJson(const std::string &text, Json::Value &out) { return nimbo::json::ParseJsonText(text, out); }

void ApplyCertPolicy(ulmo_zep::http_util::http_op &op) {
    if (nimbo::net::BackendMayIgnoreCertErrors()) op.set_ignore_cert_errors();
}

}  // namespace nimbo::config_detail

using namespace nimbo::config_detail;
using ulmo_zep::http_util::http_client;
using ulmo_zep::http_util::http_res;

void config_helper::SetFetchReportSink(fetch_report_fn fn) { g_fetch_report_sink = fn; }

// ---- singleton and construction ------------------------------------------------------------------

namespace {
// Set only after Construct returns, so Exists() stays false while the constructor is still loading
// and fetching.
std::atomic<bool> g_constructed{false};
}  // namespace

config_helper &config_helper::instance() {
    // Function-local static initialisation runs once even when several threads call instance() at
    // the same time.
    static config_helper c;  // thread-safe one-time construction
    return c;
}

bool config_helper::Exists() { return g_constructed.load(std::memory_order_acquire); }

config_helper::config_helper() {
    Construct();
    // The release store pairs with the acquire load in Exists, so a true result means the
    // construction's writes are visible.
    g_constructed.store(true, std::memory_order_release);
}

void config_helper::Construct() {
    LoadLocalConfig();
    start_ms_ = now_ms();
    FetchRemoteConfig(VoiceHelperDocUrl(), kUiTag);
    FetchRemoteConfig(WebUrlDocUrl(), kWebTag);
}

void config_helper::ReloadForTests() {
    {
        nimbo::MutexLock lk(ui_mu_);
        ui_config_ = Json::Value();
        ui_loaded_ = false;
    }
    {
        nimbo::MutexLock lk(web_mu_);
        web_config_ = Json::Value();
        web_loaded_ = false;
    }
    {
        nimbo::MutexLock lk(sub_mu_);
        arrived_.clear();
        subs_.clear();
    }
    {
        nimbo::MutexLock lk(local_mu_);
        local_config_ = Json::Value(Json::objectValue);
        local_loaded_ = false;
        dirty_keys_.clear();
    }
    cloud_in_flight_ = false;
    cloud_succeeded_ = false;
    ui_fetching_ = false;
    web_fetching_ = false;
    // Subscriptions were cleared above, so callbacks registered before the reload never fire for
    // the new documents.
    Construct();
}

// ---- sessions --------------------------------------------------------------------------------

void config_helper::StartSession() {
    for (const char *tag : {kUiTag, kWebTag}) {
        // Comparing pointers works here because the loop iterates over the kUiTag and kWebTag
        // constants themselves.
        const bool loaded = tag == kUiTag ? ui_loaded_.load() : web_loaded_.load();
        // A document that arrived or is still being fetched is skipped, so no duplicate request is
        // started.
        if (loaded || DocFetching(tag).load()) continue;
        NLOG_INFO("[config_helper] StartSession, {} has not arrived, fetch it again", tag);
        FetchRemoteConfig(tag == kUiTag ? VoiceHelperDocUrl() : WebUrlDocUrl(), tag);
    }
}

void config_helper::EndSession() {
    ++session_;
    const bool ui = ui_fetching_.exchange(false);
    const bool web = web_fetching_.exchange(false);
    // exchange clears each flag and returns its old value, which is all the log line below needs.
    const bool cloud = cloud_in_flight_.exchange(false);
    if (ui || web || cloud)
        NLOG_INFO("[config_helper] EndSession, unanswered: UIConfig={} WebUrlConfig={} cloud={}", ui, web, cloud);
}

// ---- subscriptions ---------------------------------------------------------------------------

uint64_t config_helper::Subscribe(const std::string &tag, std::function<void()> cb) {
    // An empty callback gets id 0, which Unsubscribe ignores.
    if (!cb) return 0;
    uint64_t id = 0;
    bool arrived = false;
    {
        nimbo::MutexLock lk(sub_mu_);
        // Ids start at 1 and only grow, so 0 never names a subscription.
        id = ++next_sub_id_;
        subs_.emplace(id, std::make_pair(tag, cb));
        arrived = arrived_.count(tag) != 0;
    }
    // A late subscriber to a tag that already arrived is called at once, outside sub_mu_.
    if (arrived) cb();
    return id;
}

void config_helper::Unsubscribe(uint64_t id) {
    if (id == 0) return;
    nimbo::MutexLock lk(sub_mu_);
    subs_.erase(id);
}

void config_helper::Notify(const std::string &tag) {
    std::vector<std::function<void()>> calls;
    {
        nimbo::MutexLock lk(sub_mu_);
        // Marking the tag and taking the snapshot under the same lock as Subscribe means each
        // subscriber is called exactly once for this arrival: either it is in the snapshot or it
        // sees arrived_.
        arrived_.insert(tag);
        for (const auto &[id, entry] : subs_)
            if (entry.first == tag) calls.push_back(entry.second);
    }
    // Callbacks run on copies after the lock is released, so one removed meanwhile may still run
    // this once.
    for (auto &c : calls) c();
}
