// The whole path of a typed question through the real libnimbo.so: the page asks, the module
// sends the question through the reference voice engine, the engine carries it over its model
// channel (a WebSocket over TLS) to the model backend stand-in, and the streamed answer comes
// back through the engine's callback, the module's pacing and the page bridge to the page. When
// the channel is lost, the engine refuses the next question and the page gets the module's
// network-error text.
#include <gtest/gtest.h>
#include <json/json.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "module_fixture.h"
#include "page_driver.h"
#include "vox_control.h"
#include "vt_desktop.h"

namespace fs = std::filesystem;
using nimbo::sim::page_driver;
using nimbo::sim::page_text;

namespace {

Json::Value parse(const std::string &text) {
    Json::CharReaderBuilder b;
    Json::Value v;
    std::string errs;
    std::istringstream in(text);
    EXPECT_TRUE(Json::parseFromStream(b, in, &v, &errs)) << text;
    return v;
}

// A broadcast the module sent the page: its command and body.
struct notice {
    std::string cmd;
    Json::Value body;
};

class ModelAnswers : public nimbo::test::ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        ASSERT_NE(nimbo::test::g_model_backend, nullptr);
        model_ = nimbo::test::g_model_backend;
        vantor_ = fs::path(::testing::TempDir()) / ("nimbo_it_model_" + std::to_string(::getpid()));
        fs::remove_all(vantor_);
    }
    void TearDown() override {
        ModuleTest::TearDown();
        fs::remove_all(vantor_);
    }

    // The module initialised with the reference engine pointed at the build's model port, its page
    // ready, and the engine's model channel open.
    void start(nimbo::sim::sim_host &host) {
        ASSERT_TRUE(start_helper({"--voice-runtime", NIMBO_ENGINE_DIR, "--vantor-path", vantor_.string()}));
        rtc_ = std::make_unique<vox_rtc_controller>((vantor_ / "apps" / "voice" / "vox_rtc.dll").string());
        ASSERT_TRUE(rtc_->ok());
        rtc_->set_idle_timeout(0);
        ASSERT_TRUE(rtc_->set_model_endpoint(NIMBO_MODEL_BACKEND_PORT, nimbo::test::backend_cert_path()));
        ASSERT_TRUE(mod_->initialize(host));
        ASSERT_GE(nimbo::test::load_assistant_page(host, *mod_), 0) << "the assistant page was not loaded";
        mod_->view_event(7, 2, 0);  // navigated
        page_ = std::make_unique<page_driver>(host, *mod_, 7);
        page_->exchange(page_driver::page_ready("ready-1"));
        ASSERT_TRUE(tick_until(host, [&] { return host.has_log_containing("[voice_service_proxy] InitLLM success"); }))
            << "the model channel never opened";
        // The backend counts the connection after its 101 has gone out, so the engine may report
        // the channel open first.
        ASSERT_TRUE(model_->wait_for_open_connections(1, 10000));
        ASSERT_TRUE(tick_until(host, [&] { return host.has_log_containing("[ingame] OnVoiceInitComplete, voice ready"); }));
        collect();
        seen_.clear();
    }
    void ask(const std::string &query) {
        page_->send(page_driver::service("Srv_InGame_SendQuery",
                                         R"({"query":")" + query + R"(","type":"text","images":[]})", "ask-1"));
    }
    // The module's AI broadcasts to the page since the last call, decoded.
    void collect() {
        for (const auto &t : page_->collect()) {
            if (t.type() != "nimbo-broadcast") continue;
            const std::string cmd = t.str("cmd");
            if (cmd.rfind("Msg_InGame_AI", 0) != 0) continue;
            seen_.push_back({cmd, t.json["body"]});
        }
    }
    std::vector<notice> of(const std::string &cmd) const {
        std::vector<notice> out;
        for (const auto &n : seen_)
            if (n.cmd == cmd) out.push_back(n);
        return out;
    }
    // Ticks, collecting what the page got, until `done` holds for it.
    template <class F>
    bool tick_collecting(nimbo::sim::sim_host &host, F done) {
        return tick_until(host, [&] {
            collect();
            return done();
        });
    }

    nimbo::sim::model_backend *model_ = nullptr;
    fs::path vantor_;
    std::unique_ptr<vox_rtc_controller> rtc_;
    std::unique_ptr<page_driver> page_;
    std::vector<notice> seen_;
};

