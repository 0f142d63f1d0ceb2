// The voice session on the main thread: the engine's state reports replayed by update() into the
// page notifications, the wake greeting after its delay, the idle goodbye and the closes with
// their session record, the speech-playback measurement, the first-wakeup gate, manual closes and
// the microphone poll. Time is the injected session clock; the engine is the reference engine.
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/config_helper.h"
#include "link_test_util.h"
#include "net/qos_command.h"
#include "voice_session_fixture.h"

namespace {

using namespace voice_rig;
using link_test::log_capture;
using link_test::wait_until;

class VoiceSession : public voice_session_fixture {};

// ---------------------------------------------------------------- replay and the wake sequence

TEST_F(VoiceSession, TwoReportsBetweenTicksAreHandledInOneUpdateInTheirOrder) {
    // The `row` table drives two cases. Each case lists two engine reports as (first, second)
    // pairs, the page commands they should produce in order, and the `last_state()` that should
    // remain. For example, (2, 0) then (1, 2) yields Inputting then Waiting and leaves state 1.
    ready();
    struct row {
        std::vector<std::pair<int, int>> states;
        std::vector<std::string> expected;
        int last;
    } rows[] = {
        {{{2, 0}, {1, 2}}, {kInputting, kWaiting}, 1},
        {{{1, 2}, {2, 0}}, {kWaiting, kInputting}, 2},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.expected.front());
        deliver({{0, 0}});  // a clean closed state between rows
        mark();
        deliver(r.states);
        // Every delivered report must have been consumed, so none is left queued for a later
        // `update()`.
        EXPECT_EQ(svc().pending_state_events(), 0u);
        const auto got = sent();
        EXPECT_EQ(cmds_of(got), r.expected);
        // `last_state()` follows the first value of the final report in the row: 1 for the first
        // row and 2 for the second.
        EXPECT_EQ(svc().last_state(), r.last);
    }
}

TEST_F(VoiceSession, FreshWakeTellsThePageThenGreetsAfterTheDelayOnce) {
    ready();
    // A wake from the page followed by one update produces four commands: Inputting, the wake
    // phrase as Content, StopInputting and Waiting.
    wake_from_page();
    mark();
    svc().update();
    const auto wake = sent();
    ASSERT_EQ(cmds_of(wake), (std::vector<std::string>{kInputting, kContent, kStopInputting, kWaiting}));
    EXPECT_EQ(wake[1].body["content"].asString(), voice_service_proxy::kWakePhrase);
    // Pins the constant itself to the literal, so changing either one breaks the test.
    EXPECT_EQ(wake[1].body["content"].asString(), "小柚小柚");
    EXPECT_TRUE(wake[1].body["definite"].asBool());
    EXPECT_TRUE(wake[1].body["trace_id"].isString());
    // The `trace_id` field is present and is a string even when it is empty.
    EXPECT_EQ(wake[1].body["trace_id"].asString(), "");
    EXPECT_TRUE(svc().greeting_pending());

    mark();
    // At 499 ms after the wake the 500 ms delay has not passed. `drain_async()` lets asynchronous
    // speech calls settle before `spoken()` is checked.
    advance(499);
    svc().update();
    EXPECT_TRUE(sent().empty()) << "no greeting before 500 ms";
    drain_async();
    EXPECT_TRUE(spoken().empty());

    // One more millisecond makes exactly 500 ms, so the delay is inclusive: an elapsed time of 500
    // sends the greeting.
    advance(1);
    svc().update();
    const auto greet = sent();
    // The greeting reaches the page as two model messages, the phrase and then the "[done]"
    // marker, and both carry `is_done`.
    ASSERT_EQ(cmds_of(greet), (std::vector<std::string>{kModel, kModel}));
    const std::string phrase = greet[0].raw()["content"].asString();
    EXPECT_TRUE(one_of(phrase, voice_service_proxy::kGreetings, voice_service_proxy::kGreetingCount)) << phrase;
    EXPECT_TRUE(greet[0].raw()["is_done"].asBool());
    EXPECT_EQ(greet[1].raw()["content"].asString(), "[done]");
    EXPECT_TRUE(greet[1].raw()["is_done"].asBool());
    EXPECT_FALSE(svc().greeting_pending());
    // `SpeakText` runs asynchronously, so the test waits for the marker's call before comparing
    // the order of what was spoken.
    ASSERT_TRUE(ctl_.wait_call("SpeakText({\"text\":\"[done]\"})"));
    EXPECT_EQ(spoken(), (std::vector<std::string>{phrase, "[done]"}));

    // Never again for this wake.
    mark();
    // Three further ticks of 600 ms, 1800 ms in all, must send nothing, and `SpeakText` stays at
    // the two calls from the greeting.
    for (int i = 0; i < 3; ++i) {
        advance(600);
        svc().update();
    }
    drain_async();
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(ctl_.count_calls("SpeakText("), 2u);
}

