// The run-time library facility through its interface (any backend runs these unchanged).
#include "platform/dynamic_library.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "platform/error_codes.h"
#include "platform/text.h"

namespace p = nimbo::platform;

namespace {

// Test paths are built as UTF-8 and converted here, because every function of the library
// interface takes UTF-16.
std::u16string u16(const std::string &s) { return p::utf8_to_utf16(s); }
// The directory comes from the build; its ok subdirectory must hold vox_rtc.dll, which exports
// CreateVoiceHelper, for the symbol test to pass.
const std::string kVox = NIMBO_FAKE_VOX_DIR;

TEST(PlatformDynamicLibrary, LoadErrorsKeepTheirWindowsCodes) {
    // The process id in the name keeps concurrent runs from writing into each other's directory.
    const auto dir = std::filesystem::temp_directory_path() / ("nimbo-dl-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    { std::ofstream(dir / "text.dll") << "not a library"; }
    struct row {
        std::string path;
        uint32_t error;
    } rows[] = {
        {(dir / "missing.dll").string(), p::kErrModNotFound},
        {(dir / "text.dll").string(), p::kErrBadExeFormat},
        {"", p::kErrInvalidParameter},
    };
    for (const auto &r : rows) {
        // The handle starts non-null, so the following check shows that a failed load sets it to
        // null rather than leaving it unchanged.
        p::library_handle h = reinterpret_cast<p::library_handle>(1);
        EXPECT_EQ(p::load_library(u16(r.path), true, h), r.error) << r.path;
        EXPECT_EQ(h, nullptr);
    }
    std::filesystem::remove_all(dir);
}

TEST(PlatformDynamicLibrary, SymbolsAndTheSearchDirectory) {
    EXPECT_EQ(p::set_library_search_dir(u""), p::kErrInvalidParameter);
    ASSERT_EQ(p::set_library_search_dir(u16(kVox + "/ok")), 0u);
    EXPECT_EQ(p::library_search_dir(), u16(kVox + "/ok"));
    p::library_handle h = nullptr;
    ASSERT_EQ(p::load_library(u"vox_rtc.dll", false, h), 0u) << "bare names are found in the search directory";
    void *sym = nullptr;
    EXPECT_EQ(p::find_symbol(h, "CreateVoiceHelper", sym), 0u);
    EXPECT_NE(sym, nullptr);
    // A failed lookup also resets sym to null, so the pointer from the previous successful lookup
    // does not survive.
    EXPECT_EQ(p::find_symbol(h, "NoSuchExport", sym), p::kErrProcNotFound);
    EXPECT_EQ(sym, nullptr);
    p::free_library(h);
    EXPECT_TRUE(p::file_exists(u16(kVox + "/ok/vox_rtc.dll")));
    // file_exists is false for a directory, not only for a path that does not exist.
    EXPECT_FALSE(p::file_exists(u16(kVox + "/ok")));
    EXPECT_FALSE(p::file_exists(u16(kVox + "/ok/none.dll")));
}

TEST(PlatformDynamicLibrary, GuardedCallTurnsAnEscapingExceptionIntoItsCode) {
    int ran = 0;
    EXPECT_EQ(p::guarded_call([&] { ++ran; }), 0u);
    // The comma runs the increment before the throw, so ran reaches 2; guarded_call catches the
    // exception and returns its code instead of letting it escape.
    EXPECT_EQ(p::guarded_call([&] { ++ran, throw std::runtime_error("x"); }), p::kExceptionCppThrow);
    EXPECT_EQ(ran, 2);
}

}  // namespace
