// The configuration helper against the web backend stand-in (HTTPS on the build's backend port):
// remote documents and subscriptions, local saves, and the cloud fetch, merge and writes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "backend_port.h"
#include "build_config.h"
#include "config/config_helper.h"
#include "net/web_host.h"
#include "base/main_thread_queue.h"
#include "main_thread_wait.h"
#include "base/reder_log_sink.h"
#include "net/http_client.h"
#include "platform/known_folders.h"
#include "web_backend.h"

using namespace std::chrono_literals;
using nimbo::sim::backend_fault;

namespace {

std::mutex g_log_mu;
std::vector<std::string> g_log;  // guarded by g_log_mu

void capture_log(void *, uint32_t, const char *body) {
    std::lock_guard<std::mutex> lk(g_log_mu);
    g_log.emplace_back(body);
}

bool logged(const std::string &text) {
    reder_log_sink::instance().flush();  // lines reach the sink from the log writer thread
    std::lock_guard<std::mutex> lk(g_log_mu);
    for (const auto &l : g_log)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

Json::Value J(const std::string &text) {
    Json::Value v;
    Json::Reader r;
    EXPECT_TRUE(r.parse(text, v)) << text;
    return v;
}

// Fetch records (kind 57) as [source, result].
std::mutex g_reports_mu;
std::vector<std::pair<int, int>> g_reports;  // guarded by g_reports_mu

void record_fetch(int source, int result, uint64_t) {
    std::lock_guard<std::mutex> lk(g_reports_mu);
    g_reports.emplace_back(source, result);
}
std::vector<std::pair<int, int>> fetch_reports() {
    std::lock_guard<std::mutex> lk(g_reports_mu);
    return g_reports;
}
void clear_reports() {
    std::lock_guard<std::mutex> lk(g_reports_mu);
    g_reports.clear();
}

const char *kUiDoc = R"({"voice_helper":{"click_voice_helper":{"mic_fault":"F","mic_enabled":"E"},
  "switch":[{"id":1,"setting":"wake","state":1}],"exception":{"net_error":"Network trouble"}}})";
const char *kWebDoc = R"({"77":{"url":"https://page.test/77","hidden":true},"78":{"url":""},"79":{"url":"u79"}})";

class ConfigBackendTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        root_ = ::testing::TempDir() + "/nimbo_config_" + std::to_string(::getpid());
        std::filesystem::remove_all(root_);
        setenv("NIMBO_DRIVE_ROOT", (root_ + "/drives").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root_ + "/appdata").c_str(), 1);
        std::filesystem::create_directories(root_ + "/drives/C");
        std::ofstream(root_ + "/drives/C/vtdebug.txt") << "[VoiceHelper]\r\nServerMode=2\r\n";
        nimbo::net::LoadDebugSettings();
        std::string cert, key;
        ASSERT_TRUE(nimbo::sim::make_self_signed_cert(root_ + "/tls", cert, key));
        backend_ = new nimbo::sim::web_backend(true, cert, key);
        ASSERT_EQ(backend_->start(backend_port()), backend_port());
        reder_log_sink::instance().set_host_sink(&capture_log, nullptr);
        config_helper::SetFetchReportSink(&record_fetch);
        nimbo::main_thread::SetMainThread();
        ASSERT_TRUE(ulmo_zep::http_util::http_client::instance().start());
    }
    static void TearDownTestSuite() {
        ulmo_zep::http_util::http_client::instance().stop();
        while (nimbo::main_thread::Drain() > 0) {
        }
        reder_log_sink::instance().clear_host_sink();
        config_helper::SetFetchReportSink(nullptr);
        delete backend_;
        backend_ = nullptr;
    }

    void SetUp() override {
        backend_->clear_faults();
        backend_->set_document(nimbo::sim::kVoiceHelperDocPath, kUiDoc);
        backend_->set_document(nimbo::sim::kWebUrlDocPath, kWebDoc);
        ticket_ = "Cookie:sid=abc;zep_id=12345;lang=en";
        config_helper::instance().SetTicketSource([this] {
            std::lock_guard<std::mutex> lk(ticket_mu_);
            return ticket_;
        });
        Reload();
    }
    void TearDown() override { settle(); }

    // A new module load: both documents fetched again, local file read again.
    void Reload() {
        settle();
        config_helper::instance().ReloadForTests();
        ASSERT_TRUE(wait_for([] {
            return config_helper::instance().IsUiConfigLoaded() || logged("ParseAndStoreConfig, failed, tag: UIConfig");
        }));
        settle();
        backend_->clear_requests();
        clear_reports();
        reder_log_sink::instance().flush();
        std::lock_guard<std::mutex> lk(g_log_mu);
        g_log.clear();
    }

    template <class F>
    static bool wait_for(F pred, std::chrono::milliseconds limit = 10s) {
        return drain_until(pred, limit);
    }
    // Runs main-thread work until every request made so far has been delivered.
    static void settle() { EXPECT_TRUE(settle_main_thread()) << "main-thread work still pending"; }
    void set_ticket(const std::string &t) {
        std::lock_guard<std::mutex> lk(ticket_mu_);
        ticket_ = t;
    }
    // The settings file once every save made so far has reached the disk.
    static std::string file_text() {
        config_helper::instance().FlushLocalSaves();
        std::string text;
        nimbo::platform::read_file(config_helper::LocalConfigPath(), config_helper::kLocalConfigMaxBytes, text);
        return text;
    }
    // SetCfg bodies that reached the stand-in, as key -> value text.
    static std::vector<std::map<std::string, std::string>> set_cfg_items() {
        std::vector<std::map<std::string, std::string>> out;
        for (const auto &r : backend_->requests_to(nimbo::sim::kSetCfgPath)) {
            std::map<std::string, std::string> m;
            const Json::Value body = J(r.body);
            for (const auto &item : body["items"]) m[item["key"].asString()] = item["value"].asString();
            out.push_back(m);
        }
        return out;
    }

    static inline std::string root_;
    static inline nimbo::sim::web_backend *backend_ = nullptr;
    std::mutex ticket_mu_;
    std::string ticket_;  // guarded by ticket_mu_
};

}  // namespace

