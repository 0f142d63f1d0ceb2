#include "link/shared_memory.h"

#include "platform/error_codes.h"

// Named mappings arrive with the platform shared-memory facility; until then no mapping exists.
uint32_t SharedMemory::Open(const std::u16string &name, bool, size_t) {
    if (handle_ != 0) return nimbo::platform::kErrAlreadyExists;
    name_ = name;
    size_ = 0;
    return nimbo::platform::kErrFileNotFound;
}

void *SharedMemory::Map(size_t, size_t) { return nullptr; }

void SharedMemory::Close() {
    handle_ = 0;
    size_ = 0;
}
