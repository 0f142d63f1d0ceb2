// The report record as the collector receives it: layout, limits, sanitising, ordering, and the
// JSON text the records are rendered to.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "log_capture.h"
#include "net/qos_command.h"
#include "qos_collector.h"

using nimbo::sim::qos_collector;
using nimbo::sim::qos_received;

namespace {

// Each is the 3-byte sequence that sanitising writes in place of '{' and '}', respectively; the
// expected strings below are built from them.
const std::string kBraceL = "\xEF\xBD\x9B", kBraceR = "\xEF\xBD\x9D";

// The collector is started before the reporter is built so that the reporter can be handed the
// collector's address. Every test then reports with the version, identifiers, account and game
// info set here.
class QosRecord : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(collector_.start());
        q_ = std::make_unique<qos_command>("127.0.0.1:1", collector_.address());
        q_->SetReportId(6050);
        q_->SetVersion(1, 2, 3, 4);
        q_->SetDeviceId("0a1b2c3d4e5f");
        q_->SetSessionId("00112233445566778899aabbccddeeff");
        q_->SetAccountText("acct-77");
        // The title holds a comma, quotes and braces, so every report checks the sanitising of
        // string 7.
        q_->SetGameInfo("1234", "Game, \"X\" {1}");
    }
    void TearDown() override {
        // The reporter is stopped and destroyed before the collector stops, so it never outlives
        // the endpoint it sends to.
        if (q_) q_->WaitForStop(1000);
        q_.reset();
        collector_.stop();
    }
    // Reports `events` and returns what the collector received, in order.
    std::vector<qos_received> send(const std::vector<qos_event> &events) {
        // Counting from the collector's current total lets a test report before calling send. The
        // returned vector still holds every record received, which is why
        // GameInfoSetLaterReachesLaterReportsOnly gets 2.
        const size_t before = collector_.count();
        for (const auto &e : events) EXPECT_TRUE(q_->Report(e));
        // On a timeout the captured log is printed to show why the reports did not arrive.
        EXPECT_TRUE(collector_.wait_for(before + events.size(), 10000)) << logs_.dump();
        auto got = collector_.reports();
        for (const auto &r : got) EXPECT_TRUE(r.parsed) << r.payload;
        return got;
    }

    // Members are destroyed in reverse order, so logs_ goes last, and its destructor flushes and
    // detaches the sink only after the reporter is gone.
    log_capture logs_;  // first: outlives the reporter's worker
    qos_collector collector_;
    std::unique_ptr<qos_command> q_;
};

qos_event ev(int32_t id, int32_t kind, std::vector<int32_t> ints, std::vector<std::string> strs = {}) {
    qos_event e;
    e.qos_id = id;
    e.kind = kind;
    e.ints = std::move(ints);
    e.strs = std::move(strs);
    return e;
}

}  // namespace

