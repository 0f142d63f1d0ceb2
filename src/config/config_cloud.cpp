// The configuration's cloud side: the synced settings fetched from and saved to the backend with
// the user's login ticket.
#include "config/config_helper.h"
#include "config/config_internal.h"
#include "link/login_session.h"

#include <utility>

#include "base/log.h"
#include "net/web_host.h"

using namespace nimbo::config_detail;
using ulmo_zep::http_util::http_client;
using ulmo_zep::http_util::http_res;

// ---- cloud settings --------------------------------------------------------------------------

void config_helper::SetTicketSource(std::function<std::string()> source) {
    // Written under ticket_mu_, the same lock Ticket reads it under. An empty function brings back
    // the login-session default.
    nimbo::MutexLock lk(ticket_mu_);
    ticket_source_ = std::move(source);
}

std::string config_helper::Ticket() const {
    // The source is copied under the lock and called after releasing it. A source that itself
    // calls SetTicketSource cannot deadlock, and a concurrent replacement cannot destroy the
    // function while it runs.
    std::function<std::string()> src;
    {
        nimbo::MutexLock lk(ticket_mu_);
        src = ticket_source_;
    }
    // By default the ticket is the one the helper sent, kept in the login session store.
    return src ? src() : LoginSession::instance().GetTicket();
}

