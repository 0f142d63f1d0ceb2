// The QoS uploader against the collector stand-in: the request on the wire, the collector text,
// failures and their log lines, and the stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "log_capture.h"
#include "net/qos_command.h"
#include "net/qos_http_handler.h"
#include "qos_collector.h"

using nimbo::sim::qos_collector;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kBoundary = "----RederQosBoundary";

qos_task task(int32_t id, int32_t kind = 3) {
    qos_task t;
    t.QosID = id;
    t.IntList[4] = kind;
    t.IntList[5] = -1;
    t.IntNum = 6;
    t.StrNum = 8;
    return t;
}

long ms_since(Clock::time_point t0) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

class QosUploader : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(collector_.start()); }
    void TearDown() override {
        up_.reset();
        collector_.stop();
    }
    Qos_http_handler &up(const std::string &new_server) {
        up_ = std::make_unique<Qos_http_handler>();
        EXPECT_TRUE(up_->SetServerDomain("127.0.0.1:1", new_server));
        return *up_;
    }

    log_capture logs_;  // first: outlives the worker
    qos_collector collector_;
    std::unique_ptr<Qos_http_handler> up_;
};

}  // namespace

TEST(QosUploaderServer, CollectorTextIsSplitAtItsOneColon) {
    struct row {
        std::string text;
        bool use_new;
        bool ok;
        std::string host;
        uint16_t port;
        bool secure;
    } rows[] = {
        {"qos.example.net", true, true, "qos.example.net", 80, false},
        {"qos.example.net", false, true, "qos.example.net", 8001, false},
        {"qos.example.net:8080", true, true, "qos.example.net", 8080, false},
        {"10.0.0.1:8080", false, true, "10.0.0.1", 8080, false},
        {"qos.example.net:443", true, true, "qos.example.net", 443, true},
        {"qos.example.net:4430", true, true, "qos.example.net", 4430, false},
        {"h:1", true, true, "h", 1, false},
        {"h:65535", true, true, "h", 65535, false},
        {"", true, true, "", 80, false},
        {"a:b:c", true, false, "", 0, false},
        {"h:80:", true, false, "", 0, false},
        {"h:", true, false, "", 0, false},
        {"h:0", true, false, "", 0, false},
        {"h:65536", true, false, "", 0, false},
        {"h:99999999999", true, false, "", 0, false},
        {"h:8o", true, false, "", 0, false},
        {"h:-1", true, false, "", 0, false},
    };
    for (const auto &r : rows) {
        Qos_http_handler::target t;
        ASSERT_EQ(Qos_http_handler::ParseServer(r.text, r.use_new, t), r.ok) << r.text;
        if (!r.ok) continue;
        EXPECT_EQ(t.host, r.host) << r.text;
        EXPECT_EQ(t.port, r.port) << r.text;
        EXPECT_EQ(t.secure, r.secure) << r.text;
    }
}

TEST(QosUploaderBody, MultipartBodyFramesThePayloadWithoutTrailingNewlines) {
    const std::string expected = "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"mqos\"\r\n\r\n" +
                                 "mqos={\"a\":1}" + "\r\n--" + kBoundary + "--\r\n";
    for (const std::string payload : {"mqos={\"a\":1}", "mqos={\"a\":1}\n", "mqos={\"a\":1}\r\n\r\n\n"})
        EXPECT_EQ(Qos_http_handler::BuildMultipartBody(payload), expected);
}

TEST(QosUploaderDomain, BothCollectorsMustBeGiven) {
    log_capture logs;
    Qos_http_handler up;
    EXPECT_FALSE(up.SetServerDomain("", "new:1"));
    EXPECT_FALSE(up.SetServerDomain("old:1", ""));
    EXPECT_EQ(logs.count_containing("[Qos_http_handler] SetServerDomain failed"), 2u);
    EXPECT_TRUE(up.SetServerDomain("old:1", "new:2"));
    EXPECT_TRUE(logs.has("[Qos_http_handler] SetServerDomain old=old:1 new=new:2"));
}

