// The platform's web backend address and the debug settings that choose it. The debug settings
// file is read once per module start (`LoadDebugSettings`, from Init on the main thread), or on
// first use when nothing loaded it; the readers below return what was read, from any thread,
// without touching the disk.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace nimbo::net {

// The debug settings file and its section.
inline constexpr const char *kDebugSettingsFile = "C:\\vtdebug.txt";
inline constexpr const char *kDebugSection = "VoiceHelper";

// A debug settings file larger than this is ignored (with a warning): the modes stay 0.
inline constexpr size_t kDebugSettingsMaxBytes = 64 * 1024;

// Reads the debug settings file (again) and keeps its two modes (missing file: both 0). Its
// "ConsoleLog" (default 0) switches the console lines of the log on (non-zero) or off.
void LoadDebugSettings();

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
