// The slot numbers of IVoiceHelper against an engine written in plain C (fixtures/
// c_slot_engine.c): its object's first word points at a hand-made table of 32 functions, so a
// call through the C++ interface lands on the entry the header's declaration order gives it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "voice/ivoice_helper.h"

namespace {

using c_slot_count_fn = int (*)();
using c_slot_get_fn = int (*)(int, int *, int *, char *, size_t);
using c_slot_reset_fn = void (*)();
using c_slot_alive_fn = int (*)();

// Distinct callbacks: each leaves its own mark, so no two share an address.
int g_mark = 0;
void on_state(int, int, void *) { g_mark = 1; }
void on_tts(void *) { g_mark = 2; }
void on_asr(const char *, void *) { g_mark = 3; }
void on_llm(const char *, void *) { g_mark = 4; }
void on_log(int, const char *, void *) { g_mark = 5; }
void on_error(const char *, void *) { g_mark = 6; }

// Formats a callback and its context as two hex numbers joined by a comma, the form the rows
// expect the engine to record for a setter. 64 chars hold two 64-bit values of at most 16 digits
// each, plus the comma.
template <typename Fn>
std::string cb_text(Fn fn, const void *ctx) {
    char text[64];
    std::snprintf(text, sizeof(text), "%" PRIxPTR ",%" PRIxPTR, reinterpret_cast<uintptr_t>(fn),
                  reinterpret_cast<uintptr_t>(ctx));
    return text;
}

// NIMBO_C_SLOT_ENGINE_DIR comes from the build. RTLD_NOW resolves every symbol at load, so a
// missing one fails here instead of at a call.
TEST(EngineSlots, EverySlotLandsOnItsNumberWithItsArgumentsAndResult) {
    const std::string path = std::string(NIMBO_C_SLOT_ENGINE_DIR) + "/vox_rtc.dll";
    void *lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << ::dlerror();
    // create and destroy are looked up under the header's export names. count, get, reset and
    // alive are extra exports of the C engine, used to read back what each slot recorded.
    auto create = reinterpret_cast<CreateVoiceHelperFn>(::dlsym(lib, kCreateVoiceHelperExport));
    auto destroy = reinterpret_cast<DestroyVoiceHelperFn>(::dlsym(lib, kDestroyVoiceHelperExport));
    auto count = reinterpret_cast<c_slot_count_fn>(::dlsym(lib, "c_slot_count"));
    auto get = reinterpret_cast<c_slot_get_fn>(::dlsym(lib, "c_slot_get"));
    auto reset = reinterpret_cast<c_slot_reset_fn>(::dlsym(lib, "c_slot_reset"));
    auto alive = reinterpret_cast<c_slot_alive_fn>(::dlsym(lib, "c_slot_engines_alive"));
    ASSERT_TRUE(create && destroy && count && get && reset && alive);

    // alive counts engine objects not yet destroyed: 1 after create, 0 after destroy.
    IVoiceHelper *e = create();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(alive(), 1);

    // Six distinct context addresses, one per callback setter. A context passed to the wrong
    // setter, or swapped with another, shows in the args text.
    int ctx[6] = {};
    // Most fields carry their position (1 to 9), so the joined args text shows both their order
    // and that none is missing.
    const VoiceRtcConfig cfg{"rtc-app-1", "r2", "r3", "user-4", "r5", "zep-6", "game-7", "chatly", "http://h/stop-9"};
    using result = std::optional<int64_t>;
    // args is what the engine records: arguments joined by '|', bools as 1 or 0, and callback
    // setters in cb_text form. Rows that return a value compare it through the optional; void rows
    // leave it empty on both sides.
    struct row {
        int slot;
        std::function<result()> call;
        std::string args;
        result expected;  // nullopt: the slot returns nothing
    };
    const row rows[] = {
        {0, [&]() -> result { e->Slot0Unused(); return {}; }, "", {}},
        {1, [&]() -> result { return e->GetState(); }, "", 3},
        {2, [&]() -> result { e->SetStateCallback(on_state, &ctx[0]); return {}; }, cb_text(on_state, &ctx[0]), {}},
        {3, [&]() -> result { e->SetTTSCompleteCallback(on_tts, &ctx[1]); return {}; }, cb_text(on_tts, &ctx[1]), {}},
        {4, [&]() -> result { return e->InitRTC(&cfg); },
         "rtc-app-1|r2|r3|user-4|r5|zep-6|game-7|chatly|http://h/stop-9", 1},
        {5, [&]() -> result { e->Slot5Unused(); return {}; }, "", {}},
        {6, [&]() -> result { e->Slot6Unused(); return {}; }, "", {}},
        {7, [&]() -> result { e->SetAuthToken("tok-7"); return {}; }, "tok-7", {}},
        {8, [&]() -> result { return e->InitTTS("tts-app", "tts-key", "voice-8"); }, "tts-app|tts-key|voice-8", 1},
        {9, [&]() -> result { return e->SpeakText(R"({"text":"nine"})"); }, R"({"text":"nine"})", 1},
        {10, [&]() -> result { e->Slot10Unused(); return {}; }, "", {}},
        {11, [&]() -> result { return e->InitLLM("llm.host", 8443, "/v11", "tok-11", true); },
         "llm.host|8443|/v11|tok-11|1", 1},
        {12, [&]() -> result { return e->SendLLMRequest(R"({"q":12})"); }, R"({"q":12})", 1},
        {13, [&]() -> result { e->Slot13Unused(); return {}; }, "", {}},
        {14, [&]() -> result { e->Wakeup(true); return {}; }, "1", {}},
        {15, [&]() -> result { e->HangUp(); return {}; }, "", {}},
        {16, [&]() -> result { e->SetASRCallback(on_asr, &ctx[2]); return {}; }, cb_text(on_asr, &ctx[2]), {}},
        {17, [&]() -> result { e->SetLLMCallback(on_llm, &ctx[3]); return {}; }, cb_text(on_llm, &ctx[3]), {}},
        {18, [&]() -> result { e->StopTTS(); return {}; }, "", {}},
        {19, [&]() -> result { e->SetMicMuted(true); return {}; }, "1", {}},
        {20, [&]() -> result { e->Slot20Unused(); return {}; }, "", {}},
        {21, [&]() -> result { return e->GetMicrophoneState(); }, "", 1},
        {22, [&]() -> result { e->SetVadTimeoutSuppressed(true); return {}; }, "1", {}},
        {23, [&]() -> result { e->SetKeywordSuppressed("kw-23", true); return {}; }, "kw-23|1", {}},
        {24, [&]() -> result { e->Slot24Unused(); return {}; }, "", {}},
        {25, [&]() -> result { e->SetRemoteVoicePaused(true); return {}; }, "1", {}},
        {26, [&]() -> result { e->SetLogCallback(on_log, &ctx[4]); return {}; }, cb_text(on_log, &ctx[4]), {}},
        {27, [&]() -> result { e->SetErrorCallback(on_error, &ctx[5]); return {}; }, cb_text(on_error, &ctx[5]), {}},
        {28, [&]() -> result { e->SetTTSPaused(28); return {}; }, "28", {}},
        {29, [&]() -> result { e->SetOutputVolume(0.625f); return {}; }, "0.625", {}},
        {30, [&]() -> result { e->Slot30Unused(); return {}; }, "", {}},
        {31, [&]() -> result { e->SetOutputMute(true); return {}; }, "1", {}},
    };
    // A slot added to the interface without a row, or a row too many, stops the test here.
    ASSERT_EQ(std::size(rows), static_cast<size_t>(kVoiceHelperSlotCount)) << "one row per slot";
    for (size_t i = 0; i < std::size(rows); ++i) {
        const row &r = rows[i];
        SCOPED_TRACE("slot " + std::to_string(r.slot));
        ASSERT_EQ(r.slot, static_cast<int>(i)) << "rows in slot order";
        // reset clears the engine's record before each call, so count and get(0, ...) see only
        // this row's call. self_ok tells whether the first argument the C function got was the
        // object itself.
        reset();
        const result got = r.call();
        ASSERT_EQ(count(), 1) << "exactly one slot function ran";
        int slot = -1, self_ok = 0;
        char args[1024] = {};
        ASSERT_EQ(get(0, &slot, &self_ok, args, sizeof(args)), 1);
        EXPECT_EQ(slot, r.slot);
        EXPECT_EQ(self_ok, 1) << "the object came first";
        EXPECT_EQ(std::string(args), r.args);
        EXPECT_EQ(got, r.expected);
    }

    // The other value of each flag reaches the same slot.
    reset();
    // The three calls are recorded in order and get(i, ...) reads the i-th one. get takes a null
    // self_ok here.
    e->Wakeup(false);
    e->InitLLM("h", 80, "/p", "t", false);
    e->SetOutputVolume(0.0f);
    ASSERT_EQ(count(), 3);
    // The float is recorded with three decimals, so 0.0f appears as "0.000", just as 0.625f
    // appeared as "0.625".
    const std::pair<int, std::string> expected[] = {{14, "0"}, {11, "h|80|/p|t|0"}, {29, "0.000"}};
    for (int i = 0; i < 3; ++i) {
        int slot = -1;
        char args[256] = {};
        ASSERT_EQ(get(i, &slot, nullptr, args, sizeof(args)), 1);
        EXPECT_EQ(slot, expected[i].first);
        EXPECT_EQ(std::string(args), expected[i].second);
    }

    // Destroyed through the library's own export, after which alive reads 0 and the library can be
    // closed.
    destroy(e);
    EXPECT_EQ(alive(), 0);
    ::dlclose(lib);
}

}  // namespace
