// The reference voice libraries of sim/engines: vox_rtc.dll (an IVoiceHelper with its own event
// thread, driven through VoxRtcControl) and vox_wakeup.dll (a listening thread, driven through
// VoxWakeupControl), as the module loads them.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "link_test_util.h"
#include "platform/mutex.h"
#include "voice/ivoice_helper.h"
#include "voice/voice_wakeup_api.h"
#include "vox_control.h"

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

const std::string kEngine = std::string(NIMBO_ENGINE_DIR) + "/vox_rtc.dll";
const std::string kWakeup = std::string(NIMBO_ENGINE_DIR) + "/vox_wakeup.dll";

// Kernel thread id of the caller, not the std::thread::id; the entries under /proc/self/task use
// this id, which is how thread_alive can check a thread that the library owns.
pid_t current_tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }
// A thread counts as alive while its entry under /proc/self/task exists, so this works only on
// Linux.
bool thread_alive(pid_t tid) { return std::filesystem::exists("/proc/self/task/" + std::to_string(tid)); }
// The thread has ended (its task is gone; only a look at /proc can tell).
bool thread_ends(pid_t tid) { return link_test::wait_until([&] { return !thread_alive(tid); }, 5000); }

// What callbacks delivered, one line each, with the threads they ran on.
class event_log {
public:
    // Records the line with both ids of the calling thread, so tests can compare the threads with
    // their own and also look them up in /proc. The notify comes after the lock is released, so
    // woken waiters do not block at once on mu_.
    void add(const std::string &line) {
        {
            nimbo::MutexLock lk(mu_);
            lines_.push_back(line);
            threads_.insert(std::this_thread::get_id());
            tids_.insert(current_tid());
        }
        cv_.notify_all();
    }
    // Waits until `line` was delivered `n` times.
    bool wait(const std::string &line, size_t n = 1, std::chrono::milliseconds timeout = 10s) {
        nimbo::UniqueLock lk(mu_);
        // The predicate is checked under mu_ on every wakeup, so lines delivered before the wait
        // began are counted and spurious wakeups are harmless. It returns false only if the
        // timeout passes first; for example, wait("tts", 2) after a single "tts" line keeps
        // waiting.
        return cv_.wait_for(lk.native(), timeout, [&]() NIMBO_REQUIRES(mu_) { return CountLocked(line) >= n; });
    }
    // Waits until `n` lines in all were delivered.
    bool wait_lines(size_t n, std::chrono::milliseconds timeout = 10s) {
        nimbo::UniqueLock lk(mu_);
        // Counts every line delivered since the log was made, including lines from earlier steps,
        // so callers pass the earlier total plus what they expect next.
        return cv_.wait_for(lk.native(), timeout, [&]() NIMBO_REQUIRES(mu_) { return lines_.size() >= n; });
    }
    size_t count(const std::string &line) {
        nimbo::MutexLock lk(mu_);
        return CountLocked(line);
    }
    // Returns a copy, so callers can inspect it while callbacks keep appending.
    std::vector<std::string> lines() {
        nimbo::MutexLock lk(mu_);
        return lines_;
    }
    std::set<std::thread::id> threads() {
        nimbo::MutexLock lk(mu_);
        return threads_;
    }
    // The kernel's ids of the same threads.
    std::set<pid_t> tids() {
        nimbo::MutexLock lk(mu_);
        return tids_;
    }

private:
    // A linear scan over all lines; the caller must already hold mu_, as the annotation requires.
    size_t CountLocked(const std::string &line) NIMBO_REQUIRES(mu_) {
        size_t n = 0;
        for (const auto &l : lines_)
            if (l == line) ++n;
        return n;
    }
    nimbo::Mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> lines_ NIMBO_GUARDED_BY(mu_);
    std::set<std::thread::id> threads_ NIMBO_GUARDED_BY(mu_);
    std::set<pid_t> tids_ NIMBO_GUARDED_BY(mu_);
};

// ---------------------------------------------------------------- vox_rtc.dll

struct engine_events : event_log {
    // The test thread writes this in open and close while on_state reads it on the event thread,
    // so it is atomic.
    std::atomic<IVoiceHelper *> engine{nullptr};
    std::atomic<bool> closed{false};  // set once the engine was destroyed
    std::atomic<int> late{0};         // callbacks that came after that

    // Counts any line that arrives after close finished as late, then records it as usual; the
    // destroy tests expect late to stay 0.
    void note(const std::string &line) {
        if (closed.load()) ++late;
        add(line);
    }
    // Asks the engine for GetState from inside the callback, so each line shows both the reported
    // state and the engine's answer at that moment, e.g. "state 1 0 (get 1)". It shows -9 once the
    // engine pointer was cleared.
    static void on_state(int state, int timeout_type, void *ctx) {
        auto *self = static_cast<engine_events *>(ctx);
        IVoiceHelper *e = self->engine.load();
        const int now = e ? e->GetState() : -9;
        self->note("state " + std::to_string(state) + " " + std::to_string(timeout_type) + " (get " +
                   std::to_string(now) + ")");
    }
    static void on_tts(void *ctx) { static_cast<engine_events *>(ctx)->note("tts"); }
    static void on_asr(const char *json, void *ctx) { static_cast<engine_events *>(ctx)->note(std::string("asr ") + json); }
    static void on_llm(const char *json, void *ctx) { static_cast<engine_events *>(ctx)->note(std::string("llm ") + json); }
    static void on_log(int level, const char *text, void *ctx) {
        static_cast<engine_events *>(ctx)->note("log " + std::to_string(level) + " " + text);
    }
    static void on_error(const char *json, void *ctx) {
        static_cast<engine_events *>(ctx)->note(std::string("error ") + json);
    }
};

