/*
 * Reads values out of JSON text without building a tree, and writes escaped JSON strings.
 * ReadJsonMembers scans the top-level members of an object and returns raw slices of the input.
 * FindJsonValue finds a quoted key by text search and gives the offset of its value, which the
 * Read* helpers turn into integers, flags or intervals. The Decode functions turn a raw string
 * slice into text, and IsJsonText checks a whole document against the JSON grammar.
 */
#include "bridge/json_scan.h"

#include <limits>

#include "platform/text.h"

namespace reder::bridge {
namespace {

using nimbo::platform::append_utf8;
using nimbo::platform::hex_value;

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

size_t skip_ws(std::string_view t, size_t i) {
    while (i < t.size() && is_ws(t[i])) ++i;
    return i;
}

// Four hex digits at t[at], most significant first; false when fewer than four bytes remain or one
// is not a hex digit.
bool read_hex4(std::string_view t, size_t at, uint32_t &v) {
    if (at > t.size() || t.size() - at < 4) return false;
    v = 0;
    for (size_t i = 0; i < 4; ++i) {
        const int h = hex_value(t[at + i]);
        if (h < 0) return false;
        v = (v << 4) | static_cast<uint32_t>(h);
    }
    return true;
}

// Offset just past the closing quote of the string that opens at `i` (t[i] == '"'), a backslash
// skipping the next byte; npos when the string is not closed.
size_t string_end(std::string_view t, size_t i) {
    for (++i; i < t.size(); ++i) {
        if (t[i] == '\\') {
            ++i;  // the escaped byte (may be past the end: the loop ends)
        } else if (t[i] == '"') {
            return i + 1;
        }
    }
    return std::string_view::npos;
}

// Offset just past the raw value that begins at `i`; npos when it has no end inside the text or is
// empty.
size_t value_end(std::string_view t, size_t i) {
    if (i >= t.size()) return std::string_view::npos;
    const char c = t[i];
    if (c == '"') return string_end(t, i);
    if (c == '{' || c == '[') {
        // Containers are matched by depth only, not by bracket kind, so '{' and ']' pair up too;
        // brackets inside strings are skipped along with the strings.
        size_t depth = 0;
        while (i < t.size()) {
            const char b = t[i];
            if (b == '"') {
                i = string_end(t, i);
                if (i == std::string_view::npos) return i;
                continue;
            }
            if (b == '{' || b == '[') {
                ++depth;
            } else if (b == '}' || b == ']') {
                if (--depth == 0) return i + 1;
            }
            ++i;
        }
        return std::string_view::npos;
    }
    // Scalars run to whitespace, a comma or a closing bracket; a value position that starts with
    // one of those, as in {"a":,}, is empty and gives npos.
    size_t j = i;
    while (j < t.size() && !is_ws(t[j]) && t[j] != ',' && t[j] != '}' && t[j] != ']') ++j;
    return j > i ? j : std::string_view::npos;
}

// Leading decimal integer of `v` (optional sign, then digits), saturating at the int64 range.
// nullopt when `v` does not begin with a sign or a digit.
std::optional<int64_t> leading_int64(std::string_view v) {
    if (v.empty()) return std::nullopt;
    size_t i = 0;
    bool negative = false;
    if (v[0] == '+' || v[0] == '-') {
        negative = v[0] == '-';
        i = 1;
    } else if (!is_digit(v[0])) {
        return std::nullopt;
    }
    // Accumulate as a negative number so that INT64_MIN is reachable.
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    int64_t acc = 0;
    bool saturated = false;
    for (; i < v.size() && is_digit(v[i]); ++i) {
        const int d = v[i] - '0';
        if (saturated) continue;
        // Overflow test before multiplying: for "9223372036854775808" the last digit 8 meets the
        // bound (INT64_MIN + 8) / 10 and lands exactly on INT64_MIN, while a last digit 9
        // saturates.
        if (acc < (kMin + d) / 10) {
            saturated = true;
            acc = kMin;
            continue;
        }
        acc = acc * 10 - d;
    }
    if (negative) return acc;
    // INT64_MIN here means a positive overflow or 9223372036854775808 itself, whose negation does
    // not fit, so the result saturates to INT64_MAX; digits end at the first non-digit, so "12.5"
    // gives 12.
    if (acc == kMin) return std::numeric_limits<int64_t>::max();
    return -acc;
}

std::string_view value_at(std::string_view text, std::optional<size_t> pos) {
    // An absent offset, or one at or past the end, reads as empty text, for which leading_int64
    // gives nullopt.
    if (!pos || *pos >= text.size()) return {};
    return text.substr(*pos);
}

}  // namespace

std::optional<std::string_view> ReadJsonMember(std::string_view t, std::string_view key) {
    std::optional<std::string_view> v;
    ReadJsonMembers(t, std::span<const std::string_view>(&key, 1), &v);
    return v;
}

void ReadJsonMembers(std::string_view t, std::span<const std::string_view> keys,
                     std::optional<std::string_view> *values) {
    // Keys are compared in their raw, still-escaped form, and values are raw slices of t, so for
    // {"a": 1, "b": "x"} the key b gives "x" with its quotes. values must hold keys.size()
    // entries.
    size_t missing = keys.size();
    for (size_t k = 0; k < keys.size(); ++k) values[k].reset();
    if (missing == 0) return;
    size_t i = skip_ws(t, 0);
    // Text that is not an object leaves every value absent; any later syntax break ends the scan,
    // keeping what was found so far.
    if (i >= t.size() || t[i] != '{') return;
    ++i;
    for (;;) {
        i = skip_ws(t, i);
        if (i >= t.size() || t[i] != '"') return;
        const size_t key_end = string_end(t, i);
        if (key_end == std::string_view::npos) return;
        // key_end - i - 2 drops both quotes: for "ab" at i, key_end is i + 4 and the key is the 2
        // bytes after the opening quote.
        const std::string_view raw_key = t.substr(i + 1, key_end - i - 2);
        i = skip_ws(t, key_end);
        if (i >= t.size() || t[i] != ':') return;
        i = skip_ws(t, i + 1);
        const size_t end = value_end(t, i);
        if (end == std::string_view::npos) return;
        for (size_t k = 0; k < keys.size(); ++k) {
            if (!values[k] && raw_key == keys[k]) {  // the first occurrence wins
                values[k] = t.substr(i, end - i);
                // Stops once every key has a value; a key listed twice is filled from the same
                // member and counted twice.
                if (--missing == 0) return;
            }
        }
        i = skip_ws(t, end);
        // A closing brace, or any byte other than a comma, ends the scan; text after the object is
        // never looked at.
        if (i >= t.size() || t[i] != ',') return;
        ++i;
    }
}

std::optional<std::string_view> DecodeJsonStringView(std::string_view raw, std::string &storage) {
    // With no backslash and no quote before the last byte, the text between the quotes is returned
    // as a view into raw, without using storage.
    if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"' &&
        raw.find('\\') == std::string_view::npos && raw.find('"', 1) == raw.size() - 1)
        return raw.substr(1, raw.size() - 2);
    // Otherwise the view points into storage and stays valid only while storage is unchanged;
    // decoding stops at the first unescaped closing quote.
    if (!DecodeJsonString(raw, 0, storage)) return std::nullopt;
    return std::string_view(storage);
}

