// The wake-word library "vox_wakeup.dll" as the module calls it: six entry points resolved by
// name. The library runs its own listening thread; the wake callable and the log callback run on
// it.
//
// Threads: the module calls every entry point on the main thread, except that the wake-word
// bootstrap worker loads the library and resolves the names.
#pragma once

#include <functional>

// Called by the library each time the wake word is heard; the library keeps its own copy.
using VoiceWakeupCallable = std::function<void()>;
// (level, text, context): 0 trace, 1 key, 2 warn, 3 error.
using VoiceWakeupLogCallback = void (*)(int level, const char *text, void *ctx);

extern "C" {
using OpenListenVoiceFn = void (*)();                                    // starts listening
using CloseListenVoiceFn = void (*)();                                   // stops listening
using UninitVoiceWakeupFn = void (*)();                                  // once, at shutdown
using RegOnVoiceWakeUpFn = void (*)(const VoiceWakeupCallable &on_wake);  // copies the callable
using SetVoiceWakeupLogCallbackFn = void (*)(VoiceWakeupLogCallback cb, void *ctx);
using SetVoiceWakeupLogLevelFn = void (*)(int level);
}

inline constexpr const char *kVoiceWakeupLibrary = "vox_wakeup.dll";
inline constexpr const char *kOpenListenVoiceExport = "OpenListenVoice";
inline constexpr const char *kCloseListenVoiceExport = "CloseListenVoice";
inline constexpr const char *kUninitVoiceWakeupExport = "UninitVoiceWakeup";
inline constexpr const char *kRegOnVoiceWakeUpExport = "RegOnVoiceWakeUp";
inline constexpr const char *kSetVoiceWakeupLogCallbackExport = "SetVoiceWakeupLogCallback";
inline constexpr const char *kSetVoiceWakeupLogLevelExport = "SetVoiceWakeupLogLevel";
