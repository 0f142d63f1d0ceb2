// The page bridge's protocol: exact texts, errors, services and broadcasts, the pending queue,
// the heartbeat, and the guards on sending.
#include "bridge/page_bridge.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "sim_host.h"

using reder::bridge::PageBridge;
using reder::bridge::ViewContext;
using std::string;
using std::vector;

namespace {

// A bridge on a sim host's table, with three services and two listeners on "Evt".
struct rig {
    // table_size lets a case shrink the host table so that trailing slots are missing. 905 is the
    // time the sim host's clock reports, and it shows up as module_ms whenever the now_ms slot is
    // present.
    explicit rig(uint32_t table_size = VTOM_HOST_API_SIZE) : host(table_size) {
        host.clock_ms = 905;
        // Svc records every body it receives and answers with fixed output. Empty succeeds with no
        // output, which the reply shows as {}. Fail writes output but returns false, so that
        // output never appears.
        bridge.RegisterService("Svc", [this](std::string_view body, string &out) {
            service_bodies.emplace_back(body);
            out = R"({"answer":42})";
            return true;
        });
        bridge.RegisterService("Empty", [](std::string_view, string &) { return true; });
        bridge.RegisterService("Fail", [](std::string_view, string &out) {
            out = R"({"ignored":1})";
            return false;
        });
        // Two listeners on the same cmd, tagged 1: and 2:, so both the calling order and the body
        // each one received can be checked.
        bridge.AddBroadcastListener("Evt", [this](std::string_view body) { listener_calls.push_back("1:" + string(body)); });
        bridge.AddBroadcastListener("Evt", [this](std::string_view body) { listener_calls.push_back("2:" + string(body)); });
    }
    // view_id 7 is where every reply and broadcast should go; the ready flag and the sizes are
    // what hello and query report.
    ViewContext ctx() const {
        ViewContext c;
        c.host = &host.api();
        c.module_id = 42;
        c.view_id = 7;
        c.width = 1280;
        c.height = 720;
        c.ticks = 9;
        c.ready = true;
        return c;
    }
    // The return value tells whether the bridge consumed the text as a page command.
    bool handle(std::string_view text) { return bridge.HandlePageMessage(ctx(), text); }
    // Texts posted to view 7 since the last call.
    vector<string> posts() {
        // Passing seen returns only the posts made after the last call; advancing seen by the
        // count keeps later calls from repeating them.
        auto all = host.page_posts_to(7, seen);
        seen += all.size();
        return all;
    }

