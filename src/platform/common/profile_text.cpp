// The private-profile lookup in a text (GetPrivateProfileIntW's rules), pure code shared by every
// backend: the posix backend reads the file and looks the key up here, the Windows backend asks
// GetPrivateProfileIntW and uses this for texts read once by their caller.
#include <cctype>
#include <string>

#include "platform/ini.h"

namespace nimbo::platform {
namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    // Only the end drops CR and LF, so a line ending in CRLF loses its CR.
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

bool iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Reads an optional sign, then hex digits after 0x or decimal digits, stopping at the first other
// character: "12abc" gives 12, "0x1F" 31 and "abc" 0. Overflow wraps modulo 2^32, and a negative
// value is returned in two's complement, so "-1" gives 0xFFFFFFFF.
uint32_t leading_int(std::string_view v) {
    size_t i = 0;
    bool neg = false;
    if (i < v.size() && (v[i] == '-' || v[i] == '+')) neg = v[i++] == '-';
    uint32_t n = 0;
    if (i + 1 < v.size() && v[i] == '0' && (v[i + 1] == 'x' || v[i + 1] == 'X')) {
        for (i += 2; i < v.size() && std::isxdigit(static_cast<unsigned char>(v[i])); ++i) {
            const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(v[i])));
            n = n * 16 + static_cast<uint32_t>(c <= '9' ? c - '0' : c - 'a' + 10);
        }
    } else {
        for (; i < v.size() && std::isdigit(static_cast<unsigned char>(v[i])); ++i)
            n = n * 10 + static_cast<uint32_t>(v[i] - '0');
    }
    return neg ? 0u - n : n;
}

}  // namespace

uint32_t profile_int(std::string_view text, std::string_view section, std::string_view key, int32_t def) {
    bool in_section = false;
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        std::string_view l = trim(text.substr(0, nl));
        // A last line without a newline is consumed whole, which ends the loop.
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        if (l.empty() || l[0] == ';') continue;
        if (l[0] == '[') {
            const size_t close = l.find(']');
            // A header without ']' leaves no section selected. A later header naming the same
            // section selects it again, so its keys are searched too.
            in_section = close != std::string_view::npos && iequal(trim(l.substr(1, close - 1)), trim(section));
            continue;
        }
        if (!in_section) continue;
        const size_t eq = l.find('=');
        if (eq == std::string_view::npos) continue;
        // The first matching key wins. A key that is present returns its parsed value, which is 0
        // when the value is not numeric, and def is not used.
        if (iequal(trim(l.substr(0, eq)), trim(key))) return leading_int(trim(l.substr(eq + 1)));
    }
    // def is cast to unsigned, so -1 comes back as 0xFFFFFFFF.
    return static_cast<uint32_t>(def);
}

}  // namespace nimbo::platform
