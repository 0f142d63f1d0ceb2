// Stdio streams on files named by a filesystem path (whose native form is UTF-16 on Windows,
// where fopen would take the path in the ANSI code page), and pushing their bytes to the disk
// (FlushFileBuffers on Windows). Called by whoever owns the stream.
#pragma once
#include <cstdio>
#include <filesystem>

namespace nimbo::platform {

// Opens `path` for appending in binary mode (fopen / _wfopen "ab"); null on failure.
std::FILE *open_for_append(const std::filesystem::path &path) noexcept;

bool flush_to_disk(std::FILE *f) noexcept;

}  // namespace nimbo::platform