TEST_F(QosUploader, PostsTheMultipartRequestToTheGivenPort) {
    auto &u = up(collector_.address());
    qos_task t = task(6053, 20);
    t.IntList[6] = -2;
    t.IntNum = 7;
    ASSERT_TRUE(u.Enqueue(t, true));
    ASSERT_TRUE(collector_.wait_for(1, 10000)) << logs_.dump();
    EXPECT_TRUE(u.WaitForStop(1000));
    const auto got = collector_.reports();
    ASSERT_EQ(got.size(), 1u);
    const auto &r = got[0];
    EXPECT_EQ(r.path, "/");
    EXPECT_EQ(r.content_type, "multipart/form-data; boundary=" + kBoundary);
    EXPECT_EQ(r.user_agent, "nimbo_qos/1.0");
    const std::string head = "--" + kBoundary + "\r\n";
    const std::string tail = "\r\n--" + kBoundary + "--\r\n";
    ASSERT_GT(r.raw_body.size(), head.size() + tail.size());
    EXPECT_EQ(r.raw_body.substr(0, head.size()), head);
    EXPECT_EQ(r.raw_body.substr(r.raw_body.size() - tail.size()), tail);
    // The payload is the rendered report without the writer's trailing newline.
    std::string rendered = BuildQosJson(t);
    ASSERT_EQ(rendered.back(), '\n');
    rendered.pop_back();
    EXPECT_EQ(r.payload, rendered);
    EXPECT_NE(r.payload.back(), '\n');
    ASSERT_TRUE(r.parsed);
    EXPECT_EQ(r.qos_id(), 6053);
    EXPECT_EQ(r.event_ints(), std::vector<int>{-2});
    EXPECT_EQ(r.answered, 200);
    EXPECT_TRUE(logs_.has("[Qos_http_handler] qos report success, qos_id=6053 http=200")) << logs_.dump();
}

TEST_F(QosUploader, FailuresAreLoggedAndTheReportDropped) {
    struct row {
        const char *name;
        std::function<void(qos_collector &)> arrange;
        std::string server;  // "@" is replaced by the collector's address
        std::string failure_line;
        size_t reaches_collector;
    };
    const std::vector<row> rows = {
        {"500", [](qos_collector &c) { c.answer_500(); }, "@",
         "[Qos_http_handler] qos report failed, qos_id=6051 ok=true http=500 err=0", 1},
        {"refused", [](qos_collector &c) { c.refuse(); }, "@",
         "[Qos_http_handler] qos report failed, qos_id=6051 ok=false http=0 err=12029", 0},
        {"two colons", [](qos_collector &) {}, "@:1", "[Qos_http_handler] bad server 127.0.0.1:", 0},
        {"port out of range", [](qos_collector &) {}, "127.0.0.1:70000",
         "[Qos_http_handler] bad server 127.0.0.1:70000", 0},
        {"no host", [](qos_collector &) {}, ":8080", "[Qos_http_handler] WinHttpConnect failed, host= port=8080 err=87",
         0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        collector_.stop();
        collector_.clear();
        ASSERT_TRUE(collector_.start());
        collector_.answer_ok();
        r.arrange(collector_);
        std::string server = r.server;
        if (server[0] == '@') server = collector_.address() + server.substr(1);
        log_capture logs;
        auto &u = up(server);
        ASSERT_TRUE(u.Enqueue(task(6051, 32), true));
        EXPECT_TRUE(u.WaitForStop(1000));  // the queue empties quickly: every failure is immediate
        EXPECT_EQ(logs.count_containing(r.failure_line), 1u) << logs.dump();
        EXPECT_EQ(logs.count_containing(
                      "[qos] drop failed task qos_id=6051 http=1 new_server=true (offline retry cache not ported)"),
                  1u)
            << logs.dump();
        EXPECT_EQ(logs.count_containing("qos report success"), 0u);
        EXPECT_EQ(collector_.count(), r.reaches_collector);
        up_.reset();
    }
}

TEST_F(QosUploader, OneFailureDoesNotHoldBackTheNextReports) {
    collector_.answer_500();
    auto &u = up(collector_.address());
    ASSERT_TRUE(u.Enqueue(task(6050, 3), true));
    ASSERT_TRUE(collector_.wait_for(1, 10000));
    collector_.answer_ok();
    ASSERT_TRUE(u.Enqueue(task(6052, 17), true));
    ASSERT_TRUE(u.Enqueue(task(6053, 18), true));
    EXPECT_TRUE(u.WaitForStop(1000));
    const auto got = collector_.reports();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].answered, 500);
    EXPECT_EQ(got[1].qos_id(), 6052);
    EXPECT_EQ(got[2].qos_id(), 6053);
    EXPECT_EQ(logs_.count_containing("[qos] drop failed task"), 1u) << logs_.dump();
}

TEST_F(QosUploader, WaitForStopBeforeAnyReportReturnsAtOnce) {
    auto &u = up(collector_.address());
    const auto t0 = Clock::now();
    EXPECT_TRUE(u.WaitForStop(1000));
    EXPECT_LT(ms_since(t0), 500);
    EXPECT_TRUE(logs_.has("[Qos_http_handler] WaitForStop begin (timeout:2000)"));
    EXPECT_TRUE(logs_.has("[Qos_http_handler] WaitForStop end return true"));
    EXPECT_FALSE(logs_.has("worker start"));
}

