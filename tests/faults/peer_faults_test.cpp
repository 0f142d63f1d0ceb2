// The real libnimbo.so in the sim host while its peers misbehave: the QoS collector and the web
// backend accept requests and never answer, the helper stand-in is stopped (SIGSTOP: its pipe
// accepts and never answers) or killed mid-session, or the helper is absent so that Initialize
// fails early. Each scenario times VTOM_Initialize, every VTOM_Tick and VTOM_Shutdown; the game
// thread must never wait on a peer beyond the telemetry's 2000 ms stop limit.
//
// Each scenario prints one row; run the program directly (all scenarios in one process) for the
// whole table at the end.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "module_fixture.h"
#include "qos_collector.h"

namespace {

using Clock = std::chrono::steady_clock;
using nimbo::sim::backend_fault;

// The stop limit of telemetry (2000 ms) plus a margin for the rest of the teardown on a shared,
// noisy machine.
constexpr double kShutdownBoundMs = 3500;
// A stalled collector holds each answer this long: past the uploader's own 10 s time limits,
// so only the module's stop can end the wait.
constexpr uint32_t kCollectorStallMs = 600000;
// Frames the module runs with its peers misbehaving, after each fault has been seen to bite.
constexpr int kTicksAfterFaults = 90;

enum class helper_mode { normal, stalled, killed, absent };

struct scenario {
    const char *name;
    bool collector_stalled;
    bool backend_stalled;
    helper_mode helper;
};

// Test names and failure messages show the scenario's name.
void PrintTo(const scenario &sc, std::ostream *os) { *os << sc.name; }

struct row {
    std::string name;
    double init_ms = 0;
    double max_tick_ms = 0;
    int ticks = 0;
    double shutdown_ms = 0;
    bool init_ok = false;
};

std::vector<row> &rows() {
    static std::vector<row> r;
    return r;
}

void print_header() {
    std::printf("%-30s %14s %12s %7s %12s\n", "scenario", "Initialize ms", "max tick ms", "ticks", "Shutdown ms");
}

void print_row(const row &r) {
    std::printf("%-30s %11.1f%3s %12.1f %7d %12.1f\n", r.name.c_str(), r.init_ms, r.init_ok ? "" : "(f)",
                r.max_tick_ms, r.ticks, r.shutdown_ms);
}

class fault_table_printer : public ::testing::Environment {
public:
    void TearDown() override {
        if (rows().empty()) return;
        std::printf("\nPeer faults ((f): Initialize returned false)\n");
        print_header();
        for (const auto &r : rows()) print_row(r);
        std::fflush(stdout);
    }
};
const auto *const g_printer = ::testing::AddGlobalTestEnvironment(new fault_table_printer);

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

const char *const kBackendPaths[] = {nimbo::sim::kVoiceHelperDocPath, nimbo::sim::kWebUrlDocPath,
                                     nimbo::sim::kBtGetCfgPath,       nimbo::sim::kSetCfgPath,
                                     nimbo::sim::kIsGrayPath,         nimbo::sim::kRtcInfoPath};

class PeerFaults : public nimbo::test::ModuleTest, public ::testing::WithParamInterface<scenario> {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        const uint16_t port = nimbo::sim::collector_port(NIMBO_QOS_COLLECTOR);
        ASSERT_NE(port, 0) << "the build's collector address has no port: " << NIMBO_QOS_COLLECTOR;
        ASSERT_TRUE(collector_.start(port)) << "cannot listen on " << NIMBO_QOS_COLLECTOR;
        ASSERT_NE(nimbo::test::g_web_backend, nullptr);
    }
    void TearDown() override {
        if (helper_stopped_ && helper_.running()) ::kill(helper_.pid(), SIGCONT);
        ModuleTest::TearDown();
        if (nimbo::test::g_web_backend) nimbo::test::g_web_backend->clear_faults();
        collector_.stop();
    }

