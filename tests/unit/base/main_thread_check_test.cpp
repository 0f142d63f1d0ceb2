// The debug-build main-thread check: an entry point of a main-thread-only component called from
// any other thread aborts, naming the entry point; the main thread is the recorded one, or the
// first checked thread while none is recorded. Release builds compile the check out.
#include "base/main_thread_check.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "base/main_thread_queue.h"
#include "base/tick_timer.h"
#include "bridge/page_bridge.h"
#include "views/web_panel_view.h"

namespace mt = nimbo::main_thread;

namespace {

struct entry_point {
    const char *function;  // as the check names it
    std::function<void()> call;
};

// One entry point of each main-thread-only component.
const entry_point kEntryPoints[] = {
    {"Drain", [] { mt::Drain(); }},
    {"AdvanceTimers", [] { nimbo::timers::AdvanceTimers(0); }},
    {"tick_timer", [] { nimbo::timers::tick_timer timer; }},
    {"MarkPageLost", [] { reder::bridge::PageBridge().MarkPageLost(); }},
    {"OnClosePanel", [] { web_panel_view().OnClosePanel(); }},
};

void RunOnOtherThread(const std::function<void()> &fn) { std::thread(fn).join(); }

class MainThreadCheckTest : public ::testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        mt::ResetMainThreadForTests();
    }
    void TearDown() override { mt::ResetMainThreadForTests(); }
};

}  // namespace

#ifdef NDEBUG

// Release builds: the check is compiled out, so the entry points run on any thread (a debug build
// aborts in each of these calls).
TEST_F(MainThreadCheckTest, ReleaseBuildsLeaveTheEntryPointsUnchecked) {
    mt::SetMainThread();
    for (const auto &e : kEntryPoints) {
        SCOPED_TRACE(e.function);
        RunOnOtherThread(e.call);
    }
    bool ran = false;
    mt::Post([&] { ran = true; });
    RunOnOtherThread([] { mt::Drain(); });
    EXPECT_TRUE(ran);
}

#else

TEST_F(MainThreadCheckTest, EntryPointsAbortOffTheRecordedMainThread) {
    mt::SetMainThread();
    for (const auto &e : kEntryPoints) {
        SCOPED_TRACE(e.function);
        EXPECT_DEATH(RunOnOtherThread(e.call), std::string(e.function) + ".*not on the main thread");
    }
}

TEST_F(MainThreadCheckTest, WithoutARecordedMainThreadTheFirstCheckedThreadBinds) {
    for (const auto &e : kEntryPoints) {
        SCOPED_TRACE(e.function);
        // The test's thread checks first: another thread is refused.
        EXPECT_DEATH(
            {
                mt::Drain();
                RunOnOtherThread(e.call);
            },
            std::string(e.function) + ".*not on the main thread");
        // Another thread checks first: the test's thread is refused.
        EXPECT_DEATH(
            {
                RunOnOtherThread([] { mt::Drain(); });
                e.call();
            },
            std::string(e.function) + ".*not on the main thread");
    }
}

TEST_F(MainThreadCheckTest, RecordingTheMainThreadOverridesTheBinding) {
    RunOnOtherThread([] { mt::Drain(); });  // binds a thread that is gone now
    mt::SetMainThread();
    bool ran = false;
    mt::Post([&] { ran = true; });
    mt::Drain();  // the recorded thread passes the check
    EXPECT_TRUE(ran);
    EXPECT_DEATH(RunOnOtherThread([] { mt::Drain(); }), "Drain.*not on the main thread");
}

#endif  // NDEBUG
