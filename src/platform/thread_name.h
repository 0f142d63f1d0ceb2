// Names the calling thread for debuggers and process listings (SetThreadDescription on Windows,
// pthread_setname_np on posix, where at most 15 bytes are kept). Best effort; any thread.
#pragma once

namespace nimbo::platform {

void set_current_thread_name(const char *name) noexcept;

}  // namespace nimbo::platform
