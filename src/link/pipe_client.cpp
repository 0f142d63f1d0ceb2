/*
 * Runs the pipe on one I/O thread started by Connect. Run opens the client end, queues a connected
 * event and flushes out_, then alternates between writing newly queued messages and reading
 * length-prefixed frames, each of which becomes a data event. On failure it queues a broken event
 * and pauses in WaitToRetry before the next opening. Send fills out_ under out_mu_ and signals
 * send_event_; QueueEvent fills in_ under in_mu_, and Poll drains it on the owner's thread. stop_
 * and stop_event_ end blocking I/O and waits.
 */
#include "link/pipe_client.h"

#include <chrono>
#include <cstring>

#include "platform/clock.h"
#include "base/module_threads.h"

namespace platform = nimbo::platform;
using platform::io_status;

// An empty clock falls back to the system tick count, so clock_ is never empty when WaitToRetry
// calls it.
PipeClient::PipeClient(std::function<uint32_t()> clock) : clock_(std::move(clock)) {
    if (!clock_) clock_ = [] { return static_cast<uint32_t>(platform::tick_count_ms()); };
}

void PipeClient::SetCallbacks(connected_fn on_connected, broken_fn on_broken, data_fn on_data) {
    on_connected_ = std::move(on_connected);
    on_broken_ = std::move(on_broken);
    on_data_ = std::move(on_data);
}

// The events are created under out_mu_ because Send reads send_event_ under that lock on other
// threads. If either event is invalid both are dropped, and `!stop_event_` then covers both cases.
bool PipeClient::Connect(const std::u16string &key) {
    if (key.empty() || thread_.joinable()) return false;
    pipe_name_ = std::u16string(kPipePrefix) + key;
    {
        nimbo::MutexLock lk(out_mu_);
        stop_event_ = std::make_unique<platform::io_event>(platform::io_event::reset_mode::manual);
        send_event_ = std::make_unique<platform::io_event>(platform::io_event::reset_mode::automatic);
        if (!stop_event_->valid() || !send_event_->valid()) {
            stop_event_.reset();
            send_event_.reset();
        }
    }
    if (!stop_event_) {
        Stop();
        return false;
    }
    // Anything queued before the thread starts goes out with the first connection.
    {
        nimbo::MutexLock lk(out_mu_);
        if (!out_.empty()) send_event_->set();
    }
    // The counters are reset before the thread starts. Setting clock_steps_seen_ to clock_steps_
    // marks earlier ClockAdvanced calls as already seen.
    open_failures_ = 0;
    {
        nimbo::MutexLock lk(retry_mu_);
        retry_waits_ = 0;
        retry_waiting_ = false;
        clock_steps_seen_ = clock_steps_;
    }
    // After a Stop this flag is still true, so Send keeps refusing until here.
    stop_.store(false, std::memory_order_release);
    thread_ = nimbo::module_threads::start([this] { Run(); });
    return true;
}

// Each accepted message is copied into its own string. With no send_event_ yet (before the first
// Connect) the message just waits in out_ for Connect.
bool PipeClient::Send(const void *data, size_t length) {
    if (!data || length == 0 || length > kMaxFrame || stop_.load(std::memory_order_acquire)) return false;
    nimbo::MutexLock lk(out_mu_);
    out_.emplace_back(static_cast<const char *>(data), length);
    if (send_event_) send_event_->set();
    return true;
}

// Each event is popped under in_mu_ and handled after the lock is released, so a callback may call
// Send without blocking the I/O thread's QueueEvent. Events queued meanwhile are handled in this
// same call.
void PipeClient::Poll() {
    for (;;) {
        event ev;
        {
            nimbo::MutexLock lk(in_mu_);
            if (in_.empty()) return;
            ev = std::move(in_.front());
            in_.pop_front();
        }
        switch (ev.kind) {
            case kConnected:
                if (on_connected_) on_connected_();
                break;
            case kBroken:
                if (on_broken_) on_broken_(ev.value);
                break;
            case kData:
                if (on_data_) on_data_(ev.data);
                break;
            default: break;
        }
    }
}

