// One open log file's compressing, enciphering stream.
//
// Each `process` call deflates its text with a sync flush, puts the previous call's tail of
// fewer than 8 compressed bytes in front, enciphers every complete 8-byte block (TEA-16) and keeps
// the rest as the new tail. A final call (or a segment past 10 MiB of compressed bytes) pads the
// last block with zeros; past 10 MiB the output also gets the trailer and a new header, and the
// deflate stream starts over. Owned and called under the log sink's file mutex (writer thread
// and the orchestrator's open/close); not thread-safe by itself.
#pragma once

#include <zlib.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/log_format.h"

namespace nimbo::diag {

class log_cipher_stream {
public:
    // Agrees a key with collector key `key_index` and starts deflate. `ready()` tells whether
    // both worked; a stream that is not ready writes nothing.
    log_cipher_stream(uint32_t key_index, uint32_t created);
    // The same with a given collector public key (tests, benchmarks).
    log_cipher_stream(const std::array<uint8_t, logfmt::kPublicKeySize> &collector_key, uint32_t key_index,
                      uint32_t created);
    ~log_cipher_stream();
    log_cipher_stream(const log_cipher_stream &) = delete;
    log_cipher_stream &operator=(const log_cipher_stream &) = delete;

    bool ready() const { return ready_; }
    void header(uint8_t out[logfmt::kHeaderSize]) const;
    void trailer(uint8_t out[logfmt::kTrailerSize]) const;

    // Appends the enciphered output for `text` to `out`. false (nothing appended) on a deflate
    // error or when the stream is not ready.
    bool process(std::string_view text, bool final, std::string &out);

    uint32_t segment_bytes() const { return segment_bytes_; }

private:
    void agree(const std::array<uint8_t, logfmt::kPublicKeySize> &collector_key);
    bool start_deflate();

    bool ready_ = false;
    bool deflate_live_ = false;
    z_stream z_{};
    logfmt::header_fields fields_;
    uint8_t key_[logfmt::kKeySize] = {};
    uint8_t tail_[logfmt::kBlockSize] = {};
    size_t tail_len_ = 0;
    uint32_t segment_bytes_ = 0;  // compressed bytes in the current segment
    std::string compressed_;      // scratch, reused between calls
};

}  // namespace nimbo::diag
