// Tick timers: one-shot (or counted) callbacks fired on the main thread when the time passed to
// VTOM_Tick reaches their due time. No thread of their own, no locks: created, started, stopped
// and advanced on the main thread only (checked in debug builds, base/main_thread_check.h). The
// owner embeds the timer as a member; the timer is in the process-wide registry from
// construction to destruction.
#pragma once

#include <cstdint>
#include <functional>

namespace nimbo::timers {

class tick_timer {
public:
    tick_timer();
    ~tick_timer();
    tick_timer(const tick_timer &) = delete;
    tick_timer &operator=(const tick_timer &) = delete;

    bool active() const { return active_ != 0; }
    uint64_t due() const { return due_; }

private:
    friend bool StartOnce(tick_timer &, uint32_t, std::function<void()>);
    friend bool StartRepeating(tick_timer &, uint32_t, int32_t, std::function<void()>);
    friend void Stop(tick_timer &);
    friend void AdvanceTimers(uint64_t);

    uint8_t active_ = 0;
    uint8_t repeat_ = 0;
    uint32_t interval_ = 0;
    int32_t remaining_ = 0;  // -1 = unlimited
    uint64_t due_ = 0;
    std::function<void()> callback_;
};

// Arms the timer once, due at last tick time + delay. false (timer untouched) for an empty callback.
bool StartOnce(tick_timer &timer, uint32_t delay_ms, std::function<void()> callback);
// Arms the timer to fire `count` times (-1 = until stopped), every interval_ms.
bool StartRepeating(tick_timer &timer, uint32_t interval_ms, int32_t count, std::function<void()> callback);
// Disarms the timer and destroys its callback.
void Stop(tick_timer &timer);
// Fires due timers; called once per tick with the tick time. No allocation when nothing is due.
void AdvanceTimers(uint64_t now);
// The time of the most recent advance, the base for arming.
uint64_t LastTickTime();

}  // namespace nimbo::timers
