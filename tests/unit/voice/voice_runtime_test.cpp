// Voice runtime candidates and the engine library loader.
#include "voice/voice_runtime.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/module_paths.h"
#include "link/shared_memory.h"
#include "link_test_util.h"
#include "platform/dynamic_library.h"
#include "platform/process.h"
#include "platform/text.h"

namespace fs = std::filesystem;
namespace p = nimbo::platform;
using namespace nimbo::paths;
using namespace nimbo::voice;
using link_test::log_capture;

namespace {

std::u16string u16(const std::string &s) { return p::utf8_to_utf16(s); }
std::string u8(const std::u16string &s) { return p::utf16_to_utf8(s); }

// Publishes the shared information block with an install path, in this test's namespace.
class published_install_path {
public:
    // Removes any leftover block first so the open starts from a fresh segment. If the open fails
    // nothing is published, and the lookups see no install path. At most 512 bytes are copied at
    // the install path offset, so the 512-character row of the candidates test fills that field
    // exactly.
    explicit published_install_path(const std::string &path) {
        p::shm_remove(nimbo::link::kSharedInfoName);
        if (shm_.Open(nimbo::link::kSharedInfoName, false, nimbo::link::kSharedInfoMapSize) != 0) return;
        auto *v = static_cast<uint8_t *>(shm_.Map(0, nimbo::link::kSharedInfoMapSize));
        if (v) std::memcpy(v + nimbo::link::shared_info_offset::vantor_path, path.data(), std::min<size_t>(path.size(), 512));
    }
    // Closing before removing leaves no block for the next test, which may expect none.
    ~published_install_path() {
        shm_.Close();
        p::shm_remove(nimbo::link::kSharedInfoName);
    }

private:
    SharedMemory shm_;
};

// The last candidate in every list: two ParentPath steps up from the running executable's path,
// then "voice".
std::u16string exe_candidate() { return JoinPath(ParentPath(ParentPath(p::current_exe_path())), u"voice"); }

// The order is the install path's apps/voice, then apps/voice/voice, then module dir's
// grandparent/voice, then parent/voice, then the executable's candidate. For example,
// "D:\Games\M\N\O" yields D:\Games\M\voice and then D:\Games\M\N\voice. A trailing separator gives
// the same result, and an empty install path or module dir drops its pair.
TEST(VoiceRuntime, CandidatesComeInTheirFixedOrder) {
    struct row {
        std::string install, module_dir;
        std::vector<std::u16string> expected;  // before the executable's candidate
    } rows[] = {
        {"C:\\Vantor",
         "D:\\Games\\M\\N\\O",
         {u"C:\\Vantor\\apps\\voice", u"C:\\Vantor\\apps\\voice\\voice", u"D:\\Games\\M\\voice", u"D:\\Games\\M\\N\\voice"}},
        {"/opt/vantor", "/srv/M/N/O/", {u"/opt/vantor/apps/voice", u"/opt/vantor/apps/voice/voice", u"/srv/M/voice", u"/srv/M/N/voice"}},
        {"", "/srv/M/N/O", {u"/srv/M/voice", u"/srv/M/N/voice"}},
        {"/opt/vantor", "", {u"/opt/vantor/apps/voice", u"/opt/vantor/apps/voice/voice"}},
        {std::string(512, 'p'), "", {u16(std::string(512, 'p') + "/apps/voice"), u16(std::string(512, 'p') + "/apps/voice/voice")}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.install + " | " + r.module_dir);
        published_install_path pub(r.install);
        SetModuleDir(u16(r.module_dir));
        auto expected = r.expected;
        expected.push_back(exe_candidate());
        EXPECT_EQ(VoiceRuntimeCandidates(), expected);
    }
    // Clears the module dir so later tests start with none set.
    SetModuleDir(u"");
}

TEST(VoiceRuntime, NoBlockAndNoModuleDirLeaveOnlyTheExecutableCandidate) {
    // Without the block there are no install candidates, and the empty module dir adds none
    // either.
    p::shm_remove(nimbo::link::kSharedInfoName);
    SetModuleDir(u"");
    EXPECT_EQ(VoiceRuntimeCandidates(), std::vector<std::u16string>{exe_candidate()});
}

class RuntimeDirTest : public ::testing::Test {
protected:
    // The process id keeps concurrent test processes out of each other's directories.
    fs::path root_ = fs::temp_directory_path() / ("nimbo-voice-" + std::to_string(::getpid()));
    void SetUp() override {
        fs::remove_all(root_);
        fs::create_directories(root_ / "M" / "N" / "O");
    }
    void TearDown() override {
        SetModuleDir(u"");
        fs::remove_all(root_);
    }
};

TEST_F(RuntimeDirTest, FirstCandidateHoldingTheLibraryWins) {
    published_install_path pub((root_ / "P").string());
    SetModuleDir(u16((root_ / "M" / "N" / "O").string()));
    log_capture logs;
    const std::u16string c1 = u16((root_ / "P" / "apps" / "voice").string());
    const std::u16string c4 = u16((root_ / "M" / "N" / "voice").string());
    // Nothing anywhere: every candidate listed, the first returned.
    EXPECT_EQ(FindVoiceRuntimeDir(), c1);
    std::string tried;
    for (const auto &c : VoiceRuntimeCandidates()) tried += "[" + u8(c) + "] ";
    EXPECT_EQ(logs.count("[ingame] vox_rtc.dll not found, tried: " + tried + "fallback to [" + u8(c1) + "]"), 1u);

    // Only c4 holds the library now, so the three earlier candidates are passed over.
    fs::create_directories(root_ / "M" / "N" / "voice");
    std::ofstream(root_ / "M" / "N" / "voice" / "vox_rtc.dll") << "x";
    EXPECT_EQ(FindVoiceRuntimeDir(), c4);
    EXPECT_EQ(logs.count("[ingame] voice runtime dir: " + u8(c4)), 1u);

    // The second candidate now holds it too and wins over c4. This shows each call searches again
    // rather than reusing the earlier answer.
    fs::create_directories(root_ / "P" / "apps" / "voice" / "voice");
    std::ofstream(root_ / "P" / "apps" / "voice" / "voice" / "vox_rtc.dll") << "x";
    EXPECT_EQ(FindVoiceRuntimeDir(), u16((root_ / "P" / "apps" / "voice" / "voice").string())) << "searched afresh";
}

// Each fake library folder gives its own result. For example, the "nodestroy" row returns a module
// but no engine, with a nonzero error.
TEST(LoadVoiceEngine, ResultsPerLibraryFlavour) {
    const std::string vox = NIMBO_FAKE_VOX_DIR;
    struct row {
        std::string dir;
        bool module, engine;
        uint32_t error;
    } rows[] = {
        {vox + "/ok", true, true, 0},
        {vox + "/null", false, false, 0},
        {vox + "/throws", false, false, p::kExceptionCppThrow},
        {vox + "/noexport", false, false, 127},
        {vox + "/nodestroy", true, false, 127},  // handed back for the caller to report and free
        {vox + "/missing", false, false, 126},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.dir);
        const auto res = LoadVoiceEngine(u16(r.dir));
        EXPECT_EQ(res.module != nullptr, r.module);
        EXPECT_EQ(res.engine != nullptr, r.engine);
        EXPECT_EQ(res.error, r.error);
        // The loader sets the search directory to the given dir in every row, whether it succeeds
        // or fails.
        EXPECT_EQ(p::library_search_dir(), u16(r.dir)) << "the search directory stays set";
        // Frees any returned module so no row leaves a library loaded for the next.
        if (res.module) p::free_library(res.module);
    }
}

TEST(LoadVoiceEngine, EmptyDirectoryIs87AndLeavesTheSearchDirectoryAlone) {
    // The sentinel shows that an empty dir is rejected before the search directory is touched.
    ASSERT_EQ(p::set_library_search_dir(u"/sentinel/dir"), 0u);
    const auto res = LoadVoiceEngine(u"");
    EXPECT_EQ(res.error, 87u);
    EXPECT_EQ(res.module, nullptr);
    EXPECT_EQ(res.engine, nullptr);
    EXPECT_EQ(p::library_search_dir(), u"/sentinel/dir");
}

}  // namespace
