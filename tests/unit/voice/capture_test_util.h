// Shared pieces of the capture tests: Base64 and JPEG decoding of what the capture library
// delivers.
#pragma once

#include <turbojpeg.h>

#include <cstdint>
#include <string>
#include <vector>

#include "model_backend.h"

namespace capture_test {

// Standard Base64 (with padding); false on any character outside the alphabet or a bad length.
inline bool base64_decode(const std::string &in, std::vector<uint8_t> &out) {
    std::string bytes;
    if (!nimbo::sim::base64_decode(in, bytes)) {
        out.clear();
        return false;
    }
    out.assign(bytes.begin(), bytes.end());
    return true;
}

struct decoded_image {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
};

// Decodes a complete JPEG (header and every scan); false when libjpeg-turbo refuses it.
inline bool decode_jpeg(const std::vector<uint8_t> &jpeg, decoded_image &out) {
    tjhandle tj = tjInitDecompress();
    if (!tj) return false;
    int w = 0, h = 0, sub = 0, space = 0;
    bool ok = tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &w, &h, &sub, &space) == 0 && w > 0 && h > 0;
    if (ok) {
        out.width = w, out.height = h;
        out.rgb.assign(static_cast<size_t>(w) * h * 3, 0);
        ok = tjDecompress2(tj, jpeg.data(), jpeg.size(), out.rgb.data(), w, 0, h, TJPF_RGB, 0) == 0;
    }
    tjDestroy(tj);
    return ok;
}

// Base64 text of a JPEG, decoded to its pixels.
inline bool decode_base64_jpeg(const std::string &text, decoded_image &out) {
    std::vector<uint8_t> bytes;
    return base64_decode(text, bytes) && bytes.size() > 4 && bytes[0] == 0xFF && bytes[1] == 0xD8 &&
           decode_jpeg(bytes, out);
}

}  // namespace capture_test