// A clock that has moved on between the update's reading and the wake's own: the greeting still
// waits its 500 ms (the wake time is later than the update's "now", which must not wrap around).
TEST_F(VoiceSession, GreetingWaitsEvenWhenTheClockMovesDuringTheUpdate) {
    ready();
    // `fetch_add` returns the old value and then adds one, so every clock reading is one
    // millisecond later than the one before.
    svc().SetClockForTests([this] { return now_.fetch_add(1); });  // a millisecond per reading
    wake_from_page();
    mark();
    svc().update();
    EXPECT_EQ(cmds_of(sent()), (std::vector<std::string>{kInputting, kContent, kStopInputting, kWaiting}));
    EXPECT_TRUE(svc().greeting_pending()) << "the greeting is not sent in the wake's own update";
    mark();
    // The next update is only a few readings later, still far inside the 500 ms delay.
    svc().update();
    EXPECT_TRUE(sent().empty());
}

// This test wakes at 0 ms and delivers a (1, 0) report at 300 ms, which restarts the delay.
// Nothing is sent at 799 ms. The greeting is sent at 800 ms, which is 500 ms after the report. A
// further 1000 ms adds nothing, so exactly one greeting and two `SpeakText` calls result.
TEST_F(VoiceSession, SecondFreshWakeDuringTheDelayRestartsItAndYieldsOneGreeting) {
    ready();
    wake_from_page();
    svc().update();
    advance(300);
    deliver({{1, 0}});
    mark();
    advance(499);  // 799 ms after the first wake, 499 after the second
    svc().update();
    EXPECT_TRUE(sent().empty());
    advance(1);
    svc().update();
    advance(1000);
    svc().update();
    const auto got = sent();
    ASSERT_EQ(cmds_of(got), (std::vector<std::string>{kModel, kModel}));
    EXPECT_EQ(got[1].raw()["content"].asString(), "[done]");
    ASSERT_TRUE(ctl_.wait_call("SpeakText({\"text\":\"[done]\"})"));
    drain_async();
    EXPECT_EQ(ctl_.count_calls("SpeakText("), 2u);
}

// In one row a bare (1, 0) report arms the greeting without a live session. In the other a restart
// without TTS is followed by a page wake. `restart`'s second argument carries the row's TTS flag.
TEST_F(VoiceSession, GreetingIsSpokenOnlyWithALiveSessionAndTts) {
    struct row {
        const char *name;
        bool tts, live;
    } rows[] = {{"no live session", true, false}, {"no TTS", false, true}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        restart(true, r.tts);
        // Only the page wake gives a live session. A bare (1, 0) report still arms the greeting.
        if (r.live) wake_from_page();
        else deliver({{1, 0}});
        svc().update();
        ASSERT_TRUE(svc().greeting_pending());
        mark();
        advance(500);
        svc().update();
        // The page still shows the greeting; the engine is not asked to speak it.
        const auto got = sent();
        ASSERT_EQ(cmds_of(got), (std::vector<std::string>{kModel, kModel}));
        EXPECT_TRUE(one_of(got[0].raw()["content"].asString(), voice_service_proxy::kGreetings,
                           voice_service_proxy::kGreetingCount));
        drain_async();
        // With no speaking, the `SpeakText` count stays at zero even after asynchronous work
        // drains.
        EXPECT_EQ(ctl_.count_calls("SpeakText("), 0u);
    }
}

