// The configuration's local side: the six settings' schema and value rules, and the settings file
// voice_config.json (load, normalise, save).
#include "config/config_helper.h"
#include "config/config_internal.h"

#include <cstring>
#include <utility>

#include "base/log.h"
#include "platform/known_folders.h"

using namespace nimbo::config_detail;
using ulmo_zep::http_util::http_client;
using ulmo_zep::http_util::http_res;

// ---- schema and value rules -------------------------------------------------------------------

const std::vector<config_helper::setting_def> &config_helper::SettingSchema() {
    // Built once on first use; the vector's order is the schema order that callers iterate.
    static const std::vector<setting_def> schema = {
        {"voice_first_use", setting_type::boolean}, {"mic_enabled", setting_type::boolean},
        {"vol", setting_type::percent},             {"vol_enabled", setting_type::boolean},
        {"hotkey", setting_type::nonempty_string},  {"vox_wakeup_verified", setting_type::boolean},
    };
    return schema;
}

// Linear scan over the six schema entries.
bool config_helper::IsSyncedKey(const std::string &key) {
    for (const auto &d : SettingSchema())
        if (key == d.key) return true;
    return false;
}

bool config_helper::IsKnownKey(const std::string &key) {
    // "version" and "switch" survive in the file but are never synced to the cloud.
    return IsSyncedKey(key) || key == "version" || key == "switch";
}

bool config_helper::CoerceSetting(setting_type type, Json::Value &v) {
    switch (type) {
        case setting_type::boolean:
            if (v.isBool()) return true;
            // Any nonzero integer is true, e.g. 2 becomes true; a real such as 1.0 is not accepted
            // and falls through to false.
            if (v.type() == Json::intValue) {
                v = v.asInt64() != 0;
                return true;
            }
            if (v.type() == Json::uintValue) {
                v = v.asUInt64() != 0;
                return true;
            }
            // Only the exact strings "true", "1", "false" and "0" convert; "TRUE" or "yes" are
            // rejected.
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
            // On a false result v is left unchanged.
            return false;
        case setting_type::percent: {
            if (!v.isNumeric() && !v.isBool()) return false;  // isNumeric covers int, uint, real
            // A boolean counts as 0 or 1, so true becomes 1.
            double d = v.isBool() ? (v.asBool() ? 1.0 : 0.0) : v.asDouble();
            // Written as !(d >= 0) because every comparison with NaN is false, so NaN also becomes
            // 0.
            if (!(d >= 0)) d = 0;  // negative and NaN
            if (d > 100) d = 100;
            // The cast truncates toward zero, so 49.9 becomes 49 and 250 becomes 100.
            v = static_cast<int>(d);
            return true;
        }
        // No conversion for strings: a number such as 5 is rejected rather than turned into "5".
        case setting_type::nonempty_string: return v.isString() && !v.asString().empty();
    }
    return false;
}

void config_helper::StripUnknownKeys(Json::Value &obj) {
    if (!obj.isObject()) return;
    // getMemberNames returns a copy of the names, so removing members inside the loop is allowed.
    for (const auto &name : obj.getMemberNames()) {
        // The (begin, end) form: a name with a NUL inside must go too, not just its prefix.
        if (!IsKnownKey(name)) obj.removeMember(name.data(), name.data() + name.size(), nullptr);
    }
}

void config_helper::NormalizeLocalConfig(Json::Value &root) {
    // An array or scalar root is discarded entirely, and null becomes an empty object, so every
    // later root[k] works on an object.
    if (!root.isObject() && !root.isNull()) root = Json::Value(Json::objectValue);
    if (root.isNull()) root = Json::Value(Json::objectValue);
    StripUnknownKeys(root);
    // root[k] inserts a missing member as null, which fails isBool and so receives the default.
    auto boolean = [&root](const char *k, bool def) {
        if (!root[k].isBool()) root[k] = def;
    };
    boolean("mic_enabled", true);
    // Integers are JSON integers (a real such as 50.0 is not one).
    auto integer = [](const Json::Value &v) { return v.type() == Json::intValue || v.type() == Json::uintValue; };
    if (!integer(root["version"])) root["version"] = 1;
    // Examples: -5 becomes 0, 250 becomes 100, and 50.0 or "50" are not integers, so they reset to
    // 100.
    const Json::Value &vol = root["vol"];
    if (!integer(vol)) root["vol"] = 100;
    else if (vol.type() == Json::intValue && vol.asInt64() < 0) root["vol"] = 0;
    else if (vol.type() == Json::uintValue ? vol.asUInt64() > 100 : vol.asInt64() > 100) root["vol"] = 100;
    boolean("vol_enabled", true);
    if (!root["hotkey"].isString() || root["hotkey"].asString().empty()) root["hotkey"] = kDefaultHotkey;
    boolean("voice_first_use", true);
    // vox_wakeup_verified is the only boolean that defaults to false.
    boolean("vox_wakeup_verified", false);
}

