// The module's log through the real libnimbo.so: where Init sends it, what reaches the host, and
// that a failed Init leaves no thread of the module behind, so the host may unload the library
// at once. No helper stand-in runs in this run's session, so Init stops at its helper check.
// Each case runs in a child process: the module directory it gives Init is module-wide and would
// otherwise send the log of every later test in this binary to a file.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>

#include "../unit/base/log_test_support.h"
#include "module_fixture.h"

namespace {

namespace fs = std::filesystem;

// Threads of this process named as the log writer names itself, once those that were joined left
// the list. (Counting all threads would also count the sanitizers' own.)
size_t log_writers() { return nimbo::test::thread_count_after_exits(0, "nimbo-log"); }

std::u16string to_u16(const std::string &s) { return std::u16string(s.begin(), s.end()); }

// Runs `body` in a forked child; returns what it reports ("" when its checks held).
std::string in_child(const std::function<std::string()> &body) {
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    const pid_t child = fork();
    if (child < 0) return "fork failed";
    if (child == 0) {
        ::close(fds[0]);
        const std::string r = body();
        (void)!write(fds[1], r.data(), r.size());
        _exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buf[512];
    for (ssize_t n; (n = read(fds[0], buf, sizeof(buf))) > 0;) out.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int st = 0;
    waitpid(child, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return "child ended abnormally: " + out;
    return out;
}

// The tests run the module in a forked child: the backend's server threads stop meanwhile.
class log_lifecycle : public nimbo::test::ModuleTest {
protected:
    void SetUp() override {
        nimbo::test::stop_web_backend();
        ModuleTest::SetUp();
    }
    void TearDown() override {
        ModuleTest::TearDown();
        EXPECT_TRUE(nimbo::test::start_web_backend());
    }
};

TEST_F(log_lifecycle, a_failed_init_closes_its_log_file_and_leaves_no_thread) {
    nimbo::test::scratch_dir base;
    fs::create_directories(base.path() / "Module");
    const std::string failure = in_child([&]() -> std::string {
        if (log_writers() != 0) return "a log writer ran before Init";
        auto &host = new_host();
        host.set_module_dir(to_u16((base.path() / "Module").string()));
        if (mod_->initialize(host)) return "Init succeeded without the helper";
        if (log_writers() != 0) return "the log writer still runs after Init returned false";
        return "";
    });
    ASSERT_EQ(failure, "");

    const auto files = nimbo::test::log_files(base.path() / "Log");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].filename().string().rfind("nimbo.", 0), 0u);
    std::vector<std::string> bodies;
    for (const auto &l : nimbo::test::read_lines(files[0])) bodies.push_back(nimbo::test::body_of(l));  // closed
    const std::regex expect[] = {
        std::regex(R"(\[KEY\]\[voice_helper_guide\.cpp:\d+\] \[ingame\]Init, module log goes to .*/Log)"),
        std::regex(R"(\[KEY\]\[voice_helper_guide\.cpp:\d+\] \[ingame\]Init begin)"),
        std::regex(R"(\[ERROR\]\[voice_helper_guide\.cpp:\d+\] \[ingame\]Init, RIRadiz\.exe is not exist\.)"),
    };
    ASSERT_GE(bodies.size(), std::size(expect));
    for (size_t i = 0; i < std::size(expect); ++i) EXPECT_TRUE(std::regex_match(bodies[i], expect[i])) << bodies[i];
}

TEST_F(log_lifecycle, when_the_log_cannot_open_the_host_gets_every_line_with_the_module_name) {
    const std::string failure = in_child([&]() -> std::string {
        auto &host = new_host();
        host.set_module_dir(u"/proc/nimbo-no-such-dir/Module");  // "/proc/nimbo-no-such-dir/Log" cannot be made
        if (mod_->initialize(host)) return "Init succeeded without the helper";
        if (log_writers() != 0) return "the log writer still runs after Init returned false";
        const auto lines = host.log_lines();
        const std::pair<uint32_t, std::regex> expect[] = {
            {2, std::regex(R"(nimbo \[WARN\]\[voice_helper_guide\.cpp:\d+\] \[ingame\]Init, cannot open log file under )"
                           R"(/proc/nimbo-no-such-dir/Log, keep logging to host)")},
            {1, std::regex(R"(nimbo \[KEY\]\[voice_helper_guide\.cpp:\d+\] \[ingame\]Init begin)")},
            {3, std::regex(R"(nimbo \[ERROR\]\[voice_helper_guide\.cpp:\d+\] \[ingame\]Init, RIRadiz\.exe is not exist\.)")},
        };
        // The expected lines arrive in this order (telemetry may log between them); every line
        // carries the module name and the host level that matches its own level.
        std::string bad;
        size_t next = 0;
        const std::pair<const char *, uint32_t> levels[] = {{"[INFO]", 1}, {"[KEY]", 1}, {"[WARN]", 2},
                                                            {"[ERROR]", 3}, {"[FATAL]", 3}};
        for (size_t i = 0; i < lines.size(); ++i) {
            const auto &l = lines[i];
            bool level_ok = false;
            for (const auto &[name, host_level] : levels)
                if (l.text.rfind(std::string("nimbo ") + name, 0) == 0) level_ok = l.level == host_level;
            if (!level_ok) bad += "\n  bad prefix or level " + std::to_string(l.level) + ": " + l.text;
            if (next < std::size(expect) && l.level == expect[next].first && std::regex_match(l.text, expect[next].second))
                ++next;
        }
        if (next != std::size(expect)) {
            bad += "\n  expected line " + std::to_string(next) + " missing; host got:";
            for (const auto &l : lines) bad += "\n    " + std::to_string(l.level) + ": " + l.text;
        }
        return bad;
    });
    EXPECT_EQ(failure, "");
}

}  // namespace
