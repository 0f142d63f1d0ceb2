// The real libnimbo.so with the reference voice libraries installed by the helper stand-in: a
// shutdown while the voice init worker is inside a slow engine initialisation joins the worker,
// destroys the engine after it and leaves no thread of the module behind; a wake-word library
// left loaded at shutdown keeps nothing of a module the host then unloads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include <filesystem>
#include <string>
#include <vector>

#include "module_fixture.h"
#include "vox_control.h"
#include "web_backend.h"

namespace fs = std::filesystem;
using nimbo::test::thread_count;
using nimbo::test::thread_count_after_exits;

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
    EXPECT_LE(thread_count_after_exits(baseline), baseline) << "a thread of the module still runs";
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

// Its own module load (not the fixture's, which stays loaded for the whole program): the host
// unloads the module after the shutdown, as it may.
TEST(VoiceWakeupLeftLoaded, HoldsNothingOfTheModuleOnceTheHostUnloadedIt) {
    ASSERT_NE(nimbo::test::g_web_backend, nullptr);
    setenv("NIMBO_SESSION_TAG", ("it-" + std::to_string(::getpid())).c_str(), 1);
    const fs::path vantor = fs::path(::testing::TempDir()) / ("nimbo_it_wake_" + std::to_string(::getpid()));
    const fs::path runtime = vantor.string() + "-runtime";
    fs::remove_all(vantor);
    fs::create_directories(runtime);
    fs::copy_file(fs::path(NIMBO_ENGINE_DIR) / "vox_rtc.dll", runtime / "vox_rtc.dll");
    fs::copy_file(fs::path(NIMBO_WAKEUP_NOUNINIT_DIR) / "vox_wakeup.dll", runtime / "vox_wakeup.dll");
    nimbo::sim::helper_process helper;
    ASSERT_TRUE(helper.start(nimbo::sim::helper_process::default_path(),
                             {"--voice-runtime", runtime.string(), "--vantor-path", vantor.string()}, true));
    vox_wakeup_controller wake((vantor / "apps" / "voice" / "vox_wakeup.dll").string());
    ASSERT_TRUE(wake.ok());

    {
        nimbo::sim::sim_host host;
        nimbo::sim::module_driver mod;
        std::string err;
        ASSERT_TRUE(mod.load(NIMBO_MODULE_PATH, &err)) << err;
        ASSERT_TRUE(mod.initialize(host));
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!wake.listening()) {
            ASSERT_LT(std::chrono::steady_clock::now(), until) << "the module never listened";
            mod.tick(host.clock_ms += 16);
            // Until the library records the listening's start, at most a frame's time per tick.
            wake.wait_call("OpenListenVoice()", 16);
        }
        wake.clear_calls();
        mod.shutdown();
        // Listening closed; what the library would call back is taken back from it.
        EXPECT_EQ(wake.calls(), (std::vector<std::string>{"CloseListenVoice()", "RegOnVoiceWakeUp(empty)",
                                                          "SetVoiceWakeupLogCallback(null)"}));
        mod.unload();
    }
    // The library lets go of whatever it still held: a callable of the unloaded module would be
    // destroyed here (as at the process's exit), in code no longer mapped.
    auto reg = reinterpret_cast<void (*)(const std::function<void()> &)>(wake.symbol("RegOnVoiceWakeUp"));
    ASSERT_NE(reg, nullptr);
    reg(std::function<void()>{});
    EXPECT_FALSE(wake.fire_wake());
    helper.stop();
    fs::remove_all(vantor);
    fs::remove_all(runtime);
}

}  // namespace
