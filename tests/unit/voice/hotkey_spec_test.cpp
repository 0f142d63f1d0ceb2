// The hotkey's text form, the acceptance policy and the probe against other applications.
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "link_test_util.h"
#include "platform/hotkey_registration.h"
#include "voice/hotkey_spec.h"
#include "vt_desktop.h"

namespace {

// Short names for the three modifier bits. They combine with | as flags, so A | S is ALT and SHIFT
// together.
constexpr uint8_t C = hotkey_spec::kCtrl, A = hotkey_spec::kAlt, S = hotkey_spec::kShift;

// Builds a spec field by field without going through Parse. Tables can then state expected values
// directly, and the exhaustive test can make every modifier and key pair, including pairs Parse
// never yields.
hotkey_spec combo(uint8_t mods, uint8_t key) {
    hotkey_spec s;
    s.modifiers = mods;
    s.key = key;
    return s;
}

// One row of the parse table. Rows that must fail leave modifiers and key at zero, because failed
// rows are compared against the pre-filled output instead.
struct parse_case {
    const char *text;
    bool ok;
    uint8_t modifiers = 0;
    uint8_t key = 0;
};

// The rows show that order, case, tabs and spaces around parts don't matter and that CONTROL is
// read like CTRL. F numbers run 1 to 24 and may carry a leading zero. Any repeated modifier or
// key, a second key, an empty part or an unknown name fails.
TEST(HotkeySpec, ParseTable) {
    const std::vector<parse_case> cases = {
        {"ALT+SHIFT+X", true, A | S, 'X'},
        {"alt + shift + x", true, A | S, 'X'},
        {"SHIFT+ALT+X", true, A | S, 'X'},
        {"X+ALT+SHIFT", true, A | S, 'X'},
        {"\tAlt\t+ sHiFt+x ", true, A | S, 'X'},
        {"CONTROL+F12", true, C, 0x7B},
        {"ctrl+alt+shift+f24", true, C | A | S, 0x87},
        {"CTRL+F1", true, C, 0x70},
        {"CTRL+F09", true, C, 0x78},  // two digits
        {"ALT+F", true, A, 'F'},     // a lone F is the letter
        {"ALT+7", true, A, '7'},
        {"ALT+PAGEDOWN", true, A, 0x22},
        {"ctrl+delete", true, C, 0x2E},
        {"SHIFT+X", true, S, 'X'},  // parses; the policy rejects it
        {"Q", true, 0, 'Q'},
        {"ALT+ALT+X", false},
        {"CTRL+CONTROL+X", false},
        {"SHIFT+X+SHIFT", false},
        {"ALT+X+Y", false},
        {"ALT+X+X", false},
        {"CTRL+F25", false},
        {"CTRL+F0", false},
        {"CTRL+F100", false},
        {"CTRL+F1A", false},
        {"ALT+SHIFT", false},  // no key
        {"", false},
        {"  ", false},
        {"+X", false},
        {"ALT++X", false},
        {"ALT+X+", false},
        {"ALT+XY", false},
        {"ALT+ESC", false},
        {"ALT+\xC3\xA9", false},
        {"WIN+X", false},
    };
    for (const auto &c : cases) {
        // Pre-filled with all three modifiers and key 0x55, a value no row expects. Any write by a
        // failing Parse then shows up as a difference.
        hotkey_spec out = combo(C | A | S, 0x55);  // a value failure must leave untouched
        EXPECT_EQ(hotkey_spec::Parse(c.text, out), c.ok) << '"' << c.text << '"';
        if (c.ok) {
            EXPECT_EQ(out, combo(c.modifiers, c.key)) << '"' << c.text << '"';
        } else {
            EXPECT_EQ(out, combo(C | A | S, 0x55)) << '"' << c.text << "\" changed the output";
        }
    }
}

// Ties the default-constructed spec to its text form: parsing the loose spelling gives the
// default, and formatting the default gives upper case.
TEST(HotkeySpec, DefaultIsAltShiftX) {
    hotkey_spec parsed;
    ASSERT_TRUE(hotkey_spec::Parse("alt + shift + x", parsed));
    EXPECT_EQ(parsed, hotkey_spec{});
    EXPECT_EQ(hotkey_spec::ToString(hotkey_spec{}), "ALT+SHIFT+X");
}

// Modifiers are printed in the fixed order CTRL, ALT, SHIFT whatever bits are set, so S | C prints
// as CTRL+SHIFT+0. Anything without a name prints as the empty string.
TEST(HotkeySpec, ToStringTable) {
    const std::vector<std::pair<hotkey_spec, std::string>> cases = {
        {combo(C | A | S, 'X'), "CTRL+ALT+SHIFT+X"},
        {combo(S | C, '0'), "CTRL+SHIFT+0"},
        {combo(A, 0x70), "ALT+F1"},
        {combo(C, 0x87), "CTRL+F24"},
        {combo(A, 0x20), "ALT+SPACE"},
        {combo(0, 0x0D), "ENTER"},
        {combo(C | A, 0x2D), "CTRL+ALT+INSERT"},
        {combo(A, 0), ""},        // no key
        {combo(A, 0x5B), ""},     // a key without a name
        {combo(C, 0x88), ""},     // past F24
        {combo(C, 'a'), ""},      // lower-case codes are other virtual keys (numpad)
    };
    for (const auto &[s, text] : cases)
        EXPECT_EQ(hotkey_spec::ToString(s), text) << int(s.modifiers) << "/" << int(s.key);
}

// Checks 255 keys under all 8 modifier sets, 2040 specs in all. Each nameable key must format and
// parse back to the same spec. Every other key must format to the empty string.
TEST(HotkeySpec, EveryNameableKeyRoundTripsWithEveryModifierSet) {
    std::set<uint8_t> nameable;
    // Letters and digits use their own character codes as key codes.
    for (uint8_t c = 'A'; c <= 'Z'; ++c) nameable.insert(c);
    for (uint8_t c = '0'; c <= '9'; ++c) nameable.insert(c);
    // F1 to F24 are the 24 codes 0x70 to 0x87, as F1 gives 0x70 and F24 gives 0x87 in the tables
    // above.
    for (uint8_t f = 0x70; f <= 0x87; ++f) nameable.insert(f);
    for (uint8_t k : {0x20, 0x09, 0x0D, 0x2D, 0x2E, 0x24, 0x23, 0x21, 0x22, 0x26, 0x28, 0x25, 0x27})
        nameable.insert(k);
    // A duplicate in the lists would be swallowed by the set and shrink it, so the count of 73
    // guards the lists themselves.
    ASSERT_EQ(nameable.size(), 26u + 10u + 24u + 13u);
    // key is an int: a uint8_t counter tested against 256 would wrap and never stop. Key 0 is left
    // out.
    for (int key = 1; key < 256; ++key) {
        for (uint8_t mods = 0; mods < 8; ++mods) {
            const hotkey_spec s = combo(mods, static_cast<uint8_t>(key));
            const std::string text = hotkey_spec::ToString(s);
            if (!nameable.count(static_cast<uint8_t>(key))) {
                EXPECT_EQ(text, "") << "key " << key;
                continue;
            }
            // Starts from all zeros so that Parse must set both fields for the comparison to pass.
            hotkey_spec back = combo(0, 0);
            ASSERT_TRUE(hotkey_spec::Parse(text, back)) << text;
            EXPECT_EQ(back, s) << text;
        }
    }
}

// Every text here parses, so each result comes from CheckPolicy alone. Without CTRL or ALT a
// combination is refused. A fixed set of exact combinations is reserved.
TEST(HotkeySpec, PolicyTable) {
    const std::vector<std::pair<const char *, int32_t>> cases = {
        {"ALT+SHIFT+X", kHotkeyAccepted},
        {"CTRL+F12", kHotkeyAccepted},
        {"CTRL+ALT+SPACE", kHotkeyAccepted},
        {"ALT+SHIFT+TAB", kHotkeyAccepted},  // only the exact reserved combinations
        {"CTRL+TAB", kHotkeyAccepted},
        {"SHIFT+X", kHotkeyNoCtrlOrAlt},
        {"X", kHotkeyNoCtrlOrAlt},
        {"SHIFT+F4", kHotkeyNoCtrlOrAlt},
        {"ALT+TAB", kHotkeyReserved},
        {"ALT+F4", kHotkeyReserved},
        {"ALT+SPACE", kHotkeyReserved},
        {"ALT+ENTER", kHotkeyReserved},
        {"CTRL+ALT+TAB", kHotkeyReserved},
        {"CTRL+ALT+DELETE", kHotkeyReserved},
    };
    for (const auto &[text, result] : cases) {
        hotkey_spec s;
        ASSERT_TRUE(hotkey_spec::Parse(text, s)) << text;
        EXPECT_EQ(hotkey_spec::CheckPolicy(s), result) << text;
    }
    // A spec with no key is reported as a parse failure even though its modifiers would pass.
    EXPECT_EQ(hotkey_spec::CheckPolicy(combo(C | A, 0)), kHotkeyParseFailed);
}

// Resets the simulated desktop's hotkey table before and after each test, so registrations never
// carry over between tests.
class HotkeyProbe : public ::testing::Test {
protected:
    void SetUp() override { vtd_reset(); }
    void TearDown() override { vtd_reset(); }
    // Registration owner id used to act as a different application.
    static constexpr uint32_t kOtherApp = 0xA0000042u;
};

TEST_F(HotkeyProbe, ACombinationHeldByAnotherApplicationIsTaken) {
    uint32_t err = 0;
    // vtd_register_hotkey_as returns 1 on success.
    ASSERT_EQ(vtd_register_hotkey_as(kOtherApp, 1, nimbo::platform::kModControl | nimbo::platform::kModShift, 'K',
                                     &err),
              1);
    EXPECT_TRUE(hotkey_spec::ProbeRegistered(combo(C | S, 'K')));
    // The Windows modifier bits are mapped, not copied: ALT alone is another combination.
    EXPECT_FALSE(hotkey_spec::ProbeRegistered(combo(A, 'K')));
    // Only the exact combination counts: adding ALT to the held CTRL+SHIFT+K gives a free
    // combination.
    EXPECT_FALSE(hotkey_spec::ProbeRegistered(combo(C | S | A, 'K')));
    // Held by another thread of this process: taken as well.
    std::promise<void> registered, probed;
    std::thread other([&] {
        uint32_t e = 0;
        EXPECT_TRUE(nimbo::platform::register_hotkey(9, nimbo::platform::kModAlt, 'J', e));
        registered.set_value();
        probed.get_future().wait();
    });
    registered.get_future().wait();
    EXPECT_TRUE(hotkey_spec::ProbeRegistered(combo(A, 'J')));
    probed.set_value();
    other.join();
    // The thread above ended, and its registration with it.
    EXPECT_FALSE(hotkey_spec::ProbeRegistered(combo(A, 'J')));
}

// A probe that finds a combination free must not keep it: the owner lookup reads 0 after the
// probe.
TEST_F(HotkeyProbe, AFreeCombinationIsReleasedAgainAndAnEarlierProbeDoesNotCount) {
    EXPECT_FALSE(hotkey_spec::ProbeRegistered(combo(A | S, 'X')));
    EXPECT_EQ(vtd_hotkey_owner(nimbo::platform::kModAlt | nimbo::platform::kModShift, 'X'), 0u);
    // A registration left under the probe's id by this thread is replaced, not reported.
    uint32_t err = 0;
    // Leaves a registration under the probe's own id on this thread, as an earlier probe could
    // have.
    ASSERT_TRUE(nimbo::platform::register_hotkey(kHotkeyProbeId, nimbo::platform::kModAlt | nimbo::platform::kModShift,
                                                 'X', err));
    EXPECT_FALSE(hotkey_spec::ProbeRegistered(combo(A | S, 'X')));
    EXPECT_EQ(vtd_hotkey_owner(nimbo::platform::kModAlt | nimbo::platform::kModShift, 'X'), 0u);
    // Under another id of this thread it is held, like any other registration.
    ASSERT_TRUE(nimbo::platform::register_hotkey(7, nimbo::platform::kModAlt | nimbo::platform::kModShift, 'X', err));
    // Id 7 is an ordinary registration of this thread, so the probe reports it taken.
    EXPECT_TRUE(hotkey_spec::ProbeRegistered(combo(A | S, 'X')));
    // A spec without a key is reported free even while ALT+SHIFT+X is held.
    EXPECT_FALSE(hotkey_spec::ProbeRegistered(combo(A | S, 0)));
}

TEST_F(HotkeyProbe, AnyOtherRegistrationFailureIsLoggedAndNotTaken) {
    link_test::log_capture logs;
    // Drops lines logged before the test so the counts below see only this test's output.
    logs.clear();  // nothing logged before this test
    // Makes only the next registration fail, with error code 5 instead of the code for a
    // combination already held.
    vtd_fail_next_hotkey_registration(5);
    EXPECT_FALSE(hotkey_spec::ProbeRegistered(combo(A | S, 'X')));
    EXPECT_EQ(logs.count("[hotkey_spec] RegisterHotKey probe failed for unexpected reason, error=5"), 1u);
    // The failed probe left no registration behind.
    EXPECT_EQ(vtd_hotkey_owner(nimbo::platform::kModAlt | nimbo::platform::kModShift, 'X'), 0u);
    // Only that one registration failed.
    uint32_t err = 0;
    // The injected failure was used up by the probe, so this registration by another application
    // succeeds and the next probe reports it taken.
    ASSERT_EQ(vtd_register_hotkey_as(kOtherApp, 1, nimbo::platform::kModAlt | nimbo::platform::kModShift, 'X', &err), 1);
    EXPECT_TRUE(hotkey_spec::ProbeRegistered(combo(A | S, 'X')));
    // The count is still one, so the successful probe logged nothing.
    EXPECT_EQ(logs.count("unexpected reason"), 1u);
}

}  // namespace
