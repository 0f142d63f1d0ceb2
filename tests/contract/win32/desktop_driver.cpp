// The win32 traits' desktop and keyboard driver: real top-level windows of the test process,
// made on the calling thread (the test's main thread), and a "game" window that logs the key
// messages it receives. Key events come from SendInput; press() pumps the main thread's messages
// until the driver's own key (VK_F24) arrives after the key under test, so it returns once the
// key has passed every hook and reached the window or been swallowed.
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "backend.h"
#include "platform/keyboard_hook.h"
#include "platform/text.h"

namespace contract {
namespace {

struct logged_key {
    UINT message;
    uint32_t vk;
};

std::vector<HWND> g_windows;          // made by the driver, main thread only
std::vector<logged_key> g_game_keys;  // what the game window received
HWND g_game = nullptr;

LRESULT CALLBACK window_proc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    if (h == g_game && (msg == WM_KEYDOWN || msg == WM_KEYUP || msg == WM_SYSKEYDOWN || msg == WM_SYSKEYUP))
        g_game_keys.push_back({msg, static_cast<uint32_t>(wp)});
    return ::DefWindowProcW(h, msg, wp, lp);
}

std::u16string class_for(const char *name) {
    const std::u16string w = nimbo::platform::utf8_to_utf16(name);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = &window_proc;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = reinterpret_cast<const wchar_t *>(w.c_str());
    ::RegisterClassExW(&wc);  // ERROR_CLASS_ALREADY_EXISTS for a later window of the class is fine
    return w;
}

void pump() {
    MSG m;
    while (::PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
        ::TranslateMessage(&m);
        ::DispatchMessageW(&m);
    }
}

void send_key(uint32_t vk, bool up) {
    INPUT in{};
    in.type = INPUT_KEYBOARD;
    in.ki.wVk = static_cast<WORD>(vk);
    in.ki.wScan = static_cast<WORD>(::MapVirtualKeyW(vk, MAPVK_VK_TO_VSC));
    in.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
    ::SendInput(1, &in, sizeof(in));
}

}  // namespace

void backend::reset_desktop() {
    for (HWND h : g_windows) ::DestroyWindow(h);
    g_windows.clear();
    g_game = nullptr;
    g_game_keys.clear();
    pump();
}

nimbo::platform::window_handle backend::create_window(nimbo::platform::window_handle owner, const char *class_name,
                                                       nimbo::platform::rect32 r, bool visible) {
    const std::u16string cls = class_for(class_name);
    HWND h = ::CreateWindowExW(0, reinterpret_cast<const wchar_t *>(cls.c_str()), L"",
                               WS_POPUP | (visible ? WS_VISIBLE : 0), r.left, r.top, r.width(), r.height(),
                               reinterpret_cast<HWND>(static_cast<uintptr_t>(owner)), nullptr,
                               ::GetModuleHandleW(nullptr), nullptr);
    if (h) g_windows.push_back(h);
    pump();
    return static_cast<nimbo::platform::window_handle>(reinterpret_cast<uintptr_t>(h));
}

void backend::destroy_window(nimbo::platform::window_handle w) {
    HWND h = reinterpret_cast<HWND>(static_cast<uintptr_t>(w));
    ::DestroyWindow(h);
    g_windows.erase(std::remove(g_windows.begin(), g_windows.end(), h), g_windows.end());
    pump();
}

bool backend::set_foreground(nimbo::platform::window_handle w) {
    HWND h = reinterpret_cast<HWND>(static_cast<uintptr_t>(w));
    const bool ok = ::SetForegroundWindow(h) != 0;
    ::SetFocus(h);
    pump();
    return ok;
}

void backend::reset_with_game_window() {
    reset_desktop();
    g_game = reinterpret_cast<HWND>(static_cast<uintptr_t>(create_window(0, "Game", {0, 0, 800, 600}, true)));
    set_foreground(static_cast<nimbo::platform::window_handle>(reinterpret_cast<uintptr_t>(g_game)));
}

void backend::cleanup_keyboard() { reset_desktop(); }

bool backend::press(uint32_t message, uint32_t vk, bool) {
    const bool up = message == nimbo::platform::kWmKeyUp || message == nimbo::platform::kWmSysKeyUp;
    const size_t before = g_game_keys.size();
    send_key(vk, up);
    send_key(kDriverKey, false);
    send_key(kDriverKey, true);
    // Until the driver's key-up arrives (bounded, so that a lost event fails the test, not hangs it).
    const ULONGLONG start = ::GetTickCount64();
    for (;;) {
        pump();
        const bool done = std::any_of(g_game_keys.begin() + static_cast<std::ptrdiff_t>(before), g_game_keys.end(),
                                      [](const logged_key &k) { return k.vk == kDriverKey && k.message == WM_KEYUP; });
        if (done) break;
        const ULONGLONG spent = ::GetTickCount64() - start;
        if (spent >= 5000) return false;
        ::MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(5000 - spent), QS_ALLINPUT);
    }
    return std::any_of(g_game_keys.begin() + static_cast<std::ptrdiff_t>(before), g_game_keys.end(),
                       [vk](const logged_key &k) { return k.vk == vk; });
}

std::vector<uint32_t> backend::game_saw() {
    pump();
    std::vector<uint32_t> vks;
    for (const auto &k : g_game_keys)
        if (k.vk != kDriverKey) vks.push_back(k.vk);
    return vks;
}

}  // namespace contract
