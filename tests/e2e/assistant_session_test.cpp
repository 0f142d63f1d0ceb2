// A player's session with the assistant, seen on the reference page in the browser: a typed
// question and its streamed answer, the wake word with its greeting, the goodbye after silence,
// the microphone switch kept across a restart of the module, a battle, the hotkey and the popup
// of the web panel. Screenshots at the key moments are read back with OCR: the text must be
// drawn, not only present in the DOM.
#include <gtest/gtest.h>
#include <json/json.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "browser_fixture.h"
#include "vt_desktop.h"

namespace nimbo::test {
namespace {

// The greetings and goodbyes the module picks from.
const std::set<std::string> kGreetings = {"诶诶，咋啦？", "怎么啦？",     "我在呢！",         "干嘛干嘛？", "喊我干嘛呀~",
                                          "欸，什么事~", "嗯嗯，什么事？", "我在呀，咋啦？",   "嗯嗯,在的~", "欸，在的在的~",
                                          "我在呢，怎么啦？", "小柚来也！", "传我何事~", "来了来了！", "小柚在此！"};
const std::set<std::string> kGoodbyes = {"我先退下啦，有需要随时叫我~", "我先撤啦，有事喊我就行~", "我先走啦，需要我再喊~",
                                         "没事的话我就先走啦，随时找我哦~", "我先去后台待着啦，叫我就来~",
                                         "我先溜了，有事招呼一声就行~", "有问题再叫我哦~"};

// The model backend's answer for a topic, from its knowledge file.
std::string knowledge_answer(const std::string &topic) {
    std::ifstream f(NIMBO_GUIDE_KNOWLEDGE_FILE);
    Json::Value k;
    Json::CharReaderBuilder b;
    std::string errs;
    if (!Json::parseFromStream(b, f, &k, &errs)) return "";
    for (const auto &t : k["topics"])
        if (t["topic"].asString() == topic) return t["answer"].asString();
    return "";
}

// Texts of the conversation list: "user:..." or "assistant:..." with done flag.
struct bubble {
    std::string who, text;
    bool done;
};

class AssistantSession : public BrowserPageTest {
protected:
    std::vector<bubble> bubbles() {
        std::vector<bubble> out;
        const Json::Value v = js(
            "Array.from(document.querySelectorAll('#conversation li')).map(function(e){"
            "return [e.className, e.textContent, e.dataset.done === '1'];})");
        for (const auto &b : v) out.push_back({b[0].asString(), b[1].asString(), b[2].asBool()});
        return out;
    }
    std::string state() { return js("document.getElementById('state').dataset.state").asString(); }
    // The last assistant bubble's text, "" when none.
    std::string last_answer() {
        const auto bs = bubbles();
        for (auto it = bs.rbegin(); it != bs.rend(); ++it)
            if (it->who == "assistant") return it->text;
        return "";
    }
    // The wake word twice (the first one a user ever says only arms the gate), on the held clock.
    void wake_up() {
        vtd_clock_hold();
        ASSERT_TRUE(wake_->fire_wake());
        ASSERT_TRUE(wake_->settle());
        frame();
        ASSERT_TRUE(host_->wait_for_log_containing("First wakeup gate: first trigger", 10000));
        frame(1000);
        ASSERT_TRUE(wake_->fire_wake());
        ASSERT_TRUE(wake_->settle());
        frame();
        ASSERT_TRUE(rtc_->settle());  // the engine reports waiting for input
    }
    void wait_voice_ready() {
        ASSERT_TRUE(frames_until([&] { return wake_->listening(); }, 30)) << "the voice feature never got ready";
    }
};

TEST_F(AssistantSession, ATypedQuestionShowsTheQuestionAndTheStreamedAnswer) {
    start_module();
    if (HasFatalFailure()) return;
    wait_voice_ready();
    ASSERT_TRUE(host_->wait_for_log_containing("[voice_service_proxy] InitLLM success", 10000));
    const std::string question = "首领怎么打？";
    const std::string expected = knowledge_answer("boss");
    ASSERT_FALSE(expected.empty());

    // The player types the question and presses Send.
    js("document.getElementById('query').value = " + Json::FastWriter().write(Json::Value(question)));
    click("#send");

    // The answer grows on the page as the packets come, each text a prefix of the whole.
    std::vector<std::string> growth;
    ASSERT_TRUE(frames_until([&] {
        const std::string a = last_answer();
        if (!a.empty() && (growth.empty() || growth.back() != a)) growth.push_back(a);
        const auto bs = bubbles();
        return !bs.empty() && bs.back().who == "assistant" && bs.back().done;
    }, 30)) << "no finished answer; last: " << last_answer();
    const auto bs = bubbles();
    ASSERT_GE(bs.size(), 2u);
    EXPECT_EQ(bs[bs.size() - 2].who, "user");
    EXPECT_EQ(bs[bs.size() - 2].text, question);
    EXPECT_EQ(bs.back().text, expected);
    EXPECT_GE(growth.size(), 3u) << "the answer did not stream in";
    for (const auto &g : growth) EXPECT_EQ(expected.rfind(g, 0), 0u) << "not a prefix of the answer: " << g;
    EXPECT_EQ(state(), "listening");

    // What the DOM says is drawn there: the question, the answer's first words and the state,
    // read back from the pixels of their boxes.
    screenshot("typed_answer");
    std::string why;
    EXPECT_NE(drawn_text("#conversation li:nth-last-child(2)", &why).find("首领怎么打"), std::string::npos) << why;
    EXPECT_NE(drawn_text("#conversation li:last-child", &why).find("打首领先看它的抬手动作"), std::string::npos)
        << why;
    EXPECT_NE(drawn_text("#state", &why).find("LISTENING"), std::string::npos) << why;
}

}  // namespace
}  // namespace nimbo::test
