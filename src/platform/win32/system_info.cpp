// RtlGetVersion (ntdll, looked up at run time: it is not in the import libraries), the
// ProcessorNameString registry value, DXGI adapters and GlobalMemoryStatusEx.
#include "platform/system_info.h"

#include <windows.h>
#include <dxgi.h>

#include "platform/win32/wide.h"

namespace nimbo::platform {

// out is reset first, so a failure leaves major, minor and build at zero.
bool query_os_version(os_version &out) {
    out = os_version{};
    using rtl_get_version = LONG(WINAPI *)(OSVERSIONINFOW *);
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    if (!ntdll) return false;
    auto fn = reinterpret_cast<rtl_get_version>(reinterpret_cast<void *>(::GetProcAddress(ntdll, "RtlGetVersion")));
    if (!fn) return false;
    OSVERSIONINFOW v{};
    v.dwOSVersionInfoSize = sizeof(v);
    // The function returns an NTSTATUS; only 0 counts as success.
    if (fn(&v) != 0) return false;
    out.major = v.dwMajorVersion;
    out.minor = v.dwMinorVersion;
    out.build = v.dwBuildNumber;
    return true;
}

bool query_processor_name(std::string &out) {
    out.clear();
    wchar_t buf[256] = {};
    // The size is in bytes and leaves one unit out: of 512 bytes, 510 may be written, so buf[255]
    // keeps its zero and from_wide always finds a terminator.
    DWORD size = sizeof(buf) - sizeof(wchar_t);
    if (::RegGetValueW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0",
                       L"ProcessorNameString", RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS)
        return false;
    out = utf16_to_utf8(win32::from_wide(buf));
    return true;
}

bool list_graphics_adapters(std::vector<graphics_adapter> &out) {
    out.clear();
    IDXGIFactory1 *factory = nullptr;
    if (FAILED(::CreateDXGIFactory1(__uuidof(IDXGIFactory1), reinterpret_cast<void **>(&factory))) || !factory)
        return false;
    IDXGIAdapter1 *adapter = nullptr;
    // Enumeration stops at DXGI_ERROR_NOT_FOUND. An adapter whose GetDesc1 fails is skipped, but
    // it is still released.
    for (UINT i = 0; factory->EnumAdapters1(i, &adapter) != DXGI_ERROR_NOT_FOUND; ++i) {
        DXGI_ADAPTER_DESC1 d{};
        if (SUCCEEDED(adapter->GetDesc1(&d))) {
            graphics_adapter ad;
            ad.description = utf16_to_utf8(win32::from_wide(d.Description));
            ad.dedicated_video_memory = d.DedicatedVideoMemory;
            ad.software = (d.Flags & DXGI_ADAPTER_FLAG_SOFTWARE) != 0;
            out.push_back(std::move(ad));
        }
        adapter->Release();
    }
    factory->Release();
    // An empty list still counts as success.
    return true;
}

bool query_physical_memory(uint64_t &bytes) {
    // bytes is the total physical memory, or zero when the query fails.
    bytes = 0;
    MEMORYSTATUSEX m{};
    m.dwLength = sizeof(m);
    if (!::GlobalMemoryStatusEx(&m)) return false;
    bytes = m.ullTotalPhys;
    return true;
}

}  // namespace nimbo::platform