TEST_F(ConfigBackendTest, RemoteDocumentsAnswerTheGetters) {
    auto &c = config_helper::instance();
    ASSERT_TRUE(wait_for([&] { return c.IsWebConfigLoaded(); }));
    EXPECT_EQ(config_helper::CompactJson(c.GetClickVoiceHelperConfig()), R"({"mic_enabled":"E","mic_fault":"F"})");
    EXPECT_EQ(config_helper::CompactJson(c.GetSwitchConfig()), R"([{"id":1,"setting":"wake","state":1}])");
    std::string text = "unchanged";
    EXPECT_TRUE(c.GetExceptionText("net_error", text));
    EXPECT_EQ(text, "Network trouble");
    text = "unchanged";
    EXPECT_FALSE(c.GetExceptionText("other", text));
    EXPECT_EQ(text, "unchanged");

    struct row {
        uint64_t game;
        bool ok;
        const char *url;
        bool hidden;
        const char *log;
    } rows[] = {
        {77, true, "https://page.test/77", true, "GetWebConfigByGameId hit, game_id: 77"},
        {79, true, "u79", false, "GetWebConfigByGameId hit, game_id: 79"},
        {78, false, "", false, "GetWebConfigByGameId, no valid 'url' node, game_id: 78"},
        {80, false, "", false, "GetWebConfigByGameId miss, game_id: 80"},
    };
    for (const auto &r : rows) {
        std::string url;
        bool hidden = false;
        EXPECT_EQ(c.GetWebConfigByGameId(r.game, url, hidden), r.ok) << r.game;
        if (r.ok) {
            EXPECT_EQ(url, r.url);
            EXPECT_EQ(hidden, r.hidden);
        }
        EXPECT_TRUE(logged(r.log)) << r.log;
    }
    // Subscribing after arrival calls back at once, on the caller's thread.
    int calls = 0;
    const uint64_t id = c.Subscribe(config_helper::kWebTag, [&] { ++calls; });
    EXPECT_GT(id, 0u);
    EXPECT_EQ(calls, 1);
    c.Unsubscribe(id);
    EXPECT_EQ(c.Subscribe(config_helper::kWebTag, nullptr), 0u);
}

