#include "helper_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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

}  // namespace

std::string helper_process::default_path() { return NIMBO_HELPER_EXE_PATH; }

bool helper_process::start(const std::string &exe_path, const std::vector<std::string> &args) {
    stop();
    std::vector<std::string> argv_s;
    argv_s.push_back(exe_path);
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, exe_path.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return false;
    pid_ = pid;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    const std::string want = exe_path.substr(exe_path.find_last_of('/') + 1);
    while (std::chrono::steady_clock::now() < deadline) {
        if (exe_base(pid) == want) return true;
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
