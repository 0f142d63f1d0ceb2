// Shared pieces of the helper-link tests: a log recorder, condition waits with generous
// deadlines, a controllable 32-bit tick clock, and a test-local session tag so that the named
// objects of this binary never meet those of another process.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/reder_log_sink.h"

namespace link_test {

// Records every log line the module writes while it lives.
class log_capture {
public:
    log_capture() {
        reder_log_sink::instance().set_host_sink(&log_capture::sink, this);
        reder_log_sink::instance().set_forward_to_host(true);
    }
    ~log_capture() {
        reder_log_sink::instance().flush();
        reder_log_sink::instance().clear_host_sink();
    }
    std::vector<std::string> lines() {
        reder_log_sink::instance().flush();
        std::lock_guard lk(mu_);
        return lines_;
    }
    size_t count(const std::string &needle) {
        size_t n = 0;
        for (const auto &l : lines())
            if (l.find(needle) != std::string::npos) ++n;
        return n;
    }
    void clear() {
        reder_log_sink::instance().flush();
        std::lock_guard lk(mu_);
        lines_.clear();
    }

private:
    static void sink(void *ctx, uint32_t, const char *body) {
        auto *self = static_cast<log_capture *>(ctx);
        std::lock_guard lk(self->mu_);
        self->lines_.emplace_back(body ? body : "");
    }
    std::mutex mu_;
    std::vector<std::string> lines_;
};

// Polls `pred` until it holds or `timeout_ms` passed. For conditions that only a look can tell
// (a helper stand-in process, a proxy ticked by the test); waits on one PipeClient use its
// WaitForEvent / WaitUntilRetrying instead.
inline bool wait_until(const std::function<bool()> &pred, int timeout_ms = 15000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

struct fake_clock {
    std::atomic<uint32_t> now{100000};
    std::function<uint32_t()> fn() {
        return [this] { return now.load(); };
    }
};

}  // namespace link_test