// All rows go out in one batch, so each row also checks that the previous report's strings do not
// leak into it.
TEST_F(QosRecord, LayoutOfIntegersAndStrings) {
    std::vector<int32_t> thirty(30);
    // The 30 values are 100..129. Only the first 24 are kept, so the record holds 6 fixed ints +
    // 24 = 30.
    for (int i = 0; i < 30; ++i) thirty[static_cast<size_t>(i)] = 100 + i;
    const std::string long_text(200, 'L');
    struct row {
        const char *name;
        qos_event e;
        int int_num, str_num;
        std::vector<int> event_ints;
        std::vector<std::string> ev_strs;  // expected StrList 4, 5, 8, 9 (8 and 9 only when sent)
    };
    // Ints are 6 fixed plus up to 24 of the event's. Strings are 8 fixed: the first two event
    // strings fill slots 4 and 5, a third adds slot 8 (StrNum 9), a fourth adds slot 9 (StrNum
    // 10), and a fifth is dropped. In the last row, 50 braces grow to 150 bytes; 43 of the 3-byte
    // sequences would need 129 bytes, so only 42 (126 bytes) fit under 127.
    const std::vector<row> rows = {
        {"no values", ev(6053, 20, {}), 6, 8, {}, {"", ""}},
        {"one int", ev(6053, 20, {-2}), 7, 8, {-2}, {"", ""}},
        {"three ints", ev(6050, 4, {1, 0, 1}), 9, 8, {1, 0, 1}, {"", ""}},
        {"thirty ints keep 24", ev(6051, 32, thirty), 30, 8,
         std::vector<int>(thirty.begin(), thirty.begin() + 24), {"", ""}},
        {"one string", ev(6052, 30, {1}, {"s1"}), 7, 8, {1}, {"s1", ""}},
        {"two strings", ev(6052, 30, {}, {"s1", "s2"}), 6, 8, {}, {"s1", "s2"}},
        {"three strings", ev(6050, 5, {8, 9}, {"s1", "s2", "s3"}), 8, 9, {8, 9}, {"s1", "s2", "s3", ""}},
        {"four strings", ev(6053, 29, {}, {"s1", "s2", "s3", "s4"}), 6, 10, {}, {"s1", "s2", "s3", "s4"}},
        {"five strings keep 4", ev(6053, 29, {}, {"s1", "s2", "s3", "s4", "s5"}), 6, 10, {},
         {"s1", "s2", "s3", "s4"}},
        {"strings of the previous report are cleared", ev(6053, 20, {}), 6, 8, {}, {"", ""}},
        {"sanitised", ev(6053, 33, {}, {"a,b", "{\"q\"}"}), 6, 8, {}, {"a;b", kBraceL + "'q'" + kBraceR}},
        {"200 bytes cut to 127", ev(6053, 33, {}, {long_text}), 6, 8, {}, {std::string(127, 'L'), ""}},
        {"grown by sanitising then cut", ev(6053, 33, {}, {std::string(50, '{')}), 6, 8, {},
         {[&] {
              std::string s;
              for (int i = 0; i < 42; ++i) s += kBraceL;
              return s;
          }(),
          ""}},
    };
    std::vector<qos_event> events;
    for (const auto &r : rows) events.push_back(r.e);
    const auto got = send(events);
    ASSERT_EQ(got.size(), rows.size());

    for (size_t i = 0; i < rows.size(); ++i) {
        const auto &r = rows[i];
        const auto &g = got[i];
        // Failures inside the loop are tagged with the row's name.
        SCOPED_TRACE(r.name);
        EXPECT_EQ(g.qos_id(), r.e.qos_id);
        const auto ints = g.ints();
        const auto strs = g.strs();
        // These are ASSERTs because the fixed indexes below would run past shorter vectors.
        ASSERT_EQ(ints.size(), static_cast<size_t>(r.int_num));
        ASSERT_EQ(strs.size(), static_cast<size_t>(r.str_num));
        // The counts inside the rendered Comm object must agree with the list lengths.
        EXPECT_EQ(g.report["Body"]["QOSRep"]["QosList"][0]["AppendDesc"]["Comm"]["IntNum"].asInt(), r.int_num);
        EXPECT_EQ(g.report["Body"]["QOSRep"]["QosList"][0]["AppendDesc"]["Comm"]["StrNum"].asInt(), r.str_num);
        EXPECT_EQ(ints[0], (1 << 16) | 2);
        EXPECT_EQ(ints[1], (3 << 16) | 4);
        EXPECT_EQ(ints[4], r.e.kind);
        // Slots 2 and 3 hold the time stamp and are checked in the next test. Slot 5 is -1 in
        // every row.
        EXPECT_EQ(ints[5], -1);
        EXPECT_EQ(g.event_ints(), r.event_ints);
        // Both identifier strings keep a fixed '#'-separated layout around the device and session
        // ids.
        EXPECT_EQ(strs[0], "0a1b2c3d4e5f#0#0#3.2.1.7#0###0");
        EXPECT_EQ(strs[1], "00112233445566778899aabbccddeeff##0##0#0#0");
        EXPECT_EQ(strs[2], "acct-77");
        EXPECT_EQ(strs[3], "1.2.3.4");
        EXPECT_EQ(strs[6], "1234");
        // The comma becomes ';', double quotes become single quotes, and braces become
        // kBraceL/kBraceR.
        EXPECT_EQ(strs[7], "Game; 'X' " + kBraceL + "1" + kBraceR);
        const size_t slots[] = {4, 5, 8, 9};
        // Slots at or past StrNum are skipped, so the trailing "" in the "three strings" row (slot
        // 9, StrNum 9) is never compared.
        for (size_t k = 0; k < r.ev_strs.size(); ++k)
            if (slots[k] < strs.size()) {
                EXPECT_EQ(strs[slots[k]], r.ev_strs[k]) << "slot " << slots[k];
            }
    }
}

TEST_F(QosRecord, ConsecutiveReportsCarryTheirOwnIdKindAndARisingTimeStamp) {
    const auto got = send({ev(6053, 21, {0}), ev(6050, 3, {-1}), ev(6052, 17, {5})});
    ASSERT_EQ(got.size(), 3u);
    const int ids[] = {6053, 6050, 6052}, kinds[] = {21, 3, 17};
    uint64_t last = 0;
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(got[i].qos_id(), ids[i]);
        EXPECT_EQ(got[i].kind(), kinds[i]);
        const auto ints = got[i].ints();
        // ints[3] is the high half and ints[2] the low half. Casting each through uint32_t keeps a
        // negative half from sign-extending into the other.
        const uint64_t ts = (static_cast<uint64_t>(static_cast<uint32_t>(ints[3])) << 32) |
                            static_cast<uint32_t>(ints[2]);
        EXPECT_GT(ts, last) << i;
        last = ts;
    }
}

// Empty ids leave their fields blank but keep every separator.
TEST_F(QosRecord, WithoutAdapterTheDeviceDescriptionBeginsWithTheSeparator) {
    q_->SetDeviceId("");
    q_->SetSessionId("");
    const auto got = send({ev(6053, 20, {0})});
    ASSERT_EQ(got.size(), 1u);
    const auto strs = got[0].strs();
    EXPECT_EQ(strs[0], "#0#0#3.2.1.7#0###0");
    EXPECT_EQ(strs[1], "##0##0#0#0");
}

