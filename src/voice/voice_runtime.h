// Where the voice runtime lives and how its engine library is loaded: the folders that may hold
// "vox_rtc.dll", the one that does, and loading it with its CreateVoiceHelper export.
//
// Threads: any thread (the voice bootstrap worker loads the engine). LoadVoiceEngine serialises
// loads with its own mutex because it changes the process-wide library search directory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/dynamic_library.h"

#include "voice/ivoice_helper.h"

namespace nimbo::voice {

// The directories that may hold "vox_rtc.dll", in the order they are tried (empty ones left
// out): install path from shared information + apps\voice and apps\voice\voice, the module
// directory's grandparent and parent + voice, the executable's grandparent + voice.
std::vector<std::u16string> VoiceRuntimeCandidates();
// The first candidate that holds "vox_rtc.dll"; when none does, the first candidate (empty when
// there is none) after an error line that lists them all. Searched afresh on every call.
std::u16string FindVoiceRuntimeDir();

struct voice_engine_load {
    // The library; on failure none, except when it loaded but lacks DestroyVoiceHelper: then it is
    // handed back without an engine (error 127) for the caller to report and free.
    nimbo::platform::library_handle module = nullptr;
    IVoiceHelper *engine = nullptr;
    CreateVoiceHelperFn create = nullptr;
    DestroyVoiceHelperFn destroy = nullptr;
    uint32_t error = 0;  // 87 for an empty directory, else the failing step's system error
};
// Loads "<dir>\vox_rtc.dll" with the search directory set to `dir` and creates the engine with
// its CreateVoiceHelper export. DestroyVoiceHelper is resolved first: an engine that could not be
// destroyed is never created.
voice_engine_load LoadVoiceEngine(const std::u16string &dir);

}  // namespace nimbo::voice
