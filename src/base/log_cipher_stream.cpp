/*
 * Turns log text into compressed, TEA-enciphered bytes for one log file. Both constructors fill
 * the header fields, then `agree` derives `key_` by ECDH against a collector public key and writes
 * the ephemeral public key into `fields_`, so `header()` carries it. The stream is ready only when
 * agreement and `deflateInit` both succeed. `process` then runs the deflate stream and the 8-byte
 * tail across calls, and rolls the segment over when it grows past the limit.
 */
#include "base/log_cipher_stream.h"

#include <cstring>

#include "platform/ecdh.h"

namespace nimbo::diag {

log_cipher_stream::log_cipher_stream(uint32_t key_index, uint32_t created) {
    fields_.created = created;
    fields_.key_index = key_index;
    std::array<uint8_t, logfmt::kPublicKeySize> collector{};
    // With no usable key for this index, `agree` is skipped and `ready_` stays false, so every
    // `process` call returns false.
    if (!logfmt::collector_public_key(key_index, collector)) return;
    agree(collector);
}

log_cipher_stream::log_cipher_stream(const std::array<uint8_t, logfmt::kPublicKeySize> &collector_key,
                                     uint32_t key_index, uint32_t created) {
    fields_.created = created;
    fields_.key_index = key_index;
    agree(collector_key);
}

void log_cipher_stream::agree(const std::array<uint8_t, logfmt::kPublicKeySize> &collector_key) {
    // On failure `ready_` stays false and no deflate stream is started.
    if (!platform::ecdh_ephemeral_agree(collector_key.data(), fields_.public_key.data(), key_)) return;
    ready_ = start_deflate();
}

log_cipher_stream::~log_cipher_stream() {
    // Only a stream whose `deflateInit` succeeded is ended; the agreed key is wiped in every case.
    if (deflate_live_) deflateEnd(&z_);
    std::memset(key_, 0, sizeof(key_));
}

bool log_cipher_stream::start_deflate() {
    // The reset leaves zalloc, zfree and opaque null, so zlib uses its default allocator.
    z_ = z_stream{};
    deflate_live_ = deflateInit(&z_, Z_DEFAULT_COMPRESSION) == Z_OK;
    return deflate_live_;
}

void log_cipher_stream::header(uint8_t out[logfmt::kHeaderSize]) const { logfmt::write_header(fields_, out); }

void log_cipher_stream::trailer(uint8_t out[logfmt::kTrailerSize]) const {
    logfmt::write_trailer(fields_.created, out);
}

bool log_cipher_stream::process(std::string_view text, bool final, std::string &out) {
    if (!ready_) return false;

    // 1. Deflate with a sync flush, collecting output 128 bytes at a time until a step comes
    //    back short. Z_BUF_ERROR means there was nothing to do (an empty text after a flush).
    constexpr size_t kStep = 128;
    compressed_.clear();
    z_.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data()));
    z_.avail_in = static_cast<uInt>(text.size());
    // For example, 300 compressed bytes take steps of 128, 128 and 44; the short step ends the
    // loop. With exactly 256 bytes, a third step produces 0 and ends it.
    for (;;) {
        const size_t at = compressed_.size();
        compressed_.resize(at + kStep);
        z_.next_out = reinterpret_cast<Bytef *>(compressed_.data() + at);
        z_.avail_out = static_cast<uInt>(kStep);
        const int rc = deflate(&z_, Z_SYNC_FLUSH);
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            compressed_.clear();
            return false;
        }
        const size_t produced = kStep - z_.avail_out;
        compressed_.resize(at + produced);
        if (produced < kStep) break;
    }
    segment_bytes_ += static_cast<uint32_t>(compressed_.size());
    // The limit must be strictly exceeded, and it counts the bytes of this call too.
    const bool roll = segment_bytes_ > logfmt::kSegmentLimit;

    // 2-3. Tail in front; complete the last block or keep the remainder as the new tail.
    const size_t start = out.size();
    out.append(reinterpret_cast<const char *>(tail_), tail_len_);
    out.append(compressed_);
    size_t body = out.size() - start;
    tail_len_ = 0;
    if (final || roll) {
        // For example, a 3-byte tail plus 20 new bytes gives 23: a final call pads 1 zero to reach
        // 24, while a normal call enciphers 16 and keeps 7 as the next tail.
        const size_t rem = body % logfmt::kBlockSize;
        if (rem) out.append(logfmt::kBlockSize - rem, '\0');
        body = out.size() - start;
    } else {
        tail_len_ = body % logfmt::kBlockSize;
        body -= tail_len_;
        std::memcpy(tail_, out.data() + start + body, tail_len_);
        out.resize(start + body);
    }

    // 4. TEA over every complete block.
    auto *p = reinterpret_cast<uint8_t *>(out.data() + start);
    // Every block starts on an 8-byte boundary from `start`, because of the padding or trim just
    // done.
    for (size_t i = 0; i < body; i += logfmt::kBlockSize) logfmt::tea_encipher(p + i, key_);

    // 5. Segment roll-over: trailer, a new header, a fresh deflate stream.
    if (roll) {
        // The tail is already empty here, since roll takes the padding branch. The new header
        // reuses `fields_`, so it keeps the same key index, creation time and public key, and
        // `key_` is not re-agreed. If the fresh deflate stream fails, later calls return false.
        segment_bytes_ = 0;
        uint8_t buf[logfmt::kHeaderSize];
        trailer(buf);
        out.append(reinterpret_cast<const char *>(buf), logfmt::kTrailerSize);
        header(buf);
        out.append(reinterpret_cast<const char *>(buf), logfmt::kHeaderSize);
        deflateEnd(&z_);
        deflate_live_ = false;
        if (!start_deflate()) ready_ = false;
    }
    return true;
}

}  // namespace nimbo::diag
