// The asynchronous HTTP client against loopback servers: request shape, the status table, the
// body cap, queue limits, stop() and delivery on the main thread.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "base/main_thread_queue.h"
#include "net/http_client.h"
#include "web_backend.h"

using namespace ulmo_zep::http_util;
using namespace std::chrono_literals;

namespace {

// Results collected by callbacks; every callback also checks that it runs on the test thread.
struct collector {
    // Captured at construction, so a collector must be built on the thread that drains the
    // main-thread queue.
    std::thread::id main_id = std::this_thread::get_id();
    std::map<uint64_t, http_res> got;
    int wrong_thread = 0;
    http_callback cb() {
        return [this](const http_res &r) {
            if (std::this_thread::get_id() != main_id) ++wrong_thread;
            // Results are keyed by request id; a second result for the same id would overwrite the
            // first.
            got[r.id] = r;
        };
    }
    // Drains the main-thread queue until `n` results arrived; between drains it waits for the
    // client's next delivery. false when the client has nothing left to deliver first, or after
    // `limit`.
    bool wait(size_t n, std::chrono::milliseconds limit = 10s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        auto &client = http_client::instance();
        for (;;) {
            // Drain returns how many tasks it ran, so the loop empties the queue and every
            // callback runs on this thread.
            while (nimbo::main_thread::Drain() > 0) {
            }
            if (got.size() >= n) return true;
            const auto now = std::chrono::steady_clock::now();
            // With nothing in flight no result can still arrive, so it gives up at once instead of
            // waiting out the limit.
            if (now >= end || client.in_flight_count() == 0) return false;
            // duration_cast truncates, so 0.4 ms left becomes 0 ms; adding 1 ms keeps the last
            // wait from being zero.
            client.wait_for_delivery(std::chrono::duration_cast<std::chrono::milliseconds>(end - now) + 1ms);
        }
    }
};

// A gate that holds server handlers until opened.
struct gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    int waiting = 0;
    // Counts the caller as waiting and wakes wait_waiting before blocking. The 20 s cap keeps a
    // test that never releases from holding a server thread forever.
    void hold() {
        std::unique_lock<std::mutex> lk(mu);
        ++waiting;
        cv.notify_all();
        cv.wait_for(lk, 20s, [this] { return open; });
        --waiting;
    }
    // True once n handlers are held; used to know that every client worker is busy.
    bool wait_waiting(int n) {
        std::unique_lock<std::mutex> lk(mu);
        return cv.wait_for(lk, 10s, [&] { return waiting >= n; });
    }
    // open stays true, so any later hold passes straight through.
    void release() {
        std::lock_guard<std::mutex> lk(mu);
        open = true;
        cv.notify_all();
    }
};

class HttpClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        nimbo::main_thread::SetMainThread();
        // Each connection serves only one request, so requests never share a kept-alive
        // connection.
        server_.set_keep_alive_max_count(1);
        // 12 server threads; each held /hold request occupies one of them until release.
        server_.new_task_queue = [] { return new httplib::ThreadPool(12); };
        auto echo = [](const httplib::Request &req, httplib::Response &res) {
            // The echo answer is the method and target on the first line, then four headers as
            // name=value lines, then the body, so tests can match the first line, the header lines
            // and the body tail.
            std::string text = req.method + " " + req.target + "\n";
            for (const char *h : {"X-A", "X-B", "Content-Type", "User-Agent"})
                text += std::string(h) + "=" + req.get_header_value(h) + "\n";
            text += req.body;
            res.set_content(text, "text/plain");
        };
        server_.Get("/missing", [](const httplib::Request &, httplib::Response &res) {
            res.status = 404;
            res.set_content("no such thing", "text/plain");
        });
        server_.Get("/big", [](const httplib::Request &, httplib::Response &res) {
            res.set_content(std::string(9 * 1024 * 1024, 'x'), "application/octet-stream");
        });
        // A server that stays silent past the client's limit: the stall is what the test is about.
        server_.Get("/slow", [](const httplib::Request &, httplib::Response &res) {
            std::this_thread::sleep_for(3s);
            res.set_content("late", "text/plain");
        });
        server_.Get("/hold", [this](const httplib::Request &, httplib::Response &res) {
            gate_.hold();
            res.set_content("held", "text/plain");
        });
        // Routes match in order: the catch-all echo comes last.
        server_.Get(".*", echo);
        server_.Post(".*", echo);
        server_.Put(".*", echo);
        server_.Delete(".*", echo);
        server_.Patch(".*", echo);
        // Binds to a free loopback port, so tests never collide on a fixed one.
        port_ = server_.bind_to_any_port("127.0.0.1");
        ASSERT_GT(port_, 0);
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // The socket already listens (connections wait in its backlog); the flag only matters to
        // server_.stop(), which is lost if it comes before the loop runs. httplib offers no
        // notification for it, so look at the flag until it is up.
        while (!server_.is_running()) std::this_thread::yield();
        // The client starts only after the server loop runs, so its requests always find a
        // listener.
        ASSERT_TRUE(http_client::instance().start());
    }
    void TearDown() override {
        // Releasing first lets held handlers return; otherwise stop() and join() could wait on
        // them for up to 20 s.
        gate_.release();
        http_client::instance().stop();
        // Pending completions are drained here so none are left for the next test.
        while (nimbo::main_thread::Drain() > 0) {
        }
        server_.stop();
        thread_.join();
    }
    std::string url(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    gate gate_;
    collector c_;
};

