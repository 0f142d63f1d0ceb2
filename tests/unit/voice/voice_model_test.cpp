// Questions to the model and its answers on the main thread: the request the engine gets, typed
// questions from the page, the live transcript of voice input, answer packets paced to the page
// with stale ones dropped, the reports channel, the model's screenshot actions and the frames
// they produce, the agent round handed to the helper, and the model error path. Time is the
// injected session clock; the engine is the reference engine.
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "link/czep_proxy_wrapper.h"
#include "voice/model_text.h"
#include "voice_session_fixture.h"

namespace {

using namespace voice_rig;
using link_test::helper_end;

// Command of the reports channel; report packets reach the page on this command.
const std::string kReport = "Msg_InGame_AIReport";

class VoiceModel : public voice_session_fixture {
protected:
    // A service whose engine has RTC, TTS and the model channel.
    void ready_with_llm() {
        ready();
        // Adds the model channel on top of ready(). Clearing the calls keeps initialisation out of
        // requests().
        ASSERT_TRUE(svc().InitLLM("127.0.0.1", 9, "/llm", "token", false));
        ctl_.clear_calls();
    }
    // The requests the engine got since the last clear, as JSON.
    std::vector<Json::Value> requests(bool clear = true) {
        std::vector<Json::Value> out;
        for (const auto &c : ctl_.calls(clear)) {
            if (c.rfind("SendLLMRequest(", 0) != 0) continue;
            out.push_back(parse(c.substr(15, c.size() - 16)));
        }
        return out;
    }
    // A model packet of `trace` as the engine sends it.
    static std::string packet(const std::string &trace, const std::string &content, bool done = false,
                              const std::string &type = "") {
        Json::Value v(Json::objectValue);
        v["content"] = content;
        v["is_done"] = done;
        if (!type.empty()) v["type"] = type;
        v["raw"]["trace_id"] = trace;
        v["raw"]["content"] = content;
        return config_helper::CompactJson(v);
    }
    // Asks a typed question through the page service; the trace id of its request.
    std::string ask(const std::string &query) {
        EXPECT_TRUE(page_->call_service("Srv_InGame_SendQuery", R"({"query":")" + query + R"(","type":"text","images":[]})"));
        const auto r = requests();
        EXPECT_EQ(r.size(), 1u);
        return r.empty() ? std::string() : r.back()["trace_id"].asString();
    }
    // Ticks every `step` ms for `total` ms; what reached the page, with the time it went out.
    std::vector<std::pair<uint64_t, broadcast>> run(uint64_t total, uint64_t step) {
        std::vector<std::pair<uint64_t, broadcast>> out;
        for (uint64_t t = 0; t <= total; t += step) {
            mark();
            svc().update();
            for (auto &b : sent()) out.emplace_back(now_.load(), std::move(b));
            advance(step);
        }
        return out;
    }
};

// ------------------------------------------------------------------------------ requests

TEST_F(VoiceModel, ATypedQuestionReachesTheEngineWithItsContextAndThePageSeesItAsTheUsersWords) {
    ready_with_llm();
    svc().SetGameId(7001);
    svc().SetAccountType(1);
    mark();
    // The engine is still closed here; the question must wake it silently.
    ASSERT_TRUE(page_->call_service("Srv_InGame_SendQuery", R"({"query":"怎么打龙","type":"text","images":[]})"));
    // A closed engine was woken silently for the question.
    EXPECT_EQ(ctl_.count_calls("Wakeup(1)"), 1u);
    const auto r = requests();
    ASSERT_EQ(r.size(), 1u);
    const Json::Value &q = r[0];
    EXPECT_EQ(q["query"].asString(), "怎么打龙");
    EXPECT_EQ(q["type"].asString(), "text");
    EXPECT_EQ(q["prev_tts_state"].asString(), "done");
    EXPECT_TRUE(is_lower_hex32(q["trace_id"].asString()));
    EXPECT_TRUE(q["game_id"].isIntegral());
    EXPECT_EQ(q["game_id"].asUInt64(), 7001u);
    EXPECT_EQ(q["session_id"].asString(), svc().session_id());
    // account type 1 is sent as the text "chatly", not as a number.
    EXPECT_EQ(q["account_type"].asString(), "chatly");
    EXPECT_EQ(q["from_src"].asString(), "vantor_client");
    EXPECT_EQ(q["interaction"].asString(), "small_panel");
    EXPECT_FALSE(q["vantor_assistant_version"].asString().empty());
    // Voice-only fields and an empty image list stay out of a typed request.
    EXPECT_FALSE(q.isMember("emotion") || q.isMember("speech_rate") || q.isMember("images")) << q.toStyledString();
    EXPECT_EQ(svc().latest_trace_id(), q["trace_id"].asString());

    const auto got = sent();
    // The page sees the typed text as finished user input: start, definite content carrying the
    // request's trace id, stop.
    ASSERT_EQ(cmds_of(got), (std::vector<std::string>{kInputting, kContent, kStopInputting}));
    EXPECT_EQ(got[1].body["content"].asString(), "怎么打龙");
    EXPECT_TRUE(got[1].body["definite"].asBool());
    EXPECT_EQ(got[1].body["trace_id"].asString(), q["trace_id"].asString());
    EXPECT_EQ(got[1].body["session_id"].asString(), svc().session_id());
    EXPECT_EQ(reports(6052, 31), (std::vector<std::vector<int>>{{2}}));
    EXPECT_EQ(reports(6051, 32), (std::vector<std::vector<int>>{{1}}));
}

TEST_F(VoiceModel, AnEmptyTypedQuestionSendsNothing) {
    ready_with_llm();
    mark();
    // An empty query is still answered with success but logs once and sends nothing to the engine
    // or the page.
    EXPECT_TRUE(page_->call_service("Srv_InGame_SendQuery", R"({"query":"","type":"text","images":[]})"))
        << "the reply is still the echo";
    EXPECT_TRUE(requests().empty());
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(log_count("OnSendTextQueryService failed, query is empty"), 1u);
}

// Each request kind gives its own report value. Every call gets a fresh 32-hex trace id, but an
// image frame with an index does not replace the latest trace, so later answers still belong to
// the question.
TEST_F(VoiceModel, RequestKindsAndImageFramesWhichContinueTheRound) {
    ready_with_llm();
    struct row {
        const char *request;
        int kind;
        bool new_trace;
    } rows[] = {
        {R"({"query":"q","type":"text"})", 1, true},
        {R"({"query":"q","image_base64":"AAAA"})", 3, true},
        {R"({"type":"instruction","instruction_info":"scene_chat"})", 2, true},
        {R"({"type":"instruction","instruction_info":"other"})", 4, true},
        {R"({"image":"data:image/jpeg;base64,AAAA","index":1})", 1, false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.request);
        clear_reports();
        const std::string before = svc().latest_trace_id();
        std::string trace;
        ASSERT_TRUE(svc().SendQueryToLLM(r.request, trace));
        EXPECT_TRUE(is_lower_hex32(trace));
        EXPECT_EQ(reports(6051, 32), (std::vector<std::vector<int>>{{r.kind}}));
        EXPECT_EQ(svc().latest_trace_id(), r.new_trace ? trace : before);
        const auto sent_requests = requests();
        ASSERT_EQ(sent_requests.size(), 1u);
        EXPECT_EQ(sent_requests[0]["trace_id"].asString(), trace);
    }
    // Text that is not JSON goes to the engine unchanged.
    std::string trace;
    // Non-JSON text skips all enrichment and reaches the engine verbatim.
    svc().SendQueryToLLM("not json", trace);
    EXPECT_EQ(ctl_.count_calls("SendLLMRequest(not json)"), 1u);
}

TEST_F(VoiceModel, WithoutTheModelChannelNothingIsSent) {
    ready();  // no InitLLM
    ctl_.clear_calls();
    std::string trace;
    // Without InitLLM both entry points send nothing and leave no trace id; the log line is
    // expected exactly once.
    EXPECT_FALSE(svc().SendQueryToLLM(R"({"query":"q"})", trace));
    svc().SendUserQuery("q", "", "", 0, 0, trace);
    EXPECT_TRUE(trace.empty());
    EXPECT_TRUE(requests().empty());
    EXPECT_EQ(log_count("SendQueryToLLM failed, LLM not initialized"), 1u);
}

// ------------------------------------------------------------------------------ the live transcript

TEST_F(VoiceModel, TheTranscriptShowsOneWholeCharacterPerFiftyMilliseconds) {
    ready_with_llm();
    // 1-, 2-, 3- and 4-byte characters.
    const std::string text = "a\xC3\xA9\xE4\xBD\xA0\xF0\x9F\x98\x80";
    mark();
    svc().OnASRResult(R"({"text":")" + text + R"(","definite":false})");
    EXPECT_EQ(cmds_of(sent()), std::vector<std::string>{kInputting});
    std::vector<std::string> shown;
    std::vector<uint64_t> at;
    for (int i = 0; i < 12; ++i) {
        mark();
        svc().update();
        for (const auto &b : sent()) {
            ASSERT_EQ(b.cmd, kContent);
            EXPECT_FALSE(b.body["definite"].asBool());
            // Partial transcript content has no trace id yet; the definite result gets the
            // request's id.
            EXPECT_EQ(b.body["trace_id"].asString(), "");
            shown.push_back(b.body["content"].asString());
            at.push_back(now_.load());
        }
        advance(25);
    }
    EXPECT_EQ(shown, (std::vector<std::string>{"a", "a\xC3\xA9", "a\xC3\xA9\xE4\xBD\xA0", text}));
    for (size_t i = 1; i < at.size(); ++i) EXPECT_EQ(at[i] - at[i - 1], 50u);
    EXPECT_EQ(at.front(), 1000000u) << "the first character shows at the first tick";
}

// Three ticks reveal all three characters. After the revision only the first character is shared,
// so the next tick shows the shared prefix plus one more character, which here is the whole new
// text.
TEST_F(VoiceModel, ARevisedTranscriptKeepsOnlyWhatItStillShares) {
    ready_with_llm();
    svc().OnASRResult(R"({"text":"\u4f60\u597d\u554a","definite":false})");  // 你好啊
    for (int i = 0; i < 3; ++i) {
        svc().update();
        advance(50);
    }
    // Recognition revises the text: 你们 shares only 你.
    svc().OnASRResult(R"({"text":"\u4f60\u4eec","definite":false})");
    mark();
    svc().update();
    const auto got = sent();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].body["content"].asString(), "你们") << "one character past the shared prefix, never stale text";
}