    mutable nimbo::sim::sim_host host;
    PageBridge bridge;
    vector<string> service_bodies;
    vector<string> listener_calls;
    size_t seen = 0;
};

struct exact_case {
    const char *name;
    vector<string> before;  // page texts sent first; what they cause is not checked
    std::function<void(rig &)> act;
    vector<string> expected;  // texts posted by `act`, byte for byte
};

// Builds an act that sends one page text and expects it to be consumed.
std::function<void(rig &)> page(string text) {
    return [text](rig &r) { EXPECT_TRUE(r.handle(text)); };
}

const char *const kReady = R"({"type":"nimbo-page-ready"})";

// Each case gets a fresh rig. The before texts are sent and their posts thrown away, so only the
// posts that act causes are compared byte for byte.
TEST(PageBridgeTexts, EveryOutgoingTextByteForByte) {
    const vector<exact_case> cases = {
        {"hello", {}, page(kReady),
         {R"({"type":"nimbo-hello","protocol":2,"module_id":42,"view_id":7,"width":1280,"height":720,)"
          R"("heartbeat_enabled":1,"heartbeat_ms":1000,"caps":{"input_exclusive":1,"hit_test":1,"surface_size":1}})"}},
        {"hello_request_id_after_protocol", {}, page(R"({"type":"nimbo-page-ready","request_id":"r1"})"),
         {R"({"type":"nimbo-hello","protocol":2,"request_id":"r1","module_id":42,"view_id":7,"width":1280,)"
          R"("height":720,"heartbeat_enabled":1,"heartbeat_ms":1000,"caps":{"input_exclusive":1,"hit_test":1,"surface_size":1}})"}},
        {"hello_after_heartbeat_config", {R"({"type":"nimbo-heartbeat-config","enabled":false,"interval_ms":2500})"},
         page(kReady),
         {R"({"type":"nimbo-hello","protocol":2,"module_id":42,"view_id":7,"width":1280,"height":720,)"
          R"("heartbeat_enabled":0,"heartbeat_ms":2500,"caps":{"input_exclusive":1,"hit_test":1,"surface_size":1}})"}},
        {"ping", {}, page(R"({"type":"nimbo-ping","page_ms":15})"),
         {R"({"type":"nimbo-reply","command":"ping","ok":1,"page_ms":15,"module_ms":905})"}},
        {"ping_request_id_and_non_numeric_page_ms", {}, page(R"({"type":"nimbo-ping","request_id":"p","page_ms":"15"})"),
         {R"({"type":"nimbo-reply","command":"ping","ok":1,"request_id":"p","page_ms":0,"module_ms":905})"}},
        {"ping_negative_page_ms", {}, page(R"({"type":"nimbo-ping","page_ms":-40})"),
         {R"({"type":"nimbo-reply","command":"ping","ok":1,"page_ms":-40,"module_ms":905})"}},
        {"echo", {}, page(R"({"type":"nimbo-echo","request_id":"e1","text":"h\u00e9\"\n\/"})"),
         {"{\"type\":\"nimbo-reply\",\"command\":\"echo\",\"ok\":1,\"request_id\":\"e1\",\"text\":\"h\xC3\xA9\\\"\\n/\","
          "\"bytes\":6}"}},
        {"query", {}, page(R"({"type":"nimbo-query"})"),
         {R"({"type":"nimbo-reply","command":"query","ok":1,"module_id":42,"view_id":7,"width":1280,"height":720,)"
          R"("ready":1,"ticks":9,"surface_ok":1,"surface_width":1280,"surface_height":720,"page_messages":1,)"
          R"("heartbeat_enabled":1,"heartbeat_ms":1000,"heartbeat_seq":0,"services":3,"module_ms":905})"}},
        {"query_counts_every_text_and_heartbeats", {"not json", kReady},
         [](rig &r) {
             // The first tick after ready sends heartbeat 1. posts() throws it away, so only the
             // query reply is compared. page_messages then counts 3: "not json", ready and the
             // query, consumed or not.
             r.bridge.Tick(r.ctx(), 2000);
             r.posts();
             EXPECT_TRUE(r.handle(R"({"type":"nimbo-query","request_id":"q"})"));
         },
         {R"({"type":"nimbo-reply","command":"query","ok":1,"request_id":"q","module_id":42,"view_id":7,"width":1280,)"
          R"("height":720,"ready":1,"ticks":9,"surface_ok":1,"surface_width":1280,"surface_height":720,"page_messages":3,)"
          R"("heartbeat_enabled":1,"heartbeat_ms":1000,"heartbeat_seq":1,"services":3,"module_ms":905})"}},
        {"heartbeat_config", {}, page(R"({"type":"nimbo-heartbeat-config","request_id":"h","enabled":0,"interval_ms":250})"),
         {R"({"type":"nimbo-reply","command":"heartbeat-config","ok":1,"request_id":"h","heartbeat_enabled":0,"heartbeat_ms":250})"}},
        {"service", {}, page(R"({"type":"nimbo-service","request_id":"s1","cmd":"Svc","body":{"q":1}})"),
         {R"({"type":"nimbo-reply","command":"service","ok":1,"request_id":"s1","cmd":"Svc","body":{"answer":42}})"}},
        {"service_empty_output", {}, page(R"({"type":"nimbo-service","cmd":"Empty"})"),
         {R"({"type":"nimbo-reply","command":"service","ok":1,"cmd":"Empty","body":{}})"}},
        {"broadcast_reply", {}, page(R"({"type":"nimbo-broadcast","request_id":"b1","cmd":"Evt","body":{}})"),
         {R"({"type":"nimbo-reply","command":"broadcast","ok":1,"request_id":"b1","cmd":"Evt","listeners":2})"}},
        {"broadcast_reply_without_listeners", {}, page(R"({"type":"nimbo-broadcast","request_id":"b2","cmd":"Nobody"})"),
         {R"({"type":"nimbo-reply","command":"broadcast","ok":1,"request_id":"b2","cmd":"Nobody","listeners":0})"}},
        {"broadcast_without_request_id_sends_nothing", {}, page(R"({"type":"nimbo-broadcast","cmd":"Evt"})"), {}},
        {"error_service_missing_cmd", {}, page(R"({"type":"nimbo-service","request_id":"x","body":{"cmd":"Svc"}})"),
         {R"({"type":"nimbo-error","ok":0,"request_id":"x","code":"missing-cmd","detail":"service needs a string field: cmd"})"}},
        {"error_service_empty_cmd", {}, page(R"({"type":"nimbo-service","cmd":""})"),
         {R"({"type":"nimbo-error","ok":0,"code":"missing-cmd","detail":"service needs a string field: cmd"})"}},
        {"error_service_cmd_not_a_string", {}, page(R"({"type":"nimbo-service","cmd":12})"),
         {R"({"type":"nimbo-error","ok":0,"code":"missing-cmd","detail":"service needs a string field: cmd"})"}},
        {"error_service_cmd_bad_escape", {}, page(R"({"type":"nimbo-service","cmd":"Sv\xc"})"),
         {R"({"type":"nimbo-error","ok":0,"code":"missing-cmd","detail":"service needs a string field: cmd"})"}},
        {"error_broadcast_missing_cmd", {}, page(R"({"type":"nimbo-broadcast","request_id":"y"})"),
         {R"({"type":"nimbo-error","ok":0,"request_id":"y","code":"missing-cmd","detail":"broadcast needs a string field: cmd"})"}},
        {"error_echo_missing_text", {}, page(R"({"type":"nimbo-echo","text":5})"),
         {R"({"type":"nimbo-error","ok":0,"code":"missing-text","detail":"echo needs a string field: text"})"}},
        {"error_unknown_service", {}, page(R"({"type":"nimbo-service","cmd":"Srv_\"Nope\""})"),
         {R"({"type":"nimbo-error","ok":0,"code":"unknown-service","detail":"Srv_\"Nope\""})"}},
        {"error_service_failed", {}, page(R"({"type":"nimbo-service","request_id":"f","cmd":"Fail"})"),
         {R"({"type":"nimbo-error","ok":0,"request_id":"f","code":"service-failed","detail":"Fail"})"}},
        {"error_unknown_command", {}, page(R"({"type":"nimbo-foo","request_id":7})"),
         {R"({"type":"nimbo-error","ok":0,"code":"unknown-command","detail":"nimbo-foo"})"}},
        {"request_id_escaped", {}, page(R"({"type":"nimbo-ping","request_id":"a\"b\\c\u0001\t\u001F","page_ms":1})"),
         {R"({"type":"nimbo-reply","command":"ping","ok":1,"request_id":"a\"b\\c\u0001\t\u001f","page_ms":1,"module_ms":905})"}},
        {"module_broadcast", {kReady}, [](rig &r) { r.bridge.Broadcast(r.ctx(), "Msg_X", R"({"k":[1,2]})"); },
         {R"({"type":"nimbo-broadcast","cmd":"Msg_X","body":{"k":[1,2]}})"}},
        {"module_broadcast_empty_body", {kReady}, [](rig &r) { r.bridge.Broadcast(r.ctx(), "Msg_\"Y", ""); },
         {R"({"type":"nimbo-broadcast","cmd":"Msg_\"Y","body":{}})"}},
        {"heartbeat", {kReady}, [](rig &r) { r.bridge.Tick(r.ctx(), 123456); },
         {R"({"type":"nimbo-heartbeat","seq":1,"module_ms":123456,"width":1280,"height":720})"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        rig r;
        // Return values are ignored here; "not json" is deliberately not a command.
        for (const auto &t : c.before) r.handle(t);
        r.posts();
        c.act(r);
        EXPECT_EQ(r.posts(), c.expected);
    }
}

