/*
 * Starts a helper executable as a child process with posix_spawn, optionally with a line-based
 * command channel on its stdin and stdout, and stops it again. start first stops any earlier
 * child, then polls /proc until the child runs the wanted executable and has an environment; with
 * a channel it also needs the reply "ok ready". command sends one line and read_line collects one
 * reply line, keeping any surplus bytes in pending_ for the next call. stop sends SIGTERM and
 * escalates to SIGKILL after 3 seconds, while kill_hard sends SIGKILL straight away; both reap the
 * child and close the channel.
 */
#include "helper_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

extern char **environ;

namespace nimbo::sim {
namespace {

// Reads the /proc/<pid>/exe link and returns its last path component, for example "/opt/x/helper"
// gives "helper"; it returns an empty string when the link cannot be read.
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
    // An environment that yields no byte at all counts as not ready yet.
    const bool any = std::fgetc(f) != EOF;
    std::fclose(f);
    return any;
}

}  // namespace

std::string helper_process::default_path() { return NIMBO_HELPER_EXE_PATH; }

bool helper_process::start(const std::string &exe_path, const std::vector<std::string> &args, bool control) {
    // Stopping first means the old child and its descriptors are gone before pid_, to_child_ and
    // from_child_ are reused.
    stop();
    std::vector<std::string> argv_s;
    argv_s.push_back(exe_path);
    argv_s.push_back("--die-with-parent");
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    if (control) argv_s.push_back("--control");
    std::vector<char *> argv;
    // argv points into argv_s, so argv_s has to stay alive until posix_spawn returns.
    for (auto &a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Without a control channel the stand-in must not keep the caller's pipes open (a test runner
    // waits for their end); with one, stdin and stdout are the channel. It always ends with the
    // process that started it (--die-with-parent).
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1};
    if (control) {
        // A socket pair for the commands: a send to a vanished child fails instead of raising SIGPIPE.
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in_pipe) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0)
            return false;
        // The originals are opened close-on-exec, so after exec the child keeps only the copies
        // placed on fds 0 and 1.
        posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    } else {
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, exe_path.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent closes the child's ends; otherwise from_child_ would never reach end-of-file
    // after the child exits.
    if (control) {
        ::close(in_pipe[0]);
        ::close(out_pipe[1]);
        to_child_ = in_pipe[1];
        from_child_ = out_pipe[0];
    }
    if (rc != 0) {
        close_channel();
        return false;
    }
    pid_ = pid;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // With no '/' in the path, find_last_of gives npos, and npos + 1 wraps to 0, so the whole path
    // is kept; "/a/helper" gives "helper".
    const std::string want = exe_path.substr(exe_path.find_last_of('/') + 1);
    while (std::chrono::steady_clock::now() < deadline) {
        if (exe_base(pid) == want && environment_ready(pid)) {
            if (!control) return true;
            // Any reply other than "ok ready" (or no reply within 10 s) breaks out of the loop,
            // and the child is then stopped.
            if (read_line(10000) == "ok ready") return true;
            break;
        }
        int status = 0;
        // The child exited before it was ready; it has been reaped here, so stop is not needed.
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            pid_ = -1;
            close_channel();
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    stop();
    return false;
}

// Returns the first complete line without its '\n'. It returns an empty string on timeout, on a
// missing channel or on end-of-file; a poll that is interrupted or times out loops back, where the
// remaining time is checked again.
std::string helper_process::read_line(int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const auto nl = pending_.find('\n');
        if (nl != std::string::npos) {
            std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return line;
        }
        if (from_child_ < 0) return {};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return {};
        pollfd p{from_child_, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r <= 0) continue;
        char buf[4096];
        const ssize_t n = ::read(from_child_, buf, sizeof(buf));
        // On end-of-file or a read error, the bytes of an unfinished line stay in pending_.
        if (n <= 0) return {};
        pending_.append(buf, static_cast<size_t>(n));
    }
}

std::string helper_process::command(const std::string &line, int timeout_ms) {
    if (to_child_ < 0) return {};
    const std::string l = line + "\n";
    // Sending with MSG_NOSIGNAL on the socket makes a vanished child produce an error instead of
    // SIGPIPE; a partial send also counts as failure.
    if (::send(to_child_, l.data(), l.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(l.size())) return {};
    return read_line(timeout_ms);
}

void helper_process::close_channel() {
    if (to_child_ >= 0) ::close(to_child_);
    if (from_child_ >= 0) ::close(from_child_);
    to_child_ = from_child_ = -1;
    pending_.clear();
}

void helper_process::kill_hard() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    close_channel();
}

int helper_process::stop() {
    // With no child running, the channel is still closed and -1 is returned.
    if (pid_ <= 0) {
        close_channel();
        return -1;
    }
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
    close_channel();
    // Returns the exit code of a normal exit and -1 when the child ended by a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace nimbo::sim