// Takes the text after the first "zep_id=" up to the next ';' or the end. For example,
// "a=1;zep_id=123;b=2" gives "123", and "zep_id=77" gives "77". Without the marker the result is
// empty.
std::string config_helper::ExtractZepId(const std::string &ticket) {
    const size_t at = ticket.find("zep_id=");
    if (at == std::string::npos) return {};
    const size_t begin = at + 7;
    const size_t end = ticket.find(';', begin);
    return ticket.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// An empty id adds no head at all. Up to 20 digits that fit in uint64 are sent as a number, with
// leading zeros dropped ("007" becomes 7). Anything else is sent as text.
void config_helper::AddRequestHead(Json::Value &req, const std::string &zep_id) {
    if (zep_id.empty()) return;
    bool digits = zep_id.size() <= 20;
    uint64_t n = 0;
    for (char c : zep_id) {
        if (!digits) break;
        if (c < '0' || c > '9') {
            digits = false;
            break;
        }
        const uint64_t d = static_cast<uint64_t>(c - '0');
        // This test fails exactly when n * 10 + d would exceed UINT64_MAX. With
        // 18446744073709551615, the last step has n = 1844674407370955161, d = 5 and a bound of
        // 1844674407370955161, so it fits. With a final 6 the bound drops to ...160, so the id
        // stays text.
        if (n > (UINT64_MAX - d) / 10) digits = false;  // does not fit: keep it as text
        else n = n * 10 + d;
    }
    Json::Value head(Json::objectValue);
    if (digits) head["zep_id"] = Json::UInt64(n);
    else head["zep_id"] = zep_id;
    // This replaces any head already in req.
    req["head"] = head;
}

// The ticket goes in unchanged as a whole header line. Without a ticket the request still carries
// the other two lines.
std::vector<std::string> config_helper::BuildAuthHeaders(const std::string &ticket, const std::string &web_host) {
    std::vector<std::string> lines;
    if (!ticket.empty()) lines.push_back(ticket);
    else NLOG_WARN("[config_helper] BuildAuthHeaders, no login ticket yet, request will likely fail");
    lines.push_back("Content-Type:application/json;charset=utf-8");
    lines.push_back("Referer:" + web_host + "/");
    return lines;
}

// The ticket is read again on each call, so the headers carry the current one. On a false return
// the caller does its own cleanup, as FetchCloudUserConfig does.
bool config_helper::PostJsonRequest(const std::string &url, const std::string &body,
                                    std::function<void(const http_res &)> cb) {
    auto op = ulmo_zep::http_util::make_http_op(url);
    if (!op) {
        NLOG_ERROR("[config_helper] PostJsonRequest, make_http_op failed, url: {}", url);
        return false;
    }
    op->set_method(ulmo_zep::http_util::kPost)
        .set_timeout(kRequestTimeoutS)
        .set_read_body()
        .set_body(body)
        .add_headers(BuildAuthHeaders(Ticket(), nimbo::net::GetWebHost()))
        .set_callback(std::move(cb));
    ApplyCertPolicy(*op);
    if (http_client::instance().start_task(std::move(op)) == 0) {
        NLOG_ERROR("[config_helper] PostJsonRequest, start http task failed, url: {}", url);
        return false;
    }
    return true;
}

// Runs at most one fetch at a time and none after a success. The compare-exchange lets exactly one
// caller move cloud_in_flight_ from false to true. The empty-ticket and start-failure paths clear
// it here; otherwise the response handler clears it.
void config_helper::FetchCloudUserConfig() {
    if (cloud_succeeded_.load()) {
        NLOG_INFO("[config_helper] FetchCloudUserConfig skipped, already succeeded");
        return;
    }
    bool expected = false;
    if (!cloud_in_flight_.compare_exchange_strong(expected, true)) {
        NLOG_INFO("[config_helper] FetchCloudUserConfig skipped, already in flight");
        return;
    }
    const std::string ticket = Ticket();
    if (ticket.empty()) {
        cloud_in_flight_ = false;
        NLOG_WARN("[config_helper] FetchCloudUserConfig skipped, no login ticket");
        return;
    }
    Json::Value req(Json::objectValue);
    // The body is {"head":{"zep_id":...},"items":[{"appid":kAppId,"keys":[each schema key]}]}.
    AddRequestHead(req, ExtractZepId(ticket));
    Json::Value item(Json::objectValue);
    item["appid"] = kAppId;
    Json::Value keys(Json::arrayValue);
    for (const auto &d : SettingSchema()) keys.append(d.key);
    item["keys"] = keys;
    req["items"].append(item);
    const std::string url = nimbo::net::GetWebHost() + "/api/v1/vantor.base.game.CommConfig/BtGetCfg";
    const std::string body = CompactJson(req);
    NLOG_INFO("[config_helper] FetchCloudUserConfig, url: {}, req_data: {}", url, body);
    // The start time is stored before posting, so the reported duration counts from here. The
    // captured session lets the handler drop a response that arrives after session_ has changed.
    cloud_fetch_start_ms_ = now_ms();
    const uint64_t session = session_.load();
    if (!PostJsonRequest(url, body, [this, session](const http_res &res) { OnGetCloudUserConfigRsp(res, session); })) {
        // The fetch never started: the duration is 0, the flag is cleared so a later call can
        // retry, and Notify runs as on every other failure.
        ReportFetch(kSrcCloud, kResNotStarted, 0);
        cloud_in_flight_ = false;
        Notify(kUserTag);
    }
}

// Tries five response shapes in order and returns the first that yields any entry. For example,
// {"cfgs":[{"key":"a","value":1}],"data":{"b":2}} gives only a. Key/value elements need a string
// key and a present value (null counts); a repeated key keeps its last value.
std::map<std::string, Json::Value> config_helper::ParseCloudItems(const Json::Value &rsp) {
    std::map<std::string, Json::Value> out;
    if (!rsp.isObject()) return out;
    auto take_kv_array = [&out](const Json::Value &arr) {
        if (!arr.isArray()) return;
        for (const auto &e : arr) {
            if (!e.isObject()) continue;
            const Json::Value *k = jfind(e, "key");
            const Json::Value *v = jfind(e, "value");
            if (!k || !k->isString() || !v) continue;
            out[k->asString()] = *v;
        }
    };
    auto take_map = [&out](const Json::Value &obj) {
        if (!obj.isObject()) return;
        for (const auto &name : obj.getMemberNames()) out[name] = obj[name];
    };
    // 1. dst_cfg_items[].app_cfg_items[].cfg_items[]
    if (const Json::Value *dst = jfind(rsp, "dst_cfg_items"); dst && dst->isArray()) {
        for (const auto &d : *dst) {
            if (!d.isObject()) continue;
            const Json::Value *apps = jfind(d, "app_cfg_items");
            if (!apps || !apps->isArray()) continue;
            for (const auto &a : *apps) {
                if (!a.isObject()) continue;
                const Json::Value *appid = jfind(a, "appid");
                // Apps with another string appid are skipped; apps with no appid, or a non-string
                // one, are read.
                if (appid && appid->isString() && appid->asString() != kAppId) continue;
                if (const Json::Value *cfg = jfind(a, "cfg_items")) take_kv_array(*cfg);
            }
        }
        if (!out.empty()) return out;
    }
    // 2. cfgs: object or key/value array
    if (const Json::Value *cfgs = jfind(rsp, "cfgs")) {
        // An object is read as a name-to-value map. Anything else goes to take_kv_array, which
        // ignores non-arrays.
        if (cfgs->isObject()) take_map(*cfgs);
        else take_kv_array(*cfgs);
        if (!out.empty()) return out;
    }
    // 3. items: key/value array
    if (const Json::Value *items = jfind(rsp, "items")) {
        take_kv_array(*items);
        if (!out.empty()) return out;
    }
    // 4. settings, 5. data: objects
    for (const char *name : {"settings", "data"}) {
        if (const Json::Value *m = jfind(rsp, name)) {
            take_map(*m);
            if (!out.empty()) return out;
        }
    }
    return out;
}

// Each round first parses a string as JSON when it parses. Null fails; any other non-object is the
// result; a non-null "value" is returned as it is, without further parsing; otherwise the round
// moves into "user". For example, "{\"value\":3}" gives 3, {"user":"{\"value\":true}"} gives true,
// and "5" gives the number 5.
bool config_helper::UnwrapCloudValue(const Json::Value &in, Json::Value &out) {
    Json::Value cur = in;
    for (int depth = 0; depth < 64; ++depth) {  // "user" nesting is bounded by the input
        if (cur.isString()) {
            Json::Value parsed;
            if (ParseJson(cur.asString(), parsed)) cur = std::move(parsed);
        }
        if (cur.isNull()) return false;
        if (!cur.isObject()) {
            out = cur;
            return true;
        }
        if (const Json::Value *v = jfind(cur, "value"); v && !v->isNull()) {
            out = *v;
            return true;
        }
        const Json::Value *u = jfind(cur, "user");
        if (!u || u->isNull()) return false;
        Json::Value next = *u;
        cur = std::move(next);
    }
    return false;
}

void config_helper::OnGetCloudUserConfigRsp(const http_res &res, uint64_t session) {
    // A response from an earlier session changes nothing: not the in-flight flag, not the
    // settings, no report and no notification.
    if (session != session_.load()) {
        NLOG_INFO("[config_helper] OnGetCloudUserConfigRsp, from an ended session, ignored");
        return;
    }
    // Cleared before the checks, so a new fetch may start after any outcome. Only success sets
    // cloud_succeeded_, so failed fetches can be retried.
    cloud_in_flight_ = false;
    if (res.status != 0 || res.http_code != 200) {
        NLOG_ERROR("[config_helper] OnGetCloudUserConfigRsp, failed, status: {}, http_code: {}, err: {}", res.status,
                   res.http_code, nimbo::diag::EscapeLogText(res.res));
        ReportFetch(kSrcCloud, kResHttp, now_ms() - cloud_fetch_start_ms_.load());
        Notify(kUserTag);
        return;
    }
    NLOG_INFO("[config_helper] OnGetCloudUserConfigRsp, rsp_data: {}", nimbo::diag::EscapeLogText(res.res));
    Json::Value rsp;
    if (!ParseJson(res.res, rsp) || !rsp.isObject()) {
        NLOG_ERROR("[config_helper] OnGetCloudUserConfigRsp, {}", "parse json failed");
        ReportFetch(kSrcCloud, kResParse, now_ms() - cloud_fetch_start_ms_.load());
        Notify(kUserTag);
        return;
    }
    // Only an integer, nonzero result.error_code fails. A missing result, a string "5" or a real
    // 0.0 all pass on to the merge.
    if (const Json::Value *result = jfind(rsp, "result"); result && result->isObject()) {
        const Json::Value *ec = jfind(*result, "error_code");
        if (ec && (ec->type() == Json::intValue || ec->type() == Json::uintValue) && !(ec->isInt64() ? ec->asInt64() == 0 : ec->asUInt64() == 0)) {
            NLOG_ERROR("[config_helper] OnGetCloudUserConfigRsp, result.error_code: {}", CompactJson(*ec));
            ReportFetch(kSrcCloud, kResBusiness, now_ms() - cloud_fetch_start_ms_.load());
            Notify(kUserTag);
            return;
        }
    }
    // Per schema key: a dirty key, or a key without a usable cloud value, keeps its local value,
    // which is queued for backfill when it coerces. Otherwise the coerced cloud value overwrites
    // the local one. A key that is in neither side stays absent.
    const auto cloud = ParseCloudItems(rsp);
    Json::Value backfill(Json::objectValue);
    {
        nimbo::MutexLock lk(local_mu_);
        for (const auto &d : SettingSchema()) {
            Json::Value value;
            bool usable = false;
            if (auto it = cloud.find(d.key); it != cloud.end())
                usable = UnwrapCloudValue(it->second, value) && CoerceSetting(d.type, value);
            if (dirty_keys_.count(d.key) || !usable) {
                const Json::Value *local = jfind(local_config_, d.key);
                if (local) {
                    Json::Value copy = *local;
                    if (CoerceSetting(d.type, copy)) backfill[d.key] = *local;
                }
            } else {
                local_config_[d.key] = value;
            }
        }
        StripUnknownKeys(local_config_);
        dirty_keys_.clear();
        cloud_succeeded_ = true;
    }
    // Saving and backfilling happen after local_mu_ is released. The backfill is sent once; its
    // result is only logged.
    SaveLocalConfig(false);
    if (!backfill.empty()) SetCloudUserConfig(backfill);
    ReportFetch(kSrcCloud, kResOk, now_ms() - cloud_fetch_start_ms_.load());
    Notify(kUserTag);
    NLOG_INFO("[config_helper] OnGetCloudUserConfigRsp done, backfill keys: {}", backfill.size());
}

// A non-object patch, or one with no valid schema key, sends nothing. Each value is coerced,
// wrapped as {"value":v} and serialised to text, so the key k with 50 becomes
// {"key":"k","value":"{\"value\":50}"}, the form UnwrapCloudValue reads back. When the schema
// repeats a key, its last definition applies.
void config_helper::SetCloudUserConfig(const Json::Value &patch) {
    if (!patch.isObject()) return;
    // Items in the order the JSON library walks the patch's members; keys that are not synced
    // settings are left out.
    Json::Value items(Json::arrayValue);
    for (auto it = patch.begin(); it != patch.end(); ++it) {
        const std::string key = it.name();
        const setting_def *def = nullptr;
        for (const auto &d : SettingSchema())
            if (key == d.key) def = &d;
        if (!def) continue;
        Json::Value copy = *it;
        if (!CoerceSetting(def->type, copy)) {
            NLOG_WARN("[config_helper] SetCloudUserConfig, skip invalid field: {}", def->key);
            continue;
        }
        Json::Value wrapped(Json::objectValue);
        wrapped["value"] = copy;
        Json::Value item(Json::objectValue);
        item["key"] = def->key;
        item["value"] = CompactJson(wrapped);
        items.append(item);
    }
    if (items.empty()) return;
    Json::Value req(Json::objectValue);
    // Unlike the fetch body, appid sits at the top level here, next to head and items.
    req["appid"] = kAppId;
    AddRequestHead(req, ExtractZepId(Ticket()));
    req["items"] = items;
    const std::string url = nimbo::net::GetWebHost() + "/api/v1/vantor.base.game.CommConfig/SetCfg";
    const std::string body = CompactJson(req);
    NLOG_INFO("[config_helper] SetCloudUserConfig, url: {}, req_data: {}", url, body);
    // The return value is ignored: nothing is retried, and dirty_keys_ is left as it is.
    PostJsonRequest(url, body, &config_helper::OnSetCloudUserConfigRsp);
}

// Uses the same failure test as the fetch, and only logs the outcome.
void config_helper::OnSetCloudUserConfigRsp(const http_res &res) {
    if (res.status != 0 || res.http_code != 200)
        NLOG_ERROR("[config_helper] OnSetCloudUserConfigRsp, failed, status: {}, http_code: {}, err: {}", res.status,
                   res.http_code, nimbo::diag::EscapeLogText(res.res));
    else NLOG_INFO("[config_helper] OnSetCloudUserConfigRsp, rsp_data: {}", nimbo::diag::EscapeLogText(res.res));
}
