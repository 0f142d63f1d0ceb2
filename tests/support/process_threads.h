// Threads of this process, as /proc/self/task lists them: a component that left a thread behind
// shows here.
//
// A thread joined a moment ago can still be listed: pthread_join returns once the kernel has
// released the thread's id, a little before it takes the thread off the list. So a check that
// nothing was left behind waits, up to a limit, for the list to come down to the count it expects;
// a thread that really still runs keeps the count up and the check fails at the limit.
#pragma once

#include <dirent.h>

#include <chrono>
#include <cstddef>
#include <fstream>
#include <string>
#include <thread>

namespace nimbo::test {

// Threads of this process now; only those whose name (comm) is `name` when one is given.
inline size_t thread_count(const char *name = nullptr) {
    size_t n = 0;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            if (name) {
                std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
                std::string got;
                if (!std::getline(comm, got) || got != name) continue;
            }
            ++n;
        }
        closedir(d);
    }
    return n;
}

// The thread count once it came down to `expected` (threads that were joined leave the list), or
// the count still seen after `timeout_ms`.
inline size_t thread_count_after_exits(size_t expected, const char *name = nullptr, int timeout_ms = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    size_t n = thread_count(name);
    while (n > expected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
        n = thread_count(name);
    }
    return n;
}

}  // namespace nimbo::test
