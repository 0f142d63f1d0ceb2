// SetThreadDescription (Windows 10 1607 and later), looked up at run time: older systems and
// Wine versions without it simply keep the thread unnamed.
#include "platform/thread_name.h"

#include <windows.h>

#include "platform/text.h"

namespace nimbo::platform {

void set_current_thread_name(const char *name) noexcept {
    if (!name) return;
    using set_fn = HRESULT(WINAPI *)(HANDLE, PCWSTR);
    static const set_fn set = [] {
        HMODULE k = ::GetModuleHandleW(L"kernelbase.dll");
        if (!k) k = ::GetModuleHandleW(L"kernel32.dll");
        return k ? reinterpret_cast<set_fn>(reinterpret_cast<void *>(::GetProcAddress(k, "SetThreadDescription")))
                 : nullptr;
    }();
    if (!set) return;
    try {
        const std::u16string w = utf8_to_utf16(name);
        set(::GetCurrentThread(), reinterpret_cast<const wchar_t *>(w.c_str()));
    } catch (...) {
    }
}

}  // namespace nimbo::platform
