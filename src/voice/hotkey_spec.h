// hotkey_spec — the assistant's keyboard combination: its text form ("ALT+SHIFT+X"), the
// acceptance policy, and the probe against other applications' registrations.
//
// Text form: modifiers and one key joined by "+", any order and case, spaces and tabs ignored
// on reading; written upper case as "CTRL+", "ALT+", "SHIFT+" (in that order) and the key. Keys:
// A-Z, 0-9, F1-F24 and SPACE, TAB, ENTER, INSERT, DELETE, HOME, END, PAGEUP, PAGEDOWN, UP, DOWN,
// LEFT, RIGHT.
//
// Threads: Parse, ToString and CheckPolicy are pure; ProbeRegistered registers on the calling
// thread (the main thread in the module).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct hotkey_spec {
    static constexpr uint8_t kCtrl = 1, kAlt = 2, kShift = 4;
    uint8_t modifiers = kAlt | kShift;
    uint8_t key = 'X';  // virtual key, 0 = none

    // false when the text is not a combination (out is then left as it was).
    static bool Parse(std::string_view text, hotkey_spec &out);
    // The text form; empty when the key is 0 or has no name.
    static std::string ToString(const hotkey_spec &s);
    // kHotkeyAccepted, kHotkeyParseFailed (no key), kHotkeyNoCtrlOrAlt or kHotkeyReserved.
    static int32_t CheckPolicy(const hotkey_spec &s);
    // true when another registration holds the combination (registers and releases hotkey id
    // kHotkeyProbeId of the calling thread).
    static bool ProbeRegistered(const hotkey_spec &s);

    friend bool operator==(const hotkey_spec &, const hotkey_spec &) = default;
};

// Result codes of a hotkey change or registration (logs, telemetry, "hotkey_register_result").
inline constexpr int32_t kHotkeyAccepted = 0, kHotkeyParseFailed = 1, kHotkeyNoCtrlOrAlt = 2, kHotkeyReserved = 3,
                         kHotkeyTaken = 4, kHotkeyHookUnavailable = 5;

// The hotkey id the probe registers for the calling thread.
inline constexpr int32_t kHotkeyProbeId = 22088;
