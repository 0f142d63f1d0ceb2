// System hotkey registration (RegisterHotKey / UnregisterHotKey with no window on Windows; the
// vt_desktop stand-in on posix). A combination can be held by one registration on the whole
// desktop; registrations belong to the calling thread and are told apart by their id.
// Threads: any thread, acting for the calling thread.
#pragma once
#include <cstdint>

namespace nimbo::platform {

// Modifier flags of a registration (MOD_ALT, MOD_CONTROL, MOD_SHIFT).
inline constexpr uint32_t kModAlt = 0x0001;
inline constexpr uint32_t kModControl = 0x0002;
inline constexpr uint32_t kModShift = 0x0004;

// GetLastError of a registration whose combination another registration holds.
inline constexpr uint32_t kErrorHotkeyAlreadyRegistered = 1409;

// Registers `id` of the calling thread for (modifiers, vk). false with `err` on failure
// (kErrorHotkeyAlreadyRegistered when the combination is held, also by this thread under another
// id).
bool register_hotkey(int32_t id, uint32_t modifiers, uint32_t vk, uint32_t &err);
// Unregisters `id` of the calling thread; false when it was not registered.
bool unregister_hotkey(int32_t id);

}  // namespace nimbo::platform
