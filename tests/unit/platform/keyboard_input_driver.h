// What the keyboard facility's tests need from the desktop beyond the facility itself: a game
// window in the foreground, key events from the "keyboard" (or SendInput), and what the game
// window received. The posix version drives the vt_desktop stand-in; a Windows backend's tests
// supply the same functions (a window of the test, SendInput, its WM_KEYDOWN/UP log).
#pragma once

#include <cstdint>
#include <vector>

#include "vt_desktop.h"

namespace kbd_driver {

// Back to a clean desktop with one foreground window standing for the game.
inline void reset_with_game_window() {
    vtd_reset();
    const vtd_hwnd game = vtd_create_window(4711, 0, "Game", {0, 0, 800, 600}, {0, 0, 800, 600}, 1);
    vtd_set_foreground_window(game);
}

inline void cleanup() { vtd_reset(); }

// One key event through the desktop; true when the game window received it.
inline bool press(uint32_t message, uint32_t vk, bool injected = false) {
    return vtd_inject_key(message, vk, injected ? VTD_LLKHF_INJECTED : 0u) != 0;
}

// The virtual keys of the key events the game window received, in order.
inline std::vector<uint32_t> game_saw() {
    const vtd_hwnd game = vtd_get_foreground_window();
    std::vector<vtd_key_event> log(4096);
    const int32_t n = vtd_window_key_log(game, log.data(), static_cast<int32_t>(log.size()));
    std::vector<uint32_t> vks;
    for (int32_t i = 0; i < n && i < static_cast<int32_t>(log.size()); ++i) vks.push_back(log[i].vk);
    return vks;
}

}  // namespace kbd_driver