std::optional<size_t> FindJsonValue(std::string_view text, std::string_view key) {
    if (key.empty()) return std::nullopt;
    // need counts the key and its two quotes; once fewer bytes remain after a quote, no later
    // quote can hold the key either.
    const size_t need = key.size() + 2;
    size_t from = 0;
    while (from < text.size()) {
        const size_t q = text.find('"', from);
        if (q == std::string_view::npos || text.size() - q < need) return std::nullopt;
        // A textual match at any nesting depth; the first qualifying match in text order is taken.
        if (text.compare(q + 1, key.size(), key) == 0 && text[q + 1 + key.size()] == '"') {
            size_t b = q;
            while (b > 0 && is_ws(text[b - 1])) --b;
            // Only a quote preceded, past whitespace, by the start of the text, '{' or ',' is
            // taken as a key, so a value such as :"name" is passed over.
            if (b == 0 || text[b - 1] == '{' || text[b - 1] == ',') {
                size_t v = q + need;
                while (v < text.size() && (is_ws(text[v]) || text[v] == ':')) ++v;
                return v;
            }
        }
        from = q + 1;
    }
    return std::nullopt;
}

namespace {

bool decode_string(std::string_view t, size_t pos, std::string &out) {
    if (pos >= t.size() || t[pos] != '"') return false;
    size_t i = pos + 1;
    while (i < t.size()) {
        // Copy the run of plain bytes in one step.
        size_t run = i;
        while (run < t.size() && t[run] != '"' && t[run] != '\\') ++run;
        out.append(t.data() + i, run - i);
        i = run;
        if (i >= t.size()) break;
        if (t[i] == '"') return true;
        if (t.size() - i < 2) return false;
        const char e = t[i + 1];
        i += 2;
        switch (e) {
            case '"': out.push_back('"'); break;
            case '/': out.push_back('/'); break;
            case '\\': out.push_back('\\'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                uint32_t cp;
                if (!read_hex4(t, i, cp)) return false;
                i += 4;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    uint32_t lo;
                    if (t.size() - i >= 6 && t[i] == '\\' && t[i + 1] == 'u' && read_hex4(t, i + 2, lo) &&
                        lo >= 0xDC00 && lo <= 0xDFFF) {
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                        i += 6;
                    } else {
                        cp = 0xFFFD;
                    }
                } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    cp = 0xFFFD;
                }
                append_utf8(out, cp);
                break;
            }
            // Any other escape letter fails the decode; raw control bytes are copied as they are.
            default: return false;
        }
    }
    return false;  // no closing quote
}

}  // namespace

