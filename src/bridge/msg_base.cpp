/*
 * Implements the readers behind the five bound field types and the generic walk over a message's
 * binding list. Bindable::read_fields looks up each binding's key and passes the member, or a
 * shared null when it is missing, to that binding's reader at the field's offset. write_fields
 * stores each field's JSON form under its key. msg_base forwards its virtual operations to these
 * walks: it parses text with nimbo::json::ParseJsonText before reading and serializes with
 * Json::FastWriter after writing. ToJsonText trims that output.
 */
#include "bridge/msg_base.h"

#include <cmath>
#include <exception>
#include <limits>

#include "base/json_text.h"

namespace jsonb {
namespace {

// Wider than JSON white space (it also takes \f and \v); used only on numbers held in JSON
// strings.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Leading decimal number of a text (white space, an optional sign, digits), saturating at the
// int32 range; 0 when there is none.
int32_t leading_int32(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && is_space(s[i])) ++i;
    bool negative = false;
    // A sign with no digits after it yields 0, the same as no number at all.
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    int64_t acc = 0;
    for (; i < s.size() && is_digit(s[i]); ++i) {
        acc = acc * 10 + (s[i] - '0');
        // Capping at max+1 rather than max lets "-2147483648" reach INT32_MIN exactly, and
        // "-99999999999" saturates there too. A positive value is clamped to max below. The cap
        // also keeps acc*10 far from int64 overflow however many digits follow.
        if (acc > int64_t{std::numeric_limits<int32_t>::max()} + 1) acc = int64_t{std::numeric_limits<int32_t>::max()} + 1;
    }
    if (negative) return static_cast<int32_t>(-acc);
    return acc > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max() : static_cast<int32_t>(acc);
}

// Leading decimal number of a text (white space, an optional '+', digits), saturating; 0 when
// there is none.
uint64_t leading_uint64(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && is_space(s[i])) ++i;
    if (i < s.size() && s[i] == '+') ++i;
    uint64_t acc = 0;
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    for (; i < s.size() && is_digit(s[i]); ++i) {
        const auto d = static_cast<uint64_t>(s[i] - '0');
        // Tests whether acc*10+d would exceed kMax without overflowing. With acc
        // 1844674407370955161, the digit 5 still fits and gives exactly kMax. The digit 6 returns
        // kMax here.
        if (acc > (kMax - d) / 10) return kMax;
        acc = acc * 10 + d;
    }
    return acc;
}

std::string_view string_of(const Json::Value &v) {
    const char *b = nullptr;
    const char *e = nullptr;
    // getString fails on every non-string kind; that, or a null start, gives an empty view.
    if (!v.getString(&b, &e) || b == nullptr) return {};
    return std::string_view(b, static_cast<size_t>(e - b));
}

// The value as an int32 the way JsonCpp converts it, without its exceptions: false where the
// conversion would fail (out of range, NaN, string, array, object).
bool as_int32(const Json::Value &v, int32_t &out) {
    constexpr auto kMin = std::numeric_limits<int32_t>::min();
    constexpr auto kMax = std::numeric_limits<int32_t>::max();
    switch (v.type()) {
        case Json::nullValue: out = 0; return true;
        case Json::booleanValue: out = v.asBool() ? 1 : 0; return true;
        case Json::intValue: {
            const Json::LargestInt n = v.asLargestInt();
            // LargestInt is 64-bit, so the range is checked before narrowing.
            if (n < kMin || n > kMax) return false;
            out = static_cast<int32_t>(n);
            return true;
        }
        case Json::uintValue: {
            const Json::LargestUInt n = v.asLargestUInt();
            if (n > static_cast<Json::LargestUInt>(kMax)) return false;
            out = static_cast<int32_t>(n);
            return true;
        }
        case Json::realValue: {
            const double d = v.asDouble();
            // The cast truncates toward zero: 2.9 gives 2 and -2.9 gives -2.
            if (!(d >= kMin && d <= kMax)) return false;  // NaN fails too
            out = static_cast<int32_t>(d);
            return true;
        }
        default: return false;
    }
}

bool as_uint64(const Json::Value &v, uint64_t &out) {
    switch (v.type()) {
        case Json::nullValue: out = 0; return true;
        case Json::booleanValue: out = v.asBool() ? 1 : 0; return true;
        case Json::intValue: {
            const Json::LargestInt n = v.asLargestInt();
            if (n < 0) return false;
            out = static_cast<uint64_t>(n);
            return true;
        }
        case Json::uintValue: out = v.asLargestUInt(); return true;
        case Json::realValue: {
            const double d = v.asDouble();
            // The upper bound is exclusive because 2^64 itself cannot be converted to uint64_t.
            if (!(d >= 0.0 && d < 18446744073709551616.0)) return false;  // [0, 2^64), NaN fails
            out = static_cast<uint64_t>(d);
            return true;
        }
        default: return false;
    }
}

}  // namespace

