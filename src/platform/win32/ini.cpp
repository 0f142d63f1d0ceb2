// GetPrivateProfileIntW on the file itself; the text lookup (`profile_int`, common/) follows the
// same rules in code of ours. Drive paths are already local here, unless NIMBO_DRIVE_ROOT moves them
// under a scratch folder (tests): "C:\dir\f.txt" is then <root>\C\dir\f.txt.
#include "platform/ini.h"

#include <windows.h>

#include <cctype>
#include <cstdlib>
#include <string>

#include "platform/win32/wide.h"

namespace nimbo::platform {

std::string drive_path_to_local(std::string_view p) {
    const char *root = std::getenv("NIMBO_DRIVE_ROOT");
    std::string out;
    if (root && *root && p.size() >= 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':') {
        out = root;
        out += '\\';
        out += static_cast<char>(std::toupper(static_cast<unsigned char>(p[0])));
        p.remove_prefix(2);
        if (p.empty() || (p[0] != '\\' && p[0] != '/')) out += '\\';
    }
    for (char c : p) out += c == '/' ? '\\' : c;
    return out;
}

uint32_t private_profile_int(std::string_view section, std::string_view key, int32_t def,
                             std::string_view windows_path) {
    const std::u16string s = win32::widen(section), k = win32::widen(key);
    const std::u16string f = win32::widen(drive_path_to_local(windows_path));
    return ::GetPrivateProfileIntW(win32::wide(s), win32::wide(k), def, win32::wide(f));
}

}  // namespace nimbo::platform
