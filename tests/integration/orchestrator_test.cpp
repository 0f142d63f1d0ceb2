// The orchestrator through the real exports: table validation and old hosts, the helper
// process requirement, message guards and routing, the status reply and Init/Shutdown cycles.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "module_fixture.h"

using nimbo::sim::sim_host;
using nimbo::test::ModuleTest;

namespace {

// Drives every export once; a module that is not initialised must not call the host at all.
void poke_everything(nimbo::sim::module_driver &mod, sim_host &host) {
    // Each export is reached at least once between two ticks on the advancing host clock; view id
    // 7 is the first id the sim host hands out, so the page and view calls name the view an
    // initialised module would own.
    mod.tick(host.clock_ms += 16);
    mod.host_message(R"({"type":"status"})");
    mod.host_message(R"({"type":"show","visible":true})");
    mod.page_message(7, R"({"type":"nimbo-ping"})");
    mod.view_event(7, 1, 0);
    mod.tick(host.clock_ms += 16);
}

using nimbo::test::thread_count;
using nimbo::test::thread_count_after_exits;

}  // namespace

TEST_F(ModuleTest, InvalidTablesAreRefusedAndLeaveTheModuleInert) {
    // The helper runs, so a refused Init here can come only from the spoiled table, not from a
    // missing helper process, which also makes Init fail.
    ASSERT_TRUE(start_helper());
    // Each case spoils one thing in an otherwise complete host table, or passes null for the table
    // or the parameters; the two flags pick which pointer initialize receives.
    const struct {
        const char *name;
        void (*spoil)(sim_host &);
        bool null_api, null_params;
    } cases[] = {
        {"version 2", [](sim_host &h) { h.api().version = 2; }, false, false},
        {"version 0", [](sim_host &h) { h.api().version = 0; }, false, false},
        {"size 23", [](sim_host &h) { h.api().size = 23; }, false, false},
        {"size 0", [](sim_host &h) { h.api().size = 0; }, false, false},
        {"slot 0 null", [](sim_host &h) { h.api().create_web_view = nullptr; }, false, false},
        {"null table", [](sim_host &) {}, true, false},
        {"null params", [](sim_host &) {}, false, true},
    };
    // A fresh host per case keeps one case's records out of the next, and the fixture owns each
    // host, so it outlives the module until TearDown.
    for (const auto &c : cases) {
        sim_host &host = new_host();
        c.spoil(host);
        EXPECT_FALSE(mod_->initialize(c.null_api ? nullptr : &host.api(), c.null_params ? nullptr : &host.params()))
            << c.name;
        // After a refused Init, every export and a shutdown must leave both the call record and
        // the log empty: no log line may reach the host either.
        poke_everything(*mod_, host);
        mod_->shutdown();
        EXPECT_TRUE(host.calls().empty()) << c.name << ":\n" << host.describe();
        EXPECT_TRUE(host.log_lines().empty()) << c.name;
    }
}

TEST_F(ModuleTest, CallsBeforeInitAndShutdownBeforeInitDoNothing) {
    sim_host &host = new_host();
    poke_everything(*mod_, host);
    // Null buffers with a nonzero length, sent before Init, must be ignored like every other call.
    mod_->host_message_raw(nullptr, 5);
    mod_->page_message_raw(7, nullptr, 5);
    mod_->shutdown();
    // A second shutdown in a row, still before any Init, must be as harmless as the first.
    mod_->shutdown();
    EXPECT_TRUE(host.calls().empty());
}

TEST_F(ModuleTest, TwentyFourByteTableInitialisesWithEveryFallback) {
    // With a 24-byte table every host function after create_web_view is absent, so the module must
    // fall back for each of them.
    sim_host &host = new_host(24);  // only create_web_view
    init_full(host);
    poke_everything(*mod_, host);
    mod_->shutdown();
    const auto calls = host.calls();
    // Exactly one call is recorded: the ticks, messages and shutdown find no slot to call, not
    // even destroy_web_view.
    ASSERT_EQ(calls.size(), 1u) << host.describe();
    // No surface size, no game window: the screen size of the desktop.
    EXPECT_EQ(calls[0].slot, "create_web_view");
    // 1920 and 1080 are the desktop's screen size, and 7 is the view id the host returned.
    EXPECT_EQ(calls[0].detail, "about:blank, 0, 0, 1920, 1080, 0, -> 7");
    EXPECT_TRUE(host.log_lines().empty());  // no write_log slot
}

