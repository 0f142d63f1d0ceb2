/*
 * Runs the uploader. Enqueue appends records to pending_ and starts one worker thread on first
 * use; WorkerLoop takes the records in order and posts each through SendTask without holding mu_.
 * WaitForStop refuses new records, lets the worker drain the list until its deadline, then sets
 * cancel_ and joins it; Resume reopens after that. Flags guarded by mu_ coordinate the threads:
 * sending_ and worker_done_ with the idle_ condition for the waiters, and stop_requested_,
 * stop_deadline_ and abandon_ for the worker's exit. cancel_ is atomic because the transport reads
 * it during a send.
 */
#include "net/qos_http_handler.h"

#include <chrono>
#include <optional>

#include "base/log.h"
#include "base/module_threads.h"
#include "platform/clock.h"
#include "platform/http_transport.h"

namespace platform = nimbo::platform;

Qos_http_handler::~Qos_http_handler() {
    // The thread is moved out under the lock so that the join happens without mu_, which the
    // worker needs in order to see abandon_ and leave.
    std::thread worker;
    {
        nimbo::MutexLock lk(mu_);
        abandon_ = true;
        worker = std::move(worker_);
        // Queued records are discarded here without LogDrop.
        pending_.clear();
    }
    // cancel_ ends a send in progress and wake_ cuts the idle poll short, so the join is not held
    // up by a queued list or a slow collector.
    cancel_.store(true, std::memory_order_release);
    wake_.notify_all();
    // A std::thread cannot join itself, so when the destructor runs on the worker the thread is
    // detached instead.
    if (worker.joinable() && worker.get_id() != std::this_thread::get_id()) worker.join();
    else if (worker.joinable()) worker.detach();
}

bool Qos_http_handler::SetServerDomain(const std::string &old_server, const std::string &new_server) {
    // Both addresses must be given; on refusal the addresses already set stay.
    if (old_server.empty() || new_server.empty()) {
        NLOG_ERROR("[Qos_http_handler] SetServerDomain failed");
        return false;
    }
    {
        nimbo::MutexLock lk(mu_);
        old_server_ = old_server;
        new_server_ = new_server;
    }
    NLOG_INFO("[Qos_http_handler] SetServerDomain old={} new={}", old_server, new_server);
    return true;
}

bool Qos_http_handler::Enqueue(qos_task task, bool use_new_server) {
    nimbo::UniqueLock lk(mu_);
    if (stopped_) {
        // Logs outside mu_, so the warning does not hold up other callers.
        lk.unlock();
        NLOG_WARN("[Qos_http_handler] report after stop, qos id={}", task.QosID);
        LogDrop(task, use_new_server);
        return false;
    }
    const int32_t qos_id = task.QosID;
    pending_.push_back(pending{std::move(task), use_new_server});
    NLOG_TRACE("[Qos_http_handler] report qos id={}", qos_id);
    if (!started_) {
        // Cleared before the first start so the worker waits for more records instead of leaving
        // as soon as the list runs empty.
        stop_when_idle_ = false;
        try {
            worker_done_ = false;
            worker_ = nimbo::module_threads::start([this] { WorkerLoop(); });
            started_ = true;
        } catch (...) {
            lk.unlock();
            NLOG_ERROR("[Qos_http_handler] cannot start the worker, qos id={}", qos_id);
            return false;  // stays queued: the next report tries again
        }
    }
    return true;
}

void Qos_http_handler::WorkerLoop() {
    NLOG_INFO("[Qos_http_handler] worker start");
    {
        nimbo::MutexLock lk(mu_);
        // Cleared at each start so that a timeout from an earlier stop does not carry into the
        // next one.
        timed_out_ = false;
    }
    for (;;) {
        std::optional<pending> item;
        {
            nimbo::UniqueLock lk(mu_);
            // abandon_ is checked first: the destructor has already cleared the list, so the
            // worker leaves without touching it.
            if (abandon_) break;
            // A stop whose limit has passed: nothing more is taken; what is left is dropped.
            if (stop_requested_ && (cancel_.load(std::memory_order_acquire) ||
                                    std::chrono::steady_clock::now() >= stop_deadline_)) {
                // Records still queued at the limit mean the stop cut the sending short; an empty
                // list at that moment does not count as a timeout.
                if (!pending_.empty()) timed_out_ = true;
                break;
            }
            if (!pending_.empty()) {
                item.emplace(std::move(pending_.front()));
                pending_.pop_front();
                sending_ = true;
            } else if (stop_when_idle_ || stop_requested_) {
                break;
            } else {
                // Enqueue does not signal wake_, so a record queued during this wait is taken when
                // the 50 ms poll ends at the latest. Only WaitForStop and the destructor cut the
                // wait short.
                wake_.wait_for(lk.native(), std::chrono::milliseconds(kIdlePollMs));
            }
        }
        if (!item) continue;
        // Sent without mu_, so Enqueue, WaitIdle and WaitForStop are not blocked by a slow
        // collector.
        const bool sent = SendTask(item->task, item->use_new_server);
        nimbo::MutexLock lk(mu_);
        sending_ = false;
        // Cancelled by the stop's limit (a cancel by the destructor ends the loop anyway).
        if (!sent && stop_requested_ && cancel_.load(std::memory_order_acquire)) timed_out_ = true;
        // Wakes WaitIdle after every send, whether it succeeded or failed.
        idle_.notify_all();
    }
    {
        nimbo::MutexLock lk(mu_);
        // worker_done_ lets WaitIdle and WaitForStop stop waiting even when records are left.
        worker_done_ = true;
    }
    idle_.notify_all();
    NLOG_INFO("[Qos_http_handler] worker exit");
}

