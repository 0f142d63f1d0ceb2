// The orchestrator's side of the helper link, through the real libnimbo.so and the real
// RIRadiz.exe stand-in: the shared information at Init, the assistant switch, setting changes.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "helper_process.h"
#include "sim_host.h"

using nimbo::sim::helper_process;
using nimbo::sim::module_driver;
using nimbo::sim::sim_host;

namespace {

// Log lines reach the host from the log sink's writer thread: wait (5 s at most) for one.
bool logged(const nimbo::sim::sim_host &host, const std::string &needle) {
    return host.wait_for_log_containing(needle, 5000);
}

bool wait_for(const std::function<bool()> &pred, int timeout_ms = 15000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        // A frame's pause between ticks: the helper stand-in and the library's pipe thread give
        // the host no signal; the loop ends on `pred`, never on the pause.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

class HelperLink : public ::testing::Test {
protected:
    void SetUp() override {
        std::string err;
        ASSERT_TRUE(mod_.load(NIMBO_MODULE_PATH, &err)) << err;
    }
    void TearDown() override {
        if (initialized_) mod_.shutdown();
        mod_.unload();
        helper_.stop();
    }
    bool start_helper(std::vector<std::string> args) {
        return helper_.start(helper_process::default_path(), args, true);
    }
    bool init() { return initialized_ = mod_.initialize(host_); }
    // Ticks the module at 60 Hz on the host clock until `pred` holds.
    bool tick_until(const std::function<bool()> &pred) {
        return wait_for([&] {
            host_.clock_ms += 16;
            mod_.tick(host_.clock_ms.load());
            return pred();
        });
    }
    sim_host host_;
    module_driver mod_;
    helper_process helper_;
    bool initialized_ = false;
};

TEST_F(HelperLink, AssistantSwitchedOffForAKnownGameExitsTheOverlay) {
    struct row {
        std::string game_id;
        bool init_result;
        size_t exits;
    } rows[] = {{"0", true, 0}, {"1001", false, 1}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.game_id);
        host_.clear_records();
        ASSERT_TRUE(start_helper({"--game-id", r.game_id, "--switches", "0", "1", "0"}));
        EXPECT_EQ(init(), r.init_result);
        EXPECT_EQ(host_.count("exit_overlay"), r.exits);
        EXPECT_TRUE(wait_for([&] { return host_.has_log_containing("[ingame]Init, ai_helper_new: 0, beginner_tips_new: 1, pure_mode: 0"); }));
        EXPECT_EQ(host_.has_log_containing("[ingame]Init, ai_helper_new=0 game_id=1001, exit overlay"), !r.init_result);
        if (initialized_) mod_.shutdown();
        initialized_ = false;
        helper_.stop();
    }
}

TEST_F(HelperLink, MissingSharedInformationLeavesTheModuleRunning) {
    ASSERT_TRUE(start_helper({"--no-shared-info"}));
    ASSERT_TRUE(init());
    EXPECT_TRUE(wait_for([&] { return host_.has_log_containing("[ingame]Init, shared memory init failed"); }));
    EXPECT_EQ(host_.count("exit_overlay"), 0u);
    EXPECT_TRUE(logged(host_, "[ingame]Init, game_id from shared mem: 0"));
}

TEST_F(HelperLink, SharedInformationIsCopiedAndReReadOnASettingChange) {
    ASSERT_TRUE(start_helper({"--vantor-id", "555", "--zone-id", "3", "--account-id", "acct", "--account-type", "2",
                              "--game-id", "1001", "--game-name", "Arena", "--vantor-path", "/opt/v",
                              "--switches", "1", "0", "0"}));
    ASSERT_TRUE(init());
    EXPECT_TRUE(wait_for([&] {
        return host_.has_log_containing(
            "[ingame]Init, shared_info vantor_id: 555, zone_id: 3, account_type: 2, account_id: acct, vantor_path: "
            "/opt/v, game_id: 1001, game_name: Arena");
    }));
    // The module connects to the helper's pipe and asks for the ticket.
    ASSERT_TRUE(tick_until([&] { return helper_.command("stats").find("req_ticket=1 req_data=1") != std::string::npos; }));

    ASSERT_EQ(helper_.command("set switches 1 0 1"), "ok");
    ASSERT_EQ(helper_.command("set game-id 2002"), "ok");
    ASSERT_EQ(helper_.command("push setting-changed"), "ok");
    ASSERT_TRUE(tick_until([&] {
        return host_.has_log_containing(
            "[ingame] OnSettingChanged, reread shm ai_helper_new=1 beginner_tips_new=0 pure_mode=1 game_id=2002");
    }));
    EXPECT_TRUE(logged(host_, "[ingame] OnSettingChanged, ai_helper_new=1, keep overlay"));
    EXPECT_TRUE(logged(host_, "[ingame] OnSettingChanged, sync account_type=2"));
    EXPECT_EQ(host_.count("exit_overlay"), 0u);

    ASSERT_EQ(helper_.command("set switches 0 0 0"), "ok");
    ASSERT_EQ(helper_.command("push setting-changed"), "ok");
    ASSERT_TRUE(tick_until([&] { return host_.count("exit_overlay") == 1; }));
    EXPECT_TRUE(logged(host_, "[ingame] OnSettingChanged, ai_helper_new=0, exit overlay"));
}

}  // namespace
