// WinHttpCrackUrl, with the scheme and the object name checked the way the posix backend reports
// them (12006 for a scheme other than http/https, "/" for an empty object name).
#include "platform/url.h"

#include <windows.h>
#include <winhttp.h>

#include "platform/error_codes.h"
#include "platform/win32/wide.h"

namespace nimbo::platform {

uint32_t crack_url(const std::string &url, url_parts &out) {
    if (url.find('\0') != std::string::npos) return kErrWinHttpInvalidUrl;
    const std::u16string w = win32::widen(url);
    URL_COMPONENTS c{};
    c.dwStructSize = sizeof(c);
    c.dwSchemeLength = static_cast<DWORD>(-1);
    c.dwHostNameLength = static_cast<DWORD>(-1);
    c.dwUrlPathLength = static_cast<DWORD>(-1);
    c.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!::WinHttpCrackUrl(win32::wide(w), static_cast<DWORD>(w.size()), 0, &c)) {
        const DWORD e = ::GetLastError();
        return e == ERROR_WINHTTP_UNRECOGNIZED_SCHEME ? kErrWinHttpUnrecognizedScheme : kErrWinHttpInvalidUrl;
    }
    if (c.nScheme != INTERNET_SCHEME_HTTP && c.nScheme != INTERNET_SCHEME_HTTPS) return kErrWinHttpUnrecognizedScheme;
    if (c.dwHostNameLength == 0) return kErrWinHttpInvalidUrl;
    out.secure = c.nScheme == INTERNET_SCHEME_HTTPS;
    out.host = utf16_to_utf8(win32::from_wide(c.lpszHostName, c.dwHostNameLength));
    if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']')
        out.host = out.host.substr(1, out.host.size() - 2);
    out.port = c.nPort;
    out.object_name = utf16_to_utf8(win32::from_wide(c.lpszUrlPath, c.dwUrlPathLength)) +
                      utf16_to_utf8(win32::from_wide(c.lpszExtraInfo, c.dwExtraInfoLength));
    // The fragment is not part of the object name.
    const size_t hash = out.object_name.find('#');
    if (hash != std::string::npos) out.object_name.resize(hash);
    if (out.object_name.empty()) out.object_name = "/";
    return 0;
}

}  // namespace nimbo::platform
