// The calling thread's 32-bit id, as GetCurrentThreadId gives it. Any thread; cheap.
#pragma once
#include <cstdint>

namespace nimbo::platform {

uint32_t current_thread_id() noexcept;

}  // namespace nimbo::platform
