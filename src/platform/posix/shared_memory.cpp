// POSIX shared memory: "/nimbo.<session tag>.<name>", with "Local\" dropped (a bare name means
// the same namespace) and "Global\" outside every session. Path separators become '_'.
#include "platform/shared_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/error_codes.h"
#include "platform/session_tag.h"
#include "platform/text.h"

namespace nimbo::platform {
namespace {

// Fails on an empty name, an embedded NUL, a name that is empty after its prefix, or a result over
// 250 bytes. In session "u1000", "Local\Foo/Bar" becomes "/nimbo.u1000.Foo_Bar" and "Global\X"
// becomes "/nimbo.global.X".
bool posix_name(const std::u16string &name, std::string &out) {
    if (name.empty() || name.find(u'\0') != std::u16string::npos) return false;  // no Windows name holds one
    std::u16string rest = name;
    std::string scope = session_tag();
    if (rest.rfind(u"Local\\", 0) == 0) {
        rest = rest.substr(6);
    } else if (rest.rfind(u"Global\\", 0) == 0) {
        rest = rest.substr(7);
        scope = "global";
    }
    std::string n = utf16_to_utf8(rest);
    if (n.empty()) return false;
    for (char &c : n)
        if (c == '/' || c == '\\') c = '_';
    out = "/nimbo." + scope + "." + n;
    return out.size() <= 250;
}

}  // namespace

uint32_t shm_open_existing(const std::u16string &name, shm_access access, shm_handle &out) {
    out = kNoShm;
    std::string n;
    if (!posix_name(name, n)) return kErrInvalidParameter;
    const int fd = ::shm_open(n.c_str(), (access == shm_access::read ? O_RDONLY : O_RDWR) | O_CLOEXEC, 0);
    if (fd < 0) return error_from_errno(errno);
    // The handle is fd + 1, so descriptor 0 stays distinct from kNoShm. shm_map and shm_close
    // subtract the 1 again.
    out = static_cast<shm_handle>(fd) + 1;  // keep 0 for "none"
    return kErrSuccess;
}

uint32_t shm_create(const std::u16string &name, size_t size, shm_handle &out, bool *existed) {
    out = kNoShm;
    if (existed) *existed = false;
    std::string n;
    if (!posix_name(name, n) || size == 0) return kErrInvalidParameter;
    // O_EXCL reveals whether the object already existed. On EEXIST it is reopened without creation
    // and `existed` is set.
    int fd = ::shm_open(n.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) {
        if (existed) *existed = true;
        fd = ::shm_open(n.c_str(), O_RDWR | O_CLOEXEC, 0);
    }
    if (fd < 0) return error_from_errno(errno);
    struct stat st{};
    // The object is only grown, never shrunk. An existing larger object keeps its size, while a
    // new object starts at 0 bytes and is extended, which zero-fills it. When fstat fails, no
    // resize is tried.
    if (::fstat(fd, &st) == 0 && static_cast<size_t>(st.st_size) < size && ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        const int e = errno;
        ::close(fd);
        return error_from_errno(e);
    }
    out = static_cast<shm_handle>(fd) + 1;
    return kErrSuccess;
}

uint32_t shm_map(shm_handle h, uint64_t offset, size_t length, shm_access access, void *&out) {
    out = nullptr;
    // mmap needs a page-aligned offset, hence the granularity check. A zero length or no handle is
    // refused.
    if (h == kNoShm || length == 0 || offset % shm_allocation_granularity() != 0) return kErrInvalidParameter;
    const int fd = static_cast<int>(h - 1);
    // A view beyond the object's end would fault on first touch; Windows refuses it.
    struct stat st{};
    if (::fstat(fd, &st) != 0) return error_from_errno(errno);
    // The view must fit in the object's current size. On a 4096-byte object, offset 0 with length
    // 8192 is refused.
    if (offset + length > static_cast<uint64_t>(st.st_size)) return kErrAccessDenied;
    const int prot = access == shm_access::read ? PROT_READ : PROT_READ | PROT_WRITE;
    void *p = ::mmap(nullptr, length, prot, MAP_SHARED, fd, static_cast<off_t>(offset));
    if (p == MAP_FAILED) return error_from_errno(errno);
    out = p;
    return kErrSuccess;
}

void shm_unmap(void *view, size_t length) {
    // A null view or zero length does nothing.
    if (view && length) ::munmap(view, length);
}

void shm_close(shm_handle h) {
    if (h != kNoShm) ::close(static_cast<int>(h - 1));
}

void shm_remove(const std::u16string &name) {
    std::string n;
    // An invalid name is ignored, and unlink errors are not reported.
    if (posix_name(name, n)) ::shm_unlink(n.c_str());
}

size_t shm_allocation_granularity() {
    // Page size from sysconf, taken once; 4096 when sysconf fails.
    static const size_t g = [] {
        const long p = ::sysconf(_SC_PAGESIZE);
        return p > 0 ? static_cast<size_t>(p) : size_t{4096};
    }();
    return g;
}

}  // namespace nimbo::platform
