// Starts and stops the RIRadiz.exe helper stand-in from tests, the demo and benchmarks, and
// talks to its control channel (stdin commands, one answer line each on stdout).
//
// Threads: one owner thread per object.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace nimbo::sim {

class helper_process {
public:
    helper_process() = default;
    ~helper_process() { stop(); }
    helper_process(const helper_process &) = delete;
    helper_process &operator=(const helper_process &) = delete;

    // Starts the executable and waits until the process runs under its own name. With
    // `control`, "--control" is added, stdin/stdout become the control channel and start waits
    // for the stand-in's "ok ready" (its objects are published by then).
    bool start(const std::string &exe_path, const std::vector<std::string> &args = {}, bool control = false);
    // SIGTERM, then waits for it to exit (SIGKILL after 3 s). Returns the exit status.
    int stop();
    // SIGKILL: the process vanishes without cleaning up.
    void kill_hard();
    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0; }

    // Sends one control command and returns the answer line ("" when none came in time).
    std::string command(const std::string &line, int timeout_ms = 10000);

    // Path of the RIRadiz.exe built with this tree.
    static std::string default_path();

private:
    std::string read_line(int timeout_ms);
    void close_channel();

    pid_t pid_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
    std::string pending_;  // bytes read past the last answer line
};

}  // namespace nimbo::sim
