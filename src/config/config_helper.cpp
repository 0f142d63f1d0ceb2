#include "config/config_helper.h"
#include "link/login_session.h"

#include <string_view>
#include <utility>

#include "build_config.h"
#include "base/log.h"
#include "net/http_client.h"
#include "net/qos_command.h"
#include "net/web_host.h"
#include "platform/clock.h"
#include "platform/known_folders.h"

namespace {

using ulmo_zep::http_util::http_client;
using ulmo_zep::http_util::http_res;

constexpr const char *kAppId = "reder1500";
constexpr const char *kDefaultHotkey = "ALT+SHIFT+X";
constexpr int kRequestTimeoutS = 10;

// QoS sources and results of configuration fetches (id 6053, kind 57).
enum { kSrcWebUrl = 1, kSrcVoiceHelper = 2, kSrcCloud = 3 };
enum { kResOk = 0, kResHttp = 1, kResParse = 2, kResNotStarted = 3, kResBusiness = 4 };

std::atomic<config_helper::fetch_report_fn> g_fetch_report_sink{nullptr};

void ReportFetch(int source, int result, uint64_t elapsed_ms) {
    if (auto sink = g_fetch_report_sink.load()) return sink(source, result, elapsed_ms);
    qos_event ev;
    ev.qos_id = 6053;
    ev.kind = 57;
    ev.ints = {source, result, static_cast<int32_t>(elapsed_ms > 0x7fffffff ? 0x7fffffff : elapsed_ms)};
    qos_command::instance().Report(ev);
}

// Member lookup that is safe on any value (nullptr unless an object holding the member).
const Json::Value *jfind(const Json::Value &v, std::string_view key) {
    if (!v.isObject()) return nullptr;
    return v.find(key.data(), key.data() + key.size());
}

uint64_t now_ms() { return nimbo::platform::tick_count_ms(); }

bool ParseJson(const std::string &text, Json::Value &out) {
    Json::Reader reader;  // comments allowed
    return reader.parse(text, out, false);
}

// The debug settings decide whether backend requests may skip certificate checks.
void ApplyCertPolicy(ulmo_zep::http_util::http_op &op) {
    if (nimbo::net::BackendMayIgnoreCertErrors()) op.set_ignore_cert_errors();
}

}  // namespace

void config_helper::SetFetchReportSink(fetch_report_fn fn) { g_fetch_report_sink = fn; }

// ---- schema and value rules -------------------------------------------------------------------

const std::vector<config_helper::setting_def> &config_helper::SettingSchema() {
    static const std::vector<setting_def> schema = {
        {"voice_first_use", setting_type::boolean}, {"mic_enabled", setting_type::boolean},
        {"vol", setting_type::percent},             {"vol_enabled", setting_type::boolean},
        {"hotkey", setting_type::nonempty_string},  {"vox_wakeup_verified", setting_type::boolean},
    };
    return schema;
}

bool config_helper::IsSyncedKey(const std::string &key) {
    for (const auto &d : SettingSchema())
        if (key == d.key) return true;
    return false;
}

bool config_helper::IsKnownKey(const std::string &key) {
    return IsSyncedKey(key) || key == "version" || key == "switch";
}

bool config_helper::CoerceSetting(setting_type type, Json::Value &v) {
    switch (type) {
        case setting_type::boolean:
            if (v.isBool()) return true;
            if (v.type() == Json::intValue) {
                v = v.asInt64() != 0;
                return true;
            }
            if (v.type() == Json::uintValue) {
                v = v.asUInt64() != 0;
                return true;
            }
            if (v.isString()) {
                const std::string s = v.asString();
                if (s == "true" || s == "1") {
                    v = true;
                    return true;
                }
                if (s == "false" || s == "0") {
                    v = false;
                    return true;
                }
            }
            return false;
        case setting_type::percent: {
            if (!v.isNumeric() && !v.isBool()) return false;  // isNumeric covers int, uint, real
            double d = v.isBool() ? (v.asBool() ? 1.0 : 0.0) : v.asDouble();
            if (!(d >= 0)) d = 0;  // negative and NaN
            if (d > 100) d = 100;
            v = static_cast<int>(d);
            return true;
        }
        case setting_type::nonempty_string: return v.isString() && !v.asString().empty();
    }
    return false;
}

void config_helper::StripUnknownKeys(Json::Value &obj) {
    if (!obj.isObject()) return;
    for (const auto &name : obj.getMemberNames()) {
        // The (begin, end) form: a name with a NUL inside must go too, not just its prefix.
        if (!IsKnownKey(name)) obj.removeMember(name.data(), name.data() + name.size(), nullptr);
    }
}