TEST(PageBridgeTexts, OptionalHostSlotsMissingShowInHelloAndQuery) {
    // Up to post_host_message and write_log: no now_ms, no exclusive input, no hit test, no surface.
    rig r(offsetof(VTOM_HostApi, now_ms));
    ASSERT_TRUE(r.handle(kReady));
    EXPECT_EQ(r.posts(), vector<string>{R"({"type":"nimbo-hello","protocol":2,"module_id":42,"view_id":7,"width":1280,)"
                                        R"("height":720,"heartbeat_enabled":1,"heartbeat_ms":1000,)"
                                        R"("caps":{"input_exclusive":0,"hit_test":0,"surface_size":0}})"});
    // Bracketing the call with the system tick count is what allows the fallback clock value to be
    // checked.
    const uint64_t before = nimbo::platform::tick_count_ms();
    ASSERT_TRUE(r.handle(R"({"type":"nimbo-query"})"));
    const uint64_t after = nimbo::platform::tick_count_ms();
    const auto out = r.posts();
    ASSERT_EQ(out.size(), 1u);
    const string prefix =
        R"({"type":"nimbo-reply","command":"query","ok":1,"module_id":42,"view_id":7,"width":1280,"height":720,)"
        R"("ready":1,"ticks":9,"surface_ok":0,"surface_width":0,"surface_height":0,"page_messages":2,)"
        R"("heartbeat_enabled":1,"heartbeat_ms":1000,"heartbeat_seq":0,"services":3,"module_ms":)";
    // page_messages is 2 here: ready and this query.
    ASSERT_EQ(out[0].substr(0, prefix.size()), prefix);
    // Without the host clock, module_ms is the system tick count.
    const uint64_t module_ms = std::stoull(out[0].substr(prefix.size()));
    EXPECT_GE(module_ms, before);
    EXPECT_LE(module_ms, after);
}

TEST(PageBridgeTexts, FailedSurfaceQueryReportsZeros) {
    rig r;
    // A surface query result of 0 makes the query report surface_ok 0 and zero sizes, even though
    // the context's own width and height are 1280 and 720.
    r.host.surface_result = 0;
    ASSERT_TRUE(r.handle(R"({"type":"nimbo-query"})"));
    const auto out = r.posts();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NE(out[0].find(R"("surface_ok":0,"surface_width":0,"surface_height":0,)"), string::npos) << out[0];
}

