// vt_battle_state_client against a block written in this process (the helper's writer is
// played by block_writer), with a controllable tick clock.
#include "link/vt_battle_state_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "link_test_util.h"
#include "platform/shared_memory.h"

namespace p = nimbo::platform;
using link_test::log_capture;
using off = vt_battle_state_client::offset;

namespace {

// The helper's side of the block.
class block_writer {
public:
    // Any block left under this name is removed first, so every test starts from a fresh 52-byte
    // block. If create or map fails, view_ stays null and ok() reports false, which each test
    // asserts before writing.
    explicit block_writer(uint32_t name_game) : name_(vt_battle_state_client::BlockName(name_game)) {
        p::shm_remove(name_);
        if (p::shm_create(name_, 52, h_) == 0) {
            void *v = nullptr;
            if (p::shm_map(h_, 0, 52, p::shm_access::read_write, v) == 0) view_ = static_cast<uint8_t *>(v);
        }
    }
    // Teardown runs in reverse order of setup and ends by removing the name, so later constructors
    // and clients cannot find this block.
    ~block_writer() {
        p::shm_unmap(view_, 52);
        p::shm_close(h_);
        p::shm_remove(name_);
    }
    bool ok() const { return view_ != nullptr; }
    // One consistent update under the sequence lock.
    void update(uint32_t game, uint32_t in_battle, uint32_t flags = 1, uint32_t version = 2, uint32_t size = 52,
                uint32_t active_combat = 0) {
        // Clearing bit 0 gives the last even value, and storing s+1 marks a write in progress.
        // Example: seq 4 becomes 5 during the field stores, ends at 6, and battle_seq is 2. After
        // hold_odd left 7, s is 6, so the update still ends at 8.
        const uint32_t s = seq().load(std::memory_order_relaxed) & ~1u;
        seq().store(s + 1, std::memory_order_relaxed);  // the release stores below keep it first
        put(off::size, size);
        put(off::version, version);
        put(off::flags, flags);
        put(off::game_id, game);
        put(off::in_battle, in_battle);
        put(off::active_combat, active_combat);
        // battle_seq is the number of completed updates, s/2, so each update leaves a distinct
        // value.
        put(off::battle_seq, s / 2);
        // The release store of the even value comes after every field store, so a reader that sees
        // this value has all fields of this update.
        seq().store(s + 2, std::memory_order_release);
    }
    // Bit 0 is set without a following even store, which leaves the block looking like an update
    // that never finishes.
    void hold_odd() { seq().store(seq().load() | 1u, std::memory_order_release); }
    uint32_t seq_value() { return seq().load(); }

private:
    // The seq field inside the mapped block is viewed as an atomic in place. This is only
    // meaningful while view_ is non-null.
    std::atomic_ref<uint32_t> seq() { return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t *>(view_ + off::seq)); }
    // Each field is a 32-bit value stored with release order at a byte offset from the client's
    // layout.
    void put(size_t o, uint32_t v) {
        std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t *>(view_ + o)).store(v, std::memory_order_release);
    }
    std::u16string name_;
    p::shm_handle h_ = p::kNoShm;
    uint8_t *view_ = nullptr;
};

// The expected name is kept as a narrow string so it can be concatenated into expected log lines.
constexpr const char *kName1002 = "Local\\VTHelper_BattleState_1002";

// The id is formatted unsigned, so the maximum uint32 prints as 4294967295.
TEST(BattleState, BlockNameIsTheUnsignedDecimalGameId) {
    EXPECT_EQ(vt_battle_state_client::BlockName(1002), u"Local\\VTHelper_BattleState_1002");
    EXPECT_EQ(vt_battle_state_client::BlockName(4294967295u), u"Local\\VTHelper_BattleState_4294967295");
}

