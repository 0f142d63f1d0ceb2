// The configuration's remote documents: "UIConfig" (voice helper) and "WebUrlConfig" (web pages
// by game), fetched once at construction; their readers.
#include "config/config_helper.h"
#include "config/config_internal.h"

#include <utility>

#include "build_config.h"
#include "base/log.h"

using namespace nimbo::config_detail;
using ulmo_zep::http_util::http_client;
using ulmo_zep::http_util::http_res;

// Only the path differs from WebUrlDocUrl; the host comes from the build configuration macro
// NIMBO_CONFIG_DOC_HOST.
std::string config_helper::VoiceHelperDocUrl() {
    return std::string("https://") + NIMBO_CONFIG_DOC_HOST + "/nimbo/config/voice_helper.json";
}

std::string config_helper::WebUrlDocUrl() {
    return std::string("https://") + NIMBO_CONFIG_DOC_HOST + "/nimbo/config/web_url.json";
}

// ---- remote documents ------------------------------------------------------------------------

void config_helper::FetchRemoteConfig(const std::string &url, const std::string &tag) {
    NLOG_INFO("[config_helper] FetchRemoteConfig, tag: {}, url: {}", tag, url);
    // Any tag other than kWebTag is counted as the voice helper document, both here and in
    // DocFetching.
    const int source = tag == kWebTag ? kSrcWebUrl : kSrcVoiceHelper;
    auto op = ulmo_zep::http_util::make_http_op(url);
    // When no operation can be made, the fetching flag is never raised and the failure is reported
    // with a duration of 0.
    if (!op) {
        NLOG_ERROR("[config_helper] FetchRemoteConfig, http client is null, tag: {}", tag);
        ReportFetch(source, kResNotStarted, 0);
        return;
    }
    op->set_method(ulmo_zep::http_util::kGet).set_timeout(kRequestTimeoutS).set_read_body();
    ApplyCertPolicy(*op);
    // The session is captured now so that OnRemoteConfig can drop a reply that arrives after
    // session_ has moved on.
    const uint64_t session = session_.load();
    op->set_callback([this, tag, session](const http_res &res) { OnRemoteConfig(res, tag, session); });
    // The flag is raised before the task starts. The callback clears it, so raising it afterwards
    // could leave it stuck at true if the reply came first.
    DocFetching(tag) = true;
    // A zero return means the task did not start. The flag is lowered again and the failure
    // reported, just as when no operation could be made.
    if (http_client::instance().start_task(std::move(op)) == 0) {
        DocFetching(tag) = false;
        NLOG_ERROR("[config_helper] FetchRemoteConfig, start http task failed, tag: {}", tag);
        ReportFetch(source, kResNotStarted, 0);
    }
}

// Returns a reference so that callers set the flag in place. Any tag but kWebTag selects
// ui_fetching_.
std::atomic<bool> &config_helper::DocFetching(const std::string &tag) {
    return tag == kWebTag ? web_fetching_ : ui_fetching_;
}

// Stores only on success. An HTTP or parse failure keeps the document and loaded flag from an
// earlier fetch, and the result code tells ReportFetch which stage failed.
int config_helper::ParseAndStoreConfig(const http_res &res, const std::string &tag) {
    // A non-zero status is a transport failure. Only 200 passes, so 204 or 304 also give kResHttp.
    if (res.status != 0 || res.http_code != 200) {
        NLOG_ERROR("[config_helper] ParseAndStoreConfig, failed, tag: {}, status: {}, http_code: {}", tag,
                   res.status, res.http_code);
        return kResHttp;
    }
    NLOG_INFO("[config_helper] ParseAndStoreConfig, tag: {}, received {} bytes", tag, res.res.size());
    Json::Value root;
    // The root may be any JSON type. Each getter checks isObject before walking it.
    if (!ParseJson(res.res, root)) {
        NLOG_ERROR("[config_helper] ParseAndStoreConfig, parse failed, tag: {}", tag);
        return kResParse;
    }
    // Each document has its own mutex, and its value and loaded flag change together under it, so
    // a reader never sees loaded with an old or half-set value.
    if (tag == kWebTag) {
        nimbo::MutexLock lk(web_mu_);
        web_config_ = std::move(root);
        web_loaded_ = true;
    } else {
        nimbo::MutexLock lk(ui_mu_);
        ui_config_ = std::move(root);
        ui_loaded_ = true;
    }
    NLOG_INFO("[config_helper] ParseAndStoreConfig, config updated, tag: {}", tag);
    return kResOk;
}