Json::Value config_helper::ParseLocalConfigText(const std::string &text, bool *parsed) {
    Json::Value root;
    // Text whose top level is an array or a scalar counts as not parsed; "null" counts as parsed
    // and ends up as the defaults.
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
    // The extra space is an estimate of one added CR per 16 characters.
    out.reserve(s.size() + s.size() / 16);
    for (char c : s) {
        // Each LF becomes CRLF, e.g. "{\n}" becomes "{\r\n}".
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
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
    bool keep_file = false;
    const std::string path = LocalConfigPath();
    if (!path.empty()) {
        std::string text;
        // Reads at most kLocalConfigMaxBytes; a larger file reports too_large instead of returning
        // its text.
        switch (nimbo::platform::read_file(path, kLocalConfigMaxBytes, text)) {
            case nimbo::platform::read_result::ok: {
                bool parsed = false;
                // A parse failure still yields normalised defaults, and keep_file stays false, so
                // the next save overwrites the unreadable file.
                root = ParseLocalConfigText(text, &parsed);
                if (parsed) NLOG_INFO("[config_helper] LoadLocalConfig, loaded voice_config.json");
                else NLOG_INFO("[config_helper] LoadLocalConfig, parse failed, use defaults");
                break;
            }
            case nimbo::platform::read_result::not_found:
                NLOG_INFO("[config_helper] LoadLocalConfig, file not found, use defaults");
                break;
            case nimbo::platform::read_result::too_large:
                NLOG_WARN("[config_helper] LoadLocalConfig, voice_config.json over {} bytes, use defaults and keep the file",
                          kLocalConfigMaxBytes);
                keep_file = true;
                break;
            case nimbo::platform::read_result::failed:
                NLOG_WARN("[config_helper] LoadLocalConfig, voice_config.json cannot be read, use defaults");
                break;
        }
    }
    // Needed for the branches that never parsed text, so the stored object always has every
    // default.
    NormalizeLocalConfig(root);
    {
        nimbo::MutexLock lk(local_mu_);
        local_config_ = std::move(root);
        local_loaded_ = true;
        keep_local_file_ = keep_file;
    }
    NLOG_INFO("[config_helper] LoadLocalConfig done");
}

void config_helper::SaveLocalConfig(bool by_user) {
    // The path is resolved before local_mu_ is taken, so the folder lookup never runs under the
    // lock.
    const std::string path = LocalConfigPath();
    if (path.empty()) {
        NLOG_WARN("[config_helper] SaveLocalConfig, empty config dir");
        return;
    }
    nimbo::MutexLock lk(local_mu_);
    if (keep_local_file_ && !by_user) return;  // an oversized file stays until the user changes a setting
    keep_local_file_ = false;
    // Removes any unknown key before serialising, so the file only ever holds known keys.
    StripUnknownKeys(local_config_);
    // Handed over under the lock: the newest content is always queued last. The writer replaces
    // the file through a temporary one, so a crash mid-save leaves the old or the new file.
    writer_.Save(path, StyledJsonCrLf(local_config_));
}

bool config_helper::FlushLocalSaves() { return writer_.Flush(); }

Json::Value config_helper::GetLocalConfig() const {
    nimbo::MutexLock lk(local_mu_);
    return local_config_;
}

bool config_helper::GetLocalBool(const char *key, bool def) const {
    nimbo::MutexLock lk(local_mu_);
    // find looks the member up without inserting it, unlike operator[], and a missing or
    // non-boolean value gives def.
    if (!local_config_.isObject()) return def;
    const Json::Value *v = local_config_.find(key, key + std::strlen(key));
    return v && v->isBool() ? v->asBool() : def;
}

void config_helper::UpdateLocalConfig(const Json::Value &patch) {
    // A null patch passes and changes nothing, yet it still triggers a user save, which replaces a
    // kept oversized file.
    if (!patch.isObject() && !patch.isNull()) {
        NLOG_WARN("[config_helper] UpdateLocalConfig, patch is not an object, ignore");
        return;
    }
    Json::Value cloud_patch(Json::objectValue);
    {
        nimbo::MutexLock lk(local_mu_);
        for (const auto &name : patch.getMemberNames()) {
            if (!IsKnownKey(name)) continue;
            local_config_[name] = patch[name];
            if (IsSyncedKey(name)) {
                cloud_patch[name] = patch[name];
                // While cloud_succeeded_ is false, synced keys changed locally are also recorded
                // in dirty_keys_.
                if (!cloud_succeeded_.load()) dirty_keys_.insert(name);
            }
        }
    }
    // Called after local_mu_ is released because SaveLocalConfig takes that lock itself; by_user
    // is true so a kept oversized file is replaced.
    SaveLocalConfig(true);
    // Only synced keys go to the cloud: the patch {"vol":30,"version":2} is saved locally in full
    // but sends just {"vol":30}.
    if (!cloud_patch.empty()) SetCloudUserConfig(cloud_patch);
}
