#include "net/http_client.h"

#include <utility>

#include "base/log.h"
#include "base/main_thread_queue.h"
#include "base/module_threads.h"
#include "platform/clock.h"
#include "platform/error_codes.h"
#include "platform/http_transport.h"
#include "platform/url.h"

namespace ulmo_zep::http_util {
namespace {

uint32_t tick32() { return static_cast<uint32_t>(nimbo::platform::tick_count_ms()); }

int32_t status_for_error(uint32_t err) {
    switch (err) {
        case nimbo::platform::kErrWinHttpTimeout: return kHttpTimeout;
        case nimbo::platform::kErrWinHttpInvalidUrl:
        case nimbo::platform::kErrWinHttpUnrecognizedScheme: return kHttpBadUrl;
        default: return kHttpOtherFailure;
    }
}

}  // namespace

// ---- http_op ---------------------------------------------------------------------------------

http_op::http_op(std::string url) : url_(std::move(url)) { result_.url = url_; }

http_op &http_op::set_method(int32_t method) {
    method_ = method;
    return *this;
}
http_op &http_op::set_timeout(int seconds) {
    if (seconds > 0) timeout_s_ = static_cast<uint32_t>(seconds);
    return *this;
}
http_op &http_op::set_ignore_cert_errors() {
    ignore_cert_errors_ = true;
    return *this;
}
http_op &http_op::set_read_body() {
    read_body_ = true;
    return *this;
}
http_op &http_op::set_body(std::string body) {
    body_ = std::move(body);
    return *this;
}
http_op &http_op::add_headers(const std::vector<std::string> &lines) {
    for (const auto &l : lines)
        if (!l.empty()) headers_.push_back(l);
    return *this;
}
http_op &http_op::set_callback(http_callback cb) {
    callback_ = std::move(cb);
    return *this;
}

http_op_ptr make_http_op(const std::string &url) {
    if (url.empty()) return nullptr;
    return std::make_unique<http_op>(url);
}

const char *method_verb(int32_t method) {
    switch (method) {
        case kPost: return "POST";
        case kPut: return "PUT";
        case kDelete: return "DELETE";
        case kPatch: return "PATCH";
        default: return "GET";
    }
}

std::string join_headers(const std::vector<std::string> &lines) {
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) out += "\r\n";
        out += lines[i];
    }
    return out;
}

void perform_request(http_op &op, const std::atomic<bool> *cancel) {
    http_res &r = op.result();
    r.start_tick = tick32();
    auto finish = [&r](int32_t status, uint32_t sys_err) {
        r.status = status;
        r.sys_err = static_cast<int32_t>(sys_err);
        r.end_tick = tick32();
    };
    if (op.url().empty()) return finish(kHttpBadUrl, 0);
    if (cancel && cancel->load(std::memory_order_acquire)) return finish(kHttpNoSession, 0);

    nimbo::platform::url_parts parts;
    if (const uint32_t err = nimbo::platform::crack_url(op.url(), parts); err != 0) return finish(kHttpBadUrl, err);
    // A header line holding a line break would add lines of its own to the request: refused
    // here, where the log can say so; the transport refuses it too, for every caller.
    if (const auto bad = nimbo::platform::first_unsendable_header(op.headers())) {
        NLOG_ERROR("[http_client] request refused, header line {} holds CR, LF or NUL, url: {}", *bad + 1, op.url());
        return finish(kHttpOtherFailure, nimbo::platform::kErrInvalidParameter);
    }

    nimbo::platform::http_request req;
    req.method = method_verb(op.method());
    req.secure = parts.secure;
    req.ignore_cert_errors = parts.secure && op.ignore_cert_errors();
    req.host = parts.host;
    req.port = parts.port;
    req.path = parts.object_name;
    // Header lines go out as the one joined block WinHTTP would add; the transport takes lines.
    req.headers = op.headers();
    req.user_agent = "VantorOverlay-Nimbo/1.0";
    req.body = op.body();
    const uint32_t t = op.timeout_seconds() * 1000u;
    req.limits = {t, t, t, t};
    req.read_body = op.read_body();
    req.max_body_bytes = kMaxBodyBytes;
    req.cancel = cancel;

    nimbo::platform::http_result res = nimbo::platform::http_send(req);
    r.http_code = res.status;
    r.res = std::move(res.body);
    if (res.error != 0) return finish(status_for_error(res.error), res.error);
    if (res.body_truncated) return finish(kHttpOtherFailure, 0);
    finish(kHttpOk, 0);
}

// ---- http_client -----------------------------------------------------------------------------

void http_client::delivery_state::add(size_t n) {
    if (n == 0) return;
    nimbo::MutexLock lk(mu);
    in_flight += n;
    cv.notify_all();
}

void http_client::delivery_state::finish(size_t n, size_t unstarted) {
    if (n == 0) return;
    nimbo::MutexLock lk(mu);
    in_flight -= n;
    posted -= unstarted;
    cv.notify_all();
}

void http_client::delivery_state::start_delivery() {
    nimbo::MutexLock lk(mu);
    --posted;
}