TEST_F(QosUploader, WaitForStopSendsWhatIsQueuedWithinTheLimit) {
    auto &u = up(collector_.address());
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(u.Enqueue(task(6052, 30 + i), true));
    EXPECT_TRUE(u.WaitForStop(3000));
    EXPECT_EQ(collector_.count(), 5u);
    EXPECT_TRUE(logs_.has("[Qos_http_handler] WaitForStop begin (timeout:3000)"));
    EXPECT_TRUE(logs_.has("[Qos_http_handler] WaitForStop end (timeout_stopped:false)")) << logs_.dump();
    EXPECT_FALSE(logs_.has("[qos] drop failed task"));
    EXPECT_EQ(logs_.count_containing("[Qos_http_handler] worker start"), 1u);
    EXPECT_EQ(logs_.count_containing("[Qos_http_handler] worker exit"), 1u);
}

TEST_F(QosUploader, WaitForStopWithAStalledCollectorGivesUpAfterTheMinimumLimit) {
    collector_.stall(400);  // every answer takes 400 ms
    auto &u = up(collector_.address());
    constexpr size_t kQueued = 12;  // about 4.8 s of sending: more than the 2000 ms limit
    for (size_t i = 0; i < kQueued; ++i) ASSERT_TRUE(u.Enqueue(task(6053, static_cast<int32_t>(i)), true));
    const auto t0 = Clock::now();
    EXPECT_FALSE(u.WaitForStop(1000));
    const long took = ms_since(t0);
    EXPECT_GE(took, 1900);
    EXPECT_LT(took, 3500);  // the limit plus at most the report in progress (and a noisy machine)
    const size_t sent = collector_.count();
    const size_t dropped = logs_.count_containing("[qos] drop failed task qos_id=6053 http=1 new_server=true");
    EXPECT_GT(dropped, 0u);
    // Every report is sent or dropped. The one in flight at the limit is cancelled (dropped) while
    // the collector, which records a report when its held answer is due, may still record it.
    EXPECT_GE(sent + dropped, kQueued) << logs_.dump();
    EXPECT_LE(sent + dropped, kQueued + 1) << logs_.dump();
    EXPECT_TRUE(logs_.has("[Qos_http_handler] WaitForStop begin (timeout:2000)"));
    EXPECT_TRUE(logs_.has("[Qos_http_handler] WaitForStop end (timeout_stopped:true)"));
}

// A collector that accepts and never answers (its stall outlasts the uploader's own 10 s time
// limits): the stop ends the report in flight at the limit instead of waiting for an answer, and
// sends nothing after it. The limit (2000 ms) counts from the call.
TEST_F(QosUploader, WaitForStopCancelsTheReportInFlightAtTheLimit) {
    collector_.stall(600000);
    auto &u = up(collector_.address());
    ASSERT_TRUE(u.Enqueue(task(6051, 1), true));
    ASSERT_TRUE(u.Enqueue(task(6051, 2), true));
    ASSERT_TRUE(collector_.wait_for_arrivals(1, 10000));  // the first is held by the collector
    const auto t0 = Clock::now();
    EXPECT_FALSE(u.WaitForStop(1000));
    const long took = ms_since(t0);
    EXPECT_LT(took, 2000 + 1500) << "the stop waited for the stalled collector";
    EXPECT_FALSE(collector_.wait_for_arrivals(2, 0)) << "the second report was sent after the limit";
    EXPECT_EQ(collector_.count(), 0u);
    EXPECT_EQ(logs_.count_containing("[qos] drop failed task qos_id=6051"), 2u) << logs_.dump();
    EXPECT_TRUE(logs_.has("[Qos_http_handler] WaitForStop end (timeout_stopped:true)"));
    std::printf("WaitForStop with the collector stalled: %ld ms\n", took);
}

// Slow answers (1500 ms each): the worker keeps sending what is queued while the limit lasts,
// counted from the call, not from the end of the report that was in flight when it came.
TEST_F(QosUploader, WaitForStopCountsItsLimitFromTheCall) {
    collector_.stall(1500);
    auto &u = up(collector_.address());
    constexpr size_t kQueued = 4;
    for (size_t i = 0; i < kQueued; ++i) ASSERT_TRUE(u.Enqueue(task(6052, static_cast<int32_t>(i)), true));
    ASSERT_TRUE(collector_.wait_for_arrivals(1, 10000));
    const auto t0 = Clock::now();
    EXPECT_FALSE(u.WaitForStop(1000));
    const long took = ms_since(t0);
    EXPECT_LT(took, 2000 + 1500);
    // Sent while the limit lasted: the report in flight at the call, then the next one (taken
    // before the limit, cancelled at it). Never a third.
    EXPECT_FALSE(collector_.wait_for_arrivals(3, 0)) << "a report was started after the limit";
    const size_t sent = collector_.count();
    EXPECT_GE(sent, 1u);
    EXPECT_EQ(sent + logs_.count_containing("[qos] drop failed task qos_id=6052"), kQueued) << logs_.dump();
    std::printf("WaitForStop with 1500 ms answers: %ld ms, %zu of %zu sent\n", took, sent, kQueued);
}

