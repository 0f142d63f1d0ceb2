// A second session of the real libnimbo.so in the same process, after a first one whose
// configuration requests were still unanswered at Shutdown (the web backend held them): the
// second session fetches what never arrived, as a first session in a fresh process would.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "module_fixture.h"
#include "web_backend.h"

using nimbo::sim::backend_fault;

namespace {

class SessionRestart : public nimbo::test::ModuleTest {
protected:
    void TearDown() override {
        if (nimbo::test::g_web_backend) nimbo::test::g_web_backend->clear_faults();
        ModuleTest::TearDown();
    }
    static size_t asked(const char *path) { return nimbo::test::g_web_backend->requests_to(path).size(); }
};

}  // namespace

// The page-address document is held by the backend for the whole first session; the second
// session asks for it again and loads the page it names.
TEST_F(SessionRestart, PageAddressDocumentUnansweredAtShutdownIsFetchedByTheNextSession) {
    auto *backend = nimbo::test::g_web_backend;
    ASSERT_NE(backend, nullptr);
    backend->clear_requests();
    ASSERT_TRUE(start_helper({"--game-id", "1001"}));
    backend->set_fault(nimbo::sim::kWebUrlDocPath, backend_fault{backend_fault::stall, 0});

    auto &first = new_host();
    ASSERT_TRUE(mod_->initialize(first));
    ASSERT_TRUE(tick_until(first, [&] { return asked(nimbo::sim::kWebUrlDocPath) == 1; }));
    mod_->shutdown();
    EXPECT_TRUE(slot_details(first, "navigate").empty()) << "no page without its address";

    backend->clear_faults();
    auto &second = new_host();
    ASSERT_TRUE(mod_->initialize(second));
    EXPECT_TRUE(tick_until(second, [&] { return !slot_details(second, "navigate").empty(); }))
        << "the second session never loaded the assistant page";
    EXPECT_EQ(asked(nimbo::sim::kWebUrlDocPath), 2u);
    ASSERT_FALSE(slot_details(second, "navigate").empty());
    EXPECT_NE(slot_details(second, "navigate").front().find("https://page.test/assistant"), std::string::npos)
        << slot_details(second, "navigate").front();
}

// The cloud settings request (made when the helper's login ticket arrives) is held by the backend
// until Shutdown; the next session's ticket fetches the settings again.
TEST_F(SessionRestart, CloudSettingsFetchUnansweredAtShutdownIsMadeAgainByTheNextSession) {
    auto *backend = nimbo::test::g_web_backend;
    ASSERT_NE(backend, nullptr);
    backend->clear_requests();
    ASSERT_TRUE(start_helper({"--game-id", "1001", "--ticket", "Cookie:vt_ticket=it;zep_id=778"}));
    backend->set_fault(nimbo::sim::kBtGetCfgPath, backend_fault{backend_fault::stall, 0});

    auto &first = new_host();
    ASSERT_TRUE(mod_->initialize(first));
    ASSERT_TRUE(tick_until(first, [&] { return asked(nimbo::sim::kBtGetCfgPath) == 1; }));
    mod_->shutdown();

    backend->clear_faults();
    auto &second = new_host();
    ASSERT_TRUE(mod_->initialize(second));
    ASSERT_TRUE(tick_until(second, [&] { return second.has_log_containing("[ingame] OnRecvLoginTicket"); }));
    EXPECT_TRUE(tick_until(second, [&] { return asked(nimbo::sim::kBtGetCfgPath) == 2; }))
        << "the second session never fetched the cloud settings";
    EXPECT_FALSE(second.has_log_containing("FetchCloudUserConfig skipped, already in flight"));
}
