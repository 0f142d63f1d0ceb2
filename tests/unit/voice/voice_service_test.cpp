// The voice service: Init and UnInit with the page side and the workers, loading the engine
// library, the login token cache, the engine's three initialisations with their telemetry and the
// InitRTC record, the identifiers, and the asynchronous task worker.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/module_threads.h"
#include "build_config.h"
#include "config/config_helper.h"
#include "link_test_util.h"
#include "voice_service_rig.h"
#include "vox_control.h"

namespace {

using namespace voice_rig;
using link_test::log_capture;

// The ten page service names in the order Init is expected to register them; the list serves both
// as the set each bridge must hold and as the exact sequence a second Init on the same bridge must
// report as replaced.
const std::vector<std::string> kServiceNames = {
    "Srv_InGame_OpenVoiceListen", "Srv_InGame_CloseVoiceListen", "Srv_InGame_SendQuery",
    "Srv_InGame_SetMicMuted",     "Srv_InGame_SetSpeakerVolume", "Srv_InGame_SetSpeakerMuted",
    "Srv_InGame_PlayTTS",         "Srv_InGame_CoordinateChange", "Srv_InGame_ButtonClick",
    "Srv_InGame_SettingChanged",
};

// Fields of a recorded "InitRTC(a,b,...)" line.
std::vector<std::string> rtc_fields(const std::string &line) {
    // Splits the text between the first '(' and the last ')' on commas, keeping empty fields, so
    // the recorded engine call can be checked field by field; for "InitRTC(a,,b,)" the result is
    // "a", "", "b", "".
    std::vector<std::string> out;
    const size_t open = line.find('('), close = line.rfind(')');
    // A line with no parentheses, or with ')' before '(', gives no fields, so the size checks in
    // the callers fail instead of reading out of range.
    if (open == std::string::npos || close == std::string::npos || close < open) return out;
    std::istringstream in(line.substr(open + 1, close - open - 1));
    for (std::string f; std::getline(in, f, ',');) out.push_back(f);
    // getline yields no trailing empty field, so a comma right before ')' would otherwise lose the
    // last field; "x(a,)" gives "a" from the loop and "" from here, two fields in all.
    if (!line.empty() && line[close - 1] == ',') out.push_back("");
    return out;
}

// Keeps the recorded engine calls that begin with the prefix, in call order; rfind with position 0
// only matches at the start.
std::vector<std::string> calls_starting(vox_rtc_controller &ctl, const std::string &prefix) {
    std::vector<std::string> out;
    for (const auto &c : ctl.calls())
        if (c.rfind(prefix, 0) == 0) out.push_back(c);
    return out;
}

// ---------------------------------------------------------------- Init and UnInit

class VoiceServiceInit : public ::testing::Test {
protected:
    // Everything the baseline depends on is settled first, so the thread counts in each test
    // differ from it only by what the service itself starts.
    void SetUp() override {
        // What other components start on first use (the log writer, the configuration and its
        // fetches, the telemetry uploader) runs before the counts below are taken.
        config_helper::instance();
        // A throwaway service is made and UnInit run on it, so whatever that path brings up is
        // already running before the baseline is read.
        voice_service_proxy().UnInit();
        // Waits, with a bound of 10000, until the telemetry command queue is idle, so none of its
        // work is still starting threads when the count is read.
        ASSERT_TRUE(qos_command::instance().WaitIdle(10000));
        // Number of module threads running before the service under test is made; a successful
        // Init must add exactly two, and UnInit must bring the count back here.
        baseline_ = nimbo::module_threads::running();
    }
    // Engine runtime for the test's own scope, so that the library each service loads comes from
    // it.
    scratch_runtime runtime_;
    // Collects log lines so each test can count an exact message; tests clear it before the step
    // they check.
    log_capture logs_;
    size_t baseline_ = 0;
};

// Each of the four Init arguments is nulled in turn (0 host api, 1 params, 2 bridge, 3 provider);
// each case must fail with the one log line, register no page service, start no thread and leave
// PostAsyncTask dropping tasks.
TEST_F(VoiceServiceInit, NullArgumentFailsAndStartsNothing) {
    for (int missing = 0; missing < 4; ++missing) {
        SCOPED_TRACE("missing argument " + std::to_string(missing));
        page_side page;
        logs_.clear();
        EXPECT_FALSE(page.svc->Init(missing == 0 ? nullptr : &page.host.api(),
                                    missing == 1 ? nullptr : &page.host.params(), missing == 2 ? nullptr : &page.bridge,
                                    missing == 3 ? nullptr : &page.provider));
        EXPECT_EQ(logs_.count("[voice_service_proxy] Init, platform or page channel is nullptr"), 1u);
        EXPECT_EQ(page.bridge.service_count(), 0u);
        EXPECT_EQ(nimbo::module_threads::running(), baseline_);
        // The task adds a failure if it ever runs, so a worker left running by the failed Init
        // would show up here.
        page.svc->PostAsyncTask([] { ADD_FAILURE() << "no worker runs after a failed Init"; });
        EXPECT_EQ(logs_.count("[voice_service_proxy] PostAsyncTask: worker not running, drop task"), 1u);
    }
}

// A successful Init adds two module threads and the ten page services; UnInit stops both threads
// even when no engine was made.
TEST_F(VoiceServiceInit, RegistersTheTenServicesInOrderAndRunsTwoWorkersUntilUnInit) {
    page_side page;
    ASSERT_TRUE(page.init());
    EXPECT_EQ(nimbo::module_threads::running(), baseline_ + 2);
    EXPECT_EQ(page.bridge.service_count(), kServiceNames.size());
    for (const auto &name : kServiceNames) EXPECT_TRUE(page.bridge.has_service(name)) << name;
    // A fresh bridge has nothing to replace, so any entry here would mean a service was registered
    // twice by one Init.
    EXPECT_TRUE(page.bridge.ReplacedServices().empty());

    // Without an engine, UnInit still stops both workers.
    page.svc->UnInit();
    EXPECT_EQ(nimbo::module_threads::running(), baseline_);

    // A second Init on the same bridge replaces each service once, in registration order.
    ASSERT_TRUE(page.init());
    // The same bridge keeps the first Init's registrations, so a second Init replaces every one of
    // them, once each, in the order of kServiceNames.
    EXPECT_EQ(page.bridge.ReplacedServices(), kServiceNames);
    EXPECT_EQ(nimbo::module_threads::running(), baseline_ + 2);
    page.svc->UnInit();
    EXPECT_EQ(nimbo::module_threads::running(), baseline_);
}

// Page service requests are answered on the page with a reply that echoes request_id, cmd and body
// with ok set to 1; once the service object is gone the same request gets a failure reply.
TEST_F(VoiceServiceInit, PageServicesAnswerWithTheirRequestWhileTheServiceLives) {
    page_side page;
    ASSERT_TRUE(page.init());
    const auto ctx = page.provider.GetViewContext();
    struct row {
        std::string request, reply;
    } rows[] = {
        {R"({"type":"nimbo-service","request_id":"m1","cmd":"Srv_InGame_SetMicMuted","body":{"muted":true}})",
         R"({"type":"nimbo-reply","command":"service","ok":1,"request_id":"m1","cmd":"Srv_InGame_SetMicMuted","body":{"muted":true}})"},
        {R"({"type":"nimbo-service","request_id":"v1","cmd":"Srv_InGame_SetSpeakerVolume","body":{"value":37}})",
         R"({"type":"nimbo-reply","command":"service","ok":1,"request_id":"v1","cmd":"Srv_InGame_SetSpeakerVolume","body":{"value":37}})"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.request);
        // Counts earlier posts so only the reply to this request is compared.
        const size_t before = page.host.page_posts_to(5).size();
        ASSERT_TRUE(page.bridge.HandlePageMessage(ctx, r.request));
        EXPECT_EQ(page.host.page_posts_to(5, before), std::vector<std::string>{r.reply});
    }
    // Once the service is gone its page services fail.
    page.svc->UnInit();
    // Dropping the service object after UnInit leaves the bridge as the only holder of the
    // registrations, so the request below reaches a service that no longer exists.
    page.svc.reset();
    const size_t before = page.host.page_posts_to(5).size();
    ASSERT_TRUE(page.bridge.HandlePageMessage(ctx, rows[0].request));
    const auto posts = page.host.page_posts_to(5, before);
    ASSERT_EQ(posts.size(), 1u);
    // The failure reply carries the code "service-failed" rather than echoing the request.
    EXPECT_NE(posts[0].find("\"code\":\"service-failed\""), std::string::npos) << posts[0];
}

// A cloud user configuration notification is applied by the next update, only once per
// notification, and not at all after UnInit.
TEST_F(VoiceServiceInit, UserConfigNotificationIsAppliedByUpdateUntilUnInit) {
    page_side page;
    ASSERT_TRUE(page.init());
    // Without a running HTTP client the cloud fetch cannot start and notifies "UserConfig" at once.
    config_helper::instance().SetTicketSource([] { return std::string("ticket-for-test"); });
    // Applies anything already pending from Init before the log is cleared, so the counts below
    // see only the notification from this fetch.
    page.svc->update();
    logs_.clear();
    config_helper::instance().FetchCloudUserConfig();
    page.svc->update();
    EXPECT_EQ(logs_.count("[voice_service_proxy] ApplyPendingUserConfig"), 1u);
    page.svc->update();
    // A second update with no new notification must not apply again.
    EXPECT_EQ(logs_.count("[voice_service_proxy] ApplyPendingUserConfig"), 1u) << "applied once per notification";

    page.svc->UnInit();
    config_helper::instance().FetchCloudUserConfig();
    page.svc->update();
    // After UnInit the service no longer receives the notification, so the count stays at one.
    EXPECT_EQ(logs_.count("[voice_service_proxy] ApplyPendingUserConfig"), 1u) << "unsubscribed by UnInit";
}

// Making the first and then the second worker start fail checks that Init fails cleanly either way
// and that the service can be started again afterwards.
TEST_F(VoiceServiceInit, WorkerThatCannotStartFailsInitAndLeavesNothingRunning) {
    for (unsigned nth : {1u, 2u}) {
        SCOPED_TRACE("failing start " + std::to_string(nth));
        page_side page;
        logs_.clear();
        // Arms a failure for the nth thread start; 1 hits the first worker, 2 the second after the
        // first already runs.
        nimbo::module_threads::fail_start_for_tests(nth);
        // Starts true so that a throw from init, which skips the assignment, leaves it true and
        // makes the next check fail.
        bool ok = true;
        EXPECT_NO_THROW(ok = page.init());
        EXPECT_FALSE(ok);
        // The armed failure must have been used up, which shows Init really reached the nth start.
        EXPECT_FALSE(nimbo::module_threads::failure_pending_for_tests()) << "Init made the failing start";
        // Disarms the failure so later starts, including the retry below, succeed.
        nimbo::module_threads::fail_start_for_tests(0);
        // When the second start fails, the first worker must have been stopped again.
        EXPECT_EQ(nimbo::module_threads::running(), baseline_);
        EXPECT_EQ(logs_.count("[voice_service_proxy] Init, worker threads cannot start"), 1u);
        page.svc->PostAsyncTask([] { ADD_FAILURE() << "no worker takes tasks after a failed Init"; });
        EXPECT_EQ(logs_.count("[voice_service_proxy] PostAsyncTask: worker not running, drop task"), 1u);
        // The subscription was taken back: a later notification sets nothing for update to apply.
        // (Subscribing to a document that arrived before calls back at once: that is applied here.)
        page.svc->update();
        // Cleared only after the update that applies any document subscribed before the failure,
        // so the count below covers the new fetch alone.
        logs_.clear();
        config_helper::instance().SetTicketSource([] { return std::string("ticket-for-test"); });
        config_helper::instance().FetchCloudUserConfig();
        page.svc->update();
        EXPECT_EQ(logs_.count("[voice_service_proxy] ApplyPendingUserConfig"), 0u);
        // A later Init of the same service starts normally.
        ASSERT_TRUE(page.init());
        EXPECT_EQ(nimbo::module_threads::running(), baseline_ + 2);
        page.svc->UnInit();
        EXPECT_EQ(nimbo::module_threads::running(), baseline_);
    }
}

// ---------------------------------------------------------------- the engine library

TEST(VoiceServiceEngine, InstallsTheCallbacksInOrderAndASecondCallReusesTheEngine) {
    scratch_runtime runtime;
    vox_rtc_controller ctl(runtime.library());
    ASSERT_TRUE(ctl.ok());
    // Clears the controller's record so the expected call list starts with this service's engine
    // creation.
    ctl.reset();
    log_capture logs;
    auto svc = std::make_shared<voice_service_proxy>();
    ASSERT_TRUE(svc->InitEngine());
    ASSERT_NE(svc->engine(), nullptr);
    // The engine is created first, then the six callbacks are set in this order.
    const std::vector<std::string> expected = {
        "CreateVoiceHelper()",         "SetASRCallback(set)",    "SetLLMCallback(set)", "SetStateCallback(set)",
        "SetTTSCompleteCallback(set)", "SetErrorCallback(set)", "SetLogCallback(set)",
    };
    EXPECT_EQ(ctl.calls(), expected);
    IVoiceHelper *first = svc->engine();
    // A second InitEngine reports success with the same engine and makes no further calls.
    EXPECT_TRUE(svc->InitEngine());
    EXPECT_EQ(svc->engine(), first);
    EXPECT_EQ(ctl.count_calls("CreateVoiceHelper()"), 1u);
    EXPECT_EQ(ctl.engines_alive(), 1);
    EXPECT_EQ(ctl.calls(), expected) << "nothing called again";
    EXPECT_EQ(logs.count("[voice_service_proxy] InitEngine success"), 1u);
    svc->UnInit();
}

// The plain-C engine records each callback slot with its function and context: the five event
// callbacks get the service pointer as context, the log callback gets zero, and every callback
// uses its own function.
TEST(VoiceServiceEngine, CallbacksGetTheServiceAsContextAndTheLogCallbackNone) {
    scratch_runtime runtime(kCSlotEngine);
    auto svc = std::make_shared<voice_service_proxy>();
    ASSERT_TRUE(svc->InitEngine());
    c_slot_records rec(runtime.library());
    ASSERT_TRUE(rec.ok());
    std::vector<int> slots;
    // Slot records come in installation order, which must match the order of the setters.
    for (const auto &[slot, args] : rec.records()) slots.push_back(slot);
    EXPECT_EQ(slots, (std::vector<int>{kAsrSlot, kLlmSlot, kStateSlot, kTtsSlot, kErrorSlot, kLogSlot}));
    std::set<uintptr_t> functions;
    for (int slot : {kAsrSlot, kLlmSlot, kStateSlot, kTtsSlot, kErrorSlot}) {
        const auto [fn, ctx] = rec.callback_of(slot);
        EXPECT_NE(fn, 0u) << slot;
        // The context is the raw service pointer, which the callbacks use to reach this service.
        EXPECT_EQ(ctx, reinterpret_cast<uintptr_t>(svc.get())) << slot;
        functions.insert(fn);
    }
    const auto [log_fn, log_ctx] = rec.callback_of(kLogSlot);
    EXPECT_NE(log_fn, 0u);
    EXPECT_EQ(log_ctx, 0u);
    functions.insert(log_fn);
    // Six distinct addresses, so no two callbacks share a function.
    EXPECT_EQ(functions.size(), 6u) << "one function per callback";
    EXPECT_EQ(rec.engines_alive(), 1);
    svc->UnInit();
    // UnInit destroys the engine the library made.
    EXPECT_EQ(rec.engines_alive(), 0);
}

TEST(VoiceServiceEngine, MissingLibraryFailsWithTheLoadError) {
    // An empty library name gives a runtime with no engine library to load.
    scratch_runtime runtime("");
    log_capture logs;
    auto svc = std::make_shared<voice_service_proxy>();
    EXPECT_FALSE(svc->InitEngine());
    EXPECT_EQ(svc->engine(), nullptr);
    EXPECT_EQ(logs.count("[voice_service_proxy] InitEngine, Failed to load vox_rtc.dll, error: 126"), 1u);
    // With no engine, later steps such as InitTTS fail as well.
    EXPECT_FALSE(svc->InitTTS("a", "k", "v"));
}

TEST(VoiceServiceEngine, LibraryWithoutDestroyCreatesNoEngine) {
    // This library lacks the destroy export, so the factory lookup fails before anything is
    // created.
    scratch_runtime runtime(kNoDestroyEngine);
    log_capture logs;
    auto svc = std::make_shared<voice_service_proxy>();
    EXPECT_FALSE(svc->InitEngine());
    EXPECT_EQ(svc->engine(), nullptr);
    EXPECT_EQ(logs.count("[voice_service_proxy] InitEngine, Failed to get factory functions from vox_rtc.dll"), 1u);
    vox_rtc_controller ctl(runtime.library());
    ASSERT_TRUE(ctl.ok());
    EXPECT_EQ(ctl.engines_alive(), 0);
    EXPECT_EQ(ctl.count_calls("CreateVoiceHelper()"), 0u);
    // A failed lookup is not cached as success: a second InitEngine fails the same way and still
    // creates nothing.
    EXPECT_FALSE(svc->InitEngine()) << "and none on a second try";
    EXPECT_EQ(ctl.count_calls("CreateVoiceHelper()"), 0u);
}

// The reference libraries hold unique symbols and so are never unmapped; the loader's fake and
// the plain-C engine are, once the last reference goes.
TEST(VoiceServiceEngine, LibraryWithoutDestroyIsFreed) {
    scratch_runtime runtime(kFakeNoDestroyEngine);
    log_capture logs;
    auto svc = std::make_shared<voice_service_proxy>();
    EXPECT_FALSE(svc->InitEngine());
    EXPECT_EQ(logs.count("[voice_service_proxy] InitEngine, Failed to get factory functions from vox_rtc.dll"), 1u);
    // After the failed lookup the service dropped its last reference to the library.
    EXPECT_FALSE(mapped(runtime.library())) << "the library was freed";
}

// UnInit marks the service as shutting down, destroys the engine through the library's destroy
// function with a non-null engine, and clears the engine pointer; a second UnInit destroys nothing
// more.
TEST(VoiceServiceEngine, UnInitDestroysTheEngineThroughTheLibrary) {
    scratch_runtime runtime;
    vox_rtc_controller ctl(runtime.library());
    ASSERT_TRUE(ctl.ok());
    ctl.reset();
    page_side page;
    ASSERT_TRUE(page.init());
    ASSERT_TRUE(page.svc->InitEngine());
    EXPECT_EQ(ctl.engines_alive(), 1);
    page.svc->UnInit();
    EXPECT_TRUE(page.svc->shutting_down());
    EXPECT_EQ(page.svc->engine(), nullptr);
    EXPECT_EQ(ctl.engines_alive(), 0);
    EXPECT_EQ(ctl.count_calls("DestroyVoiceHelper("), 1u);
    // "(set)" shows the destroy call got a non-null engine.
    EXPECT_EQ(ctl.count_calls("DestroyVoiceHelper(set)"), 1u);
    page.svc->UnInit();
    EXPECT_EQ(ctl.count_calls("DestroyVoiceHelper("), 1u) << "a second UnInit destroys nothing";
}

TEST(VoiceServiceEngine, UnInitFreesTheLibraryAfterDestroyingTheEngine) {
    scratch_runtime runtime(kCSlotEngine);
    page_side page;
    ASSERT_TRUE(page.init());
    ASSERT_TRUE(page.svc->InitEngine());
    {
        c_slot_records rec(runtime.library());
        ASSERT_TRUE(rec.ok());
        EXPECT_EQ(rec.engines_alive(), 1);
        page.svc->UnInit();
        EXPECT_EQ(rec.engines_alive(), 0);
    }
    // Once the records object is gone, the library is unmapped only if the service released its
    // reference in UnInit.
    EXPECT_FALSE(mapped(runtime.library())) << "the service let the library go";
}

// ---------------------------------------------------------------- the login token

TEST(VoiceServiceToken, CachedTokenIsAppliedOnceAndALaterOneGoesStraightToTheEngine) {
    scratch_runtime runtime;
    vox_rtc_controller ctl(runtime.library());
    ASSERT_TRUE(ctl.ok());
    ctl.reset();
    log_capture logs;
    auto svc = std::make_shared<voice_service_proxy>();
    const std::string first = "secret-token-abc", second = "other-secret-xyz9";
    svc->UpdateAuthToken(first);
    // Without an engine the token is only cached.
    EXPECT_EQ(ctl.count_calls("SetAuthToken("), 0u);
    ASSERT_TRUE(svc->InitEngine());
    EXPECT_EQ(calls_starting(ctl, "SetAuthToken("), std::vector<std::string>{"SetAuthToken(" + first + ")"});
    EXPECT_EQ(ctl.calls().back(), "SetAuthToken(" + first + ")") << "applied after the callbacks";
    // "secret-token-abc" has 16 characters, so the log reports length 16.
    EXPECT_EQ(logs.count("[voice_service_proxy] InitEngine, apply cached auth token, length=16"), 1u);
    EXPECT_TRUE(svc->InitEngine());
    EXPECT_EQ(ctl.count_calls("SetAuthToken("), 1u) << "a second InitEngine applies nothing again";

    svc->UpdateAuthToken(second);
    EXPECT_EQ(calls_starting(ctl, "SetAuthToken("),
              (std::vector<std::string>{"SetAuthToken(" + first + ")", "SetAuthToken(" + second + ")"}));
    // "other-secret-xyz9" has 17 characters.
    EXPECT_EQ(logs.count("token length=17"), 1u);
    // No log line may contain either token's text.
    for (const auto &line : logs.lines()) {
        EXPECT_EQ(line.find(first), std::string::npos) << line;
        EXPECT_EQ(line.find(second), std::string::npos) << line;
    }
    svc->UnInit();
}

// Tokens updated from another thread while InitEngine runs; across 100 rounds the engine must end
// on the last token and never see a token twice or out of order.
TEST(VoiceServiceToken, TokenUpdatedWhileTheEngineIsMadeMeetsItExactlyOnce) {
    scratch_runtime runtime;
    vox_rtc_controller ctl(runtime.library());
    ASSERT_TRUE(ctl.ok());
    ctl.reset();
    constexpr int kRounds = 100, kTokens = 40;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ctl.clear_calls();
        auto svc = std::make_shared<voice_service_proxy>();
        svc->UpdateAuthToken("tok-0");
        std::atomic<bool> go{false};
        // The updater spins until go is set, so its updates start close to InitEngine and overlap
        // it.
        std::thread updater([&] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 1; i <= kTokens; ++i) svc->UpdateAuthToken("tok-" + std::to_string(i));
        });
        go.store(true);
        ASSERT_TRUE(svc->InitEngine());
        updater.join();
        // Every token the engine saw, once each and in order, the last one last.
        const auto seen = calls_starting(ctl, "SetAuthToken(");
        ASSERT_FALSE(seen.empty());
        // Whatever interleaving happened, the last token must reach the engine last.
        EXPECT_EQ(seen.back(), "SetAuthToken(tok-" + std::to_string(kTokens) + ")");
        int previous = -1;
        for (const auto &c : seen) {
            // The number after "SetAuthToken(tok-" is read up to ')'; strictly increasing numbers
            // rule out both repeats and reordering, while tokens replaced in the cache before the
            // engine existed may never appear.
            const int n = std::stoi(c.substr(std::string("SetAuthToken(tok-").size()));
            EXPECT_GT(n, previous) << c;
            previous = n;
        }
        svc->UnInit();
        // Each round's engine is destroyed before the next service is made.
        EXPECT_EQ(ctl.engines_alive(), 0);
    }
}

