// Pushes a stdio stream's buffered bytes to the OS and the OS's to the disk (FlushFileBuffers on
// Windows). Called by whoever owns the stream.
#pragma once
#include <cstdio>

namespace nimbo::platform {

bool flush_to_disk(std::FILE *f) noexcept;

}  // namespace nimbo::platform
