// Arbitrary bytes into the local settings loader and the cloud settings response path. The first
// byte picks the path; the rest is the text. Whatever comes in, the loader yields the seven known
// keys with their types and nothing else, and the cloud path yields only values that passed the
// setting rules.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/json_text.h"
#include "config/config_helper.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void local_file(const std::string &text) {
    const Json::Value v = config_helper::ParseLocalConfigText(text);
    check(v.isObject());
    for (const auto &name : v.getMemberNames()) check(config_helper::IsKnownKey(name));
    for (const char *k : {"voice_first_use", "mic_enabled", "vol_enabled", "vox_wakeup_verified"}) check(v[k].isBool());
    check(v["vol"].isInt() && v["vol"].asInt() >= 0 && v["vol"].asInt() <= 100);
    check(v["hotkey"].isString() && !v["hotkey"].asString().empty());
    check(v["version"].isIntegral());
    // Rendering and reading back keeps every setting. Text members are left out: JsonCpp's
    // writer does not carry bytes that are not valid UTF-8 through unchanged ("hotkey" then comes
    // back as another non-empty string, which the checks above cover).
    Json::Value again = config_helper::ParseLocalConfigText(config_helper::StyledJsonCrLf(v));
    Json::Value mine = v;
    for (const char *k : {"switch", "hotkey"}) {
        again.removeMember(k);
        mine.removeMember(k);
    }
    check(again == mine);
}

void cloud_response(const std::string &text) {
    Json::Value rsp;  // read as the module reads the answer
    if (!nimbo::json::ParseJsonText(text, rsp) || !rsp.isObject()) return;
    for (const auto &[key, raw] : config_helper::ParseCloudItems(rsp)) {
        Json::Value value;
        if (!config_helper::UnwrapCloudValue(raw, value)) continue;
        for (const auto &d : config_helper::SettingSchema()) {
            if (key != d.key) continue;
            Json::Value v = value;
            if (!config_helper::CoerceSetting(d.type, v)) continue;
            switch (d.type) {
                case config_helper::setting_type::boolean: check(v.isBool()); break;
                case config_helper::setting_type::percent: check(v.isInt() && v.asInt() >= 0 && v.asInt() <= 100); break;
                case config_helper::setting_type::nonempty_string: check(v.isString() && !v.asString().empty()); break;
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    if (data[0] & 1) cloud_response(text);
    else local_file(text);
    return 0;
}
