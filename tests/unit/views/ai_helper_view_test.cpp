// The AI helper view with a real browser view on a sim host, the page side driven through the
// page bridge, the configuration documents and the helper settings served by the web backend
// stand-in (HTTPS on the build's backend port), and a recording voice service.
#include "views/ai_helper_view.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backend_port.h"
#include "build_config.h"
#include "config/config_helper.h"
#include "base/main_thread_queue.h"
#include "base/reder_log_sink.h"
#include "link/login_session.h"
#include "main_thread_wait.h"
#include "net/http_client.h"
#include "net/web_host.h"
#include "page_driver.h"
#include "qos_unit_collector.h"
#include "sim_host.h"
#include "views/guide_browser_view.h"
#include "web_backend.h"

using namespace std::chrono_literals;
using nimbo::sim::page_driver;
using nimbo::sim::page_text;
using nimbo::sim::sim_host;
using std::string;
using std::vector;

namespace {

// The login ticket every test sets. The backend receives the text after "Cookie:" as its cookie
// header and stores settings under account "4242", the zep_id given here.
constexpr const char *kTicket = "Cookie:vt_ticket=abc;zep_id=4242;lang=en";
// "77": a path without a scheme; "78": a full address; "79": too short to be an address.
const char *kWebDoc = R"({"77":{"url":"page.test/assistant","hidden":false},)"
                      R"("78":{"url":"https://cdn.test/helper?x=1","hidden":true},"79":{"url":"ab"}})";

// Collects every line the sink passes to capture_log until clear_log runs. The mutex is needed
// because lines arrive from the sink's writer thread, not the test thread.
std::mutex g_log_mu;
vector<string> g_log;  // guarded by g_log_mu

// The host sink installed in SetUpTestSuite. It ignores its first two arguments and keeps only the
// body text.
void capture_log(void *, uint32_t, const char *body) {
    std::lock_guard<std::mutex> lk(g_log_mu);
    g_log.emplace_back(body);
}

// Lines containing `needle`, from the log sink (flushed first: lines arrive from its writer).
vector<string> log_lines(const string &needle) {
    reder_log_sink::instance().flush();
    std::lock_guard<std::mutex> lk(g_log_mu);
    vector<string> out;
    for (const auto &l : g_log)
        if (l.find(needle) != string::npos) out.push_back(l);
    return out;
}

// Flushes before clearing, so lines still queued from earlier work are dropped now instead of
// turning up in the next check.
void clear_log() {
    reder_log_sink::instance().flush();
    std::lock_guard<std::mutex> lk(g_log_mu);
    g_log.clear();
}

// The voice service as the view sees it, recording what it is asked.
struct recording_voice : ai_helper_voice {
    // What GetMicrophoneState answers. The setting-change test sets it to -1 and then finds -1 in
    // settings_sent.
    int mic_state = 1;
    vector<int> settings_sent;
    int hotkey_reports = 0;
    // Stored by SetAiHelperView. ServicesOfAViewThatIsGoneFail expects it to have expired once the
    // view is released.
    std::weak_ptr<ai_helper_view> view;
    int GetMicrophoneState() override { return mic_state; }
    void SendHelperSettingEvent(int state) override { settings_sent.push_back(state); }
    void ReportInitialHotkeyRegisterResult() override { ++hotkey_reports; }
    void SetAiHelperView(std::weak_ptr<ai_helper_view> v) override { view = std::move(v); }
};

// The suite-wide pieces are made once in SetUpTestSuite: temp folders, environment, backend, log
// sink, HTTP client and the loaded web configuration. Each test then gets a fresh host, browser
// view, page driver, helper view and voice recorder. The page is already loaded and announced, and
// the host records, log and QoS collector are cleared.
class AiHelperView : public ::testing::Test {
protected:
    // The environment points the drive and config folders into a per-process temp root before the
    // debug file is written and loaded. start returns the port it bound, which must equal
    // backend_port(). The configuration reload is drained on the main thread until loaded, so
    // every SetUp finds the document already there.
    static void SetUpTestSuite() {
        root_ = ::testing::TempDir() + "/nimbo_ai_helper_" + std::to_string(::getpid());
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_ + "/drives/C");
        setenv("NIMBO_DRIVE_ROOT", (root_ + "/drives").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root_ + "/appdata").c_str(), 1);
        write_debug_settings(0);
        string cert, key;
        ASSERT_TRUE(nimbo::sim::make_self_signed_cert(root_ + "/tls", cert, key));
        backend_ = new nimbo::sim::web_backend(true, cert, key);
        backend_->set_document(nimbo::sim::kWebUrlDocPath, kWebDoc);
        ASSERT_EQ(backend_->start(backend_port()), backend_port());
        reder_log_sink::instance().set_host_sink(&capture_log, nullptr);
        nimbo::main_thread::SetMainThread();
        ASSERT_TRUE(ulmo_zep::http_util::http_client::instance().start());
        config_helper::instance().ReloadForTests();
        ASSERT_TRUE(drain_until([] { return config_helper::instance().IsWebConfigLoaded(); }));
    }
    // Stops the HTTP client, then runs main-thread work until Drain reports nothing handled. After
    // that it detaches the log sink, deletes the backend and removes the temp root.
    static void TearDownTestSuite() {
        ulmo_zep::http_util::http_client::instance().stop();
        while (nimbo::main_thread::Drain() > 0) {
        }
        reder_log_sink::instance().clear_host_sink();
        delete backend_;
        backend_ = nullptr;
        std::filesystem::remove_all(root_);
    }
    // The test backend (its certificate is accepted there) and the page environment.
    static void write_debug_settings(int web_mode) {
        // Writes the debug file on the simulated C drive with CRLF line ends. ServerMode stays 2
        // and WebMode is the value under test. The settings are then loaded again, so the next
        // BuildHelperUrl uses the new WebMode.
        std::ofstream(root_ + "/drives/C/vtdebug.txt")
            << "[VoiceHelper]\r\nServerMode=2\r\nWebMode=" << web_mode << "\r\n";
        nimbo::net::LoadDebugSettings();
    }

    // The web mode, backend faults and request log are reset first so nothing carries over from
    // the previous test. View id 9 is why set_view_visible and navigate details begin with "9, ".
    void SetUp() override {
        write_debug_settings(0);
        backend_->clear_faults();
        backend_->clear_requests();
        LoginSession::instance().SetTicket(kTicket);
        host_.next_view_id = 9;
        ASSERT_TRUE(browser_.init(&host_.api(), &host_.params(), nullptr));
        // The driver delivers page texts to the browser view as page messages addressed with its
        // view id.
        page_ = std::make_unique<page_driver>(
            host_, [this](const string &text) { browser_.OnPageMessage(browser_.view_id(), text); }, browser_.view_id());
        view_ = std::make_shared<ai_helper_view>();
        ASSERT_TRUE(view_->Init(&host_.api(), &host_.params(), &browser_.bridge(), &browser_));
        view_->SetGameId(77);
        view_->InitBrowserView(&browser_);
        voice_ = std::make_shared<recording_voice>();
        view_->InitVoiceServiceProxy(voice_);
        // The document has arrived: the first tick loads the page, which then announces itself.
        view_->Update();
        // Keeps this first tick's navigate calls before clear_records erases them, for the
        // document subscription test.
        initial_navigations_ = calls_to("navigate");
        // The page announces itself and its replies are collected, so every test starts with an
        // empty page queue.
        page_->send(page_driver::page_ready());
        page_->collect();
        host_.clear_records();
        clear_log();
        unit_qos_collector().clear();
    }
    // Settles first, so replies and reports still in flight are handled while the view and the
    // browser still exist.
    void TearDown() override {
        settle();
        view_->UnInit();
        view_.reset();
        browser_.uninit();
        LoginSession::instance().Clear();
    }
    // Runs main-thread work until every request and report made so far has been delivered.
    static void settle() { EXPECT_TRUE(settle_main_thread()) << "main-thread work still pending"; }

    // Calls a page service; the reply text. Broadcasts sent meanwhile are kept for broadcasts().
    page_text call(const string &cmd, const string &body) {
        // Sends with a fixed request id "r1". The text of type nimbo-reply becomes the result, and
        // anything else goes to kept_ so broadcasts() still reports it. Without a reply, a default
        // page_text is returned.
        page_->send(page_driver::service(cmd, body, "r1"));
        page_text reply;
        for (auto &t : page_->collect()) {
            if (t.type() == "nimbo-reply") reply = t;
            else kept_.push_back(std::move(t));
        }
        return reply;
    }
    // "cmd body" of each broadcast the page received since the last look.
    vector<string> broadcasts() {
        // Texts kept during call() come first, then newly collected ones, so arrival order holds.
        // Each broadcast becomes its cmd plus the raw text after the 7 characters of "body":. That
        // text includes the outer closing brace, which is why the expected strings end in }}.
        vector<page_text> texts = std::move(kept_);
        kept_.clear();
        for (auto &t : page_->collect()) texts.push_back(std::move(t));
        vector<string> out;
        for (const auto &t : texts)
            if (t.type() == "nimbo-broadcast") out.push_back(t.str("cmd") + " " + t.raw.substr(t.raw.find("\"body\":") + 7));
        return out;
    }
    // The (6052, 17) records the program's collector received.
    static vector<vector<int32_t>> page_init_reports() {
        // Keeps only records with QoS id 6052 and kind 17, returning each record's integer fields.
        // The tick test expects one such row, for example {0, 41, -1}.
        vector<vector<int32_t>> out;
        for (const auto &r : unit_qos_collector().reports())
            if (r.qos_id() == 6052 && r.kind() == 17) out.push_back(r.event_ints());
        return out;
    }
    size_t shows() const {
        size_t n = 0;
        // A bool adds as 0 or 1. Only set_view_visible calls with detail "9, 1" count; hiding
        // shows up as "9, 0".
        for (const auto &c : host_.calls()) n += c.slot == "set_view_visible" && c.detail == "9, 1";
        return n;
    }
    vector<string> calls_to(const string &slot) const {
        vector<string> out;
        for (const auto &c : host_.calls())
            if (c.slot == slot) out.push_back(c.detail);
        return out;
    }
    // The helper settings requests the backend received, as parsed bodies.
    static vector<Json::Value> set_cfg_bodies() {
        vector<Json::Value> out;
        // Each request body sent to the settings path is parsed. A body that fails to parse is
        // reported, and its empty value is still appended, keeping the indexes aligned with the
        // requests.
        for (const auto &r : backend_->requests_to(nimbo::sim::kSetCfgPath)) {
            Json::Value v;
            EXPECT_TRUE(Json::Reader().parse(r.body, v)) << r.body;
            out.push_back(v);
        }
        return out;
    }

    // Static members shared by every test of the suite, made in SetUpTestSuite and released in
    // TearDownTestSuite.
    static inline string root_;
    static inline nimbo::sim::web_backend *backend_ = nullptr;
    sim_host host_;
    guide_browser_view browser_;
    std::unique_ptr<page_driver> page_;
    std::shared_ptr<ai_helper_view> view_;
    std::shared_ptr<recording_voice> voice_;
    // Page texts that call() collected but that were not its reply, held until broadcasts() reads
    // them.
    vector<page_text> kept_;
    vector<string> initial_navigations_;
};

}  // namespace

