// The full path of another process's main module (K32GetModuleFileNameExW on a process opened for
// query and memory read; /proc/<pid>/exe on posix). Any thread.
#pragma once
#include <cstdint>
#include <string>

namespace nimbo::platform {

// UTF-8 path of the process's executable image; empty when the process cannot be opened or its
// image cannot be read (gone, or not ours to read).
std::string process_image_path(uint32_t pid);

}  // namespace nimbo::platform