uint64_t send(http_op_ptr op, int *code = nullptr) { return http_client::instance().start_task(std::move(op), code); }

}  // namespace

// A stopped client refuses an op with code 1 and a null op with code 5, returns id 0 and never
// calls back, even after draining. make_http_op of an empty URL returns null.
TEST(HttpClientStopped, RefusesTasksWithoutCallingBack) {
    nimbo::main_thread::SetMainThread();
    http_client::instance().stop();
    int calls = 0;
    int code = -1;
    auto op = make_http_op("http://127.0.0.1:1/");
    ASSERT_TRUE(op);
    op->set_callback([&](const http_res &) { ++calls; });
    EXPECT_EQ(http_client::instance().start_task(std::move(op), &code), 0u);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(http_client::instance().start_task(nullptr, &code), 0u);
    EXPECT_EQ(code, 5);
    for (int i = 0; i < 20; ++i) nimbo::main_thread::Drain();
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(make_http_op(""));
}

TEST(HttpClientHeaders, JoinedWithCrlfBetween) {
    // CRLF goes only between headers: none after the last one, and a single header comes back
    // unchanged.
    EXPECT_EQ(join_headers({"A:1", "B:2", "C:3"}), "A:1\r\nB:2\r\nC:3");
    EXPECT_EQ(join_headers({"A:1"}), "A:1");
}

TEST_F(HttpClientTest, SendsMethodObjectNameHeadersAndBody) {
    // An empty path requests "/", and the unknown method 99 is sent as GET.
    struct row {
        int method;
        const char *path;
        std::string body;
        std::string expect_first_line;
    } rows[] = {
        {kGet, "", "", "GET /"},
        {kGet, "/a/b?x=1&y=two", "", "GET /a/b?x=1&y=two"},
        {kPost, "/post", "{\"k\":1}", "POST /post"},
        {kPut, "/put", "p", "PUT /put"},
        {kDelete, "/del", "", "DELETE /del"},
        {kPatch, "/patch", "x", "PATCH /patch"},
        {99, "/odd", "", "GET /odd"},
    };
    std::map<uint64_t, const row *> ids;
    for (const auto &r : rows) {
        auto op = make_http_op(url(r.path));
        // The header list holds an empty entry that must be skipped; "X-A: one" arrives as "one"
        // despite the space.
        op->set_method(r.method).set_timeout(5).set_body(r.body).add_headers({"X-A: one", "", "X-B:two"});
        op->set_callback(c_.cb());
        // Ids map results back to rows, since completions may arrive in any order.
        const uint64_t id = send(std::move(op));
        ASSERT_GT(id, 0u);
        ids[id] = &r;
    }
    ASSERT_TRUE(c_.wait(ids.size()));
    EXPECT_EQ(c_.wrong_thread, 0);
    for (const auto &[id, r] : ids) {
        const http_res &res = c_.got[id];
        EXPECT_EQ(res.status, 0) << r->expect_first_line;
        EXPECT_EQ(res.http_code, 200u);
        EXPECT_EQ(res.id, id);
        EXPECT_EQ(res.url, url(r->path));
        EXPECT_EQ(res.res.substr(0, res.res.find('\n')), r->expect_first_line);
        // The two lines are adjacent, so the empty header entry added nothing between them.
        EXPECT_NE(res.res.find("X-A=one\nX-B=two\n"), std::string::npos) << res.res;
        EXPECT_NE(res.res.find("User-Agent=VantorOverlay-Nimbo/1.0\n"), std::string::npos);
        if (!r->body.empty()) {
            // The echo puts the body last, so it must be the tail of the response.
            EXPECT_EQ(res.res.substr(res.res.size() - r->body.size()), r->body);
        }
        EXPECT_GE(res.end_tick, res.start_tick);
    }
}