TEST_F(QosRecord, GameInfoSetLaterReachesLaterReportsOnly) {
    EXPECT_TRUE(q_->Report(ev(6050, 4, {1, 0, 0})));
    // Waiting here makes sure the first record was built with the SetUp values before they change.
    ASSERT_TRUE(collector_.wait_for(1, 10000));
    q_->SetGameInfo("987654321", "Second Game");
    // 300 bytes are cut to 127 in the second record.
    q_->SetAccountText(std::string(300, 'a'));
    const auto got = send({ev(6050, 5, {1})});
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].strs()[6], "1234");
    EXPECT_EQ(got[1].strs()[6], "987654321");
    EXPECT_EQ(got[1].strs()[7], "Second Game");
    EXPECT_EQ(got[1].strs()[2], std::string(127, 'a'));
}

TEST_F(QosRecord, ReportsFromManyThreadsArriveWholeAndInEachThreadsOrder) {
    constexpr int kThreads = 4, kEach = 25;
    std::vector<std::thread> threads;
    // Four threads report 25 events each at the same time. Every event carries its thread and
    // index in both ints and strings.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([this, t] {
            for (int i = 0; i < kEach; ++i)
                q_->Report(ev(6051, 40 + t, {t, i}, {"thread" + std::to_string(t), std::to_string(i)}));
        });
    for (auto &th : threads) th.join();
    ASSERT_TRUE(collector_.wait_for(kThreads * kEach, 20000)) << collector_.count();
    const auto got = collector_.reports();
    // next[t] is the index expected next from thread t. Threads may interleave freely, but each
    // thread's own reports must arrive in order.
    int next[kThreads] = {};
    for (const auto &g : got) {
        const auto e = g.event_ints();
        const auto s = g.strs();
        ASSERT_EQ(e.size(), 2u);
        const int t = e[0];
        ASSERT_GE(t, 0);
        ASSERT_LT(t, kThreads);
        // Every record is one event's own, never a mix of two.
        EXPECT_EQ(g.kind(), 40 + t);
        EXPECT_EQ(s[4], "thread" + std::to_string(t));
        EXPECT_EQ(s[5], std::to_string(e[1]));
        EXPECT_EQ(e[1], next[t]) << "thread " << t;
        next[t] = e[1] + 1;
    }
    // Ending at 25 for every thread proves no report was lost.
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kEach);
}

TEST_F(QosRecord, FirstReportInitialisesOnceAndLogsEachReport) {
    send({ev(6053, 20, {-2}, {"x"}), ev(6050, 3, {0})});
    // Exactly one initialisation line across two reports shows that only the first report
    // initialises.
    EXPECT_EQ(logs_.count_containing("[qos] InitQos success, server=127.0.0.1 port=" +
                                     std::to_string(collector_.port())),
              1u)
        << logs_.dump();
    // "ints=7 strs=8" is 6 fixed ints plus one event int, and 8 strings because one event string
    // still fits in slot 4.
    EXPECT_TRUE(logs_.has("[qos] report qos_id=6053 kind=20 ints=7 strs=8 via=http"));
    EXPECT_TRUE(logs_.has("[qos] report qos_id=6050 kind=3 ints=7 strs=8 via=http"));
    EXPECT_TRUE(logs_.has("[Qos_http_handler] SetServerDomain old=127.0.0.1:1 new=" + collector_.address()));
}

// BuildQosJson is fed a task directly, bypassing the reporter.
TEST(QosJson, RenderedTextIsCompactWithMembersInAscendingOrder) {
    qos_task t;
    t.QosID = 6053;
    t.IntList[0] = 65538;
    t.IntList[1] = 196612;
    t.IntList[2] = 7;
    t.IntList[3] = 0;
    t.IntList[4] = 20;
    t.IntList[5] = -1;
    t.IntList[6] = -2;
    t.IntList[7] = 99;  // beyond IntNum: not sent
    t.IntNum = 7;
    // Ten strings are set but StrNum is 8, so both "unsent" strings are left out. "q\"x" comes
    // back JSON-escaped rather than sanitised.
    const char *strs[] = {"d#0", "s#", "acct", "1.2.3.4", "q\"x", "", "42", "G", "unsent", "unsent"};
    for (size_t i = 0; i < std::size(strs); ++i) t.set_str(i, strs[i]);
    t.StrNum = 8;
    const std::string expected =
        "mqos={\"Body\":{\"QOSRep\":{\"BusinessID\":1,\"Flag\":1,\"QosList\":[{\"AppendDesc\":{\"Comm\":{"
        "\"IntList\":[65538,196612,7,0,20,-1,-2],\"IntNum\":7,"
        "\"StrList\":[\"d#0\",\"s#\",\"acct\",\"1.2.3.4\",\"q\\\"x\",\"\",\"42\",\"G\"],\"StrNum\":8}},"
        "\"AppendDescFlag\":2,\"QosID\":6053,\"QosVal\":0}],\"QosNum\":1}},\"Head\":{\"Cmd\":5}}\n";
    EXPECT_EQ(BuildQosJson(t), expected);
}