TEST_F(ModuleTest, OldHostTablesOnlyUseTheSlotsTheyCover) {
    const struct {
        uint32_t size;
        bool login_called;
    } cases[] = {{152, false}, {160, false}, {168, true}, {192, true}};
    for (const auto &c : cases) {
        sim_host &host = new_host(c.size);
        init_full(host);
        mod_->shutdown();
        // The helper is stopped after each case so that the next case's init_full starts it
        // afresh.
        helper_.stop();
        // The two checks complement each other: without the slot, the module logs that login
        // information is not available instead of asking for it.
        EXPECT_EQ(host.count("get_login_info"), c.login_called ? 1u : 0u) << "size " << c.size;
        EXPECT_EQ(host.has_log_containing("[ingame]login_info init, not available"), !c.login_called)
            << "size " << c.size;
        // None of these table sizes leads Init or the page load to call request_full_refresh or
        // reserved_slot.
        EXPECT_EQ(host.count("request_full_refresh"), 0u);
        EXPECT_EQ(host.count("reserved_slot"), 0u);
    }
}

TEST_F(ModuleTest, InitFailsWithoutTheHelperProcessAndRunsAfreshLater) {
    sim_host &host = new_host();
    // No helper has been started, so this Init fails.
    EXPECT_FALSE(mod_->initialize(host));
    EXPECT_TRUE(host.has_log_containing("[ERROR][voice_helper_guide.cpp:"));
    EXPECT_TRUE(host.has_log_containing("[ingame]Init, RIRadiz.exe is not exist."));
    EXPECT_EQ(host.count("create_web_view"), 0u);
    // The line count after the failure is the baseline: once the failed Init returns, nothing more
    // may be logged.
    const size_t lines_after_failure = host.log_lines().size();
    poke_everything(*mod_, host);  // exports stay disabled
    EXPECT_EQ(host.calls().size(), 0u);
    EXPECT_EQ(host.log_lines().size(), lines_after_failure);  // the forwarder was removed

    // The same host and module succeed once the helper runs, so a failed Init leaves nothing
    // behind that blocks a later one.
    ASSERT_TRUE(start_helper());
    EXPECT_TRUE(mod_->initialize(host));
    EXPECT_EQ(host.count("create_web_view"), 1u);
    // view_id 7 shows that the failed attempt used no view id; logged waits because the line
    // arrives from the writer thread.
    EXPECT_TRUE(logged(host, "[ingame]Init done, view_id=7, module_id=42"));
}

TEST_F(ModuleTest, LogLinesReachTheHostWithPrefixAndMappedLevel) {
    sim_host &host = new_host();
    // With --no-shared-info, Init logs "shared memory init failed" and still succeeds, which
    // supplies the ERROR line.
    ASSERT_TRUE(start_helper({"--no-shared-info"}));  // for an ERROR line
    ASSERT_TRUE(mod_->initialize(host));
    mod_->shutdown();  // delivers every line
    ASSERT_TRUE(logged(host, "[ingame]Init done"));  // the last of Init's lines: the others are in
    bool saw_key = false, saw_error = false;
    for (const auto &l : host.log_lines()) {
        // rfind at position 0 checks the prefix: every line must start with "nimbo [".
        EXPECT_EQ(l.text.rfind("nimbo [", 0), 0u) << l.text;
        if (l.text.find("[KEY][voice_helper_guide.cpp:") != std::string::npos &&
            l.text.find("[ingame]Init begin") != std::string::npos) {
            // KEY lines arrive at level 1 and ERROR lines at level 3.
            EXPECT_EQ(l.level, 1u);
            saw_key = true;
        }
        if (l.text.find("[ingame]Init, shared memory init failed") != std::string::npos) {
            EXPECT_EQ(l.level, 3u);
            saw_error = true;
        }
    }
    EXPECT_TRUE(saw_key);
    EXPECT_TRUE(saw_error);
}

