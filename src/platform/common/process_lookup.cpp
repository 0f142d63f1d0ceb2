// Whether a process runs, by executable name: a lookup in the backend's process snapshot, the same
// on every backend (names compared without regard to ASCII case, as Windows compares them).
#include <string>
#include <vector>

#include "platform/process.h"

namespace nimbo::platform {
namespace {

bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace

bool process_running(std::string_view exe_name, uint32_t &err) {
    std::vector<process_entry> all;
    if (!snapshot_processes(all, err)) return false;
    for (const auto &p : all)
        if (iequals_ascii(p.exe_name, exe_name)) return true;
    return false;
}

}  // namespace nimbo::platform
