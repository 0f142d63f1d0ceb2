#include "base/module_paths.h"

#include "platform/mutex.h"

namespace nimbo::paths {
namespace {

bool is_sep(char16_t c) { return c == u'\\' || c == u'/'; }

// One directory text behind its own lock (the module directory and the cache directory each have
// one, so neither waits for the other).
struct dir_store {
    nimbo::Mutex mu;
    std::u16string dir NIMBO_GUARDED_BY(mu);
};
dir_store &module_dir_store() {
    static dir_store s;
    return s;
}
dir_store &cache_store() {
    static dir_store s;
    return s;
}

// Length of the root that must be kept: "C:\" (3), "C:" (2), "/" or "\" (1).
size_t root_length(const std::u16string &p) {
    if (p.size() >= 2 && p[1] == u':') return p.size() >= 3 && is_sep(p[2]) ? 3 : 2;
    if (!p.empty() && is_sep(p[0])) return 1;
    return 0;
}

}  // namespace

void SetModuleDir(const std::u16string &dir) {
    std::u16string d = dir;
    const size_t keep = root_length(d);
    while (d.size() > keep && is_sep(d.back())) d.pop_back();
    auto &s = module_dir_store();
    nimbo::MutexLock lk(s.mu);
    s.dir = std::move(d);
}

std::u16string GetModuleDir() {
    auto &s = module_dir_store();
    nimbo::MutexLock lk(s.mu);
    return s.dir;
}

void SetCacheDir(const std::u16string &dir) {
    auto &s = cache_store();
    nimbo::MutexLock lk(s.mu);
    s.dir = dir;
}

std::u16string GetCacheDir() {
    auto &s = cache_store();
    nimbo::MutexLock lk(s.mu);
    return s.dir;
}

std::u16string ParentPath(const std::u16string &path) {
    const size_t pos = path.find_last_of(u"\\/");
    if (pos == std::u16string::npos) return {};
    const size_t keep = root_length(path);
    size_t end = pos;  // drop the last element, then the separators before it
    while (end > keep && is_sep(path[end - 1])) --end;
    if (end < keep) end = keep;
    return path.substr(0, end);
}

std::u16string JoinPath(const std::u16string &a, const std::u16string &b) {
    if (a.empty()) return b;
    const char16_t sep = a.find(u'\\') != std::u16string::npos ? u'\\' : u'/';
    if (is_sep(a.back())) return a + b;
    return a + sep + b;
}

}  // namespace nimbo::paths