// ---------------------------------------------------------------- the three initialisations

TEST(VoiceServiceSteps, WithoutAnEngineEachStepFails) {
    // With no engine each step logs its own message, returns false and leaves its flag unset; no
    // session id is made.
    scratch_runtime runtime;
    log_capture logs;
    auto svc = std::make_shared<voice_service_proxy>();
    struct row {
        std::function<bool()> call;
        std::string line;
        std::function<bool()> flag;
    } rows[] = {
        {[&] { return svc->InitTTS("app", "key", "voice"); }, "[voice_service_proxy] InitTTS failed, voice_helper_ is nullptr",
         [&] { return svc->tts_inited(); }},
        {[&] { return svc->InitRTC(42, "7", 1); }, "[voice_service_proxy] InitRTC failed, voice_helper_ is nullptr",
         [&] { return svc->rtc_inited(); }},
        {[&] { return svc->InitLLM("h", 443, "/p", "t", true); },
         "[voice_service_proxy] InitLLM failed, voice_helper_ is nullptr", [&] { return svc->llm_inited(); }},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.line);
        EXPECT_FALSE(r.call());
        EXPECT_EQ(logs.count(r.line), 1u);
        EXPECT_FALSE(r.flag());
    }
    // Only a successful InitLLM sets a session id, so it stays empty.
    EXPECT_EQ(svc->session_id(), "");
}