TEST_F(ConfigBackendTest, FailedDocumentsReportAndStillNotify) {
    backend_->set_fault(nimbo::sim::kWebUrlDocPath, {backend_fault::http_error, 404});
    backend_->set_fault(nimbo::sim::kVoiceHelperDocPath, {backend_fault::not_json, 0});
    settle();
    auto &c = config_helper::instance();
    c.ReloadForTests();
    // Subscribed before arrival: called once when the (failed) document arrives.
    int web_calls = 0, ui_calls = 0;
    c.Subscribe(config_helper::kWebTag, [&] { ++web_calls; });
    c.Subscribe(config_helper::kUiTag, [&] { ++ui_calls; });
    EXPECT_EQ(web_calls + ui_calls, 0);
    ASSERT_TRUE(wait_for([&] { return web_calls == 1 && ui_calls == 1; }));
    EXPECT_FALSE(c.IsWebConfigLoaded());
    EXPECT_FALSE(c.IsUiConfigLoaded());
    EXPECT_TRUE(logged("ParseAndStoreConfig, failed, tag: WebUrlConfig, status: 0, http_code: 404"));
    EXPECT_TRUE(logged("ParseAndStoreConfig, parse failed, tag: UIConfig"));
    const auto reports = fetch_reports();
    EXPECT_NE(std::find(reports.begin(), reports.end(), std::make_pair(1, 1)), reports.end());
    EXPECT_NE(std::find(reports.begin(), reports.end(), std::make_pair(2, 2)), reports.end());
    std::string url;
    bool hidden = true;
    EXPECT_FALSE(c.GetWebConfigByGameId(77, url, hidden));
    EXPECT_TRUE(c.GetClickVoiceHelperConfig().isNull());
    EXPECT_TRUE(logged("GetClickVoiceHelperConfig miss, ui_config not loaded"));
}

// JSON text nested `depth` levels deep: [[[...]]] with a 1 inside.
std::string nested_text(int depth) { return std::string(depth, '[') + "1" + std::string(depth, ']'); }

// Documents nested far past the JSON reader's limit take the documents' own failure path: each is
// reported as a parse failure, its subscribers hear of it, and the other document is unaffected.
TEST_F(ConfigBackendTest, DeeplyNestedDocumentsAreParseFailuresThatStillNotify) {
    const struct {
        const char *ui_doc;
        const char *web_doc;
        bool ui_loaded, web_loaded;
    } rows[] = {
        {nullptr, nullptr, false, false},  // both nested 5,000 deep
        {nullptr, kWebDoc, false, true},
        {kUiDoc, nullptr, true, false},
    };
    const std::string deep = "{\"voice_helper\":" + nested_text(5000) + "}";
    for (const auto &r : rows) {
        backend_->set_document(nimbo::sim::kVoiceHelperDocPath, r.ui_doc ? r.ui_doc : deep);
        backend_->set_document(nimbo::sim::kWebUrlDocPath, r.web_doc ? r.web_doc : nested_text(5000));
        settle();
        clear_reports();
        auto &c = config_helper::instance();
        c.ReloadForTests();
        int web_calls = 0, ui_calls = 0;
        c.Subscribe(config_helper::kWebTag, [&] { ++web_calls; });
        c.Subscribe(config_helper::kUiTag, [&] { ++ui_calls; });
        ASSERT_TRUE(wait_for([&] { return web_calls == 1 && ui_calls == 1; })) << r.ui_loaded << r.web_loaded;
        EXPECT_EQ(c.IsUiConfigLoaded(), r.ui_loaded);
        EXPECT_EQ(c.IsWebConfigLoaded(), r.web_loaded);
        auto reports = fetch_reports();
        std::sort(reports.begin(), reports.end());
        EXPECT_EQ(reports, (std::vector<std::pair<int, int>>{{1, r.web_loaded ? 0 : 2}, {2, r.ui_loaded ? 0 : 2}}));
        EXPECT_EQ(logged("ParseAndStoreConfig, parse failed, tag: UIConfig"), !r.ui_loaded);
        EXPECT_EQ(logged("ParseAndStoreConfig, parse failed, tag: WebUrlConfig"), !r.web_loaded);
        std::lock_guard<std::mutex> lk(g_log_mu);
        g_log.clear();
    }
}

