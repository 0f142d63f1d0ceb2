// headless_chromium — Debian's Chromium started headless for the sim host's views, with its
// DevTools endpoint on a loopback port the browser picks (read from DevToolsActivePort in a
// throwaway profile folder), and a DevTools client connected to it.
//
// Threads: start and stop on one thread (the host's); the client's own I/O thread is joined by
// stop and by the destructor. The browser process is killed and reaped by stop.
#pragma once

#include <sys/types.h>

#include <string>

#include "devtools_client.h"

namespace nimbo::sim {

struct chromium_options {
    std::string executable;     // "" = $NIMBO_CHROMIUM, else "chromium" from PATH
    uint32_t start_timeout_ms = 20000;
    bool ignore_certificate_errors = true;  // the backend stand-in's certificate is self-signed
};

class headless_chromium {
public:
    headless_chromium() = default;
    ~headless_chromium() { stop(); }
    headless_chromium(const headless_chromium &) = delete;
    headless_chromium &operator=(const headless_chromium &) = delete;

    // Starts the browser and connects the client; `on_event` receives every DevTools event (on the
    // client's I/O thread). false with `error` set when the browser cannot be found, does not
    // come up in time or refuses the connection.
    bool start(const chromium_options &opt, devtools_client::event_fn on_event, std::string *error);
    void stop();
    bool running() const { return pid_ > 0; }
    devtools_client &client() { return client_; }
    pid_t pid() const { return pid_; }
    // The browser's stderr (D-Bus complaints and the like), for a failure's message.
    std::string log_tail(size_t max_bytes = 2000) const;

private:
    pid_t pid_ = -1;
    std::string profile_dir_;
    devtools_client client_;
};

// The Chromium program to run: $NIMBO_CHROMIUM when set, else "chromium" or "chromium-browser"
// from PATH; "" when none is found.
std::string find_chromium();

}  // namespace nimbo::sim
