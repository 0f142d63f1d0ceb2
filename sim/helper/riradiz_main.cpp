// RIRadiz.exe — the desktop helper process stand-in. The module requires a process of this name
// to run. It runs until it receives SIGTERM or SIGINT (or --exit-after elapses) and exits 0.
// --die-with-parent: also end when the starting process ends.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv) {
    long exit_after_ms = -1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--exit-after") == 0 && i + 1 < argc) exit_after_ms = std::atol(argv[++i]);
        // Started by a test or the demo: end with it, even when it crashes.
        if (std::strcmp(argv[i], "--die-with-parent") == 0) ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    if (exit_after_ms >= 0) {
        timespec ts{exit_after_ms / 1000, (exit_after_ms % 1000) * 1000000L};
        sigtimedwait(&set, nullptr, &ts);
    } else {
        int sig = 0;
        sigwait(&set, &sig);
    }
    return 0;
}
