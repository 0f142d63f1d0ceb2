// The web backend stand-in's port in this build: the port of the configuration document host
// the module is built with (all backend hosts of a test build share it).
#pragma once

#include <cstdlib>
#include <string>

#include "build_config.h"

inline int backend_port() {
    const std::string host = NIMBO_CONFIG_DOC_HOST;
    return std::atoi(host.substr(host.rfind(':') + 1).c_str());
}
