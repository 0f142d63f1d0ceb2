// CZEP_Proxy_Wrapper: packets, dispatch checks, listeners, the ticket refresh, QoS records.
#include "link/czep_proxy_wrapper.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <cstring>
#include <string>
#include <vector>

#include "link/login_session.h"
#include "link_test_util.h"
#include "net/qos_command.h"
#include "qos_unit_collector.h"
#include "platform/named_pipe.h"

namespace p = nimbo::platform;
using link_test::helper_end;
using link_test::log_capture;
using link_test::wait_until;

namespace {

// The same key is given to Init and to helper_end, so the two sides meet on one pipe.
const std::u16string kKey = u"PROXYTESTKEY0001";

// v is copied as four raw bytes in host byte order, the form used for command ids and the zone
// field.
std::string u32(uint32_t v) {
    std::string s(4, '\0');
    std::memcpy(s.data(), &v, 4);
    return s;
}
// At most size bytes of text are copied and the rest is padded with NUL. Longer text is cut
// without a terminator, which the "without NUL" rows exercise.
std::string field(const std::string &text, size_t size) {
    std::string f(size, '\0');
    std::memcpy(f.data(), text.data(), std::min(size, text.size()));
    return f;
}
// The packet is command id 5 plus a 1024-byte ticket field, then padded or cut to total. The
// minimum whole packet is 4+1024 = 1028 bytes.
std::string ticket_packet(const std::string &ticket, size_t total) {
    std::string p = u32(5) + field(ticket, 1024);
    p.resize(total, '\0');
    return p;
}
// The packet is command id 8, a 64-byte version, a 64-byte uid and a 4-byte zone: 4+64+64+4 = 136
// bytes.
std::string login_packet(const std::string &ver, const std::string &uid, uint32_t zone, size_t total) {
    std::string p = u32(8) + field(ver, 64) + field(uid, 64) + u32(zone);
    p.resize(total, '\0');
    return p;
}

// Each callback is recorded as "name:kind:args" into a shared vector, so call order across
// listeners can be compared.
struct listener : IPC_CorvidEvent {
    std::string name;
    std::vector<std::string> *calls;
    listener(std::string n, std::vector<std::string> *c) : name(std::move(n)), calls(c) {}
    void OnRecvLoginTicket(const std::string &t) override { calls->push_back(name + ":ticket:" + t); }
    void OnLoginData(const std::string &v, int zone, const std::string &u) override {
        calls->push_back(name + ":login:" + v + "|" + std::to_string(zone) + "|" + u);
    }
    void OnSettingChanged() override { calls->push_back(name + ":setting"); }
};

// Reports reach the program's collector stand-in from the uploader thread.
struct qos_seen {
    std::vector<int32_t> ints;
};

// Filters the reports received so far without waiting, for use in polling loops where the count
// grows.
std::vector<qos_seen> qos_of_kind(int32_t id, int32_t kind) {
    std::vector<qos_seen> out;
    for (const auto &r : unit_qos_collector().reports())
        if (r.qos_id() == id && r.kind() == kind) out.push_back({r.event_ints()});
    return out;
}

// The reports of that id and kind once the uploader has handled every report made so far.
std::vector<qos_seen> qos_settled(int32_t id, int32_t kind) {
    // Waits up to 20000 ms for the uploader to go idle, so counts are not read before queued
    // reports arrive.
    EXPECT_TRUE(qos_command::instance().WaitIdle(20000)) << "the uploader did not finish";
    return qos_of_kind(id, kind);
}

// Each row gets a fresh proxy, listener "a", a stored ticket "before" and one packet. Three bytes
// are shorter than an id and are treated like empty. 1027 and 135 are one short of their minimums.
// 2049 exceeds the size limit that 2048 meets. Tickets holding CR or LF are refused inside
// LoginSession, so no listener sees them.
TEST(CzepProxy, OnPipeDataChecksSizesBeforeDispatch) {
    struct row {
        std::string name;
        std::string packet;
        std::vector<std::string> calls;  // of listener "a"
        std::string log;                 // a line that must be logged ("" = none expected)
    };
    const std::string t1024(1024, 't');
    const std::vector<row> rows = {
        {"empty", "", {}, "[CZEP_Proxy_Wrapper] OnPipeData, receive data is null"},
        {"three bytes", std::string("\x05\x00\x00", 3), {}, "[CZEP_Proxy_Wrapper] OnPipeData, receive data is null"},
        {"ticket 1028", ticket_packet("Cookie:abc", 1028), {"a:ticket:Cookie:abc"}, ""},
        {"ticket 1027", ticket_packet("Cookie:abc", 1027), {},
         "[CZEP_Proxy_Wrapper] OnPipeData, RES_LOGIN_TICKET truncated, size: 1027"},
        {"ticket without NUL", u32(5) + t1024 + "tail", {"a:ticket:" + t1024}, ""},
        {"ticket 2048", ticket_packet("big", 2048), {"a:ticket:big"}, ""},
        {"ticket with CR LF", ticket_packet("Cookie:vt_ticket=x\r\nX-Injected: yes", 1028), {},
         "[LoginSession] SetTicket, ticket refused: it holds CR, LF or NUL"},
        {"ticket with LF", ticket_packet("Cookie:vt_ticket=x\nX: y", 1028), {},
         "[LoginSession] SetTicket, ticket refused: it holds CR, LF or NUL"},
        {"ticket 2049", ticket_packet("big", 2049), {},
         "[CZEP_Proxy_Wrapper] OnPipeData, receive data size is too large"},
        {"login 136", login_packet("1.2.3", "user9", 42, 136), {"a:login:1.2.3|42|user9"}, ""},
        {"login 135", login_packet("1.2.3", "user9", 42, 135), {},
         "[CZEP_Proxy_Wrapper] OnPipeData, RES_LOGIN_DATA truncated, size: 135"},
        {"login fields without NUL",
         u32(8) + std::string(64, 'v') + std::string(64, 'u') + u32(7),
         {"a:login:" + std::string(64, 'v') + "|7|" + std::string(64, 'u')},
         ""},
        {"setting changed", u32(6), {"a:setting"}, "[CZEP_Proxy_Wrapper] OnPipeData, PLUGIN_NOTIFY_SETTING_CHANGED"},
        {"unknown id", u32(99) + "xx", {}, ""},
        {"request echoed back", u32(4), {}, ""},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        log_capture logs;
        std::vector<std::string> calls;
        listener a("a", &calls);
        CZEP_Proxy_Wrapper proxy;
        proxy.AddListener(&a);
        LoginSession::instance().SetTicket("before");
        proxy.OnPipeData(r.packet);
        EXPECT_EQ(calls, r.calls);
        if (!r.log.empty()) {
            EXPECT_EQ(logs.count(r.log), 1u);
        }
        // When a ticket call is expected, the stored ticket must equal the delivered one;
        // otherwise "before" must remain.
        if (r.calls.empty() || r.calls[0].find(":ticket:") == std::string::npos) {
            EXPECT_EQ(LoginSession::instance().GetTicket(), "before") << "only an accepted ticket is stored";
        } else {
            EXPECT_EQ("a:ticket:" + LoginSession::instance().GetTicket(), r.calls[0]);
        }
        // The 2049-byte packet fails the overall size check, so no per-command truncation line may
        // appear.
        if (r.name == "ticket 2049") {
            EXPECT_EQ(logs.count("truncated"), 0u) << "rejected before the command id";
        }
    }
}

// Listeners run in AddListener order, including the repeated one. A broken pipe calls none of them
// but yields one 6053/18 report holding -1.
TEST(CzepProxy, ListenersAreCalledInRegistrationOrderAndNotOnBroken) {
    std::vector<std::string> calls;
    listener a("a", &calls), b("b", &calls);
    CZEP_Proxy_Wrapper proxy;
    proxy.AddListener(&a);
    proxy.AddListener(&b);
    proxy.AddListener(&a);  // duplicates are not checked
    proxy.OnPipeData(u32(6));
    EXPECT_EQ(calls, (std::vector<std::string>{"a:setting", "b:setting", "a:setting"}));
    calls.clear();
    unit_qos_collector().clear();
    proxy.OnPipeBroken(3);
    EXPECT_TRUE(calls.empty());
    const auto q = qos_settled(6053, 18);
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].ints, std::vector<int32_t>{-1});
}

