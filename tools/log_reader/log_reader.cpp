/*
 * Turns the bytes of a log file into segments of text lines. read_log walks the buffer header by
 * header, skipping and reporting bytes where no header parses, and uses find_body_end to decide
 * where each body stops. decode_body agrees a secret from the collector key and the header's
 * public key, deciphers whole blocks, inflates when the header says compressed, and hands the text
 * to split_lines. Problems are collected per segment or per file rather than stopping the read.
 * Keys come from PEM text or 64 hex digits, and the scalar is checked by deriving its public
 * point.
 */
#include "log_reader.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include "base/log_format.h"
#include "platform/ecdh.h"

namespace nimbo::logread {
namespace lf = nimbo::diag::logfmt;

namespace {

// Accepts either letter case; -1 marks any other character, which parse_private_key turns into an
// error.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Succeeds when OpenSSL reads a private key, its group name is secp256k1, and the scalar,
// left-padded with zeros, fills exactly the 32 bytes of out.
bool parse_pem(std::string_view text, private_key &out, std::string &error) {
    BIO *bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    if (!bio) return error = "out of memory", false;
    EVP_PKEY *pkey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!pkey) return error = "PEM text is not a readable private key", false;
    BIGNUM *d = nullptr;
    char group[64] = {};
    size_t glen = 0;
    // The && chain stops at the first failure, so the scalar is fetched only after the group has
    // been checked; d stays null when it is not fetched, which BN_clear_free accepts.
    const bool ok = EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof(group), &glen) == 1 &&
                    std::string_view(group) == "secp256k1" &&
                    EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_PRIV_KEY, &d) == 1 &&
                    BN_bn2binpad(d, out.data(), static_cast<int>(out.size())) == static_cast<int>(out.size());
    BN_clear_free(d);
    EVP_PKEY_free(pkey);
    if (!ok) error = "PEM key is not a secp256k1 private key";
    return ok;
}

// aligned is true when the end was found on the whole-block pass, or, when no boundary was found,
// when the rest of the data is a whole number of blocks.
struct body_end {
    size_t end = 0;        // offset where the body ends
    bool trailer = false;  // a trailer starts there
    bool aligned = true;
};

// Finds where a segment's body ends: its trailer (same creation time), or the next header, at
// whole blocks first; failing that at any offset; failing that the end of the data.
body_end find_body_end(const uint8_t *data, size_t size, size_t body_start, uint32_t created) {
    lf::header_fields h;
    // Pass 0 steps by whole blocks from body_start, so a well-formed body is found there first.
    // Pass 1 steps byte by byte to find a boundary after bytes were lost or added. At each offset
    // a trailer is tried before a header, and a trailer with a different creation time is passed
    // over.
    for (int pass = 0; pass < 2; ++pass) {
        const size_t step = pass == 0 ? lf::kBlockSize : 1;
        for (size_t q = body_start; q + lf::kTrailerSize <= size; q += step) {
            uint32_t t = 0;
            if (lf::parse_trailer(data + q, t) && t == created) return {q, true, pass == 0};
            if (q + lf::kHeaderSize <= size && lf::parse_header(data + q, h)) return {q, false, pass == 0};
        }
    }
    return {size, false, (size - body_start) % lf::kBlockSize == 0};
}

// Splits at CR LF only, so a lone LF stays inside a line. Empty text adds no line, and text after
// the last CR LF becomes a final line with a problem noted.
void split_lines_raw(const std::string &text, segment &seg) {
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t eol = text.find("\r\n", pos);
        if (eol == std::string::npos) {
            seg.lines.push_back(text.substr(pos));
            seg.problems.push_back("last line has no line end (cut short)");
            return;
        }
        seg.lines.push_back(text.substr(pos, eol - pos));
        pos = eol + 2;
    }
}

// Every line the sink writes starts "[YYYY-MM-DD hh:mm:ss.mmm][tid=".
bool has_prefix(const std::string &line) {
    // Checks the fixed punctuation at 0, 5, 11, 20 and "][tid=" at 24..29, not the digits. The
    // length of 31 requires at least one character after "tid=".
    return line.size() >= 31 && line[0] == '[' && line[5] == '-' && line[11] == ' ' && line[20] == '.' &&
           line.compare(24, 6, "][tid=") == 0;
}