TEST(VoiceServiceSteps, OutcomeSetsTheFlagAndIsReported) {
    engine_rig rig;
    ASSERT_TRUE(rig.start());
    auto &ctl = rig.ctl;
    auto &svc = rig.svc;
    // Waits for the reporter to hand over earlier reports before clearing, so only this test's
    // reports are collected.
    ASSERT_TRUE(qos_command::instance().WaitIdle(10000));
    unit_qos_collector().clear();
    struct row {
        std::string step;
        bool fail;
        std::function<bool()> call, flag;
        // Expected integers of the one report each call makes: tts rows start with 2, rtc with 1
        // and llm with 3, followed by -1 on failure and 0 on success.
        std::vector<int> report;
    } rows[] = {
        {"tts", true, [&] { return svc->InitTTS("app", "key", "voice"); }, [&] { return svc->tts_inited(); }, {2, -1}},
        {"tts", false, [&] { return svc->InitTTS("app", "key", "voice"); }, [&] { return svc->tts_inited(); }, {2, 0}},
        {"rtc", true, [&] { return svc->InitRTC(42, "7", 0); }, [&] { return svc->rtc_inited(); }, {1, -1}},
        {"rtc", false, [&] { return svc->InitRTC(42, "7", 0); }, [&] { return svc->rtc_inited(); }, {1, 0}},
        {"llm", true, [&] { return svc->InitLLM("h", 443, "/p", "t", true); }, [&] { return svc->llm_inited(); }, {3, -1}},
        {"llm", false, [&] { return svc->InitLLM("h", 443, "/p", "t", true); }, [&] { return svc->llm_inited(); }, {3, 0}},
    };
    std::vector<std::vector<int>> expected;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.step + (r.fail ? " failing" : " succeeding"));
        // Scripts the engine's next init of this step to fail or succeed.
        ASSERT_TRUE(ctl.script_init(r.step, r.fail));
        EXPECT_EQ(r.call(), !r.fail);
        EXPECT_EQ(r.flag(), !r.fail);
        expected.push_back(r.report);
        // Reports accumulate, so each call must add exactly one, in call order.
        EXPECT_EQ(engine_init_reports(), expected);
    }
    // The first InitRTC argument is kept as the zep id, here 42.
    EXPECT_EQ(svc->zep_id(), 42u);
    svc->UnInit();
    // UnInit clears all three flags.
    EXPECT_FALSE(svc->tts_inited());
    EXPECT_FALSE(svc->rtc_inited());
    EXPECT_FALSE(svc->llm_inited());
}

