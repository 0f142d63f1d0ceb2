// PipeClient — the byte transport to the desktop helper: the client end of the helper's named
// pipe, served by one I/O thread that connects, reconnects every 1000 ms, writes queued messages
// and reads incoming frames (4-byte little-endian length, then 1..131072 payload bytes).
//
// Threads: Connect, Poll, Stop and the destructor run on the owner's thread (the main thread);
// Send may be called from any thread; the I/O thread only queues events, which Poll hands to
// the callbacks on the owner's thread. Stop joins the I/O thread and must not run on it.
#pragma once

#include <atomic>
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

    PipeClient() = default;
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
    std::deque<event> in_ NIMBO_GUARDED_BY(in_mu_);
};