// The definite result carries voice fields into the request. The page gets definite content and a
// stop, and the transcript timer ends. The report holds 10 ms because the clock moved 10 ms after
// the first partial, and 5 characters because of "hello".
TEST_F(VoiceModel, ADefiniteResultAsksTheModelAndEndsVoiceInput) {
    ready_with_llm();
    svc().OnASRResult(R"({"text":"hi","definite":false})");
    svc().update();
    advance(10);
    mark();
    clear_reports();
    svc().OnASRResult(
        R"({"text":"hello","definite":true,"emotion":"happy","gender":"f","speech_rate":1.5,"volume":0.8})");
    svc().update();
    const auto r = requests();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]["query"].asString(), "hello");
    EXPECT_EQ(r[0]["emotion"].asString(), "happy");
    EXPECT_EQ(r[0]["gender"].asString(), "f");
    EXPECT_DOUBLE_EQ(r[0]["speech_rate"].asDouble(), 1.5);
    EXPECT_DOUBLE_EQ(r[0]["volume"].asDouble(), 0.8);
    const auto got = sent();
    ASSERT_EQ(cmds_of(got), (std::vector<std::string>{kContent, kStopInputting}));
    EXPECT_EQ(got[0].body["content"].asString(), "hello");
    EXPECT_TRUE(got[0].body["definite"].asBool());
    EXPECT_EQ(got[0].body["trace_id"].asString(), r[0]["trace_id"].asString());
    EXPECT_FALSE(svc().inputting());
    EXPECT_FALSE(svc().asr_typewriter_active());
    EXPECT_EQ(reports(6052, 31), (std::vector<std::vector<int>>{{1}}));
    const auto asr = reports(6053, 53);
    ASSERT_EQ(asr.size(), 1u);
    EXPECT_EQ(asr[0], (std::vector<int>{0, 10, 5})) << "phase 0, 10 ms from the first frame, 5 characters";
}

