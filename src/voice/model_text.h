// Small pure helpers of the model-answer path: UTF-8 stepping for the live transcript, the
// FNV-1a hash that names screenshot frames, and the reading of the model's screenshot action with
// its limits. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <json/json.h>

namespace nimbo::voice {

// Bytes of the UTF-8 character that starts with `lead`: 4 from 0xF0, 3 from 0xE0, 2 from 0xC0,
// else 1.
size_t Utf8CharBytes(uint8_t lead);
// The shown length after one more character of `text` from `shown` (never past the end).
size_t NextCharEnd(std::string_view text, size_t shown);
// Characters of `text` counted by lead bytes (continuation bytes 0x80..0xBF are not counted).
int32_t Utf8CharCount(std::string_view text);
// The longest prefix shorter than or equal to `limit` that `a` and `b` share, ending on a
// character boundary of both (a revised transcript keeps only what it still agrees with).
size_t CommonPrefixOnBoundary(std::string_view a, std::string_view b, size_t limit);
// At most `max_bytes` of `text`, cut back to a character boundary.
size_t CutOnBoundary(std::string_view text, size_t max_bytes);

// FNV-1a, 64 bits (offset basis 0xcbf29ce484222325, prime 0x100000001b3).
uint64_t Fnv1a64(std::string_view data);

// A screenshot request of the model, converted to milliseconds and pixels with its limits:
// seconds must be finite numbers (or numeric texts); interval and duration are clamped to
// [0, max] seconds before converting (value * 1000 + 0.5, truncated); a resolution is clamped to
// [0, max_side].
struct screenshot_params {
    int32_t interval_ms = 0, duration_ms = 0, width = 0, height = 0;
};
// false when "interval" or "duration" is missing or not a finite number.
bool ReadScreenshotParams(const Json::Value &action_params, double max_interval_s, double max_duration_s,
                          int32_t max_side, screenshot_params &out);

}  // namespace nimbo::voice