TEST_F(ModuleTest, SeveralInitShutdownCyclesLeaveNothingBehind) {
    ASSERT_TRUE(start_helper());
    // The thread count with the helper running but the module not initialised; each cycle must
    // return to it.
    const size_t baseline = thread_count();
    for (int cycle = 0; cycle < 3; ++cycle) {
        sim_host &host = new_host();
        // A different first view id in each cycle (10, 11, 12) proves that shutdown destroys this
        // cycle's view and no other.
        host.next_view_id = 10 + cycle;
        ASSERT_TRUE(mod_->initialize(host)) << cycle;
        for (int i = 0; i < 10; ++i) mod_->tick(host.clock_ms += 16);
        mod_->shutdown();
        EXPECT_EQ(slot_details(host, "destroy_web_view"), std::vector<std::string>{std::to_string(10 + cycle)});
        // Threads the module started must be gone after shutdown, so the count may not exceed the
        // baseline.
        EXPECT_LE(thread_count_after_exits(baseline), baseline) << "cycle " << cycle;
        const size_t posted = host.count("post_host_message");
        poke_everything(*mod_, host);
        // The status message in poke_everything would post a host message if the exports were
        // still active after shutdown.
        EXPECT_EQ(host.count("post_host_message"), posted);  // disabled again after shutdown
    }
}

TEST_F(ModuleTest, MessagesUseExactlyTheGivenLength) {
    sim_host &host = new_host();
    init_full(host);
    // host_len is 23, the length of the JSON object alone, so the trailing garbage lies beyond the
    // given length.
    const char host_buf[] = "{\"type\":\"custom\",\"n\":1}GARBAGE-NOT-PART-OF-IT";
    const uint32_t host_len = static_cast<uint32_t>(std::strlen("{\"type\":\"custom\",\"n\":1}"));
    char page_buf[32];
    // The first 9 bytes are {"a":"b"}, and the buffer has no terminator, so reading past the
    // length would pull in the X's or run off the buffer.
    std::memcpy(page_buf, "{\"a\":\"b\"}XXXXXXXXXXXXXXXXXXXXXXX", 32);  // no terminator anywhere
    host.clear_records();
    mod_->host_message_raw(host_buf, host_len);
    mod_->page_message_raw(7, page_buf, 9);
    // Zero lengths send nothing: exactly one page post and one host message come out of the four
    // calls.
    mod_->host_message_raw(host_buf, 0);
    mod_->page_message_raw(7, page_buf, 0);
    // The custom host text reaches the page as it is, and the page text comes back to the host
    // wrapped as nimbo-page-message.
    EXPECT_EQ(host.page_posts(), std::vector<std::string>{"{\"type\":\"custom\",\"n\":1}"});
    EXPECT_EQ(host.host_messages(),
              std::vector<std::string>{"{\"type\":\"nimbo-page-message\",\"view_id\":7,\"payload\":{\"a\":\"b\"}}"});
}

TEST_F(ModuleTest, ShowAndSetInputReadTheirBooleansLoosely) {
    sim_host &host = new_host();
    init_full(host);
    const struct {
        const char *text;
        const char *expected;  // view id, value
    } cases[] = {
        {R"({"type":"show","visible":0})", "7, 0"},
        {R"({"type":"show","visible":false})", "7, 0"},
        {R"({"type":"show", "visible" : false })", "7, 0"},
        {R"({"type":"show","visible":-0})", "7, 0"},
        {R"({"type":"show"})", "7, 1"},
        {R"({"type":"show","visible":"0"})", "7, 1"},
        {R"({"type":"show","visible":true})", "7, 1"},
        {R"({"type":"show","visible":12})", "7, 1"},
        {R"({"type":"show","visible":-3})", "7, 1"},
        {R"({"type":"show","visible":null})", "7, 1"},
        {R"({"type":"show","visible":)", "7, 1"},
    };
    // Only a literal 0, -0 or false hides the view; a missing field, the string "0", any other
    // number, null and a cut-off text all count as true.
    for (const auto &c : cases) {
        host.clear_records();
        mod_->host_message(c.text);
        EXPECT_EQ(slot_details(host, "set_view_visible"), std::vector<std::string>{c.expected}) << c.text;
    }
    host.clear_records();
    mod_->host_message(R"({"type":"set_input","enabled":false})");
    mod_->host_message(R"({"enabled":0,"type":"set_input"})");
    mod_->host_message(R"({"type":"set_input"})");
    // set_input follows the same rule, and the field order does not matter.
    EXPECT_EQ(slot_details(host, "set_view_input_enabled"), (std::vector<std::string>{"7, 0", "7, 0", "7, 1"}));
}

