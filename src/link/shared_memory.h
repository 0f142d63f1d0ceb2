// SharedMemory — named file-mapping wrapper. Main thread (the orchestrator and the readers it
// calls). Also the layout of the helper's shared information block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class SharedMemory {
public:
    ~SharedMemory() { Close(); }
    // 0 on success, else a system error code (183 when this wrapper already holds a mapping).
    uint32_t Open(const std::u16string &name, bool open_existing, size_t size);
    bool IsOpen() const { return handle_ != 0; }
    void *Map(size_t offset, size_t length);
    void Close();

private:
    std::u16string name_;
    uintptr_t handle_ = 0;
    size_t size_ = 0;
};

namespace nimbo::link {

constexpr const char16_t *kSharedInfoName = u"FB{4F7F2D43-3D48-2C7F-D4C8-0B3F45B9E415}";
constexpr size_t kSharedInfoMapSize = 2048;
constexpr size_t kSharedInfoUsed = 747;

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

}  // namespace nimbo::link
