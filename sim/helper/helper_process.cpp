#include "helper_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

extern char **environ;

namespace nimbo::sim {
namespace {

std::string exe_base(pid_t pid) {
    char path[64], buf[4096];
    std::snprintf(path, sizeof(path), "/proc/%d/exe", static_cast<int>(pid));
    ssize_t n = ::readlink(path, buf, sizeof(buf) - 1);
    if (n <= 0) return {};
    std::string s(buf, static_cast<size_t>(n));
    auto pos = s.find_last_of('/');
    return pos == std::string::npos ? s : s.substr(pos + 1);
}

// The new image is fully set up once its environment block can be read (the executable link
// switches a moment earlier, during exec).
bool environment_ready(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/%d/environ", static_cast<int>(pid));
    FILE *f = std::fopen(path, "rb");
    if (!f) return false;
    const bool any = std::fgetc(f) != EOF;
    std::fclose(f);
    return any;
}

}  // namespace

std::string helper_process::default_path() { return NIMBO_HELPER_EXE_PATH; }

bool helper_process::start(const std::string &exe_path, const std::vector<std::string> &args) {
    stop();
    std::vector<std::string> argv_s;
    argv_s.push_back(exe_path);
    argv_s.push_back("--die-with-parent");
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The stand-in must not keep the caller's pipes open (a test runner waits for their end), and
    // it ends with the process that started it.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, exe_path.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    pid_ = pid;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    const std::string want = exe_path.substr(exe_path.find_last_of('/') + 1);
    while (std::chrono::steady_clock::now() < deadline) {
        if (exe_base(pid) == want && environment_ready(pid)) return true;
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            pid_ = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    stop();
    return false;
}

int helper_process::stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (;;) {
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_ || r < 0) break;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace nimbo::sim