// An empty definite result only stops input; no content and no question are sent.
TEST_F(VoiceModel, AnEmptyDefiniteResultEndsVoiceInputWithoutAQuestion) {
    ready_with_llm();
    svc().OnASRResult(R"({"text":"um","definite":false})");
    svc().update();
    mark();
    svc().OnASRResult(R"({"text":"","definite":true})");
    svc().update();
    EXPECT_TRUE(requests().empty());
    EXPECT_EQ(cmds_of(sent()), std::vector<std::string>{kStopInputting});
    EXPECT_FALSE(svc().inputting());
}

// A typed question during voice input silences the transcript. The voice question is then not
// asked, whether input ends with a definite result or with the session closing, and both paths
// clear the preemption so the next spoken question goes through.
TEST_F(VoiceModel, ATypedQuestionPreemptsVoiceInputUntilItsDefiniteResultOrTheSessionEnd) {
    ready_with_llm();
    for (bool end_by_close : {false, true}) {
        SCOPED_TRACE(end_by_close ? "session closes" : "definite result");
        svc().OnASRResult(R"({"text":"voice","definite":false})");
        svc().update();
        ASSERT_TRUE(svc().inputting());
        ask("typed");
        EXPECT_TRUE(svc().asr_preempted());
        mark();
        svc().OnASRResult(R"({"text":"voice more","definite":false})");
        svc().update();
        EXPECT_TRUE(sent().empty()) << "a preempted transcript is not shown";
        if (end_by_close) {
            deliver({{0, 0}});
        } else {
            svc().OnASRResult(R"({"text":"voice final","definite":true})");
            svc().update();
            EXPECT_TRUE(requests().empty()) << "the preempted question is not asked";
        }
        EXPECT_FALSE(svc().asr_preempted());
        // The next spoken question is heard again.
        svc().OnASRResult(R"({"text":"next","definite":true})");
        svc().update();
        const auto r = requests();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0]["query"].asString(), "next");
    }
}

// ------------------------------------------------------------------------------ answers

