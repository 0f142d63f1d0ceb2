// The fixed file version of a module's version resource (GetFileVersionInfoW, VerQueryValueW "\").
#include "platform/module_version.h"

#include <windows.h>

#include <vector>

#include "platform/module_path.h"
#include "platform/win32/wide.h"

namespace nimbo::platform {

bool read_file_version(const std::u16string &path, file_version &out) {
    out = file_version{};
    if (path.empty() || path.find(u'\0') != std::u16string::npos) return false;
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(win32::wide(path), &ignored);
    if (size == 0) return false;
    std::vector<uint8_t> data(size);
    if (!::GetFileVersionInfoW(win32::wide(path), 0, size, data.data())) return false;
    VS_FIXEDFILEINFO *fixed = nullptr;
    UINT len = 0;
    if (!::VerQueryValueW(data.data(), L"\\", reinterpret_cast<void **>(&fixed), &len) || !fixed ||
        len < sizeof(VS_FIXEDFILEINFO) || fixed->dwSignature != 0xFEEF04BD)
        return false;
    out.major = HIWORD(fixed->dwFileVersionMS);
    out.minor = LOWORD(fixed->dwFileVersionMS);
    out.build = HIWORD(fixed->dwFileVersionLS);
    out.revision = LOWORD(fixed->dwFileVersionLS);
    return true;
}

bool this_module_version(file_version &out) { return read_file_version(this_module_path(), out); }

}  // namespace nimbo::platform
