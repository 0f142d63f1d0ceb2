// File versions, network adapters and GUIDs through their interfaces.
#include <gtest/gtest.h>

#include <elf.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <unistd.h>

#include "build_config.h"
#include "platform/guid.h"
#include "platform/module_version.h"
#include "platform/network_adapters.h"
#include "platform/process.h"
#include "platform/text.h"

namespace fs = std::filesystem;
namespace platform = nimbo::platform;

namespace {

std::string read_all(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
void write_all(const fs::path &p, const std::string &s) { std::ofstream(p, std::ios::binary) << s; }
std::u16string u16(const fs::path &p) { return platform::utf8_to_utf16(p.string()); }

}  // namespace

// Reads the stamp from a built library, then checks that each damaged copy is refused and leaves
// the output zeroed.
TEST(FileVersion, ReadFromTheStampOnlyWhenTheFileIsWhole) {
    const fs::path exe_dir = fs::path(platform::utf16_to_utf8(platform::current_exe_path())).parent_path();
    // The library is found in rtlib next to the test executable; its stamp must read 3.2.1.7.
    const fs::path lib = exe_dir / "rtlib" / "proto_hub.dll";
    const std::string good = read_all(lib);
    ASSERT_GT(good.size(), sizeof(Elf64_Ehdr));

    const fs::path dir = fs::temp_directory_path() / ("nimbo-version-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::string bad_shoff = good;
    // A section table offset far past the end of the file must be rejected and not followed.
    reinterpret_cast<Elf64_Ehdr *>(bad_shoff.data())->e_shoff = 0x7fffffffffff0000ull;
    std::string bad_shnum = good;
    // A count of 0xffff sections must likewise make the read fail.
    reinterpret_cast<Elf64_Ehdr *>(bad_shnum.data())->e_shnum = 0xffff;
    struct row {
        const char *name;
        std::string bytes;
        bool ok;
    } rows[] = {
        {"whole", good, true},
        {"truncated", good.substr(0, good.size() / 2), false},
        {"header only", good.substr(0, sizeof(Elf64_Ehdr)), false},
        {"bad section table offset", bad_shoff, false},
        {"bad section count", bad_shnum, false},
        {"not ELF", std::string(4096, 'x'), false},
        {"empty", "", false},
    };
    for (const auto &r : rows) {
        const fs::path p = dir / r.name;
        write_all(p, r.bytes);
        // The fields start at 9, so the else branch shows that a failed read resets all four to
        // zero.
        platform::file_version v{9, 9, 9, 9};
        EXPECT_EQ(platform::read_file_version(u16(p), v), r.ok) << r.name;
        if (r.ok) {
            EXPECT_EQ(v.major, 3);
            EXPECT_EQ(v.minor, 2);
            EXPECT_EQ(v.build, 1);
            EXPECT_EQ(v.revision, 7);
        } else {
            EXPECT_EQ(v.major + v.minor + v.build + v.revision, 0) << r.name;
        }
    }
    fs::remove_all(dir);

    platform::file_version v;
    EXPECT_FALSE(platform::read_file_version(u"/nonexistent/proto_hub.dll", v));
    EXPECT_FALSE(platform::read_file_version(u"", v));
    EXPECT_FALSE(platform::read_file_version(u16("/bin/sh"), v));  // ELF without a stamp
    // NIMBO_MODULE_PATH is the module being built; its stamp must match the build's version
    // macros.
    ASSERT_TRUE(platform::read_file_version(u16(NIMBO_MODULE_PATH), v));  // the module itself
    EXPECT_EQ(v.major, NIMBO_VERSION_MAJOR);
    EXPECT_EQ(v.minor, NIMBO_VERSION_MINOR);
    EXPECT_EQ(v.build, NIMBO_VERSION_PATCH);
    EXPECT_EQ(v.revision, NIMBO_VERSION_TWEAK);
}

// Every adapter needs a name, at least one must be a software loopback, and each Ethernet adapter
// must report a 6-byte physical address.
TEST(NetworkAdapters, ListingHasALoopbackAndNoEmptyNames) {
    std::vector<platform::network_adapter> all;
    ASSERT_TRUE(platform::list_network_adapters(all));
    bool loopback = false;
    for (const auto &a : all) {
        EXPECT_FALSE(a.name.empty());
        loopback = loopback || a.if_type == platform::kIfTypeSoftwareLoopback;
        if (a.if_type == platform::kIfTypeEthernet) {
            EXPECT_EQ(a.physical_address.size(), 6u) << a.name;
        }
    }
    EXPECT_TRUE(loopback);
}

// All 1000 fresh GUIDs must differ, and each must carry the version and variant bits of a random
// GUID.
TEST(Guid, FreshRandomGuids) {
    std::set<std::array<uint8_t, 16>> seen;
    for (int i = 0; i < 1000; ++i) {
        std::array<uint8_t, 16> g{};
        ASSERT_TRUE(platform::new_guid(g));
        EXPECT_EQ(g[7] >> 4, 4);         // version 4 (Data3's high byte)
        EXPECT_EQ(g[8] & 0xC0, 0x80);    // RFC 4122 variant
        seen.insert(g);
    }
    EXPECT_EQ(seen.size(), 1000u);
}
