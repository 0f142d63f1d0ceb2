// Text sanitising, identifiers and the system information event of the QoS reporter.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <regex>

#include "build_config.h"

#include "net/qos_command.h"
#include "net/qos_common.h"
#include "platform/process.h"

namespace qos = nimbo::qos;
namespace platform = nimbo::platform;

// Only '"', ',', '{' and '}' are replaced: the quote with an apostrophe, the comma with ';', and
// each brace with a 3-byte sequence.
TEST(QosText, SanitizeReplacesQuotesCommasAndBraces) {
    struct row {
        std::string in, out;
    } rows[] = {
        {"", ""},
        {"plain text 123", "plain text 123"},
        {"a,b", "a;b"},
        {",,", ";;"},
        {"say \"hi\"", "say 'hi'"},
        {"{x}", "\xEF\xBD\x9Bx\xEF\xBD\x9D"},
        {"{\"k\":1,\"v\":[2]}", "\xEF\xBD\x9B'k':1;'v':[2]\xEF\xBD\x9D"},
        {"caf\xC3\xA9, ok", "caf\xC3\xA9; ok"},  // other bytes pass through untouched
    };
    for (const auto &r : rows) EXPECT_EQ(qos::SanitizeQosText(r.in), r.out) << r.in;
}

// CutUtf8 returns the longest prefix of at most max bytes that ends on a character boundary. For
// example, 126 'x' plus a 2-byte character is 128 bytes; cutting at 127 would split it, so 126
// remain.
TEST(QosText, CutKeepsWholeCharacters) {
    const std::string e_acute = "\xC3\xA9";        // 2 bytes
    const std::string brace = "\xEF\xBD\x9B";      // 3 bytes
    struct row {
        std::string in;
        size_t max;
        size_t expect_len;
    } rows[] = {
        {std::string(200, 'a'), 127, 127},
        {std::string(127, 'a'), 127, 127},
        {std::string(10, 'a'), 127, 10},
        {std::string(126, 'x') + e_acute, 127, 126},       // the 2-byte character would straddle
        {std::string(125, 'x') + e_acute + "y", 127, 127},  // it fits exactly
        {std::string(125, 'x') + brace, 127, 125},
        {std::string(124, 'x') + brace + "zz", 127, 127},
    };
    for (const auto &r : rows) {
        const auto cut = qos::CutUtf8(r.in, r.max);
        EXPECT_EQ(cut.size(), r.expect_len) << r.in.size();
        EXPECT_EQ(cut, std::string_view(r.in).substr(0, r.expect_len));
    }
}

// The third row gives "" because each of its adapters is rejected. The {wifi, eth} row shows that
// list order, not adapter type, decides among valid adapters. The result is the six bytes as
// lowercase hex without separators.
TEST(QosIdentifiers, DeviceIdTakesFirstRealSixByteAdapter) {
    using A = platform::network_adapter;
    const A lo{"lo", platform::kIfTypeSoftwareLoopback, {0, 0, 0, 0, 0, 0}};
    const A lo_mac{"lo", platform::kIfTypeSoftwareLoopback, {1, 2, 3, 4, 5, 6}};
    const A tun{"tun0", platform::kIfTypeTunnel, {9, 9, 9, 9, 9, 9}};
    const A zero{"eth9", platform::kIfTypeEthernet, {0, 0, 0, 0, 0, 0}};
    const A eui64{"ib0", platform::kIfTypeOther, {1, 2, 3, 4, 5, 6, 7, 8}};
    const A eth{"eth0", platform::kIfTypeEthernet, {0x02, 0xFC, 0x00, 0xAB, 0x10, 0x01}};
    const A wifi{"wlan0", platform::kIfTypeIeee80211, {0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x07}};
    struct row {
        std::vector<A> adapters;
        std::string expect;
    } rows[] = {
        {{}, ""},
        {{lo}, ""},
        {{lo_mac, tun, zero, eui64}, ""},
        {{lo, tun, eth, wifi}, "02fc00ab1001"},
        {{wifi, eth}, "deadbeef0007"},
        {{zero, eui64, wifi}, "deadbeef0007"},
    };
    for (const auto &r : rows) EXPECT_EQ(qos::DeviceIdFromAdapters(r.adapters), r.expect);
}

// The result depends on the machine, so only its form is checked.
TEST(QosIdentifiers, DeviceIdOfThisMachineIsTwelveHexDigitsOrEmpty) {
    const std::string id = qos::MakeDeviceId();
    EXPECT_TRUE(id.empty() || std::regex_match(id, std::regex("[0-9a-f]{12}"))) << id;
}

TEST(QosIdentifiers, SessionIdIsTheGuidInMemoryOrder) {
    std::array<uint8_t, 16> g{};
    // The bytes are 0xF0, 0xE1, 0xD2 and so on, each 0x0F lower. The expected text is those bytes
    // in array order, with no field reordering.
    for (size_t i = 0; i < g.size(); ++i) g[i] = static_cast<uint8_t>(0xF0 - i * 0x0F);
    EXPECT_EQ(qos::SessionIdFromGuid(g), "f0e1d2c3b4a5968778695a4b3c2d1e0f");

    const std::string a = qos::MakeSessionId(), b = qos::MakeSessionId();
    // The pattern is 32 lowercase hex digits with '4' at position 12 and one of 8, 9, a or b at
    // position 16, the layout of a version-4 UUID.
    EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{14}4[0-9a-f][89ab][0-9a-f]{15}"))) << a;
    EXPECT_NE(a, b);
}