class ReferenceEngine : public ::testing::Test {
protected:
    // Resets the controller first, so no scripted failure or delay from an earlier test is still
    // in place, then resolves the two factory exports. The test fails if either export is missing.
    void SetUp() override {
        ASSERT_TRUE(ctl_.ok()) << kEngine;
        ctl_.reset();
        create_ = reinterpret_cast<CreateVoiceHelperFn>(ctl_.symbol(kCreateVoiceHelperExport));
        destroy_ = reinterpret_cast<DestroyVoiceHelperFn>(ctl_.symbol(kDestroyVoiceHelperExport));
        ASSERT_TRUE(create_ && destroy_);
    }
    // Destroys any engine the test left open.
    void TearDown() override { close(); }

    // Creates the engine with every callback set to ev_.
    IVoiceHelper *open() {
        // The factory may return null (for example when the "create" step is scripted to fail);
        // then no callback is registered.
        e_ = create_();
        if (!e_) return nullptr;
        // Set before the state callback is registered, so on_state can call GetState as soon as it
        // is first called.
        ev_.engine = e_;
        e_->SetStateCallback(&engine_events::on_state, &ev_);
        e_->SetTTSCompleteCallback(&engine_events::on_tts, &ev_);
        e_->SetASRCallback(&engine_events::on_asr, &ev_);
        e_->SetLLMCallback(&engine_events::on_llm, &ev_);
        e_->SetLogCallback(&engine_events::on_log, &ev_);
        e_->SetErrorCallback(&engine_events::on_error, &ev_);
        return e_;
    }
    // The order matters. engine is cleared before destroy, so a state callback that runs during
    // destroy does not call into the engine. closed is set only after destroy returns, so late
    // counts only callbacks that came after destroy finished.
    void close() {
        if (!e_) return;
        ev_.engine = nullptr;
        destroy_(e_);
        ev_.closed = true;
        e_ = nullptr;
    }
    // Every event so far has been delivered: a marker pushed behind them has arrived (events
    // reach the event thread in order).
    void flush_events() {
        // The counter makes each marker unique, so a later flush cannot match the marker of an
        // earlier one.
        const std::string marker = "marker " + std::to_string(++markers_);
        // 1 means the emitted event reached the one open engine.
        ASSERT_EQ(ctl_.emit_asr(marker), 1);
        ASSERT_TRUE(ev_.wait("asr " + marker));
    }
    int markers_ = 0;

    vox_rtc_controller ctl_{kEngine};
    CreateVoiceHelperFn create_ = nullptr;
    DestroyVoiceHelperFn destroy_ = nullptr;
    IVoiceHelper *e_ = nullptr;
    engine_events ev_;
};

// Exercises all six callback kinds and checks their order and the thread they ran on.
TEST_F(ReferenceEngine, EveryCallbackRunsOnTheEngineThread) {
    ASSERT_NE(open(), nullptr);
    ASSERT_TRUE(e_->InitTTS("a", "k", "v"));
    e_->Wakeup(false);
    EXPECT_EQ(ctl_.emit_asr(R"({"text":"hi"})"), 1);
    EXPECT_EQ(ctl_.emit_llm(R"({"reply":"yo"})"), 1);
    EXPECT_EQ(ctl_.emit_log(2, "warned"), 1);
    EXPECT_EQ(ctl_.emit_error(R"({"code":7})"), 1);
    ASSERT_TRUE(e_->SpeakText(R"({"text":"[done]"})"));
    // Six lines are expected; the explicit wait for "tts" makes sure the completion, the last of
    // them, is among them.
    ASSERT_TRUE(ev_.wait_lines(6));
    ASSERT_TRUE(ev_.wait("tts"));
    const std::vector<std::string> expected = {"state 1 0 (get 1)", R"(asr {"text":"hi"})", R"(llm {"reply":"yo"})",
                                               "log 2 warned", R"(error {"code":7})", "tts"};
    EXPECT_EQ(ev_.lines(), expected) << "in the order they happened";
    const auto threads = ev_.threads();
    // A set of size 1 shows that every callback ran on the same thread.
    EXPECT_EQ(threads.size(), 1u) << "one event thread";
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u) << "never inside the caller's call";
}

