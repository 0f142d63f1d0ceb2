// Facts about the machine for the system information report. Any thread; each call queries
// again. Every query may fail or find nothing; the caller decides what to report then.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nimbo::platform {

struct os_version {
    uint32_t major = 0;
    uint32_t minor = 0;
    uint32_t build = 0;
};

// The kernel's version (RtlGetVersion on Windows; the release numbers uname reports on posix,
// e.g. 6.1.0 for "6.1.0-18-amd64"). false when unavailable.
bool query_os_version(os_version &out);

// The processor's marketing name as the system stores it (the "ProcessorNameString" registry value
// on Windows, "model name" of /proc/cpuinfo on posix), unchanged, leading blanks included.
// false when unreadable.
bool query_processor_name(std::string &out);

struct graphics_adapter {
    std::string description;
    uint64_t dedicated_video_memory = 0;  // bytes; 0 when the adapter has none or says nothing
    bool software = false;                // a software renderer, not a device
};

// Every graphics adapter in the system's order (DXGI on Windows; DRM devices under
// /sys/class/drm on posix). false when the listing cannot be taken.
bool list_graphics_adapters(std::vector<graphics_adapter> &out);

// Total physical memory in bytes (GlobalMemoryStatusEx on Windows). false when the query fails.
bool query_physical_memory(uint64_t &bytes);

}  // namespace nimbo::platform
