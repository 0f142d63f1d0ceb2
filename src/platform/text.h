// UTF-8 <-> UTF-16 conversion with the semantics of code page 65001: every invalid sequence
// becomes U+FFFD, nothing is ever read past the given length. Any thread.
#pragma once
#include <string>
#include <string_view>

namespace nimbo::platform {

std::u16string utf8_to_utf16(std::string_view utf8);
std::string utf16_to_utf8(std::u16string_view utf16);

// Length of a NUL-terminated UTF-16 string (0 for null).
size_t u16_length(const char16_t *s) noexcept;

}  // namespace nimbo::platform
