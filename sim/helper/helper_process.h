// Starts and stops the RIRadiz.exe helper stand-in from tests, the demo and benchmarks.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace nimbo::sim {

class helper_process {
public:
    ~helper_process() { stop(); }
    // Starts the executable and waits until the process runs under its own name.
    bool start(const std::string &exe_path, const std::vector<std::string> &args = {});
    // SIGTERM, then waits for it to exit (SIGKILL after 3 s). Returns the exit status.
    int stop();
    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0; }

    // Path of the RIRadiz.exe built with this tree.
    static std::string default_path();

private:
    pid_t pid_ = -1;
};

}  // namespace nimbo::sim
