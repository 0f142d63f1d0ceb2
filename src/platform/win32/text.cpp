// UTF-8 <-> UTF-16 through MultiByteToWideChar / WideCharToMultiByte on code page 65001, without
// MB_ERR_INVALID_CHARS: every invalid sequence becomes U+FFFD and lone surrogates are replaced.
#include "platform/text.h"

#include <windows.h>

#include <climits>

namespace nimbo::platform {

std::u16string utf8_to_utf16(std::string_view in) {
    std::u16string out;
    // The calls take int lengths; longer texts go in pieces cut before a lead byte.
    while (!in.empty()) {
        size_t take = in.size();
        if (take > INT_MAX / 2) {
            take = INT_MAX / 2;
            while (take > 0 && (static_cast<unsigned char>(in[take]) & 0xC0) == 0x80) --take;
        }
        const int n = ::MultiByteToWideChar(CP_UTF8, 0, in.data(), static_cast<int>(take), nullptr, 0);
        if (n <= 0) break;
        const size_t at = out.size();
        out.resize(at + static_cast<size_t>(n));
        ::MultiByteToWideChar(CP_UTF8, 0, in.data(), static_cast<int>(take), reinterpret_cast<wchar_t *>(&out[at]), n);
        in.remove_prefix(take);
    }
    return out;
}

std::string utf16_to_utf8(std::u16string_view in) {
    std::string out;
    while (!in.empty()) {
        size_t take = in.size();
        if (take > INT_MAX / 4) {
            take = INT_MAX / 4;
            if (in[take - 1] >= 0xD800 && in[take - 1] <= 0xDBFF) --take;  // keep a pair together
        }
        const auto *w = reinterpret_cast<const wchar_t *>(in.data());
        const int n = ::WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(take), nullptr, 0, nullptr, nullptr);
        if (n <= 0) break;
        const size_t at = out.size();
        out.resize(at + static_cast<size_t>(n));
        ::WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(take), &out[at], n, nullptr, nullptr);
        in.remove_prefix(take);
    }
    return out;
}

size_t u16_length(const char16_t *s) noexcept {
    if (!s) return 0;
    size_t n = 0;
    while (s[n]) ++n;
    return n;
}

}  // namespace nimbo::platform
