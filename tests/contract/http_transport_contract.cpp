// The HTTP transport through its interface against a loopback peer (posix/http_peer.h: a Linux
// process for the Windows build under Wine, in-process on posix): HTTP status codes are answers,
// not failures; bodies, caps and what the request carries; unusable requests fail at their
// step with nothing sent; refused connections, TLS failures, the receive limit and cancelling map
// to the same WinHTTP codes on both backends. The peer's certificate is self-signed: the TLS cases
// that expect an answer set the request's ignore_cert_errors (a test-only setting), and one case
// shows that without it the exchange is a secure failure.
#include "platform/http_transport.h"

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "contract_support.h"
#include "platform/error_codes.h"

namespace p = nimbo::platform;

namespace {

template <typename B>
class HttpTransportContract : public ::testing::Test {
protected:
    void SetUp() override {
        // Both backends always have the peer (in process on posix, beside the program under Wine
        // through with_http_peer.sh): a missing peer is a failure, never a silent skip.
        ASSERT_TRUE(B::http_peer_ports(port_, tls_port_)) << "no HTTP peer (under Wine: run through ./run test-win32)";
    }
    p::http_request get(const std::string &path, bool tls = false) const {
        p::http_request r;
        r.host = "127.0.0.1";
        r.port = tls ? tls_port_ : port_;
        r.secure = tls;
        r.ignore_cert_errors = tls;
        r.path = path;
        r.limits = {3000, 3000, 3000, 3000};
        return r;
    }
    uint16_t port_ = 0, tls_port_ = 0;
};
TYPED_TEST_SUITE(HttpTransportContract, contract::backends, contract::backend_names);

TYPED_TEST(HttpTransportContract, StatusCodesAreAnswersOverHttpAndHttps) {
    for (const bool tls : {false, true}) {
        for (const uint32_t status : {200u, 201u, 204u, 400u, 403u, 404u, 500u, 503u}) {
            SCOPED_TRACE(std::to_string(status) + (tls ? " https" : " http"));
            const auto res = p::http_send(this->get("/status/" + std::to_string(status), tls));
            EXPECT_EQ(res.error, 0u);
            EXPECT_EQ(res.step, p::http_step::none);
            EXPECT_EQ(res.status, status);
            EXPECT_EQ(res.body, status == 204 ? "" : "status " + std::to_string(status));
        }
    }
}

TYPED_TEST(HttpTransportContract, PostCarriesBodyAgentAndHeaders) {
    auto req = this->get("/echo");
    req.method = "POST";
    req.body = std::string("line one\r\nline two \xe6\xb0\xb4\0end", 27);
    req.user_agent = "contract-agent/1.0";
    req.headers = {"X-Test: yes", "Content-Type: application/octet-stream"};
    const auto res = p::http_send(req);
    ASSERT_EQ(res.error, 0u);
    EXPECT_EQ(res.status, 200u);
    EXPECT_EQ(res.body, req.body + "|contract-agent/1.0|yes");
}

TYPED_TEST(HttpTransportContract, BodyIsCappedAndCanBeSkipped) {
    struct row {
        size_t size, cap;
        bool read, truncated;
    } rows[] = {{1000, 1000, true, false}, {100000, 1000, true, true}, {100000, 1 << 20, false, false}};
    for (const auto &r : rows) {
        SCOPED_TRACE(std::to_string(r.size) + " cap " + std::to_string(r.cap));
        auto req = this->get("/body/" + std::to_string(r.size));
        req.max_body_bytes = r.cap;
        req.read_body = r.read;
        const auto res = p::http_send(req);
        EXPECT_EQ(res.error, 0u);
        EXPECT_EQ(res.status, 200u);
        EXPECT_EQ(res.body_truncated, r.truncated);
        if (!r.read) EXPECT_TRUE(res.body.empty());
        else if (r.truncated) EXPECT_LE(res.body.size(), r.cap);
        else EXPECT_EQ(res.body, std::string(r.size, 'b'));
    }
}

TYPED_TEST(HttpTransportContract, UnusableRequestsFailAtTheirStepWithNothingSent) {
    struct row {
        const char *name;
        std::function<void(p::http_request &)> spoil;
        uint32_t error;
        p::http_step step;
    };
    const std::vector<row> rows = {
        {"empty host", [](auto &r) { r.host.clear(); }, p::kErrInvalidParameter, p::http_step::connect},
        {"host with a blank", [](auto &r) { r.host = "a b"; }, p::kErrWinHttpInvalidUrl, p::http_step::connect},
        {"host with a path", [](auto &r) { r.host = "127.0.0.1/x"; }, p::kErrWinHttpInvalidUrl, p::http_step::connect},
        {"empty verb", [](auto &r) { r.method.clear(); }, p::kErrInvalidParameter, p::http_step::open_request},
        {"verb with a blank", [](auto &r) { r.method = "PO ST"; }, p::kErrInvalidParameter, p::http_step::open_request},
        {"relative path", [](auto &r) { r.path = "status/200"; }, p::kErrWinHttpInvalidUrl, p::http_step::open_request},
        {"path with a blank", [](auto &r) { r.path = "/a b"; }, p::kErrWinHttpInvalidUrl, p::http_step::open_request},
        {"header with CR LF", [](auto &r) { r.headers.push_back("Cookie: a=1\r\nX-Injected: yes"); },
         p::kErrInvalidParameter, p::http_step::open_request},
        {"header with NUL", [](auto &r) { r.headers.push_back(std::string("Cookie: a=1\0X: y", 16)); },
         p::kErrInvalidParameter, p::http_step::open_request},
        {"header ending in LF", [](auto &r) { r.headers.push_back("X-Trace: 1\n"); }, p::kErrInvalidParameter,
         p::http_step::open_request},
    };
    for (const auto &r : rows) {
        auto req = this->get("/status/200");
        r.spoil(req);
        const auto res = p::http_send(req);
        EXPECT_EQ(res.error, r.error) << r.name;
        EXPECT_EQ(res.step, r.step) << r.name;
        EXPECT_EQ(res.status, 0u) << r.name;
    }
}

TYPED_TEST(HttpTransportContract, ConnectionAndTlsFailuresMapToWinHttpCodes) {
    struct row {
        const char *name;
        std::function<void(p::http_request &)> change;
        uint32_t error;
    };
    const uint16_t tls_port = this->tls_port_;
    const std::vector<row> rows = {
        {"nothing listens", [](auto &r) { r.port = 1; }, p::kErrWinHttpCannotConnect},
        {"TLS to a plain port", [](auto &r) { r.secure = true, r.ignore_cert_errors = true; }, p::kErrWinHttpSecureFailure},
        {"untrusted certificate", [tls_port](auto &r) { r.secure = true, r.ignore_cert_errors = false, r.port = tls_port; },
         p::kErrWinHttpSecureFailure},
    };
    for (const auto &r : rows) {
        auto req = this->get("/status/200");
        r.change(req);
        const auto res = p::http_send(req);
        EXPECT_EQ(res.error, r.error) << r.name;
        EXPECT_EQ(res.step, p::http_step::send_receive) << r.name;
        EXPECT_EQ(res.status, 0u) << r.name;
    }
}

TYPED_TEST(HttpTransportContract, ASilentPeerHitsTheReceiveLimitAndCancellingAbandons) {
    auto req = this->get("/stall");
    req.limits.receive_ms = 300;
    auto res = p::http_send(req);
    EXPECT_EQ(res.error, p::kErrWinHttpTimeout);
    EXPECT_EQ(res.step, p::http_step::send_receive);
    EXPECT_EQ(res.status, 0u);

    std::atomic<bool> cancel{true};  // cancelled before it starts: abandoned at once
    req = this->get("/stall");
    req.cancel = &cancel;
    res = p::http_send(req);
    EXPECT_EQ(res.error, p::kErrWinHttpCancelled);
    EXPECT_EQ(res.status, 0u);
}

}  // namespace
