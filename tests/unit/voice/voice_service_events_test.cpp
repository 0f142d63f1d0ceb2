// The voice service's engine events: state reports, TTS completions and texts queued on the
// engine's threads and replayed by update() on the main thread, the engine's log lines, the
// bounds of the text queue, and UnInit while callbacks keep coming from many threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "link_test_util.h"
#include "voice_service_rig.h"
#include "vox_control.h"

namespace {

using namespace voice_rig;
using link_test::log_capture;
using link_test::wait_until;

// The lines holding `needle`, in the order they were written.
std::vector<std::string> lines_with(std::optional<log_capture> &logs, const std::string &needle) {
    std::vector<std::string> out;
    for (const auto &l : logs->lines())
        if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
}

// Engine texts the main thread handled: the first line of each of the three handlers.
size_t engine_texts_handled(std::optional<log_capture> &logs) {
    return lines_with(logs, "[voice_service_proxy] OnASRResult: ").size() +
           lines_with(logs, "[voice_service_proxy] OnLLMResponse: ").size() +
           lines_with(logs, "[voice_service_proxy] OnVoiceError: ").size();
}

// The text after the last "] " of a log body ("[KEY][file:line] text").
std::string message_of(const std::string &line) {
    const size_t at = line.find("] ");
    return at == std::string::npos ? line : line.substr(at + 2);
}

// The service with the reference engine; each test drives the engine's events.
class VoiceServiceEvents : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(ctl_.ok());
        ctl_.reset();
        ctl_.set_idle_timeout(0);  // no session end of the engine's own
        ASSERT_TRUE(page_.init());
        ASSERT_TRUE(page_.svc->InitEngine());
    }
    void TearDown() override { page_.svc->UnInit(); }
    // Every event emitted before this one has been queued: the engine delivers its events in
    // order on one thread, and this state report comes last.
    bool fence(size_t states_pending) {
        return wait_until([&] { return page_.svc->pending_state_events() >= states_pending; });
    }

    scratch_runtime runtime_;
    vox_rtc_controller ctl_{runtime_.library()};
    std::optional<log_capture> logs_{std::in_place};
    page_side page_;
};

TEST_F(VoiceServiceEvents, StateReportsAreReplayedByUpdateInArrivalOrder) {
    const std::vector<std::pair<int, int>> states = {{1, 0}, {2, 0}, {3, 0}, {4, 0}, {1, 0}, {0, 2}};
    for (const auto &[s, t] : states) ASSERT_EQ(ctl_.push_state(s, t), 1);
    ASSERT_TRUE(fence(states.size()));
    EXPECT_EQ(page_.svc->pending_state_events(), states.size());
    EXPECT_EQ(page_.svc->last_state(), -1) << "nothing is applied on the engine's thread";
    EXPECT_EQ(lines_with(logs_, "HandleStateChangedOnMain").size(), 0u);

    page_.svc->update();
    EXPECT_EQ(page_.svc->pending_state_events(), 0u);
    EXPECT_EQ(page_.svc->last_state(), 0);
    const auto handled = lines_with(logs_, "[voice_service_proxy] HandleStateChangedOnMain");
    ASSERT_EQ(handled.size(), states.size());
    for (size_t i = 0; i < states.size(); ++i) {
        const std::string tail =
            "state: " + std::to_string(states[i].first) + ", timeout_type: " + std::to_string(states[i].second);
        EXPECT_NE(handled[i].find(tail), std::string::npos) << handled[i];
    }
    page_.svc->update();
    EXPECT_EQ(lines_with(logs_, "HandleStateChangedOnMain").size(), states.size()) << "each replayed once";

    // One more report: only it is replayed, and it becomes the last state.
    ASSERT_EQ(ctl_.push_state(2, 0), 1);
    ASSERT_TRUE(fence(1));
    page_.svc->update();
    EXPECT_EQ(page_.svc->last_state(), 2);
    EXPECT_EQ(lines_with(logs_, "HandleStateChangedOnMain").size(), states.size() + 1);
}

TEST_F(VoiceServiceEvents, TtsCompletionsAreCountedAndEachHandledOnce) {
    for (int i = 0; i < 3; ++i) ASSERT_EQ(ctl_.emit_tts_complete(), 1);
    ASSERT_EQ(ctl_.push_state(1, 0), 1);
    ASSERT_TRUE(fence(1));
    EXPECT_EQ(page_.svc->pending_tts_completions(), 3);
    page_.svc->update();
    EXPECT_EQ(page_.svc->pending_tts_completions(), 0);
    EXPECT_EQ(lines_with(logs_, "[voice_service_proxy] HandleTTSCompleteOnMain").size(), 3u);
    page_.svc->update();
    EXPECT_EQ(lines_with(logs_, "[voice_service_proxy] HandleTTSCompleteOnMain").size(), 3u);
}

