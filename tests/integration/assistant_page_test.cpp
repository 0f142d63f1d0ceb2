// The assistant page through the real libnimbo.so: the address comes from the web backend's
// document for the helper's game, the page's initialisation is answered with its state, the
// helper choices reach the backend with the login cookie, and the page's close request ends the
// overlay once. A setting change of the helper reaches the page; its switch turning off closes
// the overlay the same way.
#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "module_fixture.h"
#include "page_driver.h"
#include "web_backend.h"

using nimbo::sim::page_driver;
using nimbo::sim::page_text;

namespace {

class AssistantPage : public nimbo::test::ModuleTest {
protected:
    static const page_text *find(const std::vector<page_text> &texts, const std::string &type, const std::string &cmd) {
        for (const auto &t : texts)
            if (t.type() == type && t.str("cmd") == cmd) return &t;
        return nullptr;
    }
};

}  // namespace

TEST_F(AssistantPage, ConfiguredPageInitialisesSavesChoicesAndClosesTheOverlayOnce) {
    auto *backend = nimbo::test::g_web_backend;
    ASSERT_NE(backend, nullptr);
    backend->clear_requests();
    auto &host = new_host();
    ASSERT_TRUE(start_helper({"--game-id", "1001", "--account-type", "1", "--ticket", "Cookie:vt_ticket=it;zep_id=777"}));
    ASSERT_TRUE(mod_->initialize(host));

    // The view navigates to the address the document gives for game 1001.
    ASSERT_TRUE(tick_until(host, [&] { return !slot_details(host, "navigate").empty(); }));
    EXPECT_EQ(slot_details(host, "navigate"), std::vector<std::string>{"7, https://page.test/assistant"});
    mod_->view_event(7, 2, 0);  // navigated

    page_driver page(host, *mod_, 7);
    page.exchange(page_driver::page_ready("r"));
    // The ticket has arrived from the helper before the page initialises.
    ASSERT_TRUE(tick_until(host, [&] { return logged(host, "[ingame] OnRecvLoginTicket"); }));
    page.collect();
    const auto texts = page.exchange(page_driver::service("Srv_InGame_WebInit", "{}", "w"));
    const page_text *reply = nullptr;
    for (const auto &t : texts)
        if (t.command() == "service" && t.str("cmd") == "Srv_InGame_WebInit") reply = &t;
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->num("ok"), 1);
    const page_text *ctx = find(texts, "nimbo-broadcast", "Msg_InGame_NoticeUserContext");
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->json["body"]["game_id"].asUInt64(), 1001u);
    EXPECT_EQ(ctx->json["body"]["account_type"].asString(), "chatly");
    const page_text *ticket = find(texts, "nimbo-broadcast", "Msg_InGame_NoticeLoginTicket");
    ASSERT_NE(ticket, nullptr);
    EXPECT_EQ(ticket->json["body"]["ticket"].asString(), "Cookie:vt_ticket=it;zep_id=777");
    ASSERT_NE(find(texts, "nimbo-broadcast", "Msg_InGame_ResolutionChange"), nullptr);

    // The wake-up choice is saved for the account of the login cookie.
    page.exchange(page_driver::service("Srv_InGame_ReqAllowVoiceWakeup", R"({"is_allow":1})", "v"));
    ASSERT_TRUE(tick_until(host, [&] { return backend->account_settings("777").count("aide") == 1; }));
    EXPECT_EQ(backend->account_settings("777").at("aide").asString(), R"({"is_init":1,"real_time_voice":1})");

    // Close: the host is told, the overlay ends; a second request changes nothing.
    page.exchange(page_driver::service("Srv_InGame_CloseVoiceHelper", "{}", "c1"));
    EXPECT_EQ(host.host_messages().back(), R"({"type":"nimbo-closed","view_id":7})");
    EXPECT_EQ(host.count("exit_overlay"), 1u);
    const size_t messages = host.host_messages().size();
    page.exchange(page_driver::service("Srv_InGame_CloseVoiceHelper", "{}", "c2"));
    EXPECT_EQ(host.host_messages().size(), messages);
    EXPECT_EQ(host.count("exit_overlay"), 1u);
    EXPECT_TRUE(logged(host, "[ai_helper_view] RequestExitOverlay, already closed, ignore"));
}

