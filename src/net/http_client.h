// ulmo_zep::http_util::http_client — the asynchronous HTTPS client singleton (three workers,
// results delivered on the main thread). start() and stop() are called by the orchestrator.
#pragma once

namespace ulmo_zep::http_util {

class http_client {
public:
    static http_client &instance();
    bool start();
    void stop();
    bool running() const { return running_; }

private:
    http_client() = default;
    bool running_ = false;  // main thread
};

}  // namespace ulmo_zep::http_util