// The resolution is set before WebInit so that WebInit's broadcasts carry it. The page then
// receives resolution, ticket and user context in that order, and the voice service receives one
// settings event.
TEST_F(AiHelperView, WebInitTellsThePageAndTheInitialStateIsFlushedOnceBothReadinessFlagsHold) {
    view_->OnGameResolutionChange(1280, 720, 1);
    // Discards whatever the resolution change sent to the page, so only WebInit's broadcasts are
    // compared.
    page_->collect();
    const page_text reply = call("Srv_InGame_WebInit", "{}");
    EXPECT_EQ(reply.num("ok"), 1);
    EXPECT_EQ(broadcasts(), (vector<string>{
                                R"(Msg_InGame_ResolutionChange {"height":720,"width":1280,"window_mode":1}})",
                                R"(Msg_InGame_NoticeLoginTicket {"ticket":"Cookie:vt_ticket=abc;zep_id=4242;lang=en"}})",
                                R"(Msg_InGame_NoticeUserContext {"account_type":"pingo","game_id":77}})",
                            }));
    EXPECT_EQ(voice_->settings_sent, vector<int>{1});
    EXPECT_TRUE(view_->web_init());

    // The voice component is not ready: no flush, no show.
    for (int i = 0; i < 5; ++i) view_->Update();
    EXPECT_FALSE(view_->state_flushed());
    EXPECT_EQ(voice_->hotkey_reports, 0);
    EXPECT_EQ(shows(), 0u);
    EXPECT_TRUE(broadcasts().empty());

    // With both flags set, the next tick flushes once. That gives one hotkey report, a second
    // settings event and the three broadcasts again. Later ticks add nothing.
    view_->OnVoiceComponentReady();
    view_->Update();
    EXPECT_TRUE(view_->state_flushed());
    EXPECT_EQ(voice_->hotkey_reports, 1);
    EXPECT_EQ(voice_->settings_sent, (vector<int>{1, 1}));
    EXPECT_EQ(broadcasts().size(), 3u);
    for (int i = 0; i < 5; ++i) view_->Update();
    EXPECT_EQ(voice_->hotkey_reports, 1);
    EXPECT_TRUE(broadcasts().empty());
    // One log line confirms that the flush ran once despite the extra ticks.
    EXPECT_EQ(log_lines("TryFlushInitialWebState, flush helper state").size(), 1u);
    EXPECT_EQ(shows(), 0u);  // the first show waits for the voice service's request
}

