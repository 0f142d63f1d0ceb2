// The helper link against the real RIRadiz.exe stand-in process: protocol end to end, a helper
// that misbehaves, a helper that is killed and restarted, its battle-state block, and the voice
// runtime it installs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "helper_process.h"
#include "link/czep_proxy_wrapper.h"
#include "link/login_session.h"
#include "link/shared_memory.h"
#include "link/vt_battle_state_client.h"
#include "link_test_util.h"
#include "platform/shared_memory.h"

using link_test::log_capture;
using link_test::wait_until;
using nimbo::sim::helper_process;

namespace {

// Passed unchanged to Init by each proxy test below.
const std::u16string kKey = u"B24E07D91C6A4F38A5E2D0C97F1B3E64";

// Records each proxy callback as text so whole sequences can be compared; a login becomes
// "version|zone|user", so version 2.1.0, zone 9 and user u-77 give "2.1.0|9|u-77".
struct listener : IPC_CorvidEvent {
    std::vector<std::string> tickets, logins;
    int settings = 0;
    void OnRecvLoginTicket(const std::string &t) override { tickets.push_back(t); }
    void OnLoginData(const std::string &v, int zone, const std::string &u) override {
        logins.push_back(v + "|" + std::to_string(zone) + "|" + u);
    }
    void OnSettingChanged() override { ++settings; }
};

// A value "name=N" from the stand-in's stats line (-1 when absent).
long stat(const std::string &stats, const std::string &name) {
    std::istringstream in(stats);
    std::string tok;
    // rfind at position 0 is a prefix test on each space-separated token, so "req_ticket=1"
    // matches only the name req_ticket. A name that is only a prefix of another, such as "req",
    // looks for "req=" and does not match it. std::stol throws if the text after '=' is not a
    // number.
    while (in >> tok)
        if (tok.rfind(name + "=", 0) == 0) return std::stol(tok.substr(name.size() + 1));
    return -1;
}

// One helper process per test. TearDown stops it and then removes, by name, the shared blocks that
// a hard-killed helper would leave behind.
class HelperStandIn : public ::testing::Test {
protected:
    void TearDown() override {
        helper_.stop();
        // A killed stand-in cannot remove its blocks.
        nimbo::platform::shm_remove(nimbo::link::kSharedInfoName);
        // Only game id 1002's battle block is removed, the id the battle test passes to the helper
        // and to the client.
        nimbo::platform::shm_remove(vt_battle_state_client::BlockName(1002));
    }
    // Returns whether the helper process started; the voice runtime rows rely on this being false
    // for a missing source directory.
    bool start(std::vector<std::string> args) { return helper_.start(helper_process::default_path(), args, true); }
    // Ticks the proxy (as the orchestrator does) until `pred` holds.
    bool tick_until(CZEP_Proxy_Wrapper &proxy, const std::function<bool()> &pred, int timeout_ms = 15000) {
        // Each poll ticks the proxy once and then checks pred, so an event that tick delivered is
        // seen in the same poll; wait_until sleeps 5 ms between polls.
        return wait_until(
            [&] {
                proxy.Update();
                return pred();
            },
            timeout_ms);
    }
    helper_process helper_;
};

// The helper gets a ticket, a version, a user and a zone on its command line. The proxy must hand
// them to the listener and to LoginSession, and the helper must count exactly one request of each
// kind. After that, an event pushed by the helper and a model result sent by the proxy must each
// cross once, non-ASCII text included.
TEST_F(HelperStandIn, TicketLoginDataSettingChangeAndModelResultCrossTheProcessBoundary) {
    ASSERT_TRUE(start({"--no-shared-info", "--ticket", "Cookie:tkt-42", "--game-version", "2.1.0", "--user-id",
                       "u-77", "--login-zone", "9"}));
    listener l;
    CZEP_Proxy_Wrapper proxy;
    proxy.AddListener(&l);
    ASSERT_EQ(proxy.Init(kKey), 0);
    ASSERT_TRUE(tick_until(proxy, [&] { return !l.tickets.empty() && !l.logins.empty(); }));
    EXPECT_EQ(l.tickets, std::vector<std::string>{"Cookie:tkt-42"});
    EXPECT_EQ(l.logins, std::vector<std::string>{"2.1.0|9|u-77"});
    EXPECT_EQ(LoginSession::instance().GetTicket(), "Cookie:tkt-42");
    // The stats reply is a line of name=N tokens, read one at a time by stat.
    const std::string stats = helper_.command("stats");
    EXPECT_EQ(stat(stats, "req_ticket"), 1) << stats;
    EXPECT_EQ(stat(stats, "req_data"), 1) << stats;

    // "ok" is the helper's reply to every command it accepted; the pushed event still has to be
    // ticked out of the proxy.
    ASSERT_EQ(helper_.command("push setting-changed"), "ok");
    ASSERT_TRUE(tick_until(proxy, [&] { return l.settings == 1; }));

    ASSERT_TRUE(proxy.NotifyModelResult(R"({"round":1,"answer":"你好"})"));
    // No tick is needed here: while connected a send goes out at once, so only the helper's
    // counter is polled.
    ASSERT_TRUE(wait_until([&] { return stat(helper_.command("stats"), "model_results") == 1; }));
    // The reply holds "ok", the count and then, after a tab, the payloads in arrival order.
    EXPECT_EQ(helper_.command("model-results"), "ok 1\t{\"round\":1,\"answer\":\"你好\"}");
}

// Each row makes the helper send a malformed packet or end the connection. The proxy must log the
// bad packet and keep the connection, or else reconnect and ask again, with the listener still
// working in both cases.
TEST_F(HelperStandIn, MisbehavingHelperIsLoggedAndSurvived) {
    ASSERT_TRUE(start({"--no-shared-info"}));
    listener l;
    CZEP_Proxy_Wrapper proxy;
    proxy.AddListener(&l);
    ASSERT_EQ(proxy.Init(kKey), 0);
    ASSERT_TRUE(tick_until(proxy, [&] { return l.tickets.size() == 1; }));

    // A row pairs a helper command with its expected outcome: either a kept connection and one log
    // line, or a reconnect.
    struct row {
        std::string command;
        bool drops_connection;
        std::string log;  // logged once when the packet reaches the proxy ("" = none)
    } rows[] = {
        {"push raw 050000", false, "[CZEP_Proxy_Wrapper] OnPipeData, receive data is null"},
        {"push raw 05000000" + std::string(2 * 1000, 'a'), false,
         "[CZEP_Proxy_Wrapper] OnPipeData, RES_LOGIN_TICKET truncated, size: 1004"},
        {"push raw 05000000" + std::string(2 * 2100, 'a'), false,
         "[CZEP_Proxy_Wrapper] OnPipeData, receive data size is too large"},
        {"push raw 0800000041", false, "[CZEP_Proxy_Wrapper] OnPipeData, RES_LOGIN_DATA truncated, size: 5"},
        {"push header 0", true, ""},
        {"push header 131073 0500", true, ""},
        {"push header 2000 05000000", true, ""},  // a frame cut short, then the pipe closes
        {"close", true, ""},
    };
    // Raw payloads are given in hex, two characters per byte, so "05000000" followed by 2000 'a'
    // is 4 + 1000 = 1004 bytes, the size the log reports; "0800000041" is 5 bytes. Each row starts
    // from a connected proxy, because the previous row either kept its connection or waited for
    // the reconnect.
    for (const auto &r : rows) {
        SCOPED_TRACE(r.command);
        log_capture logs;
        // The counters are read before the command, so each row checks only its own effect.
        const long connections = stat(helper_.command("stats"), "connections");
        const size_t tickets = l.tickets.size();
        const size_t logins = l.logins.size();
        ASSERT_EQ(helper_.command(r.command), "ok");
        // Only this row needs an explicit close: its header announced more bytes than were sent,
        // and the row expects the connection to end.
        if (r.command.rfind("push header 2000", 0) == 0) {
            ASSERT_EQ(helper_.command("close"), "ok");
        }
        if (r.drops_connection) {
            // Reconnects by itself and asks again for the ticket and the login data. The helper counts
            // a request before it answers it, so both answers mean both requests are counted.
            ASSERT_TRUE(tick_until(proxy, [&] {
                return l.tickets.size() == tickets + 1 && l.logins.size() == logins + 1;
            }));
            const std::string stats = helper_.command("stats");
            EXPECT_EQ(stat(stats, "connections"), connections + 1) << stats;
            // Every connection asks exactly once for each answer, so the three counters move
            // together. The first connection plus two dropped ones give 3 for all three.
            EXPECT_EQ(stat(stats, "req_ticket"), stat(stats, "connections")) << stats;
            EXPECT_EQ(stat(stats, "req_data"), stat(stats, "connections")) << stats;
        } else {
            // Exactly one match: the message is logged once per bad packet, not once per tick.
            ASSERT_TRUE(tick_until(proxy, [&] { return logs.count(r.log) == 1; })) << r.log;
            // The connection stayed: a setting change still arrives on it.
            const int settings = l.settings;
            ASSERT_EQ(helper_.command("push setting-changed"), "ok");
            ASSERT_TRUE(tick_until(proxy, [&] { return l.settings == settings + 1; }));
            // An unchanged connection count shows the proxy did not reconnect in the background.
            EXPECT_EQ(stat(helper_.command("stats"), "connections"), connections);
        }
    }
}

// The helper delays its answers by 1500 ms; the test times every single Update while it waits for
// the ticket.
TEST_F(HelperStandIn, SlowHelperNeverBlocksTheTick) {
    ASSERT_TRUE(start({"--no-shared-info", "--answer-delay-ms", "1500"}));
    listener l;
    CZEP_Proxy_Wrapper proxy;
    proxy.AddListener(&l);
    ASSERT_EQ(proxy.Init(kKey), 0);
    const auto t0 = std::chrono::steady_clock::now();
    auto longest = std::chrono::steady_clock::duration::zero();
    ASSERT_TRUE(wait_until([&] {
        const auto a = std::chrono::steady_clock::now();
        proxy.Update();
        longest = std::max(longest, std::chrono::steady_clock::now() - a);
        return !l.tickets.empty();
    }));
    // 1400 rather than 1500 leaves 100 ms of slack for timer granularity.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1400)) << "the answer was delayed";
    // The bound sits far below the 1500 ms delay, so an Update that waited for the answer would
    // exceed it.
    EXPECT_LT(longest, std::chrono::milliseconds(500)) << "Update only takes what is queued";
}

// One proxy outlives four helpers. Each helper is started, sent to live, and killed, and the five
// sends made while it is gone must reach the next helper in order.
TEST_F(HelperStandIn, KilledAndRestartedHelperLosesNothingQueuedWhileItWasGone) {
    listener l;
    CZEP_Proxy_Wrapper proxy;
    proxy.AddListener(&l);
    // Init succeeds with no helper running yet; the first helper starts inside the loop.
    ASSERT_EQ(proxy.Init(kKey), 0);
    int sent = 0, delivered = 0;
    constexpr int kRuns = 4;
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE(run);
        const std::string ticket = "ticket-run-" + std::to_string(run);
        ASSERT_TRUE(start({"--no-shared-info", "--ticket", ticket}));
        // Everything queued while no helper ran goes out first, then the two requests.
        ASSERT_TRUE(tick_until(proxy, [&] { return !l.tickets.empty() && l.tickets.back() == ticket; }));
        // Each new helper process counts from zero. Run 0 expects nothing queued; runs 1 to 3
        // expect the five sent after the previous kill, then 5 + 3 = 8 once the live sends arrive.
        const int queued_while_gone = run == 0 ? 0 : 5;
        ASSERT_TRUE(wait_until([&] { return stat(helper_.command("stats"), "model_results") == queued_while_gone; }));
        delivered += queued_while_gone;
        // While connected: sends go out at once.
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(proxy.NotifyModelResult("{\"run\":" + std::to_string(run) + ",\"live\":" + std::to_string(i) + "}"));
            ++sent;
        }
        ASSERT_TRUE(wait_until([&] { return stat(helper_.command("stats"), "model_results") == queued_while_gone + 3; }));
        delivered += 3;
        const std::string stats = helper_.command("stats");
        // One request of each kind per helper, even though the proxy reconnected and flushed its
        // queue first.
        EXPECT_EQ(stat(stats, "req_ticket"), 1) << stats;
        EXPECT_EQ(stat(stats, "req_data"), 1) << stats;