TEST_F(HttpClientTest, StatusTableForFailures) {
    auto a = make_http_op(url("/missing"));
    a->set_callback(c_.cb());
    const uint64_t missing = send(std::move(a));
    auto b = make_http_op(url("/big"));
    b->set_callback(c_.cb());
    const uint64_t big = send(std::move(b));
    auto d = make_http_op("gopher://127.0.0.1:" + std::to_string(port_) + "/");
    d->set_callback(c_.cb());
    const uint64_t scheme = send(std::move(d));
    auto e = make_http_op("http://127.0.0.1:1/");  // nothing listens on port 1
    e->set_callback(c_.cb());
    const uint64_t refused = send(std::move(e));
    ASSERT_TRUE(missing && big && scheme && refused);
    ASSERT_TRUE(c_.wait(4));

    EXPECT_EQ(c_.got[missing].status, 0);
    EXPECT_EQ(c_.got[missing].http_code, 404u);
    EXPECT_EQ(c_.got[missing].res, "no such thing");

    // A 9 MiB body over the cap fails as kHttpOtherFailure, yet keeps the 200 code and a non-empty
    // partial body of at most kMaxBodyBytes.
    EXPECT_EQ(c_.got[big].status, kHttpOtherFailure);
    EXPECT_EQ(c_.got[big].sys_err, 0);
    EXPECT_EQ(c_.got[big].http_code, 200u);
    EXPECT_LE(c_.got[big].res.size(), kMaxBodyBytes);
    EXPECT_GT(c_.got[big].res.size(), 0u);

    EXPECT_EQ(c_.got[scheme].status, kHttpBadUrl);
    EXPECT_EQ(c_.got[scheme].sys_err, 12006);
    EXPECT_EQ(c_.got[scheme].http_code, 0u);

    EXPECT_EQ(c_.got[refused].status, kHttpOtherFailure);
    EXPECT_EQ(c_.got[refused].sys_err, 12029);
    EXPECT_EQ(c_.wrong_thread, 0);
}

TEST_F(HttpClientTest, SilentServerTimesOut) {
    auto op = make_http_op(url("/slow"));
    op->set_timeout(1).set_callback(c_.cb());
    const auto t0 = std::chrono::steady_clock::now();
    const uint64_t id = send(std::move(op));
    ASSERT_TRUE(c_.wait(1));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(c_.got[id].status, kHttpTimeout);
    EXPECT_EQ(c_.got[id].sys_err, 12002);
    EXPECT_EQ(c_.got[id].http_code, 0u);
    // The 1 s timeout plus slack must end the request well before the server's 3000 ms answer.
    EXPECT_GE(ms, 900);
    EXPECT_LT(ms, 2900);  // the server would have answered at 3000 ms
}