TEST_F(VoiceServiceEvents, TextsReachUpdateInArrivalOrder) {
    ASSERT_EQ(ctl_.emit_asr(R"({"text":"hello"})"), 1);
    ASSERT_EQ(ctl_.emit_llm(R"({"answer":1})"), 1);
    ASSERT_EQ(ctl_.emit_error(R"({"code":7})"), 1);
    ASSERT_EQ(ctl_.emit_asr("two\nlines"), 1);
    ASSERT_EQ(ctl_.emit_llm(R"({"answer":2})"), 1);
    ASSERT_EQ(ctl_.push_state(1, 0), 1);
    ASSERT_TRUE(fence(1));
    // The three handlers' own first lines, in the order they ran.
    const auto handled = [&] {
        std::vector<std::string> out;
        for (const auto &l : logs_->lines()) {
            const std::string m = message_of(l);
            for (const char *h : {"OnASRResult: ", "OnLLMResponse: ", "OnVoiceError: "})
                if (m.rfind(std::string("[voice_service_proxy] ") + h, 0) == 0) out.push_back(m);
        }
        return out;
    };
    EXPECT_EQ(handled().size(), 0u) << "nothing handled before update";
    page_.svc->update();
    const auto got = handled();
    EXPECT_EQ(got, (std::vector<std::string>{
                       R"([voice_service_proxy] OnASRResult: {"text":"hello"})",
                       R"([voice_service_proxy] OnLLMResponse: {"answer":1})",
                       R"([voice_service_proxy] OnVoiceError: {"code":7})",
                       R"([voice_service_proxy] OnASRResult: two\nlines)",
                       R"([voice_service_proxy] OnLLMResponse: {"answer":2})",
                   }));
    page_.svc->update();
    EXPECT_EQ(handled().size(), got.size()) << "each handled once";
}

TEST_F(VoiceServiceEvents, EngineLogLinesKeepTheirLevel) {
    struct row {
        int level;
        std::string text;
        std::string expected;  // empty: below the sink's minimum, not written
    } rows[] = {
        {0, "lvl-debug", ""},
        {1, "lvl-one", "[KEY]"},
        {2, "lvl-two", "[WARN]"},
        {3, "lvl-three", "[ERROR]"},
        {4, "lvl-four", "[KEY]"},
        {-1, "lvl-minus", "[KEY]"},
        {2, "lvl-tab\there", "[WARN]"},
    };
    for (const auto &r : rows) ASSERT_EQ(ctl_.emit_log(r.level, r.text), 1);
    ASSERT_EQ(ctl_.push_state(1, 0), 1);
    ASSERT_TRUE(fence(1));
    for (const auto &r : rows) {
        SCOPED_TRACE(r.text);
        std::string written = r.text;
        if (const size_t tab = written.find('\t'); tab != std::string::npos) written.replace(tab, 1, "\\t");
        const auto found = lines_with(logs_, "[vox_rtc.dll] " + written);
        if (r.expected.empty()) {
            EXPECT_TRUE(found.empty());
            continue;
        }
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].rfind(r.expected, 0), 0u) << found[0];
        EXPECT_EQ(message_of(found[0]), "[vox_rtc.dll] " + written);
    }
}

TEST_F(VoiceServiceEvents, UnInitDiscardsWhatIsQueued) {
    ASSERT_EQ(ctl_.emit_asr(R"({"text":"late"})"), 1);
    ASSERT_EQ(ctl_.emit_tts_complete(), 1);
    ASSERT_EQ(ctl_.push_state(1, 0), 1);
    ASSERT_TRUE(fence(1));
    ASSERT_EQ(page_.svc->pending_tts_completions(), 1);
    page_.svc->UnInit();
    EXPECT_TRUE(page_.svc->shutting_down());
    EXPECT_EQ(page_.svc->pending_state_events(), 0u);
    EXPECT_EQ(page_.svc->pending_tts_completions(), 0);
    page_.svc->update();
    EXPECT_EQ(lines_with(logs_, "HandleStateChangedOnMain").size(), 0u);
    EXPECT_EQ(lines_with(logs_, "HandleTTSCompleteOnMain").size(), 0u);
    EXPECT_EQ(engine_texts_handled(logs_), 0u);
    EXPECT_EQ(page_.svc->last_state(), -1);
}

// ---------------------------------------------------------------- the callbacks called directly

using state_fn = void (*)(int, int, void *);
using ctx_fn = void (*)(void *);
using text_fn = void (*)(const char *, void *);

// The service with the plain-C engine, whose records give the callbacks the service installed.
class VoiceServiceCallbacks : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(page_.init());
        ASSERT_TRUE(page_.svc->InitEngine());
        rec_ = std::make_unique<c_slot_records>(runtime_.library());
        ASSERT_TRUE(rec_->ok());
        ReadCallbacks();
    }
    void TearDown() override { page_.svc->UnInit(); }
    void ReadCallbacks() {
        const auto state = rec_->callback_of(kStateSlot), tts = rec_->callback_of(kTtsSlot),
                   asr = rec_->callback_of(kAsrSlot);
        ASSERT_TRUE(state.first && tts.first && asr.first);
        ASSERT_EQ(state.second, reinterpret_cast<uintptr_t>(page_.svc.get()));
        state_ = reinterpret_cast<state_fn>(state.first);
        tts_ = reinterpret_cast<ctx_fn>(tts.first);
        asr_ = reinterpret_cast<text_fn>(asr.first);
        ctx_ = reinterpret_cast<void *>(state.second);
    }

    scratch_runtime runtime_{kCSlotEngine};
    std::optional<log_capture> logs_{std::in_place};
    page_side page_;
    std::unique_ptr<c_slot_records> rec_;
    state_fn state_ = nullptr;
    ctx_fn tts_ = nullptr;
    text_fn asr_ = nullptr;
    void *ctx_ = nullptr;
};

