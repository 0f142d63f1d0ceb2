// LoadLibraryExW / GetProcAddress / FreeLibrary / SetDllDirectoryW. The error codes are the
// loader's own GetLastError values (126 missing, 193 not a library of this machine, 127 no such
// export). Bare names follow the system's search order, in which the SetDllDirectoryW folder
// comes after the application's folder.
#include "platform/dynamic_library.h"

#include <windows.h>

#include <vector>

#include "platform/error_codes.h"
#include "platform/win32/wide.h"

namespace nimbo::platform {
namespace {

std::u16string backslashed(std::u16string p) {
    for (char16_t &c : p)
        if (c == u'/') c = u'\\';
    return p;
}

}  // namespace

uint32_t load_library(const std::u16string &path, bool altered_search_path, library_handle &out) {
    out = nullptr;
    if (path.empty() || path.find(u'\0') != std::u16string::npos) return kErrInvalidParameter;
    const std::u16string p = backslashed(path);
    // No "cannot find" dialog box for a missing dependency.
    const UINT old_mode = ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    HMODULE h = ::LoadLibraryExW(win32::wide(p), nullptr, altered_search_path ? LOAD_WITH_ALTERED_SEARCH_PATH : 0);
    const DWORD e = ::GetLastError();
    ::SetErrorMode(old_mode);
    if (!h) return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? kErrModNotFound : static_cast<uint32_t>(e);
    out = h;
    return kErrSuccess;
}

uint32_t find_symbol(library_handle lib, const char *name, void *&out) {
    out = nullptr;
    if (!lib || !name) return kErrInvalidHandle;
    out = reinterpret_cast<void *>(::GetProcAddress(static_cast<HMODULE>(lib), name));
    if (out) return kErrSuccess;
    const DWORD e = ::GetLastError();
    return e ? static_cast<uint32_t>(e) : kErrProcNotFound;
}

void free_library(library_handle lib) {
    if (lib) ::FreeLibrary(static_cast<HMODULE>(lib));
}

uint32_t set_library_search_dir(const std::u16string &dir) {
    if (dir.empty() || dir.find(u'\0') != std::u16string::npos) return kErrInvalidParameter;
    return ::SetDllDirectoryW(win32::wide(backslashed(dir))) ? kErrSuccess : static_cast<uint32_t>(::GetLastError());
}

std::u16string library_search_dir() {
    std::vector<wchar_t> buf(MAX_PATH + 1);
    for (;;) {
        const DWORD n = ::GetDllDirectoryW(static_cast<DWORD>(buf.size()), buf.data());
        if (n == 0) return {};
        if (n < buf.size()) return win32::from_wide(buf.data(), n);
        buf.resize(n + 1);
    }
}

bool file_exists(const std::u16string &path) {
    if (path.empty() || path.find(u'\0') != std::u16string::npos) return false;
    const DWORD a = ::GetFileAttributesW(win32::wide(backslashed(path)));
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// GCC has no __try/__except: a C++ exception that escapes `fn` is reported with the code an
// MSVC-built throw raises. Hardware faults inside `fn` are not caught in the mingw build (the
// MSVC build of the product wraps the call in __try/__except).
uint32_t guarded_call(const std::function<void()> &fn) noexcept {
    try {
        if (fn) fn();
        return 0;
    } catch (...) {
        return kExceptionCppThrow;
    }
}

}  // namespace nimbo::platform
