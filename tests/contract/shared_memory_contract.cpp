// The shared memory facility through its interface: zero-filled creation, sharing with later
// openers, views at offsets that are multiples of the allocation granularity, refusal of
// unaligned offsets and of views past the end (a short mapping), the "Local\" / bare / "Global\"
// namespaces, the name's lifetime, and names with odd characters.
#include "platform/shared_memory.h"

#include <cstring>
#include <string>

#include "contract_support.h"
#include "platform/error_codes.h"

namespace p = nimbo::platform;

namespace {

// The namespace prefix is added by the callers, after contract::unique has made the base.
std::u16string block_name(const std::u16string &base) { return contract::unique(base); }

// Removes the name before and after the test (a crashed earlier run may have left it on posix).
struct owned_name {
    std::u16string name;
    explicit owned_name(std::u16string n) : name(std::move(n)) { p::shm_remove(name); }
    ~owned_name() { p::shm_remove(name); }
};

template <typename B>
class SharedMemoryContract : public ::testing::Test {};
TYPED_TEST_SUITE(SharedMemoryContract, contract::backends, contract::backend_names);

TYPED_TEST(SharedMemoryContract, OpenExistingOfAMissingNameIsFileNotFound) {
    owned_name n(u"Local\\" + block_name(u"nimbo_missing"));
    // h starts as a value that is not kNoShm, so the next check shows that a failed open writes
    // kNoShm.
    p::shm_handle h = 123;
    EXPECT_EQ(p::shm_open_existing(n.name, p::shm_access::read, h), p::kErrFileNotFound);
    EXPECT_EQ(h, p::kNoShm);
}

TYPED_TEST(SharedMemoryContract, CreatedBlockReadsZeroAndIsSharedAtGranularOffsets) {
    const size_t g = p::shm_allocation_granularity();
    ASSERT_GE(g, 4096u);
    ASSERT_EQ(g & (g - 1), 0u) << "a power of two";
    // With g = 4096 the size is 8292: two whole granules and a 100-byte tail.
    const size_t size = 2 * g + 100;  // not a whole number of granules
    owned_name n(block_name(u"nimbo_block"));
    p::shm_handle w = p::kNoShm;
    // existed starts true, so the next check shows that a first create clears it.
    bool existed = true;
    ASSERT_EQ(p::shm_create(n.name, size, w, &existed), 0u);
    EXPECT_FALSE(existed);
    void *wv = nullptr;
    ASSERT_EQ(p::shm_map(w, 0, size, p::shm_access::read_write, wv), 0u);
    const auto *bytes = static_cast<const uint8_t *>(wv);
    // Every byte reads zero, the partial tail included.
    for (size_t i = 0; i < size; ++i) ASSERT_EQ(bytes[i], 0) << i;
    // "helper" goes 4 bytes into the second granule and "tail" 90 bytes into the partial third, so
    // each reader view below finds one of them.
    std::memcpy(static_cast<uint8_t *>(wv) + g + 4, "helper", 6);
    std::memcpy(static_cast<uint8_t *>(wv) + 2 * g + 90, "tail", 4);

    // A second create opens the same object.
    p::shm_handle w2 = p::kNoShm;
    ASSERT_EQ(p::shm_create(n.name, size, w2, &existed), 0u);
    EXPECT_TRUE(existed);
    p::shm_close(w2);

    // Views at each granule see the writer's bytes at the offset relative to the view.
    p::shm_handle r = p::kNoShm;
    ASSERT_EQ(p::shm_open_existing(n.name, p::shm_access::read, r), 0u);
    // The rows are a view of the second granule alone, the 100-byte tail view at 2g, and a view of
    // the whole block from 0. Each expects its text at the writer's offset less the view's offset.
    struct row {
        uint64_t offset;
        size_t length;
        size_t at;  // where in the view
        const char *text;
    } rows[] = {{g, g, 4, "helper"}, {2 * g, 100, 90, "tail"}, {0, 2 * g + 100, g + 4, "helper"}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.offset);
        void *rv = nullptr;
        ASSERT_EQ(p::shm_map(r, row.offset, row.length, p::shm_access::read, rv), 0u);
        EXPECT_EQ(std::memcmp(static_cast<const uint8_t *>(rv) + row.at, row.text, std::strlen(row.text)), 0);
        // Each view is unmapped with the same length it was mapped with.
        p::shm_unmap(rv, row.length);
    }
    p::shm_close(r);
    p::shm_unmap(wv, size);
    p::shm_close(w);
}

