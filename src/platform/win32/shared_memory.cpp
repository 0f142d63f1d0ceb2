// File mappings on the page file. Names go to the system as they are ("Local\", "Global\" or
// bare, which the system puts in the session's namespace like "Local\"); a '\' after that prefix
// becomes '_', as on posix, since the system would refuse it. A handle is the mapping HANDLE.
#include "platform/shared_memory.h"

#include <windows.h>

#include "platform/error_codes.h"
#include "platform/win32/wide.h"

namespace nimbo::platform {
namespace {

bool system_name(const std::u16string &name, std::u16string &out) {
    size_t prefix = 0;
    if (name.rfind(u"Local\\", 0) == 0) prefix = 6;
    else if (name.rfind(u"Global\\", 0) == 0) prefix = 7;
    if (name.size() <= prefix || name.size() > 250 || name.find(u'\0') != std::u16string::npos) return false;
    out = name;
    for (size_t i = prefix; i < out.size(); ++i)
        if (out[i] == u'\\') out[i] = u'_';
    return true;
}

HANDLE as_handle(shm_handle h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

uint32_t shm_open_existing(const std::u16string &name, shm_access access, shm_handle &out) {
    out = kNoShm;
    std::u16string n;
    if (!system_name(name, n)) return kErrInvalidParameter;
    const DWORD want = access == shm_access::read ? FILE_MAP_READ : FILE_MAP_READ | FILE_MAP_WRITE;
    HANDLE h = ::OpenFileMappingW(want, FALSE, win32::wide(n));
    if (!h) return static_cast<uint32_t>(::GetLastError());
    out = reinterpret_cast<shm_handle>(h);
    return kErrSuccess;
}

uint32_t shm_create(const std::u16string &name, size_t size, shm_handle &out, bool *existed) {
    out = kNoShm;
    if (existed) *existed = false;
    std::u16string n;
    if (!system_name(name, n) || size == 0) return kErrInvalidParameter;
    const uint64_t s = size;
    HANDLE h = ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, static_cast<DWORD>(s >> 32),
                                    static_cast<DWORD>(s), win32::wide(n));
    if (!h) return static_cast<uint32_t>(::GetLastError());
    if (existed) *existed = ::GetLastError() == ERROR_ALREADY_EXISTS;
    out = reinterpret_cast<shm_handle>(h);
    return kErrSuccess;
}

uint32_t shm_map(shm_handle h, uint64_t offset, size_t length, shm_access access, void *&out) {
    out = nullptr;
    if (h == kNoShm || length == 0 || offset % shm_allocation_granularity() != 0) return kErrInvalidParameter;
    const DWORD want = access == shm_access::read ? FILE_MAP_READ : FILE_MAP_READ | FILE_MAP_WRITE;
    void *p = ::MapViewOfFile(as_handle(h), want, static_cast<DWORD>(offset >> 32), static_cast<DWORD>(offset), length);
    if (!p) return static_cast<uint32_t>(::GetLastError());  // 5 for a view past the end
    out = p;
    return kErrSuccess;
}

void shm_unmap(void *view, size_t) {
    if (view) ::UnmapViewOfFile(view);
}

void shm_close(shm_handle h) {
    if (h != kNoShm) ::CloseHandle(as_handle(h));
}

// The name goes with the last handle of the mapping; there is nothing to unlink.
void shm_remove(const std::u16string &) {}

size_t shm_allocation_granularity() {
    static const size_t g = [] {
        SYSTEM_INFO si{};
        ::GetSystemInfo(&si);
        return si.dwAllocationGranularity ? static_cast<size_t>(si.dwAllocationGranularity) : size_t{65536};
    }();
    return g;
}

}  // namespace nimbo::platform
