// PipeClient — the byte transport to the desktop helper: the client end of the helper's named
// pipe, served by one I/O thread that connects, reconnects every 1000 ms, writes queued messages
// and reads incoming frames (4-byte little-endian length, then 1..131072 payload bytes).
//
// Threads: Connect, Poll, Stop, ClockAdvanced and the destructor run on the owner's thread (the
// main thread); Send, WaitForEvent and WaitUntilRetrying may be called from any thread but the
// I/O thread; the I/O thread only queues events, which Poll hands to the callbacks on the owner's
// thread. Stop joins the I/O thread and must not run on it.
//
// Time: the wait between openings is measured on `clock` (the 32-bit system tick count unless the
// owner passes its own). With the system clock the I/O thread simply sleeps 1000 ms on its stop
// signal. An owner that drives its own clock calls ClockAdvanced after each step, which returns
// once the I/O thread has looked at the new time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/mutex.h"
#include "platform/named_pipe.h"

class PipeClient {
public:
    static constexpr size_t kMaxFrame = 0x20000;  // 131072
    static constexpr size_t kMaxEvents = 256;
    static constexpr uint32_t kRetryMs = 1000;
    static constexpr const char16_t *kPipePrefix = u"\\\\.\\pipe\\tarn_base_pipe";

    enum event_kind : int { kConnected = 0, kBroken = 1, kData = 2 };
    // broken() values.
    static constexpr int kBrokenLost = 0;         // an established connection ended
    static constexpr int kBrokenUnreachable = 3;  // three openings in a row failed

    using connected_fn = std::function<void()>;
    using broken_fn = std::function<void(int)>;
    using data_fn = std::function<void(const std::string &)>;

    // `clock`: the 32-bit system tick count in ms (GetTickCount); tests pass their own.
    explicit PipeClient(std::function<uint32_t()> clock = {});
    ~PipeClient() { Stop(); }
    PipeClient(const PipeClient &) = delete;
    PipeClient &operator=(const PipeClient &) = delete;

    // Set before Connect (owner's thread).
    void SetCallbacks(connected_fn on_connected, broken_fn on_broken, data_fn on_data);

    // Starts the I/O thread for the pipe named after `key`; does not wait for the connection.
    // false when the key is empty or the thread already runs.
    bool Connect(const std::u16string &key);
    // Queues a copy of 1..131072 bytes; false when refused (or after Stop). true does not mean
    // delivered: queued bytes go out with the next connection.
    bool Send(const void *data, size_t length);
    // Hands queued events to the callbacks, in arrival order, outside any lock.
    void Poll();
    bool IsConnected() const { return connected_.load(std::memory_order_acquire); }
    // Stops and joins the I/O thread, closes the pipe, empties both queues. Connect may follow.
    void Stop();

    // Blocks until an event waits for Poll; false when `timeout_ms` passed first.
    bool WaitForEvent(uint32_t timeout_ms);
    // The owner moved its clock: when the I/O thread waits before a new opening it looks at the
    // clock again (opening at once if the wait is over); returns after it has looked.
    void ClockAdvanced();
    // Waits before a new opening that the I/O thread has begun since Connect.
    uint64_t retry_waits() const;
    // Blocks until the I/O thread has begun its `count`-th wait before a new opening (so every
    // event of the attempts before it is queued); false when `timeout_ms` passed first.
    bool WaitUntilRetrying(uint64_t count, uint32_t timeout_ms);

    const std::u16string &pipe_name() const { return pipe_name_; }

private:
    struct event {
        int kind;
        std::string data;
        int value;
    };

    void Run();
    bool WriteQueued();
    bool ReadFrame(std::string &payload);
    bool ReadExact(void *buf, size_t len);
    void QueueEvent(int kind, std::string data, int value);
    // The pause between openings; true when a stop was requested meanwhile.
    bool WaitToRetry();

    std::function<uint32_t()> clock_;  // set once by the constructor
    std::u16string pipe_name_;  // owner's thread; read by the I/O thread while it runs
    connected_fn on_connected_;
    broken_fn on_broken_;
    data_fn on_data_;

    std::thread thread_;
    // Atomic: Send reads the stop flag on any thread; IsConnected reads the connected flag.
    std::atomic<bool> stop_{false};
    std::atomic<bool> connected_{false};
    int open_failures_ = 0;  // I/O thread only (reset by Connect before it starts)
    std::unique_ptr<nimbo::platform::pipe_stream> pipe_;  // I/O thread while it runs; Stop after join

    // The events are created by Connect (before the thread starts) and destroyed by Stop (after
    // the join); Send reads the pointers under out_mu_, which also guards out_.
    nimbo::Mutex out_mu_;
    std::unique_ptr<nimbo::platform::io_event> stop_event_;  // manual reset
    std::unique_ptr<nimbo::platform::io_event> send_event_;  // automatic reset
    std::deque<std::string> out_ NIMBO_GUARDED_BY(out_mu_);

    nimbo::Mutex in_mu_;
    std::condition_variable in_cv_;  // an event was queued
    std::deque<event> in_ NIMBO_GUARDED_BY(in_mu_);

    // The pause between openings. retry_cv_ tells the I/O thread about a stop or a clock step,
    // and the owner about the thread's progress.
    mutable nimbo::Mutex retry_mu_;
    std::condition_variable retry_cv_;
    uint64_t retry_waits_ NIMBO_GUARDED_BY(retry_mu_) = 0;       // waits begun since Connect
    bool retry_waiting_ NIMBO_GUARDED_BY(retry_mu_) = false;     // the I/O thread is inside a wait
    uint64_t clock_steps_ NIMBO_GUARDED_BY(retry_mu_) = 0;       // ClockAdvanced calls
    uint64_t clock_steps_seen_ NIMBO_GUARDED_BY(retry_mu_) = 0;  // the I/O thread looked at the clock after this many
};
