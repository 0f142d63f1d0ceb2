// settings_writer — writes the settings file off the game thread. `Save` hands over the newest
// text and returns at once; one worker writes it with the file replacement the caller gives (by
// default the platform's atomic replace: a crash leaves the old or the new file). Only the newest
// content matters: a text handed over while a write runs replaces any text still waiting.
//
// Threads: `Save` and `Flush` from any thread. The worker is started by the first `Save` after
// construction or after `Flush`, and joined by `Flush` (the orchestrator calls it at shutdown, so
// no change is lost and no thread outlives the module) or by the destructor.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/mutex.h"

class settings_writer {
public:
    // Replaces the file at `path` with `text`; true on success.
    using write_fn = std::function<bool(const std::string &path, std::string_view text)>;

    settings_writer();  // creates the file's folder, then the platform's atomic replace
    explicit settings_writer(write_fn write);
    ~settings_writer();
    settings_writer(const settings_writer &) = delete;
    settings_writer &operator=(const settings_writer &) = delete;

    // Queues `text` for `path`, replacing a text still waiting. false only when no worker could
    // be started: the text was then written on the caller's thread.
    bool Save(std::string path, std::string text);

    // Waits until every text handed over is written, then joins the worker. true when the last
    // write succeeded (or nothing was written).
    bool Flush();

    // Writes done since construction (tests and diagnostics).
    uint64_t writes() const;

private:
    void WorkerLoop();
    // Takes the waiting text and writes it with the lock released; `lk` holds mu_ before and after.
    // (The analysis cannot follow a lock released through a reference, so the body is not checked.)
    void WritePending(nimbo::UniqueLock &lk) NIMBO_REQUIRES(mu_) NIMBO_NO_THREAD_SAFETY_ANALYSIS;

    const write_fn write_;
    mutable nimbo::Mutex mu_;
    std::condition_variable cv_;
    std::optional<std::pair<std::string, std::string>> pending_ NIMBO_GUARDED_BY(mu_);
    bool running_ NIMBO_GUARDED_BY(mu_) = false;  // a worker is in its loop
    uint64_t generation_ NIMBO_GUARDED_BY(mu_) = 0;  // workers started
    bool stop_ NIMBO_GUARDED_BY(mu_) = false;
    bool last_ok_ NIMBO_GUARDED_BY(mu_) = true;
    uint64_t writes_ NIMBO_GUARDED_BY(mu_) = 0;
    std::thread worker_ NIMBO_GUARDED_BY(mu_);  // started by Save, joined by Flush or the next Save
};