// Reports (1, 1) send nothing, while (1, 2), (1, 3) and (1, -1) each send Waiting. A repeated (2,
// 0), or a (3, 0) between two (2, 0) reports, still sends Inputting only once. No row arms a
// greeting, even 1000 ms later.
TEST_F(VoiceSession, WaitingAndUserSpeakingReportsTable) {
    ready();
    struct row {
        std::vector<std::pair<int, int>> states;
        std::vector<std::string> expected;
    } rows[] = {
        {{{1, 1}}, {}},
        {{{1, 2}}, {kWaiting}},
        {{{1, 3}}, {kWaiting}},
        {{{1, -1}}, {kWaiting}},
        {{{2, 0}}, {kInputting}},
        {{{2, 0}, {2, 0}}, {kInputting}},
        {{{2, 0}, {3, 0}, {2, 0}}, {kInputting}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.states));
        deliver({{0, 0}});
        mark();
        // Each report is delivered on its own, one after another, rather than as one batch.
        for (const auto &s : r.states) deliver({s});
        advance(1000);
        svc().update();  // no greeting follows any of these
        EXPECT_EQ(cmds_of(sent()), r.expected);
        EXPECT_FALSE(svc().greeting_pending());
    }
}

// ---------------------------------------------------------------- closes

TEST_F(VoiceSession, IdleCloseSpeaksTheGoodbyeAndClosesThePageAfterItsCompletion) {
    ready();
    live_session_after_greeting();
    // Report (0, 2) is the idle-timeout close. Its goodbye reaches the page as a model and a
    // structured message for the phrase, and then the same pair for "[done]".
    deliver({{0, 2}});
    const auto got = sent();
    ASSERT_EQ(cmds_of(got), (std::vector<std::string>{kModel, kStructured, kModel, kStructured}));
    const std::string phrase = got[0].raw()["content"].asString();
    EXPECT_TRUE(one_of(phrase, voice_service_proxy::kGoodbyes, voice_service_proxy::kGoodbyeCount)) << phrase;
    EXPECT_EQ(got[1].raw()["content"].asString(), phrase);
    EXPECT_EQ(got[1].body["type"].asString(), "text");
    EXPECT_EQ(got[2].raw()["content"].asString(), "[done]");
    EXPECT_EQ(got[3].raw()["content"].asString(), "[done]");
    for (const auto &b : got) EXPECT_TRUE(b.raw()["is_done"].asBool());
    EXPECT_TRUE(svc().goodbye_pending());
    ASSERT_TRUE(ctl_.wait_call("SpeakText({\"text\":\"[done]\"})"));
    EXPECT_EQ(spoken(), (std::vector<std::string>{phrase, "[done]"}));
    // The latest record under 6052/30 must be {3} for this close.
    EXPECT_EQ(reports(6052, 30).back(), (std::vector<int>{3}));

    // Ticks without a completion keep the page open.
    mark();
    // While no TTS completion arrives, 2000 ms of ticks send nothing and the page stays open.
    advance(2000);
    svc().update();
    EXPECT_EQ(cmds_of(sent()), std::vector<std::string>{});
    complete_tts();
    // Only the completion sends Closed, clears the pending goodbye and ends the live session.
    EXPECT_EQ(cmds_of(sent()), std::vector<std::string>{kClosed});
    EXPECT_FALSE(svc().goodbye_pending());
    EXPECT_FALSE(svc().rtc_session_live());
    // A later completion closes nothing more.
    mark();
    // A second completion finds no goodbye pending, so it sends nothing.
    complete_tts();
    EXPECT_TRUE(sent().empty());
}

// A page wake arrives while the goodbye is still pending. The completion then clears the goodbye
// without closing the page, and the session stays live.
TEST_F(VoiceSession, GoodbyeCompletionAfterANewWakeKeepsThePageOpen) {
    ready();
    live_session_after_greeting();
    deliver({{0, 2}});
    ASSERT_TRUE(svc().goodbye_pending());
    wake_from_page();  // the engine is waiting again before the goodbye finishes
    mark();
    complete_tts();  // handles the (1, 0) report, then the completion
    const auto cmds = cmds_of(sent());
    // Counts Closed among all the commands and prints them on failure, so a Closed anywhere in the
    // list is caught.
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), kClosed), 0) << testing::PrintToString(cmds);
    EXPECT_FALSE(svc().goodbye_pending());
    EXPECT_TRUE(svc().rtc_session_live());
}