// Only the lines this call adds, from index first onward, are judged; earlier lines of the segment
// are left alone.
void split_lines(const std::string &text, segment &seg) {
    const size_t first = seg.lines.size();
    split_lines_raw(text, seg);
    size_t odd = 0, first_odd = 0;
    for (size_t i = first; i < seg.lines.size(); ++i)
        if (!has_prefix(seg.lines[i]) && odd++ == 0) first_odd = i;
    if (odd)
        seg.problems.push_back(std::to_string(odd) + " line(s) without the time and thread prefix, first is line " +
                               std::to_string(first_odd + 1) + " of the segment (damaged data?)");
}

void decode_body(const uint8_t *body, size_t len, const lf::header_fields &h, const private_key &key, segment &seg) {
    std::vector<uint8_t> buf(body, body + len);
    if (h.encrypt) {
        uint8_t secret[lf::kKeySize];
        if (!platform::ecdh_agree(key.data(), h.public_key.data(), secret)) {
            seg.problems.push_back("the header's public key is not a valid secp256k1 point; segment skipped");
            return;
        }
        // Example with 8-byte blocks: len 20 gives whole 16, and the last 4 bytes are dropped
        // before inflating.
        const size_t whole = len - len % lf::kBlockSize;
        for (size_t i = 0; i < whole; i += lf::kBlockSize) lf::tea_decipher(buf.data() + i, secret);
        buf.resize(whole);  // a partial block cannot be deciphered
    }
    if (!h.compress) {
        split_lines(std::string(buf.begin(), buf.end()), seg);
        return;
    }
    z_stream z{};
    if (inflateInit(&z) != Z_OK) {
        seg.problems.push_back("zlib could not start");
        return;
    }
    std::string text;
    z.next_in = buf.data();
    z.avail_in = static_cast<uInt>(buf.size());
    char out[16384];
    int rc = Z_OK;
    // Feeds all deciphered input through a 16 KiB output buffer, appending what each call
    // produced. Any return other than Z_OK ends the loop, including the normal Z_STREAM_END.
    while (z.avail_in > 0) {
        z.next_out = reinterpret_cast<Bytef *>(out);
        z.avail_out = sizeof(out);
        rc = inflate(&z, Z_SYNC_FLUSH);
        text.append(out, sizeof(out) - z.avail_out);
        if (rc == Z_STREAM_END) break;
        if (rc != Z_OK) break;
    }
    if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT || rc == Z_MEM_ERROR) {
        // The writer pads the segment's last block with zero bytes after a sync flush point;
        // inflate reads them as a bad stored block. Anything else is damage (or a wrong key).
        const bool padding = z.avail_in < lf::kBlockSize &&
                             std::all_of(z.next_in, z.next_in + z.avail_in, [](uint8_t b) { return b == 0; });
        // Offset within the deciphered body of the first byte inflate did not consume, used to
        // place the damage.
        const size_t at = static_cast<size_t>(z.next_in - buf.data());
        if (!padding) {
            // No text at all means inflate failed from the start, which a wrong key would cause as
            // readily as damage.
            if (text.empty())
                seg.problems.push_back("cannot inflate the segment (wrong key, or damaged data)");
            else
                seg.problems.push_back("compressed data damaged near body byte " + std::to_string(at) +
                                       "; lines before it recovered, the rest of the segment skipped");
        }
    }
    // Runs on every path after a successful inflateInit; lines inflated before an error are still
    // split and kept.
    inflateEnd(&z);
    split_lines(text, seg);
}

}  // namespace

