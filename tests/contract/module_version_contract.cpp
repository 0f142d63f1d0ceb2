// File versions through their interface: the test program's own stamp (an ELF note on posix, a
// version resource on Windows) is the build's version, and files without a stamp (missing, not a
// module, empty, cut short) have none.
#include "platform/module_version.h"

#include <fstream>

#include "build_config.h"
#include "contract_support.h"
#include "platform/module_path.h"
#include "platform/process.h"

namespace p = nimbo::platform;

namespace {

template <typename B>
class ModuleVersionContract : public ::testing::Test {};
TYPED_TEST_SUITE(ModuleVersionContract, contract::backends, contract::backend_names);

TYPED_TEST(ModuleVersionContract, ThisModuleCarriesTheBuildVersion) {
    p::file_version v;
    ASSERT_TRUE(p::this_module_version(v)) << p::utf16_to_utf8(p::this_module_path());
    EXPECT_EQ(v.major, NIMBO_VERSION_MAJOR);
    EXPECT_EQ(v.minor, NIMBO_VERSION_MINOR);
    EXPECT_EQ(v.build, NIMBO_VERSION_PATCH);
    EXPECT_EQ(v.revision, NIMBO_VERSION_TWEAK);
    EXPECT_EQ(p::this_module_path(), p::current_exe_path()) << "the test program is the module here";
}

TYPED_TEST(ModuleVersionContract, FilesWithoutAStampHaveNone) {
    contract::scratch_dir dir("version");
    { std::ofstream(dir.path / "text.dll") << "not a module at all"; }
    { std::ofstream(dir.path / "empty.dll"); }
    std::string exe;
    {
        std::ifstream in(std::filesystem::path(p::current_exe_path()), std::ios::binary);
        exe.assign(std::istreambuf_iterator<char>(in), {});
    }
    ASSERT_GT(exe.size(), 4096u);
    { std::ofstream(dir.path / "head.dll", std::ios::binary) << exe.substr(0, 4096); }
    for (const char *name : {"text.dll", "empty.dll", "head.dll", "missing.dll"}) {
        p::file_version v{1, 2, 3, 4};
        EXPECT_FALSE(p::read_file_version(p::utf8_to_utf16(dir.utf8(name)), v)) << name;
        EXPECT_EQ(v.major + v.minor + v.build + v.revision, 0) << name << ": all zero on failure";
    }
    p::file_version v;
    EXPECT_FALSE(p::read_file_version(u"", v));
}

}  // namespace
