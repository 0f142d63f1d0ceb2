// Collects what the module logs (through the log sink's host forwarder) while a test runs.
// Lines may arrive from any thread; they are guarded by a mutex.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "base/reder_log_sink.h"

class log_capture {
public:
    log_capture() {
        auto &sink = reder_log_sink::instance();
        sink.set_host_sink(&log_capture::on_line, this);
        sink.set_forward_to_host(true);
    }
    ~log_capture() {
        reder_log_sink::instance().flush();
        reder_log_sink::instance().clear_host_sink();
    }
    log_capture(const log_capture &) = delete;
    log_capture &operator=(const log_capture &) = delete;

    // Every read first waits for the log writer to deliver what was logged before it.
    std::vector<std::string> lines() const {
        reder_log_sink::instance().flush();
        std::lock_guard lk(mu_);
        return lines_;
    }
    size_t count_containing(const std::string &needle) const {
        reder_log_sink::instance().flush();
        std::lock_guard lk(mu_);
        return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string &l) {
            return l.find(needle) != std::string::npos;
        }));
    }
    bool has(const std::string &needle) const { return count_containing(needle) > 0; }
    std::string dump() const {
        std::string out;
        for (const auto &l : lines()) out += l + "\n";
        return out;
    }

private:
    static void on_line(void *ctx, uint32_t, const char *body) {
        auto *self = static_cast<log_capture *>(ctx);
        std::lock_guard lk(self->mu_);
        self->lines_.emplace_back(body);
    }
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
};
