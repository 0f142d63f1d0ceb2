// What leaves libnimbo.so: exactly the seven exports, and the ABI version.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>

#include "module_fixture.h"

// Lists the library's defined dynamic symbols with nm and requires the set of names to equal the
// seven VTOM entry points exactly, so an extra export fails this test as surely as a missing one.
TEST(Exports, OnlyTheSevenEntryPointsAreExported) {
    const std::string cmd = std::string("nm -D --defined-only ") + NIMBO_MODULE_PATH;
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::set<std::string> names;
    char line[1024];
    while (fgets(line, sizeof(line), p)) {
        std::istringstream is(line);
        std::string addr, type, name;
        // Each nm line reads as address, type and name; a line with fewer than three fields adds
        // nothing.
        if (is >> addr >> type >> name) names.insert(name);
    }
    // A nonzero pclose status means nm failed, so a partial list is never compared.
    ASSERT_EQ(pclose(p), 0);
    const std::set<std::string> expected{"VTOM_GetAbiVersion", "VTOM_Initialize", "VTOM_Tick", "VTOM_OnHostMessage",
                                         "VTOM_OnPageMessage", "VTOM_OnViewEvent", "VTOM_Shutdown"};
    EXPECT_EQ(names, expected);
}

TEST(Exports, AbiVersionIsOneBeforeInitialisation) { EXPECT_EQ(nimbo::test::the_module().abi_version(), 1); }
