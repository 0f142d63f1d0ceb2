#include "platform/local_time.h"

#include <time.h>

namespace nimbo::platform {

wall_time wall_now() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return {static_cast<int64_t>(ts.tv_sec), static_cast<uint16_t>(ts.tv_nsec / 1000000)};
}

local_time to_local_time(wall_time w) noexcept {
    // localtime_r takes glibc's time-zone lock; a per-thread cache of the last second keeps
    // threads from meeting there on every call.
    struct cache_t {
        int64_t sec = -1;
        local_time fields;
    };
    thread_local cache_t cache;
    if (w.seconds != cache.sec) {
        const time_t s = static_cast<time_t>(w.seconds);
        tm t{};
        localtime_r(&s, &t);
        cache.sec = w.seconds;
        cache.fields.year = static_cast<uint16_t>(t.tm_year + 1900);
        cache.fields.month = static_cast<uint8_t>(t.tm_mon + 1);
        cache.fields.day = static_cast<uint8_t>(t.tm_mday);
        cache.fields.hour = static_cast<uint8_t>(t.tm_hour);
        cache.fields.minute = static_cast<uint8_t>(t.tm_min);
        cache.fields.second = static_cast<uint8_t>(t.tm_sec > 59 ? 59 : t.tm_sec);
    }
    local_time out = cache.fields;
    out.millisecond = w.millisecond;
    return out;
}

local_time local_now() noexcept { return to_local_time(wall_now()); }

uint32_t unix_seconds() noexcept { return static_cast<uint32_t>(::time(nullptr)); }

}  // namespace nimbo::platform