// kWorkerCount held requests occupy every worker, and kMaxQueuedOps more fill the queue. One more
// is refused with code 1, id 0 and no callback; after release, all accepted ones succeed.
TEST_F(HttpClientTest, QueueHoldsSixtyFourBehindBusyWorkers) {
    for (int i = 0; i < kWorkerCount; ++i) {
        auto op = make_http_op(url("/hold"));
        op->set_callback(c_.cb());
        ASSERT_GT(send(std::move(op)), 0u);
    }
    ASSERT_TRUE(gate_.wait_waiting(kWorkerCount));
    uint64_t last = 0;
    for (size_t i = 0; i < kMaxQueuedOps; ++i) {
        auto op = make_http_op(url("/q" + std::to_string(i)));
        op->set_callback(c_.cb());
        const uint64_t id = send(std::move(op));
        // The first id is taken as it comes; each one after it must be the previous plus one.
        ASSERT_EQ(id, last == 0 ? id : last + 1);  // ids rise one by one
        ASSERT_GT(id, 0u);
        last = id;
    }
    int refused_calls = 0;
    int code = -1;
    auto extra = make_http_op(url("/extra"));
    extra->set_callback([&](const http_res &) { ++refused_calls; });
    EXPECT_EQ(http_client::instance().start_task(std::move(extra), &code), 0u);
    EXPECT_EQ(code, 1);
    gate_.release();
    ASSERT_TRUE(c_.wait(kWorkerCount + kMaxQueuedOps));
    for (const auto &[id, r] : c_.got) EXPECT_EQ(r.status, 0) << r.url;
    EXPECT_EQ(refused_calls, 0);
    EXPECT_EQ(c_.wrong_thread, 0);
}

TEST_F(HttpClientTest, StopDropsQueuedAndFinishesInFlight) {
    std::vector<uint64_t> in_flight, queued;
    for (int i = 0; i < kWorkerCount; ++i) {
        auto op = make_http_op(url("/hold"));
        op->set_callback(c_.cb());
        in_flight.push_back(send(std::move(op)));
    }
    ASSERT_TRUE(gate_.wait_waiting(kWorkerCount));
    for (int i = 0; i < 5; ++i) {
        auto op = make_http_op(url("/never"));
        op->set_callback(c_.cb());
        queued.push_back(send(std::move(op)));
    }
    // Queued and performing requests both count.
    EXPECT_EQ(http_client::instance().in_flight_count(), static_cast<size_t>(kWorkerCount) + 5);
    // stop drops the queued ops and returns only after the workers finished; the next line checks
    // that each cut-off worker left one completion pending.
    http_client::instance().stop();
    EXPECT_FALSE(http_client::instance().running());
    EXPECT_EQ(http_client::instance().queued_count(), 0u);
    EXPECT_EQ(nimbo::main_thread::PendingCount(), static_cast<size_t>(kWorkerCount));  // all workers done
    // The dropped ops stop counting; the cut-off ones count until their callbacks ran.
    EXPECT_EQ(http_client::instance().in_flight_count(), static_cast<size_t>(kWorkerCount));
    ASSERT_TRUE(c_.wait(kWorkerCount, 2s));
    EXPECT_EQ(http_client::instance().in_flight_count(), 0u);
    for (uint64_t id : in_flight) {
        ASSERT_EQ(c_.got.count(id), 1u);
        EXPECT_NE(c_.got[id].status, 0);  // cut off when the session closed
    }
    for (uint64_t id : queued) EXPECT_EQ(c_.got.count(id), 0u);
    int code = -1;
    // After stop, start_task refuses with code 1, as in the stopped-client test.
    EXPECT_EQ(http_client::instance().start_task(make_http_op(url("/")), &code), 0u);
    EXPECT_EQ(code, 1);
    // A new start serves again.
    ASSERT_TRUE(http_client::instance().start());
    auto op = make_http_op(url("/again"));
    op->set_callback(c_.cb());
    const uint64_t id = send(std::move(op));
    // got already holds kWorkerCount results, so the new one makes kWorkerCount + 1.
    ASSERT_TRUE(c_.wait(kWorkerCount + 1));
    EXPECT_EQ(c_.got[id].status, 0);
}

