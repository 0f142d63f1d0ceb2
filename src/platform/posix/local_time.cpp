#include "platform/local_time.h"

#include <time.h>

namespace nimbo::platform {

local_time local_now() noexcept {
    // localtime_r takes glibc's time-zone lock; a per-thread cache of the current second keeps
    // logging threads from meeting there on every line.
    struct cache_t {
        time_t sec = -1;
        local_time fields;
    };
    thread_local cache_t cache;
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    if (ts.tv_sec != cache.sec) {
        tm t{};
        localtime_r(&ts.tv_sec, &t);
        cache.sec = ts.tv_sec;
        cache.fields.year = static_cast<uint16_t>(t.tm_year + 1900);
        cache.fields.month = static_cast<uint8_t>(t.tm_mon + 1);
        cache.fields.day = static_cast<uint8_t>(t.tm_mday);
        cache.fields.hour = static_cast<uint8_t>(t.tm_hour);
        cache.fields.minute = static_cast<uint8_t>(t.tm_min);
        cache.fields.second = static_cast<uint8_t>(t.tm_sec > 59 ? 59 : t.tm_sec);
    }
    local_time out = cache.fields;
    out.millisecond = static_cast<uint16_t>(ts.tv_nsec / 1000000);
    return out;
}

uint32_t unix_seconds() noexcept { return static_cast<uint32_t>(::time(nullptr)); }

}  // namespace nimbo::platform