// The InitRTC record has nine fields: the app id (or the fixed fallback when none is set), three
// empty fields, a fresh 32-digit user id, the numeric id, the room text, an account field chosen
// by type, and the stop URL.
TEST(VoiceServiceSteps, InitRtcRecordCarriesTheNineFields) {
    scratch_runtime runtime;
    vox_rtc_controller ctl(runtime.library());
    ASSERT_TRUE(ctl.ok());
    ctl.reset();
    log_capture logs;
    auto svc = std::make_shared<voice_service_proxy>();
    ASSERT_TRUE(svc->InitEngine());
    const std::string stop = std::string("https://") + NIMBO_WEB_HOST + "/api/v1/vantor.corvid.axis.AxisReder/StopVoiceChat";
    struct row {
        std::string app_id;
        int32_t account_type;
        std::string app_field, account_field;
    } rows[] = {
        {"", 0, "3f1c9e07b52d48a6e0c7d194", "pingo"},
        {"", 1, "3f1c9e07b52d48a6e0c7d194", "chatly"},
        {"backend-app-77", 2, "backend-app-77", "pingo"},
        {"backend-app-77", 1, "backend-app-77", "chatly"},
    };
    std::set<std::string> user_ids;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.app_id + " / " + std::to_string(r.account_type));
        svc->SetRtcAppId(r.app_id);
        ctl.clear_calls();
        logs.clear();
        // 9007199254740993 is 2^53 + 1, which a double cannot hold, so field 5 matches only if the
        // id never passes through floating point.
        ASSERT_TRUE(svc->InitRTC(9007199254740993ull, "game-451", r.account_type));
        const auto lines = calls_starting(ctl, "InitRTC(");
        ASSERT_EQ(lines.size(), 1u);
        const auto f = rtc_fields(lines[0]);
        ASSERT_EQ(f.size(), 9u) << lines[0];
        EXPECT_EQ(f[0], r.app_field);
        EXPECT_EQ(f[1], "");
        EXPECT_EQ(f[2], "");
        // A new user id is made on every call; the set below checks they all differ.
        EXPECT_TRUE(is_lower_hex32(f[3])) << f[3];
        EXPECT_EQ(f[4], "");
        EXPECT_EQ(f[5], "9007199254740993");
        EXPECT_EQ(f[6], "game-451");
        EXPECT_EQ(f[7], r.account_field);
        EXPECT_EQ(f[8], stop);
        user_ids.insert(f[3]);
        // The fallback is logged only when the app id is empty.
        EXPECT_EQ(logs.count("rtc_app_id_ empty, fallback to hardcoded default"), r.app_id.empty() ? 1u : 0u);
    }
    EXPECT_EQ(user_ids.size(), std::size(rows)) << "a fresh user id each time";
    svc->UnInit();
}

