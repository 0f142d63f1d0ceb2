// PipeClient (the link layer's pipe transport) against an in-process pipe server, on each
// backend: frame limits both ways, connecting, reconnecting, and the bytes of a frame on the wire
// (a table both backends share, so the Windows client is shown to send what the posix one does).
#include "link/pipe_client.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "contract_support.h"
#include "link_test_util.h"
#include "platform/named_pipe.h"

namespace p = nimbo::platform;
using p::io_status;

namespace {

// The backend may share pipe names between processes (Windows does): the key names this one.
const std::u16string kKey = contract::unique(u"PIPETESTKEY");

std::string frame(const std::string &payload) {
    const uint32_t n = static_cast<uint32_t>(payload.size());
    std::string f(4, '\0');
    std::memcpy(f.data(), &n, 4);
    return f + payload;
}

// The server end, driven by the test.
struct server {
    std::unique_ptr<p::pipe_server> listener;
    std::unique_ptr<p::pipe_stream> conn;
    p::io_event stop{p::io_event::reset_mode::manual};
    bool listen() { return p::pipe_server::listen(std::u16string(PipeClient::kPipePrefix) + kKey, listener) == 0; }
    bool accept(uint32_t timeout_ms = 15000) { return listener->accept(conn, stop, timeout_ms) == io_status::ok; }
    bool read_exact(void *buf, size_t n) {
        auto *b = static_cast<char *>(buf);
        while (n) {
            size_t got = 0;
            if (conn->read_some(b, n, got, stop, nullptr, {}, 15000) != io_status::ok) return false;
            b += got;
            n -= got;
        }
        return true;
    }
    std::string read_frame() {
        uint32_t n = 0;
        if (!read_exact(&n, 4) || n > PipeClient::kMaxFrame) return "<fail>";
        std::string s(n, '\0');
        return read_exact(s.data(), n) ? s : "<fail>";
    }
    bool write(const std::string &bytes) { return conn->write_all(bytes.data(), bytes.size(), stop) == io_status::ok; }
};

// Records the callbacks in order.
struct recorder {
    std::vector<std::string> events;  // "connected", "broken:N", "data:<payload>"
    void attach(PipeClient &c) {
        c.SetCallbacks([this] { events.push_back("connected"); },
                       [this](int v) { events.push_back("broken:" + std::to_string(v)); },
                       [this](const std::string &d) { events.push_back("data:" + d); });
    }
    // Polls until `done` holds, waiting for each new event in between.
    template <class F>
    bool poll_until(PipeClient &c, F done, int timeout_ms = 15000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            c.Poll();
            if (done()) return true;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !c.WaitForEvent(static_cast<uint32_t>(left.count()) + 1)) return false;
        }
    }
    // Polls until an event with this prefix arrives.
    bool poll_for(PipeClient &c, const std::string &prefix) {
        return poll_until(c, [&] {
            for (const auto &e : events)
                if (e.rfind(prefix, 0) == 0) return true;
            return false;
        });
    }
    // Polls until `n` events arrived.
    bool poll_count(PipeClient &c, size_t n) {
        return poll_until(c, [&] { return events.size() >= n; });
    }
};

template <typename B>
class PipeClientContract : public ::testing::Test {};
TYPED_TEST_SUITE(PipeClientContract, contract::backends, contract::backend_names);

std::string repeated(const std::string &hex, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += hex;
    return out;
}

// The bytes the client puts on the wire for each payload: the length as 4 little-endian bytes,
// then the payload unchanged (spelled out here, not computed, so both backends meet one table).
TYPED_TEST(PipeClientContract, FramesOnTheWireMatchTheByteTable) {
    const struct row {
        std::string payload;
        std::string wire_hex;
    } rows[] = {
        {"m", "010000006d"},
        {std::string("\x00\xff\r\n", 4), "0400000000ff0d0a"},
        {"{\"cmd\":1}", "090000007b22636d64223a317d"},
        {"\xe6\xb0\xb4", "03000000e6b0b4"},
        {std::string(256, 'z'), "00010000" + repeated("7a", 256)},
    };
    PipeClient c;
    for (const auto &r : rows) ASSERT_TRUE(c.Send(r.payload.data(), r.payload.size()));
    server s;
    ASSERT_TRUE(s.listen());
    ASSERT_TRUE(c.Connect(kKey));
    ASSERT_TRUE(s.accept());
    for (const auto &r : rows) {
        std::string wire(r.wire_hex.size() / 2, '\0');
        ASSERT_TRUE(s.read_exact(wire.data(), wire.size()));
        EXPECT_EQ(contract::to_hex(reinterpret_cast<const uint8_t *>(wire.data()), wire.size()), r.wire_hex);
    }
    c.Stop();
}