TEST(PageBridgeInput, TextsThatAreNotPageCommandsAreLeftUnconsumed) {
    const char *const texts[] = {
        "",
        "not json",
        R"(["nimbo-ping"])",
        R"("nimbo-ping")",
        R"({"kind":"nimbo-ping"})",
        R"({"type":7})",
        R"({"type":null})",
        R"({"type":"other"})",
        R"({"type":"Nimbo-ping"})",
        R"({"type":"nimbo_ping"})",
        R"({"type":"nimbo-p\xing"})",         // bad escape: the type counts as absent
        R"({"type":"nimbo-ping)",             // unterminated
        R"({"body":{"type":"nimbo-ping"}})",  // nested type never counts
        R"({"a":1 "type":"nimbo-ping"})",     // the walk stops at the missing comma
    };
    rig r;
    uint64_t n = 0;
    for (const char *t : texts) {
        EXPECT_FALSE(r.handle(t)) << t;
        // Every text raises page_messages by one, whether or not it is consumed.
        EXPECT_EQ(r.bridge.page_messages(), ++n) << t;  // counted all the same
        EXPECT_TRUE(r.posts().empty()) << t;
    }
}

TEST(PageBridgeInput, ATruncatedTextIsAnsweredWhenItsTypeIsComplete) {
    // The top-level walk finds the type before reaching the missing end.
    rig r;
    // page_ms is a loose field, so its unterminated value of 12 is still read.
    EXPECT_TRUE(r.handle(R"({"type":"nimbo-ping","page_ms":12)"));
    EXPECT_EQ(r.posts(), vector<string>{R"({"type":"nimbo-reply","command":"ping","ok":1,"page_ms":12,"module_ms":905})"});
}

TEST(PageBridgeInput, TypeWithUnicodeEscapesIsDecodedBeforeTheCheck) {
    rig r;
    // Unlike member keys, which are compared raw, the type value is decoded before it is compared,
    // so the escaped p still matches nimbo-ping.
    EXPECT_TRUE(r.handle(R"({"type":"nimbo-\u0070ing","page_ms":3})"));
    EXPECT_EQ(r.posts(), vector<string>{R"({"type":"nimbo-reply","command":"ping","ok":1,"page_ms":3,"module_ms":905})"});
}

TEST(PageBridgeInput, TopLevelFieldsUseTheFirstOccurrenceAndIgnoreNestedOnes) {
    rig r;
    // The first top-level cmd ("Svc") and the first top-level request_id ("outer") win. The nested
    // ones inside body and the later duplicates are ignored, and body reaches the handler as raw
    // text.
    EXPECT_TRUE(r.handle(R"({"type":"nimbo-service","body":{"cmd":"Fail","request_id":"inner"},"cmd":"Svc","cmd":"Fail","request_id":"outer","request_id":"x"})"));
    EXPECT_EQ(r.posts(), vector<string>{R"({"type":"nimbo-reply","command":"service","ok":1,"request_id":"outer","cmd":"Svc","body":{"answer":42}})"});
    ASSERT_EQ(r.service_bodies.size(), 1u);
    EXPECT_EQ(r.service_bodies[0], R"({"cmd":"Fail","request_id":"inner"})");
}

TEST(PageBridgeInput, LooseFieldsAreFoundInsideNestedObjects) {
    rig r;
    // text and page_ms are read with the loose lookup, so they are found under meta and x.
    EXPECT_TRUE(r.handle(R"({"type":"nimbo-echo","meta":{"text":"nested"}})"));
    EXPECT_TRUE(r.handle(R"({"type":"nimbo-ping","x":{"page_ms":77}})"));
    EXPECT_EQ(r.posts(), (vector<string>{
                             R"({"type":"nimbo-reply","command":"echo","ok":1,"text":"nested","bytes":6})",
                             R"({"type":"nimbo-reply","command":"ping","ok":1,"page_ms":77,"module_ms":905})"}));
}

// Object bodies reach handlers and listeners as raw text with the surrounding space trimmed, even
// when a } sits inside a string. Anything else, or no body at all, becomes {}.
TEST(PageBridgeServices, BodiesThatAreNotObjectsReachHandlersAndListenersAsEmptyObjects) {
    const struct {
        const char *body_member;  // raw text after "body": (nullptr = no body member)
        const char *expected;
    } cases[] = {
        {R"({"a":[1,"}"]})", R"({"a":[1,"}"]})"},
        {R"(  {"a":1}  )", R"({"a":1})"},
        {"[1,2]", "{}"},
        {R"("text")", "{}"},
        {"12", "{}"},
        {"null", "{}"},
        {nullptr, "{}"},
    };
    for (const auto &c : cases) {
        rig r;
        const string body = c.body_member ? string(R"(,"body":)") + c.body_member : string();
        // Each case sends the same body to both a service and a broadcast.
        ASSERT_TRUE(r.handle(R"({"type":"nimbo-service","cmd":"Svc")" + body + "}"));
        ASSERT_TRUE(r.handle(R"({"type":"nimbo-broadcast","cmd":"Evt")" + body + "}"));
        EXPECT_EQ(r.service_bodies, vector<string>{c.expected}) << body;
        EXPECT_EQ(r.listener_calls, (vector<string>{string("1:") + c.expected, string("2:") + c.expected})) << body;
    }
}

