// The wall clock from GetSystemTimePreciseAsFileTime; local fields through the C runtime's
// localtime_s (the time zone the system reports), cached per thread for the current second.
#include "platform/local_time.h"

#include <windows.h>

#include <ctime>

namespace nimbo::platform {

wall_time wall_now() noexcept {
    FILETIME ft{};
    ::GetSystemTimePreciseAsFileTime(&ft);
    const uint64_t t = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;  // 100 ns since 1601
    constexpr uint64_t kUnixEpoch = 116444736000000000ull;
    const uint64_t since = t > kUnixEpoch ? t - kUnixEpoch : 0;
    return {static_cast<int64_t>(since / 10000000ull), static_cast<uint16_t>((since / 10000ull) % 1000ull)};
}

local_time to_local_time(wall_time w) noexcept {
    struct cache_t {
        int64_t sec = -1;
        local_time fields;
    };
    thread_local cache_t cache;
    if (w.seconds != cache.sec) {
        const __time64_t s = static_cast<__time64_t>(w.seconds);
        std::tm t{};
        ::_localtime64_s(&t, &s);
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

uint32_t unix_seconds() noexcept { return static_cast<uint32_t>(wall_now().seconds); }

}  // namespace nimbo::platform
