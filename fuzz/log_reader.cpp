// The log reader on arbitrary bytes: whatever a file holds, reading it ends with lines and
// problem reports, never outside the data.
#include <cstddef>
#include <cstdint>
#include <string>

#include "log_reader.h"

namespace {

// The development collector key 0 (tests/keys/collector_dev_0.key), so that seeds written by a
// default build decipher and the fuzzer reaches inflate and line splitting.
nimbo::logread::private_key dev_key() {
    nimbo::logread::private_key k{};
    std::string err;
    nimbo::logread::parse_private_key("49d8bcebe76e85d0d5c688788d000509de6bf8f539e659ba07904e7f3caefeff", k, err);
    return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const nimbo::logread::private_key key = dev_key();
    const auto fc = nimbo::logread::read_log(data, size, key);
    for (const auto &s : fc.segments)
        if (s.offset + s.body_bytes > size) __builtin_trap();  // the reader's account left the data
    return 0;
}
