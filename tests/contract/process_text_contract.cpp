// Processes and text through their interfaces: the snapshot holds this process with its parent
// and executable name, the running check is exact but ignores ASCII case, the executable, module
// and image paths agree; UTF-8 <-> UTF-16 with U+FFFD for every invalid sequence, as code page
// 65001 does it (one U+FFFD per maximal subpart; platform/common/text.cpp on every backend).
#include <algorithm>
#include <string>
#include <vector>

#include "contract_support.h"
#include "platform/module_path.h"
#include "platform/process.h"
#include "platform/process_image.h"
#include "platform/text.h"

namespace p = nimbo::platform;

namespace {

// Each TypeParam is a backend traits struct (kExeName, kSeparator, parent_known).
template <typename B>
class ProcessContract : public ::testing::Test {};
TYPED_TEST_SUITE(ProcessContract, contract::backends, contract::backend_names);

TYPED_TEST(ProcessContract, SnapshotHoldsThisProcessWithItsParentAndExecutableName) {
    std::vector<p::process_entry> all;
    // err starts nonzero, so the check for 0 shows that the call wrote it.
    uint32_t err = 99;
    ASSERT_TRUE(p::snapshot_processes(all, err));
    EXPECT_EQ(err, 0u);
    const uint32_t self = p::current_process_id();
    auto it = std::find_if(all.begin(), all.end(), [&](const auto &e) { return e.pid == self; });
    ASSERT_NE(it, all.end());
    // The win32 traits return false under Wine, where the parent id is 0.
    if (TypeParam::parent_known()) {
        EXPECT_NE(it->parent_pid, 0u);
    }
    EXPECT_EQ(it->exe_name, TypeParam::kExeName);
    EXPECT_TRUE(p::process_exists(self));
    EXPECT_FALSE(p::process_exists(0));
}

TYPED_TEST(ProcessContract, RunningIsCaseInsensitiveAndExact) {
    std::string upper = TypeParam::kExeName;
    // ASCII-only upper-casing: "contract_platform" becomes "CONTRACT_PLATFORM"; digits, '_' and
    // '.' stay as they are.
    for (char &c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    const std::string exact = TypeParam::kExeName;
    struct row {
        std::string name;
        bool running;
    } rows[] = {{exact, true}, {upper, true}, {exact.substr(0, exact.size() - 1), false},
                {exact + ".not-running", false}, {"", false}};
    // The exact and upper-cased names must be found. The name less its last character, the name
    // with a suffix and the empty name must not, so a prefix or substring is no match. err stays 0
    // in every case, so a name that is not running is not an error.
    for (const auto &r : rows) {
        uint32_t err = 99;
        EXPECT_EQ(p::process_running(r.name, err), r.running) << r.name;
        EXPECT_EQ(err, 0u);
    }
}

TYPED_TEST(ProcessContract, ExecutableModuleAndImagePathsAgree) {
    const std::string exe = p::utf16_to_utf8(p::current_exe_path());
    const std::string sep(1, TypeParam::kSeparator);
    // On posix the path must end in "/contract_platform", on win32 in "\contract_platform.exe".
    EXPECT_TRUE(exe.ends_with(sep + TypeParam::kExeName)) << exe;
    // This code is linked into the test executable, so the module path is the executable's.
    EXPECT_EQ(p::utf16_to_utf8(p::this_module_path()), exe);
    EXPECT_EQ(p::process_image_path(p::current_process_id()), exe);
    // Process 0 gives an empty path rather than a failure.
    EXPECT_EQ(p::process_image_path(0), "");
}

template <typename B>
class TextContract : public ::testing::Test {};
TYPED_TEST_SUITE(TextContract, contract::backends, contract::backend_names);

// The rows follow the maximal-subpart rule. "\xE5\x90" is one cut-off sequence and gives one
// U+FFFD. \xC0 can start no valid sequence, so "\xC0\xAF" gives two. After \xED only 80..9F may
// follow, so \xA0 ends the sequence and "\xED\xA0\x80" gives three. After \xF4 only 80..8F may
// follow, so "\xF4\x90\x80\x80" gives four.
TYPED_TEST(TextContract, Utf8ToUtf16ReplacesEveryInvalidSequence) {
    const struct row {
        const char *name;
        std::string utf8;
        std::u16string utf16;
    } rows[] = {
        {"empty", "", u""},
        {"ascii", "C:\\Games\\x", u"C:\\Games\\x"},
        {"two and three bytes", "\xC3\xA9\xE5\x90\xAF", u"\u00E9\u542F"},
        {"four bytes to a pair", "\xF0\x9F\x98\x80", u"\U0001F600"},
        {"embedded NUL kept", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
        {"lone continuation", "a\x80z", u"a\uFFFDz"},
        {"truncated at end", "ab\xE5\x90", u"ab\uFFFD"},
        {"truncated then ascii", "\xE5\x90Z", u"\uFFFDZ"},
        {"overlong slash", "\xC0\xAF", u"\uFFFD\uFFFD"},
        {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"invalid lead byte", "\xFF", u"\uFFFD"},
    };
    for (const auto &r : rows) EXPECT_EQ(p::utf8_to_utf16(r.utf8), r.utf16) << r.name;
}

TYPED_TEST(TextContract, Utf16ToUtf8ReplacesLoneSurrogatesAndRoundTrips) {
    // A lone high surrogate at the start and a lone low surrogate at the end each become EF BF BD,
    // the UTF-8 of U+FFFD.
    EXPECT_EQ(p::utf16_to_utf8(u"\xD800x"), "\xEF\xBF\xBDx");
    EXPECT_EQ(p::utf16_to_utf8(u"x\xDC00"), "x\xEF\xBF\xBD");
    EXPECT_EQ(p::utf16_to_utf8(std::u16string(u"a\0b", 3)), std::string("a\0b", 3));
    const std::string mixed = "nimbo \xE5\x90\xAF\xE5\x8A\xA8 \xF0\x9F\x98\x80 \xC3\xA9";
    EXPECT_EQ(p::utf16_to_utf8(p::utf8_to_utf16(mixed)), mixed);
    // A null pointer counts as length 0.
    EXPECT_EQ(p::u16_length(nullptr), 0u);
    EXPECT_EQ(p::u16_length(u"abc"), 3u);
}

}  // namespace