// A cloud answer nested too deep, or a setting whose value is JSON text nested too deep: the
// answer is a parse failure (reported, subscribers notified, retry allowed); the value is unusable
// like any other bad value, so the merge finishes, saves and sends the local value back.
TEST_F(ConfigBackendTest, DeeplyNestedCloudAnswersAndValuesTakeTheirFailurePaths) {
    auto &c = config_helper::instance();
    int notified = 0;
    c.Subscribe(config_helper::kUserTag, [&] { ++notified; });
    c.UpdateLocalConfig(J(R"({"vol":42})"));
    settle();
    backend_->clear_requests();

    // The whole answer: the stored value itself nests 5,000 deep.
    Json::Value deep_value(1);
    for (int i = 0; i < 5000; ++i) {
        Json::Value outer(Json::arrayValue);
        outer.append(std::move(deep_value));
        deep_value = std::move(outer);
    }
    backend_->set_account_setting("12345", "vol", deep_value);
    clear_reports();
    c.FetchCloudUserConfig();
    ASSERT_TRUE(wait_for([&] { return notified == 1; }));
    EXPECT_EQ(fetch_reports(), (std::vector<std::pair<int, int>>{{3, 2}}));
    EXPECT_TRUE(logged("OnGetCloudUserConfigRsp, parse json failed"));
    EXPECT_EQ(c.GetLocalConfig()["vol"].asInt(), 42);

    // The value as JSON text nested 5,000 deep, beside a usable one.
    backend_->set_account_setting("12345", "vol", "{\"value\":" + nested_text(5000) + "}");
    backend_->set_account_setting("12345", "hotkey", "{\"value\":\"CTRL+J\"}");
    clear_reports();
    c.FetchCloudUserConfig();  // the failure allowed another fetch
    ASSERT_TRUE(wait_for([&] { return notified == 2; }));
    EXPECT_EQ(fetch_reports(), (std::vector<std::pair<int, int>>{{3, 0}}));
    EXPECT_EQ(c.GetLocalConfig()["vol"].asInt(), 42);
    EXPECT_EQ(c.GetLocalConfig()["hotkey"].asString(), "CTRL+J");
    EXPECT_NE(file_text().find("\"hotkey\" : \"CTRL+J\""), std::string::npos);
    ASSERT_TRUE(wait_for([] { return !backend_->requests_to(nimbo::sim::kSetCfgPath).empty(); }));
    settle();
    const auto sent = set_cfg_items();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].count("vol"), 1u);
    EXPECT_EQ(sent[0].at("vol"), "{\"value\":42}");
    EXPECT_EQ(sent[0].count("hotkey"), 0u);
}

// The login ticket becomes a header line. One that holds a line break never reaches the wire:
// the request fails before anything is sent, with an error in the log.
TEST_F(ConfigBackendTest, TicketWithALineBreakIsNeverSent) {
    const char *tickets[] = {
        "Cookie:vt_ticket=x\r\nX-Injected: yes",
        "Cookie:vt_ticket=x\nX-Injected: yes",
        "Cookie:vt_ticket=x\rX-Injected: yes",
    };
    auto &c = config_helper::instance();
    for (const char *t : tickets) {
        set_ticket(t);
        backend_->clear_requests();
        c.UpdateLocalConfig(J(R"({"vol":12})"));
        c.UpdateLocalConfig(J(R"({"vol":13})"));
        settle();
        EXPECT_TRUE(backend_->requests_to(nimbo::sim::kSetCfgPath).empty()) << t;
        for (const auto &r : backend_->requests()) EXPECT_EQ(r.headers.count("x-injected"), 0u) << t;
        EXPECT_TRUE(logged("[http_client] request refused, header line 1 holds CR, LF or NUL")) << t;
        EXPECT_TRUE(logged("OnSetCloudUserConfigRsp, failed")) << t;
    }
    // A clean ticket goes out again.
    set_ticket("Cookie:sid=abc;zep_id=12345;lang=en");
    backend_->clear_requests();
    c.UpdateLocalConfig(J(R"({"vol":14})"));
    ASSERT_TRUE(wait_for([] { return !backend_->requests_to(nimbo::sim::kSetCfgPath).empty(); }));
    EXPECT_EQ(backend_->requests_to(nimbo::sim::kSetCfgPath)[0].headers.at("cookie"), "sid=abc;zep_id=12345;lang=en");
}

// SetCfg items go in the order the JSON library walks the patch's members, whatever the order
// of the settings' definitions.
TEST_F(ConfigBackendTest, SetCfgItemsFollowThePatchMemberOrder) {
    auto &c = config_helper::instance();
    c.UpdateLocalConfig(J(R"({"vox_wakeup_verified":true,"vol":7,"switch":[],"mic_enabled":false,"hotkey":"ALT+W"})"));
    ASSERT_TRUE(wait_for([] { return !backend_->requests_to(nimbo::sim::kSetCfgPath).empty(); }));
    const Json::Value body = J(backend_->requests_to(nimbo::sim::kSetCfgPath)[0].body);
    std::vector<std::string> keys;
    for (const auto &item : body["items"]) keys.push_back(item["key"].asString());
    EXPECT_EQ(keys, (std::vector<std::string>{"hotkey", "mic_enabled", "vol", "vox_wakeup_verified"}));
    EXPECT_EQ(J(backend_->requests_to(nimbo::sim::kSetCfgPath)[0].body)["items"][2]["value"].asString(), "{\"value\":7}");
}