bool DecodeJsonString(std::string_view t, size_t pos, std::string &out) {
    out.clear();
    if (decode_string(t, pos, out)) return true;
    out.clear();  // a failed field counts as absent: no partial text
    return false;
}

void AppendEscapedJsonString(std::string &out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    size_t plain = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        // Bytes from 0x20 up, including '/' and UTF-8 bytes above 0x7F, pass through and are later
        // copied as one run.
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.data() + plain, i - plain);
        plain = i + 1;
        switch (c) {
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default: {
                const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
                out.append(u, sizeof u);
            }
        }
    }
    out.append(s.data() + plain, s.size() - plain);
}

std::string EscapeJsonString(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    AppendEscapedJsonString(out, text);
    return out;
}

std::optional<int64_t> ReadJsonInteger(std::string_view text, std::optional<size_t> pos) {
    return leading_int64(value_at(text, pos));
}

int64_t ReadPageMs(std::string_view text, std::optional<size_t> pos) {
    return ReadJsonInteger(text, pos).value_or(0);
}

std::optional<bool> ReadEnabledFlag(std::string_view text, std::optional<size_t> pos) {
    const std::string_view v = value_at(text, pos);
    // Only a prefix is tested, so the value must be unquoted: a value written as a JSON string
    // starts with a quote and gives nullopt.
    if (v.starts_with("true")) return true;
    if (v.starts_with("false")) return false;
    if (auto n = leading_int64(v)) return *n != 0;
    return std::nullopt;
}

uint64_t ClampHeartbeatMs(int64_t c) {
    // Non-positive values choose the 1000 ms default; the rest are held in 100..60000.
    if (c <= 0) return 1000;
    if (c < 100) return 100;
    if (c > 60000) return 60000;
    return static_cast<uint64_t>(c);
}

std::optional<uint64_t> ReadIntervalMs(std::string_view text, std::optional<size_t> pos) {
    const std::string_view v = value_at(text, pos);
    // true picks the shortest interval (1 clamps to 100), false the 1000 ms default.
    if (v.starts_with("true")) return ClampHeartbeatMs(1);
    if (v.starts_with("false")) return ClampHeartbeatMs(0);
    if (auto n = leading_int64(v)) return ClampHeartbeatMs(*n);
    return std::nullopt;
}

bool ReadLooseBool(std::string_view t, std::optional<size_t> pos) {
    if (!pos || *pos >= t.size()) return true;
    const std::string_view v = t.substr(*pos);
    if (v.starts_with("true")) return true;
    if (v.starts_with("false")) return false;
    if (auto n = leading_int64(v)) return *n != 0;
    return true;
}