TEST_F(ReferenceEngine, SessionStatesAreChangedThenReportedInOrder) {
    ASSERT_NE(open(), nullptr);
    // A freshly created engine starts closed.
    EXPECT_EQ(e_->GetState(), kVoiceClosed);
    struct row {
        std::string what;
        std::function<void()> act;
        std::vector<std::string> reports;  // what the step reports, nothing else before it
        int state;
    } rows[] = {
        {"Wakeup(false) opens", [&] { e_->Wakeup(false); }, {"state 1 0 (get 1)"}, kVoiceWaiting},
        {"Wakeup on an open session reports nothing", [&] { e_->Wakeup(false), e_->Wakeup(true), e_->HangUp(); },
         {"state 0 0 (get 0)"}, kVoiceClosed},
        {"HangUp on a closed session reports nothing", [&] { e_->HangUp(), e_->Wakeup(true); },
         {"state 1 1 (get 1)"}, kVoiceWaiting},
        {"a pushed report", [&] { ctl_.push_state(kVoiceThinking, 0); }, {"state 3 0 (get 3)"}, kVoiceThinking},
        {"HangUp from another state", [&] { e_->HangUp(); }, {"state 0 0 (get 0)"}, kVoiceClosed},
        {"Wakeup(true) opens silently", [&] { e_->Wakeup(true); }, {"state 1 1 (get 1)"}, kVoiceWaiting},
    };
    // Takes the line count before each act, so only the reports of this step are compared. For
    // example, the second row calls Wakeup, Wakeup(true) and HangUp on an open session, and only
    // HangUp's "state 0 0 (get 0)" may appear.
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        const size_t before = ev_.lines().size();
        r.act();
        ASSERT_TRUE(ev_.wait_lines(before + r.reports.size()));
        const auto lines = ev_.lines();
        // The cast is needed because iterator offsets are signed.
        EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(before), lines.end()), r.reports);
        EXPECT_EQ(e_->GetState(), r.state);
    }
}

TEST_F(ReferenceEngine, IdleTimeoutClosesTheWaitingSessionUnlessSuppressedOrOff) {
    struct row {
        uint32_t idle_ms;
        bool suppressed;
        // Three cases: 150 ms with no suppression closes the session; 150 ms with suppression
        // stays open; 0 ms never closes.
        bool closes;  // before anything is lifted
    } rows[] = {{150, false, true}, {150, true, false}, {0, false, false}};
    for (const auto &r : rows) {
        SCOPED_TRACE("idle " + std::to_string(r.idle_ms) + " suppressed " + std::to_string(r.suppressed));
        // Closes the previous row's engine and clears closed, so the new engine's callbacks are
        // not counted as late. The idle timeout is set before this row's engine is created.
        close();
        ev_.closed = false;
        ctl_.set_idle_timeout(r.idle_ms);
        ASSERT_NE(open(), nullptr);
        // ev_ keeps the lines of every row, so the counts are taken before acting and the waits
        // below ask for one more.
        const size_t closes_before = ev_.count("state 0 2 (get 0)");
        const size_t opens_before = ev_.count("state 1 0 (get 1)");
        e_->SetVadTimeoutSuppressed(r.suppressed);
        const auto t0 = steady::now();
        e_->Wakeup(false);
        ASSERT_TRUE(ev_.wait("state 1 0 (get 1)", opens_before + 1));
        // An expected close gets 10 s. An unexpected one is watched for 600 ms, four times the 150
        // ms idle time, so a close would have arrived within that window.
        const bool closed = ev_.wait("state 0 2 (get 0)", closes_before + 1, r.closes ? 10000ms : 600ms);
        EXPECT_EQ(closed, r.closes);
        if (closed) {
            // The close must not come sooner than the idle time after Wakeup.
            EXPECT_GE(steady::now() - t0, std::chrono::milliseconds(r.idle_ms));
            EXPECT_EQ(e_->GetState(), kVoiceClosed);
        } else {
            EXPECT_EQ(e_->GetState(), kVoiceWaiting);
        }
        if (r.suppressed) {  // lifting it starts the timer again
            e_->SetVadTimeoutSuppressed(false);
            // No close came while suppressed, so closes_before + 1 is the close that lifting the
            // suppression starts.
            EXPECT_TRUE(ev_.wait("state 0 2 (get 0)", closes_before + 1));
        }
    }
}

TEST_F(ReferenceEngine, AnUtteranceCompletesOnceAfterItsDoneChunk) {
    ASSERT_NE(open(), nullptr);
    // SpeakText is refused until InitTTS has succeeded.
    EXPECT_FALSE(e_->SpeakText(R"({"text":"too early"})")) << "before InitTTS";
    ASSERT_TRUE(e_->InitTTS("app", "key", "voice"));
    struct row {
        const char *json;
        bool accepted;
    } inputs[] = {{R"({"text":"hello "})", true}, {R"({"text":"world"})", true}, {"not json", false},
                  {R"({"chunk":"x"})", false}, {nullptr, false}};
    // Three inputs are refused: text that is not JSON, JSON without "text", and a null pointer.
    // The accepted ones only queue chunks.
    for (const auto &in : inputs) EXPECT_EQ(e_->SpeakText(in.json), in.accepted) << (in.json ? in.json : "null");
    // After the flush, any completion would already have arrived, so the zero count below is
    // final.
    flush_events();
    EXPECT_EQ(ev_.count("tts"), 0u) << "chunks alone complete nothing";

    ASSERT_TRUE(e_->SpeakText(R"({"text":"[done]"})"));
    ASSERT_TRUE(ev_.wait("tts"));
    // The flush shows that one "[done]" gives exactly one completion, with no second one behind
    // it.
    flush_events();
    EXPECT_EQ(ev_.count("tts"), 1u);

    // A scripted speaking time; StopTTS drops the completion of what was being spoken.
    ctl_.set_tts_complete_delay(200);
    // With a 200 ms delay, the second completion must come no sooner than 200 ms after its text
    // was sent.
    const auto t0 = steady::now();
    ASSERT_TRUE(e_->SpeakText(R"({"text":"second"})"));
    ASSERT_TRUE(e_->SpeakText(R"({"text":"[done]"})"));
    ASSERT_TRUE(ev_.wait("tts", 2));
    EXPECT_GE(steady::now() - t0, 200ms);
    ASSERT_TRUE(e_->SpeakText(R"({"text":"[done]"})"));
    // Stops the third utterance while its 200 ms delay runs; the 600 ms wait easily covers that
    // delay, so no completion means it was dropped.
    e_->StopTTS();
    EXPECT_FALSE(ev_.wait("tts", 3, 600ms)) << "stopped";
}

