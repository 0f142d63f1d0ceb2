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

struct captured_log {
    std::mutex mu;
    vector<string> lines;
    static void sink(void *ctx, uint32_t, const char *body) {
        auto *self = static_cast<captured_log *>(ctx);
        std::lock_guard lk(self->mu);
        self->lines.emplace_back(body);
    }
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
    void SetUp() override {
        reder_log_sink::instance().set_host_sink(&captured_log::sink, &log);
        reder_log_sink::instance().set_forward_to_host(true);
        ASSERT_TRUE(view.init(&host.api(), &host.params(), nullptr));
    }
    void TearDown() override {
        view.uninit();
        reder_log_sink::instance().clear_host_sink();
    }
    guide_browser_view view;
    nimbo::sim::sim_host host;
    captured_log log;
};

TEST_F(WebLogService, LogsUpTo512BytesWholeAndTruncatesLongerTextsWithTheirSize) {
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
        const string request = R"({"type":"nimbo-service","request_id":"w","cmd":"Srv_InGame_WebLog","body":{"log":")" +
                               c.text + R"("}})";
        const size_t before = host.page_posts_to(view.view_id()).size();
        ASSERT_TRUE(view.OnPageMessage(view.view_id(), request));
        EXPECT_EQ(log.with("OnWebLog").back(), c.expected_line);
        EXPECT_EQ(host.page_posts_to(view.view_id(), before),
                  vector<string>{R"({"type":"nimbo-reply","command":"service","ok":1,"request_id":"w",)"
                                 R"("cmd":"Srv_InGame_WebLog","body":{"log":")" + c.text + R"("}})"});
    }
    EXPECT_EQ(log.with("OnWebLog").size(), 3u);
}

TEST_F(WebLogService, TheServiceIsRegisteredAgainAfterEveryInit) {
    ASSERT_TRUE(view.bridge().has_service("Srv_InGame_WebLog"));
    view.uninit();
    EXPECT_FALSE(view.bridge().has_service("Srv_InGame_WebLog"));
    ASSERT_TRUE(view.init(&host.api(), &host.params(), nullptr));
    EXPECT_TRUE(view.bridge().has_service("Srv_InGame_WebLog"));
    EXPECT_TRUE(view.bridge().ReplacedServices().empty());
}

}  // namespace