// When the goodbye cannot be spoken, because TTS is off or there is no live session, the page
// still receives both message pairs. Closed follows in the same delivery.
TEST_F(VoiceSession, GoodbyeThatCannotBeSpokenClosesThePageAtOnce) {
    struct row {
        const char *name;
        bool tts, live;
    } rows[] = {{"TTS not initialised", false, true}, {"no live session", true, false}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        restart(true, r.tts);
        if (r.live) wake_from_page();
        else deliver({{1, 0}});
        svc().update();
        mark();
        deliver({{0, 2}});
        const auto got = sent();
        EXPECT_EQ(cmds_of(got), (std::vector<std::string>{kModel, kStructured, kModel, kStructured, kClosed}));
        // Guards the index into `got[0]` below if the command list came back empty.
        ASSERT_FALSE(got.empty());
        EXPECT_TRUE(one_of(got[0].raw()["content"].asString(), voice_service_proxy::kGoodbyes,
                           voice_service_proxy::kGoodbyeCount));
        EXPECT_FALSE(svc().goodbye_pending());
        EXPECT_FALSE(svc().rtc_session_live());
        drain_async();
        EXPECT_EQ(ctl_.count_calls("SpeakText("), 0u);
        // A later completion closes nothing more.
        mark();
        complete_tts();
        EXPECT_TRUE(sent().empty());
    }
}

// In the `row` table, a plain close records reason 4. A reason set during the session is recorded
// as it is. Timeout type 2 records 2 even over a set reason. The duration is the milliseconds
// advanced before the close.
TEST_F(VoiceSession, CloseRecordsTheSessionWithItsReasonAndDuration) {
    ready();
    struct row {
        const char *name;
        int close_reason;  // set during the session; 0: none
        int timeout_type;
        int expected_reason;
        uint64_t duration;
    } rows[] = {
        {"plain close", 0, 0, 4, 1234},
        {"close reason set", 5, 0, 5, 777},
        {"idle timeout", 0, 2, 2, 8000},
        {"idle timeout wins over a set reason", 5, 2, 2, 15},
    };
    // `seen` is the baseline count of 6052/51 records, so each row checks for exactly one new
    // record.
    size_t seen = reports(6052, 51).size();
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        // A (1, 3) report starts a timed session.
        deliver({{1, 3}});
        ASSERT_TRUE(svc().session_timed());
        if (r.close_reason) svc().SetCloseReason(r.close_reason);
        advance(r.duration);
        mark();
        deliver({{0, r.timeout_type}});
        EXPECT_FALSE(svc().session_timed());
        EXPECT_EQ(svc().close_reason(), 0) << "the reason is used once";
        const auto recs = reports(6052, 51);
        ASSERT_EQ(recs.size(), seen + 1);
        // The record is {reason, duration in ms, 0}. For the idle-timeout row it is {2, 8000, 0}.
        EXPECT_EQ(recs.back(), (std::vector<int>{r.expected_reason, static_cast<int>(r.duration), 0}));
        seen = recs.size();
        // No live session: the page hears of the close at once either way.
        const auto cmds = cmds_of(sent());
        ASSERT_FALSE(cmds.empty());
        EXPECT_EQ(cmds.back(), kClosed);
        // A second close report records nothing more.
        deliver({{0, 0}});
        EXPECT_EQ(reports(6052, 51).size(), seen);
    }
}

TEST_F(VoiceSession, UnInitDuringATimedSessionRecordsReasonEight) {
    ready();
    // A (2, 0) report also starts timing. `UnInit()` 321 ms later ends the session with record {8,
    // 321, 0}.
    deliver({{2, 0}});
    advance(321);
    svc().UnInit();
    const auto recs = reports(6052, 51);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0], (std::vector<int>{8, 321, 0}));
}

