// Tick clocks. Any thread. Both read the one monotonic clock of the system.
#pragma once
#include <cstdint>

namespace nimbo::platform {

// Milliseconds since an arbitrary start on a monotonic clock (GetTickCount64 on Windows).
uint64_t tick_count_ms() noexcept;

// Nanoseconds on the steady clock.
uint64_t steady_ns() noexcept;

}  // namespace nimbo::platform