TEST_F(ConfigBackendTest, PatchStoresKnownKeysAndSendsSyncedOnesOnly) {
    auto &c = config_helper::instance();
    c.UpdateLocalConfig(J(R"({"mic_enabled":false,"switch":[],"foo":1})"));
    const Json::Value local = c.GetLocalConfig();
    EXPECT_FALSE(local["mic_enabled"].asBool());
    EXPECT_TRUE(local["switch"].isArray());
    EXPECT_FALSE(local.isMember("foo"));
    const std::string text = file_text();
    EXPECT_NE(text.find("\"mic_enabled\" : false,\r\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("foo"), std::string::npos);
    for (size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\n') {
            ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << "bare LF at " << i;
        }
    EXPECT_TRUE(config_helper::ParseLocalConfigText(text) == local);
    ASSERT_TRUE(wait_for([] { return !backend_->requests_to(nimbo::sim::kSetCfgPath).empty(); }));
    const auto sent = set_cfg_items();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], (std::map<std::string, std::string>{{"mic_enabled", "{\"value\":false}"}}));
    const auto req = backend_->requests_to(nimbo::sim::kSetCfgPath)[0];
    EXPECT_EQ(req.headers.at("cookie"), "sid=abc;zep_id=12345;lang=en");
    EXPECT_EQ(req.headers.at("content-type"), "application/json;charset=utf-8");
    EXPECT_EQ(J(req.body)["head"]["zep_id"].asUInt64(), 12345u);
    EXPECT_EQ(J(req.body)["appid"].asString(), "reder1500");
    // Not an object: ignored.
    c.UpdateLocalConfig(Json::Value(5));
    EXPECT_TRUE(logged("UpdateLocalConfig, patch is not an object, ignore"));
}

TEST_F(ConfigBackendTest, CloudMergeTakesCloudValuesAndBackfillsTheRest) {
    // vol as wrapped JSON text, mic_enabled plain, hotkey missing, vol_enabled invalid.
    backend_->set_account_setting("12345", "vol", "{\"value\":80}");
    backend_->set_account_setting("12345", "mic_enabled", false);
    backend_->set_account_setting("12345", "vol_enabled", "{\"value\":\"maybe\"}");
    auto &c = config_helper::instance();
    int notified = 0;
    c.Subscribe(config_helper::kUserTag, [&] { ++notified; });
    c.FetchCloudUserConfig();
    ASSERT_TRUE(wait_for([&] { return notified == 1; }));
    const auto get = backend_->requests_to(nimbo::sim::kBtGetCfgPath);
    ASSERT_EQ(get.size(), 1u);
    EXPECT_EQ(get[0].body,
              R"({"head":{"zep_id":12345},"items":[{"appid":"reder1500","keys":["voice_first_use","mic_enabled","vol","vol_enabled","hotkey","vox_wakeup_verified"]}]})");
    const Json::Value local = c.GetLocalConfig();
    EXPECT_EQ(local["vol"].asInt(), 80);
    EXPECT_FALSE(local["mic_enabled"].asBool());
    ASSERT_TRUE(wait_for([] { return !backend_->requests_to(nimbo::sim::kSetCfgPath).empty(); }));
    const auto sent = set_cfg_items();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], (std::map<std::string, std::string>{{"hotkey", "{\"value\":\"ALT+SHIFT+X\"}"},
                                                            {"voice_first_use", "{\"value\":true}"},
                                                            {"vol_enabled", "{\"value\":true}"},
                                                            {"vox_wakeup_verified", "{\"value\":false}"}}));
    EXPECT_TRUE(logged("OnGetCloudUserConfigRsp done, backfill keys: 4"));
    EXPECT_NE(file_text().find("\"vol\" : 80"), std::string::npos);
    const auto reports = fetch_reports();
    EXPECT_NE(std::find(reports.begin(), reports.end(), std::make_pair(3, 0)), reports.end());
    // Succeeded: later tickets do not fetch again.
    backend_->clear_requests();
    c.FetchCloudUserConfig();
    EXPECT_TRUE(logged("FetchCloudUserConfig skipped, already succeeded"));
    settle();
    EXPECT_TRUE(backend_->requests_to(nimbo::sim::kBtGetCfgPath).empty());

    // A later module run on another machine (fresh local file) gets the cloud values back.
    std::filesystem::remove(config_helper::LocalConfigPath());
    Reload();
    c.FetchCloudUserConfig();
    ASSERT_TRUE(wait_for([&] { return c.GetLocalConfig()["vol"].asInt() == 80; }));
    EXPECT_FALSE(c.GetLocalConfig()["mic_enabled"].asBool());
}

