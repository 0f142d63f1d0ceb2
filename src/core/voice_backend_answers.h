// What the backend's two voice bootstrap answers say: the gray check (is this user in the voice
// rollout) and the RTC information (credentials of the game's voice channel). Pure functions of
// the HTTP result, so that every body the backend may send (garbage, huge, wrong types) is read
// in one place that never throws.
//
// Threads: any.
#pragma once

#include <cstdint>
#include <string>

namespace nimbo::bootstrap {

// Outcomes of the gray check, as reported in its telemetry record.
enum gray_outcome : int32_t {
    kGrayUser = 0,
    kNotGray = 1,
    kGrayRequestFailed = 2,  // error = the HTTP status code
    kGrayNotJson = 3,
    kGrayBusinessError = 4,  // error = result.error_code
};

struct gray_answer {
    int32_t outcome = kNotGray;
    int32_t error = 0;
    bool is_gray = false;       // only with kGrayUser
    std::string error_message;  // result.error_message of a business error
};

// `status` 0 means the request went through; anything else, or an HTTP code other than 200, is a
// failed request. A "result" object whose "error_code" (default -1) is not 0 is a business error.
gray_answer ReadIsGrayAnswer(int32_t status, uint64_t http_code, const std::string &body);

enum class rtc_failure {
    none,
    request_failed,
    outer_not_json,
    business_error,
    info_empty,      // "rtc_info" missing, empty or not a string
    inner_not_json,  // "rtc_info" is not a JSON object
    missing_fields,  // one of the three ids is empty
};

struct rtc_answer {
    rtc_failure failure = rtc_failure::request_failed;
    int32_t error_code = 0;
    std::string error_message;
    std::string inner;  // the "rtc_info" text (for the log)
    std::string rtc_app_id, tts_app_id, tts_app_key;  // all three set only without a failure
};

rtc_answer ReadRtcInfoAnswer(int32_t status, uint64_t http_code, const std::string &body);

}  // namespace nimbo::bootstrap
