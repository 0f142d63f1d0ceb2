/*
 * Runs two cpp-httplib servers on loopback, one plain and one TLS, each listening on its own
 * thread and both serving the same path-driven routes. start makes a self-signed certificate in
 * the scratch directory, binds both servers to free ports, starts the listener threads and returns
 * only once each server runs or has already ended. stop sets the shared stopping flag under the
 * mutex and wakes any waiting /stall handler, then stops both servers and joins their threads. The
 * destructor calls stop, so a peer that is dropped never leaves a thread running.
 */
#include "http_peer.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "web_backend.h"

namespace contract {

struct http_peer::impl {
    std::unique_ptr<httplib::Server> plain;
    std::unique_ptr<httplib::SSLServer> tls;
    std::thread plain_thread, tls_thread;
    std::mutex mu;
    std::condition_variable cv;
    bool stopping = false;
    // Set by a listener thread when listen_after_bind returns; they are atomic because start's
    // wait loop reads them from another thread, and they let that loop end even when a server
    // quits without ever running.
    std::atomic<bool> plain_ended{false}, tls_ended{false};

    void routes(httplib::Server &s) {
        // /status/404 answers 404 with the body "status 404"; 204 and 304 get no body because HTTP
        // gives those statuses none.
        s.Get(R"(/status/(\d+))", [](const httplib::Request &rq, httplib::Response &rs) {
            rs.status = std::stoi(rq.matches[1]);
            if (rs.status != 204 && rs.status != 304) rs.set_content("status " + std::string(rq.matches[1]), "text/plain");
        });
        s.Get(R"(/body/(\d+))", [](const httplib::Request &rq, httplib::Response &rs) {
            // /body/3 answers "bbb".
            rs.set_content(std::string(std::stoul(rq.matches[1]), 'b'), "application/octet-stream");
        });
        s.Post("/echo", [](const httplib::Request &rq, httplib::Response &rs) {
            // A missing header gives an empty field: body "x" with User-Agent "ua" and no X-Test
            // answers "x|ua|".
            rs.set_content(rq.body + "|" + rq.get_header_value("User-Agent") + "|" + rq.get_header_value("X-Test"),
                           "text/plain");
        });
        s.Get("/stall", [this](const httplib::Request &, httplib::Response &rs) {
            std::unique_lock<std::mutex> lk(mu);
            // wait_for releases mu while it waits; the predicate makes a stop that came before the
            // wait end it at once.
            cv.wait_for(lk, std::chrono::seconds(5), [this] { return stopping; });
            rs.set_content("late", "text/plain");
        });
    }
};

http_peer::http_peer() : impl_(std::make_unique<impl>()) {}
http_peer::~http_peer() { stop(); }

bool http_peer::start(const std::string &scratch_dir) {
    std::string cert, key;
    if (!nimbo::sim::make_self_signed_cert(scratch_dir, cert, key)) return false;
    impl_->plain = std::make_unique<httplib::Server>();
    // The certificate and key are given as paths; is_valid is false when they cannot be loaded.
    impl_->tls = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    if (!impl_->tls->is_valid()) return false;
    impl_->routes(*impl_->plain);
    impl_->routes(*impl_->tls);
    // Port 0 lets the system choose; a value of 0 or below means the bind failed.
    const int p = impl_->plain->bind_to_any_port("127.0.0.1");
    const int t = impl_->tls->bind_to_any_port("127.0.0.1");
    if (p <= 0 || t <= 0) return false;
    port_ = static_cast<uint16_t>(p);
    tls_port_ = static_cast<uint16_t>(t);
    // Both threads capture this, so the peer must outlive them; stop joins them.
    impl_->plain_thread = std::thread([this] {
        impl_->plain->listen_after_bind();
        impl_->plain_ended = true;
    });
    impl_->tls_thread = std::thread([this] {
        impl_->tls->listen_after_bind();
        impl_->tls_ended = true;
    });
    // A client that comes before the threads accept waits in the backlog, but a stop before a
    // server runs would be lost (and its thread never end): wait until both run.
    while (!(impl_->plain->is_running() || impl_->plain_ended) || !(impl_->tls->is_running() || impl_->tls_ended))
        std::this_thread::yield();
    return true;
}

void http_peer::stop() {
    {
        std::lock_guard<std::mutex> lk(impl_->mu);
        // The flag is set under mu so that a /stall handler cannot check the predicate between
        // this write and the notify and miss the wake-up.
        impl_->stopping = true;
    }
    impl_->cv.notify_all();
    // The pointers are checked because start may have returned before making both servers.
    if (impl_->plain) impl_->plain->stop();
    if (impl_->tls) impl_->tls->stop();
    if (impl_->plain_thread.joinable()) impl_->plain_thread.join();
    if (impl_->tls_thread.joinable()) impl_->tls_thread.join();
}

}  // namespace contract