TYPED_TEST(PipeClientContract, SendAcceptsOneTo131072BytesOnly) {
    PipeClient c;
    const std::string max(PipeClient::kMaxFrame, 'm');
    const std::string over(PipeClient::kMaxFrame + 1, 'o');
    struct row {
        const void *data;
        size_t len;
        bool ok;
    } rows[] = {{max.data(), 0, false},          {nullptr, 4, false},
                {max.data(), 1, true},           {max.data(), max.size(), true},
                {over.data(), over.size(), false}};
    for (const auto &r : rows) EXPECT_EQ(c.Send(r.data, r.len), r.ok) << r.len;

    // What was accepted goes out, in order and intact, once a server appears.
    server s;
    ASSERT_TRUE(s.listen());
    ASSERT_TRUE(c.Connect(kKey));
    ASSERT_TRUE(s.accept());
    EXPECT_EQ(s.read_frame(), "m");
    EXPECT_EQ(s.read_frame(), max);
    c.Stop();
    EXPECT_FALSE(c.Send("x", 1)) << "refused after Stop";
}

TYPED_TEST(PipeClientContract, ConnectRefusesAnEmptyKeyAndASecondStart) {
    PipeClient c;
    EXPECT_FALSE(c.Connect(u""));
    ASSERT_TRUE(c.Connect(kKey));
    const std::u16string name = c.pipe_name();
    EXPECT_EQ(name, u"\\\\.\\pipe\\tarn_base_pipe" + kKey);
    EXPECT_FALSE(c.Connect(u"OTHERKEY"));
    EXPECT_EQ(c.pipe_name(), name);
    c.Stop();
    EXPECT_TRUE(c.Connect(u"OTHERKEY")) << "Connect may follow Stop";
}

TYPED_TEST(PipeClientContract, SendQueuedBeforeTheServerExistsArrivesFirstAfterConnecting) {
    link_test::fake_clock clock;
    PipeClient c(clock.fn());
    recorder rec;
    rec.attach(c);
    ASSERT_TRUE(c.Connect(kKey));
    ASSERT_TRUE(c.Send("first", 5));
    ASSERT_TRUE(c.Send("second", 6));
    ASSERT_TRUE(c.WaitUntilRetrying(1, 15000)) << "the first opening found no server";
    server s;
    ASSERT_TRUE(s.listen());
    clock.now += PipeClient::kRetryMs;
    c.ClockAdvanced();
    ASSERT_TRUE(s.accept());
    EXPECT_EQ(s.read_frame(), "first");
    EXPECT_EQ(s.read_frame(), "second");
    ASSERT_TRUE(rec.poll_for(c, "connected"));
    // While the client's read is pending, a send still goes out at once.
    ASSERT_TRUE(c.Send("later", 5));
    EXPECT_EQ(s.read_frame(), "later");
    ASSERT_TRUE(s.write(frame("hello")));
    ASSERT_TRUE(rec.poll_for(c, "data:hello"));
}

TYPED_TEST(PipeClientContract, ThreeFailedOpeningsGiveOneBrokenThreeThenConnected) {
    link_test::fake_clock clock;
    PipeClient c(clock.fn());
    recorder rec;
    rec.attach(c);
    ASSERT_TRUE(c.Connect(kKey));
    // The first opening fails at once; every later one waits 1000 ms on the client's clock.
    ASSERT_TRUE(c.WaitUntilRetrying(1, 15000));
    for (uint64_t failed = 1; failed < 3; ++failed) {
        c.Poll();
        EXPECT_TRUE(rec.events.empty()) << failed << " failed openings";
        clock.now += PipeClient::kRetryMs - 1;
        c.ClockAdvanced();
        EXPECT_EQ(c.retry_waits(), failed) << "no opening before 1000 ms";
        clock.now += 1;
        c.ClockAdvanced();
        ASSERT_TRUE(c.WaitUntilRetrying(failed + 1, 15000));
    }
    c.Poll();
    EXPECT_EQ(rec.events, (std::vector<std::string>{"broken:3"})) << "after the third failed opening";
    // Two more failed openings add nothing.
    for (uint64_t failed = 3; failed < 5; ++failed) {
        clock.now += PipeClient::kRetryMs;
        c.ClockAdvanced();
        ASSERT_TRUE(c.WaitUntilRetrying(failed + 1, 15000));
    }
    c.Poll();
    EXPECT_EQ(rec.events, (std::vector<std::string>{"broken:3"}));
    server s;
    ASSERT_TRUE(s.listen());
    clock.now += PipeClient::kRetryMs;
    c.ClockAdvanced();
    ASSERT_TRUE(s.accept());
    ASSERT_TRUE(rec.poll_for(c, "connected"));
    EXPECT_EQ(rec.events, (std::vector<std::string>{"broken:3", "connected"}));
    EXPECT_TRUE(c.IsConnected());
}

