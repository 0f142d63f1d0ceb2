// Shared pieces of the helper-link tests: a log recorder, condition waits with generous
// deadlines, a controllable 32-bit tick clock, and a test-local session tag so that the named
// objects of this binary never meet those of another process.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/reder_log_sink.h"
#include "link/pipe_client.h"
#include "platform/named_pipe.h"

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

// The helper end of the helper pipe, in process: listens on the pipe of `key`, accepts the
// module's connection and reads its packets (each frame's payload).
struct helper_end {
    std::unique_ptr<nimbo::platform::pipe_server> listener;
    std::unique_ptr<nimbo::platform::pipe_stream> conn;
    nimbo::platform::io_event stop{nimbo::platform::io_event::reset_mode::manual};
    bool start(const std::u16string &key) {
        return nimbo::platform::pipe_server::listen(std::u16string(PipeClient::kPipePrefix) + key, listener) == 0;
    }
    bool accept() { return listener->accept(conn, stop, 15000) == nimbo::platform::io_status::ok; }
    std::string read_packet() {
        auto exact = [&](char *b, size_t n) {
            while (n) {
                size_t got = 0;
                if (conn->read_some(b, n, got, stop, nullptr, {}, 15000) != nimbo::platform::io_status::ok) return false;
                b += got;
                n -= got;
            }
            return true;
        };
        uint32_t n = 0;
        if (!exact(reinterpret_cast<char *>(&n), 4) || n > PipeClient::kMaxFrame) return "<fail>";
        std::string s(n, '\0');
        return exact(s.data(), n) ? s : "<fail>";
    }
};

}  // namespace link_test
