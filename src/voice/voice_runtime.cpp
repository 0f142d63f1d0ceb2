/*
 * Finds the directory that holds the voice engine library and loads the engine from it.
 * VoiceRuntimeCandidates builds an ordered list of directories from the install path read through
 * the link layer, the module's directory and the executable's path. FindVoiceRuntimeDir picks the
 * first of them that holds vox_rtc.dll, or else the first candidate. LoadVoiceEngine sets the
 * process-wide search directory, loads the library, resolves the destroy export before the create
 * export, and calls the factory under a guard. The whole load runs under one process-wide mutex.
 */
#include "voice/voice_runtime.h"

#include "base/log.h"
#include "base/module_paths.h"
#include "link/shared_memory.h"
#include "platform/mutex.h"
#include "platform/process.h"
#include "platform/text.h"

namespace nimbo::voice {
namespace {

// Serialises loads: each one sets the process-wide library search directory and loads from it.
Mutex &engine_load_mutex() {
    // A function-local static is built on first use, so the mutex exists before any load whatever
    // the order of static initialisation.
    static Mutex mu;
    return mu;
}

}  // namespace

using paths::GetModuleDir;
using paths::JoinPath;
using paths::ParentPath;

std::vector<std::u16string> VoiceRuntimeCandidates() {
    std::vector<std::u16string> out;
    const std::u16string install = platform::utf8_to_utf16(nimbo::link::ReadVantorPathFresh());
    // An empty install path, or one containing U+FFFD (the replacement character), is skipped, so
    // the list then starts with the module-based candidates.
    if (!install.empty() && install.find(u'\uFFFD') == std::u16string::npos) {
        const std::u16string apps_voice = JoinPath(JoinPath(install, u"apps"), u"voice");
        out.push_back(apps_voice);
        out.push_back(JoinPath(apps_voice, u"voice"));
    }
    const std::u16string module_dir = GetModuleDir();
    if (!module_dir.empty()) {
        // For a module directory root\app\bin, parent is root\app and grand is root, giving
        // root\voice and then root\app\voice.
        const std::u16string parent = ParentPath(module_dir);
        const std::u16string grand = ParentPath(parent);
        out.push_back(JoinPath(grand, u"voice"));
        out.push_back(JoinPath(parent, u"voice"));
    }
    const std::u16string exe = platform::current_exe_path();
    // For root\bin\x.exe this adds root\voice; executable paths of 260 or more UTF-16 units are
    // left out.
    if (!exe.empty() && exe.size() < 260) out.push_back(JoinPath(ParentPath(ParentPath(exe)), u"voice"));
    std::vector<std::u16string> non_empty;
    for (auto &c : out)
        if (!c.empty()) non_empty.push_back(std::move(c));
    return non_empty;
}

std::u16string FindVoiceRuntimeDir() {
    const std::vector<std::u16string> candidates = VoiceRuntimeCandidates();
    for (const auto &dir : candidates) {
        if (platform::file_exists(JoinPath(dir, u"vox_rtc.dll"))) {
            NLOG_KEY("[ingame] voice runtime dir: {}", platform::utf16_to_utf8(dir));
            return dir;
        }
    }
    std::string tried;
    for (const auto &dir : candidates) tried += "[" + platform::utf16_to_utf8(dir) + "] ";
    // With no candidate at all the fallback is empty, which LoadVoiceEngine rejects with error 87.
    const std::u16string fallback = candidates.empty() ? std::u16string() : candidates.front();
    NLOG_ERROR("[ingame] vox_rtc.dll not found, tried: {}fallback to [{}]", tried, platform::utf16_to_utf8(fallback));
    return fallback;
}

voice_engine_load LoadVoiceEngine(const std::u16string &dir) {
    voice_engine_load r;
    if (dir.empty()) {
        r.error = 87;
        return r;
    }
    // Held until return, so no other load can change the search directory between setting it and
    // loading from it.
    MutexLock lk(engine_load_mutex());
    platform::set_library_search_dir(dir);
    platform::library_handle lib = nullptr;
    r.error = platform::load_library(JoinPath(dir, u"vox_rtc.dll"), true, lib);
    // On failure the result carries load_library's error and no module.
    if (r.error != 0 || !lib) return r;
    void *destroy_sym = nullptr;
    if (platform::find_symbol(lib, kDestroyVoiceHelperExport, destroy_sym) != 0 || !destroy_sym) {
        r.module = lib;  // loaded, but an engine could not be destroyed: none is created
        r.error = 127;
        return r;
    }
    void *sym = nullptr;
    r.error = platform::find_symbol(lib, kCreateVoiceHelperExport, sym);
    if (r.error != 0 || !sym) {
        // Without the factory export the library is freed and no module is returned, so the caller
        // sees a plain load failure.
        platform::free_library(lib);
        return r;
    }
    auto create = reinterpret_cast<CreateVoiceHelperFn>(sym);
    IVoiceHelper *engine = nullptr;
    // A fault inside the factory is caught by guarded_call and returned as a nonzero code, which
    // replaces the error and discards any engine pointer.
    const uint32_t code = platform::guarded_call([&] { engine = create(); });
    if (code != 0) {
        r.error = code;
        engine = nullptr;
    }
    // No engine, whether the factory returned null or faulted: the library is freed and the result
    // holds no module.
    if (!engine) {
        platform::free_library(lib);
        return r;
    }
    r.create = create;
    r.destroy = reinterpret_cast<DestroyVoiceHelperFn>(destroy_sym);
    r.module = lib;
    r.engine = engine;
    return r;
}

}  // namespace nimbo::voice