TEST_F(VoiceModel, FiftyPacketsReachThePageAtTheirRatesInOrderWithStaleOnesDropped) {
    ready_with_llm();
    const std::string old_trace = ask("first");
    svc().OnLLMResponse(packet(old_trace, "old-0"));
    const std::string trace = ask("second");  // the first answer is stale from here
    for (int i = 0; i < 50; ++i) {
        if (i % 10 == 3) svc().OnLLMResponse(packet(old_trace, "stale-" + std::to_string(i)));
        else if (i % 10 == 7) svc().OnLLMResponse(R"({"type":"sensitive_word_hit","raw":{"n":)" + std::to_string(i) + "}}");
        else svc().OnLLMResponse(packet(trace, "p" + std::to_string(i), i == 49));
    }
    // 2001 ticks over 20 s leave room for 40 model packets at more than 200 ms each.
    const auto got = run(20000, 10);
    std::vector<std::string> model, structured;
    std::vector<uint64_t> model_at;
    std::vector<std::pair<uint64_t, bool>> structured_at;  // time, typed
    for (const auto &[t, b] : got) {
        const Json::Value raw = b.raw();
        if (b.cmd == kModel) {
            model.push_back(raw["content"].asString());
            model_at.push_back(t);
            EXPECT_EQ(b.body["type"].asString(), "");
        } else if (b.cmd == kStructured) {
            const bool typed = b.body["type"].asString() != "text";
            structured.push_back(typed ? "hit-" + std::to_string(raw["n"].asInt()) : raw["content"].asString());
            structured_at.emplace_back(t, typed);
        }
    }
    std::vector<std::string> want_model, want_structured;
    for (int i = 0; i < 50; ++i) {
        if (i % 10 == 3) continue;
        if (i % 10 == 7) {
            want_structured.push_back("hit-" + std::to_string(i));
            continue;
        }
        want_model.push_back("p" + std::to_string(i));
        want_structured.push_back("p" + std::to_string(i));
    }
    EXPECT_EQ(model, want_model);
    EXPECT_EQ(structured, want_structured);
    for (size_t i = 1; i < model_at.size(); ++i) EXPECT_GT(model_at[i] - model_at[i - 1], 200u) << i;
    // The minimum gap depends on the later packet: 30 ms when it is typed, 100 ms for text.
    for (size_t i = 1; i < structured_at.size(); ++i)
        EXPECT_GE(structured_at[i].first - structured_at[i - 1].first, structured_at[i].second ? 30u : 100u) << i;
    EXPECT_EQ(svc().queued_model_packets(), 0u) << "a drained queue starts again";
}

// Stopping replaces the latest trace with an invalidated id. Packets of the old trace, from before
// or after the stop, are dropped, while a sensitive-word hit has no trace and is still shown.
TEST_F(VoiceModel, InvalidatedAnswersAreNeverShownButSensitiveHitsAlwaysAre) {
    ready_with_llm();
    const std::string trace = ask("q");
    svc().OnLLMResponse(packet(trace, "before stop"));
    ASSERT_TRUE(page_->call_service("Srv_InGame_ButtonClick", R"({"action":"stop_model_response"})"));
    svc().OnLLMResponse(packet(trace, "after stop"));
    svc().OnLLMResponse(R"({"type":"sensitive_word_hit","raw":{"w":1}})");
    const auto got = run(2000, 10);
    std::vector<std::string> seen;
    // The broadcast body carries raw as JSON text, so it is compared as a string.
    for (const auto &[t, b] : got) seen.push_back(b.cmd + ":" + b.body["raw"].asString());
    EXPECT_EQ(seen, (std::vector<std::string>{kStructured + ":{\"w\":1}"}));
    EXPECT_NE(svc().latest_trace_id(), trace);
    EXPECT_EQ(svc().latest_trace_id().rfind("__invalidated_", 0), 0u);
}

// The hit queued behind a stale packet stays on the structured channel, so the only plain answer
// is the fresh one.
TEST_F(VoiceModel, ATypedPacketBehindAStaleOneNeverGoesOutAsAPlainAnswer) {
    ready_with_llm();
    const std::string old_trace = ask("first");
    const std::string trace = ask("second");
    svc().OnLLMResponse(packet(old_trace, "stale"));
    svc().OnLLMResponse(R"({"type":"sensitive_word_hit","raw":{"w":1}})");
    svc().OnLLMResponse(packet(trace, "fresh"));
    std::vector<std::string> model;
    for (const auto &[t, b] : run(1000, 10))
        if (b.cmd == kModel) model.push_back(b.body["raw"].asString());
    ASSERT_EQ(model.size(), 1u);
    EXPECT_EQ(parse(model[0])["content"].asString(), "fresh");
}

// Report packets bypass the paced queue and go out without any update(), with raw defaulting to
// {}. A moderate packet appears on the structured channel as type scene and never as a plain
// answer.
TEST_F(VoiceModel, AModeratePacketIsASceneAndReportsGoToThePageAtOnce) {
    ready_with_llm();
    const std::string trace = ask("q");
    mark();
    svc().OnLLMResponse(R"({"type":"report","raw":{"score":3}})");
    svc().OnLLMResponse(R"({"type":"report"})");
    EXPECT_EQ(cmds_of(sent()), (std::vector<std::string>{kReport, kReport}));
    mark();
    svc().OnLLMResponse(packet(trace, "scene text", false, "moderate"));
    const auto got = run(500, 10);
    ASSERT_EQ(got.size(), 1u) << "a typed packet goes only through the structured channel";
    EXPECT_EQ(got[0].second.cmd, kStructured);
    EXPECT_EQ(got[0].second.body["type"].asString(), "scene");
    EXPECT_EQ(log_count("report enqueued (independent channel), raw: {\"score\":3}"), 1u);
    EXPECT_EQ(log_count("report enqueued (independent channel), raw: {}"), 1u);
}

