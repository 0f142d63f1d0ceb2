/*
 * Keeps every live tick_timer in a main-thread registry and fires the due ones when AdvanceTimers
 * gets the tick time. Arming only records a due time counted from the last advanced tick.
 * AdvanceTimers walks a snapshot of the registry, so callbacks may arm, stop, create or destroy
 * timers while it runs.
 */
#include "base/tick_timer.h"

#include <algorithm>
#include <vector>

#include "base/main_thread_check.h"

namespace nimbo::timers {
namespace {

struct registry {
    std::vector<tick_timer *> timers;   // registration order
    std::vector<tick_timer *> scratch;  // reused copy for AdvanceTimers (keeps idle ticks allocation-free)
    bool advancing = false;
    uint64_t last_tick = 0;

    static registry &instance() {
        static registry r;
        return r;
    }
    bool registered(const tick_timer *t) const {
        return std::find(timers.begin(), timers.end(), t) != timers.end();
    }
};

}  // namespace

tick_timer::tick_timer() {
    NIMBO_ASSERT_MAIN_THREAD();
    registry::instance().timers.push_back(this);
}

tick_timer::~tick_timer() {
    NIMBO_ASSERT_MAIN_THREAD();
    auto &r = registry::instance();
    r.timers.erase(std::remove(r.timers.begin(), r.timers.end(), this), r.timers.end());
}

bool StartOnce(tick_timer &t, uint32_t delay_ms, std::function<void()> cb) {
    NIMBO_ASSERT_MAIN_THREAD();
    if (!cb) return false;
    t.active_ = 1;
    t.repeat_ = 0;
    t.interval_ = delay_ms;
    t.remaining_ = 1;
    t.due_ = registry::instance().last_tick + delay_ms;
    t.callback_ = std::move(cb);
    return true;
}

bool StartRepeating(tick_timer &t, uint32_t interval_ms, int32_t count, std::function<void()> cb) {
    NIMBO_ASSERT_MAIN_THREAD();
    if (!cb || count == 0 || count < -1) return false;
    t.active_ = 1;
    t.repeat_ = 1;
    t.interval_ = interval_ms;
    t.remaining_ = count;
    t.due_ = registry::instance().last_tick + interval_ms;
    t.callback_ = std::move(cb);
    return true;
}

void Stop(tick_timer &t) {
    NIMBO_ASSERT_MAIN_THREAD();
    t.active_ = 0;
    t.remaining_ = 0;
    t.callback_ = nullptr;
}

uint64_t LastTickTime() {
    NIMBO_ASSERT_MAIN_THREAD();
    return registry::instance().last_tick;
}

void AdvanceTimers(uint64_t now) {
    NIMBO_ASSERT_MAIN_THREAD();
    auto &r = registry::instance();
    // Stored before any callback runs, so a timer armed from inside a callback counts its delay
    // from this tick.
    r.last_tick = now;
    if (r.timers.empty()) return;
    // Callbacks may create, start, stop or destroy timers: walk a copy and re-check membership.
    std::vector<tick_timer *> local;
    // A nested call from a callback snapshots into its own local vector, leaving scratch intact
    // for the outer loop that is still walking it.
    std::vector<tick_timer *> &copy = r.advancing ? local : r.scratch;
    const bool outer = !r.advancing;
    copy.assign(r.timers.begin(), r.timers.end());
    r.advancing = true;
    for (tick_timer *t : copy) {
        // registered() compares pointers only, so a timer destroyed by an earlier callback is
        // skipped without being dereferenced.
        if (!r.registered(t) || !t->active_ || !t->callback_ || t->due_ > now) continue;
        if (t->repeat_ && (t->remaining_ > 1 || t->remaining_ == -1)) {
            if (t->remaining_ != -1) --t->remaining_;
            t->due_ += t->interval_;
            // Falling more than one interval behind skips the missed firings: interval 100, due
            // 1000 and now 1350 give 1100, still past, so the due time becomes 1450.
            if (now > t->due_) t->due_ = now + t->interval_;
        } else {
            t->active_ = 0;
            t->remaining_ = 0;
        }
        // Copied so that a callback which stops or re-arms its own timer replaces callback_
        // without destroying the function that is running.
        std::function<void()> cb = t->callback_;
        if (!t->active_) t->callback_ = nullptr;
        try {
            cb();
        } catch (...) {
            // A throwing callback must not unwind into the host's tick.
        }
    }
    if (outer) {
        r.advancing = false;
        copy.clear();  // keeps capacity
    }
}

}  // namespace nimbo::timers
