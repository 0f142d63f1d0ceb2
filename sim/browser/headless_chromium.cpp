/*
 * Finds a Chromium program and starts it headless as a child process in its own process group,
 * with a throwaway profile folder. It then polls the profile's DevToolsActivePort file to learn
 * the DevTools port and path, and connects the devtools_client to them. stop reverses these steps:
 * it asks the browser to close, closes the client, waits up to 3 s before killing the group, and
 * deletes the profile. start calls stop first, so starting again tears down the earlier browser.
 */
#include "headless_chromium.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace nimbo::sim {
namespace fs = std::filesystem;

// A non-empty NIMBO_CHROMIUM is returned as it is, without a check. Otherwise each PATH directory
// is tried in order, chromium first and then chromium-browser. With PATH unset, "/usr/bin:/bin" is
// searched.
std::string find_chromium() {
    if (const char *env = std::getenv("NIMBO_CHROMIUM"); env && *env) return env;
    const char *path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        for (const char *name : {"chromium", "chromium-browser"}) {
            const fs::path p = fs::path(dir) / name;
            if (::access(p.c_str(), X_OK) == 0) return p.string();
        }
    }
    return "";
}

bool headless_chromium::start(const chromium_options &opt, devtools_client::event_fn on_event, std::string *error) {
    stop();
    const std::string exe = opt.executable.empty() ? find_chromium() : opt.executable;
    if (exe.empty()) {
        if (error) *error = "no chromium program (install Debian's chromium, or set NIMBO_CHROMIUM)";
        return false;
    }
    // mkdtemp fills in the XXXXXX in place, so tmpl then names the folder it created.
    char tmpl[] = "/tmp/nimbo-chromium-XXXXXX";
    if (!::mkdtemp(tmpl)) {
        if (error) *error = "cannot make a profile folder";
        return false;
    }
    profile_dir_ = tmpl;
    // --remote-debugging-port=0 lets the browser pick a free port, which it writes to
    // DevToolsActivePort in the profile folder.
    std::vector<std::string> args = {exe,
                                     "--headless=new",
                                     "--no-sandbox",
                                     "--remote-debugging-port=0",
                                     "--remote-debugging-address=127.0.0.1",
                                     "--user-data-dir=" + profile_dir_,
                                     "--no-first-run",
                                     "--no-default-browser-check",
                                     "--disable-gpu",
                                     "--disable-extensions",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--mute-audio",
                                     "--hide-scrollbars",
                                     "--font-render-hinting=none",
                                     // Pages of hidden views keep their timers at full speed, as
                                     // in the overlay, which never throttles its views.
                                     "--disable-background-timer-throttling",
                                     "--disable-renderer-backgrounding",
                                     "--disable-backgrounding-occluded-windows",
                                     "--window-size=1280,720"};
    if (opt.ignore_certificate_errors) args.push_back("--ignore-certificate-errors");
    args.push_back("about:blank");
    const std::string log_path = profile_dir_ + "/stderr.log";
    const pid_t pid = ::fork();
    if (pid < 0) {
        if (error) *error = "fork failed";
        return false;
    }
    if (pid == 0) {
        ::setpgid(0, 0);  // the browser's helpers form a group that stop ends together
        // Output goes to stderr.log for log_tail. If the file cannot be opened, the child keeps
        // the parent's streams.
        const int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::close(fd);
        }
        // execv needs an argument array that ends in null, and it does not search PATH. Exit
        // status 127 marks a failed exec, and the parent sees it as an exit at start.
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    pid_ = pid;
    // The browser writes "<port>\n<path>" once its DevTools endpoint listens.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(opt.start_timeout_ms);
    std::string port_line, path_line;
    for (;;) {
        std::ifstream f(profile_dir_ + "/DevToolsActivePort");
        // Both lines must be read and the path must be non-empty, because the file may be seen
        // before it is fully written.
        if (f && std::getline(f, port_line) && std::getline(f, path_line) && !path_line.empty()) break;
        int status = 0;
        // A child that has already exited is reaped here. pid_ is cleared first so that stop
        // neither waits for nor kills that pid.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            if (error) *error = "chromium exited at start: " + log_tail();
            stop();
            return false;
        }
        if (std::chrono::steady_clock::now() > until) {
            if (error) *error = "chromium did not open its DevTools port in time: " + log_tail();
            stop();
            return false;
        }
        // The file appears once; a short pause between looks at it.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // atoi gives 0 for text that is not a number. The range check rejects 0 and anything above
    // 65535.
    const int port = std::atoi(port_line.c_str());
    if (port <= 0 || port > 65535 || !client_.connect(static_cast<uint16_t>(port), path_line, std::move(on_event), error)) {
        // connect fills in error for its own failures; the generic message covers only a bad port.
        if (error && error->empty()) *error = "bad DevToolsActivePort";
        stop();
        return false;
    }
    return true;
}

// Returns the last max_bytes of the log. For example, a 5000-byte log with the default 2000 gives
// bytes 3000 to 4999. A missing log gives "".
std::string headless_chromium::log_tail(size_t max_bytes) const {
    std::ifstream f(profile_dir_ + "/stderr.log");
    std::stringstream ss;
    ss << f.rdbuf();
    std::string s = ss.str();
    return s.size() > max_bytes ? s.substr(s.size() - max_bytes) : s;
}

void headless_chromium::stop() {
    // Browser.close is sent only while the client is connected, and stop waits at most 3000 ms for
    // its answer.
    if (client_.open()) client_.call("Browser.close", Json::Value(Json::objectValue), "", 3000);
    client_.close();
    if (pid_ > 0) {
        // Browser.close ends it; a browser that does not go within 3 s is killed with its group.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        int status = 0;
        // With WNOHANG, waitpid returns 0 while the child runs; any other result, including an
        // error, ends the loop.
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            // The negative pid signals the whole group that setpgid formed in the child. The pid
            // itself is also signalled and then reaped with a blocking wait.
            if (std::chrono::steady_clock::now() > until) {
                ::kill(-pid_, SIGKILL);
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(-pid_, SIGKILL);  // helpers left in the group
        pid_ = -1;
    }
    // Errors while removing the folder are caught in ec and ignored. Because the path is cleared
    // and pid_ is -1, a second stop only closes the client.
    if (!profile_dir_.empty()) {
        std::error_code ec;
        fs::remove_all(profile_dir_, ec);
        profile_dir_.clear();
    }
}

}  // namespace nimbo::sim
