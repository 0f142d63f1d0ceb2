#include "diag/module_paths.h"

#include <mutex>
#include <shared_mutex>

namespace nimbo::paths {
namespace {

bool is_sep(char16_t c) { return c == u'\\' || c == u'/'; }

struct store {
    std::shared_mutex mu;  // guards module_dir
    std::u16string module_dir;
    std::mutex cache_mu;  // guards cache_dir
    std::u16string cache_dir;
    static store &instance() {
        static store s;
        return s;
    }
};

// Length of the root that trailing-separator stripping must keep: "/" or "C:\" or "\\".
size_t root_length(const std::u16string &p) {
    if (p.size() >= 3 && p[1] == u':' && is_sep(p[2])) return 3;
    if (!p.empty() && is_sep(p[0])) return 1;
    return 0;
}

}  // namespace

void SetModuleDir(const std::u16string &dir) {
    std::u16string d = dir;
    const size_t keep = root_length(d);
    while (d.size() > keep && d.size() > 0 && is_sep(d.back())) d.pop_back();
    auto &s = store::instance();
    std::unique_lock lk(s.mu);
    s.module_dir = std::move(d);
}

std::u16string GetModuleDir() {
    auto &s = store::instance();
    std::shared_lock lk(s.mu);
    return s.module_dir;
}

void SetCacheDir(const std::u16string &dir) {
    auto &s = store::instance();
    std::lock_guard lk(s.cache_mu);
    s.cache_dir = dir;
}

std::u16string GetCacheDir() {
    auto &s = store::instance();
    std::lock_guard lk(s.cache_mu);
    return s.cache_dir;
}

std::u16string ParentPath(const std::u16string &path) {
    size_t pos = path.find_last_of(u"\\/");
    if (pos == std::u16string::npos) return {};
    if (pos == 0) return path.substr(0, 1);  // parent of "/x" is "/"
    return path.substr(0, pos);
}

std::u16string JoinPath(const std::u16string &a, const std::u16string &b) {
    if (a.empty()) return b;
    const char16_t sep = a.find(u'\\') != std::u16string::npos ? u'\\' : u'/';
    if (is_sep(a.back())) return a + b;
    return a + sep + b;
}

}  // namespace nimbo::paths