bool parse_private_key(std::string_view text, private_key &out, std::string &error) {
    // "-----BEGIN" anywhere in the text selects PEM; otherwise the text is read as hex.
    if (text.find("-----BEGIN") != std::string_view::npos) return parse_pem(text, out, error);
    std::string hex;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string_view::npos) eol = text.size();
        std::string_view line = text.substr(pos, eol - pos);
        pos = eol + 1;
        // A line is skipped when it is blank or its first non-blank character is '#'. Otherwise
        // all spaces, tabs and CRs are dropped and the rest kept, so a '#' later in a line fails
        // the hex check.
        size_t b = line.find_first_not_of(" \t\r");
        if (b == std::string_view::npos || line[b] == '#') continue;
        for (char c : line)
            if (c != ' ' && c != '\t' && c != '\r') hex += c;
    }
    // Counts kept characters, not checked digits, so 64 characters with a non-hex one pass here
    // and fail in the loop below.
    if (hex.size() != 2 * out.size()) {
        error = "key file must hold 64 hex digits (the private scalar), found " + std::to_string(hex.size()) +
                " characters";
        return false;
    }
    for (size_t i = 0; i < out.size(); ++i) {
        const int hi = hex_digit(hex[2 * i]), lo = hex_digit(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return error = "key file holds a character that is not a hex digit", false;
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    // pub is discarded: deriving the public point serves only to reject a scalar that is not a
    // valid key.
    uint8_t pub[platform::kEcdhPublicKeySize];
    if (!platform::ecdh_public_key(out.data(), pub)) return error = "key is not a valid secp256k1 private scalar", false;
    return true;
}

bool load_private_key(const std::string &path, private_key &out, std::string &error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return error = "cannot open key file " + path, false;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return parse_private_key(text, out, error);
}

// An open segment counts as unclean even though read_log already records it as a problem.
bool file_contents::clean() const {
    if (!problems.empty()) return false;
    for (const auto &s : segments)
        if (!s.problems.empty() || !s.closed) return false;
    return true;
}

file_contents read_log(const uint8_t *data, size_t size, const private_key &key) {
    file_contents fc;
    size_t pos = 0;
    lf::header_fields h;
    while (pos < size) {
        if (size - pos < lf::kHeaderSize) {
            fc.problems.push_back("offset " + std::to_string(pos) + ": " + std::to_string(size - pos) +
                                  " bytes left, too few for a segment header (cut short)");
            break;
        }
        // Resynchronises by trying a header at each following byte. If none fits before the end,
        // the rest of the file is reported as unreadable and reading stops.
        if (!lf::parse_header(data + pos, h)) {
            size_t next = pos + 1;
            while (next + lf::kHeaderSize <= size && !lf::parse_header(data + next, h)) ++next;
            if (next + lf::kHeaderSize > size) {
                fc.problems.push_back("offset " + std::to_string(pos) + ": no segment header in the last " +
                                      std::to_string(size - pos) + " bytes; they are not readable");
                break;
            }
            fc.problems.push_back("offset " + std::to_string(pos) + ": " + std::to_string(next - pos) +
                                  " bytes without a segment header skipped");
            pos = next;
            continue;
        }
        segment seg;
        seg.offset = pos;
        seg.created = h.created;
        seg.key_index = h.key_index;
        const size_t body_start = pos + lf::kHeaderSize;
        // The body spans from the end of the header to the trailer, the next header, or the end of
        // the data.
        const body_end be = find_body_end(data, size, body_start, h.created);
        seg.body_bytes = be.end - body_start;
        seg.closed = be.trailer;
        if (!be.aligned && be.end != size)  // a file cut short ends anywhere; that is reported below
            seg.problems.push_back("body of " + std::to_string(seg.body_bytes) +
                                   " bytes is not a whole number of 8-byte blocks (bytes lost or added)");
        if (!be.trailer)
            seg.problems.push_back(be.end == size ? "no trailer: the file ends inside this segment (still being "
                                                    "written, or cut short)"
                                                  : "no trailer before the next segment header");
        decode_body(data + body_start, seg.body_bytes, h, key, seg);
        fc.segments.push_back(std::move(seg));
        // Steps past the trailer when there is one; otherwise the next pass starts at the header
        // that ended the body, or at the end of the data.
        pos = be.end + (be.trailer ? lf::kTrailerSize : 0);
    }
    return fc;
}

// A file that cannot be opened yields no segments and a single file-level problem, so clean()
// reports false.
file_contents read_log_file(const std::string &path, const private_key &key) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        file_contents fc;
        fc.problems.push_back("cannot open " + path);
        return fc;
    }
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return read_log(bytes.data(), bytes.size(), key);
}

}  // namespace nimbo::logread
