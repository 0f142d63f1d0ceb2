// Main-thread task queue: budgeted drain, exception isolation, owner-token order, hand-over
// rules of RunOnMainOrPost and the bounded shutdown.
#include "base/main_thread_queue.h"

#include "base/module_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace mt = nimbo::main_thread;

namespace {

// Each test starts with an empty queue, no workers and no recorded main thread, so MainThreadId
// reads 0. TearDown only shuts down, which leaves the main thread recorded until the next SetUp
// resets it.
class MainThreadQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        mt::Shutdown();  // empty queue, no workers
        mt::ResetMainThreadForTests();
    }
    void TearDown() override { mt::Shutdown(); }
};

// Records the order in which destructors run.
struct marker {
    // Appends its name to the shared log when destroyed. Copying is deleted, so a marker held
    // through shared_ptr logs once, when its last owner lets go.
    marker(std::vector<std::string> *l, std::string n) : log(l), name(std::move(n)) {}
    marker(const marker &) = delete;
    ~marker() { log->push_back(name); }
    std::vector<std::string> *log;
    std::string name;
};

// A job that holds its worker until released. Its state is shared with the job: a worker that
// Shutdown detached still touches it after the test has returned.
struct held_job {
    // The job's lambda keeps its own shared_ptr to this state. The mutex, condition and flags
    // therefore outlive the held_job object for as long as a worker still runs the job.
    struct state {
        std::mutex mu;
        std::condition_variable cv;
        bool released = false;
        std::atomic<bool> started{false};
    };
    std::shared_ptr<state> s = std::make_shared<state>();

    // Posts the job and returns once a worker runs it.
    void post() {
        // The capture copies the shared_ptr rather than this. After posting, post spins on
        // started, so on return a worker is known to hold the job rather than it merely sitting in
        // the queue.
        mt::PostJob([st = s] {
            st->started = true;
            std::unique_lock lk(st->mu);
            // The predicate makes the wait correct even if release() ran before the worker reached
            // it, and it also covers spurious wakeups.
            st->cv.wait(lk, [&] { return st->released; });
        });
        while (!s->started.load()) std::this_thread::yield();
    }
    // The flag is set under the mutex, so the waiter cannot miss it between checking the predicate
    // and going to sleep. The notify follows once the lock is dropped.
    void release() {
        {
            std::lock_guard lk(s->mu);
            s->released = true;
        }
        s->cv.notify_all();
    }
};

}  // namespace

// One Drain runs at most 32 tasks, oldest first. With 40 posted, the first call runs 0..31 and
// leaves 8 pending. The second runs 32..39, and a third on the empty queue returns 0.
TEST_F(MainThreadQueueTest, FortyTasksRunAsThirtyTwoThenEightInOrder) {
    std::vector<int> ran;
    for (int i = 0; i < 40; ++i) mt::Post([&ran, i] { ran.push_back(i); });
    EXPECT_EQ(mt::Drain(), 32);
    ASSERT_EQ(ran.size(), 32u);
    EXPECT_EQ(mt::PendingCount(), 8u);
    EXPECT_EQ(mt::Drain(), 8);
    ASSERT_EQ(ran.size(), 40u);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(ran[i], i);
    EXPECT_EQ(mt::Drain(), 0);
}

// A std::exception and a thrown int are both caught. Drain still counts the two failed tasks, so
// the total is 3 and the third task runs.
TEST_F(MainThreadQueueTest, ThrowingTaskIsSkippedAndTheNextStillRuns) {
    bool after = false;
    mt::Post([] { throw std::runtime_error("task failure"); });
    mt::Post([] { throw 42; });
    mt::Post([&] { after = true; });
    EXPECT_EQ(mt::Drain(), 3);
    EXPECT_TRUE(after);
}

