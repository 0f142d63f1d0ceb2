// The log file format, shared by the writer (log_cipher_stream) and the log reader tool.
//
// A log file is a sequence of segments: a 150-byte header, the enciphered deflate stream of the
// log lines, a 12-byte trailer. Integers are little-endian. The body is enciphered in 8-byte
// blocks with TEA reduced to 16 cycles, keyed by the first 16 bytes of the 32-byte secret agreed
// by ECDH (secp256k1) between the writer's ephemeral key (in the header) and a collector key.
// Pure functions; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace nimbo::diag::logfmt {

constexpr size_t kHeaderSize = 150;
constexpr size_t kTrailerSize = 12;
constexpr size_t kBlockSize = 8;
constexpr size_t kKeySize = 32;
constexpr size_t kPublicKeySize = 64;
constexpr uint16_t kHeaderMagic = 0x9686;
constexpr uint16_t kHeaderEndMagic = 0xB6A6;
constexpr uint16_t kTrailerMagic = 0x9888;
constexpr uint16_t kTrailerEndMagic = 0xB8A8;
constexpr uint32_t kFormatValue = 101;
constexpr uint32_t kSegmentLimit = 0xA00000;  // compressed bytes after which a segment ends
constexpr int kTeaCycles = 16;
constexpr uint32_t kTeaDelta = 0x9E3779B9;
constexpr uint32_t kCollectorKeyCount = 3;

struct header_fields {
    uint8_t encrypt = 1;
    uint8_t compress = 1;
    uint32_t created = 0;    // seconds since 1970
    uint32_t key_index = 0;  // collector key used
    std::array<uint8_t, kPublicKeySize> public_key{};  // the writer's ephemeral point, X then Y
};

void write_header(const header_fields &h, uint8_t out[kHeaderSize]);
void write_trailer(uint32_t created, uint8_t out[kTrailerSize]);

// true when the bytes carry both header magics and the format value; fills `out`.
bool parse_header(const uint8_t in[kHeaderSize], header_fields &out);
// true when the bytes are a trailer; `created` receives its creation time.
bool parse_trailer(const uint8_t in[kTrailerSize], uint32_t &created);

// TEA over one 8-byte block in place: words L (bytes 0-3) and R (bytes 4-7), key words K0..K3
// from the first 16 key bytes, all little-endian. `cycles` is 16 in the log format.
void tea_encipher(uint8_t block[kBlockSize], const uint8_t key[16], int cycles = kTeaCycles) noexcept;
void tea_decipher(uint8_t block[kBlockSize], const uint8_t key[16], int cycles = kTeaCycles) noexcept;

// The build's collector public key number `index` (X then Y); false for an index >= 3.
bool collector_public_key(uint32_t index, std::array<uint8_t, kPublicKeySize> &out);

inline uint16_t get_u16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t get_u32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
inline void put_u16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void put_u32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace nimbo::diag::logfmt