TEST_F(VoiceModel, BadEngineTextsAreLoggedAndDropped) {
    ready_with_llm();
    ask("q");
    mark();
    const char *bad[] = {
        "",
        "{",
        "[1,2]",
        R"({"raw":[1,2],"content":5,"is_done":"yes"})",
        R"({"raw":{"trace_id":7},"multimodal":{"components":"{}"}})",
        R"({"multimodal":{"components":"[{\"action_type\":\"screenshot\"}]"}})",
        R"({"text":5,"definite":"yes"})",
    };
    // Each bad text goes through all three engine callbacks; only the logs below are counted.
    for (const char *t : bad) {
        SCOPED_TRACE(t);
        svc().OnLLMResponse(t);
        svc().OnASRResult(t);
        svc().OnVoiceError(t);
    }
    // 5000 nested brackets must be refused by the parser as a logged failure, without crashing.
    std::string deep(5000, '[');
    svc().OnLLMResponse(deep);
    run(1000, 10);
    EXPECT_FALSE(svc().screenshot_task_active());
    EXPECT_EQ(log_count("Failed to parse LLM response JSON"), 4u) << "three texts and the deep nesting";
    EXPECT_EQ(log_count("failed to parse components as JSON array"), 1u);
    EXPECT_EQ(log_count("screenshot missing action_params/interval/duration, skip"), 1u);
}

// ------------------------------------------------------------------------------ engine errors

TEST_F(VoiceModel, OnlyALostModelConnectionChangesThePage) {
    ready_with_llm();
    const std::string trace = ask("q");
    svc().OnLLMResponse(packet(trace, "partial"));
    mark();
    clear_reports();
    svc().OnVoiceError(R"({"module":"rtc","code":"SEND_FAIL_NOT_CONNECTED"})");
    svc().OnVoiceError(R"({"module":"llm","code":"TIMEOUT"})");
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(svc().latest_trace_id(), trace);
    svc().OnVoiceError(R"({"module":"llm","code":"SEND_FAIL_NOT_CONNECTED"})");
    const auto got = sent();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].cmd, kModel);
    EXPECT_EQ(got[0].raw()["content"].asString(), "网络异常，小柚暂时无法生成答案，请稍后重试");
    EXPECT_EQ(got[1].cmd, kStructured);
    EXPECT_EQ(got[2].raw()["content"].asString(), "[done]");
    EXPECT_EQ(got[3].raw()["content"].asString(), "[done]");
    EXPECT_EQ(svc().queued_model_packets(), 0u);
    EXPECT_TRUE(run(1000, 10).empty()) << "the partial answer is gone";
    EXPECT_EQ(reports(6053, 33).size(), 3u);
}

// ------------------------------------------------------------------------------ the agent round

class VoiceModelRound : public VoiceModel {
protected:
    void SetUp() override {
        VoiceModel::SetUp();
        ASSERT_TRUE(helper_.start(kKey));
        ASSERT_EQ(proxy_.Init(kKey), 0);
        ASSERT_TRUE(helper_.accept());
        ASSERT_TRUE(wait_until([&] {
            proxy_.Update();
            return proxy_.IsConnected();
        }));
        svc().SetProxy(&proxy_);
    }
    // The service is shut down before the proxy it uses is closed.
    void TearDown() override {
        VoiceModel::TearDown();
        proxy_.UnInit();
    }
    // The next model result on the pipe (the connection's own 4-byte requests are skipped).
    std::string next_packet() {
        // Packets of exactly 4 bytes are the connection's own requests and are skipped.
        for (;;) {
            std::string p = helper_.read_packet();
            if (p.size() != 4) return p;
        }
    }
    Json::Value next_round() {
        const std::string p = next_packet();
        // Skips the 8-byte frame header. A shorter packet yields a null value, so the field checks
        // fail instead of crashing.
        if (p.size() < 8) return Json::Value();
        return parse(p.substr(8));
    }
    const std::u16string kKey = u"VOICEROUNDKEY001";
    helper_end helper_;
    CZEP_Proxy_Wrapper proxy_;
};

