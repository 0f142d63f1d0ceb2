// What the helper tells the module about the login reaches the page: the ticket as a broadcast
// and through Srv_InGame_GetLoginTicket, zone, version and user through Srv_InGame_GetZoneVersion;
// the popup services answer through the same channel.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "module_fixture.h"
#include "page_driver.h"

using nimbo::sim::page_driver;
using nimbo::sim::page_text;

namespace {

class LoginServices : public nimbo::test::ModuleTest {
protected:
    // Returns the first service reply whose cmd matches, or nullptr; the pointer points into
    // `texts`, so it is valid only while that vector lives.
    static const page_text *reply_to(const std::vector<page_text> &texts, const std::string &cmd) {
        for (const auto &t : texts)
            if (t.command() == "service" && t.str("cmd") == cmd) return &t;
        return nullptr;
    }
};

}  // namespace

TEST_F(LoginServices, TicketAndLoginDataReachThePage) {
    auto &host = new_host();
    ASSERT_TRUE(start_helper({"--ticket", "Cookie:vt_ticket=abc123", "--game-version", "2.4.1", "--user-id", "u-77",
                              "--login-zone", "9"}));
    ASSERT_TRUE(mod_->initialize(host));
    ASSERT_GE(nimbo::test::load_assistant_page(host, *mod_), 0);
    page_driver page(host, *mod_, 7);
    // The ticket is broadcast to the page when it arrives; one that arrived before the page
    // announced itself waits and follows the hello.
    std::vector<page_text> seen = page.exchange(page_driver::page_ready("r1"));
    // The ticket broadcast may come in the reply to page_ready or in a later tick, so every
    // collected text is kept in `seen` and searched again on each tick.
    ASSERT_TRUE(tick_until(host, [&] {
        for (auto &t : page.collect()) seen.push_back(std::move(t));
        for (const auto &t : seen)
            if (t.type() == "nimbo-broadcast" && t.str("cmd") == "Msg_InGame_NoticeLoginTicket") return true;
        return false;
    }));
    for (const auto &t : seen) {
        if (t.str("cmd") == "Msg_InGame_NoticeLoginTicket") {
            EXPECT_EQ(t.json["body"]["ticket"].asString(), "Cookie:vt_ticket=abc123");
        }
    }

    // The login data arrives over the same pipe; ask until the store has it.
    std::string zone;
    // Each attempt sends a fresh Srv_InGame_GetZoneVersion; a reply with an empty zone means the
    // login data has not reached the store yet, so ticking goes on, and the version and account
    // checks run only on the reply that carries a zone.
    ASSERT_TRUE(tick_until(host, [&] {
        const auto texts = page.exchange(page_driver::service("Srv_InGame_GetZoneVersion", "{}", "z"));
        const auto *r = reply_to(texts, "Srv_InGame_GetZoneVersion");
        if (!r) return false;
        zone = r->json["body"]["zone"].asString();
        if (zone.empty()) return false;
        EXPECT_EQ(r->json["body"]["version"].asString(), "2.4.1");
        EXPECT_EQ(r->json["body"]["account_id"].asString(), "u-77");
        return true;
    }));
    EXPECT_EQ(zone, "9");

    // By now the ticket has been broadcast, so one exchange must already answer with it.
    const auto texts = page.exchange(page_driver::service("Srv_InGame_GetLoginTicket", "{}", "t"));
    const auto *r = reply_to(texts, "Srv_InGame_GetLoginTicket");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->json["body"]["ticket"].asString(), "Cookie:vt_ticket=abc123");
}

TEST_F(LoginServices, PopupServicesAnswerThroughThePage) {
    auto &host = new_host();
    init_full(host);
    page_driver page(host, *mod_, 7);
    page.exchange(page_driver::page_ready("r1"));
    // A request with a url answers ok 1, echoes the url and reaches the host's open_web_popup
    // slot, recorded as "0, url, title, x, y, width, height".
    auto texts = page.exchange(page_driver::service(
        "Srv_InGame_OpenWebPanel",
        R"({"url":"https://assist.example/detail","title":"Detail","x":10,"y":20,"width":640,"height":480})", "o"));
    const auto *open = reply_to(texts, "Srv_InGame_OpenWebPanel");
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(open->json["body"]["ok"].asInt(), 1);
    EXPECT_EQ(open->json["body"]["url"].asString(), "https://assist.example/detail");
    EXPECT_EQ(slot_details(host, "open_web_popup"),
              std::vector<std::string>{"0, https://assist.example/detail, Detail, 10, 20, 640, 480"});

    // Without a url the service still replies, but with ok 0.
    texts = page.exchange(page_driver::service("Srv_InGame_OpenWebPanel", R"({"title":"no url"})", "o2"));
    ASSERT_NE(reply_to(texts, "Srv_InGame_OpenWebPanel"), nullptr);
    EXPECT_EQ(reply_to(texts, "Srv_InGame_OpenWebPanel")->json["body"]["ok"].asInt(), 0);

    // Closing answers ok 1 and the host's close_web_popup slot records 100.
    texts = page.exchange(page_driver::service("Srv_InGame_ClosePanel", "{}", "c"));
    ASSERT_NE(reply_to(texts, "Srv_InGame_ClosePanel"), nullptr);
    EXPECT_EQ(reply_to(texts, "Srv_InGame_ClosePanel")->json["body"]["ok"].asInt(), 1);
    EXPECT_EQ(slot_details(host, "close_web_popup"), std::vector<std::string>{"100"});

    // The status reply must report panel_content_view 100, the same value close_web_popup
    // received, with the panel not visible and its content not ready.
    mod_->host_message(R"({"type":"status"})");
    ASSERT_FALSE(host.host_messages().empty());
    EXPECT_NE(host.host_messages().back().find(
                  "\"panel_chrome_view\":0,\"panel_content_view\":100,\"panel_visible\":0,\"panel_content_ready\":0,"),
              std::string::npos);
}
