// The HTTP transport through its interface, against the collector stand-in on loopback (the
// requests refused before anything is sent are in tests/contract/http_transport_contract.cpp).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/error_codes.h"
#include "platform/http_transport.h"
#include "qos_collector.h"

namespace platform = nimbo::platform;
using nimbo::sim::qos_collector;
using Clock = std::chrono::steady_clock;

namespace {

// The smallest multipart form, with boundary b; the collector records the raw body, so it is
// compared byte for byte.
const std::string kForm = "--b\r\nContent-Disposition: form-data; name=\"mqos\"\r\n\r\nmqos={}\r\n--b--\r\n";

long ms_since(Clock::time_point t0) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

// Each test starts its own collector on loopback; post() builds a fresh request aimed at that
// collector's port, so tests can change fields without affecting each other.
class HttpTransport : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server_.start()); }
    platform::http_request post() const {
        platform::http_request r;
        r.method = "POST";
        r.host = "127.0.0.1";
        r.port = server_.port();
        // The collector records this path as /submit, without the query string.
        r.path = "/submit?x=1";
        r.headers = {"Content-Type: multipart/form-data; boundary=b"};
        r.user_agent = "transport-test/1";
        r.body = kForm;
        // All four time limits are 2000 ms; the receive test lowers only receive_ms.
        r.limits = {2000, 2000, 2000, 2000};
        return r;
    }
    qos_collector server_;
};

}  // namespace

TEST_F(HttpTransport, PostReturnsStatusAndBody) {
    const auto res = platform::http_send(post());
    EXPECT_EQ(res.error, 0u);
    // step none means that no stage of the exchange failed.
    EXPECT_EQ(res.step, platform::http_step::none);
    EXPECT_EQ(res.status, 200u);
    EXPECT_EQ(res.body, "ok");
    EXPECT_FALSE(res.body_truncated);
    const auto got = server_.reports();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].path, "/submit");
    EXPECT_EQ(got[0].raw_body, kForm);
    EXPECT_EQ(got[0].user_agent, "transport-test/1");
    EXPECT_EQ(got[0].content_type, "multipart/form-data; boundary=b");
}

// A 500 answer still comes back with error 0: the transport reports the status and body and does
// not treat them as a failure.
TEST_F(HttpTransport, AnErrorStatusIsAnAnswerNotAFailure) {
    server_.answer_500();
    const auto res = platform::http_send(post());
    EXPECT_EQ(res.error, 0u);
    EXPECT_EQ(res.status, 500u);
    EXPECT_EQ(res.body, "error");
}

TEST_F(HttpTransport, BodyIsCappedAndCanBeSkipped) {
    struct row {
        size_t cap;
        bool read;
        std::string body;
        bool truncated;
    } rows[] = {{2, true, "ok", false}, {1, true, "", true}, {0, true, "", true}, {1, false, "", false}};
    for (const auto &r : rows) {
        auto req = post();
        req.max_body_bytes = r.cap;
        req.read_body = r.read;
        const auto res = platform::http_send(req);
        EXPECT_EQ(res.error, 0u) << r.cap;
        EXPECT_EQ(res.status, 200u) << r.cap;
        EXPECT_EQ(res.body, r.body) << r.cap;
        EXPECT_EQ(res.body_truncated, r.truncated) << r.cap;
    }
}

// A refused connection is reported at the send_receive step, with no status.
TEST_F(HttpTransport, ARefusedConnectionCannotConnect) {
    server_.refuse();
    const auto res = platform::http_send(post());
    EXPECT_EQ(res.error, platform::kErrWinHttpCannotConnect);
    EXPECT_EQ(res.step, platform::http_step::send_receive);
    EXPECT_EQ(res.status, 0u);
}

TEST_F(HttpTransport, TlsAgainstAPlainServerIsASecureFailure) {
    auto req = post();
    req.secure = true;
    // Even with certificate errors ignored, TLS against the plain HTTP collector ends in the
    // secure-failure code.
    req.ignore_cert_errors = true;
    const auto res = platform::http_send(req);
    EXPECT_EQ(res.error, platform::kErrWinHttpSecureFailure);
    EXPECT_EQ(res.status, 0u);
}

TEST_F(HttpTransport, ASilentServerHitsTheReceiveLimit) {
    // The server holds its answer for 5000 ms while receive_ms is 300, so the call must give up
    // after about 300 ms; the bounds allow for scheduling delay.
    server_.stall(5000);
    auto req = post();
    req.limits.receive_ms = 300;
    const auto t0 = Clock::now();
    const auto res = platform::http_send(req);
    const long took = ms_since(t0);
    EXPECT_EQ(res.error, platform::kErrWinHttpTimeout);
    EXPECT_EQ(res.step, platform::http_step::send_receive);
    EXPECT_EQ(res.status, 0u);
    EXPECT_GE(took, 280);
    EXPECT_LT(took, 3000);
    server_.stop();
}

TEST_F(HttpTransport, CancellingAbandonsTheExchange) {
    server_.stall(5000);
    std::atomic<bool> cancel{false};
    auto req = post();
    req.cancel = &cancel;
    // The flag is set only once the request has reached the server, so the cancel interrupts an
    // exchange in progress, which must end well before the 5000 ms stall.
    std::thread canceller([&] {
        server_.wait_for_arrivals(1, 5000);
        cancel = true;
    });
    const auto t0 = Clock::now();
    const auto res = platform::http_send(req);
    canceller.join();
    EXPECT_EQ(res.error, platform::kErrWinHttpCancelled);
    EXPECT_LT(ms_since(t0), 3000);
    server_.stop();
}