TEST_F(AssistantPage, SettingChangesReachThePageAndSwitchingOffClosesTheOverlayOnce) {
    auto &host = new_host();
    ASSERT_TRUE(start_helper({"--game-id", "2002", "--switches", "1", "0", "0"}));
    ASSERT_TRUE(mod_->initialize(host));
    ASSERT_TRUE(tick_until(host, [&] { return !slot_details(host, "navigate").empty(); }));
    // A configured address without a scheme gets the environment's prefix.
    EXPECT_EQ(slot_details(host, "navigate"), std::vector<std::string>{"7, https://www.page.test/2002"});

    // The module is connected to the helper's pipe once it has asked for the ticket.
    ASSERT_TRUE(tick_until(host, [&] { return helper_.command("stats").find("req_ticket=1") != std::string::npos; }));

    // Switched on, another game: the page is told of the change and of the new user context.
    page_driver page(host, *mod_, 7);
    page.exchange(page_driver::page_ready("r"));
    page.exchange(page_driver::service("Srv_InGame_WebInit", "{}", "w"));
    ASSERT_EQ(helper_.command("set game-id 2003"), "ok");
    ASSERT_EQ(helper_.command("push setting-changed"), "ok");
    std::vector<page_text> seen;
    ASSERT_TRUE(tick_until(host, [&] {
        for (auto &t : page.collect()) seen.push_back(std::move(t));
        return find(seen, "nimbo-broadcast", "Msg_InGame_SettingChanged") != nullptr;
    }));
    const page_text *ctx = find(seen, "nimbo-broadcast", "Msg_InGame_NoticeUserContext");
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->json["body"]["game_id"].asUInt64(), 2003u);
    EXPECT_EQ(host.count("exit_overlay"), 0u);

    ASSERT_EQ(helper_.command("set switches 0 0 0"), "ok");
    ASSERT_EQ(helper_.command("push setting-changed"), "ok");
    ASSERT_TRUE(tick_until(host, [&] { return host.count("exit_overlay") == 1; }));
    EXPECT_EQ(host.host_messages().back(), R"({"type":"nimbo-closed","view_id":7})");
    ASSERT_EQ(helper_.command("push setting-changed"), "ok");
    ASSERT_TRUE(tick_until(host, [&] { return host.has_log_containing("RequestExitOverlay, already closed, ignore"); }));
    EXPECT_EQ(host.count("exit_overlay"), 1u);
}

TEST_F(AssistantPage, APageInitialisingBeforeTheTicketAsksTheHelperAgain) {
    auto &host = new_host();
    // The helper answers the module's first request, but has no ticket yet.
    ASSERT_TRUE(start_helper({"--game-id", "1001", "--ticket", ""}));
    ASSERT_TRUE(mod_->initialize(host));
    ASSERT_GE(nimbo::test::load_assistant_page(host, *mod_), 0);
    ASSERT_TRUE(tick_until(host, [&] { return host.has_log_containing("[ingame] OnRecvLoginTicket, ticket length: 0"); }));
    EXPECT_NE(helper_.command("stats").find("req_ticket=1 "), std::string::npos);

    page_driver page(host, *mod_, 7);
    page.exchange(page_driver::page_ready("r"));
    page.exchange(page_driver::service("Srv_InGame_WebInit", "{}", "w"));
    EXPECT_TRUE(logged(host, "[ai_helper_view] OnWebInit, ticket not ready, re-requested from Helper"));
    ASSERT_TRUE(tick_until(host, [&] { return helper_.command("stats").find("req_ticket=2 ") != std::string::npos; }));
}