TEST_F(AiHelperView, ReadinessMayArriveInEitherOrder) {
    // Voice readiness comes first here. The flush still waits for WebInit and, after it, for the
    // next tick.
    view_->OnVoiceComponentReady();
    view_->Update();
    EXPECT_FALSE(view_->state_flushed());
    call("Srv_InGame_WebInit", "{}");
    EXPECT_FALSE(view_->state_flushed());  // sent on the next tick, not inside the service
    view_->Update();
    EXPECT_TRUE(view_->state_flushed());
    EXPECT_EQ(voice_->hotkey_reports, 1);
}

// Each discarded request logs which flag was missing. Once both flags hold, the show happens
// within the call, with no tick. A repeated request neither shows nor logs.
TEST_F(AiHelperView, RequestFirstShowWaitsForBothFlagsAndActsOnce) {
    view_->RequestFirstShow();
    EXPECT_EQ(log_lines("[ai_helper_view] RequestFirstShow discarded, not ready (web_init=false, voice_ready=false)").size(),
              1u);
    call("Srv_InGame_WebInit", "{}");
    view_->RequestFirstShow();
    EXPECT_EQ(log_lines("RequestFirstShow discarded, not ready (web_init=true, voice_ready=false)").size(), 1u);
    EXPECT_EQ(shows(), 0u);

    view_->OnVoiceComponentReady();
    // Clears the records so shows() counts only the show from the accepted request.
    host_.clear_records();
    view_->RequestFirstShow();
    EXPECT_TRUE(view_->shown());
    EXPECT_TRUE(view_->first_show_done());
    EXPECT_EQ(shows(), 1u);
    EXPECT_EQ(log_lines("[ai_helper_view] ShowHelperViewOnReady").size(), 1u);

    view_->RequestFirstShow();
    EXPECT_EQ(shows(), 1u);
    EXPECT_EQ(log_lines("[ai_helper_view] RequestFirstShow").size(), 3u);  // two discards and one show
}