TEST(PageBridgeServices, ListenersRunInRegistrationOrderForTheirCmdOnly) {
    rig r;
    // "3" joins Evt after the rig's two listeners. The Other and empty-name listeners never run
    // for Evt, and the null listener is not counted, so the reply says 3.
    r.bridge.AddBroadcastListener("Evt", [&](std::string_view) { r.listener_calls.push_back("3"); });
    r.bridge.AddBroadcastListener("Other", [&](std::string_view) { r.listener_calls.push_back("other"); });
    r.bridge.AddBroadcastListener("", [&](std::string_view) { r.listener_calls.push_back("empty name"); });
    r.bridge.AddBroadcastListener("Evt", nullptr);
    ASSERT_TRUE(r.handle(R"({"type":"nimbo-broadcast","request_id":"b","cmd":"Evt","body":{"v":1}})"));
    EXPECT_EQ(r.listener_calls, (vector<string>{R"(1:{"v":1})", R"(2:{"v":1})", "3"}));
    EXPECT_EQ(r.posts(), vector<string>{R"({"type":"nimbo-reply","command":"broadcast","ok":1,"request_id":"b","cmd":"Evt","listeners":3})"});
}

// Re-registering a name logs it in ReplacedServices, once per replacement and in order: B, A, B.
// An empty name and a null handler are ignored, and the latest B handler (v:3) is the one called.
TEST(PageBridgeServices, RegistrationReplacesRecordsAndIgnoresEmptyOnes) {
    PageBridge b;
    b.RegisterService("B", [](std::string_view, string &o) { o = R"({"v":1})"; return true; });
    b.RegisterService("A", [](std::string_view, string &) { return true; });
    b.RegisterService("B", [](std::string_view, string &o) { o = R"({"v":2})"; return true; });
    b.RegisterService("A", [](std::string_view, string &) { return true; });
    b.RegisterService("B", [](std::string_view, string &o) { o = R"({"v":3})"; return true; });
    b.RegisterService("", [](std::string_view, string &) { return true; });
    b.RegisterService("C", nullptr);
    EXPECT_EQ(b.ReplacedServices(), (vector<string>{"B", "A", "B"}));
    EXPECT_EQ(b.service_count(), 2u);
    EXPECT_FALSE(b.has_service("C"));

    // A bare sim host and a context with only host and view_id set are enough to get a reply
    // posted to view 3.
    nimbo::sim::sim_host host;
    ViewContext ctx;
    ctx.host = &host.api();
    ctx.view_id = 3;
    ASSERT_TRUE(b.HandlePageMessage(ctx, R"({"type":"nimbo-service","cmd":"B"})"));
    EXPECT_EQ(host.page_posts_to(3), vector<string>{R"({"type":"nimbo-reply","command":"service","ok":1,"cmd":"B","body":{"v":3}})"});
}

TEST(PageBridgeServices, ThrowingHandlersFailTheServiceAndThrowingListenersDoNotStopOthers) {
    rig r;
    r.bridge.RegisterService("Throws", [](std::string_view, string &) -> bool { throw std::runtime_error("boom"); });
    r.bridge.RegisterService("ThrowsInt", [](std::string_view, string &) -> bool { throw 5; });
    r.bridge.AddBroadcastListener("Evt", [](std::string_view) { throw std::runtime_error("listener"); });
    r.bridge.AddBroadcastListener("Evt", [&](std::string_view) { r.listener_calls.push_back("after"); });
    // A throw of any type, not only std exceptions, turns into a service-failed error. A throwing
    // listener does not stop the next one, and it is still counted: 2 from the rig, the thrower
    // and "after" make 4.
    ASSERT_TRUE(r.handle(R"({"type":"nimbo-service","cmd":"Throws"})"));
    ASSERT_TRUE(r.handle(R"({"type":"nimbo-service","cmd":"ThrowsInt"})"));
    ASSERT_TRUE(r.handle(R"({"type":"nimbo-broadcast","request_id":"1","cmd":"Evt"})"));
    EXPECT_EQ(r.posts(), (vector<string>{
                             R"({"type":"nimbo-error","ok":0,"code":"service-failed","detail":"Throws"})",
                             R"({"type":"nimbo-error","ok":0,"code":"service-failed","detail":"ThrowsInt"})",
                             R"({"type":"nimbo-reply","command":"broadcast","ok":1,"request_id":"1","cmd":"Evt","listeners":4})"}));
    EXPECT_EQ(r.listener_calls, (vector<string>{"1:{}", "2:{}", "after"}));
}

