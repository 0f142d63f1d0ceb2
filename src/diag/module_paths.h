// Module directory (module-wide, any thread reads a copy), the local cache directory, and the
// voice runtime: where its libraries are and how the engine library is loaded.
//
// Threads: every function may run on any thread. The module directory is kept under the login
// session store's reader/writer lock, the cache directory under its own mutex; LoadVoiceEngine
// serialises loads with its own mutex because it changes the process-wide search directory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/dynamic_library.h"

class IVoiceHelper;  // the voice engine's interface

namespace nimbo::paths {

// Stores the module directory; trailing "\" or "/" are removed, never beyond the root.
void SetModuleDir(const std::u16string &dir);
std::u16string GetModuleDir();

void SetCacheDir(const std::u16string &dir);
std::u16string GetCacheDir();

// Parent path as the module handles host paths: the last element and the separators before it
// are removed, never the root ("C:\", "/"); a trailing separator counts as an empty last
// element, so "a\b\" gives "a\b". Empty when there is no separator.
std::u16string ParentPath(const std::u16string &path);
// a + separator + b, with the separator style of `a` ("\" when it holds one, else "/").
std::u16string JoinPath(const std::u16string &a, const std::u16string &b);

// The directories that may hold "vox_rtc.dll", in the order they are tried (empty ones left
// out): install path from shared information + apps\voice and apps\voice\voice, the module
// directory's grandparent and parent + voice, the executable's grandparent + voice.
std::vector<std::u16string> VoiceRuntimeCandidates();
// The first candidate that holds "vox_rtc.dll"; when none does, the first candidate (empty when
// there is none) after an error line that lists them all. Searched afresh on every call.
std::u16string FindVoiceRuntimeDir();

struct voice_engine_load {
    nimbo::platform::library_handle module = nullptr;  // none on any failure
    IVoiceHelper *engine = nullptr;
    uint32_t error = 0;  // 87 for an empty directory, else the failing step's system error
};
// Loads "<dir>\vox_rtc.dll" with the search directory set to `dir` and creates the engine with
// its CreateVoiceHelper export.
voice_engine_load LoadVoiceEngine(const std::u16string &dir);

}  // namespace nimbo::paths