// Against a self-signed certificate, the default op fails and one set to ignore certificate errors
// gets the document.
TEST(HttpClientTls, CertificateCheckedUnlessIgnored) {
    nimbo::main_thread::SetMainThread();
    const std::string dir = ::testing::TempDir() + "/nimbo_http_tls";
    std::string cert, key;
    ASSERT_TRUE(nimbo::sim::make_self_signed_cert(dir, cert, key));
    nimbo::sim::web_backend backend(true, cert, key);
    const int port = backend.start();
    ASSERT_GT(port, 0);
    backend.set_document(nimbo::sim::kWebUrlDocPath, "{\"1\":{\"url\":\"u\"}}");
    ASSERT_TRUE(http_client::instance().start());
    collector c;
    const std::string u = "https://127.0.0.1:" + std::to_string(port) + nimbo::sim::kWebUrlDocPath;
    auto strict = make_http_op(u);
    strict->set_callback(c.cb());
    const uint64_t strict_id = http_client::instance().start_task(std::move(strict));
    auto lax = make_http_op(u);
    lax->set_ignore_cert_errors().set_callback(c.cb());
    const uint64_t lax_id = http_client::instance().start_task(std::move(lax));
    ASSERT_TRUE(c.wait(2));
    EXPECT_EQ(c.got[strict_id].status, kHttpOtherFailure);
    EXPECT_EQ(c.got[strict_id].sys_err, 12175);
    EXPECT_EQ(c.got[lax_id].status, 0);
    EXPECT_EQ(c.got[lax_id].http_code, 200u);
    EXPECT_EQ(c.got[lax_id].res, "{\"1\":{\"url\":\"u\"}}");
    // Not a fixture test, so the client is stopped here.
    http_client::instance().stop();
}

// Each scripted fault of the backend stand-in reaches the caller as the status table says.
TEST(HttpClientStandIn, ScriptedFaultsMapOntoTheStatusTable) {
    nimbo::main_thread::SetMainThread();
    const std::string dir = ::testing::TempDir() + "/nimbo_http_tls";
    std::string cert, key;
    ASSERT_TRUE(nimbo::sim::make_self_signed_cert(dir, cert, key));
    nimbo::sim::web_backend backend(true, cert, key);
    const int port = backend.start();
    ASSERT_GT(port, 0);
    ASSERT_TRUE(http_client::instance().start());
    using F = nimbo::sim::backend_fault;
    // Each fault on the is-gray path must give these status, system error and HTTP code values,
    // with body_part inside the body.
    struct row {
        F fault;
        int status;
        int sys_err;
        uint64_t http_code;
        const char *body_part;  // expected inside the body
    } rows[] = {
        {{F::none, 0}, 0, 0, 200, "\"is_gray\":true"},
        {{F::http_error, 503}, 0, 0, 503, "scripted"},
        {{F::close_connection, 0}, kHttpOtherFailure, 12030, 200, ""},
        {{F::not_json, 0}, 0, 0, 200, "<html>"},
        {{F::business_error, 7}, 0, 0, 200, "\"error_code\":7"},
        {{F::delay, 2500}, kHttpTimeout, 12002, 0, ""},
    };
    for (const auto &r : rows) {
        // Each row's fault replaces the previous one for the same path.
        backend.set_fault(nimbo::sim::kIsGrayPath, r.fault);
        collector c;
        auto op = make_http_op("https://127.0.0.1:" + std::to_string(port) + nimbo::sim::kIsGrayPath);
        // The 1 s timeout makes the 2500 ms delay row end as kHttpTimeout.
        op->set_method(kPost).set_timeout(1).set_ignore_cert_errors().set_body("{}").set_callback(c.cb());
        const uint64_t id = http_client::instance().start_task(std::move(op));
        ASSERT_TRUE(c.wait(1)) << r.fault.what;
        const http_res &res = c.got[id];
        EXPECT_EQ(res.status, r.status) << r.fault.what;
        EXPECT_EQ(res.sys_err, r.sys_err) << r.fault.what;
        EXPECT_EQ(res.http_code, r.http_code) << r.fault.what;
        // An empty body_part is found at 0, so rows with "" check nothing about the body.
        EXPECT_NE(res.res.find(r.body_part), std::string::npos) << r.fault.what << ": " << res.res;
    }
    // With faults cleared, the RTC info path answers normally.
    backend.clear_faults();
    collector c;
    auto op = make_http_op("https://127.0.0.1:" + std::to_string(port) + nimbo::sim::kRtcInfoPath);
    op->set_method(kPost).set_ignore_cert_errors().set_callback(c.cb());
    const uint64_t id = http_client::instance().start_task(std::move(op));
    ASSERT_TRUE(c.wait(1));
    EXPECT_NE(c.got[id].res.find("standin-tts-key"), std::string::npos) << c.got[id].res;
    http_client::instance().stop();
}