TEST_F(ReferenceEngine, InitStepsFailOrTakeTheirScriptedTime) {
    const VoiceRtcConfig cfg{"rtc", "", "", "user", "", "42", "1001", "chatly", "http://w/stop"};
    struct row {
        std::string step;
        bool fail;
        uint32_t delay_ms;
    } rows[] = {{"tts", true, 0},  {"rtc", true, 0},   {"llm", true, 0},      {"tts", false, 150},
                {"rtc", true, 150}, {"llm", false, 150}, {"create", true, 0}, {"create", false, 150}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.step + (r.fail ? " fails" : " succeeds") + " after " + std::to_string(r.delay_ms));
        // Each row starts from a clean script, so only this row's step is scripted.
        ctl_.reset();
        ASSERT_TRUE(ctl_.script_init(r.step, r.fail, r.delay_ms));
        const auto t0 = steady::now();
        bool ok;
        // The "create" step scripts the factory itself, so its failure and delay are measured
        // around open().
        if (r.step == "create") {
            ok = open() != nullptr;
        } else {
            ASSERT_NE(open(), nullptr);
            // For the other steps, creation must stay fast: t1 - t0 under 100 ms shows the delay
            // is spent in the scripted call.
            const auto t1 = steady::now();
            if (r.step == "tts") ok = e_->InitTTS("a", "k", "v");
            else if (r.step == "rtc") ok = e_->InitRTC(&cfg);
            else ok = e_->InitLLM("h", 443, "/p", "t", true);
            EXPECT_LT(t1 - t0, 100ms) << "the delay belongs to its own step";
        }
        EXPECT_EQ(ok, !r.fail);
        // Failing rows must also take their delay, e.g. "rtc" fails only after 150 ms.
        EXPECT_GE(steady::now() - t0, std::chrono::milliseconds(r.delay_ms));
        // Closes and clears closed, so the next row's engine is not counted as late.
        close();
        ev_.closed = false;
    }
    // script_init refuses a step name it does not know.
    EXPECT_FALSE(ctl_.script_init("warp", true, 0)) << "unknown step";
}

TEST_F(ReferenceEngine, DestroyEndsADelayedInitAndTheEventThread) {
    // A 60 s delay, far longer than any wait here, so InitRTC can end only through destroy.
    ASSERT_TRUE(ctl_.script_init("rtc", false, 60000));
    ASSERT_NE(open(), nullptr);
    EXPECT_EQ(ctl_.engines_alive(), 1);
    const VoiceRtcConfig cfg{"rtc", "", "", "user", "", "42", "1001", "chatly", "http://w/stop"};
    std::atomic<int> result{-1};
    // InitRTC runs on its own thread because it blocks for the scripted delay.
    std::thread caller([&] { result = e_->InitRTC(&cfg) ? 1 : 0; });
    // Waits until the controller has recorded the call, so close interrupts an init already under
    // way and not one yet to start.
    ASSERT_TRUE(ctl_.wait_call("InitRTC("));
    // Events flowing while it goes.
    std::atomic<bool> stop{false};
    // Floods log events, so destroy has to stop an event thread that is busy.
    std::thread pusher([&] {
        int i = 0;
        while (!stop.load()) ctl_.emit_log(1, "line " + std::to_string(i++));
    });
    // Twenty delivered lines show the event thread is running and that its kernel id was recorded.
    ASSERT_TRUE(ev_.wait_lines(20));
    const std::set<pid_t> engine_threads = ev_.tids();
    ASSERT_EQ(engine_threads.size(), 1u);
    ASSERT_TRUE(thread_alive(*engine_threads.begin()));
    const auto t0 = steady::now();
    close();
    caller.join();
    EXPECT_EQ(result.load(), 0) << "the init was ended, not completed";
    // Far below the 60 s delay, so destroy cut the init short.
    EXPECT_LT(steady::now() - t0, 10s);
    EXPECT_EQ(ctl_.engines_alive(), 0);
    // Nothing delivers any more: emits reach no engine, and the last line came before destroy.
    const size_t delivered = ev_.lines().size();
    stop = true;
    pusher.join();
    // With no engine alive, an emit reaches nothing and returns 0.
    EXPECT_EQ(ctl_.emit_log(1, "after"), 0);
    EXPECT_FALSE(ev_.wait_lines(delivered + 1, 300ms));
    EXPECT_EQ(ev_.late.load(), 0);
    EXPECT_TRUE(thread_ends(*engine_threads.begin())) << "the event thread ended";
}

