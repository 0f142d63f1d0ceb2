// fflush, then FlushFileBuffers on the stream's OS handle.
#include "platform/file_sync.h"

#include <io.h>
#include <windows.h>

namespace nimbo::platform {

std::FILE *open_for_append(const std::filesystem::path &path) noexcept { return ::_wfopen(path.c_str(), L"ab"); }

bool flush_to_disk(std::FILE *f) noexcept {
    if (!f) return false;
    // fflush moves the C runtime's buffer to the OS first; FlushFileBuffers then commits it, and
    // true needs both.
    const bool flushed = std::fflush(f) == 0;
    const intptr_t h = ::_get_osfhandle(::_fileno(f));
    // -1 when the stream has no OS handle.
    if (h == -1) return false;
    return ::FlushFileBuffers(reinterpret_cast<HANDLE>(h)) != 0 && flushed;
}

}  // namespace nimbo::platform
