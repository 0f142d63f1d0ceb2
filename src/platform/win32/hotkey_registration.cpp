// RegisterHotKey / UnregisterHotKey with no window: the registration belongs to the calling
// thread, and WM_HOTKEY arrives in its message queue.
#include "platform/hotkey_registration.h"

#include <windows.h>

namespace nimbo::platform {

static_assert(kModAlt == MOD_ALT && kModControl == MOD_CONTROL && kModShift == MOD_SHIFT);
static_assert(kErrorHotkeyAlreadyRegistered == ERROR_HOTKEY_ALREADY_REGISTERED);

bool register_hotkey(int32_t id, uint32_t modifiers, uint32_t vk, uint32_t &err) {
    err = 0;
    if (::RegisterHotKey(nullptr, id, modifiers, vk)) return true;
    err = static_cast<uint32_t>(::GetLastError());
    return false;
}

bool unregister_hotkey(int32_t id) { return ::UnregisterHotKey(nullptr, id) != 0; }

}  // namespace nimbo::platform
