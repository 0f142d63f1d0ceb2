// The checks a request passes before any backend opens anything for it. Pure code shared by every
// backend, so that a request refused on one is refused alike, with the same code, on the other.
#include <algorithm>
#include <string>
#include <string_view>

#include "platform/error_codes.h"
#include "platform/http_transport.h"

namespace nimbo::platform {
namespace {

bool is_token_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '!' || c == '#' || c == '$' || c == '%' || c == '&' || c == '\'' || c == '*' ||
           c == '+' || c == '^' || c == '`' || c == '|' || c == '~';
}

// Bytes above 0x7f and ':' are not refused. Space, control bytes and the characters listed, which
// would end or split the host part, are refused.
bool host_usable(const std::string &h) {
    for (unsigned char c : h)
        if (c <= 0x20 || c == 0x7f || c == '/' || c == '?' || c == '#' || c == '@' || c == '[' || c == ']' ||
            c == '\\')
            return false;
    return true;
}

// An empty path is accepted, and '?' is not refused, so a query can travel inside the path.
bool path_usable(const std::string &p) {
    if (p.empty()) return true;
    if (p[0] != '/') return false;
    for (unsigned char c : p)
        if (c <= 0x20 || c == 0x7f || c == '#') return false;
    return true;
}

http_result fail(uint32_t err, http_step step) {
    http_result r;
    r.error = err;
    r.step = step;
    return r;
}

}  // namespace

// The string_view is built with length 3 so that the NUL is searched for too; a plain literal
// would end before it. The result is the index of the first line holding CR, LF or NUL.
std::optional<size_t> first_unsendable_header(const std::vector<std::string> &lines) {
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) return i;
    return std::nullopt;
}

// The checks run in this order and the first failure wins: an empty host gives 87 at connect even
// when the method is bad too. A nullopt means the request passed every check.
std::optional<http_result> refused_request(const http_request &req) {
    if (req.host.empty()) return fail(kErrInvalidParameter, http_step::connect);
    if (!host_usable(req.host)) return fail(kErrWinHttpInvalidUrl, http_step::connect);
    if (req.method.empty() || !std::all_of(req.method.begin(), req.method.end(), is_token_char))
        return fail(kErrInvalidParameter, http_step::open_request);
    if (!path_usable(req.path)) return fail(kErrWinHttpInvalidUrl, http_step::open_request);
    if (first_unsendable_header(req.headers)) return fail(kErrInvalidParameter, http_step::open_request);
    return std::nullopt;
}

}  // namespace nimbo::platform
