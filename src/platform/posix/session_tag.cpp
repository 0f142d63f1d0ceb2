/*
 * Builds session tags from an environment value and a user id, and caches the current process's
 * tag on first use.
 */
#include "platform/session_tag.h"

#include <unistd.h>

#include <cstdlib>

namespace nimbo::platform {

std::string make_session_tag(const char *env, unsigned long uid) {
    std::string t;
    if (env && *env) {
            // Keeps at most 40 characters, with any character outside [A-Za-z0-9._-] replaced: "a
            // b/c" gives "a_b_c".
            for (const char *p = env; *p && t.size() < 40; ++p) {
                const char c = *p;
                const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                c == '.' || c == '_' || c == '-';
                t += ok ? c : '_';
            }
    }
    // An unset or empty value gives "u" plus the uid, e.g. "u1000".
    if (t.empty()) t = "u" + std::to_string(uid);
    return t;
}

const std::string &session_tag() {
    static const std::string tag =
        make_session_tag(std::getenv("NIMBO_SESSION_TAG"), static_cast<unsigned long>(::getuid()));
    return tag;
}

}  // namespace nimbo::platform
