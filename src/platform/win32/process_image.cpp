// K32GetModuleFileNameExW on a process opened for query and memory read; QueryFullProcessImageNameW
// when the module list cannot be read (a process of another bitness, or one still starting).
#include "platform/process_image.h"

#include <windows.h>
#include <psapi.h>

#include "platform/win32/wide.h"

namespace nimbo::platform {

std::string process_image_path(uint32_t pid) {
    if (pid == 0) return {};
    win32::unique_handle h(::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid));
    wchar_t buf[32768];
    if (h.valid()) {
        const DWORD n = ::K32GetModuleFileNameExW(h.get(), nullptr, buf, 32768);
        if (n > 0) return utf16_to_utf8(win32::from_wide(buf, n));
    }
    win32::unique_handle q(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!q.valid()) return {};
    DWORD size = 32768;
    if (!::QueryFullProcessImageNameW(q.get(), 0, buf, &size)) return {};
    return utf16_to_utf8(win32::from_wide(buf, size));
}

}  // namespace nimbo::platform