TEST_F(AiHelperView, PageAddressFollowsConfigurationAndWebMode) {
    const string host_name = string(nimbo::net::GetWebHost()).substr(8);
    const struct {
        uint64_t game_id;
        int web_mode;
        string url;
    } cases[] = {
        {77, 0, "https://www.page.test/assistant"},
        {77, 1, "https://qa.page.test/assistant"},
        {77, 2, "https://test.page.test/assistant"},
        {78, 2, "https://cdn.test/helper?x=1"},
        {79, 0, "https://www.ab"},
        {5, 0, "https://www." + host_name + "/helper/nimbo/?game_id=5"},
        {5, 2, "https://test." + host_name + "/helper/nimbo/?game_id=5"},
        {5, 7, "https://www." + host_name + "/helper/nimbo/?game_id=5"},
        {18446744073709551615ull, 1, "https://qa." + host_name + "/helper/nimbo/?game_id=18446744073709551615"},
    };
    for (const auto &c : cases) {
        write_debug_settings(c.web_mode);
        view_->SetGameId(c.game_id);
        EXPECT_EQ(view_->BuildHelperUrl(), c.url) << c.game_id << " mode " << c.web_mode;
    }
    // Only the document hit for game 78 under mode 2, and the default for game 5 under mode 2, are
    // checked. The exact wording of each log line is part of the expectation.
    EXPECT_EQ(log_lines("BuildHelperUrl, hit remote config, game_id: 78, url: https://cdn.test/helper?x=1, hidden: true, "
                        "web_mode: 2")
                  .size(),
              1u);
    EXPECT_EQ(log_lines("BuildHelperUrl, use default url, game_id: 5, web_mode: 2").size(), 1u);
}

TEST_F(AiHelperView, TheDocumentSubscriptionLoadsThePageOnTheNextTickAndOnlyWhenItChanges) {
    // The document had arrived before the view subscribed: the first tick loaded the page.
    EXPECT_EQ(initial_navigations_, vector<string>{"9, https://www.page.test/assistant"});
    EXPECT_EQ(view_->url(), u"https://www.page.test/assistant");
    view_->Update();
    // A tick with no new document navigates nothing.
    EXPECT_TRUE(calls_to("navigate").empty());

    // A new module load, the document late: nothing is loaded until it arrives, then the next
    // tick loads the address it gives.
    backend_->set_fault(nimbo::sim::kWebUrlDocPath, {nimbo::sim::backend_fault::delay, 300});
    config_helper::instance().ReloadForTests();
    view_->SetGameId(78);
    view_->InitBrowserView(&browser_);
    host_.clear_records();
    view_->Update();
    EXPECT_TRUE(calls_to("navigate").empty());
    // Each round of drain_until runs main-thread work, which eventually includes the delayed
    // response, and also ticks the view, until a navigate appears.
    ASSERT_TRUE(drain_until([&] {
        view_->Update();
        return !calls_to("navigate").empty();
    }));
    EXPECT_EQ(calls_to("navigate"), vector<string>{"9, https://cdn.test/helper?x=1"});

    // Announced again with the same address: built again, not loaded again.
    view_->InitBrowserView(&browser_);
    clear_log();
    view_->Update();
    // The address is built again on the new announcement, but it equals the loaded one, so
    // navigate stays at one call.
    EXPECT_EQ(log_lines("BuildHelperUrl, hit remote config, game_id: 78").size(), 1u);
    EXPECT_EQ(calls_to("navigate").size(), 1u);
}

