// UTF-16 at the Win32 boundary: our strings are char16_t, the W functions take wchar_t, which is
// 16 bits on Windows, so the pointers are reinterpreted, never converted. Win32 backend only.
#pragma once
#include <windows.h>

#include <string>
#include <string_view>

#include "platform/text.h"

namespace nimbo::platform::win32 {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "UTF-16 wchar_t expected");

inline const wchar_t *wide(const std::u16string &s) { return reinterpret_cast<const wchar_t *>(s.c_str()); }
inline std::u16string from_wide(const wchar_t *s) {
    return s ? std::u16string(reinterpret_cast<const char16_t *>(s)) : std::u16string();
}
inline std::u16string from_wide(const wchar_t *s, size_t n) {
    return std::u16string(reinterpret_cast<const char16_t *>(s), n);
}
// UTF-8 path or name to the UTF-16 the W functions take.
inline std::u16string widen(std::string_view utf8) { return utf8_to_utf16(utf8); }

// Owns a kernel HANDLE (INVALID_HANDLE_VALUE and null are both "none").
class unique_handle {
public:
    unique_handle() = default;
    explicit unique_handle(HANDLE h) : h_(h) {}
    ~unique_handle() { reset(); }
    unique_handle(const unique_handle &) = delete;
    unique_handle &operator=(const unique_handle &) = delete;
    HANDLE get() const { return h_; }
    bool valid() const { return h_ && h_ != INVALID_HANDLE_VALUE; }
    HANDLE release() {
        HANDLE h = h_;
        h_ = nullptr;
        return h;
    }
    void reset(HANDLE h = nullptr) {
        if (valid()) ::CloseHandle(h_);
        h_ = h;
    }

private:
    HANDLE h_ = nullptr;
};

}  // namespace nimbo::platform::win32
