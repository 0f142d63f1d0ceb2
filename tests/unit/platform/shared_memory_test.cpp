// The shared memory facility through its interface (any backend runs these unchanged).
#include "platform/shared_memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/error_codes.h"

namespace p = nimbo::platform;

namespace {

// The name is removed on construction, clearing anything an earlier interrupted run left behind,
// and again on destruction. So each test starts from a name that does not exist and leaves none
// behind.
struct owned_name {
    std::u16string name;
    explicit owned_name(std::u16string n) : name(std::move(n)) { p::shm_remove(name); }
    ~owned_name() { p::shm_remove(name); }
};

TEST(PlatformSharedMemory, OpenExistingOfAMissingNameIsFileNotFound) {
    owned_name n(u"Local\\nimbo_test_missing");
    // A start value other than kNoShm shows that a failed open writes kNoShm back instead of
    // leaving the argument unchanged.
    p::shm_handle h = 123;
    EXPECT_EQ(p::shm_open_existing(n.name, p::shm_access::read, h), p::kErrFileNotFound);
    EXPECT_EQ(h, p::kNoShm);
}

TEST(PlatformSharedMemory, CreatedBlockReadsZeroAndIsSharedWithLaterOpeners) {
    owned_name n(u"nimbo_test_block");
    p::shm_handle w = p::kNoShm;
    bool existed = true;
    // existed starts true, so reading back false proves that create wrote the flag.
    ASSERT_EQ(p::shm_create(n.name, 8192, w, &existed), 0u);
    EXPECT_FALSE(existed);
    void *wv = nullptr;
    ASSERT_EQ(p::shm_map(w, 0, 8192, p::shm_access::read_write, wv), 0u);
    const auto *bytes = static_cast<const uint8_t *>(wv);
    // All 8192 bytes of a new object must read zero. The streamed index names the first byte that
    // does not.
    for (size_t i = 0; i < 8192; ++i) ASSERT_EQ(bytes[i], 0) << i;
    // The marker at offset 4100 is found again below through a view that starts at offset g, at
    // position 4100 - g. The check relies on g not exceeding 4100.
    std::memcpy(static_cast<uint8_t *>(wv) + 4100, "helper", 6);

    // A second create opens the same object.
    p::shm_handle w2 = p::kNoShm;
    // A create of a name that already exists succeeds, opens the same object and reports it
    // through the existed flag.
    ASSERT_EQ(p::shm_create(n.name, 8192, w2, &existed), 0u);
    EXPECT_TRUE(existed);
    p::shm_close(w2);

    p::shm_handle r = p::kNoShm;
    ASSERT_EQ(p::shm_open_existing(n.name, p::shm_access::read, r), 0u);
    void *rv = nullptr;
    // View offsets must be multiples of the allocation granularity, as the next test's refused
    // offset 1 shows. So the reader maps from g to the end. With g = 4096, for example, the marker
    // is byte 4 of this view.
    const size_t g = p::shm_allocation_granularity();
    ASSERT_EQ(p::shm_map(r, g, 8192 - g, p::shm_access::read, rv), 0u);
    EXPECT_EQ(std::memcmp(static_cast<const uint8_t *>(rv) + (4100 - g), "helper", 6), 0);
    // Each view is unmapped with the same length it was mapped with.
    p::shm_unmap(rv, 8192 - g);
    p::shm_close(r);
    p::shm_unmap(wv, 8192);
    p::shm_close(w);
}

TEST(PlatformSharedMemory, MapRefusesUnalignedOffsetsAndViewsPastTheEnd) {
    owned_name n(u"nimbo_test_bounds");
    p::shm_handle h = p::kNoShm;
    ASSERT_EQ(p::shm_create(n.name, 4096, h), 0u);
    void *v = nullptr;
    // Offset 1 is not a multiple of the granularity. It is refused with kErrInvalidParameter, and
    // the view pointer is left null.
    EXPECT_EQ(p::shm_map(h, 1, 16, p::shm_access::read, v), p::kErrInvalidParameter);
    EXPECT_EQ(v, nullptr);
    // A view four times the 4096-byte object fails with some nonzero code, not checked further,
    // and v stays null.
    EXPECT_NE(p::shm_map(h, 0, 4096 * 4, p::shm_access::read, v), 0u);
    EXPECT_EQ(v, nullptr);
    // A zero-length view is refused as well.
    EXPECT_NE(p::shm_map(h, 0, 0, p::shm_access::read, v), 0u);
    p::shm_close(h);
}

TEST(PlatformSharedMemory, LocalPrefixIsTheSessionNamespaceAndGlobalIsNot) {
    owned_name local(u"Local\\nimbo_test_ns");
    owned_name bare(u"nimbo_test_ns");
    owned_name global(u"Global\\nimbo_test_ns");
    p::shm_handle h = p::kNoShm;
    ASSERT_EQ(p::shm_create(local.name, 64, h), 0u);
    p::shm_handle o = p::kNoShm;
    EXPECT_EQ(p::shm_open_existing(bare.name, p::shm_access::read, o), 0u) << "bare name = Local\\ name";
    p::shm_close(o);
    EXPECT_EQ(p::shm_open_existing(global.name, p::shm_access::read, o), p::kErrFileNotFound);
    p::shm_close(h);
}

TEST(PlatformSharedMemory, RemovedNameCannotBeOpenedButViewsStayValid) {
    owned_name n(u"nimbo_test_removed");
    p::shm_handle h = p::kNoShm;
    ASSERT_EQ(p::shm_create(n.name, 4096, h), 0u);
    void *v = nullptr;
    ASSERT_EQ(p::shm_map(h, 0, 4096, p::shm_access::read_write, v), 0u);
    // Removing the name while a handle and a view are open takes away only the name. Writes and
    // reads through the existing view still work, but a new open fails as though the name had
    // never existed.
    p::shm_remove(n.name);
    static_cast<uint8_t *>(v)[10] = 42;
    EXPECT_EQ(static_cast<uint8_t *>(v)[10], 42);
    p::shm_handle o = p::kNoShm;
    EXPECT_EQ(p::shm_open_existing(n.name, p::shm_access::read, o), p::kErrFileNotFound);
    p::shm_unmap(v, 4096);
    p::shm_close(h);
}

}  // namespace
