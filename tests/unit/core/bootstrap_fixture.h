// The fixture of the voice bootstrap tests: TheVoiceHelperGuide() driven directly with a sim
// host, the helper stand-in publishing the shared information (its pipe off: the tests hand the
// ticket over themselves) and the web backend stand-in answering on the build's backend port over
// TLS. The bootstrap clock is injected, so the RTC deferral, the gray check's elapsed time and the
// battle poll's interval are exact.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backend_port.h"
#include "base/reder_log_sink.h"
#include "core/voice_helper_guide.h"
#include "helper_process.h"
#include "main_thread_wait.h"
#include "net/http_client.h"
#include "net/qos_command.h"
#include "qos_unit_collector.h"
#include "sim_host.h"
#include "web_backend.h"

namespace bootstrap_test {

using namespace std::chrono_literals;
using std::string;
using std::vector;

constexpr uint64_t kClockStart = 100000;

inline VoiceHelperGuide &guide() { return TheVoiceHelperGuide(); }

class bootstrap_fixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Our own session: helper stand-ins of other runs on this machine stay invisible.
        setenv("NIMBO_SESSION_TAG", ("core-boot-" + std::to_string(getpid())).c_str(), 1);
        root_ = ::testing::TempDir() + "/nimbo_boot_" + std::to_string(getpid());
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_ + "/drives/C");
        setenv("NIMBO_DRIVE_ROOT", (root_ + "/drives").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root_ + "/appdata").c_str(), 1);
        // The test backend, whose certificate the module accepts there.
        std::ofstream(root_ + "/drives/C/vtdebug.txt") << "[VoiceHelper]\r\nServerMode=2\r\n";
        string cert, key;
        ASSERT_TRUE(nimbo::sim::make_self_signed_cert(root_ + "/tls", cert, key));
        backend_ = new nimbo::sim::web_backend(true, cert, key);
        ASSERT_EQ(backend_->start(backend_port()), backend_port());
    }
    static void TearDownTestSuite() {
        delete backend_;
        backend_ = nullptr;
        std::filesystem::remove_all(root_);
    }
    void SetUp() override {
        ASSERT_NE(backend_, nullptr);
        unit_qos_collector().clear();
    }
    void TearDown() override {
        if (running_) guide().Uninit();
        running_ = false;
        guide().SetClockForTests({});
    }

    // The helper stand-in with `args` (its pipe off), the injected clock, then Init.
    bool start(vector<string> args = {}) { return start_helper(std::move(args)) && init_module(); }
    bool start_helper(vector<string> args) {
        args.emplace_back("--no-pipe");
        return helper_.start(nimbo::sim::helper_process::default_path(), args, true);
    }
    bool init_module() {
        guide().SetClockForTests([this] { return clock_.load(); });
        running_ = guide().Init(&host_.api(), &host_.params());
        return running_;
    }

    // Ticks until `pred` holds; between ticks it waits for the next HTTP result to reach the
    // main-thread queue (briefly, when only a bootstrap worker is left to finish).
    template <class F>
    bool tick_until(F pred, std::chrono::milliseconds limit = 10s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        auto &client = ulmo_zep::http_util::http_client::instance();
        for (;;) {
            guide().Tick(++host_now_);
            if (pred()) return true;
            const auto now = std::chrono::steady_clock::now();
            if (now >= end) return false;
            if (client.in_flight_count() > 0) {
                client.wait_for_delivery(std::min<std::chrono::milliseconds>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(end - now), 50ms));
            } else {
                std::this_thread::yield();
            }
        }
    }
    void ticks(int n) {
        for (int i = 0; i < n; ++i) guide().Tick(++host_now_);
    }

    // Telemetry flushed, the module shut down: every report and log line has arrived.
    void finish() {
        EXPECT_TRUE(settle_main_thread());
        qos_command::instance().WaitIdle(10000);
        guide().Uninit();
        running_ = false;
    }

    // The module's log lines so far that contain `needle`.
    vector<string> lines(const string &needle) const {
        reder_log_sink::instance().flush();
        vector<string> out;
        for (const auto &l : host_.log_lines())
            if (l.text.find(needle) != string::npos) out.push_back(l.text);
        return out;
    }
    size_t logged(const string &needle) const { return lines(needle).size(); }
    // Position of the first line containing `needle` in the whole log, -1 when absent.
    long position(const string &needle) const {
        reder_log_sink::instance().flush();
        const auto all = host_.log_lines();
        for (size_t i = 0; i < all.size(); ++i)
            if (all[i].text.find(needle) != string::npos) return static_cast<long>(i);
        return -1;
    }
    // Each line logged exactly once, in this order.
    void expect_logged_once_in_order(std::initializer_list<const char *> order) const {
        long last = -1;
        for (const char *needle : order) {
            EXPECT_EQ(logged(needle), 1u) << needle;
            const long at = position(needle);
            EXPECT_GT(at, last) << needle;
            last = at;
        }
    }
    static bool is_error(const string &line) { return line.find("[ERROR]") != string::npos; }
    static bool is_warn(const string &line) { return line.find("[WARN]") != string::npos; }

    // The gray check's records: [outcome, elapsed ms, error].
    static vector<vector<int>> gray_reports() {
        vector<vector<int>> out;
        for (const auto &r : unit_qos_collector().reports())
            if (r.qos_id() == 6053 && r.kind() == 56) out.push_back(r.event_ints());
        return out;
    }
    static size_t requests(const char *path) { return backend_->requests_to(path).size(); }

    static inline string root_;
    static inline nimbo::sim::web_backend *backend_ = nullptr;
    nimbo::sim::sim_host host_;
    nimbo::sim::helper_process helper_;
    std::atomic<uint64_t> clock_{kClockStart};
    uint64_t host_now_ = 1000;
    bool running_ = false;
};

}  // namespace bootstrap_test