TEST_F(ModuleTest, UnknownTypesReachThePageByteForByteAndJunkIsDropped) {
    sim_host &host = new_host();
    init_full(host);
    host.clear_records();
    const std::string unknown = "{ \"type\" : \"game-event\", \"data\": [1, 2, {\"x\":\"\\u00e9\"}] }";
    mod_->host_message(unknown);
    EXPECT_EQ(host.page_posts(), std::vector<std::string>{unknown});

    host.clear_records();
    // Each junk text either lacks a string type or is incomplete JSON, and none of them may reach
    // the host or the page.
    for (const char *junk : {"not json at all", "{\"kind\":\"show\"}", "{\"type\":5}", "{\"type\":\"unterminated}",
                             "{\"type\":\"bad\\q\"}", "\"type\"", "{\"x\":{\"type\"", "{\"type\":"}) {
        mod_->host_message(junk);
    }
    EXPECT_TRUE(host.calls().empty()) << host.describe();
}

TEST_F(ModuleTest, NavigateReloadAndLoginInfoMessages) {
    sim_host &host = new_host();
    init_full(host);
    host.clear_records();
    mod_->host_message(R"({"type":"navigate","url":"https://assist.example/page?x=1"})");
    mod_->host_message(R"({"type":"navigate","url":""})");
    mod_->host_message(R"({"type":"navigate"})");
    mod_->host_message(R"({"type":"reload"})");
    mod_->host_message(R"({"type":"login_info"})");
    // Five messages yield exactly two navigate calls, both naming the one non-empty url given.
    EXPECT_EQ(slot_details(host, "navigate"), (std::vector<std::string>{"7, https://assist.example/page?x=1",
                                                                       "7, https://assist.example/page?x=1"}));
    // 90210 is the sim host's login value, which the status reply below reports as zep_id.
    EXPECT_TRUE(logged(host, "[ingame]login_info host_message, zep_id=90210"));
}

TEST_F(ModuleTest, StatusReplyByteForByte) {
    sim_host &host = new_host();
    host.surface_width = 1600;
    host.surface_height = 900;
    // loading_ticks starts as the page load's tick count and grows by one for each tick_until poll
    // that fails, one per tick. With 40 load ticks and 5 waiting ticks it reaches 45, and the
    // three ticks below make the expected 48.
    int loading_ticks = init_full(host);
    // The helper hands over the ticket while the page loads and the gray check follows on the HTTP
    // client's thread, so the voice fields depend on how far that got: wait until the voice has
    // started (the line follows the flag), counting the ticks it takes.
    ASSERT_TRUE(tick_until(host, [&] {
        if (host.has_log_containing("[ingame] StartVoiceFeature, gray user")) return true;
        ++loading_ticks;
        return false;
    }));
    mod_->view_event(7, 1, 0);
    for (int i = 0; i < 3; ++i) mod_->tick(host.clock_ms += 16);
    // 1 is a number other than 0, so the reply shows visible as 1.
    mod_->host_message(R"({"type":"show","visible":1})");
    // Clearing the records here leaves the status reply as the only host message.
    host.clear_records();
    mod_->host_message(R"({"type":"status"})");
    // The width and height come from the host's 1600 by 900 surface; page_ready stays 0 because no
    // page announced itself.
    const std::string expected =
        "{\"type\":\"nimbo-status\",\"view_id\":7,\"width\":1600,\"height\":900,\"window_mode\":0,\"visible\":1,"
        "\"ticks\":" + std::to_string(loading_ticks + 3) + ",\"ready\":1,\"surface_ok\":1,\"surface_width\":1600,\"surface_height\":900,\"can_exclusive\":1,"
        "\"can_hit_test\":1,\"input_exclusive\":1,\"hit_test_mode\":1,\"alpha_threshold\":32,\"page_ready\":0,"
        "\"page_messages\":0,\"heartbeat_seq\":0,\"panel_chrome_view\":0,\"panel_content_view\":0,\"panel_visible\":0,"
        "\"panel_content_ready\":0,\"panel_dragging\":0,\"panel_host_managed\":1,\"voice_started\":1,\"is_gray\":1,"
        "\"has_login\":1,\"zep_id\":90210}";
    EXPECT_EQ(host.host_messages(), std::vector<std::string>{expected});

    // With no login and no surface size, the next reply reports zeros for both, without any tick
    // in between.
    host.login_known = false;
    host.surface_result = 0;
    host.clear_records();
    mod_->host_message(R"({"type":"status"})");
    ASSERT_EQ(host.host_messages().size(), 1u);
    const std::string reply = host.host_messages()[0];
    EXPECT_NE(reply.find("\"surface_ok\":0,\"surface_width\":0,\"surface_height\":0,"), std::string::npos) << reply;
    EXPECT_NE(reply.find(",\"has_login\":0,\"zep_id\":0}"), std::string::npos) << reply;
}

TEST_F(ModuleTest, ViewEventsAndPageMessagesAreReportedToTheHost) {
    sim_host &host = new_host();
    init_full(host);
    host.clear_records();
    // The detail -105 passes through as a signed number.
    mod_->view_event(7, 2, -105);
    mod_->view_event(99, 4, 0);  // not our view: still reported, our view keeps living
    mod_->page_message(7, R"({"type":"page-said","v":[1]})");
    // After an event for view 99, the show message still goes to view 7.
    mod_->host_message(R"({"type":"show","visible":true})");
    EXPECT_EQ(host.host_messages(),
              (std::vector<std::string>{"{\"type\":\"nimbo-view-event\",\"view_id\":7,\"event\":2,\"detail\":-105}",
                                        "{\"type\":\"nimbo-view-event\",\"view_id\":99,\"event\":4,\"detail\":0}",
                                        "{\"type\":\"nimbo-page-message\",\"view_id\":7,\"payload\":{\"type\":\"page-said\",\"v\":[1]}}"}));
    EXPECT_EQ(slot_details(host, "set_view_visible"), std::vector<std::string>{"7, 1"});
}

TEST_F(ModuleTest, ViewFollowsTheGameWindowWhenTheHostHasNoSurfaceSize) {
    // The game window: the largest visible unowned window of parent_pid; windowed mode when it
    // does not cover the screen.
    vtd_set_screen_size(1920, 1080);
    const uint32_t game_pid = 4242;
    // Small is smaller, Hidden is not visible and Owned has an owner, so the view takes Game's
    // 1264 by 711 client area.
    vtd_create_window(game_pid, 0, "Small", {0, 0, 640, 480}, {0, 0, 640, 480}, 1);
    vtd_create_window(game_pid, 0, "Game", {100, 50, 1380, 800}, {0, 0, 1264, 711}, 1);
    vtd_create_window(game_pid, 0, "Hidden", {0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 0);
    vtd_create_window(game_pid, 1, "Owned", {0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 1);
    sim_host &host = new_host();
    // surface_result 0 removes the host's surface size, so the module turns to the game window of
    // parent_pid.
    host.surface_result = 0;
    host.params().parent_pid = game_pid;
    init_full(host);
    // Game does not cover the 1920 by 1080 screen, so window_mode is 1.
    EXPECT_EQ(slot_details(host, "create_web_view"), std::vector<std::string>{"about:blank, 0, 0, 1264, 711, 0, -> 7"});
    // The assistant page's controller placed the view over the whole game window.
    EXPECT_EQ(host.host_messages(), std::vector<std::string>{
                                        R"({"type":"nimbo-rect","view_id":7,"x":0,"y":0,"width":1264,"height":711,"window_mode":1})"});
    mod_->host_message(R"({"type":"status"})");
    ASSERT_EQ(host.host_messages().size(), 2u);
    // The status reply keeps the game window's size and mode.
    EXPECT_NE(host.host_messages()[1].find("\"width\":1264,\"height\":711,\"window_mode\":1,"), std::string::npos);
}
