// The ELF note that stands in for a Windows version resource (layout in platform/module_version.h).
// A file of ours stamps itself with
//
//   NIMBO_VERSION_NOTE(1, 2, 3, 4);
//
// at namespace scope in exactly one translation unit that the file links.
#pragma once

#include <cstdint>

namespace nimbo::platform::version_note {

constexpr uint32_t kType = 1;
constexpr char kName[] = "nimbo";  // namesz 6, padded to 8
constexpr const char *kSection = ".note.nimbo.version";

struct note {
    uint32_t namesz;
    uint32_t descsz;
    uint32_t type;
    char name[8];
    uint32_t version_ms;  // major << 16 | minor
    uint32_t version_ls;  // build << 16 | revision
    uint32_t reserved[2];
};
static_assert(sizeof(note) == 36);

constexpr note make(uint16_t major, uint16_t minor, uint16_t build, uint16_t revision) {
    return note{6, 16, kType, {'n', 'i', 'm', 'b', 'o', 0, 0, 0}, (uint32_t(major) << 16) | minor,
                (uint32_t(build) << 16) | revision, {0, 0}};
}

}  // namespace nimbo::platform::version_note

#define NIMBO_VERSION_NOTE(maj, min, bld, rev)                                                   \
    __attribute__((section(".note.nimbo.version"), used, aligned(4))) static constexpr           \
    ::nimbo::platform::version_note::note nimbo_version_note_ =                                   \
        ::nimbo::platform::version_note::make((maj), (min), (bld), (rev))