TEST(PageBridgeServices, HandlersMayChangeTheBridgeWhileTheyRun) {
    rig r;
    // A handler that replaces itself and registers more, then uses its captured state.
    auto state = std::make_shared<string>(R"({"first":1})");
    r.bridge.RegisterService("Self", [&r, state](std::string_view, string &out) {
        r.bridge.RegisterService("Self", [](std::string_view, string &o) { o = R"({"second":1})"; return true; });
        for (int i = 0; i < 50; ++i) {
            string name = "S";
            name += std::to_string(i);
            r.bridge.RegisterService(name, [](std::string_view, string &) { return true; });
        }
        out = *state;  // still alive although replaced
        return true;
    });
    // A listener that adds listeners to its own cmd and then resets the bridge.
    r.bridge.AddBroadcastListener("Grow", [&r](std::string_view) {
        for (int i = 0; i < 50; ++i) r.bridge.AddBroadcastListener("Grow", [](std::string_view) {});
        r.listener_calls.push_back("grow");
    });
    r.bridge.AddBroadcastListener("Grow", [&r](std::string_view) {
        r.listener_calls.push_back("reset");
        r.bridge.Reset();
    });
    r.bridge.AddBroadcastListener("Grow", [&r](std::string_view) { r.listener_calls.push_back("third"); });

    ASSERT_TRUE(r.handle(R"({"type":"nimbo-service","cmd":"Self"})"));
    ASSERT_TRUE(r.handle(R"({"type":"nimbo-service","cmd":"Self"})"));
    ASSERT_TRUE(r.handle(R"({"type":"nimbo-broadcast","request_id":"g","cmd":"Grow"})"));
    EXPECT_EQ(r.posts(), (vector<string>{
                             R"({"type":"nimbo-reply","command":"service","ok":1,"cmd":"Self","body":{"first":1}})",
                             R"({"type":"nimbo-reply","command":"service","ok":1,"cmd":"Self","body":{"second":1}})",
                             R"({"type":"nimbo-reply","command":"broadcast","ok":1,"request_id":"g","cmd":"Grow","listeners":3})"}));
    // The listeners called are the ones registered when the broadcast arrived.
    EXPECT_EQ(r.listener_calls, (vector<string>{"grow", "reset", "third"}));
    // The Reset called from inside the listener cleared the services registered earlier.
    EXPECT_EQ(r.bridge.service_count(), 0u);
}

struct heartbeat_config_case {
    const char *fields;
    bool enabled;
    uint64_t interval;
};

// Each case starts at interval 3000. The tick at 10000 sends heartbeat 1 and sets the next due
// time to 13000. The config then resets that schedule, so the tick at 10001 sends heartbeat 2 at
// once and sets the next due time to 10001 plus the interval. Worked rows: 5 is raised to 100; 0
// and -20 default to 1000; true reads as 1, giving 100; false reads as 0, giving 1000; quoted,
// null or absent values keep 3000.
TEST(PageBridgeHeartbeat, ConfigurationClampsAndTheNextTickSendsAtOnce) {
    const heartbeat_config_case cases[] = {
        {R"("interval_ms":5)", true, 100},
        {R"("interval_ms":0)", true, 1000},
        {R"("interval_ms":-20)", true, 1000},
        {R"("interval_ms":60001)", true, 60000},
        {R"("interval_ms":99999999999)", true, 60000},
        {R"("interval_ms":true)", true, 100},
        {R"("interval_ms":false)", true, 1000},
        {R"("interval_ms":250)", true, 250},
        {R"("interval_ms":"250")", true, 3000},       // not numeric: kept
        {R"("interval_ms":null)", true, 3000},
        {R"("other":1)", true, 3000},                 // absent: kept
        {R"("enabled":true,"interval_ms":400)", true, 400},
        {R"("enabled":2)", true, 3000},
        {R"("enabled":"false")", true, 3000},        // quoted: kept
        {R"("cfg":{"enabled":false,"interval_ms":150})", false, 150},  // loose lookups see nested keys
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fields);
        rig r;
        ASSERT_TRUE(r.handle(R"({"type":"nimbo-heartbeat-config","interval_ms":3000})"));
        ASSERT_TRUE(r.handle(kReady));
        r.bridge.Tick(r.ctx(), 10000);  // next due at 13000
        r.posts();
        ASSERT_TRUE(r.handle(string(R"({"type":"nimbo-heartbeat-config",)") + c.fields + "}"));
        EXPECT_EQ(r.bridge.heartbeat_enabled(), c.enabled);
        EXPECT_EQ(r.bridge.heartbeat_ms(), c.interval);
        const auto reply = r.posts();
        ASSERT_EQ(reply.size(), 1u);
        EXPECT_EQ(reply[0], R"({"type":"nimbo-reply","command":"heartbeat-config","ok":1,"heartbeat_enabled":)" +
                                std::to_string(c.enabled ? 1 : 0) + R"(,"heartbeat_ms":)" + std::to_string(c.interval) + "}");
        r.bridge.Tick(r.ctx(), 10001);  // well before the old due time
        const auto hb = r.posts();
        if (c.enabled) {
            EXPECT_EQ(hb, vector<string>{R"({"type":"nimbo-heartbeat","seq":2,"module_ms":10001,"width":1280,"height":720})"});
            EXPECT_EQ(r.bridge.next_heartbeat_ms(), 10001 + c.interval);
        } else {
            EXPECT_TRUE(hb.empty());
        }
    }
}