TEST_F(VoiceSession, ManualCloseNeedsALiveSession) {
    ready();
    // Without a live session a manual close does nothing: no HangUp, no close reason and no
    // 6052/30 record.
    svc().OnManualClose();
    EXPECT_EQ(ctl_.count_calls("HangUp("), 0u);
    EXPECT_EQ(svc().close_reason(), 0);
    EXPECT_TRUE(reports(6052, 30).empty());

    // A preset of 0 leads to reason 1. A preset of 6 is kept as 6.
    struct row {
        int preset;  // close reason set before the close
        int expected;
    } rows[] = {{0, 1}, {6, 6}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.preset);
        wake_from_page();
        svc().update();
        ASSERT_TRUE(svc().session_timed());
        if (r.preset) svc().SetCloseReason(r.preset);
        const size_t hangups = ctl_.count_calls("HangUp(");
        // `base` is the number of queued engine reports before the close. The engine's close
        // report arrives asynchronously after HangUp, so the test waits for one more before
        // calling `update()`.
        const size_t base = svc().pending_state_events();
        advance(250);
        svc().OnManualClose();
        EXPECT_EQ(ctl_.count_calls("HangUp("), hangups + 1);
        EXPECT_FALSE(svc().rtc_session_live());
        EXPECT_EQ(svc().close_reason(), r.expected);
        EXPECT_EQ(reports(6052, 30).back(), (std::vector<int>{2}));
        // The engine's close report ends the record with the manual reason.
        ASSERT_TRUE(wait_until([&] { return svc().pending_state_events() >= base + 1; }));
        mark();
        svc().update();
        // The closing record carries the manual reason and the 250 ms between the wake and the
        // close.
        EXPECT_EQ(reports(6052, 51).back(), (std::vector<int>{r.expected, 250, 0}));
        EXPECT_EQ(cmds_of(sent()).back(), kClosed);
    }
}

// ---------------------------------------------------------------- speech measurement

TEST_F(VoiceSession, SpeechMeasurementFromPromptToCompletionOrClose) {
    // A prompt played before the engine speaks sets the measured source; without one the source is
    // 1. A completion ends the measurement with phase 2, and a close ends it with phase 3.
    struct row {
        const char *name;
        int prompt_source;  // 0: no prompt before the engine speaks
        bool close;         // ends by a close instead of a completion
        int expected_source;
        int end_phase;
    } rows[] = {
        {"prompt, completion", 7, false, 7, 2},
        {"prompt, close", 3, true, 3, 3},
        {"no prompt, completion", 0, false, 1, 2},
        {"no prompt, close", 0, true, 1, 3},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        restart(true, true);
        wake_from_page();
        svc().update();  // the greeting is still 500 ms away
        // The (3, 0) report comes first. The (4, 0) report below starts the measurement with
        // record {1, source, 0}.
        deliver({{3, 0}});
        if (r.prompt_source) {
            ASSERT_TRUE(svc().PlayFixedPrompt("prompt text", r.prompt_source));
        }
        const size_t before = reports(6053, 54).size();
        deliver({{4, 0}});
        auto recs = reports(6053, 54);
        ASSERT_EQ(recs.size(), before + 1);
        EXPECT_EQ(recs.back(), (std::vector<int>{1, r.expected_source, 0}));
        // 640 ms later the end record carries the phase, the source and a duration of 640.
        advance(640);
        if (r.close) deliver({{0, 0}});
        else complete_tts();
        recs = reports(6053, 54);
        ASSERT_EQ(recs.size(), before + 2);
        EXPECT_EQ(recs.back(), (std::vector<int>{r.end_phase, r.expected_source, 640}));
        // Nothing is pending any more: another completion reports nothing.
        complete_tts();
        EXPECT_EQ(reports(6053, 54).size(), before + 2);
    }
}

TEST_F(VoiceSession, GreetingSpeechIsMeasuredWithSourceThree) {
    // The greeting goes out at 500 ms, and a (4, 0) report then starts a measurement with source
    // 3. The completion 900 ms later records {2, 3, 900}, making two records in all.
    ready();
    wake_from_page();
    svc().update();
    advance(500);
    svc().update();
    deliver({{4, 0}});
    advance(900);
    complete_tts();
    const auto recs = reports(6053, 54);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0], (std::vector<int>{1, 3, 0}));
    EXPECT_EQ(recs[1], (std::vector<int>{2, 3, 900}));
}

// ---------------------------------------------------------------- the first-wakeup gate