        // A hard kill gives the helper no chance to close the pipe or remove its blocks.
        helper_.kill_hard();
        // Ticking until the proxy reports the loss ensures the next five sends happen while it is
        // disconnected.
        ASSERT_TRUE(tick_until(proxy, [&] { return !proxy.IsConnected(); }));
        // NotifyModelResult still returns true with no helper connected; the message waits in the
        // proxy.
        for (int i = 0; i < 5; ++i) {
            ASSERT_TRUE(proxy.NotifyModelResult("{\"run\":" + std::to_string(run) + ",\"queued\":" + std::to_string(i) + "}"));
            ++sent;
        }
    }
    // The last five wait for a helper that comes back once more.
    ASSERT_TRUE(start({"--no-shared-info", "--ticket", "ticket-final"}));
    // The final helper receives exactly the five queued after run 3's kill.
    ASSERT_TRUE(wait_until([&] { return stat(helper_.command("stats"), "model_results") == 5; }));
    delivered += 5;
    const std::string results = helper_.command("model-results");
    EXPECT_NE(results.find("{\"run\":3,\"queued\":0}"), std::string::npos) << results;
    EXPECT_NE(results.find("{\"run\":3,\"queued\":4}"), std::string::npos) << results;
    // The first payload in the reply starts right after the first tab, so run 3's "queued":0
    // coming first shows the queue kept its order.
    EXPECT_EQ(results.find("{\"run\":3,\"queued\":0}"), results.find('\t') + 1) << "queued order kept";
    // sent = 4 × (3 + 5) = 32; delivered = 3 + 3 × 8 + 5 = 32.
    EXPECT_EQ(sent, delivered);
    std::printf("helper restarts: %d, model results sent: %d, delivered: %d\n", kRuns, sent, delivered);
    // The login data answer follows the ticket on the same connection.
    ASSERT_TRUE(tick_until(proxy, [&] {
        // kRuns + 1 = 5 connections: one per run plus the final helper.
        return l.tickets.back() == "ticket-final" && l.logins.size() == static_cast<size_t>(kRuns + 1);
    }));
    EXPECT_EQ(l.tickets.size(), static_cast<size_t>(kRuns + 1)) << "one ticket per connection";
    EXPECT_EQ(l.logins.size(), static_cast<size_t>(kRuns + 1));
}

