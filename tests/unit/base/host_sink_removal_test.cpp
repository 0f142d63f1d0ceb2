// Removing the host sink waits for a call in progress on the writer thread: once
// clear_host_sink returns, the old sink and its context are never touched again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/reder_log_sink.h"

namespace {

struct blocking_sink {
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    std::atomic<bool> entered{false}, finished{false};

    static void call(void *ctx, uint32_t, const char *) {
        auto *self = static_cast<blocking_sink *>(ctx);
        self->entered = true;
        std::unique_lock lk(self->mu);
        self->cv.wait(lk, [&] { return self->release; });
        self->finished = true;
    }
};

}  // namespace

TEST(HostSinkRemoval, ClearWaitsForTheCallInProgress) {
    auto &sink = reder_log_sink::instance();
    blocking_sink s;
    sink.set_host_sink(&blocking_sink::call, &s);
    sink.set_forward_to_host(true);
    NLOG_INFO("a line for the blocking sink");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!s.entered && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    ASSERT_TRUE(s.entered);

    std::atomic<bool> cleared{false};
    bool finished_when_cleared = false;
    std::thread remover([&] {
        sink.clear_host_sink();
        finished_when_cleared = s.finished;
        cleared = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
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