// The arguments are the helper choice and the wake-up choice, with -1 meaning not given. With (1,
// -1), only ingame_funs appears beside is_init. The URL, method code, 10 s time-out and read_body
// flag are fixed as built. Headers come in order: ticket, content type, referer.
TEST_F(AiHelperView, HelperSettingsRequestHasTheBodyAndHeadersInOrder) {
    const string web_host = nimbo::net::GetWebHost();
    auto op = ai_helper_view::BuildHelperCfgRequest(1, -1);
    ASSERT_TRUE(op);
    EXPECT_EQ(op->url(), web_host + "/api/v1/vantor.base.game.CommConfig/SetCfg");
    EXPECT_EQ(op->method(), 2);
    EXPECT_EQ(op->timeout_seconds(), 10u);
    EXPECT_TRUE(op->read_body());
    EXPECT_EQ(op->body(), R"({"appid":"kix73524","items":[{"key":"aide","value":"{\"ingame_funs\":1,\"is_init\":1}"}]})");
    EXPECT_EQ(op->headers(),
              (vector<string>{kTicket, "Content-Type:application/json;charset=utf-8", "Referer:" + web_host + "/"}));

    // An empty ticket drops the ticket header and logs a warning, but the request is still built.
    LoginSession::instance().SetTicket("");
    op = ai_helper_view::BuildHelperCfgRequest(-1, 0);
    ASSERT_TRUE(op);
    EXPECT_EQ(op->headers(), (vector<string>{"Content-Type:application/json;charset=utf-8", "Referer:" + web_host + "/"}));
    EXPECT_EQ(log_lines("SetHelperCfg, no login ticket yet, request will likely fail").size(), 1u);

    // Inner object: is_init always; the helper choice wins over the wake-up choice; neither given.
    EXPECT_EQ(ai_helper_view::BuildHelperCfgBody(0, 1),
              R"({"appid":"kix73524","items":[{"key":"aide","value":"{\"ingame_funs\":0,\"is_init\":1}"}]})");
    // With neither choice given, the inner object holds only is_init.
    EXPECT_EQ(ai_helper_view::BuildHelperCfgBody(-1, -1),
              R"({"appid":"kix73524","items":[{"key":"aide","value":"{\"is_init\":1}"}]})");
}

// The page's choice is answered at once with is_allow echoed back. The settings request runs
// asynchronously, so the test waits for the response log line before reading what the backend got.
// The wake-up choice travels as real_time_voice, with no ingame_funs.
TEST_F(AiHelperView, AllowVoiceWakeupSavesTheChoiceOnTheBackend) {
    const page_text reply = call("Srv_InGame_ReqAllowVoiceWakeup", R"({"is_allow":0})");
    EXPECT_EQ(reply.num("ok"), 1);
    EXPECT_EQ(reply.json["body"]["is_allow"].asInt(), 0);
    ASSERT_TRUE(drain_until([] { return !log_lines("OnSetHelperCfgRes, rsp_data:").empty(); }));
    const auto bodies = set_cfg_bodies();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0]["appid"].asString(), "kix73524");
    Json::Value inner;
    ASSERT_TRUE(Json::Reader().parse(bodies[0]["items"][0]["value"].asString(), inner));
    EXPECT_EQ(inner["is_init"].asInt(), 1);
    ASSERT_TRUE(inner.isMember("real_time_voice"));
    EXPECT_EQ(inner["real_time_voice"].asInt(), 0);
    EXPECT_FALSE(inner.isMember("ingame_funs"));
    const auto req = backend_->requests_to(nimbo::sim::kSetCfgPath).at(0);
    // Header names arrive lower-cased. The "Cookie:" prefix of the ticket line is the header name,
    // so only the text after it is the value.
    EXPECT_EQ(req.headers.at("cookie"), "vt_ticket=abc;zep_id=4242;lang=en");
    EXPECT_EQ(req.headers.at("content-type"), "application/json;charset=utf-8");
    // The backend stored the aide key for account "4242", the zep_id of kTicket.
    EXPECT_EQ(backend_->account_settings("4242").count("aide"), 1u);
    EXPECT_TRUE(view_->web_init() == false && !view_->closed());  // nothing else changed
}