// Order matters: the flag and stop_event_ wake blocking pipe I/O, the notification wakes
// WaitToRetry, and only after the join are pipe_, the events and both queues released, since the
// I/O thread uses them until it returns. On a client that never connected, the waking steps find
// nothing to wake.
void PipeClient::Stop() {
    stop_.store(true, std::memory_order_release);
    if (stop_event_) stop_event_->set();
    {
        nimbo::MutexLock lk(retry_mu_);  // a retry wait sees the flag or gets the notification
    }
    retry_cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    pipe_.reset();
    {
        nimbo::MutexLock lk(out_mu_);
        stop_event_.reset();
        send_event_.reset();
        out_.clear();
    }
    connected_.store(false, std::memory_order_release);
    nimbo::MutexLock lk(in_mu_);
    in_.clear();
}

// in_ holds at most kMaxEvents (256); the 257th event pushes out the oldest, so memory stays
// bounded when the owner stops polling.
void PipeClient::QueueEvent(int kind, std::string data, int value) {
    {
        nimbo::MutexLock lk(in_mu_);
        if (in_.size() >= kMaxEvents) in_.pop_front();  // the owner stopped polling: oldest goes
        in_.push_back(event{kind, std::move(data), value});
    }
    in_cv_.notify_all();
}

bool PipeClient::WaitForEvent(uint32_t timeout_ms) {
    nimbo::UniqueLock lk(in_mu_);
    return in_cv_.wait_for(lk.native(), std::chrono::milliseconds(timeout_ms),
                           [this]() NIMBO_REQUIRES(in_mu_) { return !in_.empty(); });
}

// Counts a step and wakes the I/O thread, then blocks until the thread is outside a retry wait or
// has recorded this step in clock_steps_seen_; with no wait in progress it returns at once.
void PipeClient::ClockAdvanced() {
    nimbo::UniqueLock lk(retry_mu_);
    const uint64_t step = ++clock_steps_;
    retry_cv_.notify_all();
    retry_cv_.wait(lk.native(), [&]() NIMBO_REQUIRES(retry_mu_) { return !retry_waiting_ || clock_steps_seen_ >= step; });
}

uint64_t PipeClient::retry_waits() const {
    nimbo::MutexLock lk(retry_mu_);
    return retry_waits_;
}

bool PipeClient::WaitUntilRetrying(uint64_t count, uint32_t timeout_ms) {
    nimbo::UniqueLock lk(retry_mu_);
    return retry_cv_.wait_for(lk.native(), std::chrono::milliseconds(timeout_ms),
                              [&]() NIMBO_REQUIRES(retry_mu_) { return retry_waits_ >= count; });
}

// Counts the wait and marks the thread as waiting, then rereads the clock on each wake; each
// reread updates clock_steps_seen_ and notifies, which releases ClockAdvanced. With the system
// clock it usually sleeps about 1000 ms at once. With a test clock starting at 5000, a step to
// 5600 leaves 400 ms and a step to 6000 ends the wait.
bool PipeClient::WaitToRetry() {
    nimbo::UniqueLock lk(retry_mu_);
    const uint32_t from = clock_();
    ++retry_waits_;
    retry_waiting_ = true;
    clock_steps_seen_ = clock_steps_;
    retry_cv_.notify_all();
    bool stopped = false;
    for (;;) {
        if (stop_.load(std::memory_order_acquire)) {
            stopped = true;
            break;
        }
        const uint32_t waited = clock_() - from;
        clock_steps_seen_ = clock_steps_;
        retry_cv_.notify_all();
        if (waited >= kRetryMs) break;
        const uint64_t seen = clock_steps_seen_;
        retry_cv_.wait_for(lk.native(), std::chrono::milliseconds(kRetryMs - waited), [&]() NIMBO_REQUIRES(retry_mu_) {
            return stop_.load(std::memory_order_acquire) || clock_steps_ != seen;
        });
    }
    retry_waiting_ = false;
    retry_cv_.notify_all();
    return stopped;
}

