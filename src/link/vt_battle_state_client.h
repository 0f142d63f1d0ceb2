// vt_battle_state_client — reads the helper's battle-state block. Main thread.
#pragma once

#include <cstdint>

class vt_battle_state_client {
public:
    // 0 unknown, 1 not in battle, 2 in battle (blocking).
    int Status(uint64_t game_id);
    void Stop();
};
