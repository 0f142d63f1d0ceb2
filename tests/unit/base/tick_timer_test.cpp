// Tick timers: arming from the last tick time, firing exactly once, changes made by callbacks
// during an advance, repeat counts and the catch-up rule.
#include "base/tick_timer.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

namespace tm_ = nimbo::timers;

// Each step advances to a later time, and fired_after is the running total of calls. Reaching 1
// exactly at T + 15000 and staying at 1 for T + 15001 and T + 30000 shows that the timer fires at
// the first advance at or past its due time and never again.
TEST(TickTimer, StartedWithDelayFiresOnceOnTheFirstTickAtOrAfterDue) {
    // StartOnce measures its delay from the time of the last AdvanceTimers call, so this sets the
    // base: due is 500000 + 15000 = 515000.
    const uint64_t T = 500000;
    tm_::AdvanceTimers(T);
    tm_::tick_timer t;
    int fired = 0;
    ASSERT_TRUE(tm_::StartOnce(t, 15000, [&] { ++fired; }));
    EXPECT_EQ(t.due(), T + 15000);
    const struct {
        uint64_t now;
        int fired_after;
    } steps[] = {{T + 1, 0}, {T + 14999, 0}, {T + 15000, 1}, {T + 15001, 1}, {T + 30000, 1}};
    for (const auto &s : steps) {
        tm_::AdvanceTimers(s.now);
        EXPECT_EQ(fired, s.fired_after) << "at now=" << s.now;
    }
    EXPECT_FALSE(t.active());
}

// The due time is 1000 + 100 = 1100. The advance to 99999 is far past it and still fires only
// once. The next late advance adds nothing because the one-shot is inactive by then.
TEST(TickTimer, LateTickStillFiresOnce) {
    tm_::AdvanceTimers(1000);
    tm_::tick_timer t;
    int fired = 0;
    tm_::StartOnce(t, 100, [&] { ++fired; });
    tm_::AdvanceTimers(99999);
    tm_::AdvanceTimers(199999);
    EXPECT_EQ(fired, 1);
}

// Both timers are due at 10. The test depends on first's callback running before second is reached
// in that same advance. The later advance to 20 shows that a stop made mid-advance is final, not
// just a skip.
TEST(TickTimer, StoppedFromAnotherTimersCallbackInTheSameAdvanceDoesNotFire) {
    tm_::AdvanceTimers(0);
    tm_::tick_timer first, second;
    int second_fired = 0;
    tm_::StartOnce(first, 10, [&] { tm_::Stop(second); });
    tm_::StartOnce(second, 10, [&] { ++second_fired; });
    tm_::AdvanceTimers(10);
    tm_::AdvanceTimers(20);
    EXPECT_EQ(second_fired, 0);
    EXPECT_FALSE(second.active());
}

// The advance must notice that second's object was destroyed by first's callback and not call it;
// afterwards the pointer really is null.
TEST(TickTimer, DestroyedFromAnotherTimersCallbackIsSkipped) {
    tm_::AdvanceTimers(0);
    tm_::tick_timer first;
    auto second = std::make_unique<tm_::tick_timer>();
    int second_fired = 0;
    tm_::StartOnce(first, 5, [&] { second.reset(); });
    tm_::StartOnce(*second, 5, [&] { ++second_fired; });
    tm_::AdvanceTimers(5);
    EXPECT_EQ(second_fired, 0);
    EXPECT_EQ(second, nullptr);
}

// outer is due at 100 + 0. inner is started during that advance with delay 0, so it is also due at
// 100. The advance already under way does not run it; only the next advance, at 101, does.
TEST(TickTimer, TimerCreatedAndStartedInACallbackWaitsForItsOwnDueTime) {
    tm_::AdvanceTimers(100);
    tm_::tick_timer outer;
    std::unique_ptr<tm_::tick_timer> inner;
    int inner_fired = 0;
    tm_::StartOnce(outer, 0, [&] {
        inner = std::make_unique<tm_::tick_timer>();
        tm_::StartOnce(*inner, 0, [&] { ++inner_fired; });  // due now, but not in this advance
    });
    tm_::AdvanceTimers(100);
    EXPECT_EQ(inner_fired, 0);
    tm_::AdvanceTimers(101);
    EXPECT_EQ(inner_fired, 1);
}

