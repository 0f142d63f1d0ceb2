// One synchronous HTTP(S) exchange over WinHTTP: a session, connection and request of its own
// (nothing shared between calls), no proxy, WinHttpSetTimeouts with the request's limits. The
// WinHTTP error codes are the interface's codes; the few TLS variants become 12175 and anything
// the interface does not name becomes 12004, as the posix backend reports them.
//
// Cancelling: WinHTTP in synchronous mode is cancelled by closing the request handle from
// another thread. When the request carries a cancel flag, a watcher thread (joined before the
// call returns) looks at it every 20 ms and closes the handle, and the blocked call fails with
// 12017.
#include "platform/http_transport.h"

#include <winsock2.h>
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/error_codes.h"
#include "platform/win32/wide.h"

namespace nimbo::platform {
namespace {

// Only the error and step are set; every other field keeps its default.
http_result fail(uint32_t err, http_step step) {
    http_result r;
    r.error = err;
    r.step = step;
    return r;
}

// Beyond the header's rules, a failed redirect and a missing header both count as an invalid
// server response, and ERROR_OUTOFMEMORY becomes the not-enough-memory code.
uint32_t map_error(DWORD e) {
    switch (e) {
        case ERROR_WINHTTP_TIMEOUT:
        case ERROR_WINHTTP_NAME_NOT_RESOLVED:
        case ERROR_WINHTTP_CANNOT_CONNECT:
        case ERROR_WINHTTP_CONNECTION_ERROR:
        case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
        case ERROR_WINHTTP_OPERATION_CANCELLED:
        case ERROR_WINHTTP_INVALID_URL:
        case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
        case ERROR_WINHTTP_SECURE_FAILURE:
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_INVALID_PARAMETER: return static_cast<uint32_t>(e);
        case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
        case ERROR_WINHTTP_SECURE_INVALID_CERT:
        case ERROR_WINHTTP_SECURE_INVALID_CA:
        case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
        case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
        case ERROR_WINHTTP_SECURE_CERT_REVOKED:
        case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
        case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
        case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED: return kErrWinHttpSecureFailure;
        // Wine 8 ends a wait past the receive limit with the socket's time-out codes.
        case ERROR_TIMEOUT:
        case WSAETIMEDOUT: return kErrWinHttpTimeout;
        case ERROR_WINHTTP_REDIRECT_FAILED: return kErrWinHttpInvalidServerResponse;
        case ERROR_WINHTTP_HEADER_NOT_FOUND: return kErrWinHttpInvalidServerResponse;
        case ERROR_OUTOFMEMORY: return kErrNotEnoughMemory;
        default: return kErrWinHttpInternal;
    }
}

// Closes the handle on scope exit; http_send's three are destroyed in reverse order: request, then
// connection, then session.
struct internet_handle {
    HINTERNET h = nullptr;
    explicit internet_handle(HINTERNET v) : h(v) {}
    ~internet_handle() {
        if (h) ::WinHttpCloseHandle(h);
    }
    internet_handle(const internet_handle &) = delete;
    internet_handle &operator=(const internet_handle &) = delete;
};

// WinHttpSetTimeouts takes int, so 0 and any value above INT_MAX are both passed as 0: 0x80000000
// ms gives 0.
int limit_of(uint32_t ms) { return ms == 0 || ms > 0x7fffffff ? 0 : static_cast<int>(ms); }

// Closes the request handle when the cancel flag turns true; joined by its destructor.
class cancel_watch {
public:
    // With no flag no thread starts, and finish returns false.
    cancel_watch(const std::atomic<bool> *flag, HINTERNET request) : request_(request) {
        if (!flag) return;
        thread_ = std::thread([this, flag] {
            // The flag is polled with mu_ held; wait_for releases it during each 20 ms wait, and
            // finish's notify ends a wait early.
            std::unique_lock<std::mutex> lk(mu_);
            while (!done_) {
                if (flag->load(std::memory_order_acquire)) {
                    // Closing the handle from this thread makes the WinHTTP call blocked in
                    // http_send fail; the thread then ends without waiting for done_.
                    cancelled_ = true;
                    ::WinHttpCloseHandle(request_);
                    return;
                }
                cv_.wait_for(lk, std::chrono::milliseconds(20));
            }
        });
    }
    // Joining here covers every way out of http_send after the watch starts, so the thread is
    // always joined before the call returns.
    ~cancel_watch() { finish(); }
    // Stops watching; true when the request handle was closed by the watch.
    bool finish() {
        // Safe to call twice: after the first join the thread is no longer joinable and only
        // cancelled_ is returned, and the join makes the thread's write to it visible.
        if (thread_.joinable()) {
            {
                std::lock_guard<std::mutex> lk(mu_);
                done_ = true;
            }
            cv_.notify_all();
            thread_.join();
        }
        return cancelled_;
    }

private:
    HINTERNET request_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    bool cancelled_ = false;
    std::thread thread_;
};

}  // namespace

http_result http_send(const http_request &req) {
    try {
        // A request refused_request answers for is returned as it is, before any WinHTTP handle is
        // opened.
        if (auto refused = refused_request(req)) return std::move(*refused);
        // The body length must fit the DWORD that WinHttpSendRequest takes.
        if (req.body.size() > 0xffffffffu) return fail(kErrInvalidParameter, http_step::send_receive);

        const std::u16string agent = win32::widen(req.user_agent);
        // An empty user agent is passed as null rather than as an empty string.
        internet_handle session(::WinHttpOpen(req.user_agent.empty() ? nullptr : win32::wide(agent),
                                              WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                              WINHTTP_NO_PROXY_BYPASS, 0));
        if (!session.h) return fail(map_error(::GetLastError()), http_step::open);
        if (!::WinHttpSetTimeouts(session.h, limit_of(req.limits.resolve_ms), limit_of(req.limits.connect_ms),
                                  limit_of(req.limits.send_ms), limit_of(req.limits.receive_ms)))
            return fail(map_error(::GetLastError()), http_step::open);

        const std::u16string host = win32::widen(req.host);
        // Port 0 means the scheme's default: 443 when secure, 80 otherwise.
        const INTERNET_PORT port = req.port != 0 ? req.port
                                                 : (req.secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT);
        internet_handle connection(::WinHttpConnect(session.h, win32::wide(host), port, 0));
        if (!connection.h) return fail(map_error(::GetLastError()), http_step::connect);

        const std::u16string verb = win32::widen(req.method);
        const std::u16string object = win32::widen(req.path.empty() ? "/" : req.path);
        internet_handle request(::WinHttpOpenRequest(connection.h, win32::wide(verb), win32::wide(object), nullptr,
                                                     WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                                     req.secure ? WINHTTP_FLAG_SECURE : 0));
        if (!request.h) return fail(map_error(::GetLastError()), http_step::open_request);
        // Applied only to secure requests; the result of WinHttpSetOption is not checked.
        if (req.secure && req.ignore_cert_errors) {
            DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_DATE_INVALID |
                          SECURITY_FLAG_IGNORE_CERT_CN_INVALID | SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE;
            ::WinHttpSetOption(request.h, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof(flags));
        }
        // Lines are joined with CRLF and empty ones dropped: {"A: 1", "", "B: 2"} becomes "A:
        // 1\r\nB: 2\r\n".
        std::string lines;
        for (const auto &line : req.headers)
            if (!line.empty()) lines += line + "\r\n";
        if (!lines.empty()) {
            const std::u16string w = win32::widen(lines);
            // ADD with REPLACE replaces a header of the same name instead of sending it twice; any
            // refusal is reported as an invalid parameter.
            if (!::WinHttpAddRequestHeaders(request.h, win32::wide(w), static_cast<DWORD>(w.size()),
                                            WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE))
                return fail(kErrInvalidParameter, http_step::open_request);
        }

        // The wait for the answer's headers has a limit of its own (90 s unless set).
        const DWORD response_limit = req.limits.receive_ms;
        ::WinHttpSetOption(request.h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, const_cast<DWORD *>(&response_limit),
                           sizeof(response_limit));

        http_result res;
        // A flag that is already set returns before anything is sent and before any watcher thread
        // starts.
        if (req.cancel && req.cancel->load(std::memory_order_acquire)) {
            res.error = kErrWinHttpCancelled;
            res.step = http_step::send_receive;
            return res;
        }
        // Declared after request, so it is destroyed, and its thread joined, before request's
        // handle is closed.
        cancel_watch watch(req.cancel, request.h);
        const DWORD body_len = static_cast<DWORD>(req.body.size());
        // The whole body goes as optional data in the send call, with the total length equal to
        // it, so no separate write is needed.
        bool ok = ::WinHttpSendRequest(request.h, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                                       body_len ? const_cast<char *>(req.body.data()) : WINHTTP_NO_REQUEST_DATA,
                                       body_len, body_len, 0) &&
                  ::WinHttpReceiveResponse(request.h, nullptr);
        if (ok) {
            DWORD status = 0, size = sizeof(status);
            // If the status query fails, status stays 0 while the exchange still counts as
            // successful.
            if (::WinHttpQueryHeaders(request.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                      WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
                res.status = status;
        }
        // A HEAD answer has no body, so it is never read.
        if (ok && req.read_body && req.method != "HEAD") {
            char buf[16 * 1024];
            for (;;) {
                DWORD got = 0;
                if (!::WinHttpReadData(request.h, buf, sizeof(buf), &got)) {
                    ok = false;
                    break;
                }
                if (got == 0) break;
                // A chunk that would cross max_body_bytes is dropped whole: with a limit of 20000
                // the first 16384-byte read is kept and the second is not, so the body stays at
                // 16384 bytes and is flagged truncated.
                if (res.body.size() + got > req.max_body_bytes) {
                    res.body_truncated = true;
                    break;
                }
                res.body.append(buf, got);
            }
        }
        // Read now, before finish makes thread and mutex calls that could change the last error.
        const DWORD e = ok ? 0 : ::GetLastError();
        // Cancellation outranks any other failure, since the closed handle is what made the call
        // fail.
        if (watch.finish()) {
            // Cleared so internet_handle does not close a handle the watch has already closed.
            request.h = nullptr;  // closed by the watch
            res.error = kErrWinHttpCancelled;
            res.step = http_step::send_receive;
            return res;
        }
        if (!ok) {
            res.error = map_error(e);
            res.step = http_step::send_receive;
        }
        return res;
    } catch (...) {
        // Anything thrown, such as a failed allocation while widening strings, is reported as out
        // of memory at the open step, wherever it happened.
        return fail(kErrNotEnoughMemory, http_step::open);
    }
}

}  // namespace nimbo::platform