TEST_F(ModelAnswers, ATypedQuestionIsAnsweredByTheModelBackendOnThePage) {
    auto &host = new_host();
    start(host);
    if (HasFatalFailure()) return;
    const std::string question = "How do I beat the boss?";
    ask(question);

    // The question reached the backend over the channel, with the module's context.
    ASSERT_TRUE(model_->wait_for_requests(1, 10000));
    const auto requests = model_->requests();
    ASSERT_EQ(requests.size(), 1u);
    const Json::Value &req = requests[0].json;
    EXPECT_EQ(req["query"].asString(), question);
    const std::string trace = req["trace_id"].asString();
    EXPECT_TRUE(std::regex_match(trace, std::regex("[0-9a-f]{32}"))) << trace;
    EXPECT_TRUE(std::regex_match(req["session_id"].asString(), std::regex("[0-9a-f]{32}")));
    EXPECT_EQ(req["from_src"].asString(), "vantor_client");
    // The handshake carried the module's login token and the model path.
    const auto hs = model_->handshakes();
    ASSERT_EQ(hs.size(), 1u);
    EXPECT_EQ(hs[0].target, nimbo::sim::kModelChannelPath);
    const auto init = rtc_->calls();
    std::string token;
    for (const auto &c : init) {
        std::smatch m;
        if (std::regex_match(c, m, std::regex(R"(InitLLM\([^,]*,443,[^,]*,(.*),1\))"))) token = m[1];
    }
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(hs[0].headers.at("authorization"), "Bearer " + token);

    // The streamed answer reaches the page: model responses (paced), structured responses, the report.
    ASSERT_TRUE(tick_collecting(host, [&] {
        bool done = false;
        for (const auto &n : of("Msg_InGame_AIModelResponse")) done = done || n.body["is_done"].asBool();
        return done && !of("Msg_InGame_AIReport").empty() && of("Msg_InGame_AIStructuredResponse").size() >= of("Msg_InGame_AIModelResponse").size();
    })) << "the answer did not reach the page";

    const auto words = of("Msg_InGame_AIVoiceContent");
    ASSERT_EQ(words.size(), 1u);
    EXPECT_EQ(words[0].body["content"].asString(), question) << "the question is shown as the user's words";
    EXPECT_EQ(words[0].body["trace_id"].asString(), trace);

    std::string answer;
    const auto responses = of("Msg_InGame_AIModelResponse");
    for (size_t i = 0; i < responses.size(); ++i) {
        const Json::Value raw = parse(responses[i].body["raw"].asString());
        EXPECT_EQ(raw["trace_id"].asString(), trace);
        EXPECT_EQ(responses[i].body["is_done"].asBool(), i + 1 == responses.size()) << "only the last one is done";
        answer += raw["content"].asString();
    }
    EXPECT_EQ(answer, model_->guide_answer(question));
    EXPECT_GT(responses.size(), 2u) << "streamed in several packets";

    std::string structured;
    for (const auto &n : of("Msg_InGame_AIStructuredResponse")) {
        EXPECT_EQ(n.body["type"].asString(), "text");
        structured += parse(n.body["raw"].asString())["content"].asString();
    }
    EXPECT_EQ(structured, answer);

    const auto reports = of("Msg_InGame_AIReport");
    ASSERT_EQ(reports.size(), 1u);
    const Json::Value report = parse(reports[0].body["raw"].asString());
    EXPECT_EQ(report["trace_id"].asString(), trace);
    EXPECT_EQ(report["topic"].asString(), "boss");
    EXPECT_EQ(report["question"].asString(), question);
}

