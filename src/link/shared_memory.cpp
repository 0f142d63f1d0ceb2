/*
 * Wraps one named shared-memory object: Open creates or opens it, Map hands out views at any
 * offset by aligning down to granularity_, and Close unmaps every view before closing the handle.
 * The nimbo::link helpers copy fields out of a mapped shared_info block at the offsets in
 * shared_info_offset, bounding each string to its field's length.
 */
#include "link/shared_memory.h"

#include <cstring>

#include "platform/error_codes.h"

namespace platform = nimbo::platform;

// Fails while already open. On failure size_ is reset but name_ keeps the requested name, and a
// zero error that yields no handle still fails, as kErrInvalidHandle.
uint32_t SharedMemory::Open(const std::u16string &name, bool open_existing, size_t size) {
    if (IsOpen()) return platform::kErrAlreadyExists;
    name_ = name;
    size_ = size;
    platform::shm_handle h = platform::kNoShm;
    const uint32_t err = open_existing ? platform::shm_open_existing(name, platform::shm_access::read_write, h)
                                       : platform::shm_create(name, size, h);
    if (err != 0 || h == platform::kNoShm) {
        size_ = 0;
        return err != 0 ? err : platform::kErrInvalidHandle;
    }
    handle_ = h;
    return 0;
}

// A view must start at a multiple of granularity_, so the offset is rounded down and the length
// grows by the remainder. With a granularity of 65536, offset 70000 maps from 65536 with 4464
// extra bytes, and the caller gets base + 4464.
void *SharedMemory::Map(size_t offset, size_t length) {
    if (!IsOpen() || length == 0) return nullptr;
    const size_t rem = offset % granularity_;
    const size_t base_off = offset - rem;
    void *base = nullptr;
    if (platform::shm_map(handle_, base_off, length + rem, platform::shm_access::read_write, base) != 0 || !base)
        return nullptr;
    void *user = static_cast<uint8_t *>(base) + rem;
    views_.push_back({base, length + rem, user});
    return user;
}

// Each view is unmapped with its recorded base and padded length, not the pointer the caller
// received.
void SharedMemory::Close() {
    for (const auto &v : views_) platform::shm_unmap(v.base, v.length);
    views_.clear();
    if (IsOpen()) platform::shm_close(handle_);
    handle_ = platform::kNoShm;
    size_ = 0;
}

namespace nimbo::link {
namespace {

template <typename T>
T ReadAt(const uint8_t *base, size_t offset) {
    T v;
    std::memcpy(&v, base + offset, sizeof(T));
    return v;
}

}  // namespace

// Stops at the first NUL or after `max` bytes; with `max` 0 it reads nothing.
std::string BoundedText(const void *p, size_t max) {
    const auto *b = static_cast<const char *>(p);
    size_t n = 0;
    while (n < max && b[n] != 0) ++n;
    return std::string(b, n);
}

// The block is copied once with a single memcpy, and every field is then read from that local copy
// rather than from live memory.
shared_info CopySharedInfo(const void *block) {
    namespace o = shared_info_offset;
    uint8_t rec[kSharedInfoUsed];
    std::memcpy(rec, block, sizeof(rec));
    shared_info s;
    s.vantor_id = ReadAt<uint64_t>(rec, o::vantor_id);
    s.zone_id = ReadAt<uint32_t>(rec, o::zone_id);
    s.account_id = BoundedText(rec + o::account_id, o::account_id_len);
    s.account_type = ReadAt<int32_t>(rec, o::account_type);
    s.game_id = ReadAt<uint64_t>(rec, o::game_id);
    s.game_process_id = ReadAt<uint32_t>(rec, o::game_process_id);
    s.ai_helper_new = rec[o::ai_helper_new];
    s.beginner_tips_new = rec[o::beginner_tips_new];
    s.pure_mode = rec[o::pure_mode];
    // The install path goes through a 513-byte zeroed buffer: 512 bytes without NUL still end.
    char path[o::vantor_path_len + 1] = {};
    std::memcpy(path, rec + o::vantor_path, o::vantor_path_len);
    s.vantor_path = path;
    s.game_name = BoundedText(rec + o::game_name, o::game_name_len);
    return s;
}

// Reads the id straight from live memory, without copying the whole record.
uint64_t ReadLiveGameId(const void *block) {
    return ReadAt<uint64_t>(static_cast<const uint8_t *>(block), shared_info_offset::game_id);
}

std::string ReadLiveGameName(const void *block) {
    char name[shared_info_offset::game_name_len];
    std::memcpy(name, static_cast<const uint8_t *>(block) + shared_info_offset::game_name, sizeof(name));
    return BoundedText(name, sizeof(name));
}

// Opens and maps the block only for this read and returns an empty string if either step fails.
std::string ReadVantorPathFresh() {
    SharedMemory shm;
    if (shm.Open(kSharedInfoName, true, kSharedInfoMapSize) != 0) return {};
    const void *view = shm.Map(0, kSharedInfoMapSize);
    if (!view) return {};
    char path[shared_info_offset::vantor_path_len + 1] = {};
    std::memcpy(path, static_cast<const uint8_t *>(view) + shared_info_offset::vantor_path,
                shared_info_offset::vantor_path_len);
    return path;
}

}  // namespace nimbo::link
