// A VoiceHelperGuide::Init that fails part-way undoes exactly what it started: every thread the
// module started is gone, the log file ends with its trailer, a created web view is destroyed and
// the host table is no longer used. Thread creation is made to fail at each start in turn through
// base/module_threads (the module linked statically, driven directly with a sim host).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "../base/log_test_support.h"
#include "base/module_threads.h"
#include "base/reder_log_sink.h"
#include "core/voice_helper_guide.h"
#include "helper_process.h"
#include "sim_host.h"

namespace {

namespace fs = std::filesystem;
using nimbo::module_threads::failure_pending_for_tests;
using nimbo::module_threads::fail_start_for_tests;

class InitUnwinding : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Our own session: helper stand-ins of other runs on this machine stay invisible.
        setenv("NIMBO_SESSION_TAG", ("core-unwind-" + std::to_string(getpid())).c_str(), 1);
    }
    void SetUp() override {
        setenv("XDG_CONFIG_HOME", (scratch_.path() / "appdata").c_str(), 1);
        ASSERT_TRUE(helper_.start(nimbo::sim::helper_process::default_path(), {}, true));
    }
    void TearDown() override { fail_start_for_tests(0); }

    nimbo::test::scratch_dir scratch_;
    nimbo::sim::helper_process helper_;
};

// Init with the nth thread start failing, on a fresh host whose module directory is
// <scratch>/run<n>/Module (so each run's log file is its own). What must hold afterwards is
// checked here; returns whether the armed start was reached at all.
bool init_with_failing_start(const fs::path &base, unsigned nth) {
    const fs::path run = base / ("run" + std::to_string(nth));
    fs::create_directories(run / "Module");
    nimbo::sim::sim_host host;
    const std::string module_dir = (run / "Module").string();
    host.set_module_dir(std::u16string(module_dir.begin(), module_dir.end()));
    auto &guide = TheVoiceHelperGuide();

    fail_start_for_tests(nth);
    bool ok = false;
    try {
        ok = guide.Init(&host.api(), &host.params());
    } catch (const std::exception &e) {
        ADD_FAILURE() << "start " << nth << ": Init threw: " << e.what();
    }
    const bool reached = !failure_pending_for_tests();
    fail_start_for_tests(0);
    SCOPED_TRACE("thread start " + std::to_string(nth) + (ok ? ", Init succeeded" : ", Init failed"));

    // A failed start of the log writer or the telemetry uploader is retried by their next
    // record; the others end Init. Either way a shutdown leaves nothing behind.
    if (ok) guide.Uninit();
    const size_t calls_at_end = host.calls().size();
    const size_t logs_at_end = host.log_lines().size();
    EXPECT_EQ(nimbo::module_threads::running(), 0u) << "a thread of the module still runs";
    EXPECT_EQ(guide.host(), nullptr);
    EXPECT_EQ(reder_log_sink::instance().file_path(), "") << "the log file is still open";
    EXPECT_EQ(host.count("create_web_view"), host.count("destroy_web_view")) << host.describe();

    // The log file was closed with its trailer (read_lines fails on a segment without one).
    const auto files = nimbo::test::log_files(run / "Log");
    EXPECT_EQ(files.size(), 1u);
    for (const auto &f : files) EXPECT_FALSE(nimbo::test::read_lines(f).empty());

    // Nothing of the module calls the host any more.
    reder_log_sink::instance().flush();
    EXPECT_EQ(host.calls().size(), calls_at_end);
    EXPECT_EQ(host.log_lines().size(), logs_at_end);
    return reached;
}

TEST_F(InitUnwinding, EveryThreadStartThatFailsLeavesNothingRunning) {
    // Starts in Init: log writer, telemetry uploader, three HTTP workers, helper pipe. The loop
    // goes on until Init no longer reaches the armed start.
    unsigned nth = 1;
    for (; nth <= 32 && init_with_failing_start(scratch_.path(), nth); ++nth) {
    }
    EXPECT_GE(nth, 7u) << "fewer thread starts than Init makes";
    EXPECT_LE(nth, 32u) << "Init kept starting threads";
}

}  // namespace
