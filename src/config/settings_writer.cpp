#include "config/settings_writer.h"

#include <utility>

#include "base/log.h"
#include "base/module_threads.h"
#include "platform/known_folders.h"
#include "platform/thread_name.h"

settings_writer::settings_writer()
    : settings_writer([](const std::string &path, std::string_view text) {
          const size_t slash = path.rfind('/');
          if (slash != std::string::npos) nimbo::platform::create_directories(path.substr(0, slash));
          return nimbo::platform::write_file_replace(path, text);
      }) {}

settings_writer::settings_writer(write_fn write) : write_(std::move(write)) {}

settings_writer::~settings_writer() { Flush(); }

bool settings_writer::Save(std::string path, std::string text) {
    nimbo::UniqueLock lk(mu_);
    pending_.emplace(std::move(path), std::move(text));
    if (!running_) {
        if (worker_.joinable()) worker_.join();  // one that ended after a Flush: it holds no lock
        ++generation_;
        stop_ = false;
        running_ = true;
        try {
            worker_ = nimbo::module_threads::start([this] { WorkerLoop(); });
        } catch (...) {
            // No thread: write here rather than lose the change.
            running_ = false;
            WritePending(lk);
            return false;
        }
    }
    cv_.notify_all();
    return true;
}

void settings_writer::WritePending(nimbo::UniqueLock &lk) {
    auto job = std::move(*pending_);
    pending_.reset();
    lk.unlock();  // the disk is never waited for under the lock
    const bool ok = write_(job.first, job.second);
    if (!ok) NLOG_WARN("[config_helper] SaveLocalConfig, cannot open file for writing");
    lk.lock();
    last_ok_ = ok;
    ++writes_;
}

void settings_writer::WorkerLoop() {
    nimbo::platform::set_current_thread_name("nimbo-settings");
    nimbo::UniqueLock lk(mu_);
    for (;;) {
        cv_.wait(lk.native(), [this]() NIMBO_REQUIRES(mu_) { return pending_.has_value() || stop_; });
        if (!pending_) break;  // stop asked and nothing left
        WritePending(lk);
    }
    running_ = false;
    cv_.notify_all();
}

bool settings_writer::Flush() {
    nimbo::UniqueLock lk(mu_);
    if (running_) {
        const uint64_t generation = generation_;
        stop_ = true;  // the worker writes what is waiting, then ends
        cv_.notify_all();
        cv_.wait(lk.native(), [&]() NIMBO_REQUIRES(mu_) { return !running_ || generation_ != generation; });
        // A Save that came after the worker ended has joined it and started the next one.
        if (generation_ != generation) return last_ok_;
    }
    if (worker_.joinable()) worker_.join();  // it has left its loop and takes the lock no more
    return last_ok_;
}

uint64_t settings_writer::writes() const {
    nimbo::MutexLock lk(mu_);
    return writes_;
}
