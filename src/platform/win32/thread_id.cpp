/*
 * Reports the calling thread's Win32 thread id as 32 bits.
 */
#include "platform/thread_id.h"

#include <windows.h>

namespace nimbo::platform {

uint32_t current_thread_id() noexcept { return static_cast<uint32_t>(::GetCurrentThreadId()); }

}  // namespace nimbo::platform