TEST(PageBridgeHeartbeat, SentOnlyWhenReadyEnabledAndDue) {
    rig r;
    auto seqs = [&] {
        vector<string> out;
        for (auto &p : r.posts()) out.push_back(p.substr(0, p.find(",\"module_ms\"")));
        return out;
    };
    r.bridge.Tick(r.ctx(), 1000);  // page not ready
    EXPECT_TRUE(seqs().empty());
    ASSERT_TRUE(r.handle(kReady));
    r.posts();
    // The first tick after ready sends at once and sets the next due time to 6000. 5999 is too
    // early, 6000 sends heartbeat 2 and sets 7000, and 6500 is too early.
    r.bridge.Tick(r.ctx(), 5000);  // first tick after readiness: at once
    r.bridge.Tick(r.ctx(), 5999);
    r.bridge.Tick(r.ctx(), 6000);
    r.bridge.Tick(r.ctx(), 6500);
    EXPECT_EQ(seqs(), (vector<string>{R"({"type":"nimbo-heartbeat","seq":1)", R"({"type":"nimbo-heartbeat","seq":2)"}));

    ViewContext no_view = r.ctx();
    no_view.view_id = 0;
    // view_id 0 means there is no view. The tick neither sends nor counts, so heartbeat_seq stays
    // at 2.
    r.bridge.Tick(no_view, 9000);  // no view: nothing, nothing counted
    EXPECT_EQ(r.bridge.heartbeat_seq(), 2u);

    // Losing the page clears ready and zeroes the next due time, so after the next ready the first
    // tick sends at once, as it does at 9001.
    r.bridge.MarkPageLost();
    EXPECT_FALSE(r.bridge.page_ready());
    EXPECT_EQ(r.bridge.next_heartbeat_ms(), 0u);
    r.bridge.Tick(r.ctx(), 9000);
    EXPECT_TRUE(seqs().empty());

    ASSERT_TRUE(r.handle(kReady));  // the page is back: hello again, heartbeat at the next tick
    r.posts();
    r.bridge.Tick(r.ctx(), 9001);
    EXPECT_EQ(seqs(), vector<string>{R"({"type":"nimbo-heartbeat","seq":3)"});

    ASSERT_TRUE(r.handle(R"({"type":"nimbo-heartbeat-config","enabled":false})"));
    r.posts();
    // 20000 is long past due, yet nothing is sent because the heartbeat is disabled.
    r.bridge.Tick(r.ctx(), 20000);
    EXPECT_TRUE(seqs().empty());
}

// While the page is not ready, broadcasts are queued, up to 32 entries. A cmd already queued is
// replaced in its slot: Msg_5 stays at index 3, after Msg_2, Msg_3 and Msg_4. A broadcast with an
// empty cmd is dropped. On ready, the hello goes out first and the queue follows in order, making
// 33 posts.
TEST(PageBridgePending, QueuedUntilReadyThenFlushedAfterTheHello) {
    rig r;
    for (int i = 1; i <= 33; ++i) r.bridge.Broadcast(r.ctx(), "Msg_" + std::to_string(i), "{\"n\":" + std::to_string(i) + "}");
    r.bridge.Broadcast(r.ctx(), "Msg_5", R"({"n":"five"})");  // replaced in place
    r.bridge.Broadcast(r.ctx(), "", R"({"ignored":1})");
    EXPECT_TRUE(r.posts().empty());
    ASSERT_EQ(r.bridge.pending().size(), 32u);
    EXPECT_EQ(r.bridge.pending().front().first, "Msg_2");  // the 33rd pushed out the first
    EXPECT_EQ(r.bridge.pending()[3], (std::pair<string, string>{"Msg_5", R"({"n":"five"})"}));

    r.bridge.MarkPageLost();  // pending entries survive
    ASSERT_TRUE(r.handle(kReady));
    const auto out = r.posts();
    ASSERT_EQ(out.size(), 33u);
    EXPECT_EQ(out[0].rfind(R"({"type":"nimbo-hello")", 0), 0u);
    EXPECT_EQ(out[1], R"({"type":"nimbo-broadcast","cmd":"Msg_2","body":{"n":2}})");
    EXPECT_EQ(out[4], R"({"type":"nimbo-broadcast","cmd":"Msg_5","body":{"n":"five"}})");
    EXPECT_EQ(out[32], R"({"type":"nimbo-broadcast","cmd":"Msg_33","body":{"n":33}})");
    EXPECT_TRUE(r.bridge.pending().empty());

    // Ready: sent at once, never queued.
    r.bridge.Broadcast(r.ctx(), "Msg_now", "");
    EXPECT_EQ(r.posts(), vector<string>{R"({"type":"nimbo-broadcast","cmd":"Msg_now","body":{}})"});
    EXPECT_TRUE(r.bridge.pending().empty());
}