bool verified() {
    // Returns false when the flag is absent or not a bool, and otherwise returns the flag's value.
    const Json::Value cfg = config_helper::instance().GetLocalConfig();
    return cfg["vox_wakeup_verified"].isBool() && cfg["vox_wakeup_verified"].asBool();
}

// The second trigger at 5100 ms or 5001 ms fails and becomes a new first trigger. At 5000 ms or
// 4900 ms it passes, so the five-second window includes its end.
TEST_F(VoiceSession, FirstWakeupGateLetsASecondTriggerWithinFiveSecondsPass) {
    ready();
    svc().SetWakeWordAllowed(true);
    struct row {
        uint64_t second_after;
        bool passes;
    } rows[] = {{5100, false}, {5001, false}, {5000, true}, {4900, true}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.second_after);
        // The flag is reset before every row because each passing row sets it to true.
        Json::Value unverified(Json::objectValue);
        unverified["vox_wakeup_verified"] = false;
        config_helper::instance().UpdateLocalConfig(unverified);
        ASSERT_FALSE(verified());
        const size_t wakes = ctl_.count_calls("Wakeup(");
        // Advancing 20000 ms and updating expires any first trigger left pending by an earlier
        // failing row.
        advance(20000);
        svc().update();  // an earlier first trigger expires
        ASSERT_FALSE(svc().first_wake_pending());
        const size_t gate_reports = reports(6052, 48).size();
        svc().OnWakeupFromVoiceWakeup();
        EXPECT_EQ(ctl_.count_calls("Wakeup("), wakes) << "the first trigger is ignored";
        EXPECT_TRUE(svc().first_wake_pending());
        auto gate = reports(6052, 48);
        ASSERT_EQ(gate.size(), gate_reports + 1);
        // A first trigger records {1, 1} under 6052/48. A second trigger that passes records {1,
        // 0}.
        EXPECT_EQ(gate.back(), (std::vector<int>{1, 1}));

        advance(r.second_after);
        svc().OnWakeupFromVoiceWakeup();
        gate = reports(6052, 48);
        ASSERT_EQ(gate.size(), gate_reports + 2);
        if (!r.passes) {
            EXPECT_EQ(ctl_.count_calls("Wakeup("), wakes);
            EXPECT_EQ(gate.back(), (std::vector<int>{1, 1}));
            EXPECT_TRUE(svc().first_wake_pending()) << "a late trigger is a new first one";
            EXPECT_FALSE(verified());
            continue;
        }
        // A passing pair calls `Wakeup(0)` once, starts a live session and writes the verified
        // flag to the local config.
        EXPECT_EQ(ctl_.count_calls("Wakeup(0)"), wakes + 1);
        EXPECT_EQ(gate.back(), (std::vector<int>{1, 0}));
        EXPECT_EQ(reports(6052, 30).back(), (std::vector<int>{1}));
        EXPECT_FALSE(svc().first_wake_pending());
        EXPECT_TRUE(svc().rtc_session_live());
        EXPECT_TRUE(verified());
    }
    // Once verified, every trigger passes at once.
    for (int i = 0; i < 2; ++i) {
        advance(60000);
        svc().OnWakeupFromVoiceWakeup();
    }
    EXPECT_EQ(ctl_.count_calls("Wakeup(0)"), 4u);
    EXPECT_FALSE(svc().first_wake_pending());
}

TEST_F(VoiceSession, LateSecondTriggerStartsANewWindow) {
    // The trigger at 5100 ms is too late and starts a new pair. The one 4900 ms after it passes,
    // giving one `Wakeup(0)` call and a verified flag.
    ready();
    svc().SetWakeWordAllowed(true);
    svc().OnWakeupFromVoiceWakeup();
    advance(5100);
    svc().OnWakeupFromVoiceWakeup();  // too late: the first of a new pair
    advance(4900);
    svc().OnWakeupFromVoiceWakeup();  // 4900 ms after the new first one
    EXPECT_EQ(ctl_.count_calls("Wakeup(0)"), 1u);
    EXPECT_TRUE(verified());
}