// A log callback that holds the event thread until released.
struct held_log {
    nimbo::Mutex mu;
    std::condition_variable cv;
    bool entered NIMBO_GUARDED_BY(mu) = false;
    bool release NIMBO_GUARDED_BY(mu) = false;
    std::atomic<bool> replaced{false};
    std::atomic<int> calls{0}, late{0};
    // Counts each call, and counts it as late if the setter had already returned. It then marks
    // itself entered and blocks the event thread until released, for at most 10 s, so "second"
    // stays queued behind "first".
    static void on_log(int, const char *, void *ctx) {
        auto *self = static_cast<held_log *>(ctx);
        ++self->calls;
        if (self->replaced.load()) ++self->late;
        nimbo::UniqueLock lk(self->mu);
        self->entered = true;
        self->cv.notify_all();
        self->cv.wait_for(lk.native(), 10s, [&]() NIMBO_REQUIRES(self->mu) { return self->release; });
    }
};

TEST_F(ReferenceEngine, ACallbackSetterWaitsForTheRunningCallAndNoneFollows) {
    ASSERT_NE(open(), nullptr);
    held_log held;
    // Replaces the log callback that open() installed, so the emits below go to held.
    e_->SetLogCallback(&held_log::on_log, &held);
    ASSERT_EQ(ctl_.emit_log(1, "first"), 1);
    ASSERT_EQ(ctl_.emit_log(1, "second"), 1);
    {
        nimbo::UniqueLock lk(held.mu);
        // Waits until the event thread is inside the callback with "first".
        ASSERT_TRUE(held.cv.wait_for(lk.native(), 10s, [&]() NIMBO_REQUIRES(held.mu) { return held.entered; }));
    }
    nimbo::Mutex done_mu;
    std::condition_variable done_cv;
    bool done = false;
    // replaced is set only after SetLogCallback returns, so any later call counts as late.
    std::thread setter([&] {
        e_->SetLogCallback(nullptr, nullptr);
        held.replaced = true;
        nimbo::MutexLock lk(done_mu);
        done = true;
        done_cv.notify_all();
    });
    {
        nimbo::UniqueLock lk(done_mu);
        // The setter must still be blocked 300 ms later, because the callback it replaces is still
        // running.
        EXPECT_FALSE(done_cv.wait_for(lk.native(), 300ms, [&] { return done; })) << "returned while the call ran";
    }
    {
        // Releasing the callback lets the setter return.
        nimbo::MutexLock lk(held.mu);
        held.release = true;
    }
    held.cv.notify_all();
    setter.join();
    flush_events();  // "second" would have come before the marker
    // One call only: "second" was dropped, because the callback was cleared before its turn.
    EXPECT_EQ(held.calls.load(), 1);
    EXPECT_EQ(held.late.load(), 0);
}

TEST_F(ReferenceEngine, MicrophoneStateIsScriptedAndMuteApplies) {
    ASSERT_NE(open(), nullptr);
    EXPECT_EQ(e_->GetMicrophoneState(), 1) << "open by default";
    struct row {
        int32_t device;
        bool muted;
        int32_t reported;
    } rows[] = {{1, false, 1}, {1, true, 0}, {0, false, 0}, {0, true, 0}, {-1, false, -1}, {-1, true, -1}};
    // The device state is scripted and mute is applied on top of it. A device value of 1 reads 0
    // when muted, while 0 and -1 read unchanged either way.
    for (const auto &r : rows) {
        SCOPED_TRACE(std::to_string(r.device) + (r.muted ? " muted" : ""));
        ctl_.set_microphone_state(r.device);
        e_->SetMicMuted(r.muted);
        EXPECT_EQ(e_->GetMicrophoneState(), r.reported);
    }
}

