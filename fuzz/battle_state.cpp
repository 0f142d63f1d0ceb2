// Arbitrary contents of the helper's battle-state block, read by the client through a real
// shared-memory mapping: it must answer 0, 1 or 2 and only decide for a block that says so.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "link/vt_battle_state_client.h"
#include "platform/shared_memory.h"

namespace p = nimbo::platform;

namespace {

struct block {
    uint8_t *view = nullptr;
    const std::u16string name = vt_battle_state_client::BlockName(1002);
    block() {
        const std::string tag = "fuzz-battle-" + std::to_string(::getpid());
        ::setenv("NIMBO_SESSION_TAG", tag.c_str(), 1);
        p::shm_remove(name);
        p::shm_handle h = p::kNoShm;
        void *v = nullptr;
        if (p::shm_create(name, 52, h) == 0 && p::shm_map(h, 0, 52, p::shm_access::read_write, v) == 0)
            view = static_cast<uint8_t *>(v);
    }
    ~block() { p::shm_remove(name); }
};

uint32_t field(const uint8_t *b, size_t off) {
    uint32_t v;
    std::memcpy(&v, b + off, 4);
    return v;
}

}  // namespace

// Input: 52 bytes of block contents per step (a short tail is zero-filled); each step is one
// poll one second after the previous one.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static block shm;
    if (!shm.view) return 0;
    uint32_t now = 100000;
    vt_battle_state_client client([&now] { return now; });
    client.Init(1002);
    for (size_t pos = 0; pos < size || pos == 0; pos += 52) {
        uint8_t b[52] = {};
        if (pos < size) std::memcpy(b, data + pos, std::min<size_t>(52, size - pos));
        std::memcpy(shm.view, b, 52);
        now += 1000;
        const int answer = client.Poll();
        if (answer < 0 || answer > 2) __builtin_trap();
        if (answer != 0) {
            // A decision needs a consistent, matching, ready block.
            if (field(b, 0) != 52 || field(b, 4) != 2 || (field(b, 8) & 1u) || field(b, 16) != 1002 ||
                !(field(b, 12) & 1u))
                __builtin_trap();
            if ((answer == 2) != (field(b, 20) != 0)) __builtin_trap();
        }
        if (pos >= size) break;
    }
    return 0;
}
