// On Windows the logon session already namespaces "Local\" objects, so names are used as they
// are; the tag names the session for logs and reports: "s" and the Terminal Services session id,
// unless NIMBO_SESSION_TAG gives one (the same rule as on posix).
#include "platform/session_tag.h"

#include <windows.h>

#include <cstdlib>

namespace nimbo::platform {

std::string make_session_tag(const char *env, unsigned long id) {
    std::string t;
    if (env && *env) {
        for (const char *p = env; *p && t.size() < 40; ++p) {
            const char c = *p;
            const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                            c == '_' || c == '-';
            t += ok ? c : '_';
        }
    }
    if (t.empty()) t = "s" + std::to_string(id);
    return t;
}

const std::string &session_tag() {
    static const std::string tag = [] {
        DWORD session = 0;
        ::ProcessIdToSessionId(::GetCurrentProcessId(), &session);
        return make_session_tag(std::getenv("NIMBO_SESSION_TAG"), session);
    }();
    return tag;
}

}  // namespace nimbo::platform