TEST_F(VoiceSession, PendingFirstTriggerExpiresInUpdate) {
    // The pending first trigger survives an update at exactly 5000 ms. At 5001 ms the update
    // clears it and writes the expiry log line once.
    ready();
    svc().SetWakeWordAllowed(true);
    svc().OnWakeupFromVoiceWakeup();
    ASSERT_TRUE(svc().first_wake_pending());
    advance(5000);
    svc().update();
    EXPECT_TRUE(svc().first_wake_pending());
    EXPECT_EQ(log_count("First wakeup gate: pending expired"), 0u);
    advance(1);
    svc().update();
    EXPECT_FALSE(svc().first_wake_pending());
    EXPECT_EQ(log_count("First wakeup gate: pending expired"), 1u);
    // The next trigger is a first one again.
    svc().OnWakeupFromVoiceWakeup();
    EXPECT_EQ(ctl_.count_calls("Wakeup("), 0u);
    EXPECT_TRUE(svc().first_wake_pending());
}

TEST_F(VoiceSession, WakeWordNotAllowedDoesNothing) {
    // The wake word is never allowed in this test, so even a verified config lets no trigger
    // through. There is no wake, no gate record, no log line and no VAD call.
    ready();
    Json::Value patch(Json::objectValue);
    patch["vox_wakeup_verified"] = true;
    config_helper::instance().UpdateLocalConfig(patch);
    for (int i = 0; i < 3; ++i) {
        svc().OnWakeupFromVoiceWakeup();
        advance(1000);
    }
    EXPECT_EQ(ctl_.count_calls("Wakeup("), 0u);
    EXPECT_EQ(ctl_.count_calls("SetVadTimeoutSuppressed("), 0u);
    EXPECT_FALSE(svc().first_wake_pending());
    EXPECT_FALSE(svc().rtc_session_live());
    EXPECT_TRUE(reports(6052, 48).empty());
    EXPECT_TRUE(reports(6052, 30).empty());
    EXPECT_EQ(log_count("OnWakeupFromVoiceWakeup"), 0u);
}

// ---------------------------------------------------------------- the microphone

TEST_F(VoiceSession, MicrophonePollReportsChangesOncePerSecond) {
    // The first update records microphone state 1 without a report. The resync callback is
    // installed only after that reading.
    ready();
    ctl_.set_microphone_state(1);
    wake_from_page();
    svc().update();  // first reading: 1, nothing reported
    EXPECT_EQ(svc().last_mic_state(), 1);
    EXPECT_TRUE(reports(6053, 59).empty());
    std::vector<bool> resyncs;
    svc().SetWakeupResyncCallback([&](bool on) { resyncs.push_back(on); });

    ctl_.set_microphone_state(-1);
    const size_t asked = ctl_.count_calls("GetMicrophoneState(");
    // At 999 ms the engine is not asked, so the stored state stays 1 although the engine now says
    // -1.
    advance(999);
    svc().update();
    EXPECT_EQ(ctl_.count_calls("GetMicrophoneState("), asked) << "not yet a second";
    EXPECT_EQ(svc().last_mic_state(), 1);

    // Ticks come 1000 ms apart. A change reports {old, new}, and an unchanged reading reports
    // nothing. `resyncs` is cumulative, and in this sequence only the change from -1 to 1 adds an
    // entry (true).
    struct row {
        int engine;
        std::vector<int> report;  // empty: none
        std::vector<bool> resyncs;
    } rows[] = {
        {-1, {1, -1}, {}},  // the tick at +1000 ms
        {-1, {}, {}},
        {1, {-1, 1}, {true}},
        {0, {1, 0}, {true}},
        {-1, {0, -1}, {true}},
        {0, {-1, 0}, {true}},
    };
    // This makes the first row's tick fall exactly 1000 ms after the first reading.
    advance(1);
    for (const auto &r : rows) {
        SCOPED_TRACE(r.engine);
        ctl_.set_microphone_state(r.engine);
        const size_t before = reports(6053, 59).size();
        svc().update();
        EXPECT_EQ(svc().last_mic_state(), r.engine);
        const auto recs = reports(6053, 59);
        if (r.report.empty()) {
            EXPECT_EQ(recs.size(), before);
        } else {
            ASSERT_EQ(recs.size(), before + 1);
            EXPECT_EQ(recs.back(), r.report);
        }
        EXPECT_EQ(resyncs, r.resyncs);
        advance(1000);
    }
    // Clears the callback, which captures the local `resyncs` by reference.
    svc().SetWakeupResyncCallback({});
}

