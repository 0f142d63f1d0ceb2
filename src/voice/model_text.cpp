/*
 * Implements the UTF-8 stepping and cutting helpers, the FNV-1a hash and the reading of a
 * screenshot action. The byte helpers judge a position by whether its byte is a continuation byte
 * (top bits 10). The action reader passes each field through one number parser before clamping it.
 */
#include "voice/model_text.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace nimbo::voice {

// A continuation byte (0x80..0xBF) or an ASCII byte gives 1, so stepping from the middle of a
// character moves one byte at a time until it meets a lead byte.
size_t Utf8CharBytes(uint8_t lead) {
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    if (lead >= 0xC0) return 2;
    return 1;
}

// The min keeps a truncated sequence at the end inside the text: with 5 bytes, shown 4 and lead
// 0xE4 at 4, 4 + 3 = 7 becomes 5.
size_t NextCharEnd(std::string_view text, size_t shown) {
    if (shown >= text.size()) return text.size();
    return std::min(text.size(), shown + Utf8CharBytes(static_cast<uint8_t>(text[shown])));
}

// For "aé" (bytes 61 C3 A9) the A9 is skipped and the count is 2; a stray lead byte still counts
// as one.
int32_t Utf8CharCount(std::string_view text) {
    int32_t n = 0;
    for (const char c : text)
        if ((static_cast<uint8_t>(c) & 0xC0) != 0x80) ++n;
    return n;
}

// Example: "é" (C3 A9) against "è" (C3 A8) stops the scan at 1; byte 1 is a continuation, so the
// result steps back to 0 and neither side keeps half a character.
size_t CommonPrefixOnBoundary(std::string_view a, std::string_view b, size_t limit) {
    const size_t n = std::min({a.size(), b.size(), limit});
    size_t i = 0;
    while (i < n && a[i] == b[i]) ++i;
    // Walk back to the start of a character: a boundary is where no continuation byte follows.
    auto continues = [](std::string_view t, size_t at) {
        // At the end of a text there is no following byte, so a prefix covering a whole view
        // counts as a boundary.
        return at < t.size() && (static_cast<uint8_t>(t[at]) & 0xC0) == 0x80;
    };
    while (i > 0 && (continues(a, i) || continues(b, i))) --i;
    return i;
}

size_t CutOnBoundary(std::string_view text, size_t max_bytes) {
    if (text.size() <= max_bytes) return text.size();
    // text[max_bytes] exists because the text is longer; a character straddling the cut is dropped
    // whole, so "aé" with max 2 gives 1, and a max of 0 gives 0.
    size_t i = max_bytes;
    while (i > 0 && (static_cast<uint8_t>(text[i]) & 0xC0) == 0x80) --i;
    return i;
}

uint64_t Fnv1a64(std::string_view data) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (const char c : data) {
        h ^= static_cast<uint8_t>(c);
        h *= 0x100000001b3ull;
    }
    return h;
}

namespace {

// A number, or a text that is a whole number in decimal notation; false otherwise (and for
// non-finite values).
bool ReadNumber(const Json::Value &v, double &out) {
    // Booleans are refused, so true never reads as a number of seconds.
    if (v.isNumeric() && !v.isBool()) {
        out = v.asDouble();
    } else if (v.isString()) {
        const std::string s = v.asString();
        if (s.empty() || s.size() > 64) return false;
        // errno is cleared first because strtod only ever sets it.
        errno = 0;
        char *end = nullptr;
        out = std::strtod(s.c_str(), &end);
        // The whole text must be consumed, so "5s" fails; ERANGE refuses values that overflow or
        // underflow a double.
        if (end != s.c_str() + s.size() || errno == ERANGE) return false;
    } else {
        return false;
    }
    // Infinities and NaN, from numbers or from texts such as "inf", fail here.
    return std::isfinite(out);
}

int32_t ToMs(double seconds, double max_s) {
    const double s = std::clamp(seconds, 0.0, max_s);
    // Clamps, then rounds half up: 1.2345 s gives 1234.5 + 0.5, which is 1235 ms; -3 s gives 0.
    return static_cast<int32_t>(s * 1000.0 + 0.5);
}

int32_t ReadSide(const Json::Value &params, const char *key, int32_t max_side) {
    double v = 0;
    // A missing or unreadable side yields 0 instead of failing the action; a fraction is
    // truncated, so 1279.9 gives 1279.
    if (!params.isMember(key) || !ReadNumber(params[key], v)) return 0;
    return static_cast<int32_t>(std::clamp(v, 0.0, static_cast<double>(max_side)));
}

}  // namespace

bool ReadScreenshotParams(const Json::Value &action_params, double max_interval_s, double max_duration_s,
                          int32_t max_side, screenshot_params &out) {
    // On false `out` is left untouched; the two resolution keys are optional.
    if (!action_params.isObject() || !action_params.isMember("interval") || !action_params.isMember("duration"))
        return false;
    double interval = 0, duration = 0;
    if (!ReadNumber(action_params["interval"], interval) || !ReadNumber(action_params["duration"], duration))
        return false;
    out.interval_ms = ToMs(interval, max_interval_s);
    out.duration_ms = ToMs(duration, max_duration_s);
    out.width = ReadSide(action_params, "resolution_width", max_side);
    out.height = ReadSide(action_params, "resolution_height", max_side);
    return true;
}

}  // namespace nimbo::voice