TEST_F(AiHelperView, BackendFailuresAreOnlyLogged) {
    // A 503 from the settings path is only logged. The log line gives status 0, the full URL and
    // the HTTP code.
    backend_->set_fault(nimbo::sim::kSetCfgPath, {nimbo::sim::backend_fault::http_error, 503});
    call("Srv_InGame_ReqAllowVoiceWakeup", R"({"is_allow":1})");
    ASSERT_TRUE(drain_until([] { return !log_lines("[helper_setting] OnSetHelperCfgRes, failed").empty(); }));
    const string line = log_lines("[helper_setting] OnSetHelperCfgRes, failed").at(0);
    EXPECT_NE(line.find("status: 0, url: " + nimbo::net::GetWebHost() + "/api/v1/vantor.base.game.CommConfig/SetCfg, "
                        "http_code: 503"),
              string::npos)
        << line;
    settle();
    // After settling, the backend still holds a single request, so the failure was not retried.
    EXPECT_EQ(backend_->requests_to(nimbo::sim::kSetCfgPath).size(), 1u);  // no retry
}

// Within the single refusing call, view 9 is hidden and navigated to about:blank, the view's url
// is cleared, and UnInit runs. The settings request carrying ingame_funs 0 completes afterwards on
// the main thread.
TEST_F(AiHelperView, RefusingTheHelperHidesBlanksAndLetsGoOfTheBrowser) {
    call("Srv_InGame_WebInit", "{}");
    view_->OnVoiceComponentReady();
    view_->RequestFirstShow();
    ASSERT_TRUE(view_->shown());
    host_.clear_records();

    const page_text reply = call("Srv_InGame_ReqAllowUseHelper", R"({"is_allow":0})");
    EXPECT_EQ(reply.num("ok"), 1);
    EXPECT_EQ(calls_to("set_view_visible"), vector<string>{"9, 0"});
    EXPECT_EQ(calls_to("navigate"), vector<string>{"9, about:blank"});
    EXPECT_FALSE(view_->shown());
    EXPECT_TRUE(view_->url().empty());
    EXPECT_EQ(log_lines("[ai_helper_view] UnInit").size(), 1u);
    ASSERT_TRUE(drain_until([] { return !log_lines("OnSetHelperCfgRes, rsp_data:").empty(); }));
    const auto bodies = set_cfg_bodies();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0]["items"][0]["value"].asString(), R"({"ingame_funs":0,"is_init":1})");

    // The browser view is no longer touched: a new document, ticks, a resize.
    host_.clear_records();
    config_helper::instance().ReloadForTests();
    ASSERT_TRUE(drain_until([] { return config_helper::instance().IsWebConfigLoaded(); }));
    for (int i = 0; i < 3; ++i) view_->Update();
    view_->OnGameResolutionChange(800, 600, 0);
    EXPECT_TRUE(calls_to("navigate").empty());
    EXPECT_TRUE(calls_to("set_view_rect").empty());
    EXPECT_TRUE(calls_to("set_view_visible").empty());

    // Allowing sends ingame_funs 1 and changes nothing on the view.
    backend_->clear_requests();
    call("Srv_InGame_ReqAllowUseHelper", R"({"is_allow":1})");
    ASSERT_TRUE(drain_until([] { return backend_->requests_to(nimbo::sim::kSetCfgPath).size() == 1; }));
    EXPECT_EQ(set_cfg_bodies()[0]["items"][0]["value"].asString(), R"({"ingame_funs":1,"is_init":1})");
}

TEST_F(AiHelperView, CloseVoiceHelperExitsTheOverlayOnce) {
    // The first close posts one nimbo-closed host message for view 9, calls exit_overlay once, and
    // marks the view closed.
    call("Srv_InGame_CloseVoiceHelper", "{}");
    EXPECT_EQ(host_.host_messages(), vector<string>{R"({"type":"nimbo-closed","view_id":9})"});
    EXPECT_EQ(host_.count("exit_overlay"), 1u);
    EXPECT_EQ(log_lines("[ai_helper_view] exit_overlay requested").size(), 1u);
    EXPECT_TRUE(view_->closed());

    // A second close still answers ok, but it only logs; no second message or exit_overlay call
    // follows.
    const page_text second = call("Srv_InGame_CloseVoiceHelper", "{}");
    EXPECT_EQ(second.num("ok"), 1);
    EXPECT_EQ(host_.host_messages().size(), 1u);
    EXPECT_EQ(host_.count("exit_overlay"), 1u);
    EXPECT_EQ(log_lines("[ai_helper_view] RequestExitOverlay, already closed, ignore").size(), 1u);
}