bool read_string(const Json::Value &v, std::string &out) {
    switch (v.type()) {
        // Always returns true, so a string field is cleared, never left unchanged, when the value
        // is of another kind.
        case Json::stringValue: out.assign(string_of(v)); break;
        case Json::intValue: out = std::to_string(v.asLargestInt()); break;
        case Json::uintValue:
            if (v.asLargestUInt() <= static_cast<Json::LargestUInt>(std::numeric_limits<int64_t>::max()))
                out = std::to_string(v.asLargestUInt());
            else
                out.clear();
            break;
        default: out.clear(); break;
    }
    return true;
}

bool read_int32(const Json::Value &v, int32_t &out) {
    if (v.isString()) {
        out = leading_int32(string_of(v));
        return true;
    }
    return as_int32(v, out);
}

bool read_bool(const Json::Value &v, bool &out) {
    if (v.isBool()) {
        out = v.asBool();
        return true;
    }
    if (v.isString()) {
        // Only the exact text: "True", "1" or " true" all read as false.
        out = string_of(v) == "true";
        return true;
    }
    // Other kinds go through the int32 rule: null gives false, and 0.5 truncates to 0, giving
    // false.
    int32_t n = 0;
    if (!as_int32(v, n)) return false;
    out = n != 0;
    return true;
}

bool read_uint64(const Json::Value &v, uint64_t &out) {
    if (v.isString()) {
        out = leading_uint64(string_of(v));
        return true;
    }
    return as_uint64(v, out);
}

bool read_string_list(const Json::Value &v, string_list &out) {
    // A missing member arrives here as null (see read_fields), so it empties the list.
    if (v.isNull()) {
        out.clear();
        return true;
    }
    if (!v.isArray()) return false;
    // Elements of any kind go through read_string: [1,"a",true] becomes {"1","a",""}.
    string_list items;
    items.reserve(v.size());
    for (Json::ArrayIndex i = 0; i < v.size(); ++i) {
        std::string s;
        read_string(v[i], s);
        items.push_back(std::move(s));
    }
    out = std::move(items);
    return true;
}

Json::Value json_of_string_list(const string_list &l) {
    Json::Value a(Json::arrayValue);
    for (const auto &s : l) a.append(Json::Value(s));
    return a;
}

void Bindable::read_fields(const Json::Value &v) {
    // With a null value every reader sees null, resetting each field: "" for strings, 0 for
    // numbers, false for flags, empty for lists.
    if (!v.isObject() && !v.isNull()) return;
    static const Json::Value kNull;
    for (const binding &b : bindings_) {
        // The explicit end pointer makes the lookup use the key's exact bytes.
        const Json::Value *member = v.isObject() ? v.find(b.key, b.key + std::char_traits<char>::length(b.key)) : nullptr;
        // The reader's result is ignored; a false return has already left the field as it was.
        b.read(member ? *member : kNull, at(b.offset));
    }
}

void Bindable::write_fields(Json::Value &out) const {
    // JsonCpp's operator[] turns a null value into an object on first use; any other non-object
    // value is replaced.
    if (!out.isObject() && !out.isNull()) out = Json::Value(Json::objectValue);
    for (const binding &b : bindings_) b.write(at(b.offset), out[b.key]);
}

}  // namespace jsonb

void msg_base::from_json(const Json::Value &v) { read_fields(v); }

bool msg_base::from_json_text(std::string_view text) {
    // Empty text is refused before parsing, and no field changes.
    if (text.empty()) return false;
    Json::Value root;
    if (!nimbo::json::ParseJsonText(text, root, /*collect_comments=*/true)) return false;
    from_json(root);
    return true;
}

std::string msg_base::to_json_text() const {
    // Starts as null; write_fields makes it an object through the first out[key].
    Json::Value v;
    to_json(v);
    Json::FastWriter writer;
    return writer.write(v);
}

void msg_base::to_json(Json::Value &out) const { write_fields(out); }

msg_base::~msg_base() = default;

std::string ToJsonText(const msg_base &msg) {
    std::string s = msg.to_json_text();
    while (!s.empty() && (s.back() == '\n' || s.back() == '\t' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    // A message with no bindings serializes as {} as well, so the page always gets an object.
    if (s.empty() || s.front() != '{') return "{}";
    return s;
}
