// Qos_http_handler — delivers QoS report records to the collector. It owns a first-in first-out
// list of pending records and one worker thread that posts them one at a time as
// multipart/form-data through the platform's HTTP transport (its own connection per report, its
// own user agent and time limits; independent of the general HTTP client). A report that cannot
// be delivered is logged and dropped; nothing is kept for a later retry.
//
// Threads: Enqueue and WaitIdle from any thread but the worker (through qos_command);
// SetServerDomain, WaitForStop and Resume from the orchestrator's thread. The worker started by the first Enqueue is the only thread that
// sends. WaitForStop joins it. Every field below mu_ is guarded by mu_, which is held only to
// move records in or out of the list and to change the flags — never while sending.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "net/qos_record.h"
#include "platform/mutex.h"

class Qos_http_handler {
public:
    static constexpr const char *kBoundary = "----RederQosBoundary";
    static constexpr const char *kUserAgent = "nimbo_qos/1.0";
    static constexpr uint32_t kLimitMs = 10000;       // resolve, connect, send and receive each
    static constexpr uint32_t kMinStopLimitMs = 2000;
    static constexpr uint32_t kIdlePollMs = 50;

    Qos_http_handler() = default;
    // Abandons what is queued and in flight (without logging) if WaitForStop was never called.
    ~Qos_http_handler();
    Qos_http_handler(const Qos_http_handler &) = delete;
    Qos_http_handler &operator=(const Qos_http_handler &) = delete;

    // Both texts must be non-empty ("host" or "host:port").
    bool SetServerDomain(const std::string &old_server, const std::string &new_server);

    // Appends a copy and starts the worker if needed. true when the record was queued and the
    // worker exists. After WaitForStop (until Resume) the record is dropped and false returned.
    bool Enqueue(qos_task task, bool use_new_server);

    // Stops the uploader within a limit of max(timeout_ms, 2000) ms counted from this call:
    //  - from the call on, records are refused (Enqueue returns false);
    //  - until the limit passes the worker goes on sending the queued records in order;
    //  - when the limit passes, the record being sent is cancelled (the transport abandons it
    //    within about 50 ms) and no further record is taken;
    //  - the worker is joined and every record not delivered is dropped with one warning each.
    // So it returns once the list is empty, or at the limit plus the cancellation. true when every
    // queued record was handled before the limit, false when the limit cut the sending short.
    bool WaitForStop(uint32_t timeout_ms);

    // Accepts records again after WaitForStop.
    void Resume();

    // Blocks until every record queued so far has been handled: the list is empty and no send
    // is in progress (each record was delivered, or failed and was dropped). true at once when
    // idle; false when `timeout_ms` passed first, or when records wait and no worker is left to
    // take them. Does not stop anything; a record queued meanwhile is waited for too.
    bool WaitIdle(uint32_t timeout_ms);

    // Where one report goes. Without a port, 80 for the new collector and 8001 for the old one;
    // exactly one ":" is allowed; HTTPS only for port 443.
    struct target {
        std::string host;
        uint16_t port = 0;
        bool secure = false;
    };
    static bool ParseServer(const std::string &server_text, bool use_new_server, target &out);

    // "--" boundary CRLF, the form-data header for "mqos", CRLF CRLF, the payload (trailing CR and
    // LF removed), CRLF "--" boundary "--" CRLF.
    static std::string BuildMultipartBody(std::string_view payload);

private:
    struct pending {
        qos_task task;
        bool use_new_server = true;
    };

    void WorkerLoop();
    bool SendTask(const qos_task &task, bool use_new_server);
    static void LogDrop(const qos_task &task, bool use_new_server);

    nimbo::Mutex mu_;
    std::condition_variable wake_;   // a stop was requested (the idle poll is cut short)
    std::condition_variable idle_;   // a send finished, or the worker ended
    std::deque<pending> pending_ NIMBO_GUARDED_BY(mu_);
    std::thread worker_ NIMBO_GUARDED_BY(mu_);  // joined by WaitForStop or the destructor
    bool started_ NIMBO_GUARDED_BY(mu_) = false;          // a worker thread exists
    bool stop_when_idle_ NIMBO_GUARDED_BY(mu_) = true;    // true until the worker is first started
    bool stop_requested_ NIMBO_GUARDED_BY(mu_) = false;   // WaitForStop is waiting for the worker
    std::chrono::steady_clock::time_point stop_deadline_ NIMBO_GUARDED_BY(mu_);  // when stop_requested_
    bool timed_out_ NIMBO_GUARDED_BY(mu_) = false;
    bool stopped_ NIMBO_GUARDED_BY(mu_) = false;          // WaitForStop ran; records are refused
    bool abandon_ NIMBO_GUARDED_BY(mu_) = false;          // the destructor wants the worker gone now
    bool sending_ NIMBO_GUARDED_BY(mu_) = false;          // the worker holds a record it took off the list
    bool worker_done_ NIMBO_GUARDED_BY(mu_) = false;      // the worker left its loop (until the next start)
    std::string old_server_ NIMBO_GUARDED_BY(mu_);
    std::string new_server_ NIMBO_GUARDED_BY(mu_);
    // atomic: read by the transport while a request is in flight; set by the destructor, or by
    // WaitForStop when its limit passes (the worker then takes no further record); Resume clears it.
    std::atomic<bool> cancel_{false};
};
