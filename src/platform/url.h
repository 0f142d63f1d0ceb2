// Splitting an absolute URL into what an HTTP exchange needs (WinHttpCrackUrl on Windows, libcurl's
// URL parser on posix). Any thread.
#pragma once

#include <cstdint>
#include <string>

namespace nimbo::platform {

struct url_parts {
    bool secure = false;
    std::string host;  // without brackets
    uint16_t port = 0;
    std::string object_name;
};

// Splits an absolute URL the way WinHttpCrackUrl does. Returns 0 and fills the parts, or the
// WinHTTP error (12005 unparsable, 12006 scheme other than http/https). The object name is the
// path followed by the query; "/" when both are empty; the port is the scheme's default when the
// URL names none.
uint32_t crack_url(const std::string &url, url_parts &out);

}  // namespace nimbo::platform