// A round is sent only when the next question starts. Plain parts are joined directly and the card
// follows after a blank line. The "[done]" packet and other traces are left out, which makes the
// type mixed. A finished round reports 0 first, where a cancelled one reports 2.
TEST_F(VoiceModelRound, ARoundIsHandedToTheHelperWhenTheNextQuestionStarts) {
    ready_with_llm();
    svc().SetGameId(55);
    const std::string trace = ask("first question");
    svc().OnLLMResponse(packet(trace, "part one"));
    svc().OnLLMResponse(packet(trace, "part two"));
    svc().OnLLMResponse(packet(trace, "[done]", true));
    svc().OnLLMResponse(packet(trace, "card", false, "card"));
    svc().OnLLMResponse(packet("someone-else", "not ours"));
    clear_reports();
    ask("second question");
    const Json::Value r = next_round();
    EXPECT_EQ(r["schema"].asInt(), 1);
    EXPECT_EQ(r["status"].asString(), "ok");
    EXPECT_EQ(r["seq"].asInt(), 1);
    EXPECT_EQ(r["type"].asString(), "mixed");
    EXPECT_EQ(r["trace_id"].asString(), trace);
    EXPECT_EQ(r["query"].asString(), "first question");
    EXPECT_EQ(r["content"].asString(), "part onepart two\n\ncard");
    EXPECT_FALSE(r["truncated"].asBool());
    EXPECT_EQ(r["game_id"].asUInt64(), 55u);
    EXPECT_EQ(r["session_id"].asString(), svc().session_id());
    const auto t = reports(6053, 52);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0][0], 0);
    EXPECT_EQ(t[0][1], 1);
}

// 150000 control bytes escape to six times that as JSON. The round must still fit one link frame
// plus its 8-byte header, with its content cut, flagged truncated and kept non-empty.
TEST_F(VoiceModelRound, ContentBeyondTheLimitIsCutAndARoundNeverOutgrowsTheHelperLink) {
    ready_with_llm();
    // Control characters are escaped six times their size: the text fits the content limit but not
    // the link's frame.
    const std::string trace = ask("q");
    const std::string chunk(30000, '\x01');
    for (int i = 0; i < 5; ++i) svc().OnLLMResponse(packet(trace, chunk));
    ask("next");
    const std::string p = next_packet();
    ASSERT_GE(p.size(), 8u);
    EXPECT_LE(p.size(), voice_service_proxy::kMaxRoundFrameBytes + 8);
    const Json::Value r = parse(p.substr(8));
    EXPECT_TRUE(r["truncated"].asBool());
    EXPECT_FALSE(r["content"].asString().empty());
    EXPECT_LE(r["content"].asString().size(), voice_service_proxy::kMaxRoundContentBytes);
}

// A stop sends the partial round at once with status cancelled. A late packet of that trace is not
// added, and the empty round started by the next question reports only once, at UnInit.
TEST_F(VoiceModelRound, AStoppedAnswerClosesItsRoundAsCancelled) {
    ready_with_llm();
    const std::string trace = ask("q");
    svc().OnLLMResponse(packet(trace, "half an answer"));
    clear_reports();
    ASSERT_TRUE(page_->call_service("Srv_InGame_ButtonClick", R"({"action":"stop_model_response"})"));
    const Json::Value r = next_round();
    EXPECT_EQ(r["status"].asString(), "cancelled");
    EXPECT_EQ(r["content"].asString(), "half an answer");
    const auto t = reports(6053, 52);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0][0], 2);
    // A late packet of the closed round joins nothing.
    svc().OnLLMResponse(packet(trace, "late"));
    ask("again");
    clear_reports();
    svc().UnInit();
    EXPECT_EQ(reports(6053, 52).size(), 1u) << "the empty round reports once, at its end";
}

// ------------------------------------------------------------------------------ screenshots

class VoiceModelShots : public VoiceModel {
protected:
    // Replaces the real wait and capture with recorders that return at once. Both are called from
    // the screenshot task, so events_ is guarded by mu_.
    void SetUp() override {
        VoiceModel::SetUp();
        svc().SetScreenShotWaitForTests([this](int32_t ms) {
            std::lock_guard<std::mutex> lk(mu_);
            events_.push_back("wait " + std::to_string(ms));
            return true;
        });
        svc().SetCaptureForTests([this](std::string &out, int32_t w, int32_t h, int32_t timeout) {
            std::lock_guard<std::mutex> lk(mu_);
            events_.push_back("capture " + std::to_string(w) + "x" + std::to_string(h) + " " + std::to_string(timeout));
            if (fail_next_) {
                fail_next_ = false;
                return false;
            }
            // Each capture returns distinct data, which gives every frame its own image_index.
            out = "QUJD" + std::to_string(events_.size());
            return true;
        });
    }
    // The components list is stored as a JSON string inside multimodal, not as an array, which is
    // the form the service parses.
    std::string multimodal(const std::string &trace, const std::string &params) {
        Json::Value comp(Json::arrayValue);
        Json::Value a;
        a["action_type"] = "screenshot";
        a["action_params"] = parse(params);
        comp.append(a);
        Json::Value v;
        v["content"] = "";
        v["raw"]["trace_id"] = trace;
        v["multimodal"]["components"] = config_helper::CompactJson(comp);
        return config_helper::CompactJson(v);
    }
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> lk(mu_);
        return events_;
    }
    std::mutex mu_;
    std::vector<std::string> events_;
    bool fail_next_ = false;
};

