// A host that shuts the module down from inside exit_overlay and frees its table at once, with
// the real libnimbo.so. The module asks for the exit when the page closes the assistant (a
// service, answered from inside VTOM_OnPageMessage) and when the helper switches the assistant
// off (VTOM_Tick). After the slot returns the module touches nothing of the host: no slot, no
// reply through the freed table, no log line that would start the log writer again.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "module_fixture.h"
#include "page_driver.h"

namespace {

using nimbo::sim::page_driver;
using nimbo::sim::sim_host;

using nimbo::test::thread_count;
using nimbo::test::thread_count_after_exits;

// The host of these tests: a copy of a sim host's table on the heap whose exit_overlay shuts the
// module down and then frees the table (poisoned first, so that a read of it afterwards finds a
// size and slots that are garbage; under AddressSanitizer the memory is really freed).
struct freeing_host {
    static inline freeing_host *current = nullptr;
    sim_host &host;
    nimbo::sim::module_driver &mod;
    VTOM_HostApi *table;
    std::unique_ptr<VTOM_HostApi> poisoned;  // kept, when not really freed, until the test ends

    freeing_host(sim_host &h, nimbo::sim::module_driver &m) : host(h), mod(m), table(new VTOM_HostApi(h.api())) {
        table->exit_overlay = &exit_overlay;
        current = this;
    }
    ~freeing_host() {
        delete table;
        current = nullptr;
    }
    static void exit_overlay(void *) {
        freeing_host &self = *current;
        self.host.record("exit_overlay", "shuts the module down");
        self.mod.shutdown();
        std::memset(static_cast<void *>(self.table), 0xA5, sizeof(VTOM_HostApi));
#if defined(__SANITIZE_ADDRESS__)
        delete self.table;
#else
        self.poisoned.reset(self.table);
#endif
        self.table = nullptr;
    }
};

// The calls the host recorded after its exit_overlay.
std::vector<std::string> calls_after_exit(const sim_host &host) {
    std::vector<std::string> after;
    bool seen = false;
    for (const auto &c : host.calls()) {
        if (seen) after.push_back(c.slot);
        seen = seen || c.slot == "exit_overlay";
    }
    return after;
}

class ReentrantShutdown : public nimbo::test::ModuleTest {};

TEST_F(ReentrantShutdown, ThePageClosingTheAssistantWhileTheHostShutsDownInsideExitOverlay) {
    sim_host &host = new_host();
    ASSERT_TRUE(start_helper({"--game-id", "1001"}));
    const size_t threads_before = thread_count();
    freeing_host fh(host, *mod_);
    ASSERT_TRUE(mod_->initialize(fh.table, &host.params()));
    ASSERT_GE(nimbo::test::load_assistant_page(host, *mod_), 0);
    const size_t posts_before = host.page_posts_to(7).size();

    mod_->page_message(7, page_driver::service("Srv_InGame_CloseVoiceHelper", "{}", "c1"));

    // Today's order up to the exit: the host hears "nimbo-closed", then exit_overlay.
    EXPECT_EQ(host.host_messages().back(), R"({"type":"nimbo-closed","view_id":7})");
    EXPECT_EQ(host.count("exit_overlay"), 1u);
    // The shutdown inside it destroyed the view; after that nothing: no reply to the page.
    EXPECT_EQ(calls_after_exit(host), std::vector<std::string>{"destroy_web_view"}) << host.describe();
    EXPECT_EQ(host.page_posts_to(7).size(), posts_before);
    // No thread of the module is left (a log line after the shutdown would start the writer).
    EXPECT_LE(thread_count_after_exits(threads_before), threads_before);

    // The module stays shut down.
    const size_t calls = host.calls().size();
    mod_->tick(host.clock_ms += 16);
    mod_->page_message(7, page_driver::service("Srv_InGame_CloseVoiceHelper", "{}", "c2"));
    EXPECT_EQ(host.calls().size(), calls);
}

TEST_F(ReentrantShutdown, TheHelperSwitchingTheAssistantOffWhileTheHostShutsDownInsideExitOverlay) {
    sim_host &host = new_host();
    ASSERT_TRUE(start_helper({"--game-id", "2002", "--switches", "1", "0", "0"}));
    const size_t threads_before = thread_count();
    freeing_host fh(host, *mod_);
    ASSERT_TRUE(mod_->initialize(fh.table, &host.params()));
    ASSERT_GE(nimbo::test::load_assistant_page(host, *mod_), 0);
    // Connected to the helper's pipe once it has asked for the ticket.
    ASSERT_TRUE(tick_until(host, [&] { return helper_.command("stats").find("req_ticket=1") != std::string::npos; }));

    ASSERT_EQ(helper_.command("set switches 0 0 0"), "ok");
    ASSERT_EQ(helper_.command("push setting-changed"), "ok");
    ASSERT_TRUE(tick_until(host, [&] { return host.count("exit_overlay") == 1; }));

    EXPECT_EQ(host.host_messages().back(), R"({"type":"nimbo-closed","view_id":7})");
    EXPECT_EQ(calls_after_exit(host), std::vector<std::string>{"destroy_web_view"}) << host.describe();
    EXPECT_LE(thread_count_after_exits(threads_before), threads_before);
    const size_t calls = host.calls().size();
    mod_->tick(host.clock_ms += 16);
    EXPECT_EQ(host.calls().size(), calls);
}

}  // namespace
