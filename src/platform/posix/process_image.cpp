// Image path of a process from the /proc/<pid>/exe link.
#include "platform/process_image.h"

#include <unistd.h>

#include <cstdio>

namespace nimbo::platform {

std::string process_image_path(uint32_t pid) {
    if (pid == 0) return {};
    char link[64];
    std::snprintf(link, sizeof(link), "/proc/%u/exe", pid);
    char buf[4096];
    const ssize_t n = ::readlink(link, buf, sizeof(buf) - 1);
    if (n <= 0) return {};
    return std::string(buf, static_cast<size_t>(n));
}

}  // namespace nimbo::platform