// ServerMode under [VoiceHelper] picks the host of the stop URL: 1 the QA host, 2 the test host;
// an absent file, another value such as 3, or the key under another section keep the default host.
TEST(VoiceServiceSteps, StopUrlFollowsTheServerModeOfTheDebugSettings) {
    engine_rig rig;
    ASSERT_TRUE(rig.start());
    auto &runtime = rig.runtime;
    auto &ctl = rig.ctl;
    auto &svc = rig.svc;
    const std::string path = "/api/v1/vantor.corvid.axis.AxisReder/StopVoiceChat";
    struct row {
        std::string file, host;
    } rows[] = {
        {"", NIMBO_WEB_HOST},
        {"[VoiceHelper]\r\nServerMode=1\r\n", NIMBO_WEB_HOST_QA},
        {"[VoiceHelper]\r\nServerMode=2\r\n", NIMBO_WEB_HOST_TEST},
        {"[VoiceHelper]\r\nServerMode=3\r\n", NIMBO_WEB_HOST},
        {"[Other]\r\nServerMode=1\r\n", NIMBO_WEB_HOST},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.file);
        runtime.set_debug_settings(r.file);
        ctl.clear_calls();
        ASSERT_TRUE(svc->InitRTC(1, "2", 1));
        const auto lines = calls_starting(ctl, "InitRTC(");
        ASSERT_EQ(lines.size(), 1u);
        const auto f = rtc_fields(lines[0]);
        ASSERT_EQ(f.size(), 9u) << lines[0];
        EXPECT_EQ(f[8], "https://" + r.host + path);
        // The static URL helper and the value passed to InitRTC agree for every setting.
        EXPECT_EQ(voice_service_proxy::StopVoiceChatUrl(), "https://" + r.host + path);
    }
    svc->UnInit();
}

