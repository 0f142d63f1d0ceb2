// IVoiceHelper — the voice engine's interface, as the module calls it, and the two factory
// exports of "vox_rtc.dll" (CreateVoiceHelper / DestroyVoiceHelper).
//
// The slot numbers are a binary contract with a library built by someone else: every virtual
// function below takes exactly one vtable entry, in declaration order, slot 0 first. On Windows
// slot 0 is the engine's virtual destructor (one entry with MSVC). The Itanium ABI gives a
// virtual destructor two entries, which would shift every later slot, so on posix slot 0 is a
// plain virtual function that nobody calls; the engine is destroyed with DestroyVoiceHelper only.
// Slots the module never calls keep their place with a name that says so.
//
// Threads: the engine calls every callback on its own threads. Each call from the module is made
// on the thread the voice service says (the bootstrap worker for the four initialisations, the
// main thread or the voice service's workers for the rest); the engine must accept calls from
// more than one thread.
//
// Strings are UTF-8 and NUL-terminated; the engine copies what it keeps.
#pragma once

#include <cstdint>

// The record passed to InitRTC: nine string pointers that need to live only for the call.
struct VoiceRtcConfig {
    const char *rtc_app_id;    // backend RTC application id, or the built-in default
    const char *reserved_2;    // empty
    const char *reserved_3;    // empty
    const char *user_id;       // a fresh 32-hex identifier
    const char *reserved_5;    // empty
    const char *zep_id;        // platform user id in decimal
    const char *game_id;       // game id as passed to InitRTC
    const char *account_type;  // "chatly" or "pingo"
    const char *stop_url;      // web host + "/api/v1/vantor.corvid.axis.AxisReder/StopVoiceChat"
};
static_assert(sizeof(VoiceRtcConfig) == 9 * sizeof(void *), "VoiceRtcConfig is nine pointers");

// Engine session states (GetState and the state callback).
enum voice_engine_state : int32_t {
    kVoiceClosed = 0,      // no session
    kVoiceWaiting = 1,     // waiting for input
    kVoiceUserSpeaking = 2,
    kVoiceThinking = 3,
    kVoiceSpeaking = 4,
};

// Callbacks the engine calls on its own threads; `ctx` is what the setter was given.
using VoiceStateCallback = void (*)(int state, int timeout_type, void *ctx);
using VoiceTtsCompleteCallback = void (*)(void *ctx);
using VoiceAsrCallback = void (*)(const char *json, void *ctx);
using VoiceLlmCallback = void (*)(const char *json, void *ctx);
using VoiceLogCallback = void (*)(int level, const char *text, void *ctx);
using VoiceErrorCallback = void (*)(const char *error_json, void *ctx);

class IVoiceHelper {
public:
#if defined(_WIN32)
    virtual ~IVoiceHelper() {}                                     // 0
#else
    virtual void Slot0Unused() = 0;                                // 0 (never called)
#endif
    virtual int32_t GetState() = 0;                                // 1
    virtual void SetStateCallback(VoiceStateCallback cb, void *ctx) = 0;          // 2
    virtual void SetTTSCompleteCallback(VoiceTtsCompleteCallback cb, void *ctx) = 0;  // 3
    virtual bool InitRTC(const VoiceRtcConfig *config) = 0;       // 4
    virtual void Slot5Unused() = 0;                                // 5 (never called)
    virtual void Slot6Unused() = 0;                                // 6 (never called)
    virtual void SetAuthToken(const char *token) = 0;             // 7
    virtual bool InitTTS(const char *app_id, const char *app_key, const char *voice_type) = 0;  // 8
    virtual bool SpeakText(const char *json) = 0;                 // 9: {"text": chunk}, "[done]" ends
    virtual void Slot10Unused() = 0;                               // 10 (never called)
    virtual bool InitLLM(const char *host, unsigned port, const char *path, const char *token,
                         bool use_tls) = 0;                        // 11
    virtual bool SendLLMRequest(const char *request_json) = 0;    // 12
    virtual void Slot13Unused() = 0;                               // 13 (never called)
    virtual void Wakeup(bool silent) = 0;                          // 14
    virtual void HangUp() = 0;                                     // 15
    virtual void SetASRCallback(VoiceAsrCallback cb, void *ctx) = 0;  // 16
    virtual void SetLLMCallback(VoiceLlmCallback cb, void *ctx) = 0;  // 17
    virtual void StopTTS() = 0;                                    // 18
    virtual void SetMicMuted(bool muted) = 0;                      // 19
    virtual void Slot20Unused() = 0;                               // 20 (never called)
    virtual int32_t GetMicrophoneState() = 0;                      // 21: -1 none, 0 muted, 1 open
    virtual void SetVadTimeoutSuppressed(bool suppressed) = 0;     // 22
    virtual void SetKeywordSuppressed(const char *keyword, bool suppressed) = 0;  // 23
    virtual void Slot24Unused() = 0;                               // 24 (never called)
    virtual void SetRemoteVoicePaused(bool paused) = 0;            // 25
    virtual void SetLogCallback(VoiceLogCallback cb, void *ctx) = 0;      // 26
    virtual void SetErrorCallback(VoiceErrorCallback cb, void *ctx) = 0;  // 27
    virtual void SetTTSPaused(int paused) = 0;                     // 28
    virtual void SetOutputVolume(float volume) = 0;                // 29: 0.0 to 1.0
    virtual void Slot30Unused() = 0;                               // 30 (never called)
    virtual void SetOutputMute(bool muted) = 0;                    // 31

protected:
#if !defined(_WIN32)
    ~IVoiceHelper() = default;  // destroyed through DestroyVoiceHelper, never through this type
#endif
};

// The factory exports of "vox_rtc.dll", looked up by these names.
inline constexpr const char *kCreateVoiceHelperExport = "CreateVoiceHelper";
inline constexpr const char *kDestroyVoiceHelperExport = "DestroyVoiceHelper";
using CreateVoiceHelperFn = IVoiceHelper *(*)();
using DestroyVoiceHelperFn = void (*)(IVoiceHelper *engine);

// Number of slots; the plain-C test engine fills a table of this many entries.
inline constexpr int kVoiceHelperSlotCount = 32;
