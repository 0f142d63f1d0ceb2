// Reading the module's log files: segments of [150-byte header][TEA-16 enciphered deflate
// stream][12-byte trailer]. The reader holds a collector private key, agrees the segment key
// with the writer's public point from each header, deciphers, inflates and splits the lines.
// Damaged input never stops it: each problem is reported with its offset and the reader goes on
// with the next segment. Pure functions over bytes in memory; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nimbo::logread {

using private_key = std::array<uint8_t, 32>;

// A key file holds the collector's secp256k1 private scalar as 64 hex digits (blank lines and
// lines starting with '#' are ignored), or a PEM EC private key.
bool parse_private_key(std::string_view text, private_key &out, std::string &error);
bool load_private_key(const std::string &path, private_key &out, std::string &error);

struct segment {
    size_t offset = 0;       // of the header, in the file
    uint32_t created = 0;    // seconds since 1970
    uint32_t key_index = 0;
    size_t body_bytes = 0;   // enciphered bytes between header and trailer
    bool closed = false;     // a trailer ends the segment
    std::vector<std::string> lines;  // without CR LF
    std::vector<std::string> problems;
};

struct file_contents {
    std::vector<segment> segments;
    std::vector<std::string> problems;  // outside any segment (unreadable bytes, cut header)
    bool clean() const;                 // no problem anywhere
};

file_contents read_log(const uint8_t *data, size_t size, const private_key &key);
file_contents read_log_file(const std::string &path, const private_key &key);

}  // namespace nimbo::logread
