// Tick clocks: GetTickCount64 and the performance counter.
#include "platform/clock.h"

#include <windows.h>

namespace nimbo::platform {

uint64_t tick_count_ms() noexcept { return ::GetTickCount64(); }

uint64_t steady_ns() noexcept {
    static const uint64_t freq = [] {
        LARGE_INTEGER f{};
        ::QueryPerformanceFrequency(&f);
        return static_cast<uint64_t>(f.QuadPart);
    }();
    LARGE_INTEGER c{};
    ::QueryPerformanceCounter(&c);
    const uint64_t t = static_cast<uint64_t>(c.QuadPart);
    // Split so that the multiplication does not overflow for long uptimes.
    return (t / freq) * 1000000000ull + (t % freq) * 1000000000ull / freq;
}

}  // namespace nimbo::platform