TEST_F(ReferenceEngine, EverySlotCallIsRecordedWithItsArguments) {
    ASSERT_NE(open(), nullptr);
    e_->SetStateCallback(nullptr, nullptr);  // ours asks GetState, which would be recorded too
    const VoiceRtcConfig cfg{"rtc_app_id", "", "", "user_id", "", "zep_id", "game_id", "account_type", "stop_url"};
    struct row {
        std::function<void()> call;
        std::string line;
    } rows[] = {
        {[&] { e_->SetAuthToken("abc"); }, "SetAuthToken(abc)"},
        {[&] { e_->InitTTS("app", "key", "voice"); }, "InitTTS(app,key,voice)"},
        {[&] { e_->InitRTC(&cfg); }, "InitRTC(rtc_app_id,,,user_id,,zep_id,game_id,account_type,stop_url)"},
        {[&] { e_->InitLLM("host", 443, "path", "token", true); }, "InitLLM(host,443,path,token,1)"},
        {[&] { e_->SendLLMRequest(R"({"q":1})"); }, R"(SendLLMRequest({"q":1}))"},
        {[&] { e_->SpeakText(R"({"text":"a"})"); }, R"(SpeakText({"text":"a"}))"},
        {[&] { e_->Wakeup(false); }, "Wakeup(0)"},
        {[&] { e_->Wakeup(true); }, "Wakeup(1)"},
        {[&] { e_->HangUp(); }, "HangUp()"},
        {[&] { e_->StopTTS(); }, "StopTTS()"},
        {[&] { e_->SetMicMuted(true); }, "SetMicMuted(1)"},
        {[&] { e_->GetMicrophoneState(); }, "GetMicrophoneState()"},
        {[&] { e_->GetState(); }, "GetState()"},
        {[&] { e_->SetVadTimeoutSuppressed(false); }, "SetVadTimeoutSuppressed(0)"},
        {[&] { e_->SetKeywordSuppressed("kw", true); }, "SetKeywordSuppressed(kw,1)"},
        {[&] { e_->SetRemoteVoicePaused(true); }, "SetRemoteVoicePaused(1)"},
        {[&] { e_->SetTTSPaused(2); }, "SetTTSPaused(2)"},
        {[&] { e_->SetOutputVolume(0.5f); }, "SetOutputVolume(0.50)"},
        {[&] { e_->SetOutputMute(false); }, "SetOutputMute(0)"},
        {[&] { e_->SetStateCallback(nullptr, nullptr); }, "SetStateCallback(null)"},
        {[&] { e_->SetLogCallback(&engine_events::on_log, &ev_); }, "SetLogCallback(set)"},
        {[&] { e_->Slot13Unused(); }, "Slot13Unused()"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.line);
        // Clears the record before each call, so exactly one line is expected. Note the formats:
        // bools as 0/1, the float with two decimals, and callbacks as set or null.
        ctl_.clear_calls();
        r.call();
        EXPECT_EQ(ctl_.calls(), std::vector<std::string>{r.line});
    }
    ctl_.clear_calls();
    close();
    // calls(true) returns the record and then clears it, as the next check confirms; the destroy
    // export is recorded as "DestroyVoiceHelper(set)".
    EXPECT_EQ(ctl_.calls(true), std::vector<std::string>{"DestroyVoiceHelper(set)"});
    EXPECT_TRUE(ctl_.calls().empty()) << "cleared on request";
}

// ---------------------------------------------------------------- vox_wakeup.dll

struct wakeup_api {
    OpenListenVoiceFn open = nullptr;
    CloseListenVoiceFn close = nullptr;
    UninitVoiceWakeupFn uninit = nullptr;
    RegOnVoiceWakeUpFn reg = nullptr;
    SetVoiceWakeupLogCallbackFn set_log = nullptr;
    SetVoiceWakeupLogLevelFn set_level = nullptr;
};

class ReferenceWakeup : public ::testing::Test {
protected:
    // Resolves all six wakeup exports and fails the test if any one is missing.
    void SetUp() override {
        ASSERT_TRUE(ctl_.ok()) << kWakeup;
        ctl_.reset();
        api_.open = reinterpret_cast<OpenListenVoiceFn>(ctl_.symbol(kOpenListenVoiceExport));
        api_.close = reinterpret_cast<CloseListenVoiceFn>(ctl_.symbol(kCloseListenVoiceExport));
        api_.uninit = reinterpret_cast<UninitVoiceWakeupFn>(ctl_.symbol(kUninitVoiceWakeupExport));
        api_.reg = reinterpret_cast<RegOnVoiceWakeUpFn>(ctl_.symbol(kRegOnVoiceWakeUpExport));
        api_.set_log = reinterpret_cast<SetVoiceWakeupLogCallbackFn>(ctl_.symbol(kSetVoiceWakeupLogCallbackExport));
        api_.set_level = reinterpret_cast<SetVoiceWakeupLogLevelFn>(ctl_.symbol(kSetVoiceWakeupLogLevelExport));
        ASSERT_TRUE(api_.open && api_.close && api_.uninit && api_.reg && api_.set_log && api_.set_level);
    }
    // Uninit also closes listening, as a test below shows, so a test that leaves listening open is
    // closed here.
    void TearDown() override {
        if (api_.uninit) api_.uninit();
    }
    // Records each line as "level text".
    static void on_log(int level, const char *text, void *ctx) {
        static_cast<event_log *>(ctx)->add(std::to_string(level) + " " + text);
    }
    // A callable that records "wake" in `log`.
    static VoiceWakeupCallable waker(event_log &log) {
        // Captures log by reference, so the event_log must outlive the registration. The tests
        // keep it alive until Uninit in TearDown.
        return [&log] { log.add("wake"); };
    }

    vox_wakeup_controller ctl_{kWakeup};
    wakeup_api api_;
};

