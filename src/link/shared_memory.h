// SharedMemory — named file-mapping wrapper, and the layout of the helper's shared information
// block with its readers. Used by one owner thread at a time (the orchestrator's main thread;
// the runtime path lookup maps its own instance on whatever thread asks).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/shared_memory.h"

class SharedMemory {
public:
    SharedMemory() = default;
    ~SharedMemory() { Close(); }
    SharedMemory(const SharedMemory &) = delete;
    SharedMemory &operator=(const SharedMemory &) = delete;

    // 183 when this wrapper already holds a mapping (nothing changes). With open_existing the
    // named mapping is opened for reading and writing; otherwise a mapping of `size` bytes is
    // created (or the existing one opened). 0 on success, else the system's error code.
    uint32_t Open(const std::u16string &name, bool open_existing, size_t size);
    bool IsOpen() const { return handle_ != nimbo::platform::kNoShm; }
    // A read/write view of `length` bytes at `offset` (any offset: the view starts at the offset
    // rounded down to the allocation granularity). nullptr on failure.
    void *Map(size_t offset, size_t length);
    // Unmaps every view and closes the mapping.
    void Close();

    const std::u16string &name() const { return name_; }
    size_t size() const { return size_; }

private:
    struct view {
        void *base;     // aligned base returned by the system
        size_t length;  // mapped length (remainder included)
        void *user;     // pointer handed out
    };
    std::u16string name_;
    nimbo::platform::shm_handle handle_ = nimbo::platform::kNoShm;
    size_t granularity_ = nimbo::platform::shm_allocation_granularity();
    size_t size_ = 0;
    std::vector<view> views_;
};

namespace nimbo::link {

constexpr const char16_t *kSharedInfoName = u"FB{4F7F2D43-3D48-2C7F-D4C8-0B3F45B9E415}";
constexpr size_t kSharedInfoMapSize = 2048;
constexpr size_t kSharedInfoUsed = 747;

// Byte offsets of the shared information record.
namespace shared_info_offset {
constexpr size_t vantor_id = 0;          // uint64
constexpr size_t zone_id = 8;            // uint32
constexpr size_t account_id = 20;        // char[128]
constexpr size_t account_type = 148;     // int32
constexpr size_t game_id = 152;          // uint64
constexpr size_t game_process_id = 160;  // uint32
constexpr size_t ai_helper_new = 168;    // uint8
constexpr size_t beginner_tips_new = 169;
constexpr size_t pure_mode = 170;
constexpr size_t vantor_path = 171;      // char[512]
constexpr size_t game_name = 683;        // char[64]
constexpr size_t account_id_len = 128;
constexpr size_t vantor_path_len = 512;
constexpr size_t game_name_len = 64;
}  // namespace shared_info_offset

// The module's copy of the shared information record.
struct shared_info {
    uint64_t vantor_id = 0;
    uint32_t zone_id = 0;
    std::string account_id;
    int32_t account_type = 0;
    uint64_t game_id = 0;
    uint32_t game_process_id = 0;
    uint8_t ai_helper_new = 0;
    uint8_t beginner_tips_new = 0;
    uint8_t pure_mode = 0;
    std::string vantor_path;
    std::string game_name;
};

// Copies the first 747 bytes of `block` once and decodes them; text fields are bounded by their
// field (a field without NUL is read whole).
shared_info CopySharedInfo(const void *block);
// Single fields read from the live view (the helper may write them at any time).
uint64_t ReadLiveGameId(const void *block);
std::string ReadLiveGameName(const void *block);
// The install path: maps the block afresh; empty when it cannot be opened or mapped.
std::string ReadVantorPathFresh();

// Text of a field that is NUL-terminated inside the field or fills it.
std::string BoundedText(const void *p, size_t max);

}  // namespace nimbo::link
