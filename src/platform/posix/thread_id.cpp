/*
 * Returns the kernel thread id, fetched through gettid once per thread and cached thread-locally.
 */
#include "platform/thread_id.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace nimbo::platform {

uint32_t current_thread_id() noexcept {
    thread_local const uint32_t id = static_cast<uint32_t>(::syscall(SYS_gettid));
    return id;
}

}  // namespace nimbo::platform
