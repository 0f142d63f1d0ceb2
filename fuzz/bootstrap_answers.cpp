// Arbitrary bytes as the backend's answer to the gray check and to the RTC information request,
// read as the voice bootstrap reads them. Whatever comes in: the gray outcome is one of the five,
// only a gray user is gray, a business error carries a non-zero code; RTC credentials are handed
// over only all three at once and never empty, and a failure hands over none of them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/voice_backend_answers.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string body(reinterpret_cast<const char *>(data), size);
    using namespace nimbo::bootstrap;

    const gray_answer g = ReadIsGrayAnswer(0, 200, body);
    check(g.outcome >= kGrayUser && g.outcome <= kGrayBusinessError && g.outcome != kGrayRequestFailed);
    check(g.is_gray == (g.outcome == kGrayUser));
    check(g.outcome != kGrayBusinessError || g.error != 0);
    check(g.outcome == kGrayBusinessError || g.error == 0);
    const gray_answer failed = ReadIsGrayAnswer(0, 500, body);
    check(failed.outcome == kGrayRequestFailed && failed.error == 500 && !failed.is_gray);

    const rtc_answer r = ReadRtcInfoAnswer(0, 200, body);
    check(r.failure != rtc_failure::request_failed);
    const bool any = !r.rtc_app_id.empty() || !r.tts_app_id.empty() || !r.tts_app_key.empty();
    if (r.failure == rtc_failure::none)
        check(!r.rtc_app_id.empty() && !r.tts_app_id.empty() && !r.tts_app_key.empty());
    else if (r.failure != rtc_failure::missing_fields)
        check(!any);
    check(r.failure != rtc_failure::business_error || r.error_code != 0);
    check(ReadRtcInfoAnswer(1, 200, body).failure == rtc_failure::request_failed);
    return 0;
}
