// Run-time libraries (LoadLibraryExW / GetProcAddress / FreeLibrary / SetDllDirectoryW). Any
// thread; the search directory is process-wide. Results are Windows error codes.
//
// Library file names stay as on Windows ("vox_rtc.dll"); on posix they are ELF shared objects
// with that name. A bare name (no separator) is looked up in the search directory first, then by
// the system loader. Paths may use "\" or "/".
#pragma once
#include <cstdint>
#include <functional>
#include <string>

namespace nimbo::platform {

using library_handle = void *;  // nullptr = none

constexpr uint32_t kErrBadExeFormat = 193;               // ERROR_BAD_EXE_FORMAT
constexpr uint32_t kExceptionCppThrow = 0xE06D7363u;     // the code a C++ throw raises on Windows

// 0 and a handle, else the error (126 when the file is missing, 193 when it is not a library).
// `altered_search_path`: dependencies are searched from the library's own folder
// (LOAD_WITH_ALTERED_SEARCH_PATH); on posix the library's own RUNPATH ($ORIGIN) does that.
uint32_t load_library(const std::u16string &path, bool altered_search_path, library_handle &out);
// 0 and the address, else 127.
uint32_t find_symbol(library_handle lib, const char *name, void *&out);
void free_library(library_handle lib);

// SetDllDirectoryW: 0, or 87 for an empty directory. It stays set.
uint32_t set_library_search_dir(const std::u16string &dir);
std::u16string library_search_dir();

// true when a regular file exists at `path`.
bool file_exists(const std::u16string &path);

// Runs `fn` under a structured-exception guard: 0 when it returned, else the exception code
// (on posix a C++ exception that escapes `fn` stands in for a structured exception).
uint32_t guarded_call(const std::function<void()> &fn) noexcept;

}  // namespace nimbo::platform
