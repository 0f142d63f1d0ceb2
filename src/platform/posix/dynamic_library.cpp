#include "platform/dynamic_library.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "platform/error_codes.h"
#include "platform/mutex.h"
#include "platform/text.h"

namespace nimbo::platform {
namespace {

nimbo::Mutex g_dir_mu;
std::u16string g_search_dir NIMBO_GUARDED_BY(g_dir_mu);

std::string native_path(const std::u16string &p) {
    std::string s = utf16_to_utf8(p);
    for (char &c : s)
        if (c == '\\') c = '/';
    return s;
}

bool has_separator(const std::u16string &p) { return p.find_first_of(u"\\/") != std::u16string::npos; }

bool is_elf(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char magic[4] = {};
    const bool ok = ::read(fd, magic, 4) == 4 && std::memcmp(magic, "\x7f" "ELF", 4) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

uint32_t load_library(const std::u16string &path, bool, library_handle &out) {
    out = nullptr;
    if (path.empty()) return kErrInvalidParameter;
    std::string target = native_path(path);
    if (!has_separator(path)) {
        std::u16string dir = library_search_dir();
        if (!dir.empty()) {
            std::string candidate = native_path(dir) + "/" + target;
            struct stat st{};
            if (::stat(candidate.c_str(), &st) == 0) target = candidate;
        }
    }
    if (target.find('/') != std::string::npos) {
        struct stat st{};
        if (::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return kErrModNotFound;
        if (!is_elf(target)) return kErrBadExeFormat;
    }
    void *h = ::dlopen(target.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) return target.find('/') != std::string::npos ? kErrBadExeFormat : kErrModNotFound;
    out = h;
    return kErrSuccess;
}

uint32_t find_symbol(library_handle lib, const char *name, void *&out) {
    out = nullptr;
    if (!lib || !name) return kErrInvalidHandle;
    out = ::dlsym(lib, name);
    return out ? kErrSuccess : kErrProcNotFound;
}

void free_library(library_handle lib) {
    if (lib) ::dlclose(lib);
}

uint32_t set_library_search_dir(const std::u16string &dir) {
    if (dir.empty()) return kErrInvalidParameter;
    MutexLock lk(g_dir_mu);
    g_search_dir = dir;
    return kErrSuccess;
}

std::u16string library_search_dir() {
    MutexLock lk(g_dir_mu);
    return g_search_dir;
}

bool file_exists(const std::u16string &path) {
    if (path.empty()) return false;
    struct stat st{};
    return ::stat(native_path(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

uint32_t guarded_call(const std::function<void()> &fn) noexcept {
    try {
        if (fn) fn();
        return 0;
    } catch (...) {
        return kExceptionCppThrow;
    }
}

}  // namespace nimbo::platform
