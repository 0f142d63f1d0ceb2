// ulmo_zep::http_util::http_client — the module's asynchronous HTTP(S) client.
//
// A caller builds a request with make_http_op, sets it up with the chaining setters and hands it
// to start_task. Three worker threads perform requests one at a time each through the platform
// HTTP facility; the result record reaches the op's callback on the main thread through the
// main-thread task queue (base/main_thread_queue.h), never on a worker.
//
// Threads: make_http_op / start_task from any thread (the module calls them on the main
// thread). start() and stop() on the main thread (stop() never from a worker). Callbacks run on
// the main thread during the task-queue drain. in_flight_count from any thread;
// wait_for_delivery on the main thread (it is what that thread waits on between drains).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/mutex.h"

namespace ulmo_zep::http_util {

// Values of http_res::status.
enum : int32_t {
    kHttpOk = 0,              // request sent, response received: look at http_code
    kHttpNoSession = 1,       // client not started or stopped
    kHttpTimeout = 3,         // a stage passed its time limit (sys_err 12002)
    kHttpBadUrl = 5,          // empty / unparsable URL or unrecognised scheme
    kHttpException = 6,       // an exception escaped while the request ran
    kHttpOtherFailure = 1024  // any other failure, or the body grew past kMaxBodyBytes (sys_err 0)
};

inline constexpr size_t kMaxBodyBytes = 8388608;
inline constexpr size_t kMaxQueuedOps = 64;
inline constexpr int kWorkerCount = 3;

// Methods of http_op::set_method; any other value is sent as GET.
enum : int32_t { kGet = 1, kPost = 2, kPut = 3, kDelete = 4, kPatch = 5 };

struct http_res {
    std::string res;      // response body, at most kMaxBodyBytes
    std::string url;      // the request URL
    int32_t status = 0;   // table above
    int32_t sys_err = 0;  // Windows/WinHTTP error code of the failing step, 0 if none
    uint64_t id = 0;      // id given by start_task
    uint64_t http_code = 0;  // HTTP status code, 0 when no response arrived
    uint32_t start_tick = 0;
    uint32_t end_tick = 0;
};

using http_callback = std::function<void(const http_res &)>;

// One request. Owned by exactly one party at a time: the caller until start_task, then the
// queue, then a worker, then the completion task that destroys it.
class http_op {
public:
    explicit http_op(std::string url);

    http_op &set_method(int32_t method);
    http_op &set_timeout(int seconds);  // ignored unless > 0
    http_op &set_ignore_cert_errors();
    http_op &set_read_body();
    http_op &set_body(std::string body);
    http_op &add_headers(const std::vector<std::string> &lines);  // empty lines skipped
    http_op &set_callback(http_callback cb);

    const std::string &url() const { return url_; }
    const std::string &body() const { return body_; }
    const std::vector<std::string> &headers() const { return headers_; }
    int32_t method() const { return method_; }
    uint32_t timeout_seconds() const { return timeout_s_; }
    bool ignore_cert_errors() const { return ignore_cert_errors_; }
    bool read_body() const { return read_body_; }
    const http_callback &callback() const { return callback_; }
    http_res &result() { return result_; }

private:
    std::string url_;
    std::string body_;
    std::vector<std::string> headers_;
    int32_t method_ = kGet;
    uint32_t timeout_s_ = 30;
    bool ignore_cert_errors_ = false;
    bool read_body_ = true;
    http_callback callback_;
    http_res result_;
};

using http_op_ptr = std::unique_ptr<http_op>;

// A new op with the defaults and the URL copied into the request and the result; nothing for
// an empty URL.
http_op_ptr make_http_op(const std::string &url);

// The request verb for a method value ("GET" for unknown values).
const char *method_verb(int32_t method);

// Header lines joined with "\r\n" between them, no trailing separator.
std::string join_headers(const std::vector<std::string> &lines);

// Performs one request synchronously on the calling thread and fills op.result() (not id).
// `cancel` aborts it (the client sets it when its session closes). Exposed for the workers and
// for benchmarks.
void perform_request(http_op &op, const std::atomic<bool> *cancel);

class http_client {
public:
    static http_client &instance();
    ~http_client();

    // Opens the session and starts the three workers; true at once when already started. false
    // when a worker cannot be started: the workers already started are joined again, so nothing
    // of the client runs and a later start() tries anew.
    bool start();
    // Refuses new requests, destroys queued ops without callbacks, closes the session (in-flight
    // requests end soon after with a failure and are still delivered) and joins the workers.
    void stop();
    bool running() const;

    // Takes ownership of the op. Returns the request id (> 0) when queued, 0 otherwise; a refused
    // op is destroyed at once and its callback never runs. out_code: 0 queued; 1 not started,
    // stopping or 64 ops already queued; 5 no op.
    uint64_t start_task(http_op_ptr op, int *out_code = nullptr);

    // Ops waiting in the queue (not yet taken by a worker).
    size_t queued_count() const;

    // Requests accepted by start_task and not finished: queued, being performed by a worker, or
    // performed with their completion task posted to the main thread and not yet run. A request
    // stops counting once its callback has returned on the main thread, when its completion task
    // is discarded unrun, or when stop() drops it from the queue. 0: nothing of the client is
    // left to run anywhere, so the main thread has no result of it to expect.
    size_t in_flight_count() const;
    // Blocks until a completion task waits for the main thread or nothing is in flight; false
    // when `timeout` passed first. The main thread then drains the task queue.
    bool wait_for_delivery(std::chrono::milliseconds timeout) const;

private:
    // The in-flight accounting. Shared with the completion tasks, which may outlive the client
    // in the main-thread queue at process exit. Its own mutex; never held with mu_ taken after it.
    struct delivery_state {
        mutable nimbo::Mutex mu;
        mutable std::condition_variable cv;             // in_flight or posted changed
        size_t in_flight NIMBO_GUARDED_BY(mu) = 0;
        size_t posted NIMBO_GUARDED_BY(mu) = 0;         // completions not yet started on main
        void add(size_t n) NIMBO_EXCLUDES(mu);
        void finish(size_t n, size_t unstarted) NIMBO_EXCLUDES(mu);
        void start_delivery() NIMBO_EXCLUDES(mu);
    };
    struct completion_guard;

    http_client() = default;
    void WorkerLoop();

    mutable nimbo::Mutex mu_;
    std::condition_variable cv_;
    std::deque<http_op_ptr> queue_ NIMBO_GUARDED_BY(mu_);
    std::vector<std::thread> workers_ NIMBO_GUARDED_BY(mu_);
    uint64_t next_id_ NIMBO_GUARDED_BY(mu_) = 0;
    bool started_ NIMBO_GUARDED_BY(mu_) = false;
    bool stopping_ NIMBO_GUARDED_BY(mu_) = false;

    // The session: open while started. cancel_ is the session's "closed" signal that in-flight
    // requests watch; it is replaced at each start so that a new session never sees the old
    // signal.
    nimbo::Mutex session_mu_;
    std::shared_ptr<std::atomic<bool>> session_closed_ NIMBO_GUARDED_BY(session_mu_);

    const std::shared_ptr<delivery_state> delivery_ = std::make_shared<delivery_state>();
};

}  // namespace ulmo_zep::http_util
