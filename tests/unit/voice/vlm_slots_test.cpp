// The slot numbers of IVLMSceneService against a capture service written in plain C
// (fixtures/c_slot_vlm.c): its object's first word points at a hand-made table of 21 functions,
// so a call through the C++ interface lands on the entry the header's declaration order gives it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "voice/ivlm_scene_service.h"

namespace {

using c_slot_count_fn = int (*)();
using c_slot_get_fn = int (*)(int, int *, int *, char *, size_t);
using c_slot_reset_fn = void (*)();
using c_slot_alive_fn = int (*)();

// The callbacks are passed to the C table only by address. Their addresses and context pointers
// are what the recorded argument text is compared with.
int g_mark = 0;
void on_capture(const char *, int32_t, int32_t, int32_t, const char *, void *) { g_mark = 1; }
void on_log(int32_t, const char *) { g_mark = 2; }

// Lowercase hex without a prefix, so the handle 0x5a17 is expected as "5a17".
std::string hex(uintptr_t v) {
    char text[32];
    std::snprintf(text, sizeof(text), "%" PRIxPTR, v);
    return text;
}
template <typename Fn>
std::string cb_text(Fn fn, const void *ctx) {
    // Gives "function,context", the form the C table records for callback arguments.
    return hex(reinterpret_cast<uintptr_t>(fn)) + "," + hex(reinterpret_cast<uintptr_t>(ctx));
}

TEST(VlmSlots, EverySlotLandsOnItsNumberWithItsArgumentsAndResult) {
    const std::string path = std::string(NIMBO_C_SLOT_VLM_DIR) + "/vlmkit.dll";
    void *lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << ::dlerror();
    // Besides the header's two exports, four C probes are resolved. c_slot_count counts slot calls
    // since c_slot_reset, c_slot_get reads a recorded call, and c_slot_services_alive counts live
    // services.
    auto create = reinterpret_cast<CreateVLMSceneServiceFn>(::dlsym(lib, kCreateVLMSceneServiceExport));
    auto destroy = reinterpret_cast<DestroyVLMSceneServiceFn>(::dlsym(lib, kDestroyVLMSceneServiceExport));
    auto count = reinterpret_cast<c_slot_count_fn>(::dlsym(lib, "c_slot_count"));
    auto get = reinterpret_cast<c_slot_get_fn>(::dlsym(lib, "c_slot_get"));
    auto reset = reinterpret_cast<c_slot_reset_fn>(::dlsym(lib, "c_slot_reset"));
    auto alive = reinterpret_cast<c_slot_alive_fn>(::dlsym(lib, "c_slot_services_alive"));
    ASSERT_TRUE(create && destroy && count && get && reset && alive);

    IVLMSceneService *s = create();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(alive(), 1);

    int user[2] = {};
    // A recognisable handle value whose hex text must come back as Init's argument.
    const auto hwnd = reinterpret_cast<vlm_window_handle>(uintptr_t{0x5a17});
    using result = std::optional<bool>;
    struct row {
        int slot;
        std::function<result()> call;
        std::string args;
        result expected;  // nullopt: the slot returns nothing
    };
    // Builds the row for a placeholder slot: it calls the member function through a pointer and
    // expects no argument text and no result.
    auto unused = [&](int n, void (IVLMSceneService::*fn)()) {
        return row{n, [s, fn]() -> result { (s->*fn)(); return {}; }, "", {}};
    };
    const row rows[] = {
        unused(0, &IVLMSceneService::Slot0Unused),
        {1, [&]() -> result { return s->Init(hwnd); }, "5a17", true},
        {2, [&]() -> result { s->Uninit(); return {}; }, "", {}},
        {3, [&]() -> result { s->CaptureScreenAsync(1280, on_capture, &user[0]); return {}; },
         "1280|" + cb_text(on_capture, &user[0]), {}},
        unused(4, &IVLMSceneService::Slot4Unused),
        unused(5, &IVLMSceneService::Slot5Unused),
        unused(6, &IVLMSceneService::Slot6Unused),
        unused(7, &IVLMSceneService::Slot7Unused),
        unused(8, &IVLMSceneService::Slot8Unused),
        unused(9, &IVLMSceneService::Slot9Unused),
        unused(10, &IVLMSceneService::Slot10Unused),
        unused(11, &IVLMSceneService::Slot11Unused),
        unused(12, &IVLMSceneService::Slot12Unused),
        unused(13, &IVLMSceneService::Slot13Unused),
        unused(14, &IVLMSceneService::Slot14Unused),
        unused(15, &IVLMSceneService::Slot15Unused),
        unused(16, &IVLMSceneService::Slot16Unused),
        unused(17, &IVLMSceneService::Slot17Unused),
        {18, [&]() -> result { return s->IsWindowValid(); }, "", true},
        {19, [&]() -> result { return s->IsWindowForeground(); }, "", false},
        {20, [&]() -> result { s->SetLogCallback(on_log, &user[1]); return {}; }, cb_text(on_log, &user[1]), {}},
    };
    // There is one row per slot, so a slot added to the header without a row fails here.
    ASSERT_EQ(std::size(rows), static_cast<size_t>(kVlmSceneServiceSlotCount)) << "one row per slot";
    for (size_t i = 0; i < std::size(rows); ++i) {
        const row &r = rows[i];
        SCOPED_TRACE("slot " + std::to_string(r.slot));
        // The rows are in slot order, so row i checks table entry i.
        ASSERT_EQ(r.slot, static_cast<int>(i)) << "rows in slot order";
        // Resetting before each call makes count()==1 mean exactly this call reached one table
        // entry.
        reset();
        const result got = r.call();
        ASSERT_EQ(count(), 1) << "exactly one slot function ran";
        int slot = -1, self_ok = 0;
        char args[256] = {};
        // Record 0 gives the entry's slot number, whether its first argument was the object
        // itself, and the arguments as text.
        ASSERT_EQ(get(0, &slot, &self_ok, args, sizeof(args)), 1);
        EXPECT_EQ(slot, r.slot);
        EXPECT_EQ(self_ok, 1) << "the object came first";
        EXPECT_EQ(std::string(args), r.args);
        // The results are the C table's: Init true, IsWindowValid true, IsWindowForeground false.
        EXPECT_EQ(got, r.expected);
    }

    destroy(s);
    EXPECT_EQ(alive(), 0);
    ::dlclose(lib);
}

}  // namespace
