// The platform's web backend address and the debug settings that choose it. Any thread; each
// call reads the debug settings file anew (it is tiny and read only when a request is built).
#pragma once
#include <cstdint>
#include <string>

namespace nimbo::net {

// The debug settings file and its section.
inline constexpr const char *kDebugSettingsFile = "C:\\vtdebug.txt";
inline constexpr const char *kDebugSection = "VoiceHelper";

// "ServerMode" / "WebMode" from the debug settings file (default 0).
uint32_t DebugServerMode();
uint32_t DebugWebMode();

// "https://" + the backend host of the ServerMode (1 QA, 2 test, else production), no trailing
// slash.
std::string GetWebHost();

// Whether requests to the backend may ignore certificate errors: only in the QA and test modes.
// Production requests carry the user's login cookie and always verify the certificate.
bool BackendMayIgnoreCertErrors();

}  // namespace nimbo::net
