// The voice session fixture shared by the session and model-answer tests: a service with the
// reference engine on a page side whose broadcasts the test reads, driven on an injected session
// clock (deliver engine states, wake, complete an utterance, drain the asynchronous worker).
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/config_helper.h"
#include "link_test_util.h"
#include "net/qos_command.h"
#include "voice_service_rig.h"
#include "vox_control.h"

namespace voice_rig {

using link_test::log_capture;
using link_test::wait_until;

inline const std::string kInputting = "Msg_InGame_AIVoiceInputting";
inline const std::string kStopInputting = "Msg_InGame_AIVoiceStopInputting";
inline const std::string kWaiting = "Msg_InGame_AIVoiceWaiting";
inline const std::string kContent = "Msg_InGame_AIVoiceContent";
inline const std::string kClosed = "Msg_InGame_AIVoiceClosed";

inline std::vector<std::string> cmds_of(const std::vector<broadcast> &b) {
    std::vector<std::string> out;
    for (const auto &x : b) out.push_back(x.cmd);
    return out;
}

inline bool one_of(const std::string &s, const char *const *table, int n) {
    return std::find(table, table + n, s) != table + n;
}

class voice_session_fixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(ctl_.ok());
        config_helper::instance();
        start();
    }
    void TearDown() override { svc().UnInit(); }

    // A service with its engine made; the engine's control back to this suite's settings.
    void start() {
        ctl_.reset();
        ctl_.set_idle_timeout(0);               // the engine never ends a session by itself
        ctl_.set_tts_complete_delay(3600000);   // completions come only when a test emits them
        svc().SetClockForTests([this] { return now_.load(); });
        before_init();
        ASSERT_TRUE(page_->init());
        // The page says it is ready: broadcasts go out at once instead of being queued.
        ASSERT_TRUE(page_->bridge.HandlePageMessage(page_->provider.GetViewContext(), R"({"type":"nimbo-page-ready"})"));
        ASSERT_TRUE(page_->bridge.page_ready());
        ASSERT_TRUE(svc().InitEngine());
        mark_ = 0;
    }
    // The service ended and a new one made on a new page side (one row of a table).
    void restart(bool rtc, bool tts) {
        svc().UnInit();
        ASSERT_EQ(ctl_.engines_alive(), 0);
        page_ = std::make_unique<page_side>();
        start();
        ready(rtc, tts);
    }

    // A suite's own preparation of the host before the service's Init.
    virtual void before_init() {}
    voice_service_proxy &svc() { return *page_->svc; }
    void advance(uint64_t ms) { now_ += ms; }

    // The engine's further initialisations, then the orchestrator's go-ahead.
    void ready(bool rtc = true, bool tts = true) {
        if (rtc) {
            ASSERT_TRUE(svc().InitRTC(42, "7", 0));
        }
        if (tts) {
            ASSERT_TRUE(svc().InitTTS("app", "key", "voice"));
        }
        svc().MarkEngineReady();
    }
    // Reports `states` from the engine, waits until all are queued, then one update().
    void deliver(const std::vector<std::pair<int, int>> &states) {
        const size_t base = svc().pending_state_events();
        for (const auto &[s, t] : states) ASSERT_EQ(ctl_.push_state(s, t), 1);
        ASSERT_TRUE(wait_until([&] { return svc().pending_state_events() >= base + states.size(); }));
        svc().update();
    }
    // The page wakes the assistant; the engine answers with its (1, 0) report, left queued.
    void wake_from_page() {
        const size_t base = svc().pending_state_events();
        svc().OnVoiceWakeup();
        ASSERT_TRUE(svc().rtc_session_live());
        ASSERT_TRUE(wait_until([&] { return svc().pending_state_events() >= base + 1; }));
    }
    // A TTS completion from the engine, queued and then handled by one update().
    void complete_tts() {
        ASSERT_EQ(ctl_.emit_tts_complete(), 1);
        ASSERT_TRUE(wait_until([&] { return svc().pending_tts_completions() >= 1; }));
        svc().update();
    }
    // Every task posted to the asynchronous worker so far has run.
    void drain_async() {
        auto done = std::make_shared<std::promise<void>>();
        auto f = done->get_future();
        svc().PostAsyncTask([done] { done->set_value(); });
        ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }
    // A live session that went through its wake and greeting; engine calls and page texts so far
    // are forgotten.
    void live_session_after_greeting() {
        wake_from_page();
        svc().update();
        advance(voice_service_proxy::kGreetingDelayMs);
        svc().update();
        ASSERT_FALSE(svc().greeting_pending());
        drain_async();
        ctl_.clear_calls();
        mark();
    }

    void mark() { mark_ = page_->host.page_posts_to(5).size(); }
    // The broadcasts the page got since the last mark().
    std::vector<broadcast> sent() {
        std::vector<broadcast> out;
        for (const auto &text : page_->host.page_posts_to(5, mark_)) {
            const Json::Value v = parse(text);
            if (v["type"].asString() != "nimbo-broadcast") continue;
            out.push_back({v["cmd"].asString(), v["body"]});
        }
        return out;
    }
    // The "text" of every SpeakText the engine got, in order.
    std::vector<std::string> spoken() {
        std::vector<std::string> out;
        for (const auto &c : ctl_.calls()) {
            if (c.rfind("SpeakText(", 0) != 0 || c.back() != ')') continue;
            out.push_back(parse(c.substr(10, c.size() - 11))["text"].asString());
        }
        return out;
    }
    // The integers of the (qos_id, kind) reports so far, in order.
    static std::vector<std::vector<int>> reports(int qos_id, int kind) {
        EXPECT_TRUE(qos_command::instance().WaitIdle(10000));
        std::vector<std::vector<int>> out;
        for (const auto &r : unit_qos_collector().reports())
            if (r.qos_id() == qos_id && r.kind() == kind) out.push_back(r.event_ints());
        return out;
    }
    // Forgets the reports made so far (once the reporter has handed them all over).
    static void clear_reports() {
        EXPECT_TRUE(qos_command::instance().WaitIdle(10000));
        unit_qos_collector().clear();
    }
    size_t log_count(const std::string &needle) { return logs_->count(needle); }

    scratch_runtime runtime_;
    vox_rtc_controller ctl_{runtime_.library()};
    std::optional<log_capture> logs_{std::in_place};
    std::unique_ptr<page_side> page_ = std::make_unique<page_side>();
    std::atomic<uint64_t> now_{1000000};
    size_t mark_ = 0;
};

}  // namespace voice_rig