// A valid block for id 0 exists here, yet Init(0) leaves the client inert. Polls 6000 ms apart
// stay 0, and neither an attach line nor a no-provider line appears.
TEST(BattleState, GameIdZeroDisablesDetectionWithoutTouchingAnyBlock) {
    block_writer w(0);
    ASSERT_TRUE(w.ok());
    w.update(0, 1);
    log_capture logs;
    link_test::fake_clock clock;
    vt_battle_state_client c(clock.fn());
    c.Init(0);
    EXPECT_EQ(logs.count("[ingame][battle_state] init with game_id=0, battle detection disabled"), 1u);
    for (int i = 0; i < 3; ++i) {
        clock.now += 6000;
        EXPECT_EQ(c.Poll(), 0);
    }
    EXPECT_FALSE(c.attached());
    EXPECT_EQ(logs.count("attached"), 0u);
    EXPECT_EQ(logs.count("no provider"), 0u);
}

// The first Poll after Init tries to attach at once. The next try comes only once 5000 ms have
// passed since that attempt. At +4999 nothing happens, and at +5000 the client attaches and
// returns 2 for in_battle=1 in the same call. The "no provider" line is still logged only once.
TEST(BattleState, MissingBlockIsLoggedOnceAndRetriedEveryFiveSeconds) {
    log_capture logs;
    link_test::fake_clock clock;
    vt_battle_state_client c(clock.fn());
    c.Init(1002);
    EXPECT_EQ(logs.count(std::string("[ingame][battle_state] init, game_id=1002, shm=") + kName1002), 1u);
    EXPECT_EQ(c.Poll(), 0);
    EXPECT_EQ(logs.count(std::string("[ingame][battle_state] no provider at ") + kName1002 + ", voice stays enabled"), 1u);
    block_writer w(1002);
    ASSERT_TRUE(w.ok());
    w.update(1002, 1);
    clock.now += 4999;
    EXPECT_EQ(c.Poll(), 0) << "no attempt within 5000 ms of the last";
    EXPECT_FALSE(c.attached());
    clock.now += 1;
    EXPECT_EQ(c.Poll(), 2) << "attaches and reads in the same poll";
    EXPECT_EQ(logs.count(std::string("[ingame][battle_state] attached to ") + kName1002), 1u);
    EXPECT_EQ(logs.count("no provider"), 1u);
}

