// One synchronous HTTP(S) exchange over libcurl.
//
// The exchange runs on a private curl multi handle so that the wait can be cut into slices of at
// most 50 ms: between slices the cancel flag and the send/receive silence limits are checked
// (curl itself bounds the connection phase). Nothing is shared between calls: every call makes
// its own handles and its own connection, like a WinHTTP session opened for one request.
#include "platform/http_transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "platform/error_codes.h"

namespace nimbo::platform {
namespace {

constexpr long kPollSliceMs = 50;

bool curl_ready() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
    return ok;
}

uint64_t now_ms() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// State one exchange shares with its curl callbacks (all on the calling thread).
struct exchange {
    const http_request *req = nullptr;
    http_result *res = nullptr;
    uint64_t last_activity_ms = 0;
};

size_t on_body(char *data, size_t size, size_t count, void *user) {
    auto *x = static_cast<exchange *>(user);
    const size_t n = size * count;
    x->last_activity_ms = now_ms();
    if (!x->req->read_body) return n;
    if (x->res->body.size() + n > x->req->max_body_bytes) {
        x->res->body_truncated = true;
        return 0;  // ends the transfer with CURLE_WRITE_ERROR
    }
    x->res->body.append(data, n);
    return n;
}

size_t on_header(char *, size_t size, size_t count, void *user) {
    static_cast<exchange *>(user)->last_activity_ms = now_ms();
    return size * count;
}

uint32_t map_curl_error(CURLcode c) {
    switch (c) {
        case CURLE_OK: return kErrSuccess;
        case CURLE_OPERATION_TIMEDOUT: return kErrWinHttpTimeout;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY: return kErrWinHttpNameNotResolved;
        case CURLE_COULDNT_CONNECT: return kErrWinHttpCannotConnect;
        case CURLE_URL_MALFORMAT: return kErrWinHttpInvalidUrl;
        case CURLE_UNSUPPORTED_PROTOCOL: return kErrWinHttpUnrecognizedScheme;
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE: return kErrWinHttpConnectionError;
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_TOO_MANY_REDIRECTS: return kErrWinHttpInvalidServerResponse;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS: return kErrWinHttpSecureFailure;
        case CURLE_ABORTED_BY_CALLBACK: return kErrWinHttpCancelled;
        case CURLE_OUT_OF_MEMORY: return kErrNotEnoughMemory;
        default: return kErrWinHttpInternal;
    }
}

http_result fail(uint32_t err, http_step step) {
    http_result r;
    r.error = err;
    r.step = step;
    return r;
}

struct easy_handle {
    CURL *h = curl_easy_init();
    ~easy_handle() {
        if (h) curl_easy_cleanup(h);
    }
};
struct multi_handle {
    CURLM *h = curl_multi_init();
    ~multi_handle() {
        if (h) curl_multi_cleanup(h);
    }
};
struct header_list {
    curl_slist *list = nullptr;
    ~header_list() { curl_slist_free_all(list); }
    bool add(const std::string &line) {
        curl_slist *n = curl_slist_append(list, line.c_str());
        if (!n) return false;
        list = n;
        return true;
    }
};

// Request validation: a failure result for a request that cannot be sent, nothing otherwise.
bool invalid_request(const http_request &req, http_result &failure) {
    if (!curl_ready()) failure = fail(kErrWinHttpInternal, http_step::open);
    else if (auto refused = refused_request(req)) failure = std::move(*refused);
    else return false;
    return true;
}

std::string request_url(const http_request &req) {
    const bool ipv6_literal = req.host.find(':') != std::string::npos;
    const uint16_t port = req.port != 0 ? req.port : (req.secure ? 443 : 80);
    std::string url = req.secure ? "https://" : "http://";
    url += ipv6_literal ? "[" + req.host + "]" : req.host;
    url += ':' + std::to_string(port);
    url += req.path.empty() ? "/" : req.path;
    return url;
}

// The connection phase's limit for curl (resolve + connect), 0 for none.
long connect_limit_ms(const http_request &req) {
    return static_cast<long>(req.limits.resolve_ms) + static_cast<long>(req.limits.connect_ms);
}

// Handle setup: headers, options, method and body. false when the header list cannot be built.
// `url`, `headers` and `x` must outlive the transfer.
bool setup_handle(CURL *e, const http_request &req, const std::string &url, header_list &headers, exchange &x) {
    bool headers_ok = headers.add("Expect:") && headers.add("Accept:");
    for (const auto &line : req.headers)
        if (!line.empty()) headers_ok = headers_ok && headers.add(line);
    if (!headers_ok) return false;

    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROXY, "");  // direct, whatever the environment says
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, req.secure ? "https" : "http,https");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.list);
    if (!req.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, req.user_agent.c_str());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &x);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &x);
    const long connect_limit = connect_limit_ms(req);
    if (connect_limit > 0) curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, connect_limit);
    if (req.secure && req.ignore_cert_errors) {
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
    }

    if (req.method == "GET" && req.body.empty()) {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "HEAD" && req.body.empty()) {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
        if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    return true;
}