TEST_F(AiHelperView, AnOldHostWithoutExitOverlayIsToldAndWarned) {
    // old_host is built from the offset of exit_overlay in VTOM_HostApi. The test expects no
    // exit_overlay call on it, the nimbo-closed message still sent with this browser's view id,
    // and a warning in the log.
    sim_host old_host(offsetof(VTOM_HostApi, exit_overlay));
    auto view = std::make_shared<ai_helper_view>();
    guide_browser_view browser;
    ASSERT_TRUE(browser.init(&old_host.api(), &old_host.params(), nullptr));
    ASSERT_TRUE(view->Init(&old_host.api(), &old_host.params(), &browser.bridge(), &browser));
    view->InitBrowserView(&browser);
    view->RequestExitOverlay();
    ASSERT_FALSE(old_host.host_messages().empty());
    EXPECT_EQ(old_host.host_messages().back(), R"({"type":"nimbo-closed","view_id":)" + std::to_string(browser.view_id()) + "}");
    EXPECT_EQ(old_host.count("exit_overlay"), 0u);
    EXPECT_EQ(log_lines("[ai_helper_view] exit_overlay unavailable (old host)").size(), 1u);
    view->UnInit();
    browser.uninit();
}

// Init is refused when the page channel, the browser view or the host table is null. All three
// refusals log the same line, so three are counted.
TEST_F(AiHelperView, InitRefusesMissingCollaborators) {
    auto view = std::make_shared<ai_helper_view>();
    EXPECT_FALSE(view->Init(&host_.api(), &host_.params(), nullptr, &browser_));
    EXPECT_FALSE(view->Init(&host_.api(), &host_.params(), &browser_.bridge(), nullptr));
    EXPECT_FALSE(view->Init(nullptr, &host_.params(), &browser_.bridge(), &browser_));
    EXPECT_EQ(log_lines("[ai_helper_view] Init, platform or page channel is nullptr").size(), 3u);
    // Without a browser view and a voice service every path is skipped with its log line.
    view->InitBrowserView(nullptr);
    view->InitZEPIPC(nullptr);
    EXPECT_EQ(log_lines("InitBrowserView, browser_view is nullptr").size(), 1u);
    EXPECT_EQ(log_lines("InitZEPIPC, fail, because zep_ipc is null").size(), 1u);
    view->OnVoiceComponentReady();
    // The uninitialised view takes these calls without acting. RequestFirstShow does not show even
    // though voice readiness was signalled.
    view->Update();
    view->RequestFirstShow();
    EXPECT_FALSE(view->shown());
    view->RequestExitOverlay();  // no host table kept: nothing to tell
    EXPECT_TRUE(view->closed());
}

// tick_count counts Update calls: SetUp's one plus these 40 make 41, the tick WebInit runs at and
// the report's second value. The next loop stops at kQosReportTick - 1 ticks with no report. The
// following Update sends one report, and 100 more ticks send none.
TEST_F(AiHelperView, ReportsPageInitialisationAtTick24000Exactly) {
    for (int i = 0; i < 40; ++i) view_->Update();
    ASSERT_EQ(view_->tick_count(), 41u);
    call("Srv_InGame_WebInit", "{}");  // at tick 41
    for (uint32_t i = view_->tick_count(); i < ai_helper_view::kQosReportTick - 1; ++i) view_->Update();
    settle();
    EXPECT_TRUE(page_init_reports().empty());
    view_->Update();
    ASSERT_TRUE(drain_until([] { return !page_init_reports().empty(); }));
    for (int i = 0; i < 100; ++i) view_->Update();
    settle();
    EXPECT_EQ(page_init_reports(), (vector<vector<int32_t>>{{0, 41, -1}}));

    // A page that never initialised reports 3.
    unit_qos_collector().clear();
    // A view that never received WebInit reaches the report tick after exactly kQosReportTick
    // updates. Its row starts with 3 and carries tick 0.
    auto idle = std::make_shared<ai_helper_view>();
    ASSERT_TRUE(idle->Init(&host_.api(), &host_.params(), &browser_.bridge(), &browser_));
    for (uint32_t i = 0; i < ai_helper_view::kQosReportTick; ++i) idle->Update();
    ASSERT_TRUE(drain_until([] { return !page_init_reports().empty(); }));
    EXPECT_EQ(page_init_reports(), (vector<vector<int32_t>>{{3, 0, -1}}));
}

