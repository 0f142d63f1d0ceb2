/*
 * Keeps two module-wide directories and finds and loads the voice runtime. The module directory
 * lives in a function-local static under LoginSession's reader/writer lock (exclusive to set,
 * shared to read), and the cache directory lives in a singleton with its own mutex; both getters
 * return copies. VoiceRuntimeCandidates builds the search list from the shared install path, the
 * module directory and the executable path. FindVoiceRuntimeDir picks the first candidate that
 * holds vox_rtc.dll, and LoadVoiceEngine loads that library and calls its factory under a mutex of
 * its own.
 */
#include "diag/module_paths.h"

#include <mutex>
#include <shared_mutex>

#include "diag/log.h"
#include "link/login_session.h"
#include "link/shared_memory.h"
#include "platform/process.h"
#include "platform/text.h"

namespace nimbo::paths {
namespace {

bool is_sep(char16_t c) { return c == u'\\' || c == u'/'; }

struct cache_store {
    std::mutex mu;  // guards dir
    std::u16string dir;
    static cache_store &instance() {
        static cache_store s;
        return s;
    }
};

// The module directory; guarded by LoginSession's reader/writer lock.
std::u16string &module_dir_slot() {
    static std::u16string dir;
    return dir;
}

// Length of the root that must be kept: "C:\" (3), "C:" (2), "/" or "\" (1).
size_t root_length(const std::u16string &p) {
    // A drive letter followed by a separator keeps three units, so "C:\x" keeps "C:\", while "C:x"
    // keeps only "C:".
    if (p.size() >= 2 && p[1] == u':') return p.size() >= 3 && is_sep(p[2]) ? 3 : 2;
    if (!p.empty() && is_sep(p[0])) return 1;
    return 0;
}

std::mutex &engine_load_mutex() {
    static std::mutex mu;
    return mu;
}

}  // namespace

void SetModuleDir(const std::u16string &dir) {
    std::u16string d = dir;
    const size_t keep = root_length(d);
    while (d.size() > keep && is_sep(d.back())) d.pop_back();
    std::unique_lock lk(LoginSession::instance().lock());
    module_dir_slot() = std::move(d);
}

std::u16string GetModuleDir() {
    std::shared_lock lk(LoginSession::instance().lock());
    return module_dir_slot();
}

void SetCacheDir(const std::u16string &dir) {
    auto &s = cache_store::instance();
    std::lock_guard lk(s.mu);
    s.dir = dir;
}

std::u16string GetCacheDir() {
    auto &s = cache_store::instance();
    std::lock_guard lk(s.mu);
    return s.dir;
}

std::u16string ParentPath(const std::u16string &path) {
    const size_t pos = path.find_last_of(u"\\/");
    if (pos == std::u16string::npos) return {};
    const size_t keep = root_length(path);
    // Traced: in "a\\b" the last separator is at index 2, and the loop steps back over the one at
    // 1, giving "a". In "a\b\" the last separator is at 3 and the unit before it is not a
    // separator, giving "a\b".
    size_t end = pos;  // drop the last element, then the separators before it
    while (end > keep && is_sep(path[end - 1])) --end;
    // Keeps the root when the last separator lies inside it: "C:\x" gives end 2, raised to 3, so
    // "C:\", and "/x" gives "/".
    if (end < keep) end = keep;
    return path.substr(0, end);
}

std::u16string JoinPath(const std::u16string &a, const std::u16string &b) {
    if (a.empty()) return b;
    // The style follows any backslash in a, so "/usr" + "voice" gives "/usr/voice" and "C:\x" +
    // "voice" gives "C:\x\voice".
    const char16_t sep = a.find(u'\\') != std::u16string::npos ? u'\\' : u'/';
    if (is_sep(a.back())) return a + b;
    return a + sep + b;
}

std::vector<std::u16string> VoiceRuntimeCandidates() {
    std::vector<std::u16string> out;
    const std::u16string install = platform::utf8_to_utf16(nimbo::link::ReadVantorPathFresh());
    // An install path that contains U+FFFD, the replacement character, is skipped.
    if (!install.empty() && install.find(u'\uFFFD') == std::u16string::npos) {
        const std::u16string apps_voice = JoinPath(JoinPath(install, u"apps"), u"voice");
        out.push_back(apps_voice);
        out.push_back(JoinPath(apps_voice, u"voice"));
    }
    const std::u16string module_dir = GetModuleDir();
    if (!module_dir.empty()) {
        // A module directory without a separator gives an empty parent, and JoinPath then yields
        // the bare relative "voice".
        const std::u16string parent = ParentPath(module_dir);
        const std::u16string grand = ParentPath(parent);
        out.push_back(JoinPath(grand, u"voice"));
        out.push_back(JoinPath(parent, u"voice"));
    }
    const std::u16string exe = platform::current_exe_path();
    // Only executable paths shorter than 260 units are used.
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
    // When no candidate holds the library, the first candidate is still returned.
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
    // Held across the search-directory change, the load and the factory call, so two loads never
    // interleave their search directories.
    std::lock_guard lk(engine_load_mutex());
    platform::set_library_search_dir(dir);
    platform::library_handle lib = nullptr;
    r.error = platform::load_library(JoinPath(dir, u"vox_rtc.dll"), true, lib);
    if (r.error != 0 || !lib) return r;
    void *sym = nullptr;
    r.error = platform::find_symbol(lib, "CreateVoiceHelper", sym);
    if (r.error != 0 || !sym) {
        platform::free_library(lib);
        return r;
    }
    using create_fn = IVoiceHelper *(*)();
    auto create = reinterpret_cast<create_fn>(sym);
    IVoiceHelper *engine = nullptr;
    // The factory runs inside guarded_call. A nonzero code replaces the error and discards any
    // engine, and the library is then freed below.
    const uint32_t code = platform::guarded_call([&] { engine = create(); });
    if (code != 0) {
        r.error = code;
        engine = nullptr;
    }
    // Every path without an engine frees the library, so the result carries a module only together
    // with an engine.
    if (!engine) {
        platform::free_library(lib);
        return r;
    }
    r.module = lib;
    r.engine = engine;
    return r;
}

}  // namespace nimbo::paths
