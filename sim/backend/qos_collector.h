// qos_collector — the QoS collector stand-in: an HTTP server on loopback (cpp-httplib) that
// accepts the module's multipart/form-data POSTs, takes the "mqos" field apart ("mqos=" and JSON),
// and keeps every report for tests and the demo. On request it answers 500, stalls before
// answering, or stops listening so that connections are refused.
//
// Threads: the server runs its own listener and worker threads; every public member may be
// called from any thread. The records and knobs are guarded by one mutex.
#pragma once

#include <json/json.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace nimbo::sim {

struct qos_received {
    std::string path;
    std::string content_type;  // the request's Content-Type header
    std::string user_agent;
    std::string raw_body;      // the request body byte for byte
    std::map<std::string, std::string> fields;  // form fields by name
    std::string payload;       // the "mqos" field
    bool parsed = false;       // payload was "mqos=" followed by a JSON object
    Json::Value report;        // that object
    int answered = 0;          // the status the stand-in answered

    // Shortcuts into `report` (0 / empty when absent).
    int qos_id() const;
    int kind() const;                       // IntList[4]
    std::vector<int> ints() const;          // IntList
    std::vector<std::string> strs() const;  // StrList
    std::vector<int> event_ints() const;    // IntList from index 6 on
};

class qos_collector {
public:
    qos_collector();
    ~qos_collector();
    qos_collector(const qos_collector &) = delete;
    qos_collector &operator=(const qos_collector &) = delete;

    // Listens on 127.0.0.1:`port` (0: a free port the system picks). false when it cannot bind.
    bool start(uint16_t port = 0);
    void stop();
    uint16_t port() const { return port_; }
    std::string address() const;  // "127.0.0.1:<port>", the collector text the module takes

    // Answering behaviour for the requests that arrive from now on.
    void answer_ok();  // also releases the answers a stall holds
    void answer_500();
    void stall(uint32_t ms);  // wait `ms` (cut short by stop or answer_ok), then answer 200
    // Stops listening but keeps the port number: connections are refused until listen_again.
    void refuse();
    bool listen_again();

    std::vector<qos_received> reports() const;
    size_t count() const;
    // Waits until at least `n` reports were answered; false after `timeout_ms`.
    bool wait_for(size_t n, uint32_t timeout_ms) const;
    // Waits until at least `n` requests arrived (answered or still held by a stall).
    bool wait_for_arrivals(size_t n, uint32_t timeout_ms) const;
    void clear();

    // Splits a multipart/form-data body with the given boundary into its fields. false when the
    // body is not well formed (missing opening or closing delimiter, part without headers).
    static bool parse_multipart(const std::string &body, const std::string &boundary,
                                std::map<std::string, std::string> &fields);

private:
    bool listen_on(uint16_t port);
    void shut_server();

    mutable std::mutex mu_;
    mutable std::condition_variable changed_;
    std::vector<qos_received> reports_;  // guarded by mu_
    size_t arrivals_ = 0;                // guarded by mu_
    int answer_status_ = 200;            // guarded by mu_
    uint32_t stall_ms_ = 0;              // guarded by mu_
    bool stopping_ = false;              // guarded by mu_

    std::unique_ptr<httplib::Server> server_;  // owned by the controlling thread
    std::thread listener_;
    uint16_t port_ = 0;
};

// The port of a collector text "host:port" (0 when it has none).
uint16_t collector_port(const std::string &text);

}  // namespace nimbo::sim