TEST(PageBridgePending, ReplacingTheOldestKeepsItFirstInLine) {
    rig r;
    for (int i = 1; i <= 32; ++i) r.bridge.Broadcast(r.ctx(), "Msg_" + std::to_string(i), "{}");
    // Replacing Msg_1's body keeps it at the front and counts as no new entry; only the next
    // distinct cmd, Msg_33, evicts it.
    r.bridge.Broadcast(r.ctx(), "Msg_1", R"({"v":2})");  // same cmd: nothing dropped
    ASSERT_EQ(r.bridge.pending().size(), 32u);
    EXPECT_EQ(r.bridge.pending().front(), (std::pair<string, string>{"Msg_1", R"({"v":2})"}));
    r.bridge.Broadcast(r.ctx(), "Msg_33", "{}");  // distinct: Msg_1 goes
    EXPECT_EQ(r.bridge.pending().front().first, "Msg_2");
    EXPECT_EQ(r.bridge.pending().back().first, "Msg_33");
}

// With no host, a view id of zero or below, or a table that ends partway through the
// post_page_message slot, nothing is posted and that slot is never called. Readiness, queue
// flushing and handler calls still happen.
TEST(PageBridgeSending, NothingIsSentWithoutHostViewOrSlotButStateStillChanges) {
    struct send_case {
        const char *name;
        uint32_t table_size;
        bool null_host;
        int32_t view_id;
    };
    const send_case cases[] = {
        {"no_host", VTOM_HOST_API_SIZE, true, 7},
        {"view_zero", VTOM_HOST_API_SIZE, false, 0},
        {"view_negative", VTOM_HOST_API_SIZE, false, -3},
        {"table_ends_inside_post_page_message", offsetof(VTOM_HostApi, post_page_message) + 7, false, 7},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        rig r(c.table_size);
        ViewContext ctx = r.ctx();
        ctx.view_id = c.view_id;
        if (c.null_host) ctx.host = nullptr;
        r.bridge.Broadcast(ctx, "Msg_Q", "{}");
        EXPECT_TRUE(r.bridge.HandlePageMessage(ctx, kReady));
        EXPECT_TRUE(r.bridge.page_ready());
        EXPECT_TRUE(r.bridge.pending().empty());  // flushed (into nowhere)
        EXPECT_TRUE(r.bridge.HandlePageMessage(ctx, R"({"type":"nimbo-service","cmd":"Svc"})"));
        EXPECT_EQ(r.service_bodies.size(), 1u);
        r.bridge.Tick(ctx, 5000);
        EXPECT_TRUE(r.host.page_posts().empty());
        EXPECT_EQ(r.host.count("post_page_message"), 0u);
    }
}

TEST(PageBridgeLifecycle, ResetRestoresEveryFieldAndEmptiesTheRegistries) {
    rig r;
    r.bridge.RegisterService("Svc", [](std::string_view, string &) { return true; });
    r.bridge.Broadcast(r.ctx(), "Msg_A", "{}");
    ASSERT_TRUE(r.handle(R"({"type":"nimbo-heartbeat-config","enabled":0,"interval_ms":300})"));
    ASSERT_TRUE(r.handle(kReady));
    r.bridge.Tick(r.ctx(), 100);
    r.bridge.Broadcast(r.ctx(), "Msg_B", "{}");
    // The Svc registration above replaced the rig's Svc, so exactly one replacement is logged.
    ASSERT_EQ(r.bridge.ReplacedServices().size(), 1u);

    // Reset returns everything to the defaults: not ready, heartbeat enabled at 1000 ms, next due
    // 0, sequence and message count 0, and empty services, listeners, queue and replacement log.
    r.bridge.Reset();
    EXPECT_FALSE(r.bridge.page_ready());
    EXPECT_TRUE(r.bridge.heartbeat_enabled());
    EXPECT_EQ(r.bridge.heartbeat_ms(), 1000u);
    EXPECT_EQ(r.bridge.next_heartbeat_ms(), 0u);
    EXPECT_EQ(r.bridge.heartbeat_seq(), 0u);
    EXPECT_EQ(r.bridge.page_messages(), 0u);
    EXPECT_EQ(r.bridge.service_count(), 0u);
    EXPECT_TRUE(r.bridge.pending().empty());
    EXPECT_TRUE(r.bridge.ReplacedServices().empty());
    r.posts();
    r.listener_calls.clear();
    // The rig's Evt listeners are gone after Reset, so the broadcast calls nobody and reports 0
    // listeners.
    ASSERT_TRUE(r.handle(R"({"type":"nimbo-broadcast","request_id":"x","cmd":"Evt"})"));
    EXPECT_TRUE(r.listener_calls.empty());
    EXPECT_EQ(r.posts(), vector<string>{R"({"type":"nimbo-reply","command":"broadcast","ok":1,"request_id":"x","cmd":"Evt","listeners":0})"});
}

}  // namespace
