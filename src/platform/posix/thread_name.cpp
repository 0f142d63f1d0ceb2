/*
 * Names the current thread. Names longer than 15 characters are cut to fit pthread's 16-byte
 * limit, and a null name is ignored.
 */
#include "platform/thread_name.h"

#include <pthread.h>

#include <cstring>

namespace nimbo::platform {

void set_current_thread_name(const char *name) noexcept {
    if (!name) return;
    char buf[16];
    std::strncpy(buf, name, sizeof(buf) - 1);
    buf[sizeof(buf) - 1] = '\0';
    pthread_setname_np(pthread_self(), buf);
}

}  // namespace nimbo::platform