bool Qos_http_handler::WaitIdle(uint32_t timeout_ms) {
    nimbo::UniqueLock lk(mu_);
    // The wait also ends when no worker exists or the worker has left, but the result still
    // requires an empty list and no send. With records queued and no worker, it returns false at
    // once.
    return idle_.wait_for(lk.native(), std::chrono::milliseconds(timeout_ms), [this]() NIMBO_REQUIRES(mu_) {
        return (pending_.empty() && !sending_) || !started_ || worker_done_;
    }) && pending_.empty() && !sending_;
}

bool Qos_http_handler::ParseServer(const std::string &server_text, bool use_new_server, target &out) {
    std::string text = server_text;
    // Without a colon the default port is appended: "host" becomes "host:80" for the new collector
    // and "host:8001" for the old one. An empty text yields an empty host with that port.
    if (text.empty() || text.find(':') == std::string::npos) text += use_new_server ? ":80" : ":8001";
    const size_t colon = text.find(':');
    if (text.find(':', colon + 1) != std::string::npos) return false;
    const std::string port_text = text.substr(colon + 1);
    // At most five digits, so the digit loop cannot overflow uint32_t before the range check;
    // "99999" parses and is then refused as above 65535.
    if (port_text.empty() || port_text.size() > 5) return false;
    uint32_t port = 0;
    for (char c : port_text) {
        if (c < '0' || c > '9') return false;
        port = port * 10 + static_cast<uint32_t>(c - '0');
    }
    if (port < 1 || port > 65535) return false;
    out.host = text.substr(0, colon);
    out.port = static_cast<uint16_t>(port);
    // Only port 443 selects HTTPS; "h:8443" stays plain HTTP.
    out.secure = port == 443;
    return true;
}

std::string Qos_http_handler::BuildMultipartBody(std::string_view payload) {
    while (!payload.empty() && (payload.back() == '\r' || payload.back() == '\n')) payload.remove_suffix(1);
    std::string body;
    // The 160 extra bytes cover the boundary lines and the part header around the payload.
    body.reserve(payload.size() + 160);
    body += "--";
    body += kBoundary;
    body += "\r\n";
    body += "Content-Disposition: form-data; name=\"mqos\"\r\n\r\n";
    body += payload;
    body += "\r\n--";
    body += kBoundary;
    body += "--\r\n";
    return body;
}

void Qos_http_handler::LogDrop(const qos_task &task, bool use_new_server) {
    // One warning per dropped record; nothing is stored for a retry.
    NLOG_WARN("[qos] drop failed task qos_id={} http={} new_server={} (offline retry cache not ported)", task.QosID, 1,
              use_new_server);
}

bool Qos_http_handler::SendTask(const qos_task &task, bool use_new_server) {
    const std::string payload = BuildQosJson(task);
    // An empty payload is treated as a failed send and the record is dropped.
    if (payload.empty()) {
        NLOG_ERROR("[Qos_http_handler] empty json, qos_id={}", task.QosID);
        LogDrop(task, use_new_server);
        return false;
    }
    std::string server;
    {
        nimbo::MutexLock lk(mu_);
        // Read under mu_ for each send, because SetServerDomain may replace the addresses at any
        // time.
        server = use_new_server ? new_server_ : old_server_;
    }
    target where;
    // Parsed for each send, so a bad address drops each record without stopping the worker.
    if (!ParseServer(server, use_new_server, where)) {
        NLOG_ERROR("[Qos_http_handler] bad server {}", server);
        LogDrop(task, use_new_server);
        return false;
    }

    platform::http_request req;
    req.method = "POST";
    req.secure = where.secure;
    req.host = where.host;
    req.port = where.port;
    req.user_agent = kUserAgent;  // path: the default "/"
    req.headers.push_back(fmt::format("Content-Type: multipart/form-data; boundary={}", kBoundary));
    req.body = BuildMultipartBody(payload);
    // Each of the four phases named at kLimitMs gets its own 10000 ms limit.
    req.limits = platform::http_limits{kLimitMs, kLimitMs, kLimitMs, kLimitMs};
    // Only the status is used, so the response body is not read.
    req.read_body = false;
    // The transport watches cancel_ during the send; setting it in WaitForStop or the destructor
    // abandons this request.
    req.cancel = &cancel_;
    const platform::http_result res = platform::http_send(req);

    // The first three steps fail before anything is sent; none and send_receive fall through to
    // the status check.
    switch (res.step) {
        case platform::http_step::open:
            NLOG_ERROR("[Qos_http_handler] WinHttpOpen failed, err={}", res.error);
            LogDrop(task, use_new_server);
            return false;
        case platform::http_step::connect:
            NLOG_ERROR("[Qos_http_handler] WinHttpConnect failed, host={} port={} err={}", where.host, where.port,
                       res.error);
            LogDrop(task, use_new_server);
            return false;
        case platform::http_step::open_request:
            NLOG_ERROR("[Qos_http_handler] WinHttpOpenRequest failed, err={}", res.error);
            LogDrop(task, use_new_server);
            return false;
        case platform::http_step::none:
        case platform::http_step::send_receive: break;
    }
    // Success needs both no transport error and status 200; any other status counts as a failure
    // and the record is dropped.
    const bool ok = res.error == 0;
    if (ok && res.status == 200) {
        NLOG_INFO("[Qos_http_handler] qos report success, qos_id={} http={}", task.QosID, res.status);
        return true;
    }
    NLOG_ERROR("[Qos_http_handler] qos report failed, qos_id={} ok={} http={} err={}", task.QosID, ok,
               ok ? res.status : 0u, res.error);
    LogDrop(task, use_new_server);
    return false;
}

