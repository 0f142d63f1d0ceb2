/*
 * Polls another process's per-game battle-state block and turns each consistent copy into one of
 * three answers. Init sets the expected game and the block name and clears all state; Poll
 * attaches through Attach, which the injected clock rate-limits. Poll then copies the fields with
 * ReadConsistent under the sequence counter and checks, in order, staleness, layout, game id and
 * the ready flag. Each failed check answers undecided and is logged once until the next attach or
 * Init. Without a name from Init, Poll never attaches.
 */
#include "link/vt_battle_state_client.h"

#include <atomic>

#include "base/log.h"
#include "platform/clock.h"
#include "platform/text.h"

namespace platform = nimbo::platform;

namespace {

// The writer lives in another process; loads go through atomic_ref so that the compiler
// neither tears nor caches them. The field loads are acquire loads so that the second read of
// the counter cannot move before them (the writer stores the fields with release after making
// the counter odd): a copy taken between two equal even counters is one the writer finished.
uint32_t LoadField(const uint8_t *view, size_t off, std::memory_order order) {
    // atomic_ref needs a non-const object, so the const is cast away, but only a load follows.
    // Every offset is a multiple of 4, so an aligned view keeps each field aligned.
    auto *p = const_cast<uint32_t *>(reinterpret_cast<const uint32_t *>(view + off));
    return std::atomic_ref<uint32_t>(*p).load(order);
}

}  // namespace

vt_battle_state_client::vt_battle_state_client(std::function<uint32_t()> clock) : clock_(std::move(clock)) {
    // The tick is cut to 32 bits, and all elapsed times are unsigned differences, so they stay
    // right across the wrap.
    if (!clock_) clock_ = [] { return static_cast<uint32_t>(platform::tick_count_ms()); };
}

std::u16string vt_battle_state_client::BlockName(uint32_t game_id) {
    // For example, game id 42 gives u"Local\\VTHelper_BattleState_42".
    return u"Local\\VTHelper_BattleState_" + platform::utf8_to_utf16(std::to_string(game_id));
}

void vt_battle_state_client::Init(uint64_t game_id) {
    // Detaching first means a repeated Init never keeps the previous game's view.
    Detach();
    // The upper 32 bits are dropped, so a game id above 2^32 is compared only by its low half.
    expected_game_id_ = static_cast<uint32_t>(game_id);
    attempted_ = false;
    last_attempt_ms_ = 0;
    last_logged_answer_ = 0;
    logged_no_provider_ = logged_layout_ = logged_game_ = logged_not_ready_ = logged_stale_ = false;
    if (expected_game_id_ != 0) {
        name_ = BlockName(expected_game_id_);
        name_utf8_ = platform::utf16_to_utf8(name_);
        NLOG_INFO("[ingame][battle_state] init, game_id={}, shm={}", expected_game_id_, name_utf8_);
    } else {
        name_.clear();
        name_utf8_.clear();
        NLOG_ERROR("[ingame][battle_state] init with game_id=0, battle detection disabled");
    }
}

void vt_battle_state_client::Detach() {
    if (view_) platform::shm_unmap(const_cast<uint8_t *>(view_), kBlockSize);
    view_ = nullptr;
    if (handle_ != platform::kNoShm) platform::shm_close(handle_);
    handle_ = platform::kNoShm;
    seq_seen_ = false;
}

bool vt_battle_state_client::Attach(uint32_t now) {
    // The unsigned difference survives the wrap. A last attempt at 4294965296 and now=3000 give
    // 5000, which is not below 5000, so the attempt proceeds.
    if (attempted_ && now - last_attempt_ms_ < kAttachIntervalMs) return false;
    attempted_ = true;
    last_attempt_ms_ = now;
    platform::shm_handle h = platform::kNoShm;
    // A failed open means no provider yet; this is logged only once until an attach succeeds.
    if (platform::shm_open_existing(name_, platform::shm_access::read, h) != 0) {
        if (!logged_no_provider_) {
            logged_no_provider_ = true;
            NLOG_INFO("[ingame][battle_state] no provider at {}, voice stays enabled", name_utf8_);
        }
        return false;
    }
    void *view = nullptr;
    const uint32_t err = platform::shm_map(h, 0, kBlockSize, platform::shm_access::read, view);
    if (err != 0 || !view) {
        NLOG_WARN("[ingame][battle_state] MapViewOfFile {} failed, err={}", name_utf8_, err);
        platform::shm_close(h);
        return false;
    }
    handle_ = h;
    view_ = static_cast<const uint8_t *>(view);
    seq_seen_ = false;
    last_seq_ = 0;
    // Starting the change clock at attach gives a fresh provider kStaleMs to publish before it
    // counts as stale.
    last_change_ms_ = now;
    logged_no_provider_ = logged_layout_ = logged_game_ = logged_not_ready_ = logged_stale_ = false;
    NLOG_INFO("[ingame][battle_state] attached to {}", name_utf8_);
    return true;
}