TEST_F(ModelAnswers, ALostModelConnectionShowsTheNetworkErrorText) {
    const std::string net_error = "The guide lost its connection, try again soon.";
    nimbo::test::g_web_backend->set_document(nimbo::sim::kVoiceHelperDocPath,
                                             R"({"voice_helper":{"exception":{"net_error":")" + net_error + R"("}}})");
    auto &host = new_host();
    start(host);
    if (HasFatalFailure()) return;

    model_->disconnect_all();
    ASSERT_TRUE(rtc_->wait_model_channels(0)) << "the engine did not see the connection go";
    ask("Where is the teleport on the map?");

    ASSERT_TRUE(rtc_->wait_call("SendLLMRequest("));
    ASSERT_TRUE(tick_collecting(host, [&] { return of("Msg_InGame_AIStructuredResponse").size() >= 2; }))
        << "no network-error text on the page";

    std::vector<std::string> model_texts, structured_texts;
    // The model channel is paced: tick until both model texts went out.
    ASSERT_TRUE(tick_collecting(host, [&] { return of("Msg_InGame_AIModelResponse").size() >= 2; }));
    for (const auto &n : of("Msg_InGame_AIModelResponse")) model_texts.push_back(parse(n.body["raw"].asString())["content"].asString());
    for (const auto &n : of("Msg_InGame_AIStructuredResponse"))
        structured_texts.push_back(parse(n.body["raw"].asString())["content"].asString());
    const std::vector<std::string> expected = {net_error, "[done]"};
    EXPECT_EQ(model_texts, expected);
    EXPECT_EQ(structured_texts, expected);
    EXPECT_TRUE(model_->requests().empty()) << "nothing reached the backend";
    EXPECT_EQ(model_->handshakes().size(), 1u) << "the engine does not reconnect";
}

}  // namespace

TEST_F(ModelAnswers, AScreenQuestionSendsFramesOfTheGameWindowAndIsAnswered) {
    // The game: this process owns the window in front, which the module binds its capture to.
    auto &host = new_host();
    host.params().parent_pid = static_cast<uint32_t>(::getpid());
    const vtd_hwnd game =
        vtd_create_window(static_cast<uint32_t>(::getpid()), 0, "GameWindow", {0, 0, 1280, 720}, {0, 0, 1280, 720}, 1);
    vtd_set_foreground_window(game);
    start(host);
    if (HasFatalFailure()) {
        vtd_destroy_window(game);
        return;
    }
    const std::string question = "What is on my screen right now?";
    ask(question);

    // The model asks for screenshots; the module captures the game window through the capture
    // library and sends each frame; the backend decodes them.
    ASSERT_TRUE(tick_collecting(host, [&] {
        const auto f = model_->frames();
        return !f.empty() && f.back().done;
    })) << "no frames reached the backend";
    const auto frames = model_->frames();
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(frames[i].ok) << frames[i].error;
        EXPECT_EQ(frames[i].index, static_cast<int>(i) + 1);
        EXPECT_EQ(frames[i].total, static_cast<int>(frames.size()));
        EXPECT_EQ(frames[i].width, frames[i].expected_width);
        EXPECT_EQ(frames[i].height, frames[i].expected_height);
    }
    EXPECT_GE(frames.size(), 2u);

    // The answer that follows the last frame reaches the page, after the model's first words.
    ASSERT_TRUE(tick_collecting(host, [&] {
        const auto r = of("Msg_InGame_AIModelResponse");
        return !r.empty() && r.back().body["is_done"].asBool();
    })) << "the answer did not reach the page";
    std::vector<std::string> parts;
    for (const auto &n : of("Msg_InGame_AIModelResponse")) {
        const std::string c = parse(n.body["raw"].asString())["content"].asString();
        if (!c.empty()) parts.push_back(c);
    }
    EXPECT_GE(parts.size(), 2u) << "the first words, then the answer about the frames";
    // Every frame went to the model as part of this question's conversation (same session).
    size_t image_requests = 0;
    for (const auto &r : model_->requests()) {
        if (!r.json["image"].isString()) continue;
        ++image_requests;
        EXPECT_EQ(r.json["image"].asString().rfind("data:image/jpeg;base64,", 0), 0u);
        EXPECT_EQ(r.json["session_id"].asString(), model_->requests().front().json["session_id"].asString());
    }
    EXPECT_EQ(image_requests, frames.size());
    vtd_destroy_window(game);
}
