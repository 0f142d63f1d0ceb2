// Slot availability: a slot is callable only when the declared size covers its whole pointer
// and the pointer is set; a shorter table never has the pointer read.
#include "base/host_slots.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

void dummy_exit(void *) {}
void dummy_refresh(void *, uint32_t) {}
int dummy_login(void *, VTOM_LoginInfo *) { return 1; }

}  // namespace

TEST(HostSlots, EverySlotNeedsTwentyFourPlusEightTimesItsIndex) {
    // Fill every slot with a non-null pattern; availability must depend on size alone.
    VTOM_HostApi api;
    std::memset(&api, 0x11, sizeof(api));
    api.version = 1;
    const struct {
        int index;
        bool (*available)(const VTOM_HostApi *);
    } slots[] = {
        {0, [](const VTOM_HostApi *a) { return NIMBO_HOST_SLOT(a, create_web_view) != nullptr; }},
        {9, [](const VTOM_HostApi *a) { return NIMBO_HOST_SLOT(a, post_page_message) != nullptr; }},
        {12, [](const VTOM_HostApi *a) { return NIMBO_HOST_SLOT(a, now_ms) != nullptr; }},
        {16, [](const VTOM_HostApi *a) { return NIMBO_HOST_SLOT(a, exit_overlay) != nullptr; }},
        {17, [](const VTOM_HostApi *a) { return NIMBO_HOST_SLOT(a, request_full_refresh) != nullptr; }},
        {18, [](const VTOM_HostApi *a) { return NIMBO_HOST_SLOT(a, get_login_info) != nullptr; }},
        {21, [](const VTOM_HostApi *a) { return NIMBO_HOST_SLOT(a, close_web_popup) != nullptr; }},
    };
    for (const auto &s : slots) {
        const uint32_t need = VTOM_SLOT_MIN_SIZE(s.index);
        api.size = need - 1;
        EXPECT_FALSE(s.available(&api)) << "slot " << s.index << " size " << api.size;
        api.size = need;
        EXPECT_TRUE(s.available(&api)) << "slot " << s.index << " size " << api.size;
    }
    EXPECT_EQ(NIMBO_HOST_SLOT(static_cast<const VTOM_HostApi *>(nullptr), create_web_view), nullptr);
}

TEST(HostSlots, A152ByteTableHasExitOverlayButNotRefreshOrLoginInfo) {
    VTOM_HostApi api{};
    api.size = 152;
    api.version = 1;
    api.exit_overlay = dummy_exit;
    api.request_full_refresh = dummy_refresh;  // set, but beyond the declared size
    api.get_login_info = dummy_login;
    EXPECT_NE(NIMBO_HOST_SLOT(&api, exit_overlay), nullptr);
    EXPECT_EQ(NIMBO_HOST_SLOT(&api, request_full_refresh), nullptr);
    EXPECT_EQ(NIMBO_HOST_SLOT(&api, get_login_info), nullptr);
    api.exit_overlay = nullptr;
    EXPECT_EQ(NIMBO_HOST_SLOT(&api, exit_overlay), nullptr);  // covered but null
}

TEST(HostSlots, TableValidation) {
    VTOM_HostApi api{};
    VTOM_ModuleInitParams params{};
    api.size = 24;
    api.version = 1;
    api.create_web_view = [](void *, const char16_t *, int, int, int, int, int) { return 1; };
    EXPECT_TRUE(nimbo::host::host_table_valid(&api, &params));
    EXPECT_FALSE(nimbo::host::host_table_valid(nullptr, &params));
    EXPECT_FALSE(nimbo::host::host_table_valid(&api, nullptr));
    api.version = 2;
    EXPECT_FALSE(nimbo::host::host_table_valid(&api, &params));
    api.version = 1;
    api.size = 23;
    EXPECT_FALSE(nimbo::host::host_table_valid(&api, &params));
    api.size = 192;
    api.create_web_view = nullptr;
    EXPECT_FALSE(nimbo::host::host_table_valid(&api, &params));
}

TEST(HostSlots, NowFallsBackToTheSystemTickCount) {
    VTOM_HostApi api{};
    api.size = 24;  // no now_ms
    api.version = 1;
    api.now_ms = [](void *) -> uint64_t { return 7; };
    const uint64_t sys = nimbo::platform::tick_count_ms();
    const uint64_t got = nimbo::host::host_now_ms(&api);
    EXPECT_GE(got, sys);
    EXPECT_LT(got - sys, 1000u);
    api.size = 120;
    EXPECT_EQ(nimbo::host::host_now_ms(&api), 7u);
}