// After a stop that cancelled a report, Resume sends again: the cancel does not stick.
TEST_F(QosUploader, ResumeAfterACancellingStopSendsAgain) {
    collector_.stall(600000);
    auto &u = up(collector_.address());
    ASSERT_TRUE(u.Enqueue(task(6051, 1), true));
    ASSERT_TRUE(collector_.wait_for_arrivals(1, 10000));
    EXPECT_FALSE(u.WaitForStop(1000));
    collector_.answer_ok();
    u.Resume();
    ASSERT_TRUE(u.Enqueue(task(6051, 2), true));
    EXPECT_TRUE(u.WaitForStop(3000));
    // The collector also records the answer it finally gave to the cancelled first request.
    const auto got = collector_.reports();
    EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const auto &r) { return r.kind() == 2; }), 1) << logs_.dump();
    EXPECT_EQ(logs_.count_containing("[qos] drop failed task qos_id=6051"), 1u) << logs_.dump();
}

TEST_F(QosUploader, EnqueueNeverWaitsForASlowCollector) {
    collector_.stall(1500);
    auto &u = up(collector_.address());
    const auto t0 = Clock::now();
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(u.Enqueue(task(6051, i), true));
    // While the first report is held by the collector, every Enqueue has long returned.
    EXPECT_LT(ms_since(t0), 1000);
    EXPECT_EQ(collector_.count(), 0u);
    collector_.answer_ok();
}

TEST_F(QosUploader, ReportsAfterAStopAreDroppedUntilResumed) {
    auto &u = up(collector_.address());
    ASSERT_TRUE(u.Enqueue(task(6050, 3), true));
    EXPECT_TRUE(u.WaitForStop(1000));
    ASSERT_EQ(collector_.count(), 1u);

    EXPECT_FALSE(u.Enqueue(task(6053, 46), true));
    EXPECT_TRUE(logs_.has("[Qos_http_handler] report after stop, qos id=6053"));
    EXPECT_EQ(logs_.count_containing("[qos] drop failed task qos_id=6053 http=1 new_server=true"), 1u);

    u.Resume();
    ASSERT_TRUE(u.Enqueue(task(6053, 47), true));
    ASSERT_TRUE(collector_.wait_for(2, 10000));
    EXPECT_TRUE(u.WaitForStop(1000));
    const auto got = collector_.reports();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].kind(), 47);
    EXPECT_EQ(logs_.count_containing("[Qos_http_handler] worker start"), 2u);
}

TEST_F(QosUploader, DestroyingARunningUploaderAbandonsTheRequestInFlight) {
    collector_.stall(8000);
    auto &u = up(collector_.address());
    ASSERT_TRUE(u.Enqueue(task(6051, 1), true));
    ASSERT_TRUE(u.Enqueue(task(6051, 2), true));
    ASSERT_TRUE(collector_.wait_for_arrivals(1, 10000));  // the first request is in flight
    const auto t0 = Clock::now();
    up_.reset();
    EXPECT_LT(ms_since(t0), 2000);
}

// WaitIdle returns once every record queued so far has been handled (sent, or failed and
// dropped), not when the list merely ran empty: the record being sent still counts.
TEST_F(QosUploader, WaitIdleCoversTheRecordBeingSent) {
    auto &u = up(collector_.address());
    EXPECT_TRUE(u.WaitIdle(0)) << "nothing queued yet";
    collector_.stall(8000);
    ASSERT_TRUE(u.Enqueue(task(6051, 1), true));
    ASSERT_TRUE(collector_.wait_for_arrivals(1, 10000));  // taken off the list, held by the collector
    EXPECT_FALSE(u.WaitIdle(0)) << "the report in flight is not handled yet";
    ASSERT_TRUE(u.Enqueue(task(6051, 2), true));
    collector_.answer_ok();  // lets the held answer go
    ASSERT_TRUE(u.WaitIdle(20000));
    EXPECT_EQ(collector_.count(), 2u) << "both answered when WaitIdle returned";
    EXPECT_TRUE(u.WaitIdle(0));

    // A failed report counts as handled once it has been dropped.
    collector_.answer_500();
    ASSERT_TRUE(u.Enqueue(task(6051, 3), true));
    ASSERT_TRUE(u.WaitIdle(20000));
    EXPECT_EQ(logs_.count_containing("[qos] drop failed task qos_id=6051"), 1u) << logs_.dump();
    EXPECT_TRUE(u.WaitForStop(1000));
    EXPECT_TRUE(u.WaitIdle(0)) << "stopped: nothing left";
}