// Rides in a completion task: the request stops counting when the task is released, after its
// callback returned or unrun (a queue shut down before it ran).
struct http_client::completion_guard {
    std::shared_ptr<delivery_state> state;
    bool started = false;  // main thread only
    explicit completion_guard(std::shared_ptr<delivery_state> s) : state(std::move(s)) {}
    completion_guard(const completion_guard &) = delete;
    completion_guard &operator=(const completion_guard &) = delete;
    ~completion_guard() { state->finish(1, started ? 0 : 1); }
};

http_client &http_client::instance() {
    static http_client c;
    return c;
}

http_client::~http_client() { stop(); }

bool http_client::start() {
    std::vector<std::thread> started;
    {
        nimbo::MutexLock lk(mu_);
        if (started_) return true;
        {
            nimbo::MutexLock sl(session_mu_);
            if (!session_closed_) session_closed_ = std::make_shared<std::atomic<bool>>(false);
        }
        stopping_ = false;
        try {
            for (int i = 0; i < kWorkerCount; ++i) workers_.push_back(nimbo::module_threads::start([this] { WorkerLoop(); }));
            started_ = true;
            return true;
        } catch (const std::exception &e) {
            NLOG_ERROR("[http_client] start, cannot start a worker: {}", e.what());
        }
        // Not started: the workers that did start leave again (the queue is empty, nothing was
        // accepted while the lock was held).
        stopping_ = true;
        started.swap(workers_);
    }
    cv_.notify_all();
    for (auto &w : started)
        if (w.joinable()) w.join();
    return false;
}

void http_client::stop() {
    std::vector<std::thread> workers;
    std::deque<http_op_ptr> dropped;
    {
        nimbo::MutexLock lk(mu_);
        if (!started_) return;
        started_ = false;
        stopping_ = true;
        workers.swap(workers_);
        dropped.swap(queue_);
    }
    const size_t dropped_count = dropped.size();
    dropped.clear();  // queued ops die here, their callbacks never run
    delivery_->finish(dropped_count, 0);
    cv_.notify_all();
    {
        nimbo::MutexLock sl(session_mu_);
        if (session_closed_) session_closed_->store(true, std::memory_order_release);
        session_closed_.reset();
    }
    for (auto &w : workers)
        if (w.joinable()) w.join();
}

bool http_client::running() const {
    nimbo::MutexLock lk(mu_);
    return started_;
}

size_t http_client::queued_count() const {
    nimbo::MutexLock lk(mu_);
    return queue_.size();
}

size_t http_client::in_flight_count() const {
    nimbo::MutexLock lk(delivery_->mu);
    return delivery_->in_flight;
}

bool http_client::wait_for_delivery(std::chrono::milliseconds timeout) const {
    nimbo::UniqueLock lk(delivery_->mu);
    return delivery_->cv.wait_for(lk.native(), timeout, [this]() NIMBO_REQUIRES(delivery_->mu) {
        return delivery_->posted > 0 || delivery_->in_flight == 0;
    });
}

uint64_t http_client::start_task(http_op_ptr op, int *out_code) {
    if (!op) {
        if (out_code) *out_code = 5;
        return 0;
    }
    uint64_t id = 0;
    {
        nimbo::MutexLock lk(mu_);
        if (started_ && !stopping_ && queue_.size() < kMaxQueuedOps) {
            id = ++next_id_;
            op->result().id = id;
            queue_.push_back(std::move(op));
            delivery_->add(1);  // under mu_, so that stop() never uncounts an op counted later
        }
    }
    if (id == 0) {
        if (out_code) *out_code = 1;
        return 0;  // `op` (still owned here) is destroyed on return, callback not run
    }
    cv_.notify_one();
    if (out_code) *out_code = 0;
    return id;
}

void http_client::WorkerLoop() {
    for (;;) {
        http_op_ptr op;
        {
            nimbo::UniqueLock lk(mu_);
            cv_.wait(lk.native(), [this]() NIMBO_REQUIRES(mu_) { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            op = std::move(queue_.front());
            queue_.pop_front();
        }
        std::shared_ptr<std::atomic<bool>> closed;
        {
            nimbo::MutexLock sl(session_mu_);
            closed = session_closed_;
        }
        if (!closed) {
            op->result().start_tick = tick32();
            op->result().status = kHttpNoSession;
            op->result().end_tick = op->result().start_tick;
        } else {
            try {
                perform_request(*op, closed.get());
            } catch (...) {
                op->result().status = kHttpException;
                op->result().end_tick = tick32();
            }
        }
        // The completion task owns the op; it runs the callback (if any) and destroys the op.
        // The request counts as in flight until the task is released.
        std::shared_ptr<http_op> done(op.release());
        // Counted as posted under the state's lock, so a completion counted there is already in
        // the main-thread queue (nobody takes the state's lock inside the queue's).
        auto guard = std::make_shared<completion_guard>(delivery_);
        {
            nimbo::MutexLock lk(delivery_->mu);
            // Moved in: the worker keeps no reference that could outlive the task.
            nimbo::main_thread::Post([done = std::move(done), guard = std::move(guard)] {
                guard->started = true;
                guard->state->start_delivery();
                if (done->callback()) done->callback()(done->result());
            });
            ++delivery_->posted;
        }
        delivery_->cv.notify_all();
    }
}

}  // namespace ulmo_zep::http_util