// The unreachable event fires exactly at the third failure in a row; open_failures_ keeps
// counting, so the fourth and later failures stay silent until an opening succeeds.
void PipeClient::Run() {
    while (!stop_.load(std::memory_order_acquire)) {
        std::unique_ptr<platform::pipe_stream> stream;
        if (platform::pipe_stream::open_client(pipe_name_, stream) != 0 || !stream) {
            if (++open_failures_ == 3) QueueEvent(kBroken, {}, kBrokenUnreachable);
        } else {
            pipe_ = std::move(stream);
            open_failures_ = 0;
            connected_.store(true, std::memory_order_release);
            QueueEvent(kConnected, {}, 0);
            // Queued messages go out before any read, and a failed first flush counts as a lost
            // connection. Inside the loop, a consumed send signal triggers another flush before
            // the next frame read.
            if (WriteQueued()) {
                std::string payload;
                while (!stop_.load(std::memory_order_acquire)) {
                    if (send_event_->try_consume() && !WriteQueued()) break;
                    if (!ReadFrame(payload)) break;
                    QueueEvent(kData, std::move(payload), 0);
                    // The moved-from string is replaced so the next frame starts from a known
                    // empty string.
                    payload = std::string();
                }
            }
            connected_.store(false, std::memory_order_release);
            pipe_.reset();
            // A requested stop returns without queuing a broken event.
            if (stop_.load(std::memory_order_acquire)) return;
            QueueEvent(kBroken, {}, kBrokenLost);
        }
        if (WaitToRetry()) return;
    }
}

// Takes one message at a time and writes it after releasing out_mu_, so Send never waits on pipe
// I/O. Each message gets its own 4-byte little-endian length, e.g. 28 bytes gives 1C 00 00 00.
// Returns true once the queue is empty and false at the first failed write.
bool PipeClient::WriteQueued() {
    for (;;) {
        std::string msg;
        {
            nimbo::MutexLock lk(out_mu_);
            if (out_.empty()) return true;
            msg = std::move(out_.front());
            out_.pop_front();
        }
        // A message taken off the queue is not put back after a failure.
        const uint32_t n = static_cast<uint32_t>(msg.size());
        const uint8_t header[4] = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
                                   static_cast<uint8_t>(n >> 24)};
        if (pipe_->write_all(header, sizeof(header), *stop_event_) != io_status::ok) return false;
        if (pipe_->write_all(msg.data(), msg.size(), *stop_event_) != io_status::ok) return false;
    }
}

bool PipeClient::ReadExact(void *buf, size_t len) {
    auto *p = static_cast<uint8_t *>(buf);
    while (len > 0) {
        size_t got = 0;
        // A send request while the read is pending writes the queue right there.
        const io_status s = pipe_->read_some(p, len, got, *stop_event_, send_event_.get(),
                                             [this] { return WriteQueued(); });
        // A zero-byte result is treated as an ended connection, so the loop cannot spin without
        // progress.
        if (s != io_status::ok || got == 0) return false;
        p += got;
        len -= got;
    }
    return true;
}

bool PipeClient::ReadFrame(std::string &payload) {
    uint8_t header[4];
    if (!ReadExact(header, sizeof(header))) return false;
    const uint32_t n = static_cast<uint32_t>(header[0]) | (static_cast<uint32_t>(header[1]) << 8) |
                       (static_cast<uint32_t>(header[2]) << 16) | (static_cast<uint32_t>(header[3]) << 24);
    // A zero length, or one above kMaxFrame (131072), fails the read and so ends the connection.
    if (n == 0 || n > kMaxFrame) return false;
    payload.resize(n);
    return ReadExact(payload.data(), n);
}
