// SharedMemory and the shared information record.
#include "link/shared_memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/error_codes.h"

namespace o = nimbo::link::shared_info_offset;
using nimbo::link::CopySharedInfo;

namespace {

// Byte i is (7i + 3) mod 251. Because 251 does not divide 4096, page-sized shifts show up:
// pattern(0) is 3 while pattern(4096) is 61.
uint8_t pattern(size_t i) { return static_cast<uint8_t>((i * 7 + 3) % 251); }

class SharedMemoryTest : public ::testing::Test {
protected:
    const std::u16string name_ = u"Local\\nimbo_test_wrapper";
    // Removing the block before and after each test keeps leftovers of another run from changing
    // what Open sees.
    void SetUp() override { nimbo::platform::shm_remove(name_); }
    void TearDown() override { nimbo::platform::shm_remove(name_); }
};

TEST_F(SharedMemoryTest, OpenExistingOfAMissingBlockFailsAndForgetsTheSize) {
    SharedMemory shm;
    // Opening only an existing block fails with kErrFileNotFound, leaving the wrapper closed with
    // size 0, and Map then yields null.
    EXPECT_EQ(shm.Open(name_, true, 2048), nimbo::platform::kErrFileNotFound);
    EXPECT_FALSE(shm.IsOpen());
    EXPECT_EQ(shm.size(), 0u);
    EXPECT_EQ(shm.Map(0, 16), nullptr);
}

TEST_F(SharedMemoryTest, SecondOpenReturns183AndKeepsTheFirstMapping) {
    SharedMemory writer;
    ASSERT_EQ(writer.Open(name_, false, 3 * 4096), 0u);
    auto *w = static_cast<uint8_t *>(writer.Map(0, 3 * 4096));
    ASSERT_NE(w, nullptr);
    for (size_t i = 0; i < 3 * 4096; ++i) w[i] = pattern(i);

    SharedMemory reader;
    ASSERT_EQ(reader.Open(name_, true, 3 * 4096), 0u);
    // A second Open on an already open wrapper fails with kErrAlreadyExists and keeps the first
    // block's name, size and mapping.
    EXPECT_EQ(reader.Open(u"Local\\nimbo_test_other", false, 64), nimbo::platform::kErrAlreadyExists);
    EXPECT_EQ(reader.name(), name_);
    EXPECT_EQ(reader.size(), 3u * 4096);
    const auto *r = static_cast<const uint8_t *>(reader.Map(0, 64));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(std::memcmp(r, w, 64), 0);
    nimbo::platform::shm_remove(u"Local\\nimbo_test_other");
}

TEST_F(SharedMemoryTest, AnyOffsetYieldsAPointerToExactlyThatOffset) {
    SharedMemory writer;
    ASSERT_EQ(writer.Open(name_, false, 3 * 4096), 0u);
    auto *w = static_cast<uint8_t *>(writer.Map(0, 3 * 4096));
    ASSERT_NE(w, nullptr);
    for (size_t i = 0; i < 3 * 4096; ++i) w[i] = pattern(i);
    // The offsets straddle the 4096-byte page boundary (4095, 4096, 4097) and include unaligned
    // ones in later pages. 8000 + 100 still fits within the 12288 bytes.
    for (size_t offset : {size_t{0}, size_t{1}, size_t{747}, size_t{4095}, size_t{4096}, size_t{4097}, size_t{8000}}) {
        const auto *v = static_cast<const uint8_t *>(writer.Map(offset, 100));
        ASSERT_NE(v, nullptr) << offset;
        for (size_t i = 0; i < 100; ++i) ASSERT_EQ(v[i], pattern(offset + i)) << "offset " << offset << " byte " << i;
    }
    writer.Close();
    EXPECT_FALSE(writer.IsOpen());
    EXPECT_EQ(writer.size(), 0u);
    // After Close the wrapper holds nothing, so it can open a block again.
    EXPECT_EQ(writer.Open(name_, true, 64), 0u) << "a closed wrapper can open again";
}

// A record as the helper writes it.
struct record {
    // Zero-filled record buffer of kSharedInfoMapSize bytes; put and text write at raw offsets as
    // the helper would.
    uint8_t b[nimbo::link::kSharedInfoMapSize] = {};
    template <typename T>
    void put(size_t off, T v) {
        std::memcpy(b + off, &v, sizeof(v));
    }
    void text(size_t off, const std::string &s) { std::memcpy(b + off, s.data(), s.size()); }
};

TEST(SharedInfoRecord, FieldsAreReadAtTheirOffsets) {
    record r;
    r.put<uint64_t>(o::vantor_id, 0x1122334455667788ull);
    r.put<uint32_t>(o::zone_id, 7);
    // Offsets 12 and 164 belong to no field read here; all-ones there must leave the neighbouring
    // fields intact.
    r.put<uint64_t>(12, ~0ull);  // reserved: must not leak into neighbours
    r.text(o::account_id, "acct-1");
    r.put<int32_t>(o::account_type, -3);
    r.put<uint64_t>(o::game_id, 1001);
    r.put<uint32_t>(o::game_process_id, 4321);
    r.put<uint32_t>(164, ~0u);
    r.b[o::ai_helper_new] = 1;
    r.b[o::beginner_tips_new] = 0;
    // pure_mode is read as a plain byte, so 9 stays 9.
    r.b[o::pure_mode] = 9;
    r.text(o::vantor_path, "C:\\Program Files\\Vantor");
    r.text(o::game_name, "Nimbo Arena");
    const auto s = CopySharedInfo(r.b);
    EXPECT_EQ(s.vantor_id, 0x1122334455667788ull);
    EXPECT_EQ(s.zone_id, 7u);
    EXPECT_EQ(s.account_id, "acct-1");
    EXPECT_EQ(s.account_type, -3);
    EXPECT_EQ(s.game_id, 1001u);
    EXPECT_EQ(s.game_process_id, 4321u);
    EXPECT_EQ(s.ai_helper_new, 1);
    EXPECT_EQ(s.beginner_tips_new, 0);
    EXPECT_EQ(s.pure_mode, 9);
    EXPECT_EQ(s.vantor_path, "C:\\Program Files\\Vantor");
    EXPECT_EQ(s.game_name, "Nimbo Arena");
}

TEST(SharedInfoRecord, TextFieldsWithoutNulReadWholeAndNeverBeyond) {
    using nimbo::link::shared_info;
    struct row {
        size_t off, len;
        std::string shared_info::*field;
    };
    const row rows[] = {
        {o::account_id, o::account_id_len, &shared_info::account_id},
        {o::vantor_path, o::vantor_path_len, &shared_info::vantor_path},
        {o::game_name, o::game_name_len, &shared_info::game_name},
    };
    for (const auto &rw : rows) {
        record r;
        // With every byte 'Z' there is no NUL anywhere, so a field filled to its full length with
        // 'a' must read exactly len characters and none of the 'Z's after it.
        std::memset(r.b, 'Z', sizeof(r.b));  // every neighbour and the bytes after 747 are non-zero
        std::memset(r.b + rw.off, 'a', rw.len);
        const auto s = CopySharedInfo(r.b);
        EXPECT_EQ(s.*rw.field, std::string(rw.len, 'a')) << "field at " << rw.off;
    }
}

TEST(SharedInfoRecord, LiveReadsFollowTheWriter) {
    record r;
    // An all-zero record reads as game id 0 and an empty name.
    EXPECT_EQ(nimbo::link::ReadLiveGameId(r.b), 0u);
    EXPECT_EQ(nimbo::link::ReadLiveGameName(r.b), "");
    r.put<uint64_t>(o::game_id, 77);
    std::memset(r.b + o::game_name, 'n', 64);
    // The byte at 747 is non-zero, yet the name read must be exactly the 64 'n' bytes.
    r.b[747] = 'X';
    EXPECT_EQ(nimbo::link::ReadLiveGameId(r.b), 77u);
    EXPECT_EQ(nimbo::link::ReadLiveGameName(r.b), std::string(64, 'n'));
}

}  // namespace