TEST_F(ConfigBackendTest, LocalChangeDuringFetchWinsAndIsSentBack) {
    backend_->set_account_setting("12345", "vol", 10);
    backend_->set_account_setting("12345", "hotkey", "CTRL+K");
    backend_->set_fault(nimbo::sim::kBtGetCfgPath, {backend_fault::delay, 600});
    auto &c = config_helper::instance();
    int notified = 0;
    c.Subscribe(config_helper::kUserTag, [&] { ++notified; });
    c.FetchCloudUserConfig();
    c.FetchCloudUserConfig();  // second one while in flight
    EXPECT_TRUE(logged("FetchCloudUserConfig skipped, already in flight"));
    c.UpdateLocalConfig(J(R"({"vol":55})"));
    ASSERT_TRUE(wait_for([&] { return notified == 1; }));
    EXPECT_EQ(backend_->requests_to(nimbo::sim::kBtGetCfgPath).size(), 1u);
    EXPECT_EQ(c.GetLocalConfig()["vol"].asInt(), 55);
    EXPECT_EQ(c.GetLocalConfig()["hotkey"].asString(), "CTRL+K");
    settle();
    bool vol_sent_after_merge = false;
    const auto sent = set_cfg_items();
    ASSERT_GE(sent.size(), 2u);  // the user's write, then the backfill
    if (sent.back().count("vol")) vol_sent_after_merge = sent.back().at("vol") == "{\"value\":55}";
    EXPECT_TRUE(vol_sent_after_merge);
    EXPECT_EQ(sent.back().count("hotkey"), 0u);
    EXPECT_EQ(backend_->account_settings("12345").at("vol").asString(), "{\"value\":55}");
}

TEST_F(ConfigBackendTest, CloudFailuresReportNotifyAndAllowRetry) {
    struct row {
        backend_fault fault;
        int result;
    } rows[] = {
        {{backend_fault::business_error, 1001}, 4},
        {{backend_fault::http_error, 500}, 1},
        {{backend_fault::not_json, 0}, 2},
        {{backend_fault::close_connection, 0}, 1},
    };
    auto &c = config_helper::instance();
    int notified = 0;
    c.Subscribe(config_helper::kUserTag, [&] { ++notified; });
    backend_->set_account_setting("12345", "vol", 33);
    const Json::Value before = c.GetLocalConfig();
    for (const auto &r : rows) {
        backend_->set_fault(nimbo::sim::kBtGetCfgPath, r.fault);
        clear_reports();
        const int n = notified;
        c.FetchCloudUserConfig();
        ASSERT_TRUE(wait_for([&] { return notified == n + 1; })) << r.result;
        EXPECT_TRUE(c.GetLocalConfig() == before) << r.result;
        const auto reports = fetch_reports();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0], std::make_pair(3, r.result));
    }
    EXPECT_TRUE(logged("OnGetCloudUserConfigRsp, result.error_code: 1001"));
    backend_->clear_faults();
    c.FetchCloudUserConfig();  // the next ticket fetches again
    ASSERT_TRUE(wait_for([&] { return c.GetLocalConfig()["vol"].asInt() == 33; }));
}

