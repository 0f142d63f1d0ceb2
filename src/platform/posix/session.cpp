/*
 * Reads NIMBO_SESSION once, on the first call; an unset variable gives an empty tag.
 */
#include "platform/session.h"

#include <cstdlib>

namespace nimbo::platform {

const std::string &session_tag() {
    static const std::string tag = [] {
        const char *v = std::getenv("NIMBO_SESSION");
        return std::string(v ? v : "");
    }();
    return tag;
}

}  // namespace nimbo::platform