// The null callback makes StartOnce return false without touching the timer. The earlier due time
// of 1000 + 50 = 1050 and the earlier callback both survive, which the advance to 1050 confirms.
TEST(TickTimer, EmptyCallbackIsRefusedAndLeavesARunningTimerUntouched) {
    tm_::AdvanceTimers(1000);
    tm_::tick_timer t;
    int fired = 0;
    tm_::StartOnce(t, 50, [&] { ++fired; });
    EXPECT_FALSE(tm_::StartOnce(t, 5000, nullptr));
    EXPECT_TRUE(t.active());
    EXPECT_EQ(t.due(), 1050u);
    tm_::AdvanceTimers(1050);
    EXPECT_EQ(fired, 1);
}

// The second StartOnce on the same timer replaces both the callback and the due time. Nothing
// fires at 10, and b fires once at 0 + 30.
TEST(TickTimer, RestartReplacesTheCallbackAndDueTime) {
    tm_::AdvanceTimers(0);
    tm_::tick_timer t;
    int a = 0, b = 0;
    tm_::StartOnce(t, 10, [&] { ++a; });
    tm_::StartOnce(t, 30, [&] { ++b; });
    tm_::AdvanceTimers(10);
    tm_::AdvanceTimers(30);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 1);
}

TEST(TickTimer, CallbackMayRestartItsOwnTimer) {
    tm_::AdvanceTimers(0);
    tm_::tick_timer t;
    int fired = 0;
    // again captures itself by reference so it can re-arm its own timer from inside its call. The
    // calls happen at 10, 20 and 30; on the third, ++fired reaches 3 and no restart is made, so
    // the advances up to 100 add nothing.
    std::function<void()> again = [&] {
        if (++fired < 3) tm_::StartOnce(t, 10, again);
    };
    tm_::StartOnce(t, 10, again);
    for (uint64_t now = 10; now <= 100; now += 10) tm_::AdvanceTimers(now);
    EXPECT_EQ(fired, 3);
}

TEST(TickTimer, RepeatingCountAndCatchUp) {
    tm_::AdvanceTimers(0);
    tm_::tick_timer t;
    std::vector<uint64_t> at;
    uint64_t now = 0;
    // The callback reads the outer now, so it records the advance time at which each firing
    // happened. A count of 3 gives exactly 100, 200 and 300; the advances from 400 to 1000 find
    // the timer spent.
    ASSERT_TRUE(tm_::StartRepeating(t, 100, 3, [&] { at.push_back(now); }));
    for (now = 100; now <= 1000; now += 100) tm_::AdvanceTimers(now);
    EXPECT_EQ(at, (std::vector<uint64_t>{100, 200, 300}));

    // Unlimited: a late tick moves the next due time to now + interval instead of bursting.
    at.clear();
    tm_::AdvanceTimers(2000);
    // A count of -1 repeats without limit. This restart is based on the last tick at 2000, so the
    // first due time is 2100.
    tm_::StartRepeating(t, 100, -1, [&] { at.push_back(now); });
    now = 2100;
    tm_::AdvanceTimers(now);  // fires, next due 2200
    now = 2750;
    // Catch-up rule: the next due time is the firing time plus the interval, 2750 + 100 = 2850, so
    // the missed slots at 2200 through 2700 are never replayed.
    tm_::AdvanceTimers(now);  // fires late, next due 2850 (not 2300)
    EXPECT_EQ(t.due(), 2850u);
    now = 2800;
    // 2800 is before the due time of 2850, so nothing fires.
    tm_::AdvanceTimers(now);
    now = 2850;
    tm_::AdvanceTimers(now);
    EXPECT_EQ(at, (std::vector<uint64_t>{2100, 2750, 2850}));
    EXPECT_TRUE(t.active());
    tm_::Stop(t);
    EXPECT_FALSE(t.active());
}

// a's callback throws during the advance. AdvanceTimers must contain the exception and still run
// b, which is due at the same time.
TEST(TickTimer, ThrowingCallbackDoesNotStopTheAdvance) {
    tm_::AdvanceTimers(0);
    tm_::tick_timer a, b;
    int b_fired = 0;
    tm_::StartOnce(a, 1, [] { throw std::runtime_error("boom"); });
    tm_::StartOnce(b, 1, [&] { ++b_fired; });
    EXPECT_NO_THROW(tm_::AdvanceTimers(1));
    EXPECT_EQ(b_fired, 1);
}
