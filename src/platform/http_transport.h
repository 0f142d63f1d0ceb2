// One synchronous HTTP(S) exchange (WinHTTP on Windows, libcurl on posix).
//
// The caller blocks until the exchange ends; call it from a worker thread only, never from the
// main thread. Each call is independent (its own connection, nothing shared between calls), so
// any number of threads may call it at once.
//
// The result keeps the WinHTTP meaning on every backend:
//   error 0      the request was sent and a response received; `status` holds the HTTP status
//   error != 0   a Windows/WinHTTP error code (kErrWinHttp* in platform/error_codes.h):
//                12002 a time limit passed, 12007 the host name did not resolve, 12029 no
//                connection could be made, 12030 the connection broke, 12152 the answer was not
//                HTTP, 12175 TLS failed, 12017 cancelled, 12005 bad host/path, 87 bad parameter,
//                8 out of memory, 12004 anything else.
// `step` says which stage failed, so callers can name it the way WinHTTP callers name the call
// that failed (open, connect, open request, send/receive).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nimbo::platform {

// Time limits of one exchange in milliseconds, as WinHttpSetTimeouts takes them. On posix:
// resolve + connect bound the whole connection phase (name lookup, TCP, TLS); send bounds each
// silence while the request goes out; receive bounds each silence while waiting for and reading
// the answer. 0 means no limit.
struct http_limits {
    uint32_t resolve_ms = 10000;
    uint32_t connect_ms = 10000;
    uint32_t send_ms = 10000;
    uint32_t receive_ms = 10000;
};

struct http_request {
    std::string method = "GET";   // verb, sent as is ("GET", "POST", ...)
    bool secure = false;          // https (WINHTTP_FLAG_SECURE), else plain http
    bool ignore_cert_errors = false;  // https only: accept any certificate and host name
    std::string host;             // host name or address, UTF-8, no brackets, no port
    uint16_t port = 0;            // 0: 80 for http, 443 for https
    std::string path = "/";       // object name: path and query, already escaped; empty is "/"
    std::vector<std::string> headers;  // complete header lines ("Content-Type: text/plain")
    std::string user_agent;       // empty: no User-Agent header
    std::string body;             // sent as is, with its length as Content-Length
    http_limits limits;
    bool read_body = true;        // false: the answer's body is not kept
    size_t max_body_bytes = 8u * 1024 * 1024;  // larger answers end with body_truncated
    // Optional: when it becomes true the exchange is abandoned within about 50 ms with 12017.
    const std::atomic<bool> *cancel = nullptr;
};

enum class http_step : uint8_t {
    none = 0,      // no failure
    open,          // no session/handle could be made (WinHttpOpen)
    connect,       // the host or port is unusable (WinHttpConnect)
    open_request,  // the verb or object name is unusable (WinHttpOpenRequest)
    send_receive,  // sending the request or receiving the answer failed
};

struct http_result {
    uint32_t error = 0;    // 0 or a Windows/WinHTTP error code (see above)
    http_step step = http_step::none;
    uint32_t status = 0;   // HTTP status code of the answer; 0 when none arrived
    std::string body;      // the answer's body (empty unless read_body)
    bool body_truncated = false;  // the body would have grown past max_body_bytes; `body` holds
                                  // what was read before that, `error` stays 0
};

// Performs one exchange. Never throws. A request whose header lines cannot be sent as they are
// (one holds CR, LF or NUL, which would end the line early or add lines) fails with 87 at
// open_request and nothing is sent.
http_result http_send(const http_request &request);

// The index of the first header line that holds CR, LF or NUL; nothing when every line is usable.
std::optional<size_t> first_unsendable_header(const std::vector<std::string> &lines);

// The failure a request that cannot be sent as it is gets before anything is opened for it: no
// host (87 at connect), a host that is not a plain host name (12005 at connect), a method that is
// not a token (87 at open_request), a path that is not empty and does not start with '/', or holds a blank, a
// control character or '#' (12005 at open_request), a header line holding CR, LF or NUL (87 at
// open_request). Nothing when the request can be sent. Every backend checks alike.
std::optional<http_result> refused_request(const http_request &request);

}  // namespace nimbo::platform