// A task posted while Drain is running joins the same pass when the budget of 32 is not used up,
// giving 2 tasks run and the order 1, 2.
TEST_F(MainThreadQueueTest, TaskPostedByATaskRunsInTheSameDrainWhenBudgetAllows) {
    std::vector<int> ran;
    mt::Post([&] {
        ran.push_back(1);
        mt::Post([&] { ran.push_back(2); });
    });
    EXPECT_EQ(mt::Drain(), 2);
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

// After the block, the queue is the only holder of both markers. Running the task destroys the
// callable, and its capture, before the owner token.
TEST_F(MainThreadQueueTest, CallableIsReleasedBeforeTheOwnerToken) {
    std::vector<std::string> order;
    {
        auto in_callable = std::make_shared<marker>(&order, "callable");
        auto owner = std::make_shared<marker>(&order, "owner");
        mt::Post([in_callable] {}, owner);
    }
    EXPECT_TRUE(order.empty());  // both still held by the queue
    mt::Drain();
    EXPECT_EQ(order, (std::vector<std::string>{"callable", "owner"}));
}

// A default-constructed task is rejected by both calls: nothing is queued, and RunOnMainOrPost
// reports false.
TEST_F(MainThreadQueueTest, EmptyTaskIsNeverQueued) {
    mt::Post(mt::task{});
    EXPECT_FALSE(mt::RunOnMainOrPost(mt::task{}));
    EXPECT_EQ(mt::PendingCount(), 0u);
}

// With no main thread recorded, even the test's own thread is not treated as main. The task is
// queued, false is returned, and only the later Drain runs it.
TEST_F(MainThreadQueueTest, RunOnMainOrPostQueuesUntilAMainThreadIsSet) {
    bool ran = false;
    EXPECT_EQ(mt::MainThreadId(), 0u);
    EXPECT_FALSE(mt::RunOnMainOrPost([&] { ran = true; }));
    EXPECT_FALSE(ran);
    EXPECT_EQ(mt::PendingCount(), 1u);
    mt::Drain();
    EXPECT_TRUE(ran);
}

// On a freshly reset state SetMainThread reports 0. The inline path runs the task at once and
// returns true. The call from another thread is queued instead and returns false.
TEST_F(MainThreadQueueTest, RunOnMainOrPostRunsInlineOnlyOnTheMainThread) {
    EXPECT_EQ(mt::SetMainThread(), 0u);
    std::vector<std::string> order;
    bool ran = false;
    {
        auto owner = std::make_shared<marker>(&order, "owner");
        EXPECT_TRUE(mt::RunOnMainOrPost([&] { ran = true; }, owner));
    }
    EXPECT_TRUE(ran);
    // The owner is destroyed as soon as the scope closes, which shows the inline path kept no
    // reference to it.
    EXPECT_EQ(order, (std::vector<std::string>{"owner"}));  // released at once, not held
    EXPECT_EQ(mt::PendingCount(), 0u);

    std::atomic<bool> ran_elsewhere{false};
    bool inline_elsewhere = true;
    // inline_elsewhere starts as true, so the assertion proves that the call really returned
    // false.
    std::thread other([&] { inline_elsewhere = mt::RunOnMainOrPost([&] { ran_elsewhere = true; }); });
    other.join();
    EXPECT_FALSE(inline_elsewhere);
    EXPECT_FALSE(ran_elsewhere);
    EXPECT_EQ(mt::Drain(), 1);
    EXPECT_TRUE(ran_elsewhere);
}

// Four producers post 4 × 500 = 2000 tasks while the test thread drains. Every Drain stays within
// kMaxTasksPerDrain. An empty drain yields, because the producers may simply not have posted yet.
TEST_F(MainThreadQueueTest, PostsFromManyThreadsAreAllDelivered) {
    constexpr int kThreads = 4, kEach = 500;
    std::vector<std::thread> threads;
    std::atomic<int> ran{0};
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) mt::Post([&] { ran.fetch_add(1); });
        });
    int drained = 0;
    while (drained < kThreads * kEach) {
        const int n = mt::Drain();
        EXPECT_LE(n, mt::kMaxTasksPerDrain);
        drained += n;
        if (n == 0) std::this_thread::yield();
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(ran.load(), kThreads * kEach);
}

