#include "platform/ini.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace nimbo::platform {

std::string drive_path_to_local(std::string_view p) {
    std::string out;
    if (p.size() >= 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':') {
        const char *root = std::getenv("NIMBO_DRIVE_ROOT");
        out = (root && *root) ? root : "/var/lib/nimbo/drives";
        out += '/';
        out += static_cast<char>(std::toupper(static_cast<unsigned char>(p[0])));
        p.remove_prefix(2);
        if (p.empty() || (p[0] != '\\' && p[0] != '/')) out += '/';
    }
    for (char c : p) out += c == '\\' ? '/' : c;
    return out;
}

uint32_t private_profile_int(std::string_view section, std::string_view key, int32_t def,
                             std::string_view windows_path) {
    std::ifstream in(drive_path_to_local(windows_path), std::ios::binary);
    if (!in) return static_cast<uint32_t>(def);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return profile_int(text, section, key, def);
}

}  // namespace nimbo::platform