TEST_F(HelperStandIn, BattleBlockWrittenByTheHelperProcess) {
    // No pipe is used here; the helper only writes the battle block for game 1002, every 20 ms.
    ASSERT_TRUE(start({"--no-shared-info", "--no-pipe", "--battle", "--game-id", "1002", "--battle-period-ms", "20"}));
    log_capture logs;
    link_test::fake_clock clock;
    // The client reads time from the fake clock, so staleness depends on clock.now alone, not on
    // wall time.
    vt_battle_state_client c(clock.fn());
    c.Init(1002);
    auto poll_until = [&](int answer) {
        return wait_until([&] {
            clock.now += 10;  // far below the 5000 ms staleness
            return c.Poll() == answer;
        });
    };
    // Poll starts at 1 and reaches 2 after "battle in 1". Flags 0 or version 3 bring it to 0, and
    // restoring flags 1 or version 2 brings it back to 2.
    ASSERT_TRUE(poll_until(1));
    ASSERT_EQ(helper_.command("battle in 1"), "ok");
    ASSERT_TRUE(poll_until(2));
    ASSERT_EQ(helper_.command("battle flags 0"), "ok");
    ASSERT_TRUE(poll_until(0));
    ASSERT_EQ(helper_.command("battle flags 1"), "ok");
    ASSERT_TRUE(poll_until(2));
    ASSERT_EQ(helper_.command("battle version 3"), "ok");
    ASSERT_TRUE(poll_until(0));
    ASSERT_EQ(helper_.command("battle version 2"), "ok");
    ASSERT_TRUE(poll_until(2));

    // A writer held in the middle of an update: undecided, then detached after 5000 ms.
    ASSERT_EQ(helper_.command("battle mode hold-odd"), "ok");
    EXPECT_EQ(c.Poll(), 0);
    // 5001 ms is one past the 5000 ms limit, which detaches the client and logs once.
    clock.now += 5001;
    EXPECT_EQ(c.Poll(), 0);
    EXPECT_FALSE(c.attached());
    EXPECT_EQ(logs.count("stale for"), 1u);

    // Back to normal; a writer that simply stops is detached as well.
    ASSERT_EQ(helper_.command("battle mode normal"), "ok");
    clock.now += 5000;
    ASSERT_TRUE(poll_until(2));
    ASSERT_EQ(helper_.command("battle mode stopped"), "ok");
    c.Poll();
    // After the writer stops, 5001 ms of fake time with no update detaches the client again,
    // giving a second "stale for" line.
    clock.now += 5001;
    EXPECT_EQ(c.Poll(), 0);
    EXPECT_FALSE(c.attached());
    EXPECT_EQ(logs.count("stale for"), 2u);
}

