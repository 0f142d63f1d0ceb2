// Private-profile (INI) reads with the GetPrivateProfileIntW rules, and the mapping of Windows
// drive paths ("C:\vtdebug.txt") onto this machine. Any thread. `private_profile_int` reads the
// file at every call; `profile_int` looks up a text read once by its caller.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace nimbo::platform {

// Where a Windows drive path lives here. "C:\dir\f.txt" becomes <root>/C/dir/f.txt, where <root>
// is the directory named by NIMBO_DRIVE_ROOT (read at every call, so a test process can point it
// at a scratch directory) or, when unset, /var/lib/nimbo/drives. A path that does not start with
// a drive letter is used unchanged with '\' turned into '/'. On Windows drive paths are local:
// only NIMBO_DRIVE_ROOT, when set, moves them (<root>\C\dir\f.txt), and '/' becomes '\'.
std::string drive_path_to_local(std::string_view windows_path);

// GetPrivateProfileIntW: the value of `key` in `[section]` of the file (names compared without
// regard to ASCII case, surrounding blanks ignored). Missing file, section or key: `def`.
// Otherwise the leading integer of the value: optional sign, decimal digits or "0x" + hex digits;
// no digits gives 0; a negative number comes back as its unsigned 32-bit pattern.
uint32_t private_profile_int(std::string_view section, std::string_view key, int32_t def,
                             std::string_view windows_path);

// The same lookup in a profile text already read.
uint32_t profile_int(std::string_view text, std::string_view section, std::string_view key, int32_t def);

}  // namespace nimbo::platform
