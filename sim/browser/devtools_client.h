// devtools_client — a client of Chromium's DevTools protocol over a plain WebSocket on loopback
// (Boost.Beast), with JsonCpp for the messages. Commands carry an id and are answered with the
// same id; events carry a method and, for a page attached with flattened sessions, its sessionId.
//
// Threads: one I/O thread of its own (started by connect, joined by close and the destructor)
// reads every message and writes the queued commands. Events and the callbacks of `send` run on
// that thread and must not wait for another answer (they queue what they learn and return).
// `call`, `send` and `close` may be called from any thread; `call` blocks its caller until the
// answer arrives, the connection closes or the timeout passes.
#pragma once

#include <json/json.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace nimbo::sim {

class devtools_client {
public:
    // method, sessionId ("" for the browser's own events), params
    using event_fn = std::function<void(const std::string &, const std::string &, const Json::Value &)>;
    // the whole answer: {"id":..,"result":{..}} or {"id":..,"error":{..}}
    using answer_fn = std::function<void(const Json::Value &)>;

    devtools_client();
    ~devtools_client();
    devtools_client(const devtools_client &) = delete;
    devtools_client &operator=(const devtools_client &) = delete;

    // Opens ws://127.0.0.1:port/path and starts the I/O thread. false with `error` set when the
    // connection or the handshake fails.
    bool connect(uint16_t port, const std::string &path, event_fn on_event, std::string *error);
    // Sends a command and waits for its answer: the "result" object, or nothing on an error answer
    // (its message in `error`), a closed connection or a timeout.
    std::optional<Json::Value> call(const std::string &method, const Json::Value &params, const std::string &session = "",
                                    uint32_t timeout_ms = 10000, std::string *error = nullptr);
    // Sends a command without waiting; `on_answer` (may be empty) runs on the I/O thread when the
    // answer comes. false when the connection is closed.
    bool send(const std::string &method, const Json::Value &params, const std::string &session = "",
              answer_fn on_answer = {});
    bool open() const { return open_.load(); }
    // Closes the connection and joins the I/O thread. Waiting calls return nothing.
    void close();

private:
    struct io;
    void start_read();
    void on_message(const std::string &text);
    void fail_all();

    std::unique_ptr<io> io_;  // the socket and its context; touched by the I/O thread only after connect
    std::thread thread_;
    std::atomic<bool> open_{false};
    std::atomic<int64_t> next_id_{1};
    event_fn on_event_;  // set before the I/O thread starts

    std::mutex mu_;  // guards callbacks_
    std::map<int64_t, answer_fn> callbacks_;  // callbacks of sends waiting for their answer, by id
};

}  // namespace nimbo::sim
