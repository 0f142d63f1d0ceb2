// Helpers of the QoS reporter: text sanitising, and the identifiers every report carries (module
// version, device id, session id, the protocol library's version) and the system information
// event. Any thread; the Make*/Get*/Read* helpers query the platform each time they are called
// (the orchestrator calls them once at initialisation).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/module_version.h"
#include "platform/network_adapters.h"
#include "platform/system_info.h"

struct qos_event;

namespace nimbo::qos {

// Each double quote becomes a single quote, each comma a semicolon, each "{" U+FF5B and each
// "}" U+FF5D (UTF-8), so that no report text can disturb the collector's parsing.
std::string SanitizeQosText(std::string_view text);

// At most `max_bytes` bytes of `text`, cut back to the last whole UTF-8 character so that a cut
// never leaves half a character behind.
std::string_view CutUtf8(std::string_view text, size_t max_bytes);

// "major.minor.build.revision" in decimal.
std::string VersionText(const platform::file_version &v);

// The version of the module's own file; all zero when it cannot be read.
platform::file_version GetModuleVersion();

// 12 lower-case hexadecimal digits: the physical address of the first adapter that is neither
// software loopback nor a tunnel and whose address is 6 bytes long and not all zero; empty when
// there is none.
std::string DeviceIdFromAdapters(const std::vector<platform::network_adapter> &adapters);
std::string MakeDeviceId();

// 32 lower-case hexadecimal digits: the 16 bytes of a GUID in memory order.
std::string SessionIdFromGuid(const std::array<uint8_t, 16> &guid);
std::string MakeSessionId();  // a fresh GUID; empty when none can be made

// Version text of "proto_hub.dll" in the "rtlib" folder beside the host process's executable,
// "0.0.0.0" when it cannot be read.
std::string ReadProtocolLibraryVersion();
// The same for a given executable path (the folder part is used).
std::string ProtocolLibraryVersionBeside(const std::u16string &exe_path);

// What the system information report (6050, kind 5) is made of.
struct system_facts {
    bool os_known = false;
    platform::os_version os;
    bool cpu_known = false;
    std::string cpu_name;
    std::vector<platform::graphics_adapter> gpus;
    bool memory_known = false;
    uint64_t physical_memory = 0;  // bytes
};
system_facts CollectSystemFacts();

// Strings: OS version "major.minor.build" (empty when unknown), processor name without leading
// blanks (empty when unknown), the description of the non-software graphics adapter with the most
// dedicated memory (a later one wins a tie; empty when none). Integers: that adapter's dedicated
// memory in MiB (0 when none), physical memory in MiB (0 when unknown).
qos_event MakeSystemInfoEvent(const system_facts &facts);

}  // namespace nimbo::qos
