// The page channel through the real libnimbo.so: page texts enter through VTOM_OnPageMessage, the
// browser view's bridge answers on post_page_message, unconsumed texts reach the host as
// "nimbo-page-message", and VTOM_Tick drives the heartbeat.
#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>

#include <string>
#include <vector>

#include "helper_process.h"
#include "module_fixture.h"
#include "page_driver.h"
#include "sim_host.h"

using nimbo::sim::helper_process;
using nimbo::sim::module_driver;
using nimbo::sim::page_driver;
using nimbo::sim::sim_host;
using std::string;
using std::vector;

namespace {

class PageChannel : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(helper.start(helper_process::default_path(), {}, true));
        string err;
        ASSERT_TRUE(mod.load(NIMBO_MODULE_PATH, &err)) << err;
        ASSERT_TRUE(mod.initialize(host));
        ASSERT_GE(nimbo::test::load_assistant_page(host, mod), 0);
        host.clear_records();
    }
    void TearDown() override {
        if (mod.loaded()) {
            mod.shutdown();
            mod.unload();
        }
        helper.stop();
    }
    vector<string> host_messages_of_type(const string &type) {
        vector<string> out;
        for (auto &m : host.host_messages())
            if (m.rfind("{\"type\":\"" + type + "\"", 0) == 0) out.push_back(m);
        return out;
    }

    helper_process helper;
    sim_host host;  // view ids start at 7
    module_driver mod;
};

TEST_F(PageChannel, HelloAndServiceRoundTrip) {
    page_driver page(host, mod, 7);
    const auto hello = page.exchange(page_driver::page_ready("r1"));
    ASSERT_FALSE(hello.empty());
    // Broadcasts queued before the page announced itself (the login ticket, when it came first)
    // follow the hello.
    for (size_t i = 1; i < hello.size(); ++i) EXPECT_EQ(hello[i].type(), "nimbo-broadcast") << hello[i].raw;
    EXPECT_EQ(hello[0].raw,
              R"({"type":"nimbo-hello","protocol":2,"request_id":"r1","module_id":42,"view_id":7,"width":1280,"height":720,)"
              R"("heartbeat_enabled":1,"heartbeat_ms":1000,"caps":{"input_exclusive":1,"hit_test":1,"surface_size":1}})");

    const auto reply = page.exchange(page_driver::service("Srv_InGame_WebLog", R"({"log":"hello \u00e9","x":1})", "s1"));
    ASSERT_EQ(reply.size(), 1u);
    ASSERT_TRUE(reply[0].parsed) << reply[0].raw;
    EXPECT_EQ(reply[0].command(), "service");
    EXPECT_EQ(reply[0].str("request_id"), "s1");
    EXPECT_EQ(reply[0].json["body"]["log"].asString(), "hello \xC3\xA9");
    EXPECT_EQ(reply[0].json["body"].getMemberNames(), vector<string>{"log"});

    // Consumed texts never reach the host.
    EXPECT_TRUE(host_messages_of_type("nimbo-page-message").empty());
}

TEST_F(PageChannel, UnconsumedTextsReachTheHostUnchanged) {
    const string other = R"({"type":"other","n":[1,2]})";
    mod.page_message(7, other);
    mod.page_message(8, R"({"type":"nimbo-ping"})");  // not the browser view's id: never the bridge's
    mod.page_message_raw(7, "x", 0);                    // empty: ignored
    EXPECT_EQ(host_messages_of_type("nimbo-page-message"),
              (vector<string>{R"({"type":"nimbo-page-message","view_id":7,"payload":{"type":"other","n":[1,2]}})",
                              R"({"type":"nimbo-page-message","view_id":8,"payload":{"type":"nimbo-ping"}})"}));
    EXPECT_TRUE(host.page_posts().empty());
}

// A page text that is a JSON text is the payload as it is; any other text is sent as a JSON
// string, so the host message is always JSON.
TEST_F(PageChannel, UnconsumedTextsThatAreNotJsonReachTheHostAsJsonStrings) {
    const struct {
        string text;
        string payload;
    } rows[] = {
        {"[1,2]", "[1,2]"},
        {" {\"a\" : null}\n", " {\"a\" : null}\n"},
        {"\"s\"", "\"s\""},
        {"-0.5e+3", "-0.5e+3"},
        {"true", "true"},
        {"hello", R"("hello")"},
        {R"({"a":1} trailing)", R"("{\"a\":1} trailing")"},
        {R"({"a":1)", R"("{\"a\":1")"},
        {R"({"a":1,})", R"("{\"a\":1,}")"},
        {"{/*c*/}", R"("{/*c*/}")"},
        {"{\"a\":\"x\ny\"}", R"("{\"a\":\"x\ny\"}")"},  // a raw line break inside a string
        {"[01]", R"("[01]")"},
        {"'single'", R"("'single'")"},
        {"tab\there \\ \x01", R"("tab\there \\ \u0001")"},
        {"[1] [2]", R"("[1] [2]")"},
        {string(3000, '[') + string(3000, ']'), string(3000, '[') + string(3000, ']')},
        {string(3000, '[') + string(2999, ']'), "\"" + string(3000, '[') + string(2999, ']') + "\""},
    };
    Json::CharReaderBuilder strict;
    Json::CharReaderBuilder::strictMode(&strict.settings_);
    strict.settings_["stackLimit"] = 4000;
    for (const auto &r : rows) {
        host.clear_records();
        mod.page_message(8, r.text);  // not the browser view's id: never the bridge's
        const auto sent = host_messages_of_type("nimbo-page-message");
        ASSERT_EQ(sent.size(), 1u) << r.text;
        EXPECT_EQ(sent[0], R"({"type":"nimbo-page-message","view_id":8,"payload":)" + r.payload + "}") << r.text;
        Json::Value v;
        std::string err;
        std::unique_ptr<Json::CharReader> reader(strict.newCharReader());
        EXPECT_TRUE(reader->parse(sent[0].data(), sent[0].data() + sent[0].size(), &v, &err)) << sent[0] << err;
    }
}

TEST_F(PageChannel, TicksSendTheHeartbeatOnTheHostClock) {
    page_driver page(host, mod, 7);
    mod.tick(5000);  // page not ready: nothing
    EXPECT_TRUE(page.collect().empty());
    page.exchange(page_driver::page_ready());
    mod.tick(5016);
    mod.tick(5500);
    mod.tick(6016);
    vector<string> beats;
    for (auto &t : page.collect())
        if (t.type() == "nimbo-heartbeat") beats.push_back(t.raw);
    EXPECT_EQ(beats, (vector<string>{R"({"type":"nimbo-heartbeat","seq":1,"module_ms":5016,"width":1280,"height":720})",
                                     R"({"type":"nimbo-heartbeat","seq":2,"module_ms":6016,"width":1280,"height":720})"}));

    mod.host_message(R"({"type":"status"})");
    const auto status = host_messages_of_type("nimbo-status");
    ASSERT_EQ(status.size(), 1u);
    EXPECT_NE(status[0].find(R"("page_ready":1,"page_messages":1,"heartbeat_seq":2)"), string::npos) << status[0];

    // A reload loses the page: no heartbeat until it is ready again.
    mod.host_message(R"({"type":"reload"})");
    mod.tick(9000);
    EXPECT_TRUE(page.collect().empty());
}

}  // namespace