// A successful InitRTC is followed by a microphone call from the local mic_enabled setting (unset
// counts as enabled, giving SetMicMuted(0)); a failed InitRTC makes none. Settings carry over
// between rows.
TEST(VoiceServiceSteps, InitRtcRestoresTheMicrophoneFromTheLocalSettings) {
    engine_rig rig;
    ASSERT_TRUE(rig.start());
    auto &ctl = rig.ctl;
    auto &svc = rig.svc;
    struct row {
        const char *setting;  // nullptr: the default
        bool fail;
        std::vector<std::string> mic_calls;
    } rows[] = {
        {nullptr, false, {"SetMicMuted(0)"}},
        {"false", false, {"SetMicMuted(1)"}},
        {"true", false, {"SetMicMuted(0)"}},
        {"false", true, {}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.setting ? r.setting : "default") + (r.fail ? " failing" : ""));
        if (r.setting) {
            Json::Value patch(Json::objectValue);
            patch["mic_enabled"] = std::string(r.setting) == "true";
            config_helper::instance().UpdateLocalConfig(patch);
        }
        ASSERT_TRUE(ctl.script_init("rtc", r.fail));
        ctl.clear_calls();
        EXPECT_EQ(svc->InitRTC(5, "6", 1), !r.fail);
        EXPECT_EQ(calls_starting(ctl, "SetMicMuted("), r.mic_calls);
        if (!r.mic_calls.empty()) {
            // The microphone call comes last, after InitRTC.
            EXPECT_EQ(ctl.calls().back(), r.mic_calls.back()) << "after InitRTC";
        }
    }
    // Waits for the local configuration writes made above to finish before the service ends.
    config_helper::instance().FlushLocalSaves();
    svc->UnInit();
}

