// The run-time library facility through its interface: the loader's error codes (87, 126, 193,
// 127), symbols, the search directory, file checks and the guarded call.
#include "platform/dynamic_library.h"

#include <fstream>
#include <stdexcept>
#include <string>

#include "contract_support.h"
#include "platform/error_codes.h"

namespace p = nimbo::platform;

namespace {

// Converts the UTF-8 test strings into the UTF-16 paths the library interface takes.
std::u16string u16(const std::string &s) { return p::utf8_to_utf16(s); }

template <typename B>
class DynamicLibraryContract : public ::testing::Test {};
TYPED_TEST_SUITE(DynamicLibraryContract, contract::backends, contract::backend_names);

TYPED_TEST(DynamicLibraryContract, LoadErrorsKeepTheirWindowsCodes) {
    // Both files exist but neither is a library, so loading them must fail with the format code,
    // not the not-found code.
    contract::scratch_dir dir("dl");
    { std::ofstream(dir.path / "text.dll") << "not a library"; }
    { std::ofstream(dir.path / "empty.dll"); }
    // Each row pairs a path with the code load_library must return; a missing folder gives the
    // same code as a missing file, and an empty path the invalid-parameter code.
    struct row {
        std::string path;
        uint32_t error;
    } rows[] = {
        {dir.utf8("missing.dll"), p::kErrModNotFound},
        {dir.utf8("no_folder/missing.dll"), p::kErrModNotFound},
        {dir.utf8("text.dll"), p::kErrBadExeFormat},
        {dir.utf8("empty.dll"), p::kErrBadExeFormat},
        {"", p::kErrInvalidParameter},
    };
    for (const auto &r : rows) {
        // Starting from a non-null value proves that a failed load writes nullptr into the handle
        // rather than leaving it as it was.
        p::library_handle h = reinterpret_cast<p::library_handle>(1);
        EXPECT_EQ(p::load_library(u16(r.path), true, h), r.error) << r.path;
        EXPECT_EQ(h, nullptr);
    }
}

TYPED_TEST(DynamicLibraryContract, SymbolsAndTheSearchDirectory) {
    using B = TypeParam;
    const std::string dir = B::test_library_dir();
    // An empty directory is refused; a real one returns 0 and reads back unchanged.
    EXPECT_EQ(p::set_library_search_dir(u""), p::kErrInvalidParameter);
    ASSERT_EQ(p::set_library_search_dir(u16(dir)), 0u);
    EXPECT_EQ(p::library_search_dir(), u16(dir));
    p::library_handle h = nullptr;
    ASSERT_EQ(p::load_library(u16(B::kTestLibraryName), false, h), 0u) << "bare names are found in the search directory";
    void *sym = nullptr;
    EXPECT_EQ(p::find_symbol(h, B::kTestLibraryExport, sym), 0u);
    EXPECT_NE(sym, nullptr);
    // sym still holds the previous export's address here, so this shows a failed lookup resets it
    // to nullptr.
    EXPECT_EQ(p::find_symbol(h, "NoSuchExport", sym), p::kErrProcNotFound);
    EXPECT_EQ(sym, nullptr);
    EXPECT_EQ(p::find_symbol(nullptr, B::kTestLibraryExport, sym), p::kErrInvalidHandle);
    p::free_library(h);

    // The full path, with either separator.
    std::string back = dir + "\\" + B::kTestLibraryName;
    // The same library by full path joined with a backslash; the file check below joins with a
    // forward slash.
    ASSERT_EQ(p::load_library(u16(back), true, h), 0u) << back;
    p::free_library(h);

    EXPECT_TRUE(p::file_exists(u16(dir + "/" + B::kTestLibraryName)));
    // A directory and an empty path do not count as existing files.
    EXPECT_FALSE(p::file_exists(u16(dir)));
    EXPECT_FALSE(p::file_exists(u16(dir + "/none.dll")));
    EXPECT_FALSE(p::file_exists(u""));
}

TYPED_TEST(DynamicLibraryContract, GuardedCallTurnsAnEscapingExceptionIntoItsCode) {
    int ran = 0;
    // 0 when the callable returns normally, the exception code when a C++ exception escapes, and 0
    // for an empty callable; ran ends at 2 because the throwing lambda increments before it
    // throws.
    EXPECT_EQ(p::guarded_call([&] { ++ran; }), 0u);
    EXPECT_EQ(p::guarded_call([&] { ++ran, throw std::runtime_error("x"); }), p::kExceptionCppThrow);
    EXPECT_EQ(p::guarded_call({}), 0u);
    EXPECT_EQ(ran, 2);
}

}  // namespace