// Interval and duration are in seconds. 2.5 s at 1 s gives two frames, while 1 s at 2 s still
// gives one. A zero or negative interval aborts with no frames. Each frame waits first, then
// captures with a 5000 ms timeout, and a missing size is sent as 0x0.
TEST_F(VoiceModelShots, FrameCountsAndTheirOrder) {
    ready_with_llm();
    struct row {
        const char *params;
        std::vector<std::string> events;
        int frames;
    } rows[] = {
        {R"({"interval":1,"duration":2.5,"resolution_width":1280,"resolution_height":"720"})",
         {"wait 1000", "capture 1280x720 5000", "wait 1000", "capture 1280x720 5000"}, 2},
        {R"({"interval":"2","duration":1})", {"wait 2000", "capture 0x0 5000"}, 1},
        {R"({"interval":0,"duration":5})", {}, 0},
        {R"({"interval":-3,"duration":5})", {}, 0},
        {R"({"interval":0.001,"duration":1e300,"resolution_width":99999})",
         {}, voice_service_proxy::kMaxScreenShotFrames},
    };
    // log_count counts over the whole test, so the expected abort count grows by one for each
    // aborting row.
    size_t aborted = 0;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.params);
        // ask() clears the recorded calls, so frames() counts only this row's frame requests.
        const std::string trace = ask("what is on screen");
        {
            std::lock_guard<std::mutex> lk(mu_);
            events_.clear();
        }
        svc().OnLLMResponse(multimodal(trace, r.params));
        // The worker is done once its task is no longer active and nothing waits in its queue.
        const auto frames = [&] { return static_cast<int>(ctl_.count_calls("SendLLMRequest(")); };
        if (r.frames == 0) {
            ++aborted;
            ASSERT_TRUE(wait_until([&] { return log_count("invalid interval_ms=0, abort") >= aborted; }));
        }
        ASSERT_TRUE(wait_until([&] { return frames() >= r.frames && !svc().screenshot_task_active(); }));
        const auto reqs = requests();
        ASSERT_EQ(static_cast<int>(reqs.size()), r.frames);
        for (int i = 0; i < r.frames; ++i) {
            // index is 1-based, total is the frame count and done is set only on the last frame.
            // image_index hashes the base64 after the 23-character "data:image/jpeg;base64,"
            // prefix.
            EXPECT_EQ(reqs[i]["index"].asInt(), i + 1);
            EXPECT_EQ(reqs[i]["total"].asInt(), r.frames);
            EXPECT_EQ(reqs[i]["done"].asBool(), i + 1 == r.frames);
            EXPECT_EQ(reqs[i]["filename"].asString(), "screenshot_" + std::to_string(i + 1) + ".jpg");
            EXPECT_EQ(reqs[i]["user_data"].asString(), "voice_helperjsonstring");
            const std::string image = reqs[i]["image"].asString();
            ASSERT_EQ(image.rfind("data:image/jpeg;base64,", 0), 0u);
            EXPECT_EQ(reqs[i]["image_index"].asString(),
                      std::to_string(nimbo::voice::Fnv1a64(image.substr(23))));
            EXPECT_EQ(reqs[i]["session_id"].asString(), svc().session_id());
        }
        if (!r.events.empty()) {
            EXPECT_EQ(events(), r.events);
        }
        // The capped row shows the 1 ms interval and the width clamped to 4096.
        if (r.frames == voice_service_proxy::kMaxScreenShotFrames) {
            EXPECT_EQ(events().front(), "wait 1");
            EXPECT_EQ(events()[1], "capture 4096x0 5000");
        }
        EXPECT_EQ(svc().latest_trace_id(), trace) << "frames join the question's round";
    }
}

// The first frame's wait is held at a gate. A new question arrives meanwhile, and a second action
// arrives for the old trace. Once the gate opens, the task sees it was stopped and exits without a
// capture, and the stale action starts nothing.
TEST_F(VoiceModelShots, AStaleOrStoppedQuestionTakesNoMoreFrames) {
    ready_with_llm();
    // Frames wait until the test lets them go.
    std::mutex gate_mu;
    std::condition_variable gate_cv;
    bool open = false;
    int waiting = 0;
    svc().SetScreenShotWaitForTests([&](int32_t) {
        std::unique_lock<std::mutex> lk(gate_mu);
        ++waiting;
        gate_cv.notify_all();
        gate_cv.wait(lk, [&] { return open; });
        return true;
    });
    const std::string trace = ask("look");
    svc().OnLLMResponse(multimodal(trace, R"({"interval":1,"duration":3})"));
    {
        std::unique_lock<std::mutex> lk(gate_mu);
        // Bounded so a task that never reaches its wait fails the test instead of hanging it.
        ASSERT_TRUE(gate_cv.wait_for(lk, std::chrono::seconds(10), [&] { return waiting == 1; }));
    }
    ask("something else");  // invalidates the first question: its task ends at its next check
    svc().OnLLMResponse(multimodal(trace, R"({"interval":1,"duration":3})"));  // a stale action
    {
        std::lock_guard<std::mutex> lk(gate_mu);
        open = true;
    }
    gate_cv.notify_all();
    ASSERT_TRUE(wait_until([&] { return !svc().screenshot_task_active(); }));
    EXPECT_EQ(ctl_.count_calls("SendLLMRequest("), 0u);
    EXPECT_EQ(log_count("task stopped during wait, exit"), 1u);
    EXPECT_EQ(log_count("multimodal of stale trace ignored"), 1u);
}