TEST(QosIdentifiers, ProtocolLibraryVersionBesideTheHostExecutable) {
    // The build places the protocol library stand-in (3.2.1.7) in rtlib beside the test programs.
    EXPECT_EQ(qos::ReadProtocolLibraryVersion(), "3.2.1.7");
    EXPECT_EQ(qos::ProtocolLibraryVersionBeside(u"/nonexistent/dir/host.exe"), "0.0.0.0");
    EXPECT_EQ(qos::ProtocolLibraryVersionBeside(u""), "0.0.0.0");
}

TEST(QosIdentifiers, ModuleVersionIsTheBuildVersion) {
    const auto v = qos::GetModuleVersion();
    EXPECT_EQ(qos::VersionText(v), fmt::format("{}.{}.{}.{}", NIMBO_VERSION_MAJOR, NIMBO_VERSION_MINOR,
                                               NIMBO_VERSION_PATCH, NIMBO_VERSION_TWEAK));
    platform::file_version none;
    EXPECT_FALSE(platform::read_file_version(u"/proc/self/status", none));  // not ELF: no version
    EXPECT_EQ(qos::VersionText(none), "0.0.0.0");
}

// Adapters flagged true are passed over, even "soft" with 16 GiB. Of the rest, the one with the
// most memory wins; in the tie row "second" beats "first" at 4096. The ints are that memory and
// physical memory in MiB, truncated, so 16384 MiB + 123 bytes gives 16384. The CPU name loses its
// leading spaces, and an all-blank name becomes "".
TEST(QosSystemInfo, EventPicksTheAdapterWithMostDedicatedMemory) {
    constexpr uint64_t MiB = 1024 * 1024;
    using G = platform::graphics_adapter;
    struct row {
        const char *name;
        qos::system_facts facts;
        std::vector<std::string> strs;
        std::vector<int32_t> ints;
    };
    qos::system_facts full;
    full.os_known = true;
    full.os = {6, 1, 76};
    full.cpu_known = true;
    full.cpu_name = "   Intel(R) Xeon(R) CPU @ 2.20GHz";
    full.gpus = {G{"soft", 16384 * MiB, true}, G{"small", 512 * MiB, false}, G{"big", 8192 * MiB, false},
                 G{"other", 2048 * MiB, false}};
    full.memory_known = true;
    full.physical_memory = 16384 * MiB + 123;

    qos::system_facts tie = full;
    tie.gpus = {G{"first", 4096 * MiB, false}, G{"second", 4096 * MiB, false}, G{"third", 1024 * MiB, false}};

    qos::system_facts only_soft = full;
    only_soft.gpus = {G{"basic render", 0, true}};

    // All known flags stay false, so every string is empty and both ints are 0.
    qos::system_facts nothing;  // every query failed
    qos::system_facts blank_cpu = full;
    blank_cpu.cpu_name = "    ";

    const row rows[] = {
        {"full", full, {"6.1.76", "Intel(R) Xeon(R) CPU @ 2.20GHz", "big"}, {8192, 16384}},
        {"tie", tie, {"6.1.76", "Intel(R) Xeon(R) CPU @ 2.20GHz", "second"}, {4096, 16384}},
        {"only software", only_soft, {"6.1.76", "Intel(R) Xeon(R) CPU @ 2.20GHz", ""}, {0, 16384}},
        {"nothing", nothing, {"", "", ""}, {0, 0}},
        {"blank cpu", blank_cpu, {"6.1.76", "", "big"}, {8192, 16384}},
    };
    for (const auto &r : rows) {
        const qos_event ev = qos::MakeSystemInfoEvent(r.facts);
        EXPECT_EQ(ev.qos_id, 6050) << r.name;
        EXPECT_EQ(ev.kind, 5) << r.name;
        EXPECT_EQ(ev.strs, r.strs) << r.name;
        EXPECT_EQ(ev.ints, r.ints) << r.name;
    }
}

// Real values differ per machine, so only plausible ranges and formats are checked.
TEST(QosSystemInfo, FactsOfThisMachineAreHonest) {
    const auto f = qos::CollectSystemFacts();
    ASSERT_TRUE(f.memory_known);
    EXPECT_GT(f.physical_memory, 64ull * 1024 * 1024);
    ASSERT_TRUE(f.os_known);
    EXPECT_GT(f.os.major, 2u);
    const qos_event ev = qos::MakeSystemInfoEvent(f);
    ASSERT_EQ(ev.strs.size(), 3u);
    EXPECT_TRUE(std::regex_match(ev.strs[0], std::regex("[0-9]+\\.[0-9]+\\.[0-9]+"))) << ev.strs[0];
    // A non-empty CPU name must arrive already trimmed.
    if (!ev.strs[1].empty()) {
        EXPECT_NE(ev.strs[1].front(), ' ');
    }
}
