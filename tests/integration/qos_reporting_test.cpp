// Telemetry of the real module: what the collector at the build's collector address receives
// while the sim host initialises and shuts the module down.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include "helper_process.h"
#include "qos_collector.h"
#include "sim_host.h"

namespace fs = std::filesystem;
using namespace nimbo::sim;

namespace {

class ModuleTelemetry : public ::testing::Test {
protected:
    void SetUp() override {
        const uint16_t port = collector_port(NIMBO_QOS_COLLECTOR);
        ASSERT_NE(port, 0) << "the build's collector address has no port: " << NIMBO_QOS_COLLECTOR;
        ASSERT_TRUE(collector_.start(port)) << "cannot listen on " << NIMBO_QOS_COLLECTOR;
        dir_ = fs::temp_directory_path() / ("nimbo-qos-it-" + std::to_string(::getpid()));
        fs::create_directories(dir_ / "Module");
        const std::string m = (dir_ / "Module").string();
        host_.set_module_dir(std::u16string(m.begin(), m.end()));
        host_.params().parent_pid = static_cast<uint32_t>(::getpid());
        std::string err;
        ASSERT_TRUE(mod_.load(NIMBO_MODULE_PATH, &err)) << err;
    }
    void TearDown() override {
        mod_.unload();
        helper_.stop();
        collector_.stop();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // (qos id, kind, event integers) of every report received so far.
    std::vector<std::tuple<int, int, std::vector<int>>> received() const {
        std::vector<std::tuple<int, int, std::vector<int>>> out;
        for (const auto &r : collector_.reports()) out.emplace_back(r.qos_id(), r.kind(), r.event_ints());
        return out;
    }
    static bool contains(const std::vector<std::tuple<int, int, std::vector<int>>> &all, int id, int kind,
                         std::vector<int> ints) {
        return std::find(all.begin(), all.end(), std::make_tuple(id, kind, ints)) != all.end();
    }

    qos_collector collector_;
    helper_process helper_;
    sim_host host_;
    module_driver mod_;
    fs::path dir_;
};

}  // namespace

TEST_F(ModuleTelemetry, InitWithoutSharedInformationReportsItAndSucceeds) {
    ASSERT_TRUE(helper_.start(helper_process::default_path()));
    ASSERT_TRUE(mod_.initialize(host_));
    ASSERT_TRUE(collector_.wait_for(2, 10000)) << collector_.count();
    mod_.shutdown();  // flushes telemetry

    const auto all = received();
    ASSERT_GE(all.size(), 2u);
    EXPECT_TRUE(contains(all, 6053, 20, {-2}));
    EXPECT_EQ(all.back(), std::make_tuple(6050, 3, std::vector<int>{0}));  // Init done comes last

    // The identifiers every record carries, end to end.
    const auto strs = collector_.reports().back().strs();
    ASSERT_EQ(strs.size(), 8u);
    EXPECT_TRUE(std::regex_match(strs[0], std::regex("([0-9a-f]{12})?#0#0#3\\.2\\.1\\.7#0###0"))) << strs[0];
    EXPECT_EQ(strs[3], "");  // no shared information: telemetry initialisation (and the version) is skipped
    for (const auto &r : collector_.reports()) {
        EXPECT_EQ(r.user_agent, "nimbo_qos/1.0");
        EXPECT_EQ(r.answered, 200);
    }
    EXPECT_TRUE(host_.has_log_containing("[Qos_http_handler] WaitForStop end")) << host_.describe();
}

TEST_F(ModuleTelemetry, WithoutTheHelperTheFailureIsDeliveredBeforeInitReturns) {
    // Helper presence is machine-wide: another tree's stand-in may be running right now.
    if (std::system("pgrep -x RIRadiz.exe >/dev/null 2>&1") == 0) GTEST_SKIP() << "a RIRadiz.exe runs elsewhere";
    ASSERT_FALSE(mod_.initialize(host_));
    // No waiting: the early return flushes telemetry before it returns.
    const auto all = received();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0], std::make_tuple(6050, 3, std::vector<int>{-1}));
}

TEST_F(ModuleTelemetry, ASecondInitAfterShutdownReportsAgain) {
    ASSERT_TRUE(helper_.start(helper_process::default_path()));
    ASSERT_TRUE(mod_.initialize(host_));
    mod_.shutdown();
    const size_t first = collector_.count();
    ASSERT_GE(first, 2u);
    ASSERT_TRUE(mod_.initialize(host_));
    mod_.shutdown();
    const auto all = received();
    ASSERT_EQ(all.size(), 2 * first);
    EXPECT_EQ(all.back(), std::make_tuple(6050, 3, std::vector<int>{0}));
    EXPECT_FALSE(host_.has_log_containing("report after stop"));
}