TEST_F(ReferenceWakeup, DetectionIsDeliveredOnTheListeningThreadOnlyWhileListening) {
    event_log wakes, logs;
    api_.reg(waker(wakes));
    api_.set_log(&ReferenceWakeup::on_log, &logs);
    // A wake fired while not listening returns false and counts as dropped.
    EXPECT_FALSE(ctl_.fire_wake()) << "not listening";
    EXPECT_EQ(ctl_.wakes_dropped(), 1u);

    api_.open();
    EXPECT_TRUE(ctl_.listening());
    EXPECT_TRUE(ctl_.fire_wake());
    ctl_.emit_log(3, "m1");
    // The log line is queued behind the detection on the listening thread, so once it arrives the
    // detection has been handled.
    ASSERT_TRUE(logs.wait("3 m1"));  // behind the detection on the listening thread
    EXPECT_EQ(wakes.count("wake"), 1u) << "only the detection made while listening";
    EXPECT_EQ(wakes.threads().count(std::this_thread::get_id()), 0u);
    ASSERT_EQ(wakes.tids().size(), 1u);
    // The kernel id of the listening thread, used to check that Close ends it.
    const pid_t listener = *wakes.tids().begin();
    ASSERT_TRUE(thread_alive(listener));
    api_.close();
    EXPECT_FALSE(ctl_.listening());
    EXPECT_TRUE(thread_ends(listener)) << "the listening thread ended";
    // The key lines came on the listening thread, the closing one before Close returned.
    EXPECT_EQ(logs.lines(),
              (std::vector<std::string>{"1 [wakeup] listening opened", "3 m1", "1 [wakeup] listening closed"}));
    // Log lines and detections ran on the same thread.
    EXPECT_EQ(logs.threads(), wakes.threads());

    // Fired while closed, so it is dropped (the second drop) and never queued.
    EXPECT_FALSE(ctl_.fire_wake()) << "closed";
    api_.open();
    EXPECT_TRUE(ctl_.fire_wake());
    ctl_.emit_log(3, "m2");
    ASSERT_TRUE(logs.wait("3 m2"));
    EXPECT_EQ(wakes.count("wake"), 2u) << "the detection made while closed was never queued";
    api_.close();
    EXPECT_EQ(wakes.count("wake"), 2u);
    // Two delivered, two dropped (one before the first open, one between the sessions), two opens
    // and two closes.
    EXPECT_EQ(ctl_.wakes_delivered(), 2u);
    EXPECT_EQ(ctl_.wakes_dropped(), 2u);
    EXPECT_EQ(ctl_.opens(), 2u);
    EXPECT_EQ(ctl_.closes(), 2u);
    EXPECT_EQ(ctl_.count_calls("OpenListenVoice()"), 2u);
    EXPECT_EQ(ctl_.count_calls("CloseListenVoice()"), 2u);
}

TEST_F(ReferenceWakeup, NoDetectionArrivesAfterCloseReturns) {
    std::atomic<bool> closed{false};
    std::atomic<int> delivered{0}, late{0};
    event_log wakes;
    api_.reg([&] {
        ++delivered;
        if (closed.load()) ++late;
        wakes.add("wake");
    });
    api_.open();
    std::atomic<bool> stop{false};
    // Fires up to 200000 wakes, or fewer if stopped, so detections are still being made while
    // Close runs.
    std::thread firer([&] {
        for (int i = 0; i < 200000 && !stop.load(); ++i) ctl_.fire_wake();
    });
    ASSERT_TRUE(wakes.wait("wake"));
    event_log logs;
    api_.set_log(&ReferenceWakeup::on_log, &logs);
    ctl_.emit_log(3, "going");
    // The log line queued behind detections shows the listening thread is delivering.
    ASSERT_TRUE(logs.wait("3 going"));  // queued behind detections
    api_.close();
    // Set only after Close returned, so late counts deliveries that came after it.
    closed = true;
    const int at_close = delivered.load();
    stop = true;
    firer.join();
    EXPECT_GT(at_close, 0);
    EXPECT_EQ(late.load(), 0);
    // The firer kept firing until stopped, yet nothing more was delivered once Close returned.
    EXPECT_EQ(delivered.load(), at_close);
    EXPECT_EQ(ctl_.wakes_delivered(), static_cast<uint32_t>(at_close));
}

TEST_F(ReferenceWakeup, UninitForgetsTheCallableAndTheLogCallback) {
    event_log wakes, old_logs, new_logs;
    api_.reg(waker(wakes));
    api_.set_log(&ReferenceWakeup::on_log, &old_logs);
    api_.open();
    // Uninit while listening closes it, then forgets the callable and the log callback.
    api_.uninit();
    EXPECT_FALSE(ctl_.listening()) << "closed by Uninit";
    EXPECT_EQ(ctl_.uninits(), 1u);
    // The closing line went to the old log callback, so the close came before the callback was
    // forgotten.
    EXPECT_EQ(old_logs.count("1 [wakeup] listening closed"), 1u) << "closed before forgetting";
    const size_t old_lines = old_logs.lines().size();

    api_.set_log(&ReferenceWakeup::on_log, &new_logs);
    api_.open();
    EXPECT_TRUE(ctl_.fire_wake());
    ctl_.emit_log(2, "after the wake");
    // Queued behind the wake, so once it arrives the wake has been handled.
    ASSERT_TRUE(new_logs.wait("2 after the wake"));  // the wake before it has been handled
    EXPECT_EQ(wakes.count("wake"), 0u) << "the callable was forgotten";
    EXPECT_EQ(ctl_.wakes_delivered(), 0u);
    // With no callable, the wake counts as dropped, not delivered.
    EXPECT_EQ(ctl_.wakes_dropped(), 1u);
    api_.close();
    // The second Close's line did not reach the old callback.
    EXPECT_EQ(old_logs.lines().size(), old_lines) << "the log callback was forgotten";
}

