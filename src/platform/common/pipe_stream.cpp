// The parts of a pipe connection built on the backend's own primitives, the same on every backend.
#include <cstdint>

#include "platform/named_pipe.h"

namespace nimbo::platform {

io_status pipe_stream::write_all(const void *buf, size_t len, io_event &stop) {
    const auto *p = static_cast<const uint8_t *>(buf);
    while (len > 0) {
        size_t n = 0;
        const io_status s = write_some(p, len, n, stop);
        if (s != io_status::ok) return s;
        p += n;
        len -= n;
    }
    return io_status::ok;
}

}  // namespace nimbo::platform