// Before the engine is ready, and without RTC, the state is -1. With no live session it is
// `mic_enabled` from the config (0 or 1), ignoring the engine. In a live session the engine's -1,
// 0 or 1 is passed through, and any other value gives -1 with one warning naming it.
TEST_F(VoiceSession, MicrophoneStateRules) {
    // Before the engine may be used, and without RTC: -1.
    ASSERT_TRUE(svc().InitRTC(42, "7", 0));
    EXPECT_EQ(svc().GetMicrophoneState(), -1) << "engine not ready";
    restart(false, false);
    EXPECT_EQ(svc().GetMicrophoneState(), -1) << "no RTC";
    restart(true, false);

    // No live session: the configured setting, whatever the engine says.
    ctl_.set_microphone_state(-1);
    struct cfg_row {
        bool enabled;
        int expected;
    } cfg_rows[] = {{false, 0}, {true, 1}};
    for (const auto &r : cfg_rows) {
        Json::Value patch(Json::objectValue);
        patch["mic_enabled"] = r.enabled;
        config_helper::instance().UpdateLocalConfig(patch);
        EXPECT_EQ(svc().GetMicrophoneState(), r.expected) << r.enabled;
    }

    // A live session: the engine's value; out of range becomes -1 with a warning.
    wake_from_page();
    struct row {
        int engine, expected;
        bool warned;
    } rows[] = {{1, 1, false}, {0, 0, false}, {-1, -1, false}, {2, -1, true}, {-2, -1, true}, {77, -1, true}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.engine);
        ctl_.set_microphone_state(r.engine);
        const size_t warnings = log_count("GetMicrophoneState returned invalid value");
        EXPECT_EQ(svc().GetMicrophoneState(), r.expected);
        EXPECT_EQ(log_count("GetMicrophoneState returned invalid value: " + std::to_string(r.engine)),
                  r.warned ? 1u : 0u);
        // The total warning count grows by one on warned rows only.
        EXPECT_EQ(log_count("GetMicrophoneState returned invalid value"), warnings + (r.warned ? 1 : 0));
    }
}

// ---------------------------------------------------------------- a tick with nothing to do

TEST_F(VoiceSession, IdleUpdateChangesNothingButAsksTheMicrophoneOncePerSecond) {
    // This wake leaves the microphone reading at time 0, and the greeting follows at 500 ms.
    ready();
    wake_from_page();
    svc().update();  // the wake; the microphone's first reading
    advance(500);
    svc().update();  // the greeting
    drain_async();
    ctl_.clear_calls();
    mark();
    // Waiting for the QoS queue first keeps asynchronous reports from the greeting out of the
    // baseline.
    ASSERT_TRUE(qos_command::instance().WaitIdle(10000));
    const size_t qos = unit_qos_collector().reports().size();
    const int last = svc().last_state();
    const int mic = svc().last_mic_state();

    for (int i = 0; i < 3; ++i) svc().update();
    // 500 + 499 = 999 ms after the reading, so the engine is not asked yet.
    advance(499);  // 999 ms after the last reading
    svc().update();
    EXPECT_EQ(ctl_.calls(), std::vector<std::string>{});
    advance(1);
    // At 1000 ms one update asks once, and a second update at the same time does not ask again.
    svc().update();
    svc().update();
    EXPECT_EQ(ctl_.calls(), std::vector<std::string>{"GetMicrophoneState()"});
    // The clock now reads 1999 ms, under a second since the last reading, so the calls are
    // unchanged.
    advance(999);
    svc().update();
    EXPECT_EQ(ctl_.calls(), std::vector<std::string>{"GetMicrophoneState()"});
    drain_async();
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(qos_command::instance().WaitIdle(10000));
    EXPECT_EQ(unit_qos_collector().reports().size(), qos);
    EXPECT_EQ(svc().last_state(), last);
    EXPECT_EQ(svc().last_mic_state(), mic);
    EXPECT_FALSE(svc().greeting_pending());
    EXPECT_FALSE(svc().goodbye_pending());
    EXPECT_TRUE(svc().rtc_session_live());
}

}  // namespace