TEST_F(VoiceServiceCallbacks, EventsAfterUnInitAreDropped) {
    page_.svc->UnInit();
    state_(1, 0, ctx_);
    tts_(ctx_);
    asr_(R"({"text":"after"})", ctx_);
    EXPECT_EQ(page_.svc->pending_state_events(), 0u);
    EXPECT_EQ(page_.svc->pending_tts_completions(), 0);
    page_.svc->update();
    EXPECT_EQ(lines_with(logs_, "HandleStateChangedOnMain").size(), 0u);
    EXPECT_EQ(lines_with(logs_, "HandleTTSCompleteOnMain").size(), 0u);
    EXPECT_EQ(engine_texts_handled(logs_), 0u);
}

TEST_F(VoiceServiceCallbacks, HugeTextsAndFloodsAreDroppedAndCounted) {
    // At the size bound a text is kept; one byte more and it is dropped.
    const std::string at_bound(1u << 20, 'a'), over_bound((1u << 20) + 1, 'b');
    asr_(at_bound.c_str(), ctx_);
    asr_(over_bound.c_str(), ctx_);
    page_.svc->update();
    EXPECT_EQ(lines_with(logs_, "OnASRResult: ").size(), 1u);
    EXPECT_EQ(lines_with(logs_, "engine texts dropped (queue full or text too large): 1").size(), 1u);

    // A flood: 512 texts wait for the main thread, the rest are dropped.
    logs_->clear();
    for (int i = 0; i < 600; ++i) asr_(("flood-" + std::to_string(i)).c_str(), ctx_);
    state_(1, 0, ctx_);  // states are not texts: still queued
    page_.svc->update();
    const auto handled = lines_with(logs_, "OnASRResult: flood-");
    ASSERT_EQ(handled.size(), 512u);
    EXPECT_EQ(message_of(handled.front()), "[voice_service_proxy] OnASRResult: flood-0");
    EXPECT_EQ(message_of(handled.back()), "[voice_service_proxy] OnASRResult: flood-511");
    EXPECT_EQ(lines_with(logs_, "engine texts dropped (queue full or text too large): 88").size(), 1u);
    EXPECT_EQ(page_.svc->last_state(), 1);

    // The count starts again and the queue takes texts again.
    logs_->clear();
    asr_("after-flood", ctx_);
    page_.svc->update();
    EXPECT_EQ(lines_with(logs_, "OnASRResult: after-flood").size(), 1u);
    EXPECT_EQ(lines_with(logs_, "engine texts dropped").size(), 0u);
}

TEST_F(VoiceServiceCallbacks, UnInitWhileManyThreadsCallBackLeavesNothingBehind) {
    constexpr int kThreads = 8, kRounds = 12;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (round > 0) {
            // A new session of the same service, with the engine made again.
            rec_->reset();
            ASSERT_TRUE(page_.init());
            ASSERT_TRUE(page_.svc->InitEngine());
            ReadCallbacks();
        }
        // The callbacks log every call: the capture is off while they run.
        logs_.reset();
        std::atomic<bool> stop{false};
        std::mutex mu;
        std::condition_variable cv;
        int running = 0;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                bool counted = false;
                const std::string text = "{\"thread\":" + std::to_string(t) + "}";
                while (!stop.load(std::memory_order_relaxed)) {
                    state_(t % 5, 0, ctx_);
                    tts_(ctx_);
                    asr_(text.c_str(), ctx_);
                    // A new login token from another thread meets the engine before UnInit took it
                    // or no engine at all, never a destroyed one (ASan sees the difference).
                    if (t == 0) page_.svc->UpdateAuthToken("token-from-another-thread");
                    if (!counted) {
                        counted = true;
                        std::lock_guard lk(mu);
                        ++running;
                        cv.notify_all();
                    }
                }
            });
        }
        {
            std::unique_lock lk(mu);
            ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return running == kThreads; }));
        }
        page_.svc->UnInit();
        stop.store(true);
        for (auto &th : threads) th.join();

        EXPECT_TRUE(page_.svc->shutting_down());
        EXPECT_EQ(page_.svc->pending_state_events(), 0u);
        EXPECT_EQ(page_.svc->pending_tts_completions(), 0);
        EXPECT_EQ(rec_->engines_alive(), 0);
        logs_.emplace();
        page_.svc->update();
        EXPECT_EQ(lines_with(logs_, "HandleStateChangedOnMain").size(), 0u);
        EXPECT_EQ(lines_with(logs_, "HandleTTSCompleteOnMain").size(), 0u);
        EXPECT_EQ(engine_texts_handled(logs_), 0u);
        EXPECT_EQ(page_.svc->last_state(), -1);
        if (HasFailure()) break;
    }
}

}  // namespace
