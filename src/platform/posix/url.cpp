/*
 * Splits an http or https URL into security, host, port and object name using libcurl's URL API,
 * and reports failures as Windows-style error codes. curl_url_handle owns the CURLU handle and
 * frees it on scope exit. Its get() clears a shared ok flag on any error except a missing query or
 * fragment, so crack_url can read several parts and check once.
 */
#include "platform/url.h"

#include <curl/curl.h>

#include "platform/error_codes.h"

namespace nimbo::platform {
namespace {

struct curl_url_handle {
    CURLU *h = curl_url();
    ~curl_url_handle() {
        if (h) curl_url_cleanup(h);
    }
    std::string get(CURLUPart part, unsigned flags, bool &ok) const {
        char *v = nullptr;
        const CURLUcode rc = curl_url_get(h, part, &v, flags);
        std::string out;
        if (rc == CURLUE_OK && v) out = v;
        else if (rc != CURLUE_NO_QUERY && rc != CURLUE_NO_FRAGMENT) ok = false;
        if (v) curl_free(v);
        return out;
    }
};

}  // namespace

uint32_t crack_url(const std::string &url, url_parts &out) {
    curl_url_handle u;
    if (!u.h) return kErrNotEnoughMemory;
    // CURLU_NON_SUPPORT_SCHEME lets any scheme parse, so a non-http scheme is reported as
    // unrecognized instead of as an invalid URL.
    const CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) return kErrWinHttpInvalidUrl;
    bool ok = true;
    const std::string scheme = u.get(CURLUPART_SCHEME, 0, ok);
    if (!ok) return kErrWinHttpInvalidUrl;
    if (scheme != "http" && scheme != "https") return kErrWinHttpUnrecognizedScheme;
    out.secure = scheme == "https";
    out.host = u.get(CURLUPART_HOST, 0, ok);
    // CURLU_DEFAULT_PORT supplies the scheme's default port when the URL gives none.
    const std::string port = u.get(CURLUPART_PORT, CURLU_DEFAULT_PORT, ok);
    const std::string path = u.get(CURLUPART_PATH, 0, ok);
    const std::string query = u.get(CURLUPART_QUERY, 0, ok);
    if (!ok || out.host.empty()) return kErrWinHttpInvalidUrl;
    // Removes the brackets around an IPv6 literal host.
    if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']')
        out.host = out.host.substr(1, out.host.size() - 2);
    unsigned long p = 0;
    // Accepts digits only and rejects any value above 65535 as soon as it is reached.
    for (char c : port) {
        if (c < '0' || c > '9') return kErrWinHttpInvalidUrl;
        p = p * 10 + static_cast<unsigned long>(c - '0');
        if (p > 65535) return kErrWinHttpInvalidUrl;
    }
    out.port = static_cast<uint16_t>(p);
    out.object_name = path;
    if (!query.empty()) out.object_name += "?" + query;
    // Joins path and query into the object name, with "/" when both are empty; returns 0 on
    // success.
    if (out.object_name.empty()) out.object_name = "/";
    return 0;
}

}  // namespace nimbo::platform