TEST_F(AiHelperView, ResolutionGameIdAndSettingNotifications) {
    host_.clear_records();
    // A zero width or a negative height makes the change ignored: no broadcast and no rect call.
    view_->OnGameResolutionChange(0, 600, 1);
    view_->OnGameResolutionChange(800, -1, 1);
    EXPECT_TRUE(broadcasts().empty());
    EXPECT_TRUE(calls_to("set_view_rect").empty());

    view_->OnGameResolutionChange(1600, 900, 2);
    EXPECT_EQ(broadcasts(), vector<string>{R"(Msg_InGame_ResolutionChange {"height":900,"width":1600,"window_mode":2}})"});
    EXPECT_EQ(calls_to("set_view_rect").size(), 1u);
    // Each valid change broadcasts and resizes. Its log line gives old size and mode -> new, for
    // example 1600x900 mode:2 -> 1024x768 mode:0.
    view_->OnGameResolutionChange(1024, 768, 0);
    EXPECT_EQ(broadcasts().size(), 1u);
    const auto lines = log_lines("[ai_helper_view] OnGameResolutionChange, ");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("OnGameResolutionChange, 1600x900 mode:2 -> 1024x768 mode:0"), string::npos) << lines[1];

    // The game id reaches the page only once the page has initialised, and only when it changes.
    view_->SetGameId(88);
    EXPECT_TRUE(broadcasts().empty());
    call("Srv_InGame_WebInit", "{}");
    broadcasts();
    // Account type 1 is sent as "chatly", where SetUp's default gave "pingo". Repeating
    // SetGameId(89) sends nothing.
    view_->SetAccountType(1);
    view_->SetGameId(89);
    EXPECT_EQ(broadcasts(), vector<string>{R"(Msg_InGame_NoticeUserContext {"account_type":"chatly","game_id":89}})"});
    view_->SetGameId(89);
    EXPECT_TRUE(broadcasts().empty());

    // The page's setting broadcast asks the voice service for the helper settings.
    voice_->settings_sent.clear();
    voice_->mic_state = -1;
    page_->send(page_driver::broadcast("Msg_InGame_SettingChanged", "{}"));
    EXPECT_EQ(voice_->settings_sent, vector<int>{-1});
    EXPECT_EQ(log_lines("[ai_helper_view] OnSettingChanged").size(), 1u);

    // Without a voice service the helper settings are skipped with a log line.
    view_->InitVoiceServiceProxy(nullptr);
    page_->send(page_driver::broadcast("Msg_InGame_SettingChanged", "{}"));
    EXPECT_EQ(log_lines("NotifyHelperSetting skipped, voice_service_proxy_ is null").size(), 1u);
}

TEST_F(AiHelperView, MalformedRequestsTakeTheDefaultsAndAnswerWithTheFullBody) {
    // Fields that are missing or of the wrong kind keep the default 0; numbers read as numbers do.
    const struct {
        const char *body;
        const char *reply_body;
    } cases[] = {
        {"{}", R"({"is_allow":0})"},          {"[]", R"({"is_allow":0})"},
        {"null", R"({"is_allow":0})"},        {R"({"is_allow":{}})", R"({"is_allow":0})"},
        {R"({"is_allow":[1]})", R"({"is_allow":0})"}, {R"({"is_allow":"1"})", R"({"is_allow":1})"},
        {R"({"is_allow":1.5})", R"({"is_allow":1})"}, {"{\"is_allow\":", R"({"is_allow":0})"},
    };
    // Both services parse the same way. The reply text after "body":, including the outer brace,
    // must equal the expected object exactly.
    for (const auto &c : cases) {
        for (const char *cmd : {"Srv_InGame_ReqAllowVoiceWakeup", "Srv_InGame_ReqAllowUseHelper"}) {
            const page_text reply = call(cmd, c.body);
            EXPECT_EQ(reply.num("ok"), 1) << cmd << " " << c.body;
            EXPECT_EQ(reply.raw.substr(reply.raw.find("\"body\":") + 7), string(c.reply_body) + "}") << cmd << " " << c.body;
        }
    }
    // Broken JSON given to WebInit still gets ok, with an empty body object.
    const page_text init = call("Srv_InGame_WebInit", R"({"junk":[1,2)");
    EXPECT_EQ(init.num("ok"), 1);
    EXPECT_EQ(init.raw.substr(init.raw.find("\"body\":")), R"("body":{}})");
    // Settling lets the settings requests started by these calls finish before TearDown.
    settle();
}

// After UnInit and release, the browser view still delivers the page's call, but the service
// answers ok 0 and exit_overlay is not called. The new view at the end exists only so TearDown has
// something to UnInit.
TEST_F(AiHelperView, ServicesOfAViewThatIsGoneFail) {
    view_->UnInit();
    view_.reset();
    const page_text reply = call("Srv_InGame_CloseVoiceHelper", "{}");
    EXPECT_EQ(reply.num("ok"), 0);
    EXPECT_EQ(host_.count("exit_overlay"), 0u);
    // The voice service's back reference is empty too.
    EXPECT_TRUE(voice_->view.expired());
    view_ = std::make_shared<ai_helper_view>();  // for TearDown
}
