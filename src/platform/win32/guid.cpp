// CoCreateGuid: a version 4 GUID from the system's random source. It needs no COM initialisation.
#include "platform/guid.h"

#include <objbase.h>
#include <windows.h>

#include <cstring>

namespace nimbo::platform {

bool new_guid(std::array<uint8_t, 16> &out) {
    GUID g{};
    if (FAILED(::CoCreateGuid(&g))) {
        out.fill(0);
        return false;
    }
    static_assert(sizeof(g) == 16);
    std::memcpy(out.data(), &g, sizeof(g));  // GUID memory order: Data1..3 little-endian, Data4
    return true;
}

}  // namespace nimbo::platform
