// The orchestrator's telemetry calls around Init, observed at the program's collector stand-in
// (the module linked statically, driven directly with a sim host). Init's early returns and
// Uninit flush telemetry, so what was reported has arrived when they return.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/voice_helper_guide.h"
#include "helper_process.h"
#include "qos_unit_collector.h"
#include "sim_host.h"

namespace {

struct report_key {
    int32_t id, kind;
    std::vector<int32_t> ints;
    bool operator==(const report_key &) const = default;
};

std::vector<report_key> reports() {
    std::vector<report_key> out;
    for (const auto &r : unit_qos_collector().reports()) out.push_back({r.qos_id(), r.kind(), r.event_ints()});
    return out;
}

bool contains(const std::vector<report_key> &all, const report_key &k) {
    return std::find(all.begin(), all.end(), k) != all.end();
}

class OrchestratorReports : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Our own session: helper stand-ins of other runs on this machine stay invisible.
        setenv("NIMBO_SESSION_TAG", ("core-" + std::to_string(getpid())).c_str(), 1);
    }
    void SetUp() override { unit_qos_collector().clear(); }
    nimbo::sim::sim_host host_;
    nimbo::sim::helper_process helper_;
};

}  // namespace

TEST_F(OrchestratorReports, MissingHelperReportsMinusOneAndNothingElseStarts) {
    auto &guide = TheVoiceHelperGuide();
    EXPECT_FALSE(guide.Init(&host_.api(), &host_.params()));
    EXPECT_EQ(reports(), (std::vector<report_key>{{6050, 3, {-1}}}));
    EXPECT_EQ(guide.host(), nullptr);
    EXPECT_EQ(host_.count("create_web_view"), 0u);
}

TEST_F(OrchestratorReports, SuccessfulInitReportsSharedMemoryViewAndDone) {
    // No shared information block: the open fails (-2). Control channel: started once ready.
    ASSERT_TRUE(helper_.start(nimbo::sim::helper_process::default_path(), {"--no-shared-info"}, true));
    auto &guide = TheVoiceHelperGuide();
    ASSERT_TRUE(guide.Init(&host_.api(), &host_.params()));
    guide.Uninit();  // flushes telemetry
    const auto all = reports();
    // No shared information block is published: open failed (-2); the view reports 0; Init ends with 0.
    EXPECT_TRUE(contains(all, {6053, 20, {-2}}));
    EXPECT_TRUE(contains(all, {6053, 21, {0}}));
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back(), (report_key{6050, 3, {0}}));
    EXPECT_FALSE(contains(all, {6050, 3, {-1}}));
    EXPECT_EQ(guide.host(), nullptr);
}
