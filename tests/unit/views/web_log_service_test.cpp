// The browser view's Srv_InGame_WebLog page service: logged whole up to 512 bytes, truncated with
// the total size above that, and the request echoed as the reply.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/reder_log_sink.h"
#include "sim_host.h"
#include "views/guide_browser_view.h"

using std::string;
using std::vector;

namespace {

// Collects the body of each record the log sink hands to the host. The mutex guards lines between
// the sink callback and with(). with() flushes the sink first, so every record written so far has
// reached sink before the lines are read.
struct captured_log {
    std::mutex mu;
    vector<string> lines;
    // ctx is the captured_log registered in SetUp. The level is ignored, and the body is copied
    // into a string of its own.
    static void sink(void *ctx, uint32_t, const char *body) {
        auto *self = static_cast<captured_log *>(ctx);
        std::lock_guard lk(self->mu);
        self->lines.emplace_back(body);
    }
    // Returns each line containing needle, with everything up to and including the first "] " cut
    // off. A kept line therefore starts at the bracket after it, which is why the expected lines
    // begin with "[guide_browser_view]".
    vector<string> with(const string &needle) {
        reder_log_sink::instance().flush();
        std::lock_guard lk(mu);
        vector<string> out;
        for (auto &l : lines)
            if (l.find(needle) != string::npos) out.push_back(l.substr(l.find("] [") + 2));
        return out;
    }
};

class WebLogService : public testing::Test {
protected:
    // The sink is set and forwarding switched on before init, so records the view writes while it
    // initialises are captured too.
    void SetUp() override {
        reder_log_sink::instance().set_host_sink(&captured_log::sink, &log);
        reder_log_sink::instance().set_forward_to_host(true);
        ASSERT_TRUE(view.init(&host.api(), &host.params(), nullptr));
    }
    // The view is uninitialised while host still exists, since members are destroyed in reverse
    // order with host going before view. The sink is then cleared so it no longer points at this
    // fixture's log.
    void TearDown() override {
        view.uninit();
        reder_log_sink::instance().clear_host_sink();
    }
    guide_browser_view view;
    nimbo::sim::sim_host host;
    captured_log log;
};

TEST_F(WebLogService, LogsUpTo512BytesWholeAndTruncatesLongerTextsWithTheirSize) {
    // 512 bytes is the largest text logged whole. b513 differs in its last byte, so a cut line
    // that kept the 'Z' would fail.
    const string b512(512, 'a');
    const string b513 = string(512, 'b') + "Z";
    const struct {
        string text;
        string expected_line;
    } cases[] = {
        {"short line", "[guide_browser_view] OnWebLog: short line"},
        {b512, "[guide_browser_view] OnWebLog: " + b512},
        {b513, "[guide_browser_view] OnWebLog: " + string(512, 'b') + " (truncated, total_bytes=513)"},
    };
    for (const auto &c : cases) {
        // The texts hold no quote or backslash, so they can be spliced into the JSON without
        // escaping.
        const string request = R"({"type":"nimbo-service","request_id":"w","cmd":"Srv_InGame_WebLog","body":{"log":")" +
                               c.text + R"("}})";
        // Only posts made after this count are compared, so the reply to this request is checked
        // alone.
        const size_t before = host.page_posts_to(view.view_id()).size();
        ASSERT_TRUE(view.OnPageMessage(view.view_id(), request));
        // back() is the newest OnWebLog record, the one for this request. The reply carries the
        // whole text even when the log line is cut.
        EXPECT_EQ(log.with("OnWebLog").back(), c.expected_line);
        EXPECT_EQ(host.page_posts_to(view.view_id(), before),
                  vector<string>{R"({"type":"nimbo-reply","command":"service","ok":1,"request_id":"w",)"
                                 R"("cmd":"Srv_InGame_WebLog","body":{"log":")" + c.text + R"("}})"});
    }
    // One record per request, and none from init or anywhere else.
    EXPECT_EQ(log.with("OnWebLog").size(), 3u);
}

// Control characters of the page's text are escaped where the text enters the log: one call is
// one record, and a line break in the text cannot start a record of its own.
TEST_F(WebLogService, ControlCharactersInThePageTextAreEscapedSoOneCallIsOneRecord) {
    const struct {
        string json_text;  // the "log" member as the page sends it (JSON escapes)
        string expected_line;
    } cases[] = {
        {R"(ok\r\n[2025-01-01 00:00:00][tid=1][FATAL][main.cpp:1] forged)",
         R"([guide_browser_view] OnWebLog: ok\r\n[2025-01-01 00:00:00][tid=1][FATAL][main.cpp:1] forged)"},
        {R"(a\nb)", R"([guide_browser_view] OnWebLog: a\nb)"},
        {R"(tab\there)", R"([guide_browser_view] OnWebLog: tab\there)"},
        {R"(nul\u0000bell\u0007del\u007fesc\u001b[31m)",
         R"([guide_browser_view] OnWebLog: nul\x00bell\x07del\x7fesc\x1b[31m)"},
        {R"(back\\slash and \u00e9t\u00e9)", "[guide_browser_view] OnWebLog: back\\slash and \xc3\xa9t\xc3\xa9"},
    };
    for (const auto &c : cases) {
        const string request = R"({"type":"nimbo-service","request_id":"w","cmd":"Srv_InGame_WebLog","body":{"log":")" +
                               c.json_text + R"("}})";
        ASSERT_TRUE(view.OnPageMessage(view.view_id(), request));
        const auto lines = log.with("OnWebLog");
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), c.expected_line);
        // The cast keeps bytes at 0x80 and above, such as the C3 A9 of the last case, from reading
        // as negative chars and failing the < 0x20 test.
        for (char ch : lines.back()) EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) << c.json_text;
    }
    EXPECT_EQ(log.with("OnWebLog").size(), 5u);
    // The text shaped like a record header appears in exactly one captured line, and that line is
    // the OnWebLog record of the first case.
    EXPECT_TRUE(log.with("[FATAL][main.cpp").size() == 1 && log.with("[FATAL][main.cpp")[0].find("OnWebLog: ok") != string::npos);
}

// uninit removes the service and each init registers it again. ReplacedServices stays empty across
// the second registration.
TEST_F(WebLogService, TheServiceIsRegisteredAgainAfterEveryInit) {
    ASSERT_TRUE(view.bridge().has_service("Srv_InGame_WebLog"));
    view.uninit();
    EXPECT_FALSE(view.bridge().has_service("Srv_InGame_WebLog"));
    ASSERT_TRUE(view.init(&host.api(), &host.params(), nullptr));
    EXPECT_TRUE(view.bridge().has_service("Srv_InGame_WebLog"));
    EXPECT_TRUE(view.bridge().ReplacedServices().empty());
}

}  // namespace