// The first capture fails and only that frame is skipped. The remaining frames keep their own
// indexes 2 and 3 and are not renumbered.
TEST_F(VoiceModelShots, AFailedCaptureSkipsOnlyItsFrame) {
    ready_with_llm();
    const std::string trace = ask("look");
    fail_next_ = true;
    svc().OnLLMResponse(multimodal(trace, R"({"interval":1,"duration":3})"));
    ASSERT_TRUE(wait_until([&] { return ctl_.count_calls("SendLLMRequest(") == 2; }));
    ASSERT_TRUE(wait_until([&] { return !svc().screenshot_task_active(); }));
    const auto reqs = requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0]["index"].asInt(), 2);
    EXPECT_EQ(reqs[1]["index"].asInt(), 3);
    EXPECT_EQ(log_count("capture failed at frame 1/3"), 1u);
}

TEST_F(VoiceModelShots, UnInitEndsARunningTaskPromptly) {
    ready_with_llm();
    // An empty hook restores the real 60 s wait. UnInit must cut it short, and since the wait
    // comes before the capture nothing is taken.
    svc().SetScreenShotWaitForTests({});  // the real wait: 60 s between frames
    const std::string trace = ask("look");
    svc().OnLLMResponse(multimodal(trace, R"({"interval":60,"duration":120})"));
    ASSERT_TRUE(wait_until([&] { return svc().screenshot_task_active(); }));
    const auto t0 = std::chrono::steady_clock::now();
    svc().UnInit();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_FALSE(svc().screenshot_task_active());
    EXPECT_TRUE(events().empty()) << "nothing was captured";
}

// ------------------------------------------------------------------------------ pure helpers

TEST(ModelText, ScreenshotParametersAreReadWithTheirLimits) {
    struct row {
        const char *params;
        bool ok;
        int interval, duration, width, height;
    } rows[] = {
        {R"({"interval":1,"duration":2.5})", true, 1000, 2500, 0, 0},
        {R"({"interval":"0.5","duration":"1","resolution_width":"640","resolution_height":480})", true, 500, 1000, 640, 480},
        {R"({"interval":1e12,"duration":-5,"resolution_width":-1,"resolution_height":1e9})", true, 60000, 0, 0, 4096},
        {R"({"interval":"inf","duration":1})", false, 0, 0, 0, 0},
        {R"({"interval":"1x","duration":1})", false, 0, 0, 0, 0},
        {R"({"interval":true,"duration":1})", false, 0, 0, 0, 0},
        {R"({"duration":1})", false, 0, 0, 0, 0},
        {R"([1,2])", false, 0, 0, 0, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.params);
        nimbo::voice::screenshot_params p;
        ASSERT_EQ(nimbo::voice::ReadScreenshotParams(parse(r.params), 60.0, 300.0, 4096, p), r.ok);
        if (!r.ok) continue;
        EXPECT_EQ(p.interval_ms, r.interval);
        EXPECT_EQ(p.duration_ms, r.duration);
        EXPECT_EQ(p.width, r.width);
        EXPECT_EQ(p.height, r.height);
    }
}

TEST(ModelText, CharacterBoundariesAndTheFrameHash) {
    // FNV-1a 64: the empty input gives the offset basis itself.
    EXPECT_EQ(nimbo::voice::Fnv1a64(""), 0xcbf29ce484222325ull);
    EXPECT_EQ(nimbo::voice::Fnv1a64("a"), 0xaf63dc4c8601ec8cull);
    EXPECT_EQ(nimbo::voice::Fnv1a64("foobar"), 0x85944171f73967e8ull);
    const std::string s = "x\xE4\xBD\xA0y";  // x 你 y
    // From byte 1, the lead of a three-byte character, the end is byte 4. At the end of the string
    // the position stays at 5.
    EXPECT_EQ(nimbo::voice::NextCharEnd(s, 1), 4u);
    EXPECT_EQ(nimbo::voice::NextCharEnd(s, 5), 5u);
    // A cut at byte 3 falls inside the character, so it moves back to its start at 1.
    EXPECT_EQ(nimbo::voice::CutOnBoundary(s, 3), 1u);
    EXPECT_EQ(nimbo::voice::Utf8CharCount(s), 3);
    // The revised text shares the lead byte of a different character only: back to the boundary.
    EXPECT_EQ(nimbo::voice::CommonPrefixOnBoundary(s, "x\xE4\xBD\xA1", 5), 1u);
    // The third argument caps the result: 4 even though the strings share all 5 bytes.
    EXPECT_EQ(nimbo::voice::CommonPrefixOnBoundary(s, s, 4), 4u);
}

}  // namespace