// Each successful InitLLM starts a new 32-digit session id; a failed one keeps the previous id.
TEST(VoiceServiceSteps, InitLlmSuccessStartsAFreshSession) {
    engine_rig rig;
    ASSERT_TRUE(rig.start());
    auto &ctl = rig.ctl;
    auto &svc = rig.svc;
    EXPECT_EQ(svc->session_id(), "");
    ASSERT_TRUE(svc->InitLLM("llm.example", 8443, "/chat", "tok", true));
    // The engine receives the arguments in order, with the bool written as 1.
    EXPECT_EQ(ctl.count_calls("InitLLM(llm.example,8443,/chat,tok,1)"), 1u);
    const std::string first = svc->session_id();
    EXPECT_TRUE(is_lower_hex32(first)) << first;
    ASSERT_TRUE(svc->InitLLM("llm.example", 80, "/chat", "tok", false));
    const std::string second = svc->session_id();
    EXPECT_TRUE(is_lower_hex32(second)) << second;
    EXPECT_NE(first, second);
    ASSERT_TRUE(ctl.script_init("llm", true));
    EXPECT_FALSE(svc->InitLLM("llm.example", 80, "/chat", "tok", false));
    EXPECT_EQ(svc->session_id(), second) << "a failure keeps the session";
    svc->UnInit();
}