TEST_F(ConfigBackendTest, NoTicketSkipsFetchButWritesStillGo) {
    set_ticket("");
    auto &c = config_helper::instance();
    int notified = 0;
    c.Subscribe(config_helper::kUserTag, [&] { ++notified; });
    c.FetchCloudUserConfig();
    EXPECT_TRUE(logged("FetchCloudUserConfig skipped, no login ticket"));
    c.UpdateLocalConfig(J(R"({"hotkey":"ALT+Q","vol":"loud"})"));
    EXPECT_TRUE(logged("BuildAuthHeaders, no login ticket yet, request will likely fail"));
    EXPECT_TRUE(logged("SetCloudUserConfig, skip invalid field: vol"));
    ASSERT_TRUE(wait_for([] { return !backend_->requests_to(nimbo::sim::kSetCfgPath).empty(); }));
    settle();
    EXPECT_EQ(notified, 0);
    EXPECT_TRUE(backend_->requests_to(nimbo::sim::kBtGetCfgPath).empty());
    const auto req = backend_->requests_to(nimbo::sim::kSetCfgPath)[0];
    EXPECT_EQ(req.headers.count("cookie"), 0u);
    EXPECT_FALSE(J(req.body).isMember("head"));
    EXPECT_EQ(set_cfg_items()[0], (std::map<std::string, std::string>{{"hotkey", "{\"value\":\"ALT+Q\"}"}}));
    // With a ticket that carries a text id, the head holds the text.
    set_ticket("Cookie:zep_id=ab12");
    c.FetchCloudUserConfig();
    ASSERT_TRUE(wait_for([&] { return notified == 1; }));
    EXPECT_EQ(J(backend_->requests_to(nimbo::sim::kBtGetCfgPath)[0].body)["head"]["zep_id"].asString(), "ab12");
}

TEST_F(ConfigBackendTest, ProductionModeVerifiesTheCertificate) {
    std::ofstream(root_ + "/drives/C/vtdebug.txt") << "[VoiceHelper]\r\nServerMode=0\r\n";
    nimbo::net::LoadDebugSettings();
    auto &c = config_helper::instance();
    int notified = 0;
    c.Subscribe(config_helper::kUserTag, [&] { ++notified; });
    c.FetchCloudUserConfig();
    const bool done = wait_for([&] { return notified == 1; });
    std::ofstream(root_ + "/drives/C/vtdebug.txt") << "[VoiceHelper]\r\nServerMode=2\r\n";
    nimbo::net::LoadDebugSettings();
    ASSERT_TRUE(done);
    // The stand-in's certificate is self-signed: the request never reaches it.
    EXPECT_TRUE(backend_->requests_to(nimbo::sim::kBtGetCfgPath).empty());
    EXPECT_TRUE(logged("OnGetCloudUserConfigRsp, failed, status: 1024"));
}

// A save killed at any moment leaves the old or the new file. The child process saves two
// alternating versions as fast as it can; the parent kills it at varying moments and checks the
// file each time.
TEST(LocalConfigSave, KilledMidSaveLeavesOldOrNew) {
    const std::string dir = ::testing::TempDir() + "/nimbo_save_" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/voice_config.json";
    Json::Value a = config_helper::ParseLocalConfigText("{}");
    Json::Value b = a;
    b["vol"] = 7;
    b["switch"] = Json::Value(Json::arrayValue);
    for (int i = 0; i < 4000; ++i) b["switch"].append("padding padding padding");  // a large file
    const std::string ta = config_helper::StyledJsonCrLf(a), tb = config_helper::StyledJsonCrLf(b);
    ASSERT_TRUE(nimbo::platform::write_file_replace(path, ta));
    for (int round = 0; round < 20; ++round) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int i = 0;; ++i) nimbo::platform::write_file_replace(path, (i & 1) ? ta : tb);
        }
        // The pause picks the moment of the kill (somewhere in a save or between two); it
        // synchronises nothing: any moment must leave a whole file.
        std::this_thread::sleep_for(std::chrono::microseconds(500 + round * 700));
        ::kill(pid, SIGKILL);
        int st = 0;
        ::waitpid(pid, &st, 0);
        std::string text;
        ASSERT_EQ(nimbo::platform::read_file(path, 1 << 20, text), nimbo::platform::read_result::ok);
        EXPECT_TRUE(text == ta || text == tb) << "round " << round << ", " << text.size() << " bytes";
    }
    std::filesystem::remove_all(dir);
}

namespace {

// A settings file over the size cap is not read: defaults are used, and the file stays as it is
// (the cloud merge does not replace it) until the user changes a setting.
TEST_F(ConfigBackendTest, OversizedSettingsFileIsKeptUntilTheUserChangesASetting) {
    const std::string path = config_helper::LocalConfigPath();
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::string big = R"({"vol":33,"pad":")" + std::string(config_helper::kLocalConfigMaxBytes, 'p') + "\"}";
    ASSERT_TRUE(nimbo::platform::write_file_replace(path, big));
    auto &c = config_helper::instance();
    settle();
    c.ReloadForTests();  // a new module load, keeping the log lines it writes
    ASSERT_TRUE(wait_for([&] { return c.IsUiConfigLoaded(); }));
    settle();
    EXPECT_NE(c.GetLocalConfig()["vol"].asInt(), 33);  // not read: defaults
    EXPECT_TRUE(logged("voice_config.json over 1048576 bytes, use defaults and keep the file"));