// Only the two non-empty calls report: 0 when the pipe thread starts, then -1 when it is already
// running.
TEST(CzepProxy, InitWithAnEmptyKeyDoesNothing) {
    unit_qos_collector().clear();
    CZEP_Proxy_Wrapper proxy;
    EXPECT_EQ(proxy.Init(u""), -1);  // no report: the two below are the only ones
    EXPECT_EQ(proxy.Init(kKey), 0);
    EXPECT_EQ(proxy.Init(kKey), -1) << "the pipe thread already runs";
    auto q = qos_settled(6053, 18);
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[0].ints, std::vector<int32_t>{0});
    EXPECT_EQ(q[1].ints, std::vector<int32_t>{-1});
}


TEST(CzepProxy, PacketsOnTheWireByteForByte) {
    helper_end h;
    ASSERT_TRUE(h.start(kKey));
    CZEP_Proxy_Wrapper proxy;
    unit_qos_collector().clear();
    ASSERT_EQ(proxy.Init(kKey), 0);
    ASSERT_TRUE(h.accept());
    // Update is called repeatedly to drive the proxy until the connect report joins the report
    // from Init.
    ASSERT_TRUE(wait_until([&] {
        proxy.Update();
        return qos_of_kind(6053, 18).size() == 2;
    }));
    EXPECT_EQ(qos_of_kind(6053, 18)[1].ints, std::vector<int32_t>{1}) << "connected";
    // Right after connecting, the proxy sends the ticket request (id 4) and then the login-data
    // request (id 7).
    EXPECT_EQ(h.read_packet(), std::string("\x04\x00\x00\x00", 4));
    EXPECT_EQ(h.read_packet(), std::string("\x07\x00\x00\x00", 4));

    // The frame is a 4-byte command id, a 4-byte payload length and the payload. Here the id and
    // the length of {"q":"hi"} are both 10, and the empty result shows a zero length.
    ASSERT_TRUE(proxy.NotifyModelResult(R"({"q":"hi"})"));
    EXPECT_EQ(h.read_packet(), std::string("\x0a\x00\x00\x00\x0a\x00\x00\x00", 8) + R"({"q":"hi"})");
    ASSERT_TRUE(proxy.NotifyModelResult(""));
    EXPECT_EQ(h.read_packet(), std::string("\x0a\x00\x00\x00\x00\x00\x00\x00", 8));
    // The 8-byte header counts against kMaxFrame, so kMaxFrame-8 is the largest payload. One byte
    // more makes NotifyModelResult return false.
    const std::string largest(PipeClient::kMaxFrame - 8, 'j');
    ASSERT_TRUE(proxy.NotifyModelResult(largest));
    EXPECT_EQ(h.read_packet().substr(8), largest);
    EXPECT_FALSE(proxy.NotifyModelResult(largest + "j")) << "above the transport's frame limit";
}

