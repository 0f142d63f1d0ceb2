// SetWindowsHookExW(WH_KEYBOARD_LL). The system calls a low-level hook with no context pointer,
// so a thread's installations share one system hook: its procedure runs the thread's procedures
// most recent first and ends the chain at the first that swallows; an event nobody swallows goes
// on with CallNextHookEx. The system hook is set with the first installation of the thread and
// removed with its last; a handle names one installation.
#include "platform/keyboard_hook.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <vector>

namespace nimbo::platform {
namespace {

static_assert(kWmKeyDown == WM_KEYDOWN && kWmKeyUp == WM_KEYUP && kWmSysKeyDown == WM_SYSKEYDOWN &&
              kWmSysKeyUp == WM_SYSKEYUP);
static_assert(kLlkhfInjected == LLKHF_INJECTED && kLlkhfUp == LLKHF_UP);

struct installation {
    keyboard_hook_handle id;
    keyboard_hook_proc proc;
};

// The calling thread's hook state. Touched only by that thread (its hooks run there too).
struct thread_hooks {
    HHOOK system = nullptr;
    std::vector<installation> chain;  // most recent last
};
thread_local thread_hooks t_hooks;
// Handles are unique in the process, so one thread cannot remove another's installation.
std::atomic<keyboard_hook_handle> g_next_id{1};

LRESULT CALLBACK ll_proc(int code, WPARAM wparam, LPARAM lparam) {
    if (code == HC_ACTION) {
        const auto *k = reinterpret_cast<const KBDLLHOOKSTRUCT *>(lparam);
        key_event ev;
        ev.message = static_cast<uint32_t>(wparam);
        ev.vk = k->vkCode;
        ev.scan = k->scanCode;
        ev.flags = k->flags;
        ev.time = k->time;
        // A copy: a procedure may install or remove hooks.
        const std::vector<installation> chain = t_hooks.chain;
        for (auto it = chain.rbegin(); it != chain.rend(); ++it)
            if (it->proc(ev)) return 1;  // swallowed: later hooks and the window do not see it
    }
    return ::CallNextHookEx(nullptr, code, wparam, lparam);
}

}  // namespace

uint32_t ensure_thread_message_queue() {
    MSG msg;
    ::PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    return static_cast<uint32_t>(::GetCurrentThreadId());
}

keyboard_hook_handle install_keyboard_hook(keyboard_hook_proc proc, uint32_t &err) {
    err = 0;
    if (!proc) {
        err = ERROR_INVALID_PARAMETER;
        return 0;
    }
    if (!t_hooks.system) {
        HMODULE self = nullptr;
        ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                             reinterpret_cast<LPCWSTR>(reinterpret_cast<void *>(&ll_proc)), &self);
        t_hooks.system = ::SetWindowsHookExW(WH_KEYBOARD_LL, &ll_proc, self, 0);
        if (!t_hooks.system) {
            err = static_cast<uint32_t>(::GetLastError());
            return 0;
        }
    }
    const keyboard_hook_handle id = g_next_id.fetch_add(1);
    t_hooks.chain.push_back({id, proc});
    return id;
}

bool remove_keyboard_hook(keyboard_hook_handle hook) {
    auto &chain = t_hooks.chain;
    const auto it = std::find_if(chain.begin(), chain.end(), [hook](const installation &i) { return i.id == hook; });
    if (hook == 0 || it == chain.end()) return false;
    chain.erase(it);
    if (chain.empty() && t_hooks.system) {
        ::UnhookWindowsHookEx(t_hooks.system);
        t_hooks.system = nullptr;
    }
    return true;
}

void run_message_loop() {
    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
    }
}

// Thread id 0 names no thread: Windows refuses it (ERROR_INVALID_THREAD_ID), Wine 8 accepts it.
bool post_quit(uint32_t thread_id) { return thread_id != 0 && ::PostThreadMessageW(thread_id, WM_QUIT, 0, 0) != 0; }

}  // namespace nimbo::platform
