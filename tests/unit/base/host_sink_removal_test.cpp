// Removing the host sink waits for a call in progress on the writer thread: once
// clear_host_sink returns, the old sink and its context are never touched again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <unistd.h>

#include "base/log.h"
#include "base/reder_log_sink.h"

namespace {

struct blocking_sink {
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;  // guarded by mu
    bool entered = false;  // guarded by mu
    std::atomic<bool> finished{false};

    static void call(void *ctx, uint32_t, const char *) {
        auto *self = static_cast<blocking_sink *>(ctx);
        std::unique_lock lk(self->mu);
        self->entered = true;
        self->cv.notify_all();
        self->cv.wait(lk, [&] { return self->release; });
        self->finished = true;
    }
    bool wait_entered() {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, std::chrono::seconds(10), [&] { return entered; });
    }
};

// The scheduler state of one thread of this process ('R' running, 'S' blocked in a wait, ...).
char thread_state(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() ? '?' : stat[paren + 2];
}

}  // namespace

TEST(HostSinkRemoval, ClearWaitsForTheCallInProgress) {
    auto &sink = reder_log_sink::instance();
    blocking_sink s;
    sink.set_host_sink(&blocking_sink::call, &s);
    sink.set_forward_to_host(true);
    NLOG_INFO("a line for the blocking sink");
    ASSERT_TRUE(s.wait_entered());

    std::atomic<bool> cleared{false};
    std::atomic<pid_t> remover_tid{0};
    bool finished_when_cleared = false;
    std::thread remover([&] {
        remover_tid = ::gettid();
        sink.clear_host_sink();
        finished_when_cleared = s.finished;
        cleared = true;
    });
    // Until the sink is released, the remover can only end up blocked inside clear_host_sink
    // (it waits there for the call in progress), or return from it, which is the fault.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!cleared && (remover_tid == 0 || thread_state(remover_tid) != 'S') && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    EXPECT_FALSE(cleared) << "clear_host_sink returned while the sink was still running";
    {
        std::lock_guard lk(s.mu);
        s.release = true;
    }
    s.cv.notify_all();
    remover.join();
    EXPECT_TRUE(finished_when_cleared);
    sink.flush();
}
