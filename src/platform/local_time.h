// Wall-clock local time with milliseconds (GetLocalTime on Windows). Any thread; cheap: the
// calendar fields are recomputed only when the second changes, per thread.
#pragma once
#include <cstdint>

namespace nimbo::platform {

struct local_time {
    uint16_t year = 0;
    uint8_t month = 0;   // 1..12
    uint8_t day = 0;     // 1..31
    uint8_t hour = 0;
    uint8_t minute = 0;
    uint8_t second = 0;
    uint16_t millisecond = 0;
};

// The wall clock: seconds since 1970 (UTC) and the millisecond, cheap to take on any thread.
struct wall_time {
    int64_t seconds = 0;
    uint16_t millisecond = 0;
};
wall_time wall_now() noexcept;

// A wall-clock instant in the local time zone.
local_time to_local_time(wall_time t) noexcept;

// to_local_time(wall_now()).
local_time local_now() noexcept;

// Seconds since 1970 (UTC), 32-bit as the log format stores it.
uint32_t unix_seconds() noexcept;

}  // namespace nimbo::platform
