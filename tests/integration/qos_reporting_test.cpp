// Telemetry of the real module: what the collector stand-in at the build's collector address
// receives while the sim host initialises and shuts the module down.
#include <gtest/gtest.h>

#include <regex>
#include <tuple>

#include "module_fixture.h"
#include "qos_collector.h"

using nimbo::sim::qos_collector;

namespace {

using report = std::tuple<int, int, std::vector<int>>;  // qos id, kind, event integers

class ModuleTelemetry : public nimbo::test::ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        const uint16_t port = nimbo::sim::collector_port(NIMBO_QOS_COLLECTOR);
        ASSERT_NE(port, 0) << "the build's collector address has no port: " << NIMBO_QOS_COLLECTOR;
        ASSERT_TRUE(collector_.start(port)) << "cannot listen on " << NIMBO_QOS_COLLECTOR;
    }
    void TearDown() override {
        ModuleTest::TearDown();
        collector_.stop();
    }
    std::vector<report> received() const {
        std::vector<report> out;
        for (const auto &r : collector_.reports()) out.emplace_back(r.qos_id(), r.kind(), r.event_ints());
        return out;
    }
    static bool contains(const std::vector<report> &all, const report &r) {
        return std::find(all.begin(), all.end(), r) != all.end();
    }

    qos_collector collector_;
};

}  // namespace

TEST_F(ModuleTelemetry, InitWithoutSharedInformationReportsItAndSucceeds) {
    auto &host = new_host();
    ASSERT_TRUE(start_helper({"--no-shared-info"}));
    ASSERT_TRUE(mod_->initialize(host));
    ASSERT_TRUE(collector_.wait_for(2, 10000)) << collector_.count();
    mod_->shutdown();  // flushes telemetry

    const auto all = received();
    ASSERT_GE(all.size(), 2u);
    EXPECT_TRUE(contains(all, report{6053, 20, {-2}}));
    EXPECT_EQ(all.back(), (report{6050, 3, {0}}));  // "Init done" comes last

    // What every record carries, end to end.
    const auto strs = collector_.reports().back().strs();
    ASSERT_EQ(strs.size(), 8u);
    EXPECT_TRUE(std::regex_match(strs[0], std::regex("([0-9a-f]{12})?#0#0#3\\.2\\.1\\.7#0###0"))) << strs[0];
    for (const auto &r : collector_.reports()) {
        EXPECT_EQ(r.user_agent, "nimbo_qos/1.0");
        EXPECT_EQ(r.answered, 200);
    }
    EXPECT_TRUE(host.has_log_containing("[Qos_http_handler] WaitForStop end (timeout_stopped:false)"));
}

TEST_F(ModuleTelemetry, WithoutTheHelperTheFailureIsDeliveredBeforeInitReturns) {
    auto &host = new_host();
    ASSERT_FALSE(mod_->initialize(host));
    // No waiting: the early return flushes telemetry before it returns.
    EXPECT_EQ(received(), (std::vector<report>{{6050, 3, {-1}}}));
}

TEST_F(ModuleTelemetry, ASecondInitAfterShutdownReportsAgain) {
    // The Init sequence's own reports. Left out of the count: the pipe's connection results
    // (6053, 18), which come from the pipe thread whenever it connects, and the configuration
    // documents' results (6053, 57), which come once per process from the HTTP completions of
    // the ticks after the first Init, and the capture library's binding results (6053, 46), which
    // the ticks add when they retry the binding.
    auto init_reports = [&] {
        auto all = received();
        std::erase_if(all, [](const report &r) {
            return std::get<0>(r) == 6053 && (std::get<1>(r) == 18 || std::get<1>(r) == 57 || std::get<1>(r) == 46);
        });
        return all;
    };
    auto &host = new_host();
    init_full(host);
    mod_->shutdown();
    const size_t first = init_reports().size();
    ASSERT_GE(first, 2u);
    ASSERT_TRUE(mod_->initialize(host));
    mod_->shutdown();
    const auto all = init_reports();
    std::string listed;
    for (const auto &[id, kind, ints] : all) {
        listed += "\n  " + std::to_string(id) + "," + std::to_string(kind) + ":";
        for (int v : ints) listed += " " + std::to_string(v);
    }
    ASSERT_EQ(all.size(), 2 * first) << "first run: " << first << " reports; all:" << listed;
    EXPECT_EQ(all.back(), (report{6050, 3, {0}}));
    EXPECT_FALSE(host.has_log_containing("report after stop"));
}