// Shutdown destroys queued tasks without running them, which releases their owners right away. The
// following Drain finds nothing.
TEST_F(MainThreadQueueTest, ShutdownDiscardsQueuedTasksUnrunAndReleasesTheirOwners) {
    std::vector<std::string> order;
    bool ran = false;
    {
        auto owner = std::make_shared<marker>(&order, "owner");
        mt::Post([&] { ran = true; }, owner);
    }
    mt::Shutdown();
    EXPECT_EQ(order, (std::vector<std::string>{"owner"}));
    EXPECT_EQ(mt::Drain(), 0);
    EXPECT_FALSE(ran);
}

// Waiting for one job to finish shows the workers have started and are idle. Shutdown should then
// join them well under the bounded wait.
TEST_F(MainThreadQueueTest, ShutdownJoinsIdleWorkersAtOnce) {
    mt::StartWorkers(2);
    std::atomic<int> done{0};
    mt::PostJob([&] { done++; });
    while (done.load() == 0) std::this_thread::yield();
    const auto t0 = std::chrono::steady_clock::now();
    mt::Shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
}

// A worker that never finishes makes Shutdown wait about two seconds and then give up on it. A
// second Shutdown no longer waits for that worker.
TEST_F(MainThreadQueueTest, ShutdownWithAJobThatNeverEndsReturnsAfterAboutTwoSeconds) {
    held_job held;
    mt::StartWorkers(1);
    held.post();
    const auto t0 = std::chrono::steady_clock::now();
    mt::Shutdown();
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, std::chrono::milliseconds(1900));
    EXPECT_LT(waited, std::chrono::seconds(10));
    held.release();  // the detached worker finishes on its own
    // A second shutdown finds no worker to wait for.
    const auto t1 = std::chrono::steady_clock::now();
    mt::Shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::milliseconds(1500));
}

// running() counts live module threads. before + 2 means the stuck, detached worker plus the new
// one. Once released, the detached worker must exit rather than serve the new executor, and the
// loop allows it 10 s to do so.
TEST_F(MainThreadQueueTest, AWorkerDetachedByShutdownEndsWithItsJobAndNeverServesLaterWorkers) {
    held_job held;
    const size_t before = nimbo::module_threads::running();
    mt::StartWorkers(1);
    held.post();
    mt::Shutdown();  // detaches the stuck worker after its wait

    mt::StartWorkers(1);
    ASSERT_EQ(nimbo::module_threads::running(), before + 2);
    held.release();
    // The detached worker returns: its own executor was stopped. Taking up the new one instead
    // would keep two threads running here until the next shutdown.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (nimbo::module_threads::running() != before + 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_EQ(nimbo::module_threads::running(), before + 1);

    // The new worker runs jobs, and Shutdown joins it at once.
    std::atomic<bool> ran{false};
    mt::PostJob([&] { ran = true; });
    while (!ran.load()) std::this_thread::yield();
    const auto t0 = std::chrono::steady_clock::now();
    mt::Shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
    EXPECT_EQ(nimbo::module_threads::running(), before);
}

// PostJob with no workers, or after Shutdown, destroys the job without running it. The marker logs
// on m.reset() only because the test held the last remaining copy.
TEST_F(MainThreadQueueTest, AJobPostedWithoutWorkersOrAfterShutdownIsDestroyedUnrun) {
    std::vector<std::string> order;
    std::atomic<bool> ran{false};
    auto m = std::make_shared<marker>(&order, "job");
    mt::PostJob([&ran, m] { ran = true; });
    m.reset();
    EXPECT_EQ(order, (std::vector<std::string>{"job"}));
    mt::StartWorkers(1);
    mt::Shutdown();
    m = std::make_shared<marker>(&order, "late");
    mt::PostJob([&ran, m] { ran = true; });
    m.reset();
    EXPECT_EQ(order, (std::vector<std::string>{"job", "late"}));
    EXPECT_FALSE(ran.load());
}
