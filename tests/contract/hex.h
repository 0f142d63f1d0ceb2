// Hexadecimal text of byte strings, for known-answer tables.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace contract {

// The bytes of `h` (2 hex digits each); a table entry of the wrong length leaves the rest zero,
// which no known answer survives.
template <size_t N>
std::array<uint8_t, N> from_hex(const std::string &h) {
    std::array<uint8_t, N> out{};
    for (size_t i = 0; i < N && 2 * i + 1 < h.size(); ++i)
        out[i] = static_cast<uint8_t>(std::stoul(h.substr(2 * i, 2), nullptr, 16));
    return out;
}

inline std::string to_hex(const uint8_t *b, size_t n) {
    static const char *d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) s += {d[b[i] >> 4], d[b[i] & 15]};
    return s;
}

}  // namespace contract
