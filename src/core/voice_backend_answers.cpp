/*
 * Turns the status, HTTP code and body of the two voice bootstrap replies into gray_answer and
 * rtc_answer values. Each stage is checked in order, and the reader returns at the first one that
 * fails. Typed helpers read members with defaults, so a wrong type never throws. BusinessError
 * applies the same non-zero result.error_code rule to both replies.
 */
#include "core/voice_backend_answers.h"

#include <json/json.h>

#include "base/json_text.h"

namespace nimbo::bootstrap {
namespace {

// Typed reads that never throw: a member of another type reads as the default.
int32_t IntOr(const Json::Value &obj, const char *key, int32_t def) {
    // JsonCpp's operator[] by name is only for objects, so arrays and scalars return def before
    // reaching it.
    if (!obj.isObject()) return def;
    const Json::Value &v = obj[key];
    // A number outside the int range, or a string such as "3", gives def.
    return v.isInt() ? v.asInt() : def;
}
std::string StringOr(const Json::Value &obj, const char *key) {
    if (!obj.isObject()) return {};
    const Json::Value &v = obj[key];
    return v.isString() ? v.asString() : std::string();
}

// A missing or non-object "result" is no error. Inside one, a missing or non-int error_code reads
// as -1, so {"result":{}} is a business error with code -1.
bool BusinessError(const Json::Value &rsp, int32_t &code, std::string &message) {
    const Json::Value &result = rsp["result"];
    if (!result.isObject()) return false;
    code = IntOr(result, "error_code", -1);
    if (code == 0) return false;
    message = StringOr(result, "error_message");
    return true;
}

}  // namespace

gray_answer ReadIsGrayAnswer(int32_t status, uint64_t http_code, const std::string &body) {
    gray_answer a;
    if (status != 0 || http_code != 200) {
        a.outcome = kGrayRequestFailed;
        // The code is clamped to fit the int32 field: 4294967296 becomes INT32_MAX. A non-zero
        // status with code 200 reports 200.
        a.error = http_code > INT32_MAX ? INT32_MAX : static_cast<int32_t>(http_code);
        return a;
    }
    Json::Value rsp;
    if (!nimbo::json::ParseJsonText(body, rsp) || !rsp.isObject()) {
        a.outcome = kGrayNotJson;
        return a;
    }
    int32_t code = 0;
    if (BusinessError(rsp, code, a.error_message)) {
        a.outcome = kGrayBusinessError;
        a.error = code;
        return a;
    }
    // Only a JSON true makes a gray user; 1 or "true" reads as not gray.
    a.is_gray = rsp["is_gray"].isBool() && rsp["is_gray"].asBool();
    a.outcome = a.is_gray ? kGrayUser : kNotGray;
    return a;
}

rtc_answer ReadRtcInfoAnswer(int32_t status, uint64_t http_code, const std::string &body) {
    rtc_answer a;
    // rtc_answer defaults to request_failed, so a bare return reports it.
    if (status != 0 || http_code != 200) return a;  // request_failed
    Json::Value rsp, info;
    if (!nimbo::json::ParseJsonText(body, rsp) || !rsp.isObject()) {
        a.failure = rtc_failure::outer_not_json;
        return a;
    }
    if (BusinessError(rsp, a.error_code, a.error_message)) {
        a.failure = rtc_failure::business_error;
        return a;
    }
    // "rtc_info" is a string holding JSON text, parsed a second time below. A non-string reads as
    // empty.
    a.inner = StringOr(rsp, "rtc_info");
    if (a.inner.empty()) {
        a.failure = rtc_failure::info_empty;
        return a;
    }
    if (!nimbo::json::ParseJsonText(a.inner, info) || !info.isObject()) {
        a.failure = rtc_failure::inner_not_json;
        return a;
    }
    a.rtc_app_id = StringOr(info, "rtc_app_id");
    a.tts_app_id = StringOr(info, "tts_app_id");
    a.tts_app_key = StringOr(info, "tts_app_key");
    // All three ids must be non-empty. Otherwise they stay set for the log, but the answer is
    // missing_fields.
    a.failure = a.rtc_app_id.empty() || a.tts_app_id.empty() || a.tts_app_key.empty() ? rtc_failure::missing_fields
                                                                                       : rtc_failure::none;
    return a;
}

}  // namespace nimbo::bootstrap
