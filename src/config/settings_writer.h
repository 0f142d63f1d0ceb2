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
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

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

    const write_fn write_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::optional<std::pair<std::string, std::string>> pending_;  // guarded by mu_
    bool running_ = false;                                        // guarded by mu_: a worker is in its loop
    uint64_t generation_ = 0;                                     // guarded by mu_: workers started
    bool stop_ = false;                                           // guarded by mu_
    bool last_ok_ = true;                                         // guarded by mu_
    uint64_t writes_ = 0;                                         // guarded by mu_
    std::thread worker_;  // guarded by mu_; started by Save, joined by Flush or the next Save
};