namespace {

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A string beginning at t[i] == '"': the index after its closing quote, or npos.
size_t SkipJsonString(std::string_view t, size_t i) {
    for (++i; i < t.size(); ++i) {
        const auto c = static_cast<unsigned char>(t[i]);
        if (c == '"') return i + 1;
        // Unlike string_end, raw control bytes and unknown escapes are rejected here.
        if (c < 0x20) return std::string_view::npos;
        if (c != '\\') continue;
        if (++i >= t.size()) return std::string_view::npos;
        switch (t[i]) {
            case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
            case 'u':
                // i is at the 'u', so five bytes are needed: the 'u' and its four hex digits.
                if (t.size() - i < 5) return std::string_view::npos;
                for (size_t k = 1; k <= 4; ++k)
                    if (!IsHexDigit(t[i + k])) return std::string_view::npos;
                i += 4;
                break;
            default: return std::string_view::npos;
        }
    }
    return std::string_view::npos;
}

// A number beginning at t[i]: the index after it, or npos.
size_t SkipJsonNumber(std::string_view t, size_t i) {
    if (i < t.size() && t[i] == '-') ++i;
    if (i >= t.size()) return std::string_view::npos;
    // A leading 0 stands alone: in "01" the number ends before the 1, which the caller then
    // rejects.
    if (t[i] == '0') ++i;
    else if (IsDigit(t[i]))
        while (i < t.size() && IsDigit(t[i])) ++i;
    else return std::string_view::npos;
    if (i < t.size() && t[i] == '.') {
        if (++i >= t.size() || !IsDigit(t[i])) return std::string_view::npos;
        while (i < t.size() && IsDigit(t[i])) ++i;
    }
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        if (i >= t.size() || !IsDigit(t[i])) return std::string_view::npos;
        while (i < t.size() && IsDigit(t[i])) ++i;
    }
    return i;
}

}  // namespace

bool IsJsonText(std::string_view t) {
    // Open containers, innermost last: '{' or '['.
    std::string open;
    size_t i = 0;
    auto skip_space = [&] {
        while (i < t.size() && IsJsonSpace(t[i])) ++i;
    };
    for (;;) {
        // A value is expected at i.
        skip_space();
        if (i >= t.size()) return false;
        const char c = t[i];
        if (c == '{' || c == '[') {
            open += c;
            ++i;
            skip_space();
            if (i < t.size() && t[i] == (c == '{' ? '}' : ']')) {
                open.pop_back();
                ++i;
            } else if (c == '{') {
                // The first member's name, then the value.
                if (i >= t.size() || t[i] != '"') return false;
                i = SkipJsonString(t, i);
                if (i == std::string_view::npos) return false;
                skip_space();
                if (i >= t.size() || t[i] != ':') return false;
                ++i;
                continue;
            } else {
                continue;
            }
        } else if (c == '"') {
            i = SkipJsonString(t, i);
        } else if (c == '-' || IsDigit(c)) {
            i = SkipJsonNumber(t, i);
        } else {
            // A literal must match exactly; extra letters as in truex are caught afterwards, since
            // the next byte is not a comma, a closing bracket or the end.
            bool literal = false;
            for (std::string_view word : {"true", "false", "null"})
                if (t.substr(i, word.size()) == word) {
                    i += word.size();
                    literal = true;
                    break;
                }
            if (!literal) return false;
        }
        if (i == std::string_view::npos) return false;
        // After a value: close containers or go on to the next member or element.
        for (;;) {
            skip_space();
            // At top level only trailing whitespace may follow, so a bare scalar such as 42 is
            // accepted.
            if (open.empty()) return i == t.size();
            if (i >= t.size()) return false;
            const char close = open.back() == '{' ? '}' : ']';
            if (t[i] == close) {
                open.pop_back();
                ++i;
                continue;
            }
            // A comma must be followed by another value, so a trailing comma as in [1,] fails when
            // ']' is then read as a value.
            if (t[i] != ',') return false;
            ++i;
            if (open.back() == '{') {
                skip_space();
                if (i >= t.size() || t[i] != '"') return false;
                i = SkipJsonString(t, i);
                if (i == std::string_view::npos) return false;
                skip_space();
                if (i >= t.size() || t[i] != ':') return false;
                ++i;
            }
            break;
        }
    }
}

}  // namespace reder::bridge