TEST_F(ReferenceWakeup, LogLinesBelowTheLevelAreNotPassedOn) {
    struct row {
        int level;
        std::vector<std::string> passed;
    } rows[] = {
        {0, {"1 [wakeup] listening opened", "0 t", "1 k", "2 w", "3 e"}},
        {2, {"2 w", "3 e"}},
        {3, {"3 e"}},
    };
    // Each row makes a fresh log. The level is set before open, so the level-1 "listening opened"
    // line passes only at level 0.
    for (const auto &r : rows) {
        SCOPED_TRACE("level " + std::to_string(r.level));
        event_log logs;
        api_.set_log(&ReferenceWakeup::on_log, &logs);
        api_.set_level(r.level);
        api_.open();
        ctl_.emit_log(0, "t");
        ctl_.emit_log(1, "k");
        ctl_.emit_log(2, "w");
        ctl_.emit_log(3, "e");
        // Lines arrive in order, so once "3 e" is in, the filter has decided every line before it.
        ASSERT_TRUE(logs.wait("3 e"));  // the last one: those before it were decided
        EXPECT_EQ(logs.lines(), r.passed);
        api_.close();
        // Clears the callback before this row's event_log goes out of scope, since the library
        // holds its address.
        api_.set_log(nullptr, nullptr);
    }
    // Not listening: the line still comes on a thread of the library.
    event_log logs;
    api_.set_log(&ReferenceWakeup::on_log, &logs);
    api_.set_level(0);
    // Checked without any wait, so the test relies on delivery being finished when emit_log
    // returns.
    ctl_.emit_log(2, "idle");
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"2 idle"});
    EXPECT_EQ(logs.threads().count(std::this_thread::get_id()), 0u);
    // The last recorded call is the level setter; emit_log does not add to the record.
    EXPECT_EQ(ctl_.calls().back(), "SetVoiceWakeupLogLevel(0)");
}

// ---------------------------------------------------------------- variants

TEST(ReferenceLibraryVariants, EachVariantLacksExactlyItsExport) {
    struct row {
        std::string path;
        std::vector<std::string> present, absent;
    } rows[] = {
        {kEngine, {"CreateVoiceHelper", "DestroyVoiceHelper", "VoxRtcControl"}, {}},
        {std::string(NIMBO_ENGINE_NODESTROY_DIR) + "/vox_rtc.dll", {"CreateVoiceHelper", "VoxRtcControl"},
         {"DestroyVoiceHelper"}},
        {kWakeup,
         {"OpenListenVoice", "CloseListenVoice", "UninitVoiceWakeup", "RegOnVoiceWakeUp", "SetVoiceWakeupLogCallback",
          "SetVoiceWakeupLogLevel", "VoxWakeupControl"},
         {}},
        {std::string(NIMBO_WAKEUP_NOUNINIT_DIR) + "/vox_wakeup.dll",
         {"OpenListenVoice", "CloseListenVoice", "RegOnVoiceWakeUp", "SetVoiceWakeupLogCallback",
          "SetVoiceWakeupLogLevel", "VoxWakeupControl"},
         {"UninitVoiceWakeup"}},
        {std::string(NIMBO_WAKEUP_NOOPEN_DIR) + "/vox_wakeup.dll",
         {"CloseListenVoice", "UninitVoiceWakeup", "RegOnVoiceWakeUp", "SetVoiceWakeupLogCallback",
          "SetVoiceWakeupLogLevel", "VoxWakeupControl"},
         {"OpenListenVoice"}},
    };
    // RTLD_NOW resolves all symbols at load. RTLD_LOCAL keeps each library's symbols out of the
    // global scope, so a lookup in one variant cannot find another variant's export.
    for (const auto &r : rows) {
        SCOPED_TRACE(r.path);
        void *lib = ::dlopen(r.path.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib, nullptr) << ::dlerror();
        for (const auto &s : r.present) EXPECT_NE(::dlsym(lib, s.c_str()), nullptr) << s;
        for (const auto &s : r.absent) EXPECT_EQ(::dlsym(lib, s.c_str()), nullptr) << s;
        ::dlclose(lib);
    }
}

TEST(ReferenceLibraryVariants, EngineWithoutDestroyStillWorks) {
    // Loads the variant built without the destroy export.
    vox_rtc_controller ctl(std::string(NIMBO_ENGINE_NODESTROY_DIR) + "/vox_rtc.dll");
    ASSERT_TRUE(ctl.ok());
    auto create = reinterpret_cast<CreateVoiceHelperFn>(ctl.symbol(kCreateVoiceHelperExport));
    ASSERT_NE(create, nullptr);
    IVoiceHelper *e = create();
    ASSERT_NE(e, nullptr);
    // Lives only on this test's stack, while the engine it listens to is never destroyed.
    engine_events ev;
    ev.engine = e;
    e->SetStateCallback(&engine_events::on_state, &ev);
    e->Wakeup(true);
    EXPECT_TRUE(ev.wait("state 1 1 (get 1)"));
    EXPECT_EQ(ctl.engines_alive(), 1);
    // Nothing can destroy it: the process ends with it (the library stays loaded).
    e->SetStateCallback(nullptr, nullptr);
    // The dlopen below adds RTLD_NODELETE, which keeps the library mapped after the controller
    // unloads it, so the live engine and its thread keep valid code until the process exits.
    ev.engine = nullptr;
    ::dlopen((std::string(NIMBO_ENGINE_NODESTROY_DIR) + "/vox_rtc.dll").c_str(), RTLD_NOW | RTLD_NODELETE);
}

}  // namespace