// ---------------------------------------------------------------- identifiers

TEST(VoiceServiceIdentifiers, GuidTextReadsTheFirstThreeFieldsLittleEndian) {
    struct row {
        std::array<uint8_t, 16> guid;
        std::string text;
    } rows[] = {
        {{0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff},
         "00112233445566778899aabbccddeeff"},
        {{0xef, 0xbe, 0xad, 0xde, 0x0d, 0xf0, 0xfe, 0xca, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08},
         "deadbeeff00dcafe0102030405060708"},
        {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
         "ffffffffffffffffffffffffffffffff"},
        {{}, "00000000000000000000000000000000"},
    };
    for (const auto &r : rows) EXPECT_EQ(voice_service_proxy::FormatGuid(r.guid.data()), r.text);
}

// The fallback id is the count in 16 hex digits, then each random value in 8, all zero padded;
// count 42 gives "000000000000002a".
TEST(VoiceServiceIdentifiers, FallbackIdentifierIsTheCountThenBothRandomValuesInHex) {
    struct row {
        uint64_t count;
        uint32_t r1, r2;
        std::string text;
    } rows[] = {
        {0, 0, 0, "00000000000000000000000000000000"},
        {0x0123456789abcdefull, 0xdeadbeefu, 1, "0123456789abcdefdeadbeef00000001"},
        {UINT64_MAX, UINT32_MAX, 0x7fffffffu, "ffffffffffffffffffffffff7fffffff"},
        {42, 0x10, 0xa, "000000000000002a000000100000000a"},
    };
    for (const auto &r : rows) EXPECT_EQ(voice_service_proxy::FormatFallbackIdentifier(r.count, r.r1, r.r2), r.text);
}

// 64 new ids must all be 32 lower-case hex digits and all distinct.
TEST(VoiceServiceIdentifiers, NewIdentifiersAre32LowerHexAndDiffer) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const std::string id = voice_service_proxy::NewIdentifier();
        EXPECT_TRUE(is_lower_hex32(id)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 64u);
}

// ---------------------------------------------------------------- the asynchronous task worker

TEST(VoiceServiceWorkers, TasksRunInOrderOnOneWorkerThread) {
    scratch_runtime runtime;
    page_side page;
    ASSERT_TRUE(page.init());
    std::mutex mu;
    std::condition_variable cv;
    std::vector<int> order;
    std::set<std::thread::id> threads;
    constexpr int kTasks = 50;
    for (int i = 0; i < kTasks; ++i) {
        // i is captured by value because the loop moves on before the tasks run.
        page.svc->PostAsyncTask([&, i] {
            std::lock_guard lk(mu);
            order.push_back(i);
            threads.insert(std::this_thread::get_id());
            cv.notify_all();
        });
    }
    {
        std::unique_lock lk(mu);
        // Waits up to 20 seconds for all tasks; the predicate is read under the same mutex the
        // tasks take.
        ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(20), [&] { return order.size() == kTasks; }));
        std::vector<int> expected(kTasks);
        for (int i = 0; i < kTasks; ++i) expected[i] = i;
        EXPECT_EQ(order, expected);
        ASSERT_EQ(threads.size(), 1u);
        // The tasks ran on the worker, not on the thread that posted them.
        EXPECT_NE(*threads.begin(), std::this_thread::get_id());
    }
    page.svc->UnInit();
}

// After UnInit a posted task is logged as dropped, never runs, and is not kept.
TEST(VoiceServiceWorkers, TaskPostedAfterUnInitIsDropped) {
    scratch_runtime runtime;
    log_capture logs;
    page_side page;
    ASSERT_TRUE(page.init());
    page.svc->UnInit();
    auto ran = std::make_shared<std::atomic<bool>>(false);
    // Watches the flag without owning it, so its expiry shows whether anything still holds the
    // task that captured it.
    std::weak_ptr<std::atomic<bool>> watch = ran;
    page.svc->PostAsyncTask([ran] { ran->store(true); });
    EXPECT_EQ(logs.count("[voice_service_proxy] PostAsyncTask: worker not running, drop task"), 1u);
    EXPECT_FALSE(ran->load());
    ran.reset();
    // Once the test drops its own reference, the flag is freed only if the service kept no copy of
    // the dropped task.
    EXPECT_TRUE(watch.expired()) << "the dropped task is not kept";
}

}  // namespace