void config_helper::NormalizeLocalConfig(Json::Value &root) {
    if (!root.isObject() && !root.isNull()) root = Json::Value(Json::objectValue);
    if (root.isNull()) root = Json::Value(Json::objectValue);
    StripUnknownKeys(root);
    auto boolean = [&root](const char *k, bool def) {
        if (!root[k].isBool()) root[k] = def;
    };
    boolean("mic_enabled", true);
    // Integers are JSON integers (a real such as 50.0 is not one).
    auto integer = [](const Json::Value &v) { return v.type() == Json::intValue || v.type() == Json::uintValue; };
    if (!integer(root["version"])) root["version"] = 1;
    const Json::Value &vol = root["vol"];
    if (!integer(vol)) root["vol"] = 100;
    else if (vol.type() == Json::intValue && vol.asInt64() < 0) root["vol"] = 0;
    else if (vol.type() == Json::uintValue ? vol.asUInt64() > 100 : vol.asInt64() > 100) root["vol"] = 100;
    boolean("vol_enabled", true);
    if (!root["hotkey"].isString() || root["hotkey"].asString().empty()) root["hotkey"] = kDefaultHotkey;
    boolean("voice_first_use", true);
    boolean("vox_wakeup_verified", false);
}

Json::Value config_helper::ParseLocalConfigText(const std::string &text, bool *parsed) {
    Json::Value root;
    const bool ok = ParseJson(text, root) && (root.isObject() || root.isNull());
    if (!ok) root = Json::Value(Json::objectValue);
    if (parsed) *parsed = ok;
    NormalizeLocalConfig(root);
    return root;
}

