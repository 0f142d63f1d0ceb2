#include "net/web_host.h"

#include "build_config.h"
#include "platform/ini.h"

namespace nimbo::net {

uint32_t DebugServerMode() {
    return nimbo::platform::private_profile_int(kDebugSection, "ServerMode", 0, kDebugSettingsFile);
}

uint32_t DebugWebMode() {
    return nimbo::platform::private_profile_int(kDebugSection, "WebMode", 0, kDebugSettingsFile);
}

std::string GetWebHost() {
    switch (DebugServerMode()) {
        case 1: return std::string("https://") + NIMBO_WEB_HOST_QA;
        case 2: return std::string("https://") + NIMBO_WEB_HOST_TEST;
        default: return std::string("https://") + NIMBO_WEB_HOST;
    }
}

bool BackendMayIgnoreCertErrors() {
    const uint32_t mode = DebugServerMode();
    return mode == 1 || mode == 2;
}

}  // namespace nimbo::net
