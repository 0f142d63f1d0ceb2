// The module's log through the real libnimbo.so: where Init sends it, and that a failed Init
// leaves no thread of the module behind, so the host may unload the library at once.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>

#include "../unit/diag/log_test_support.h"
#include "sim_host.h"

namespace {

namespace fs = std::filesystem;
using nimbo::sim::module_driver;
using nimbo::sim::sim_host;

size_t thread_count() {
    size_t n = 0;
    for (const auto &e : fs::directory_iterator("/proc/self/task")) (void)e, ++n;
    return n;
}

// The module's helper check is machine-wide: any process of that name anywhere lets Init go on.
bool helper_runs_somewhere() {
    for (const auto &e : fs::directory_iterator("/proc")) {
        std::ifstream comm(e.path() / "comm");
        std::string name;
        if (comm && std::getline(comm, name) && name == "RIRadiz.exe") return true;
    }
    return false;
}

std::u16string to_u16(const std::string &s) { return std::u16string(s.begin(), s.end()); }

// Runs `body` where no RIRadiz.exe is visible: in this process when none runs on the machine,
// otherwise in a child with its own pid namespace and /proc (root only). The body returns ""
// when its checks hold, else what went wrong. `skipped` is set when no such place can be made.
std::string run_without_helper(const std::function<std::string()> &body, bool &skipped) {
    skipped = false;
    if (!helper_runs_somewhere()) return body();
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    const pid_t child = fork();
    if (child == 0) {
        ::close(fds[0]);
        if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) _exit(77);
        const pid_t inner = fork();
        if (inner == 0) {
            if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
                _exit(77);
            const std::string r = helper_runs_somewhere() ? "RIRadiz.exe still visible" : body();
            (void)!write(fds[1], r.data(), r.size());
            _exit(0);
        }
        int st = 0;
        waitpid(inner, &st, 0);
        _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 1);
    }
    ::close(fds[1]);
    std::string out;
    char buf[512];
    for (ssize_t n; (n = read(fds[0], buf, sizeof(buf))) > 0;) out.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int st = 0;
    waitpid(child, &st, 0);
    if (WIFEXITED(st) && WEXITSTATUS(st) == 77) skipped = true;
    else if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return "isolated run ended abnormally: " + out;
    return out;
}

TEST(log_lifecycle, a_failed_init_closes_its_log_file_and_leaves_no_thread) {
    nimbo::test::scratch_dir base;
    fs::create_directories(base.path() / "Module");
    bool skipped = false;
    const std::string failure = run_without_helper(
        [&]() -> std::string {
            module_driver mod;
            std::string err;
            if (!mod.load(NIMBO_MODULE_PATH, &err)) return "load: " + err;
            const size_t baseline = thread_count();
            sim_host host;
            host.set_module_dir(to_u16((base.path() / "Module").string()));
            if (mod.initialize(host)) return "Init succeeded without the helper";
            if (thread_count() != baseline)
                return "after Init returned false " + std::to_string(thread_count()) + " threads, " +
                       std::to_string(baseline) + " before";
            mod.unload();
            if (thread_count() != baseline) return "threads left after unload";
            return "";
        },
        skipped);
    if (skipped) GTEST_SKIP() << "an RIRadiz.exe runs on this machine and no private pid namespace can be made";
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

TEST(log_lifecycle, without_a_module_dir_the_host_gets_every_line_with_the_module_name) {
    bool skipped = false;
    const std::string failure = run_without_helper(
        []() -> std::string {
            module_driver mod;
            std::string err;
            if (!mod.load(NIMBO_MODULE_PATH, &err)) return "load: " + err;
            const size_t baseline = thread_count();
            sim_host host;
            if (mod.initialize(host)) return "Init succeeded without the helper";
            if (thread_count() != baseline) return "a thread outlived the failed Init";
            const auto lines = host.log_lines();
            const std::pair<uint32_t, std::regex> expect[] = {
                {1, std::regex(R"(nimbo \[KEY\]\[voice_helper_guide\.cpp:\d+\] \[ingame\]Init begin)")},
                {3, std::regex(R"(nimbo \[ERROR\]\[voice_helper_guide\.cpp:\d+\] \[ingame\]Init, RIRadiz\.exe is not exist\.)")},
            };
            if (lines.size() != std::size(expect)) return "host got " + std::to_string(lines.size()) + " lines";
            for (size_t i = 0; i < lines.size(); ++i)
                if (lines[i].level != expect[i].first || !std::regex_match(lines[i].text, expect[i].second))
                    return "host line " + std::to_string(i) + ": level " + std::to_string(lines[i].level) + " " +
                           lines[i].text;
            return "";
        },
        skipped);
    if (skipped) GTEST_SKIP() << "an RIRadiz.exe runs on this machine and no private pid namespace can be made";
    EXPECT_EQ(failure, "");
}

}  // namespace
