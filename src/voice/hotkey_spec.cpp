/*
 * Converts hotkey combinations between text and virtual-key form and checks them against a policy
 * and against system registrations. Parse cleans the text, splits it on '+' and accepts each
 * modifier once plus exactly one key resolved by key_of. ToString reverses this in a fixed
 * modifier order. CheckPolicy and ProbeRegistered judge an already parsed spec.
 */
#include "voice/hotkey_spec.h"

#include <array>

#include "base/log.h"
#include "platform/hotkey_registration.h"

namespace {

struct named_key {
    std::string_view name;
    uint8_t vk;
};

constexpr std::array<named_key, 13> kNamedKeys{{
    {"SPACE", 0x20},
    {"TAB", 0x09},
    {"ENTER", 0x0D},
    {"INSERT", 0x2D},
    {"DELETE", 0x2E},
    {"HOME", 0x24},
    {"END", 0x23},
    {"PAGEUP", 0x21},
    {"PAGEDOWN", 0x22},
    {"UP", 0x26},
    {"DOWN", 0x28},
    {"LEFT", 0x25},
    {"RIGHT", 0x27},
}};

constexpr uint8_t kVkF1 = 0x70, kVkF24 = 0x87, kVkTab = 0x09, kVkSpace = 0x20, kVkEnter = 0x0D, kVkDelete = 0x2E,
                  kVkF4 = 0x73;

// Letters and digits serve as their own virtual-key codes; only upper case counts, which is why
// Parse upper-cases first.
constexpr bool is_letter_or_digit(uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The key of one part that is not a modifier; 0 when it names none.
uint8_t key_of(std::string_view part) {
    if (part.size() == 1 && is_letter_or_digit(static_cast<uint8_t>(part[0]))) return static_cast<uint8_t>(part[0]);
    // A lone "F" is caught above as the letter. Here e.g. "F12" gives value 12 and 0x6F + 12 =
    // 0x7B; "F0", "F25" and "F1X" give 0.
    if ((part.size() == 2 || part.size() == 3) && part[0] == 'F') {
        int value = 0;
        for (size_t i = 1; i < part.size(); ++i) {
            if (part[i] < '0' || part[i] > '9') return 0;
            value = value * 10 + (part[i] - '0');
        }
        if (value >= 1 && value <= 24) return static_cast<uint8_t>(0x6F + value);
        return 0;
    }
    for (const auto &k : kNamedKeys)
        if (k.name == part) return k.vk;
    return 0;
}

struct reserved_combination {
    uint8_t modifiers;
    uint8_t key;
};

// Matched on the whole modifier mask: ALT+TAB is reserved, ALT+SHIFT+TAB is not.
constexpr std::array<reserved_combination, 6> kReserved{{
    {hotkey_spec::kAlt, kVkTab},
    {hotkey_spec::kAlt, kVkF4},
    {hotkey_spec::kAlt, kVkSpace},
    {hotkey_spec::kAlt, kVkEnter},
    {hotkey_spec::kCtrl | hotkey_spec::kAlt, kVkTab},
    {hotkey_spec::kCtrl | hotkey_spec::kAlt, kVkDelete},
}};

}  // namespace

bool hotkey_spec::Parse(std::string_view text, hotkey_spec &out) {
    // Spaces and tabs removed, upper case.
    std::string clean;
    clean.reserve(text.size());
    for (char c : text) {
        if (c == ' ' || c == '\t') continue;
        // Only ASCII letters are upper-cased; other bytes stay as they are and then match no name.
        clean.push_back((c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c);
    }
    hotkey_spec parsed;
    parsed.modifiers = 0;
    parsed.key = 0;
    std::string_view rest = clean;
    // An empty part fails, so empty text, "ALT+" and "ALT++X" are rejected.
    for (;;) {
        const size_t plus = rest.find('+');
        const std::string_view part = rest.substr(0, plus);
        if (part.empty()) return false;
        uint8_t modifier = 0;
        if (part == "CTRL" || part == "CONTROL") modifier = kCtrl;
        else if (part == "ALT") modifier = kAlt;
        else if (part == "SHIFT") modifier = kShift;
        if (modifier != 0) {
            // A repeated modifier ("ALT+ALT+X") fails here, and a second key ("A+B") fails in the
            // branch below.
            if (parsed.modifiers & modifier) return false;
            parsed.modifiers |= modifier;
        } else {
            if (parsed.key != 0) return false;
            parsed.key = key_of(part);
            if (parsed.key == 0) return false;
        }
        if (plus == std::string_view::npos) break;
        rest.remove_prefix(plus + 1);
    }
    // Modifiers alone, such as "CTRL+ALT", fail; out is written only on success.
    if (parsed.key == 0) return false;
    out = parsed;
    return true;
}

std::string hotkey_spec::ToString(const hotkey_spec &s) {
    if (s.key == 0) return {};
    std::string key;
    if (is_letter_or_digit(s.key)) {
        key.assign(1, static_cast<char>(s.key));
    } else if (s.key >= kVkF1 && s.key <= kVkF24) {
        key = "F" + std::to_string(s.key - 0x6F);
    } else {
        for (const auto &k : kNamedKeys)
            if (k.vk == s.key) key = k.name;
        if (key.empty()) return {};
    }
    // Written in fixed order whatever the input order, so "shift+x+alt" becomes "ALT+SHIFT+X".
    std::string text;
    if (s.modifiers & kCtrl) text += "CTRL+";
    if (s.modifiers & kAlt) text += "ALT+";
    if (s.modifiers & kShift) text += "SHIFT+";
    return text + key;
}

int32_t hotkey_spec::CheckPolicy(const hotkey_spec &s) {
    if (s.key == 0) return kHotkeyParseFailed;
    // E.g. SHIFT+X stops here with kHotkeyNoCtrlOrAlt before the reserved list is checked.
    if (!(s.modifiers & (kCtrl | kAlt))) return kHotkeyNoCtrlOrAlt;
    for (const auto &r : kReserved)
        if (r.modifiers == s.modifiers && r.key == s.key) return kHotkeyReserved;
    return kHotkeyAccepted;
}

bool hotkey_spec::ProbeRegistered(const hotkey_spec &s) {
    namespace p = nimbo::platform;
    if (s.key == 0) return false;
    uint32_t mods = 0;
    if (s.modifiers & kCtrl) mods |= p::kModControl;
    if (s.modifiers & kAlt) mods |= p::kModAlt;
    if (s.modifiers & kShift) mods |= p::kModShift;
    // Any leftover probe registration of this thread is dropped first so it is not taken for
    // another holder.
    p::unregister_hotkey(kHotkeyProbeId);
    uint32_t err = 0;
    // Registration succeeding means no one else holds the combination; it is released at once.
    if (p::register_hotkey(kHotkeyProbeId, mods, s.key, err)) {
        p::unregister_hotkey(kHotkeyProbeId);
        return false;
    }
    // Only the already-registered error counts as taken; any other failure is logged and reported
    // as not taken.
    if (err == p::kErrorHotkeyAlreadyRegistered) return true;
    NLOG_WARN("[hotkey_spec] RegisterHotKey probe failed for unexpected reason, error={}", err);
    return false;
}
