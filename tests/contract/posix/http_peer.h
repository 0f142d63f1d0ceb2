// A loopback HTTP and HTTPS peer for the HTTP transport's contract suite: what it answers is
// chosen by the path, so a client in another process (the Windows build under Wine) needs no
// control channel. cpp-httplib on 127.0.0.1, one plain and one TLS port (self-signed certificate
// made at start). Linux only; started in-process by the posix traits and as the program
// nimbo-contract-http-peer for the Windows build.
//
//   /status/N   answers status N with the body "status N"
//   /body/N     answers 200 with N bytes 'b'
//   /echo       answers 200 with "<body>|<User-Agent>|<X-Test>"
//   /stall      answers 200 after 5 s (cut short by stop)
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace contract {

class http_peer {
public:
    http_peer();
    ~http_peer();  // stops
    http_peer(const http_peer &) = delete;
    http_peer &operator=(const http_peer &) = delete;

    // Listens on two free loopback ports; false when a port or the certificate cannot be had.
    bool start(const std::string &scratch_dir);
    void stop();
    uint16_t port() const { return port_; }
    uint16_t tls_port() const { return tls_port_; }

private:
    struct impl;
    std::unique_ptr<impl> impl_;
    uint16_t port_ = 0, tls_port_ = 0;
};

}  // namespace contract
