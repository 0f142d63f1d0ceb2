// Settings files that once made VTOM_Initialize throw part-way through (after the browser view,
// the log writer, the telemetry uploader, the HTTP workers and the helper pipe had started):
// voice_config.json that cannot be read (a directory in its place) or nests arrays deeper than the
// JSON reader accepts. Reading and parsing never throw now: the module starts with the default
// settings, and its Shutdown leaves no thread, a closed log and no view behind. What an Init that
// does fail undoes is held by the orchestrator's unwinding tests (thread starts made to fail).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "../unit/base/log_test_support.h"
#include "module_fixture.h"

namespace {

namespace fs = std::filesystem;
using nimbo::sim::sim_host;

using nimbo::test::thread_count;
using nimbo::test::thread_count_after_exits;

// Where the module reads its settings (the roaming application data folder is redirected to the
// test's own by web_backend_environment.cpp).
fs::path settings_file() {
    const char *appdata = std::getenv("XDG_CONFIG_HOME");
    return fs::path(appdata ? appdata : "") / "korvane" / "voice_helper" / "voice_config.json";
}

class init_failure : public nimbo::test::ModuleTest {
protected:
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(settings_file(), ec);
        ModuleTest::TearDown();
    }
};

struct unreadable_case {
    const char *name;
    void (*make)(const fs::path &);
    const char *logged;
};

// One process per case: the configuration reads the settings file once per process.
class unreadable_settings : public init_failure, public ::testing::WithParamInterface<unreadable_case> {};

TEST_P(unreadable_settings, give_the_defaults_and_a_clean_shutdown) {
    const unreadable_case &c = GetParam();
    ASSERT_NE(std::getenv("XDG_CONFIG_HOME"), nullptr);
    ASSERT_TRUE(start_helper());
    std::error_code ec;
    fs::remove_all(settings_file(), ec);
    fs::create_directories(settings_file().parent_path());
    c.make(settings_file());

    nimbo::test::scratch_dir base;
    fs::create_directories(base.path() / "Module");
    sim_host &host = new_host();
    const std::string dir = (base.path() / "Module").string();
    host.set_module_dir(std::u16string(dir.begin(), dir.end()));

    const size_t threads_before = thread_count();
    EXPECT_TRUE(mod_->initialize(host));
    mod_->tick(host.clock_ms += 16);
    mod_->shutdown();
    EXPECT_LE(thread_count_after_exits(threads_before), threads_before) << "a thread of the module still runs";
    EXPECT_EQ(host.count("create_web_view"), 1u) << host.describe();
    EXPECT_EQ(host.count("destroy_web_view"), 1u) << host.describe();

    // The log file is closed (its one segment ends with a trailer; read_lines checks) and says
    // why the settings are the defaults.
    const auto files = nimbo::test::log_files(base.path() / "Log");
    ASSERT_EQ(files.size(), 1u);
    const auto lines = nimbo::test::read_lines(files[0]);
    bool said = false;
    for (const auto &l : lines) said = said || l.find(c.logged) != std::string::npos;
    EXPECT_TRUE(said) << c.logged;
}

INSTANTIATE_TEST_SUITE_P(
    Files, unreadable_settings,
    ::testing::Values(
        unreadable_case{"directory", [](const fs::path &p) { fs::create_directories(p); },
                        "LoadLocalConfig, voice_config.json cannot be read, use defaults"},
        unreadable_case{"nested_1100",
                        [](const fs::path &p) { std::ofstream(p) << std::string(1100, '[') << std::string(1100, ']'); },
                        "LoadLocalConfig, parse failed, use defaults"}),
    [](const ::testing::TestParamInfo<unreadable_case> &i) { return std::string(i.param.name); });

}  // namespace