    backend_->set_account_setting("12345", "vol", 10);
    int notified = 0;
    c.Subscribe(config_helper::kUserTag, [&] { ++notified; });
    c.FetchCloudUserConfig();
    ASSERT_TRUE(wait_for([&] { return notified == 1; }));
    settle();
    EXPECT_EQ(c.GetLocalConfig()["vol"].asInt(), 10);
    c.FlushLocalSaves();
    EXPECT_EQ(std::filesystem::file_size(path), big.size());  // the merge did not replace it

    c.UpdateLocalConfig(J(R"({"vol":44})"));
    const std::string now = file_text();
    EXPECT_LT(now.size(), big.size());
    EXPECT_NE(now.find("\"vol\" : 44"), std::string::npos) << now;
    std::filesystem::remove(path);
}

}  // namespace

// A session ends with the page-address document unanswered (the backend holds it): the next
// session asks for that document again, not for the one that arrived, and the late answer to the
// old request (the client was not stopped here, so it still arrives) is ignored.
TEST_F(ConfigBackendTest, NextSessionFetchesOnlyTheDocumentThatNeverArrived) {
    auto &c = config_helper::instance();
    backend_->set_fault(nimbo::sim::kWebUrlDocPath, {backend_fault::stall, 0});
    c.ReloadForTests();
    ASSERT_TRUE(backend_->wait_for_requests(nimbo::sim::kWebUrlDocPath, 1, 10000));
    ASSERT_TRUE(wait_for([&] { return c.IsUiConfigLoaded(); }));
    c.EndSession();
    c.StartSession();
    ASSERT_TRUE(backend_->wait_for_requests(nimbo::sim::kWebUrlDocPath, 2, 10000));
    backend_->clear_faults();  // both requests are answered now
    ASSERT_TRUE(wait_for([&] { return c.IsWebConfigLoaded(); }));
    settle();
    EXPECT_TRUE(logged("OnRemoteConfig, tag: WebUrlConfig, from an ended session, ignored"));
    EXPECT_EQ(backend_->requests_to(nimbo::sim::kVoiceHelperDocPath).size(), 1u);
    std::string url;
    bool hidden = false;
    EXPECT_TRUE(c.GetWebConfigByGameId(77, url, hidden));
    EXPECT_EQ(url, "https://page.test/77");

    c.StartSession();  // both arrived: nothing to fetch
    settle();
    EXPECT_EQ(backend_->requests_to(nimbo::sim::kWebUrlDocPath).size(), 2u);
    EXPECT_EQ(backend_->requests_to(nimbo::sim::kVoiceHelperDocPath).size(), 1u);
}

// A session ends with the cloud fetch outstanding: the next fetch is made at once instead of
// being skipped as "in flight", and the old request's late answer is ignored.
TEST_F(ConfigBackendTest, EndedSessionForgetsItsOutstandingCloudFetch) {
    backend_->set_account_setting("12345", "vol", 10);
    backend_->set_fault(nimbo::sim::kBtGetCfgPath, {backend_fault::stall, 0});
    auto &c = config_helper::instance();
    c.FetchCloudUserConfig();
    ASSERT_TRUE(backend_->wait_for_requests(nimbo::sim::kBtGetCfgPath, 1, 10000));
    c.EndSession();
    c.FetchCloudUserConfig();
    EXPECT_FALSE(logged("FetchCloudUserConfig skipped, already in flight"));
    ASSERT_TRUE(backend_->wait_for_requests(nimbo::sim::kBtGetCfgPath, 2, 10000));
    backend_->clear_faults();
    ASSERT_TRUE(wait_for([&] { return c.GetLocalConfig()["vol"].asInt() == 10; }));
    settle();
    EXPECT_TRUE(logged("OnGetCloudUserConfigRsp, from an ended session, ignored"));
    c.FetchCloudUserConfig();
    EXPECT_TRUE(logged("FetchCloudUserConfig skipped, already succeeded"));
}
