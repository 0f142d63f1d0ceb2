// Shared fixture of the integration tests: the real libnimbo.so, loaded once through dlopen and
// driven by a sim host, with this run's own session tag so that helper stand-ins of other runs
// on the machine are invisible to the module (and ours to them).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <thread>
#include <memory>
#include <vector>
#include <string>

#include "helper_process.h"
#include "sim_host.h"
#include "model_backend.h"
#include "process_threads.h"
#include "vt_desktop.h"
#include "web_backend.h"

namespace nimbo::test {

inline sim::module_driver &the_module() {
    static sim::module_driver mod;
    if (!mod.loaded()) {
        // Before the module's first look at the session tag.
        const std::string tag = "it-" + std::to_string(getpid());
        setenv("NIMBO_SESSION_TAG", tag.c_str(), 1);
        std::string err;
        if (!mod.load(NIMBO_MODULE_PATH, &err)) ADD_FAILURE() << "cannot load " << NIMBO_MODULE_PATH << ": " << err;
    }
    return mod;
}

// After Init the module asks the web backend for its configuration and, on the tick after the
// answer, loads the assistant page into the view (a navigation). Tests that talk to the page or
// count ticks start after that: a page that announced itself before it is lost with the
// navigation. Ticks at 60 Hz on the host clock; the number of ticks, or -1 after 10 s.
inline int load_assistant_page(sim::sim_host &host, sim::module_driver &mod) {
    if (host.api().size < offsetof(VTOM_HostApi, navigate) + sizeof(host.api().navigate)) return 0;  // cannot navigate
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int ticks = 0;
    while (host.count("navigate") == 0) {
        if (std::chrono::steady_clock::now() > until) return -1;
        mod.tick(host.clock_ms += 16);
        ++ticks;
        // A frame's pause, as a host has between ticks: the answer arrives on the library's own
        // HTTP thread, which the host ABI gives no signal for; the loop ends on the navigation.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return ticks;
}

// The web backend stand-in every test of this program has (web_backend_environment.cpp); null
// while it is stopped. The model backend beside it serves the model channel on the build's model
// port (NIMBO_MODEL_BACKEND_PORT); both present the certificate at backend_cert_path().
extern sim::web_backend *g_web_backend;
extern sim::model_backend *g_model_backend;
bool start_web_backend();
void stop_web_backend();
const std::string &backend_cert_path();

class ModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        vtd_reset();
        mod_ = &the_module();
        ASSERT_TRUE(mod_->loaded());
    }
    void TearDown() override {
        mod_->shutdown();  // no effect when not initialised
        helper_.stop();
        vtd_reset();
    }
    // Hosts live in the fixture so that they outlive the module until TearDown shut it down.
    sim::sim_host &new_host(uint32_t size = VTOM_HOST_API_SIZE) {
        hosts_.push_back(std::make_unique<sim::sim_host>(size));
        return *hosts_.back();
    }
    // With its control channel, so that start returns only once the stand-in has published its
    // blocks and listens on its pipe.
    bool start_helper(const std::vector<std::string> &args = {}) {
        return helper_.start(sim::helper_process::default_path(), args, true);
    }

    // A full, initialised module on a complete host table, its page loaded. The ticks it took.
    int init_full(sim::sim_host &host) {
        if (!start_helper()) {
            ADD_FAILURE() << "cannot start the helper stand-in";
            return 0;
        }
        if (!mod_->initialize(host)) {
            ADD_FAILURE() << "Init failed";
            return 0;
        }
        const int ticks = load_assistant_page(host, *mod_);
        EXPECT_GE(ticks, 0) << "the assistant page was not loaded";
        return ticks;
    }

    // Ticks the module at 60 Hz on the host clock until `done` holds (10 s at most): the helper
    // pipe and the HTTP client deliver on their own threads.
    template <class F>
    bool tick_until(sim::sim_host &host, F done) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            mod_->tick(host.clock_ms += 16);
            // A frame's pause between ticks (the library's threads give the host no signal);
            // the loop ends on `done`, never on the pause.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    static std::vector<std::string> slot_details(const sim::sim_host &host, const std::string &slot) {
        std::vector<std::string> out;
        for (const auto &c : host.calls())
            if (c.slot == slot) out.push_back(c.detail);
        return out;
    }

    // Log lines reach the host from the log sink's writer thread, a moment after the call that
    // logged them: wait (up to 5 s) for one to arrive.
    static bool logged(const sim::sim_host &host, const std::string &needle) {
        return host.wait_for_log_containing(needle, 5000);
    }

    sim::module_driver *mod_ = nullptr;
    sim::helper_process helper_;
    std::vector<std::unique_ptr<sim::sim_host>> hosts_;
};

}  // namespace nimbo::test