// Reads the whole file as bytes; a file that cannot be opened yields an empty string, which is why
// the checks below also require non-empty content.
std::string file_bytes(const std::filesystem::path &p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Each row starts the helper with a voice runtime source and an install root. It then checks that
// only the source's *.dll files land, byte for byte, under apps/voice, or that nothing lands when
// the source is missing.
TEST_F(HelperStandIn, VoiceRuntimeIsInstalledUnderTheVantorPath) {
    namespace fs = std::filesystem;
    // The process id in the name keeps runs of this binary from sharing the directory.
    const fs::path root = fs::temp_directory_path() / ("nimbo-voice-runtime-" + std::to_string(::getpid()));
    fs::remove_all(root);
    const fs::path own = root / "own";
    // A directory named nested.dll and a readme.txt sit beside a.dll; neither may be installed.
    fs::create_directories(own / "nested.dll");
    std::ofstream(own / "a.dll") << "library a";
    std::ofstream(own / "readme.txt") << "not a library";
    // An older a.dll is placed at the destination beforehand, so the byte comparison shows that it
    // was replaced.
    const fs::path stale = root / "own-install" / "apps" / "voice" / "a.dll";
    fs::create_directories(stale.parent_path());
    std::ofstream(stale) << "an older a";

    // Rows: the engine directory set at build time, the local directory above, and a source that
    // does not exist, for which start must fail.
    struct row {
        std::string from;
        fs::path vantor;
        bool starts;
        std::vector<std::string> installed;  // compared byte for byte with the source
    } rows[] = {
        {NIMBO_ENGINE_DIR, root / "engines" / "Vantor Client", true, {"vlmkit.dll", "vox_rtc.dll", "vox_wakeup.dll"}},
        {own.string(), root / "own-install", true, {"a.dll"}},  // an older copy is replaced
        {(root / "missing").string(), root / "missing-install", false, {}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.from);
        const bool started =
            start({"--no-shared-info", "--no-pipe", "--vantor-path", r.vantor.string(), "--voice-runtime", r.from});
        EXPECT_EQ(started, r.starts);
        // The helper is stopped in every row before the install directory is read.
        helper_.stop();
        if (!r.starts) {
            // A failed start leaves no runtime in place.
            EXPECT_FALSE(fs::exists(r.vantor / "apps" / "voice" / "vox_rtc.dll"));
            continue;
        }
        std::vector<std::string> names;
        for (const auto &e : fs::directory_iterator(r.vantor / "apps" / "voice")) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, r.installed) << "the *.dll files only";
        for (const auto &n : r.installed) {
            const std::string bytes = file_bytes(r.vantor / "apps" / "voice" / n);
            EXPECT_FALSE(bytes.empty()) << n;
            // Comparing with the source, not just checking presence, catches the older a.dll left
            // in place.
            EXPECT_EQ(bytes, file_bytes(fs::path(r.from) / n)) << n;
        }
    }
    fs::remove_all(root);
}

}  // namespace