bool Qos_http_handler::WaitForStop(uint32_t timeout_ms) {
    // The limit is at least kMinStopLimitMs: 500 gives 2000 ms, while 5000 stays 5000 ms.
    const uint32_t limit = timeout_ms <= kMinStopLimitMs ? kMinStopLimitMs : timeout_ms;
    // The limit counts from the call, whatever the worker is doing.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit);
    NLOG_INFO("[Qos_http_handler] WaitForStop begin (timeout:{})", limit);
    std::thread worker;
    {
        nimbo::MutexLock lk(mu_);
        // All three flags are set together under mu_, so from here Enqueue refuses records and the
        // worker's next pass sees the deadline.
        stop_requested_ = true;
        stop_deadline_ = deadline;
        stopped_ = true;
        // The thread object is taken out of worker_ so that the join happens outside mu_.
        if (started_) worker = std::move(worker_);
    }
    // No worker was started, so nothing was sending and the stop succeeds at once. Records that
    // Enqueue could not hand to a worker stay in pending_.
    if (!worker.joinable()) {
        NLOG_INFO("[Qos_http_handler] WaitForStop end return true");
        return true;
    }
    if (worker.get_id() == std::this_thread::get_id()) {
        // Never happens in the module; keep the thread object so that the destructor can decide.
        NLOG_ERROR("[Qos_http_handler] WaitForStop called on the worker thread");
        nimbo::MutexLock lk(mu_);
        worker_ = std::move(worker);
        return false;
    }
    // Cuts the worker's idle poll short so that it sees the stop request at once.
    wake_.notify_all();
    bool limit_passed = false;
    bool in_flight = false;
    {
        nimbo::UniqueLock lk(mu_);
        // Waits for worker_done_, which the worker sets once it leaves its loop. The predicate
        // form means a spurious wakeup does not end the wait, and a worker that already left ends
        // it at once.
        limit_passed = !idle_.wait_until(lk.native(), deadline, [this]() NIMBO_REQUIRES(mu_) { return worker_done_; });
        if (limit_passed) {
            // The limit passed: the report in flight is abandoned, nothing more is taken.
            cancel_.store(true, std::memory_order_release);
            in_flight = sending_;
        }
    }
    if (limit_passed)
        NLOG_WARN("[Qos_http_handler] WaitForStop limit reached, {}",
                  in_flight ? "cancelling the report in flight" : "sending ends");
    // Joined without mu_; once cancel_ is set, the worker leaves after its current send returns.
    worker.join();
    std::deque<pending> left;
    bool timed_out;
    {
        nimbo::MutexLock lk(mu_);
        // started_ goes false only after the join, so Resume, which does nothing while started_ is
        // true, cannot reset cancel_ under a running worker.
        started_ = false;
        timed_out = timed_out_;
        // Leftovers are swapped out and logged after the lock is released.
        left.swap(pending_);
    }
    NLOG_INFO("[Qos_http_handler] WaitForStop end (timeout_stopped:{})", timed_out);
    for (const auto &p : left) LogDrop(p.task, p.use_new_server);
    // timed_out_ is set only by the worker, when records were left at the limit or a cancelled
    // send failed. A limit that passed with nothing left still returns true.
    return !timed_out;
}

void Qos_http_handler::Resume() {
    nimbo::MutexLock lk(mu_);
    // A worker still exists until WaitForStop has joined it, and resetting the flags then would
    // change what that worker still reads.
    if (started_) return;
    stopped_ = false;
    stop_requested_ = false;
    // stop_when_idle_ returns to its initial value; the next Enqueue clears it again when it
    // starts a worker.
    stop_when_idle_ = true;
    timed_out_ = false;
    // cancel_ must be cleared, or the next worker's first send would be cancelled at once.
    cancel_.store(false, std::memory_order_release);
}