TEST(CzepProxy, TicketIsRequestedAgainExactlyAfterTenMinutes) {
    link_test::fake_clock clock;
    helper_end h;
    ASSERT_TRUE(h.start(kKey));
    CZEP_Proxy_Wrapper proxy(clock.fn());
    ASSERT_EQ(proxy.Init(kKey), 0);
    ASSERT_TRUE(h.accept());
    ASSERT_TRUE(wait_until([&] {
        proxy.Update();
        return proxy.IsConnected();
    }));
    // The two connection requests; the refresh is measured from the connection.
    ASSERT_EQ(h.read_packet(), u32(4));
    ASSERT_EQ(h.read_packet(), u32(7));
    // t0 is taken after both connection requests are read. The fake clock has not moved, so it
    // equals the connection time.
    const uint32_t t0 = clock.now.load();
    // A login-data request serves as a marker: whatever was sent before it arrives first.
    for (uint32_t dt : {1000u, 300000u, 599999u}) {
        clock.now = t0 + dt;
        proxy.Update();
        proxy.NotifyReqLoginData();
        EXPECT_EQ(h.read_packet(), u32(7)) << "no ticket request at +" << dt;
    }
    // Two Update calls at +600000 still send only one ticket request, so the timer restarts when
    // the request is sent.
    clock.now = t0 + 600000;
    proxy.Update();
    proxy.Update();
    proxy.NotifyReqLoginData();
    EXPECT_EQ(h.read_packet(), u32(4));
    EXPECT_EQ(h.read_packet(), u32(7)) << "exactly one at +600000";
    // The next refresh follows 600000 ms after the previous one: none at +1199999 and one at
    // +1200000.
    clock.now = t0 + 1199999;
    proxy.Update();
    proxy.NotifyReqLoginData();
    EXPECT_EQ(h.read_packet(), u32(7));
    clock.now = t0 + 1200000;
    proxy.Update();
    proxy.NotifyReqLoginData();
    EXPECT_EQ(h.read_packet(), u32(4));
    EXPECT_EQ(h.read_packet(), u32(7));
}

}  // namespace
