// A page that misbehaves, in the real browser against the real module: texts before the hello,
// malformed and odd texts, a flood of 10,000 texts in one go, a page that navigates away while an
// answer streams in, and a renderer that crashes. The module answers what it can, passes on what
// is not its own, never crashes and keeps ticking; the page comes back with a reload.
#include <gtest/gtest.h>
#include <json/json.h>

#include <string>
#include <vector>

#include "browser_fixture.h"

namespace nimbo::test {
namespace {

// A text as a JSON string, as the module wraps a page text that is not JSON for the host.
std::string json_string(const std::string &text) {
    std::string s = Json::FastWriter().write(Json::Value(text));
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

class PageMisbehaviour : public BrowserPageTest {
protected:
    // Every text the module posted to the page from here on, in window.__got.
    void record_page_texts() {
        js("window.__got = []; window.addEventListener('nimbo-message', function (e) { window.__got.push(e.data); }); true");
    }
    // The recorded texts, parsed (null for a text that is not JSON).
    std::vector<Json::Value> page_texts() {
        std::vector<Json::Value> out;
        for (const auto &t : js("window.__got")) {
            Json::Value v;
            Json::Reader().parse(t.asString(), v);
            out.push_back(v);
        }
        return out;
    }
    Json::Value answer_to(const std::string &request_id) {
        for (const auto &v : page_texts())
            if (v.isObject() && v["request_id"].asString() == request_id) return v;
        return Json::Value();
    }
    void page_posts(const std::string &text) {
        js("window.nimbo.postMessage(" + Json::FastWriter().write(Json::Value(text)) + "); true");
    }
    // The module is well: it answers the host at once and a page round trip through the browser.
    void expect_module_well() {
        expect_module_well_without_page();
        if (HasFatalFailure()) return;
        js("window.nimboPage.startRoundTrips(1)");
        EXPECT_TRUE(page_until("window.nimboPage.bench.done && window.nimboPage.bench.times.length === 1"))
            << "no round trip through the page channel";
    }
    // The module answers the host while its page is away.
    void expect_module_well_without_page() {
        host_->clear_records();
        mod_->host_message(R"({"type":"status"})");
        const auto msgs = host_->host_messages();
        ASSERT_EQ(msgs.size(), 1u);
        EXPECT_NE(msgs[0].find(R"("type":"nimbo-status")"), std::string::npos);
    }
    std::string state() { return js("document.getElementById('state').dataset.state").asString(); }
};

// Malformed and odd texts: each is answered with the bridge's error, answered normally, or (not
// a page command) handed to the host unchanged; none stops the module.
TEST_F(PageMisbehaviour, MalformedTextsAreAnsweredOrPassedOnAndTheModuleGoesOn) {
    start_module();
    if (HasFatalFailure()) return;
    record_page_texts();
    const std::string big(1000000, 'x');
    struct {
        std::string text;
        std::string request_id;   // the page's answer to look for ("" none)
        std::string answer_type;  // its type
        std::string code;         // error code, or the reply's command
        std::string to_host;      // the payload of the "nimbo-page-message" the host gets ("" none)
    } const cases[] = {
        {R"({"type":"nimbo-service","request_id":"m1"})", "m1", "nimbo-error", "missing-cmd", ""},
        {R"({"type":"nimbo-service","request_id":"m2","cmd":"Srv_InGame_NoSuchThing"})", "m2", "nimbo-error", "unknown-service", ""},
        {R"({"type":"nimbo-frobnicate","request_id":"m3"})", "m3", "nimbo-error", "unknown-command", ""},
        {R"({"type":"nimbo-echo","request_id":"m4"})", "m4", "nimbo-error", "missing-text", ""},
        {R"({"type":"nimbo-service","request_id":"m5","cmd":"Srv_InGame_WebLog","body":"not an object"})", "m5", "nimbo-reply", "service", ""},
        {R"({"type":"nimbo-ping","request_id":"m6","page_ms":"soon"})", "m6", "nimbo-reply", "ping", ""},
        {R"({"type":"nimbo-echo","request_id":"m7","text":")" + big + R"("})", "m7", "nimbo-reply", "echo", ""},
        {R"({"type":"nimbo-echo","request_id":"m8","text":"\ud800"})", "m8", "nimbo-reply", "echo", ""},
        {R"({"type":"nimbo-broadcast","request_id":"m9","cmd":"Msg_InGame_SettingChanged","body":[1]})", "m9", "nimbo-reply", "broadcast", ""},
        // Not page commands: a JSON text reaches the host as it is, anything else as a JSON string.
        {"{not json", "", "", "", json_string("{not json")},
        {"[1,2,3]", "", "", "", "[1,2,3]"},
        {R"({"type":7})", "", "", "", R"({"type":7})"},
        {R"({"kind":"nimbo-ping"})", "", "", "", R"({"kind":"nimbo-ping"})"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.substr(0, 100));
        host_->clear_records();
        page_posts(c.text);
        if (!c.request_id.empty()) {
            ASSERT_TRUE(frames_until([&] { return !answer_to(c.request_id).isNull(); })) << "no answer";
            const Json::Value a = answer_to(c.request_id);
            EXPECT_EQ(a["type"].asString(), c.answer_type);
            EXPECT_EQ(a[c.answer_type == "nimbo-error" ? "code" : "command"].asString(), c.code);
        } else {
            ASSERT_TRUE(frames_until([&] { return !host_->host_messages().empty(); })) << "not handed to the host";
            const std::string m = host_->host_messages().front();
            EXPECT_EQ(m, R"({"type":"nimbo-page-message","view_id":7,"payload":)" + c.to_host + "}");
        }
    }
    EXPECT_EQ(answer_to("m6")["page_ms"].asInt(), 0);
    EXPECT_EQ(answer_to("m7")["bytes"].asUInt(), 1000000u);
    EXPECT_EQ(answer_to("m8")["text"].asString(), "\xEF\xBF\xBD");  // a lone surrogate becomes U+FFFD
    expect_module_well();
}

// The page speaks before it has said it is ready (a script of the page that runs first): the
// module answers its services, keeps its notifications until the hello, and the page then
// initialises as usual.
TEST_F(PageMisbehaviour, TextsBeforeTheHelloAreAnsweredAndThePageStillInitialises) {
    start_module();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(browser_->add_startup_script(kView, R"JS(
        window.__early = [];
        window.nimbo.onmessage = function (t) { window.__early.push(t); };
        window.nimbo.postMessage('{"type":"nimbo-service","request_id":"early-1","cmd":"Srv_InGame_GetZoneVersion","body":{}}');
        window.nimbo.postMessage('{"type":"nimbo-heartbeat-config","request_id":"early-2","enabled":true,"interval_ms":250}');
        window.nimbo.postMessage('{"type":"nimbo-service"');
    )JS"));
    host_->clear_records();
    mod_->host_message(R"({"type":"reload"})");
    ASSERT_TRUE(page_until("document.body.dataset.pageState === 'ready'", 30)) << "the page did not initialise after its early texts";
    const Json::Value early = js("window.__early");
    ASSERT_TRUE(early.isArray());
    ASSERT_GE(early.size(), 2u) << "the early texts were not answered";
    // The first texts the page got are the answers to its early texts, before any hello.
    Json::Value first, second;
    Json::Reader().parse(early[0].asString(), first);
    Json::Reader().parse(early[1].asString(), second);
    EXPECT_EQ(first["request_id"].asString(), "early-1");
    EXPECT_EQ(first["command"].asString(), "service");
    EXPECT_EQ(second["request_id"].asString(), "early-2");
    EXPECT_EQ(second["heartbeat_ms"].asInt(), 250);
    // The unfinished text is read as far as it goes: a service call without its cmd.
    ASSERT_GE(early.size(), 3u);
    Json::Value third;
    Json::Reader().parse(early[2].asString(), third);
    EXPECT_EQ(third["type"].asString(), "nimbo-error") << early[2].asString();
    EXPECT_EQ(third["code"].asString(), "missing-cmd") << early[2].asString();
    expect_module_well();
}

// 10,000 texts posted by the page in one go: every one is answered, in order, and the module
// keeps ticking through them (its heartbeat goes on).
TEST_F(PageMisbehaviour, AFloodOfTenThousandTextsIsAnsweredInOrder) {
    start_module();
    if (HasFatalFailure()) return;
    js("window.__pongs = []; window.addEventListener('nimbo-message', function (e) {"
       "  var v = JSON.parse(e.data); if (v.type === 'nimbo-reply' && v.command === 'ping') window.__pongs.push(v.page_ms); }); true");
    const int beat = js("window.nimboPage.heartbeat").asInt();
    const double took = js("(function () { var t0 = performance.now();"
                           "for (var i = 0; i < 10000; i++) window.nimbo.postMessage('{\"type\":\"nimbo-ping\",\"page_ms\":' + i + '}');"
                           "return performance.now() - t0; })()")
                            .asDouble();
    EXPECT_LT(took, 1000.0) << "the page did not post its flood within a second";
    ASSERT_TRUE(page_until("window.__pongs.length === 10000", 60)) << js("window.__pongs.length");
    EXPECT_TRUE(js("window.__pongs.every(function (v, i) { return v === i; })").asBool()) << "answers out of order";
    EXPECT_TRUE(page_until("window.nimboPage.heartbeat > " + std::to_string(beat))) << "the heartbeat stopped";
    expect_module_well();
}

// The page leaves for another document while an answer streams in: the module goes on posting
// into a page that no longer listens, without harm; a reload brings the assistant page back and
// the next question is answered there.
TEST_F(PageMisbehaviour, APageThatNavigatesAwayMidAnswerComesBackWithAReload) {
    start_module();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(frames_until([&] { return wake_->listening(); }, 30));
    ASSERT_TRUE(host_->wait_for_log_containing("[voice_service_proxy] InitLLM success", 10000));
    js("document.getElementById('query').value = '日常任务什么时候刷新'");
    click("#send");
    ASSERT_TRUE(page_until("document.querySelector('#conversation li.assistant[data-done=\"0\"]') !== null", 30))
        << "the answer never started";
    js("location.href = 'about:blank'; true");
    ASSERT_TRUE(page_until("location.href === 'about:blank' && !window.nimboPage")) << "the page did not leave";
    const uint64_t posts = browser_->posts_to(kView);
    ASSERT_TRUE(frames_until([&] { return browser_->posts_to(kView) > posts + 3; })) << "the module stopped posting";
    expect_module_well_without_page();

    mod_->host_message(R"({"type":"reload"})");
    ASSERT_TRUE(page_until("document.body && document.body.dataset.pageState === 'ready'", 30)) << "the page did not come back";
    js("document.getElementById('query').value = '装备强化'");
    click("#send");
    ASSERT_TRUE(page_until("document.querySelector('#conversation li.assistant[data-done=\"1\"]') !== null", 30))
        << "no answer after the reload";
}

// The page's renderer crashes: the host reports the view invalidated, the module marks its page
// lost and keeps running; a reload brings the page back with a new hello.
TEST_F(PageMisbehaviour, ACrashedRendererIsReportedAndAReloadBringsThePageBack) {
    start_module();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(browser_->crash(kView));
    ASSERT_TRUE(frames_until([&] { return host_->has_log_containing("[guide_browser_view] OnViewEvent, view invalidated, reason=1"); }))
        << "the crash was not reported";
    host_->clear_records();
    mod_->host_message(R"({"type":"status"})");
    ASSERT_EQ(host_->host_messages().size(), 1u);
    EXPECT_NE(host_->host_messages()[0].find(R"("page_ready":0)"), std::string::npos) << host_->host_messages()[0];
    for (int i = 0; i < 60; ++i) frame();  // a second of frames with the page gone

    mod_->host_message(R"({"type":"reload"})");
    ASSERT_TRUE(page_until("document.body && document.body.dataset.pageState === 'ready'", 30))
        << "the page did not come back after the crash";
    expect_module_well();
}

}  // namespace
}  // namespace nimbo::test