TYPED_TEST(SharedMemoryContract, MapRefusesUnalignedOffsetsEmptyViewsAndViewsPastTheEnd) {
    const size_t g = p::shm_allocation_granularity();
    owned_name n(block_name(u"nimbo_bounds"));
    p::shm_handle h = p::kNoShm;
    ASSERT_EQ(p::shm_create(n.name, g, h), 0u);
    // Offsets 1 and g/2 are not multiples of g, and a length of 0 asks for no view. In a block of
    // g bytes, length 4g runs past the end and offset 2g starts past it.
    struct row {
        const char *what;
        uint64_t offset;
        size_t length;
        uint32_t error;  // 0: any error (the systems differ: Windows 5, Wine 87)
    } rows[] = {
        {"offset 1", 1, 16, p::kErrInvalidParameter},
        {"offset half a granule", g / 2, 16, p::kErrInvalidParameter},
        {"empty view", 0, 0, p::kErrInvalidParameter},
        {"view past the end", 0, 4 * g, p::kErrAccessDenied},
        {"view starting past the end", 2 * g, 16, 0},
    };
    for (const auto &r : rows) {
        // v starts non-null, so the check below shows that a refused map writes nullptr.
        void *v = reinterpret_cast<void *>(1);
        const uint32_t err = p::shm_map(h, r.offset, r.length, p::shm_access::read, v);
        if (r.error != 0) EXPECT_EQ(err, r.error) << r.what;
        else EXPECT_NE(err, 0u) << r.what;
        EXPECT_EQ(v, nullptr) << r.what;
    }
    void *v = nullptr;
    // The kNoShm handle is refused as well.
    EXPECT_NE(p::shm_map(p::kNoShm, 0, 16, p::shm_access::read, v), 0u);
    p::shm_close(h);
}

TYPED_TEST(SharedMemoryContract, LocalPrefixAndBareNameShareANamespaceAndGlobalIsAnother) {
    const std::u16string base = block_name(u"nimbo_ns");
    owned_name local(u"Local\\" + base);
    owned_name bare(base);
    owned_name global(u"Global\\" + base);
    p::shm_handle h = p::kNoShm;
    ASSERT_EQ(p::shm_create(local.name, 64, h), 0u);
    p::shm_handle o = p::kNoShm;
    EXPECT_EQ(p::shm_open_existing(bare.name, p::shm_access::read, o), 0u) << "bare name = Local\\ name";
    p::shm_close(o);
    EXPECT_EQ(p::shm_open_existing(global.name, p::shm_access::read, o), p::kErrFileNotFound);
    p::shm_close(h);
}

TYPED_TEST(SharedMemoryContract, NameGoesWithItsLastHandleWhileViewsStayValid) {
    const size_t g = p::shm_allocation_granularity();
    owned_name n(block_name(u"nimbo_removed"));
    p::shm_handle h = p::kNoShm;
    ASSERT_EQ(p::shm_create(n.name, g, h), 0u);
    void *v = nullptr;
    ASSERT_EQ(p::shm_map(h, 0, g, p::shm_access::read_write, v), 0u);
    // The handle is closed and the name removed while the view is still mapped. Writes through the
    // view must still work, but the name must no longer open.
    p::shm_close(h);
    p::shm_remove(n.name);
    static_cast<uint8_t *>(v)[10] = 42;
    EXPECT_EQ(static_cast<uint8_t *>(v)[10], 42);
    p::shm_handle o = p::kNoShm;
    EXPECT_EQ(p::shm_open_existing(n.name, p::shm_access::read, o), p::kErrFileNotFound);
    p::shm_unmap(v, g);
}

TYPED_TEST(SharedMemoryContract, NamesWithOddCharactersWorkOrAreRefusedCleanly) {
    struct row {
        const char *what;
        std::u16string name;
        bool usable;
    } rows[] = {
        {"non-ASCII", block_name(u"k\u00e4se_\u6c34_\U0001F600"), true},
        {"backslash after the prefix", u"Local\\" + block_name(u"a\\b"), true},
        {"blanks and punctuation", block_name(u"a b.c-d+(e)"), true},
        {"prefix only", u"Local\\", false},
        {"empty", u"", false},
        {"embedded NUL", std::u16string(u"Local\\a\0b", 9), false},
        {"too long", std::u16string(300, u'n'), false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        // Declared inside the loop, so each row's name is removed before its create and again at
        // the end of its iteration, refused names included.
        owned_name n(r.name);
        p::shm_handle h = p::kNoShm;
        const uint32_t err = p::shm_create(r.name, 64, h);
        // A refused name must also leave h at kNoShm and must fail to open, so nothing was made
        // under it.
        if (!r.usable) {
            EXPECT_NE(err, 0u);
            EXPECT_EQ(h, p::kNoShm);
            EXPECT_NE(p::shm_open_existing(r.name, p::shm_access::read, h), 0u);
            continue;
        }
        ASSERT_EQ(err, 0u);
        p::shm_handle o = p::kNoShm;
        EXPECT_EQ(p::shm_open_existing(r.name, p::shm_access::read_write, o), 0u);
        void *v = nullptr;
        // A usable name must open by name and map 64 read-write bytes, and its last byte must be
        // writable.
        ASSERT_EQ(p::shm_map(o, 0, 64, p::shm_access::read_write, v), 0u);
        static_cast<uint8_t *>(v)[63] = 7;
        p::shm_unmap(v, 64);
        p::shm_close(o);
        p::shm_close(h);
    }
}

}  // namespace
