// Profile (INI) reads, per-user folders, whole-file reads and replacements, and GUIDs through
// their interfaces.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "contract_support.h"
#include "platform/guid.h"
#include "platform/ini.h"
#include "platform/known_folders.h"

namespace p = nimbo::platform;
namespace fs = std::filesystem;

namespace {

template <typename B>
class FilesContract : public ::testing::Test {};
TYPED_TEST_SUITE(FilesContract, contract::backends, contract::backend_names);

// CRLF lines with a comment and two sections; the second section name and its first key carry
// blanks and differ in case from the lookups, which the rows expect to be trimmed and matched
// regardless of case.
const char kProfile[] =
    "; comment\r\n[Other]\r\nServerMode=9\r\n[ voicehelper ]\r\n  servermode = 2 \r\nWebMode=0x1f\r\n"
    "Neg=-1\r\nText=abc\r\nLead=12abc\r\nPlus=+8\r\n";

// def is the default passed in; expect is the unsigned result both readers must return.
struct profile_row {
    const char *section, *key;
    int def;
    uint32_t expect;
};
// Worked answers: 0x1f reads as 31; -1 comes back as 0xffffffff; a present but non-numeric "abc"
// gives 0, not its default 7; "12abc" stops at the first non-digit, giving 12; "+8" gives 8; a
// missing key or section gives the default, and a default of -3 comes back as 0xfffffffd.
const profile_row kProfileRows[] = {
    {"VoiceHelper", "ServerMode", 0, 2}, {"VoiceHelper", "WebMode", 0, 31}, {"VoiceHelper", "Neg", 0, 0xffffffffu},
    {"VoiceHelper", "Text", 7, 0},       {"VoiceHelper", "Lead", 0, 12},    {"VoiceHelper", "Plus", 0, 8},
    {"VoiceHelper", "Missing", 5, 5},    {"Nowhere", "ServerMode", 4, 4},   {"Other", "ServerMode", 0, 9},
    {"VOICEHELPER", "WEBMODE", 0, 31},   {"VoiceHelper", "Missing", -3, 0xfffffffdu},
};

TYPED_TEST(FilesContract, ProfileIntegersFromAFileOnADrivePathAndFromText) {
    contract::scratch_dir root("ini");
    // The previous value is kept so the end of the test can put it back for later cases.
    const std::string saved = std::getenv("NIMBO_DRIVE_ROOT") ? std::getenv("NIMBO_DRIVE_ROOT") : "";
    TypeParam::set_env("NIMBO_DRIVE_ROOT", root.utf8());
    // The drive letter becomes a folder under the root: "C:\nimbo\sample.ini" maps to root joined
    // with "C\nimbo\sample.ini".
    const std::string local = p::drive_path_to_local("C:\\nimbo\\sample.ini");
    EXPECT_EQ(local, p::join_path(root.utf8(), "C\\nimbo\\sample.ini"));
    ASSERT_TRUE(p::create_directories(p::join_path(root.utf8(), "C\\nimbo")));
    ASSERT_TRUE(p::write_file_replace(local, kProfile));
    for (const auto &r : kProfileRows) {
        SCOPED_TRACE(std::string(r.section) + "/" + r.key);
        // The file reader and the in-memory text parser must agree on every row.
        EXPECT_EQ(p::private_profile_int(r.section, r.key, r.def, "C:\\nimbo\\sample.ini"), r.expect);
        EXPECT_EQ(p::profile_int(kProfile, r.section, r.key, r.def), r.expect);
    }
    // A missing file or a missing folder both fall back to the default.
    EXPECT_EQ(p::private_profile_int("VoiceHelper", "ServerMode", 3, "C:\\nimbo\\absent.ini"), 3u);
    EXPECT_EQ(p::private_profile_int("VoiceHelper", "ServerMode", 3, "C:\\no_folder\\x.ini"), 3u);
    TypeParam::set_env("NIMBO_DRIVE_ROOT", saved);
}

TYPED_TEST(FilesContract, FoldersAreCreatedWithTheirParentsAndPathsJoinWithTheLocalSeparator) {
    const std::string sep(1, TypeParam::kSeparator);
    // Both backslashes and slashes in the relative part become the local separator, and a trailing
    // separator on the base plus a leading one on the part collapse to one.
    EXPECT_EQ(p::join_path("base", "a\\b/c.txt"), "base" + sep + "a" + sep + "b" + sep + "c.txt");
    EXPECT_EQ(p::join_path("base" + sep, "\\x"), "base" + sep + "x");

    const std::string roaming = p::roaming_app_data_dir();
    ASSERT_FALSE(roaming.empty());
    EXPECT_TRUE(fs::is_directory(fs::path(p::utf8_to_utf16(roaming))) || p::create_directories(roaming)) << roaming;

    contract::scratch_dir dir("folders");
    // Three levels that do not exist yet, the last one non-ASCII, so creation must make the
    // parents and handle the UTF-8 name.
    const std::string deep = p::join_path(dir.utf8(), "one\\two\\\u6c34");
    EXPECT_TRUE(p::create_directories(deep));
    EXPECT_TRUE(fs::is_directory(fs::path(p::utf8_to_utf16(deep))));
    EXPECT_TRUE(p::create_directories(deep)) << "an existing folder is fine";
    const std::string file = p::join_path(dir.utf8(), "plain");
    ASSERT_TRUE(p::write_file_replace(file, "x"));
    // A regular file where a parent folder should be makes creation fail.
    EXPECT_FALSE(p::create_directories(p::join_path(file, "below"))) << "a file is in the way";
}

TYPED_TEST(FilesContract, ReadFileHonoursTheCapAndReplaceSwapsWholeContents) {
    contract::scratch_dir dir("read");
    ASSERT_TRUE(p::create_directories(p::join_path(dir.utf8(), "folder")));
    ASSERT_TRUE(p::write_file_replace(p::join_path(dir.utf8(), "ten"), "0123456789"));
    ASSERT_TRUE(p::write_file_replace(p::join_path(dir.utf8(), "empty"), ""));
    // The cap is inclusive: ten bytes with cap 10 read, with cap 9 they are too large; a folder is
    // neither found content nor absent, so it fails.
    struct row {
        const char *name;
        size_t cap;
        p::read_result result;
        const char *content;
    } rows[] = {
        {"ten", 10, p::read_result::ok, "0123456789"}, {"ten", 9, p::read_result::too_large, ""},
        {"empty", 0, p::read_result::ok, ""},          {"absent", 10, p::read_result::not_found, ""},
        {"absent\\x", 10, p::read_result::not_found, ""}, {"folder", 10, p::read_result::failed, ""},
    };
    for (const auto &r : rows) {
        // Starting from "stale" proves read_file clears out on every result, the failures
        // included.
        std::string out = "stale";
        EXPECT_EQ(p::read_file(p::join_path(dir.utf8(), r.name), r.cap, out), r.result) << r.name << " cap " << r.cap;
        EXPECT_EQ(out, r.content) << r.name;
    }
    // Replacing keeps no temporary file behind, and a file in a missing folder is refused.
    const std::string target = p::join_path(dir.utf8(), "settings.json");
    ASSERT_TRUE(p::write_file_replace(target, std::string(100000, 'a')));
    ASSERT_TRUE(p::write_file_replace(target, "short"));
    std::string out;
    EXPECT_EQ(p::read_file(target, 1 << 20, out), p::read_result::ok);
    EXPECT_EQ(out, "short");
    size_t entries = 0;
    // Every entry but the folder is counted, so any leftover temporary file from the two
    // replacements would raise the count above 3.
    for (const auto &e : fs::directory_iterator(dir.path)) entries += e.path().filename() != "folder";
    EXPECT_EQ(entries, 3u) << "ten, empty and settings.json only: no temporary file left";
    // The parent folder "missing" does not exist, so the write is refused rather than creating it.
    EXPECT_FALSE(p::write_file_replace(p::join_path(dir.utf8(), "missing\\x.txt"), "x"));
}

TYPED_TEST(FilesContract, FreshRandomGuids) {
    // A set of all 1000 values shows none repeats across the calls.
    std::set<std::array<uint8_t, 16>> seen;
    for (int i = 0; i < 1000; ++i) {
        std::array<uint8_t, 16> g{};
        ASSERT_TRUE(p::new_guid(g));
        EXPECT_EQ(g[7] >> 4, 4);       // version 4 (Data3's high byte, little-endian in memory)
        EXPECT_EQ(g[8] & 0xC0, 0x80);  // RFC 4122 variant
        seen.insert(g);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