bool vt_battle_state_client::ReadConsistent(snapshot &s) const {
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
        const uint32_t seq = LoadField(view_, offset::seq, std::memory_order_acquire);
        // An odd counter means the writer is mid-update. A busy writer makes the read fail after
        // kReadAttempts tries instead of blocking.
        if (seq & 1u) continue;
        s.size = LoadField(view_, offset::size, std::memory_order_acquire);
        s.version = LoadField(view_, offset::version, std::memory_order_acquire);
        s.flags = LoadField(view_, offset::flags, std::memory_order_acquire);
        s.game_id = LoadField(view_, offset::game_id, std::memory_order_acquire);
        s.in_battle = LoadField(view_, offset::in_battle, std::memory_order_acquire);
        s.active_combat = LoadField(view_, offset::active_combat, std::memory_order_acquire);
        s.battle_seq = LoadField(view_, offset::battle_seq, std::memory_order_acquire);
        s.native = LoadField(view_, offset::native, std::memory_order_acquire);
        // An unchanged counter proves no write overlapped the copy.
        if (LoadField(view_, offset::seq, std::memory_order_relaxed) == seq) {
            s.seq = seq;
            return true;
        }
    }
    return false;
}

int vt_battle_state_client::Poll() {
    if (name_.empty()) return kUndecided;
    if (!view_ && !Attach(clock_())) return kUndecided;

    snapshot s{};
    const bool ok = ReadConsistent(s);
    const uint32_t now = clock_();
    // The first copy after an attach always counts as a change, even when its counter equals the
    // old last_seq_.
    if (ok && (!seq_seen_ || s.seq != last_seq_)) {
        last_seq_ = s.seq;
        seq_seen_ = true;
        last_change_ms_ = now;
    }
    // Failed reads do not refresh last_change_ms_, so a writer stuck on an odd counter is also
    // detached. For example, a last change at 1000 and now=6001 give age 5001 > 5000.
    const uint32_t age = now - last_change_ms_;
    if (age > kStaleMs) {
        if (!logged_stale_) {
            logged_stale_ = true;
            NLOG_WARN("[ingame][battle_state] {} stale for {}ms (seq={}), detach, voice stays enabled", name_utf8_, age,
                      last_seq_);
        }
        Detach();
        return kUndecided;
    }
    if (!ok) return kUndecided;
    if (s.size != kBlockSize || s.version != kVersion) {
        if (!logged_layout_) {
            logged_layout_ = true;
            NLOG_WARN("[ingame][battle_state] layout mismatch, provider size={} ver={}, consumer size={} ver={}", s.size,
                      s.version, kBlockSize, kVersion);
        }
        return kUndecided;
    }
    if (s.game_id != expected_game_id_) {
        if (!logged_game_) {
            logged_game_ = true;
            NLOG_WARN("[ingame][battle_state] game_id mismatch at {}, provider={} expected={}", name_utf8_, s.game_id,
                      expected_game_id_);
        }
        return kUndecided;
    }
    // Bit 0 of flags is the provider's ready bit.
    if (!(s.flags & 1u)) {
        if (!logged_not_ready_) {
            logged_not_ready_ = true;
            NLOG_INFO("[ingame][battle_state] provider not ready, voice stays enabled");
        }
        return kUndecided;
    }
    // Clearing this flag lets a later not-ready period be logged again.
    logged_not_ready_ = false;
    const int answer = s.in_battle != 0 ? kInBattle : kNotInBattle;
    // last_logged_answer_ starts at 0, which is never a decided answer, so the first decision is
    // always logged.
    if (answer != last_logged_answer_) {
        last_logged_answer_ = answer;
        NLOG_INFO("[ingame][battle_state] {} in_battle={} active_combat={} battle_seq={} native={} flags={}", name_utf8_,
                  s.in_battle, s.active_combat, s.battle_seq, s.native, s.flags);
    }
    return answer;
}