// A request counts as in flight while queued, while a worker performs it and while its completion
// waits for the main thread; it stops counting only once its callback has returned there.
TEST_F(HttpClientTest, InFlightCountsUntilTheCallbackHasRun) {
    auto &client = http_client::instance();
    EXPECT_EQ(client.in_flight_count(), 0u);
    // Idle: wait_for_delivery returns true at once.
    EXPECT_TRUE(client.wait_for_delivery(0ms)) << "idle: nothing to wait for";
    for (int i = 0; i < kWorkerCount + 1; ++i) {
        auto op = make_http_op(url("/hold"));
        op->set_callback(c_.cb());
        ASSERT_GT(send(std::move(op)), 0u);
    }
    ASSERT_TRUE(gate_.wait_waiting(kWorkerCount));
    // One more request than there are workers, so exactly one waits in the queue.
    EXPECT_EQ(client.queued_count(), 1u);
    EXPECT_EQ(client.in_flight_count(), static_cast<size_t>(kWorkerCount) + 1) << "queued and performing";
    // Nothing has been posted yet, so a zero wait reports false.
    EXPECT_FALSE(client.wait_for_delivery(0ms)) << "nothing delivered yet";

    gate_.release();
    // A completion is posted and not yet drained: it still counts.
    ASSERT_TRUE(client.wait_for_delivery(10s));
    EXPECT_GT(nimbo::main_thread::PendingCount(), 0u);
    EXPECT_EQ(client.in_flight_count(), static_cast<size_t>(kWorkerCount) + 1);
    ASSERT_TRUE(c_.wait(kWorkerCount + 1));
    EXPECT_EQ(client.in_flight_count(), 0u);
    EXPECT_EQ(nimbo::main_thread::PendingCount(), 0u);
}

// Inside its callback a request still counts, so a request the callback starts is counted
// before the first one stops counting: in_flight_count() never reads 0 between the two.
TEST_F(HttpClientTest, WorkStartedByACallbackIsCountedBeforeTheCallbackEnds) {
    auto &client = http_client::instance();
    size_t before = 0, after = 0;
    uint64_t chained = 0;
    auto first = make_http_op(url("/first"));
    first->set_callback([&](const http_res &r) {
        c_.got[r.id] = r;
        // Inside its own callback the first request still counts, so before is 1 and after the
        // chained send it is 2.
        before = client.in_flight_count();
        auto next = make_http_op(url("/chained"));
        next->set_callback(c_.cb());
        chained = send(std::move(next));
        after = client.in_flight_count();
    });
    ASSERT_GT(send(std::move(first)), 0u);
    ASSERT_TRUE(c_.wait(2));
    EXPECT_GT(chained, 0u);
    EXPECT_EQ(before, 1u);
    EXPECT_EQ(after, 2u);
    EXPECT_EQ(client.in_flight_count(), 0u);
}

// A completion the main-thread queue discards unrun (its shutdown) stops counting too.
TEST_F(HttpClientTest, ACompletionDiscardedUnrunStopsCounting) {
    auto &client = http_client::instance();
    int calls = 0;
    auto op = make_http_op(url("/echo"));
    op->set_callback([&](const http_res &) { ++calls; });
    ASSERT_GT(send(std::move(op)), 0u);
    // The completion is posted but not drained; it alone counts.
    ASSERT_TRUE(client.wait_for_delivery(10s));
    ASSERT_EQ(nimbo::main_thread::PendingCount(), 1u);
    EXPECT_EQ(client.in_flight_count(), 1u);
    // Shutdown discards the pending completion unrun, which must still bring the count to 0 and
    // leave the client idle.
    nimbo::main_thread::Shutdown();
    EXPECT_EQ(client.in_flight_count(), 0u);
    EXPECT_TRUE(client.wait_for_delivery(0ms));
    EXPECT_EQ(calls, 0);
}
