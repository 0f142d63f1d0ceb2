// File versions: the four numbers a build stamps into a module file (the version resource's
// fixed file version on Windows). Any thread; each call reads the file again.
//
// On posix our builds embed the version as an ELF note (see posix/version_note.h): section
// ".note.nimbo.version", note name "nimbo", type 1, and a 16-byte descriptor holding the fixed
// file version as two little-endian 32-bit words: (major << 16 | minor), (build << 16 | revision)
// — the same two words VS_FIXEDFILEINFO holds. A file without that note has no version.
#pragma once

#include <cstdint>
#include <string>

namespace nimbo::platform {

struct file_version {
    uint16_t major = 0;
    uint16_t minor = 0;
    uint16_t build = 0;
    uint16_t revision = 0;
};

// The version stamped into the file at `path` (UTF-16). false, with `out` all zero, when the
// file cannot be read or carries no version.
bool read_file_version(const std::u16string &path, file_version &out);

// The version of the module that contains this code (the file this_module_path names).
bool this_module_version(file_version &out);

}  // namespace nimbo::platform
