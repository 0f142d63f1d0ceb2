// Low-level keyboard hooks and thread message queues (SetWindowsHookExW(WH_KEYBOARD_LL),
// CallNextHookEx, PeekMessageW/GetMessageW/PostThreadMessageW on Windows; the vt_desktop
// stand-in on posix).
//
// A low-level keyboard hook is installed by a thread for the whole desktop. The system calls it
// for every key event of the desktop on the installing thread, from inside that thread's message
// loop (`run_message_loop`), in chain order: the most recently installed hook first. A hook that
// swallows an event ends the chain: later hooks and the foreground window do not see it. A hook
// that does not return within the system's limit (300 ms by default) is skipped for that event,
// and after repeated time-outs the system removes it without notice.
//
// Threads: `install_keyboard_hook`, `remove_keyboard_hook`, `ensure_thread_message_queue` and
// `run_message_loop` act for the calling thread; `post_quit` from any thread. The hook procedure
// runs on the installing thread.
#pragma once
#include <cstdint>

namespace nimbo::platform {

// Key messages (wParam of the hook call).
inline constexpr uint32_t kWmKeyDown = 0x0100;
inline constexpr uint32_t kWmKeyUp = 0x0101;
inline constexpr uint32_t kWmSysKeyDown = 0x0104;
inline constexpr uint32_t kWmSysKeyUp = 0x0105;
// KBDLLHOOKSTRUCT flags.
inline constexpr uint32_t kLlkhfInjected = 0x10;
inline constexpr uint32_t kLlkhfUp = 0x80;

// One key event as a low-level hook sees it (the message and the KBDLLHOOKSTRUCT fields).
struct key_event {
    uint32_t message = 0;  // kWmKeyDown, kWmKeyUp, kWmSysKeyDown or kWmSysKeyUp
    uint32_t vk = 0;       // virtual-key code
    uint32_t scan = 0;
    uint32_t flags = 0;  // kLlkhfInjected, kLlkhfUp, ...
    uint32_t time = 0;   // milliseconds, the system's message time
};

// Called for every event with code HC_ACTION; true swallows the event (the backend returns 1
// without calling the next hook), false passes it on (CallNextHookEx). Must not block.
using keyboard_hook_proc = bool (*)(const key_event &ev);

using keyboard_hook_handle = uintptr_t;  // 0 = none

// Makes the calling thread's message queue if it has none (PeekMessageW with PM_NOREMOVE), so
// that `post_quit` can reach it. Returns the thread's id (GetCurrentThreadId).
uint32_t ensure_thread_message_queue();

// Installs a desktop-wide low-level keyboard hook owned by the calling thread. 0 with `err`
// (GetLastError) on failure.
keyboard_hook_handle install_keyboard_hook(keyboard_hook_proc proc, uint32_t &err);
// UnhookWindowsHookEx; false when the handle is not (or no longer) installed.
bool remove_keyboard_hook(keyboard_hook_handle hook);

// Retrieves and dispatches messages of the calling thread (and runs its hooks) until WM_QUIT.
void run_message_loop();

// Posts WM_QUIT to the thread `thread_id`; false when that thread has no message queue (yet) or
// does not exist.
bool post_quit(uint32_t thread_id);

}  // namespace nimbo::platform
