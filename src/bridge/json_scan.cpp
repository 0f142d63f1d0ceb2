#include "bridge/json_scan.h"

#include <cstdint>

namespace reder::bridge {
namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool read_hex4(std::string_view t, size_t at, uint32_t &v) {
    if (at + 4 > t.size()) return false;
    v = 0;
    for (size_t i = 0; i < 4; ++i) {
        int h = hex_value(t[at + i]);
        if (h < 0) return false;
        v = (v << 4) | static_cast<uint32_t>(h);
    }
    return true;
}

void append_utf8(std::string &out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

std::optional<size_t> FindJsonValue(std::string_view text, std::string_view key) {
    if (key.empty()) return std::nullopt;
    const size_t need = key.size() + 2;
    size_t from = 0;
    while (from + need <= text.size()) {
        size_t q = text.find('"', from);
        if (q == std::string_view::npos || q + need > text.size()) return std::nullopt;
        if (text.compare(q + 1, key.size(), key) == 0 && text[q + 1 + key.size()] == '"') {
            size_t b = q;
            while (b > 0 && is_ws(text[b - 1])) --b;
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

bool DecodeJsonString(std::string_view t, size_t pos, std::string &out) {
    out.clear();
    if (pos >= t.size() || t[pos] != '"') return false;
    size_t i = pos + 1;
    while (i < t.size()) {
        const char c = t[i];
        if (c == '"') return true;
        if (c != '\\') {
            out.push_back(c);
            ++i;
            continue;
        }
        if (i + 1 >= t.size()) return false;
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
                    if (i + 6 <= t.size() && t[i] == '\\' && t[i + 1] == 'u' && read_hex4(t, i + 2, lo) &&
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
            default: return false;
        }
    }
    return false;  // no closing quote
}

bool ReadLooseBool(std::string_view t, std::optional<size_t> pos) {
    if (!pos || *pos >= t.size()) return true;
    std::string_view v = t.substr(*pos);
    if (v.starts_with("true")) return true;
    if (v.starts_with("false")) return false;
    const char c = v[0];
    if (c == '-' || c == '+' || (c >= '0' && c <= '9')) {
        // Integer prefix, saturating; any non-zero digit makes it true.
        size_t i = (c == '-' || c == '+') ? 1 : 0;
        for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i)
            if (v[i] != '0') return true;
        return false;
    }
    return true;
}

}  // namespace reder::bridge
