// Fuzz target: the page bridge's scanner functions over arbitrary bytes, held in a buffer of
// exactly their length. Checks: results stay inside the text; a decoded string is never longer
// than the text; escaping then decoding gives the decoded text back; escaped text contains no
// byte below 0x20; the number readers agree with each other.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/json_scan.h"

using namespace reder::bridge;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void check_decoded(std::string_view t, size_t pos) {
    std::string out;
    if (!DecodeJsonString(t, pos, out)) {
        check(out.empty());
        return;
    }
    check(out.size() <= t.size());
    const std::string esc = EscapeJsonString(out);
    for (unsigned char c : esc) check(c >= 0x20);
    std::string quoted = "\"";
    quoted += esc;
    quoted += '"';
    std::string back;
    check(DecodeJsonString(quoted, 0, back));
    check(back == out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    auto buf = std::make_unique<char[]>(size ? size : 1);
    if (size) std::memcpy(buf.get(), data, size);
    const std::string_view t(buf.get(), size);

    static const char *const keys[] = {"type", "request_id", "cmd", "body", "text", "page_ms",
                                       "enabled", "interval_ms", "visible", "a", "\"", "\\"};
    for (const char *k : keys) {
        if (auto raw = ReadJsonMember(t, k)) {
            check(!raw->empty());
            check(raw->data() >= t.data() && raw->data() + raw->size() <= t.data() + t.size());
            const char c = raw->front();
            if (c == '"') check(raw->size() >= 2 && raw->back() == '"');
            if (c == '{' || c == '[') check(raw->back() == '}' || raw->back() == ']');
            check_decoded(*raw, 0);
        }
        const auto pos = FindJsonValue(t, k);
        if (pos) {
            check(*pos <= t.size());
            check_decoded(t, *pos);
        }
        const auto n = ReadJsonInteger(t, pos);
        check(ReadPageMs(t, pos) == n.value_or(0));
        const auto interval = ReadIntervalMs(t, pos);
        if (interval) check(*interval >= 100 && *interval <= 60000);
        const auto enabled = ReadEnabledFlag(t, pos);
        if (n) check(enabled.has_value() && *enabled == (*n != 0));
        if (enabled) check(ReadLooseBool(t, pos) == *enabled);
    }
    // One walk for several keys finds what single lookups find; the copy-free decoding agrees.
    static const std::string_view walk_keys[] = {"type", "request_id", "cmd", "body", "a"};
    std::optional<std::string_view> values[5];
    ReadJsonMembers(t, walk_keys, values);
    for (size_t k = 0; k < 5; ++k) {
        check(values[k] == ReadJsonMember(t, walk_keys[k]));
        if (!values[k]) continue;
        std::string storage, decoded;
        const auto view = DecodeJsonStringView(*values[k], storage);
        const bool ok = DecodeJsonString(*values[k], 0, decoded);
        check(view.has_value() == ok);
        if (ok) check(*view == decoded);
    }
    // Decoding from every quote.
    for (size_t i = 0; i < size; ++i)
        if (t[i] == '"') check_decoded(t, i);
    // The text itself, escaped and decoded.
    std::string back;
    std::string quoted = "\"";
    quoted += EscapeJsonString(t);
    quoted += '"';
    check(DecodeJsonString(quoted, 0, back) && back == t);
    return 0;
}