std::string config_helper::CompactJson(const Json::Value &v) {
    Json::FastWriter w;
    std::string s = w.write(v);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

std::string config_helper::StyledJsonCrLf(const Json::Value &v) {
    Json::StyledWriter w;
    const std::string s = w.write(v);
    std::string out;
    out.reserve(s.size() + s.size() / 16);
    for (char c : s) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// ---- singleton and construction ------------------------------------------------------------------

config_helper &config_helper::instance() {
    static config_helper c;  // thread-safe one-time construction
    return c;
}

config_helper::config_helper() { Construct(); }

void config_helper::Construct() {
    LoadLocalConfig();
    start_ms_ = now_ms();
    FetchRemoteConfig(VoiceHelperDocUrl(), kUiTag);
    FetchRemoteConfig(WebUrlDocUrl(), kWebTag);
}

void config_helper::ReloadForTests() {
    {
        std::lock_guard<std::mutex> lk(ui_mu_);
        ui_config_ = Json::Value();
        ui_loaded_ = false;
    }
    {
        std::lock_guard<std::mutex> lk(web_mu_);
        web_config_ = Json::Value();
        web_loaded_ = false;
    }
    {
        std::lock_guard<std::mutex> lk(sub_mu_);
        arrived_.clear();
        subs_.clear();
    }
    {
        std::lock_guard<std::mutex> lk(local_mu_);
        local_config_ = Json::Value(Json::objectValue);
        local_loaded_ = false;
        dirty_keys_.clear();
    }
    cloud_in_flight_ = false;
    cloud_succeeded_ = false;
    Construct();
}

std::string config_helper::VoiceHelperDocUrl() {
    return std::string("https://") + NIMBO_CONFIG_DOC_HOST + "/nimbo/config/voice_helper.json";
}

std::string config_helper::WebUrlDocUrl() {
    return std::string("https://") + NIMBO_CONFIG_DOC_HOST + "/nimbo/config/web_url.json";
}

// ---- subscriptions ---------------------------------------------------------------------------

uint64_t config_helper::Subscribe(const std::string &tag, std::function<void()> cb) {
    if (!cb) return 0;
    uint64_t id = 0;
    bool arrived = false;
    {
        std::lock_guard<std::mutex> lk(sub_mu_);
        id = ++next_sub_id_;
        subs_.emplace(id, std::make_pair(tag, cb));
        arrived = arrived_.count(tag) != 0;
    }
    if (arrived) cb();
    return id;
}

void config_helper::Unsubscribe(uint64_t id) {
    if (id == 0) return;
    std::lock_guard<std::mutex> lk(sub_mu_);
    subs_.erase(id);
}

void config_helper::Notify(const std::string &tag) {
    std::vector<std::function<void()>> calls;
    {
        std::lock_guard<std::mutex> lk(sub_mu_);
        arrived_.insert(tag);
        for (const auto &[id, entry] : subs_)
            if (entry.first == tag) calls.push_back(entry.second);
    }
    for (auto &c : calls) c();
}

// ---- remote documents ------------------------------------------------------------------------

void config_helper::FetchRemoteConfig(const std::string &url, const std::string &tag) {
    NLOG_INFO("[config_helper] FetchRemoteConfig, tag: {}, url: {}", tag, url);
    const int source = tag == kWebTag ? kSrcWebUrl : kSrcVoiceHelper;
    auto op = ulmo_zep::http_util::make_http_op(url);
    if (!op) {
        NLOG_ERROR("[config_helper] FetchRemoteConfig, http client is null, tag: {}", tag);
        ReportFetch(source, kResNotStarted, 0);
        return;
    }
    op->set_method(ulmo_zep::http_util::kGet).set_timeout(kRequestTimeoutS).set_read_body();
    ApplyCertPolicy(*op);
    op->set_callback([this, tag](const http_res &res) { OnRemoteConfig(res, tag); });
    if (http_client::instance().start_task(std::move(op)) == 0) {
        NLOG_ERROR("[config_helper] FetchRemoteConfig, start http task failed, tag: {}", tag);
        ReportFetch(source, kResNotStarted, 0);
    }
}

int config_helper::ParseAndStoreConfig(const http_res &res, const std::string &tag) {
    if (res.status != 0 || res.http_code != 200) {
        NLOG_ERROR("[config_helper] ParseAndStoreConfig, failed, tag: {}, status: {}, http_code: {}", tag,
                   res.status, res.http_code);
        return kResHttp;
    }
    NLOG_INFO("[config_helper] ParseAndStoreConfig, tag: {}, received {} bytes", tag, res.res.size());
    Json::Value root;
    if (!ParseJson(res.res, root)) {
        NLOG_ERROR("[config_helper] ParseAndStoreConfig, parse failed, tag: {}", tag);
        return kResParse;
    }
    if (tag == kWebTag) {
        std::lock_guard<std::mutex> lk(web_mu_);
        web_config_ = std::move(root);
        web_loaded_ = true;
    } else {
        std::lock_guard<std::mutex> lk(ui_mu_);
        ui_config_ = std::move(root);
        ui_loaded_ = true;
    }
    NLOG_INFO("[config_helper] ParseAndStoreConfig, config updated, tag: {}", tag);
    return kResOk;
}

void config_helper::OnRemoteConfig(const http_res &res, const std::string &tag) {
    const int result = ParseAndStoreConfig(res, tag);
    ReportFetch(tag == kWebTag ? kSrcWebUrl : kSrcVoiceHelper, result, now_ms() - start_ms_);
    Notify(tag);
}

Json::Value config_helper::GetClickVoiceHelperConfig() const {
    std::lock_guard<std::mutex> lk(ui_mu_);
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
    std::lock_guard<std::mutex> lk(ui_mu_);
    if (!ui_loaded_ || !ui_config_.isObject()) return Json::Value();
    const Json::Value *vh = jfind(ui_config_, "voice_helper");
    if (!vh || !vh->isObject()) return Json::Value();
    const Json::Value *sw = jfind(*vh, "switch");
    if (!sw || !(sw->isArray() || sw->isNull())) return Json::Value();
    NLOG_INFO("[config_helper] GetSwitchConfig, result: {}", CompactJson(*sw));
    return *sw;
}

bool config_helper::GetExceptionText(const std::string &key, std::string &out_text) const {
    std::lock_guard<std::mutex> lk(ui_mu_);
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

bool config_helper::GetWebConfigByGameId(uint64_t game_id, std::string &out_url, bool &out_hidden) const {
    std::lock_guard<std::mutex> lk(web_mu_);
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
    if (!url || !url->isString() || url->asString().empty()) {
        NLOG_INFO("[config_helper] GetWebConfigByGameId, no valid 'url' node, game_id: {}", game_id);
        return false;
    }
    const Json::Value *hidden = jfind(*entry, "hidden");
    out_url = url->asString();
    out_hidden = hidden && hidden->isBool() && hidden->asBool();
    NLOG_INFO("[config_helper] GetWebConfigByGameId hit, game_id: {}, url: {}, hidden: {}", game_id, out_url,
              out_hidden);
    return true;
}

// ---- local settings --------------------------------------------------------------------------

std::string config_helper::LocalConfigPath() {
    const std::string base = nimbo::platform::roaming_app_data_dir();
    if (base.empty()) return {};
    return nimbo::platform::join_path(base, "korvane\\voice_helper\\voice_config.json");
}

void config_helper::LoadLocalConfig() {
    NLOG_INFO("[config_helper] LoadLocalConfig");
    Json::Value root(Json::objectValue);
    const std::string path = LocalConfigPath();
    if (!path.empty()) {
        std::string text;
        if (!nimbo::platform::read_file(path, text)) {
            NLOG_INFO("[config_helper] LoadLocalConfig, file not found, use defaults");
        } else {
            bool parsed = false;
            root = ParseLocalConfigText(text, &parsed);
            if (parsed) NLOG_INFO("[config_helper] LoadLocalConfig, loaded voice_config.json");
            else NLOG_INFO("[config_helper] LoadLocalConfig, parse failed, use defaults");
        }
    }
    NormalizeLocalConfig(root);
    {
        std::lock_guard<std::mutex> lk(local_mu_);
        local_config_ = std::move(root);
        local_loaded_ = true;
    }
    NLOG_INFO("[config_helper] LoadLocalConfig done");
}

void config_helper::SaveLocalConfig() {
    const std::string path = LocalConfigPath();
    if (path.empty()) {
        NLOG_WARN("[config_helper] SaveLocalConfig, empty config dir");
        return;
    }
    const std::string dir = path.substr(0, path.rfind('/'));
    nimbo::platform::create_directories(dir);
    std::lock_guard<std::mutex> save(save_mu_);
    std::string text;
    {
        std::lock_guard<std::mutex> lk(local_mu_);
        StripUnknownKeys(local_config_);
        text = StyledJsonCrLf(local_config_);
    }
    // A temporary file renamed over the old one: a crash mid-save leaves the old or the new file.
    if (!nimbo::platform::write_file_replace(path, text))
        NLOG_WARN("[config_helper] SaveLocalConfig, cannot open file for writing");
}

Json::Value config_helper::GetLocalConfig() const {
    std::lock_guard<std::mutex> lk(local_mu_);
    return local_config_;
}

void config_helper::UpdateLocalConfig(const Json::Value &patch) {
    if (!patch.isObject() && !patch.isNull()) {
        NLOG_WARN("[config_helper] UpdateLocalConfig, patch is not an object, ignore");
        return;
    }
    Json::Value cloud_patch(Json::objectValue);
    {
        std::lock_guard<std::mutex> lk(local_mu_);
        for (const auto &name : patch.getMemberNames()) {
            if (!IsKnownKey(name)) continue;
            local_config_[name] = patch[name];
            if (IsSyncedKey(name)) {
                cloud_patch[name] = patch[name];
                if (!cloud_succeeded_.load()) dirty_keys_.insert(name);
            }
        }
    }
    SaveLocalConfig();
    if (!cloud_patch.empty()) SetCloudUserConfig(cloud_patch);
}

// ---- cloud settings --------------------------------------------------------------------------

void config_helper::SetTicketSource(std::function<std::string()> source) {
    std::lock_guard<std::mutex> lk(ticket_mu_);
    ticket_source_ = std::move(source);
}

std::string config_helper::Ticket() const {
    std::function<std::string()> src;
    {
        std::lock_guard<std::mutex> lk(ticket_mu_);
        src = ticket_source_;
    }
    // By default the ticket is the one the helper sent, kept in the login session store.
    return src ? src() : LoginSession::instance().GetTicket();
}

std::string config_helper::ExtractZepId(const std::string &ticket) {
    const size_t at = ticket.find("zep_id=");
    if (at == std::string::npos) return {};
    const size_t begin = at + 7;
    const size_t end = ticket.find(';', begin);
    return ticket.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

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
        if (n > (UINT64_MAX - d) / 10) digits = false;  // does not fit: keep it as text
        else n = n * 10 + d;
    }
    Json::Value head(Json::objectValue);
    if (digits) head["zep_id"] = Json::UInt64(n);
    else head["zep_id"] = zep_id;
    req["head"] = head;
}

std::vector<std::string> config_helper::BuildAuthHeaders(const std::string &ticket, const std::string &web_host) {
    std::vector<std::string> lines;
    if (!ticket.empty()) lines.push_back(ticket);
    else NLOG_WARN("[config_helper] BuildAuthHeaders, no login ticket yet, request will likely fail");
    lines.push_back("Content-Type:application/json;charset=utf-8");
    lines.push_back("Referer:" + web_host + "/");
    return lines;
}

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
    cloud_fetch_start_ms_ = now_ms();
    if (!PostJsonRequest(url, body, [this](const http_res &res) { OnGetCloudUserConfigRsp(res); })) {
        ReportFetch(kSrcCloud, kResNotStarted, 0);
        cloud_in_flight_ = false;
        Notify(kUserTag);
    }
}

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
                if (appid && appid->isString() && appid->asString() != kAppId) continue;
                if (const Json::Value *cfg = jfind(a, "cfg_items")) take_kv_array(*cfg);
            }
        }
        if (!out.empty()) return out;
    }
    // 2. cfgs: object or key/value array
    if (const Json::Value *cfgs = jfind(rsp, "cfgs")) {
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

bool config_helper::UnwrapCloudValue(const Json::Value &in, Json::Value &out) {
    Json::Value cur = in;
    for (int depth = 0; depth < 64; ++depth) {  // "user" nesting is bounded by the input
        if (cur.isString()) {
            Json::Value parsed;
            Json::Reader reader;
            if (reader.parse(cur.asString(), parsed, false)) cur = parsed;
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

void config_helper::OnGetCloudUserConfigRsp(const http_res &res) {
    cloud_in_flight_ = false;
    if (res.status != 0 || res.http_code != 200) {
        NLOG_ERROR("[config_helper] OnGetCloudUserConfigRsp, failed, status: {}, http_code: {}, err: {}", res.status,
                   res.http_code, res.res);
        ReportFetch(kSrcCloud, kResHttp, now_ms() - cloud_fetch_start_ms_.load());
        Notify(kUserTag);
        return;
    }
    NLOG_INFO("[config_helper] OnGetCloudUserConfigRsp, rsp_data: {}", res.res);
    Json::Value rsp;
    if (!ParseJson(res.res, rsp) || !rsp.isObject()) {
        NLOG_ERROR("[config_helper] OnGetCloudUserConfigRsp, {}", "parse json failed");
        ReportFetch(kSrcCloud, kResParse, now_ms() - cloud_fetch_start_ms_.load());
        Notify(kUserTag);
        return;
    }
    if (const Json::Value *result = jfind(rsp, "result"); result && result->isObject()) {
        const Json::Value *ec = jfind(*result, "error_code");
        if (ec && (ec->type() == Json::intValue || ec->type() == Json::uintValue) && !(ec->isInt64() ? ec->asInt64() == 0 : ec->asUInt64() == 0)) {
            NLOG_ERROR("[config_helper] OnGetCloudUserConfigRsp, result.error_code: {}", CompactJson(*ec));
            ReportFetch(kSrcCloud, kResBusiness, now_ms() - cloud_fetch_start_ms_.load());
            Notify(kUserTag);
            return;
        }
    }
    const auto cloud = ParseCloudItems(rsp);
    Json::Value backfill(Json::objectValue);
    {
        std::lock_guard<std::mutex> lk(local_mu_);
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
    SaveLocalConfig();
    if (!backfill.empty()) SetCloudUserConfig(backfill);
    ReportFetch(kSrcCloud, kResOk, now_ms() - cloud_fetch_start_ms_.load());
    Notify(kUserTag);
    NLOG_INFO("[config_helper] OnGetCloudUserConfigRsp done, backfill keys: {}", backfill.size());
}

void config_helper::SetCloudUserConfig(const Json::Value &patch) {
    if (!patch.isObject()) return;
    Json::Value items(Json::arrayValue);
    for (const auto &d : SettingSchema()) {
        const Json::Value *v = jfind(patch, d.key);
        if (!v) continue;
        Json::Value copy = *v;
        if (!CoerceSetting(d.type, copy)) {
            NLOG_WARN("[config_helper] SetCloudUserConfig, skip invalid field: {}", d.key);
            continue;
        }
        Json::Value wrapped(Json::objectValue);
        wrapped["value"] = copy;
        Json::Value item(Json::objectValue);
        item["key"] = d.key;
        item["value"] = CompactJson(wrapped);
        items.append(item);
    }
    if (items.empty()) return;
    Json::Value req(Json::objectValue);
    req["appid"] = kAppId;
    AddRequestHead(req, ExtractZepId(Ticket()));
    req["items"] = items;
    const std::string url = nimbo::net::GetWebHost() + "/api/v1/vantor.base.game.CommConfig/SetCfg";
    const std::string body = CompactJson(req);
    NLOG_INFO("[config_helper] SetCloudUserConfig, url: {}, req_data: {}", url, body);
    PostJsonRequest(url, body, &config_helper::OnSetCloudUserConfigRsp);
}

void config_helper::OnSetCloudUserConfigRsp(const http_res &res) {
    if (res.status != 0 || res.http_code != 200)
        NLOG_ERROR("[config_helper] OnSetCloudUserConfigRsp, failed, status: {}, http_code: {}, err: {}", res.status,
                   res.http_code, res.res);
    else NLOG_INFO("[config_helper] OnSetCloudUserConfigRsp, rsp_data: {}", res.res);
}