// The transfer loop: drives the multi handle in slices of at most 50 ms until curl is done, the
// request is cancelled or a send/receive silence limit passes. The error that ended it early
// (cancelled, timeout, internal), 0 when curl finished by itself.
uint32_t run_transfer(CURLM *multi, CURL *e, const http_request &req, exchange &x) {
    // Send/receive silence limits, measured from the last byte that moved either way.
    const long connect_limit = connect_limit_ms(req);
    bool transferring = false;
    curl_off_t last_up = -1, last_down = -1;
    x.last_activity_ms = now_ms();
    const uint64_t started_ms = x.last_activity_ms;
    int running = 1;
    for (;;) {
        if (curl_multi_perform(multi, &running) != CURLM_OK) return kErrWinHttpInternal;
        if (running == 0) return 0;
        if (req.cancel && req.cancel->load(std::memory_order_acquire)) return kErrWinHttpCancelled;
        const uint64_t t = now_ms();
        curl_off_t pre = 0, up = 0, down = 0;
        curl_easy_getinfo(e, CURLINFO_PRETRANSFER_TIME_T, &pre);
        curl_easy_getinfo(e, CURLINFO_SIZE_UPLOAD_T, &up);
        curl_easy_getinfo(e, CURLINFO_SIZE_DOWNLOAD_T, &down);
        // Past the connection phase: curl says so, or bytes moved, or curl's own connect
        // limit would have ended the exchange by now.
        const bool connected = pre > 0 || up > 0 || down > 0 ||
                               (connect_limit > 0 && t - started_ms > static_cast<uint64_t>(connect_limit) + 1000);
        if (connected && !transferring) {
            transferring = true;
            x.last_activity_ms = t;
        }
        if (up != last_up || down != last_down) {
            last_up = up;
            last_down = down;
            if (transferring) x.last_activity_ms = std::max(x.last_activity_ms, t);
        }
        long wait = kPollSliceMs;
        if (transferring) {
            const bool sending = static_cast<size_t>(up) < req.body.size();
            const uint32_t limit = sending ? req.limits.send_ms : req.limits.receive_ms;
            if (limit != 0) {
                const uint64_t idle = t > x.last_activity_ms ? t - x.last_activity_ms : 0;
                if (idle >= limit) return kErrWinHttpTimeout;
                wait = std::min<long>(wait, static_cast<long>(limit - idle));
            }
        }
        curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::max<long>(wait, 1)), nullptr);
    }
}

// Result mapping: the HTTP status, and the error of the exchange as a WinHTTP code (the early
// end of the loop, or curl's own result; a body cut at the cap is not an error here).
void map_result(CURLM *multi, CURL *e, uint32_t abandoned, http_result &res) {
    long code = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
    res.status = static_cast<uint32_t>(code);
    if (abandoned != 0) {
        res.error = abandoned;
        res.step = http_step::send_receive;
        return;
    }
    CURLcode result = CURLE_OK;
    int left = 0;
    while (CURLMsg *msg = curl_multi_info_read(multi, &left))
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) result = msg->data.result;
    if (result == CURLE_WRITE_ERROR && res.body_truncated) result = CURLE_OK;
    res.error = map_curl_error(result);
    if (res.error != 0) res.step = http_step::send_receive;
}

}  // namespace

http_result http_send(const http_request &req) {
    try {
        http_result failure;
        if (invalid_request(req, failure)) return failure;

        easy_handle easy;
        multi_handle multi;
        if (!easy.h || !multi.h) return fail(kErrNotEnoughMemory, http_step::open);
        CURL *e = easy.h;

        const std::string url = request_url(req);
        http_result res;
        exchange x;
        x.req = &req;
        x.res = &res;
        header_list headers;
        if (!setup_handle(e, req, url, headers, x)) return fail(kErrNotEnoughMemory, http_step::open_request);
        if (curl_multi_add_handle(multi.h, e) != CURLM_OK) return fail(kErrWinHttpInternal, http_step::open);

        const uint32_t abandoned = run_transfer(multi.h, e, req, x);
        map_result(multi.h, e, abandoned, res);
        curl_multi_remove_handle(multi.h, e);
        if (!req.read_body) res.body.clear();
        return res;
    } catch (...) {
        return fail(kErrNotEnoughMemory, http_step::open);
    }
}

}  // namespace nimbo::platform