TYPED_TEST(PipeClientContract, BadFrameLengthsCloseTheConnectionAndItReconnectsAfterASecond) {
    struct row {
        uint32_t announced;
    } rows[] = {{0}, {PipeClient::kMaxFrame + 1}, {0xFFFFFFFFu}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.announced);
        link_test::fake_clock clock;
        PipeClient c(clock.fn());
        recorder rec;
        rec.attach(c);
        server s;
        ASSERT_TRUE(s.listen());
        ASSERT_TRUE(c.Connect(kKey));
        ASSERT_TRUE(s.accept());
        ASSERT_TRUE(rec.poll_for(c, "connected"));
        // A valid frame of the largest size first: it is delivered.
        ASSERT_TRUE(s.write(frame(std::string(PipeClient::kMaxFrame, 'b'))));
        std::string header(4, '\0');
        std::memcpy(header.data(), &r.announced, 4);
        ASSERT_TRUE(s.write(header + "junk"));
        ASSERT_TRUE(rec.poll_for(c, "broken:0"));
        ASSERT_TRUE(c.WaitUntilRetrying(1, 15000));
        clock.now += PipeClient::kRetryMs - 1;
        c.ClockAdvanced();
        EXPECT_FALSE(s.accept(0)) << "no new opening before 1000 ms";
        clock.now += 1;
        c.ClockAdvanced();
        ASSERT_TRUE(s.accept()) << "reconnects";
        ASSERT_TRUE(rec.poll_count(c, 4));
        ASSERT_EQ(rec.events.size(), 4u);
        EXPECT_EQ(rec.events[0], "connected");
        EXPECT_EQ(rec.events[1], "data:" + std::string(PipeClient::kMaxFrame, 'b'));
        EXPECT_EQ(rec.events[2], "broken:0");
        EXPECT_EQ(rec.events[3], "connected");
    }
}

TYPED_TEST(PipeClientContract, AnOwnerThatStopsPollingKeepsOnlyTheNewest256Events) {
    link_test::fake_clock clock;
    PipeClient c(clock.fn());
    recorder rec;
    rec.attach(c);
    server s;
    ASSERT_TRUE(s.listen());
    ASSERT_TRUE(c.Connect(kKey));
    ASSERT_TRUE(s.accept());
    std::string burst;
    for (int i = 0; i < 300; ++i) burst += frame(std::to_string(i));
    ASSERT_TRUE(s.write(burst));
    s.conn.reset();      // connection ends: broken(0) is the last event
    s.listener.reset();  // and the client's clock never moves: no new opening either
    // broken(0) is queued before the client starts waiting to open again.
    ASSERT_TRUE(c.WaitUntilRetrying(1, 15000));
    c.Poll();
    // connected + 300 data + broken = 302 events; the 46 oldest were dropped.
    ASSERT_EQ(rec.events.size(), PipeClient::kMaxEvents);
    EXPECT_EQ(rec.events.front(), "data:45");
    EXPECT_EQ(rec.events[254], "data:299");
    EXPECT_EQ(rec.events.back(), "broken:0");
}

TYPED_TEST(PipeClientContract, StopJoinsEmptiesTheQueuesAndAllowsAFreshStart) {
    PipeClient c;
    recorder rec;
    rec.attach(c);
    server s;
    ASSERT_TRUE(s.listen());
    ASSERT_TRUE(c.Connect(kKey));
    ASSERT_TRUE(s.accept());
    ASSERT_TRUE(s.write(frame("pending")));
    ASSERT_TRUE(c.WaitForEvent(15000));  // "connected" is queued once the flag is up
    EXPECT_TRUE(c.IsConnected());
    c.Stop();
    EXPECT_FALSE(c.IsConnected());
    c.Poll();
    EXPECT_TRUE(rec.events.empty()) << "events queued before Stop are dropped";
    ASSERT_TRUE(c.Connect(kKey));
    ASSERT_TRUE(s.accept());
    ASSERT_TRUE(rec.poll_for(c, "connected"));
}

}  // namespace
