// Named shared memory (file mappings on Windows). Any thread; a handle is used by one owner.
//
// Names keep their Windows form ("Local\Name", "Global\Name" or a bare name, which means the
// session's namespace like "Local\"). Every name lives inside the session namespace of
// session_tag.h except "Global\" ones. Results are Windows error codes (error_codes.h).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace nimbo::platform {

using shm_handle = intptr_t;  // 0 = none
constexpr shm_handle kNoShm = 0;

enum class shm_access { read, read_write };

// OpenFileMappingW: an existing mapping, not inherited. 0 or 2 when it does not exist.
uint32_t shm_open_existing(const std::u16string &name, shm_access access, shm_handle &out);
// CreateFileMappingW on the page file: creates the mapping or opens the existing one (then the
// result is still 0; `existed` tells). A new mapping of `size` bytes reads as zeros.
uint32_t shm_create(const std::u16string &name, size_t size, shm_handle &out, bool *existed = nullptr);
// MapViewOfFile: `offset` must be a multiple of shm_allocation_granularity(); `length` > 0.
uint32_t shm_map(shm_handle h, uint64_t offset, size_t length, shm_access access, void *&out);
// UnmapViewOfFile of a view returned by shm_map with its length.
void shm_unmap(void *view, size_t length);
void shm_close(shm_handle h);
// Removes the name so that later opens fail (what the last CloseHandle does on Windows, where
// this call has nothing left to do). Existing views stay valid. Used by the writer of a block
// when it shuts down.
void shm_remove(const std::u16string &name);
// Granularity of view offsets (dwAllocationGranularity).
size_t shm_allocation_granularity();

}  // namespace nimbo::platform
