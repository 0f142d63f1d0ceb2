#include "platform/session_tag.h"

#include <unistd.h>

#include <cstdlib>

namespace nimbo::platform {

const std::string &session_tag() {
    static const std::string tag = [] {
        std::string t;
        if (const char *env = std::getenv("NIMBO_SESSION_TAG"); env && *env) {
            for (const char *p = env; *p && t.size() < 40; ++p) {
                const char c = *p;
                const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                c == '.' || c == '_' || c == '-';
                t += ok ? c : '_';
            }
        }
        if (t.empty()) t = "u" + std::to_string(static_cast<unsigned long>(::getuid()));
        return t;
    }();
    return tag;
}

}  // namespace nimbo::platform
