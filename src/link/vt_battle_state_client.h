// vt_battle_state_client — read-only consumer of the helper's per-game battle-state block
// "Local\VTHelper_BattleState_<game id>" (52 bytes, sequence-locked). Answers 0 undecided,
// 1 not in battle, 2 in battle; whenever it cannot be sure the answer is 0 (voice stays on).
//
// Threads: everything on the main thread. The block is written by another process; the
// sequence counter alone makes the copy consistent, the consumer never writes to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/shared_memory.h"

class vt_battle_state_client {
public:
    static constexpr uint32_t kBlockSize = 52;
    static constexpr uint32_t kVersion = 2;
    static constexpr uint32_t kAttachIntervalMs = 5000;
    static constexpr uint32_t kStaleMs = 5000;
    static constexpr int kReadAttempts = 3;

    enum answer : int { kUndecided = 0, kNotInBattle = 1, kInBattle = 2 };

    // Field offsets of the block.
    struct offset {
        static constexpr size_t size = 0, version = 4, seq = 8, flags = 12, game_id = 16, in_battle = 20,
                                active_combat = 24, battle_seq = 28, native = 32;
    };

    // `clock`: the 32-bit system tick count in ms (GetTickCount); tests pass their own.
    explicit vt_battle_state_client(std::function<uint32_t()> clock = {});
    ~vt_battle_state_client() { Detach(); }
    vt_battle_state_client(const vt_battle_state_client &) = delete;
    vt_battle_state_client &operator=(const vt_battle_state_client &) = delete;

    // Expected game (taken as unsigned 32-bit). 0 disables detection: every Poll answers 0.
    void Init(uint64_t game_id);
    // 0, 1 or 2; attaches first when detached (at most one attempt every 5000 ms).
    int Poll();
    // Releases the view and the mapping.
    void Detach();

    bool attached() const { return view_ != nullptr; }
    const std::u16string &shm_name() const { return name_; }

    // The block's name for a game id.
    static std::u16string BlockName(uint32_t game_id);

private:
    struct snapshot {
        uint32_t size, version, seq, flags, game_id, in_battle, active_combat, battle_seq, native;
    };
    bool Attach(uint32_t now);
    bool ReadConsistent(snapshot &out) const;

    std::function<uint32_t()> clock_;
    uint32_t expected_game_id_ = 0;
    std::u16string name_;
    std::string name_utf8_;
    nimbo::platform::shm_handle handle_ = nimbo::platform::kNoShm;
    const uint8_t *view_ = nullptr;

    uint32_t last_attempt_ms_ = 0;
    bool attempted_ = false;
    uint32_t last_seq_ = 0;
    uint32_t last_change_ms_ = 0;
    bool seq_seen_ = false;
    int last_logged_answer_ = 0;

    bool logged_no_provider_ = false;
    bool logged_layout_ = false;
    bool logged_game_ = false;
    bool logged_not_ready_ = false;
    bool logged_stale_ = false;
};