void config_helper::OnRemoteConfig(const http_res &res, const std::string &tag, uint64_t session) {
    // A stale reply returns before touching the fetching flag, which now belongs to the current
    // session.
    if (session != session_.load()) {
        NLOG_INFO("[config_helper] OnRemoteConfig, tag: {}, from an ended session, ignored", tag);
        return;
    }
    DocFetching(tag) = false;
    const int result = ParseAndStoreConfig(res, tag);
    // The duration is measured from start_ms_, not from when this particular fetch began.
    ReportFetch(tag == kWebTag ? kSrcWebUrl : kSrcVoiceHelper, result, now_ms() - start_ms_);
    // Listeners are notified whatever the result, so they also hear of a failed fetch.
    Notify(tag);
}

// Returns a copy made under the lock. Every miss, from not loaded to a wrong node type, yields a
// null Json::Value.
Json::Value config_helper::GetClickVoiceHelperConfig() const {
    nimbo::MutexLock lk(ui_mu_);
    if (!ui_loaded_) {
        NLOG_INFO("[config_helper] GetClickVoiceHelperConfig miss, ui_config not loaded");
        return Json::Value();
    }
    const Json::Value *vh = ui_config_.isObject() ? jfind(ui_config_, "voice_helper") : nullptr;
    if (!vh || !vh->isObject()) {
        NLOG_INFO("[config_helper] GetClickVoiceHelperConfig miss, no valid 'voice_helper' node");
        return Json::Value();
    }
    const Json::Value *click = jfind(*vh, "click_voice_helper");
    if (!click || !click->isObject()) {
        NLOG_INFO("[config_helper] GetClickVoiceHelperConfig miss, no valid 'click_voice_helper' node under voice_helper");
        return Json::Value();
    }
    NLOG_INFO("[config_helper] GetClickVoiceHelperConfig hit, result: {}", CompactJson(*click));
    return *click;
}

Json::Value config_helper::GetSwitchConfig() const {
    nimbo::MutexLock lk(ui_mu_);
    if (!ui_loaded_ || !ui_config_.isObject()) return Json::Value();
    const Json::Value *vh = jfind(ui_config_, "voice_helper");
    if (!vh || !vh->isObject()) return Json::Value();
    const Json::Value *sw = jfind(*vh, "switch");
    // A "switch" that is null is returned as it stands, which looks the same to the caller as a
    // miss. Any other type except an array is a miss.
    if (!sw || !(sw->isArray() || sw->isNull())) return Json::Value();
    NLOG_INFO("[config_helper] GetSwitchConfig, result: {}", CompactJson(*sw));
    return *sw;
}

// out_text is written only when true is returned.
bool config_helper::GetExceptionText(const std::string &key, std::string &out_text) const {
    nimbo::MutexLock lk(ui_mu_);
    if (!ui_loaded_ || !ui_config_.isObject()) return false;
    const Json::Value *vh = jfind(ui_config_, "voice_helper");
    if (!vh || !vh->isObject()) return false;
    const Json::Value *ex = jfind(*vh, "exception");
    if (!ex || !ex->isObject()) return false;
    const Json::Value *text = jfind(*ex, key);
    if (!text || !text->isString()) return false;
    out_text = text->asString();
    NLOG_INFO("[config_helper] GetExceptionText, key: {}, out_text: {}", key, out_text);
    return true;
}

// Entries are keyed by the decimal text of the id: game_id 1024 is looked up as "1024". The
// outputs are written only on a hit.
bool config_helper::GetWebConfigByGameId(uint64_t game_id, std::string &out_url, bool &out_hidden) const {
    nimbo::MutexLock lk(web_mu_);
    if (!web_loaded_ || !web_config_.isObject()) {
        NLOG_INFO("[config_helper] GetWebConfigByGameId miss, game_id: {}", game_id);
        return false;
    }
    const std::string id = std::to_string(game_id);
    const Json::Value *entry = jfind(web_config_, id);
    if (!entry || !entry->isObject()) {
        NLOG_INFO("[config_helper] GetWebConfigByGameId miss, game_id: {}", game_id);
        return false;
    }
    const Json::Value *url = jfind(*entry, "url");
    // An empty url string counts as a miss, like a missing one.
    if (!url || !url->isString() || url->asString().empty()) {
        NLOG_INFO("[config_helper] GetWebConfigByGameId, no valid 'url' node, game_id: {}", game_id);
        return false;
    }
    const Json::Value *hidden = jfind(*entry, "hidden");
    out_url = url->asString();
    // hidden is true only for a JSON true. A missing value, the string "true" or the number 1 all
    // give false.
    out_hidden = hidden && hidden->isBool() && hidden->asBool();
    NLOG_INFO("[config_helper] GetWebConfigByGameId hit, game_id: {}, url: {}, hidden: {}", game_id, out_url,
              out_hidden);
    return true;
}