// Each row gets a fresh block, client and log capture. Four updates 1000 ms apart keep the writer
// fresh, so staleness never plays a part. Flags 0x3 still has bit 0 set, and in_battle 7 counts as
// in battle (answer 2).
TEST(BattleState, BlockContentsDecideTheAnswerAndMismatchesLogOncePerAttach) {
    struct row {
        const char *name;
        uint32_t game, in_battle, flags, version, size;
        int answer;
        std::string log;
    } rows[] = {
        {"not in battle", 1002, 0, 1, 2, 52, 1, "in_battle=0"},
        {"in battle", 1002, 1, 1, 2, 52, 2, "in_battle=1"},
        {"other flag bits do not matter", 1002, 7, 0x3, 2, 52, 2, "flags=3"},
        {"version 3", 1002, 1, 1, 3, 52, 0,
         "[ingame][battle_state] layout mismatch, provider size=52 ver=3, consumer size=52 ver=2"},
        {"size 48", 1002, 1, 1, 2, 48, 0,
         "[ingame][battle_state] layout mismatch, provider size=48 ver=2, consumer size=52 ver=2"},
        {"other game", 1001, 1, 1, 2, 52, 0,
         std::string("[ingame][battle_state] game_id mismatch at ") + kName1002 + ", provider=1001 expected=1002"},
        {"not ready", 1002, 1, 0, 2, 52, 0, "[ingame][battle_state] provider not ready, voice stays enabled"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        block_writer w(1002);
        ASSERT_TRUE(w.ok());
        log_capture logs;
        link_test::fake_clock clock;
        vt_battle_state_client c(clock.fn());
        c.Init(1002);
        for (int i = 0; i < 4; ++i) {
            w.update(r.game, r.in_battle, r.flags, r.version, r.size);
            clock.now += 1000;
            EXPECT_EQ(c.Poll(), r.answer);
        }
        EXPECT_TRUE(c.attached()) << "mismatches do not detach";
        EXPECT_EQ(logs.count(r.log), 1u) << "logged exactly once";
    }
}

// The answers change at the first poll, at index 3 and at index 5, so three state lines are
// expected. Only the one for in_battle=1 carries active_combat=0.
TEST(BattleState, AnswerChangesLogOneStateLineEach) {
    block_writer w(1002);
    ASSERT_TRUE(w.ok());
    log_capture logs;
    link_test::fake_clock clock;
    vt_battle_state_client c(clock.fn());
    c.Init(1002);
    const int expected[] = {1, 1, 1, 2, 2, 1};
    const uint32_t in_battle[] = {0, 0, 0, 1, 1, 0};
    for (int i = 0; i < 6; ++i) {
        w.update(1002, in_battle[i]);
        clock.now += 1000;
        EXPECT_EQ(c.Poll(), expected[i]) << i;
    }
    EXPECT_EQ(logs.count("[ingame][battle_state] " + std::string(kName1002) + " in_battle="), 3u);
    EXPECT_EQ(logs.count(" in_battle=1 active_combat=0"), 1u);
}

// Polls 0 and 1 log "not ready" once. The ready poll at index 2 answers 1 and re-arms the line, so
// polls 3 and 4 log it a second time, giving two.
TEST(BattleState, ReadyBitReArmsTheNotReadyLog) {
    block_writer w(1002);
    ASSERT_TRUE(w.ok());
    log_capture logs;
    link_test::fake_clock clock;
    vt_battle_state_client c(clock.fn());
    c.Init(1002);
    const uint32_t flags[] = {0, 0, 1, 0, 0};
    const int answers[] = {0, 0, 1, 0, 0};
    for (int i = 0; i < 5; ++i) {
        w.update(1002, 0, flags[i]);
        clock.now += 1000;
        EXPECT_EQ(c.Poll(), answers[i]) << i;
    }
    EXPECT_EQ(logs.count("provider not ready"), 2u);
}

// After one good read at t0 the sequence is held odd. Polls up to +5000 answer 0 but stay
// attached, and at +5001 the client detaches. The logged seq, seq_value()-1, is the even value
// left by the last complete update.
TEST(BattleState, OddSequenceAnswersZeroAndDetachesAfterFiveSeconds) {
    block_writer w(1002);
    ASSERT_TRUE(w.ok());
    log_capture logs;
    link_test::fake_clock clock;
    vt_battle_state_client c(clock.fn());
    c.Init(1002);
    w.update(1002, 1);
    EXPECT_EQ(c.Poll(), 2);
    // Staleness is measured from this time of the last successful read.
    const uint32_t t0 = clock.now.load();
    w.hold_odd();  // a writer stuck in the middle of an update
    for (uint32_t dt : {1000u, 3000u, 5000u}) {
        clock.now = t0 + dt;
        EXPECT_EQ(c.Poll(), 0) << dt;
        EXPECT_TRUE(c.attached()) << dt;
    }
    clock.now = t0 + 5001;
    EXPECT_EQ(c.Poll(), 0);
    EXPECT_FALSE(c.attached());
    EXPECT_EQ(logs.count(std::string("[ingame][battle_state] ") + kName1002 + " stale for 5001ms (seq=" +
                         std::to_string(w.seq_value() - 1) + "), detach, voice stays enabled"),
              1u);
}

// The same seq at +5000 still answers 2, but at +5001 it answers 0 even with in_battle set. The
// last attach attempt was the first poll at t0, so after a new update the poll at +5002 reattaches
// at once.
TEST(BattleState, WriterThatStopsIsDetachedAndAReturningWriterIsPickedUpAtOnce) {
    block_writer w(1002);
    ASSERT_TRUE(w.ok());
    log_capture logs;
    link_test::fake_clock clock;
    vt_battle_state_client c(clock.fn());
    c.Init(1002);
    w.update(1002, 1);
    const uint32_t t0 = clock.now.load();
    EXPECT_EQ(c.Poll(), 2);
    clock.now = t0 + 5000;
    EXPECT_EQ(c.Poll(), 2) << "5000 ms without a change is not yet stale";
    clock.now = t0 + 5001;
    EXPECT_EQ(c.Poll(), 0) << "in_battle is still set, but the writer stopped";
    EXPECT_FALSE(c.attached());
    EXPECT_EQ(logs.count("stale for 5001ms"), 1u);
    // 5000 ms since the last attach attempt have passed: the next poll attaches again.
    w.update(1002, 1);
    clock.now = t0 + 5002;
    EXPECT_EQ(c.Poll(), 2);
    EXPECT_EQ(logs.count("attached to"), 2u);
    // A detach followed by Init with another game works from scratch.
    c.Detach();
    EXPECT_FALSE(c.attached());
    c.Init(1003);
    EXPECT_EQ(c.shm_name(), u"Local\\VTHelper_BattleState_1003");
    EXPECT_EQ(c.Poll(), 0);
}

// A 16-byte section under the same name opens, but mapping the 52-byte layout fails. The poll at 0
// attempts and logs. The poll at +1000 falls inside the 5000 ms gap and does nothing. The poll at
// +6000 attempts and logs again.
TEST(BattleState, BlockShorterThanItsLayoutIsAMappingFailureLoggedOnEveryAttempt) {
    const std::u16string name = vt_battle_state_client::BlockName(1002);
    p::shm_remove(name);
    p::shm_handle h = p::kNoShm;
    ASSERT_EQ(p::shm_create(name, 16, h), 0u);  // a writer with a shorter block
    log_capture logs;
    link_test::fake_clock clock;
    vt_battle_state_client c(clock.fn());
    c.Init(1002);
    EXPECT_EQ(c.Poll(), 0);
    clock.now += 1000;
    EXPECT_EQ(c.Poll(), 0);
    clock.now += 5000;
    EXPECT_EQ(c.Poll(), 0);
    EXPECT_FALSE(c.attached());
    EXPECT_EQ(logs.count(std::string("[ingame][battle_state] MapViewOfFile ") + kName1002 + " failed, err="), 2u)
        << "every attempt, at most one per 5000 ms";
    p::shm_close(h);
    p::shm_remove(name);
}

// The writer thread alternates complete updates in which in_battle and active_combat are both i&1.
TEST(BattleState, ConcurrentWriterNeverYieldsATornState) {
    block_writer w(1002);
    ASSERT_TRUE(w.ok());
    w.update(1002, 0, 1, 2, 52, 0);
    log_capture logs;
    link_test::fake_clock clock;
    vt_battle_state_client c(clock.fn());
    c.Init(1002);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (uint32_t i = 0; !stop.load(); ++i) {
            w.update(1002, i & 1u, 1, 2, 52, i & 1u);
            std::this_thread::yield();
        }
    });
    // Poll while the writer runs, until enough reads got through (a read may lose all three
    // attempts to the writer; those answer 0).
    int decided = 0;
    // The loop runs at least 20000 polls and until 200 decided answers, whichever comes later,
    // unless 20 s of wall time pass first.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int i = 0; (i < 20000 || decided < 200) && std::chrono::steady_clock::now() < deadline; ++i) {
        const int a = c.Poll();
        // The fake clock is never advanced here, so no answer comes from the staleness rule.
        ASSERT_TRUE(a == 0 || a == 1 || a == 2);
        decided += a != 0;
    }
    stop = true;
    writer.join();
    // Every logged state was one the writer wrote as a whole: in_battle equals active_combat.
    for (const auto &l : logs.lines()) {
        if (l.find(" in_battle=0 ") != std::string::npos) {
            EXPECT_NE(l.find("active_combat=0 "), std::string::npos) << l;
        }
        if (l.find(" in_battle=1 ") != std::string::npos) {
            EXPECT_NE(l.find("active_combat=1 "), std::string::npos) << l;
        }
    }
    EXPECT_GT(decided, 0);
}

}  // namespace
