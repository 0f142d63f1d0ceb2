// model_connection: the reference engine's model channel, one WebSocket over TLS to the model
// backend (Boost.Beast over Boost.Asio and OpenSSL). Opened once, never reconnected: after the
// peer or the network dropped it, every send fails until the engine is given a new channel.
//
// Threads: Open, Send, IsOpen and the destructor may be called on any thread (not from inside
// the handlers). Each connection runs one I/O thread of its own, started by Open and joined by the
// destructor; the message, dropped and send-failed handlers run on it, one at a time, messages in
// the order they arrived.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

namespace vox_sim {

struct model_endpoint {
    std::string host;  // name or address, without a port
    uint16_t port = 0;
    std::string path;   // the request target of the WebSocket handshake
    std::string token;  // sent as "Authorization: Bearer <token>" when not empty
    // A PEM file of trusted certificates: the server's chain and name (or address) are verified
    // against it. Empty: any certificate is accepted (the stand-in's is self-signed).
    std::string ca_file;
};

struct model_handlers {
    std::function<void(std::string text)> message;  // one text message from the backend
    std::function<void(std::string reason)> dropped;  // the open connection ended (not by us)
    std::function<void()> send_failed;               // a queued request could not be written
};

class model_connection {
public:
    explicit model_connection(model_handlers handlers);
    ~model_connection();
    model_connection(const model_connection &) = delete;
    model_connection &operator=(const model_connection &) = delete;

    // Resolves, connects, handshakes (TLS, then WebSocket) with a limit of `timeout_ms` for each
    // step; `stop` ends it early. True once the channel is open; otherwise `error` says why.
    // Only the first call on an object may open it.
    bool Open(const model_endpoint &ep, uint32_t timeout_ms, std::stop_token stop, std::string &error);
    // Queues one text message; false when the channel is not open. Messages go out in order.
    bool Send(std::string text);
    bool IsOpen() const;

    // Channels open in this process, and a wait until there are `n` of them.
    static int32_t open_count();
    static bool wait_open_count(int32_t n, uint32_t timeout_ms);

private:
    struct impl;
    std::shared_ptr<impl> impl_;
};

}  // namespace vox_sim
