/*
 * Fixed-layout header and trailer for each log segment, with write and parse functions that mirror
 * each other's offsets. Also holds the TEA block cipher pair and the decoding of the built-in hex
 * collector keys.
 */
#include "base/log_format.h"

#include <cstring>
#include <string_view>

#include "build_config.h"
#include "platform/text.h"

namespace nimbo::diag::logfmt {

void write_header(const header_fields &h, uint8_t out[kHeaderSize]) {
    // The memset leaves every byte not written below zero, including the gaps at 8..11 and after
    // the public key.
    std::memset(out, 0, kHeaderSize);
    put_u16(out + 0, kHeaderMagic);
    out[2] = h.encrypt;
    out[3] = h.compress;
    put_u32(out + 4, h.created);
    put_u32(out + 12, kFormatValue);
    put_u32(out + 16, h.key_index);
    std::memcpy(out + 20, h.public_key.data(), kPublicKeySize);
    put_u16(out + 148, kHeaderEndMagic);
}

void write_trailer(uint32_t created, uint8_t out[kTrailerSize]) {
    std::memset(out, 0, kTrailerSize);
    put_u16(out + 0, kTrailerMagic);
    put_u32(out + 2, created);
    put_u16(out + 10, kTrailerEndMagic);
}

// A header is accepted only when both magics and the format value match; on false, `out` is left
// untouched.
bool parse_header(const uint8_t in[kHeaderSize], header_fields &out) {
    if (get_u16(in) != kHeaderMagic || get_u16(in + 148) != kHeaderEndMagic || get_u32(in + 12) != kFormatValue)
        return false;
    out.encrypt = in[2];
    out.compress = in[3];
    out.created = get_u32(in + 4);
    out.key_index = get_u32(in + 16);
    std::memcpy(out.public_key.data(), in + 20, kPublicKeySize);
    return true;
}

bool parse_trailer(const uint8_t in[kTrailerSize], uint32_t &created) {
    // The bytes at 6..9 must be zero, as the memset in `write_trailer` leaves them.
    if (get_u16(in) != kTrailerMagic || get_u16(in + 10) != kTrailerEndMagic || get_u32(in + 6) != 0) return false;
    created = get_u32(in + 2);
    return true;
}

// Each cycle adds the delta to `sum`, then mixes `r` into `l` and `l` into `r`; all arithmetic
// wraps mod 2^32.
void tea_encipher(uint8_t block[kBlockSize], const uint8_t key[16], int cycles) noexcept {
    uint32_t l = get_u32(block), r = get_u32(block + 4);
    const uint32_t k0 = get_u32(key), k1 = get_u32(key + 4), k2 = get_u32(key + 8), k3 = get_u32(key + 12);
    uint32_t sum = 0;
    for (int i = 0; i < cycles; ++i) {
        sum += kTeaDelta;
        l += ((r << 4) + k0) ^ (r + sum) ^ ((r >> 5) + k1);
        r += ((l << 4) + k2) ^ (l + sum) ^ ((l >> 5) + k3);
    }
    put_u32(block, l);
    put_u32(block + 4, r);
}

void tea_decipher(uint8_t block[kBlockSize], const uint8_t key[16], int cycles) noexcept {
    uint32_t l = get_u32(block), r = get_u32(block + 4);
    const uint32_t k0 = get_u32(key), k1 = get_u32(key + 4), k2 = get_u32(key + 8), k3 = get_u32(key + 12);
    // `sum` starts at the value encipher reaches after its last cycle. The steps then run in
    // reverse, so the same key and cycle count restore the block.
    uint32_t sum = kTeaDelta * static_cast<uint32_t>(cycles);
    for (int i = 0; i < cycles; ++i) {
        r -= ((l << 4) + k2) ^ (l + sum) ^ ((l >> 5) + k3);
        l -= ((r << 4) + k0) ^ (r + sum) ^ ((r >> 5) + k1);
        sum -= kTeaDelta;
    }
    put_u32(block, l);
    put_u32(block + 4, r);
}

namespace {

constexpr std::string_view kCollectorKeys[kCollectorKeyCount] = {
    NIMBO_LOG_COLLECTOR_KEY_0, NIMBO_LOG_COLLECTOR_KEY_1, NIMBO_LOG_COLLECTOR_KEY_2};

}  // namespace

// Returns false for an index past the table or a string that is not exactly two hex digits per
// byte. Digits are read high nibble first, so a bad digit can leave `out` partly written.
bool collector_public_key(uint32_t index, std::array<uint8_t, kPublicKeySize> &out) {
    if (index >= kCollectorKeyCount) return false;
    const std::string_view hex = kCollectorKeys[index];
    if (hex.size() != 2 * kPublicKeySize) return false;
    for (size_t i = 0; i < kPublicKeySize; ++i) {
        const int hi = nimbo::platform::hex_value(hex[2 * i]), lo = nimbo::platform::hex_value(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

}  // namespace nimbo::diag::logfmt