    bool backend_asked() const {
        return !nimbo::test::g_web_backend->requests_to(nimbo::sim::kWebUrlDocPath).empty();
    }

    nimbo::sim::qos_collector collector_;
    bool helper_stopped_ = false;
};

TEST_P(PeerFaults, ShutdownReturnsWithinTheStopLimit) {
    const scenario sc = GetParam();
    auto &host = new_host();
    auto *backend = nimbo::test::g_web_backend;
    backend->clear_requests();

    if (sc.helper != helper_mode::absent) {
        ASSERT_TRUE(start_helper());
    }
    if (sc.helper == helper_mode::stalled) {
        ASSERT_EQ(::kill(helper_.pid(), SIGSTOP), 0);
        helper_stopped_ = true;
    }
    if (sc.collector_stalled) collector_.stall(kCollectorStallMs);
    if (sc.backend_stalled)
        for (const char *path : kBackendPaths) backend->set_fault(path, backend_fault{backend_fault::stall, 0});

    row r;
    r.name = sc.name;
    const auto t0 = Clock::now();
    r.init_ok = mod_->initialize(host);
    r.init_ms = ms_between(t0, Clock::now());
    EXPECT_EQ(r.init_ok, sc.helper != helper_mode::absent);

    if (r.init_ok) {
        // Frames at 60 Hz of the host clock until every fault of the scenario has bitten, then
        // kTicksAfterFaults more; 10 s at most.
        const auto until = Clock::now() + std::chrono::seconds(10);
        auto next_frame = Clock::now();
        int after = -1;
        bool killed = false;
        while (after < kTicksAfterFaults && Clock::now() < until) {
            const auto t = Clock::now();
            mod_->tick(host.clock_ms += 16);
            r.max_tick_ms = std::max(r.max_tick_ms, ms_between(t, Clock::now()));
            ++r.ticks;
            if (after >= 0) {
                ++after;
            } else {
                bool bitten = true;
                if (sc.collector_stalled) bitten = bitten && collector_.wait_for_arrivals(1, 0);
                if (sc.backend_stalled) bitten = bitten && backend_asked();
                if (sc.helper == helper_mode::killed) {
                    // Killed once the session is up: its page was loaded.
                    if (!killed && host.count("navigate") > 0) {
                        helper_.kill_hard();
                        killed = true;
                    }
                    bitten = bitten && killed;
                }
                if (bitten) after = 0;
            }
            // The host's frame pace; the loop ends on the events above, not on the pause.
            next_frame += std::chrono::milliseconds(16);
            std::this_thread::sleep_until(next_frame);
        }
        EXPECT_GE(after, 0) << "the faults never bit: the scenario did not test what it names";

        const auto t1 = Clock::now();
        mod_->shutdown();
        r.shutdown_ms = ms_between(t1, Clock::now());
        EXPECT_LT(r.shutdown_ms, kShutdownBoundMs) << sc.name;
    } else {
        // The early failure stops telemetry before it returns: the same limit applies.
        EXPECT_LT(r.init_ms, kShutdownBoundMs) << sc.name;
        const auto t1 = Clock::now();
        mod_->shutdown();
        r.shutdown_ms = ms_between(t1, Clock::now());
    }

    print_header();
    print_row(r);
    std::fflush(stdout);
    rows().push_back(r);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, PeerFaults,
                         ::testing::Values(scenario{"no_fault", false, false, helper_mode::normal},
                                           scenario{"collector_stalled", true, false, helper_mode::normal},
                                           scenario{"backend_stalled", false, true, helper_mode::normal},
                                           scenario{"helper_stalled", false, false, helper_mode::stalled},
                                           scenario{"helper_killed", false, false, helper_mode::killed},
                                           scenario{"all_stalled", true, true, helper_mode::stalled},
                                           scenario{"collector_stalled_no_helper", true, false, helper_mode::absent}),
                         [](const ::testing::TestParamInfo<scenario> &info) { return std::string(info.param.name); });

}  // namespace
