// The real libnimbo.so with the reference voice libraries installed by the helper stand-in: a
// shutdown while the voice init worker is inside a slow engine initialisation joins the worker,
// destroys the engine after it and leaves no thread of the module behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "module_fixture.h"
#include "vox_control.h"

namespace fs = std::filesystem;
using nimbo::test::thread_count;

namespace {

class VoiceBootstrapModule : public nimbo::test::ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        vantor_ = fs::path(::testing::TempDir()) / ("nimbo_it_voice_" + std::to_string(::getpid()));
        fs::remove_all(vantor_);
    }
    void TearDown() override {
        ModuleTest::TearDown();
        fs::remove_all(vantor_);
    }

    // Position of the first host log line containing `needle`, -1 when absent.
    static long position(const nimbo::sim::sim_host &host, const std::string &needle) {
        const auto lines = host.log_lines();
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i].text.find(needle) != std::string::npos) return static_cast<long>(i);
        return -1;
    }

    fs::path vantor_;
};

TEST_F(VoiceBootstrapModule, ShutdownDuringASlowEngineInitJoinsTheWorkerAndLeavesNoThread) {
    auto &host = new_host();
    ASSERT_TRUE(start_helper({"--voice-runtime", NIMBO_ENGINE_DIR, "--vantor-path", vantor_.string()}));
    const fs::path voice = vantor_ / "apps" / "voice";
    vox_rtc_controller rtc((voice / "vox_rtc.dll").string());
    vox_wakeup_controller wake((voice / "vox_wakeup.dll").string());
    ASSERT_TRUE(rtc.ok());
    ASSERT_TRUE(wake.ok());
    ASSERT_TRUE(rtc.script_init("tts", false, 2000));
    const size_t baseline = thread_count();

    ASSERT_TRUE(mod_->initialize(host));
    // The helper's pipe hands over the ticket; the gray check and the RTC information follow.
    ASSERT_TRUE(tick_until(host, [&] { return rtc.count_calls("InitTTS(") > 0; }));
    ASSERT_TRUE(logged(host, "[ingame] Wakeup async init thread done, success: true"));

    mod_->shutdown();
    EXPECT_EQ(thread_count(), baseline) << "a thread of the module still runs";
    EXPECT_EQ(rtc.engines_alive(), 0);

    // The worker finished its initialisations before the engine was destroyed, and nothing
    // called the engine after that.
    std::vector<std::string> calls;
    for (auto &c : rtc.calls())
        if (c != "GetState()" && c != "GetMicrophoneState()") calls.push_back(c);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), "DestroyVoiceHelper(set)");
    EXPECT_EQ(rtc.count_calls("DestroyVoiceHelper("), 1u);
    EXPECT_EQ(rtc.count_calls("InitLLM("), 1u);
    const long done = position(host, "[ingame] Voice async init thread done, tts: true");
    ASSERT_GE(done, 0);
    EXPECT_LT(done, position(host, "[voice_service_proxy] UnInit"));
    EXPECT_EQ(position(host, "[ingame] OnVoiceInitComplete"), -1);

    // The wake-word library was loaded but never listened: it is only uninitialised.
    EXPECT_EQ(wake.calls(), std::vector<std::string>{"UninitVoiceWakeup()"});
    EXPECT_FALSE(wake.listening());
    EXPECT_GE(position(host, "[ingame]Uninit, Voice wakeup DLL freed"), 0);
}

}  // namespace
