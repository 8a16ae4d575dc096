/*
 * Tests the engine's exception messages and a memory manager that wraps each block in a size
 * header and a guard trailer. The manager counts calls and live bytes, enforces an optional byte
 * limit and reports damaged blocks by native error code. Release and resize calls take the pointer
 * by reference and null it when the block goes away. Each fixture test gets a fresh manager, and
 * the last test uses the global instance.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "db/base/errors.h"
#include "db/base/tests/support/native_code.h"
#include "db/base/memory.h"

using zdb::EZDBException;
using zdb::TZDBMemoryManager;

namespace {

using zdbtest::codeOf;
using zdbtest::messageOf;

// The constructor pads the code to five digits with zeros, so 2011 gives "02011". CreateFmt pads
// with spaces instead and gives " 2011".
TEST(EZDBExceptionTest, MessageRules) {
    EZDBException a(30001, "Invalid pointer");
    EXPECT_EQ(a.Message, "Invalid pointer - Native error: 30001");
    EXPECT_EQ(a.NativeErrorCode, 30001);
    EXPECT_EQ(EZDBException(2011, "x").Message, "x - Native error: 02011");
    EXPECT_EQ(EZDBException::CreateFmt(2011, "x", {}).Message, "x - Native error:  2011");
    EXPECT_STREQ(EZDBException::CreateFmt(30004, "Memory limit exceeded (Limit = %d bytes)", {1000}).what(),
                 "Memory limit exceeded (Limit = 1000 bytes) - Native error: 30004");
}

// When the arguments do not fit the placeholders, such as a string for %d or none at all, the
// format stays unexpanded, " Arguments are invalid!" is appended and the code is kept.
TEST(EZDBExceptionTest, CreateFmtWithArgumentsThatDoNotFit) {
    for (auto args : {std::initializer_list<plat::FmtArg>{"text"}, std::initializer_list<plat::FmtArg>{}}) {
        EZDBException e = EZDBException::CreateFmt(30050, "Unknown DataType: %d", args);
        EXPECT_EQ(e.Message, "Unknown DataType: %d Arguments are invalid! - Native error: 30050");
        EXPECT_EQ(e.NativeErrorCode, 30050);
    }
}

class MemoryManagerTest : public ::testing::Test {
protected:
    TZDBMemoryManager mm;
};

// Nine header bytes precede the data: the size in four bytes, low byte first (10,0,0,0), then one
// byte and four marker bytes. A four-byte trailer follows the data. AllocMem zero-fills and is
// counted apart from GetMem.
TEST_F(MemoryManagerTest, BlockLayoutAndCounts) {
    void* p = mm.GetMem(10);
    auto* b = static_cast<unsigned char*>(p);
    const unsigned char header[9] = {10, 0, 0, 0, 2, 0xAC, 0xCC, 0xCA, 0xAC};
    EXPECT_EQ(std::memcmp(b - 9, header, 9), 0);
    const unsigned char trailer[4] = {0xCE, 0xAC, 0xCE, 0xAC};
    EXPECT_EQ(std::memcmp(b + 10, trailer, 4), 0);
    EXPECT_EQ(mm.GetMemSize(p), 10);
    EXPECT_EQ(mm.GetMemSize(nullptr), 0);
    EXPECT_EQ(mm.AllocatedBytes(), 10);

    char* z = static_cast<char*>(mm.AllocMem(5));
    EXPECT_EQ(std::string(z, 5), std::string(5, '\0'));
    EXPECT_EQ(mm.AllocatedBytes(), 15);
    mm.FreeMem(z);
    EXPECT_EQ(z, nullptr);
    mm.FreeMem(p);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(mm.AllocatedBytes(), 0);
    EXPECT_EQ(mm.GetMemCount, 1);
    EXPECT_EQ(mm.AllocMemCount, 1);
    EXPECT_EQ(mm.FreeMemCount, 2);
}

// Zero and negative sizes, down to INT32_MIN, raise 30286 before anything is counted.
TEST_F(MemoryManagerTest, ZeroAndNegativeSizesAreRefused) {
    EXPECT_EQ(codeOf([&] { mm.GetMem(0); }), 30286);
    EXPECT_EQ(codeOf([&] { mm.AllocMem(-1); }), 30286);
    EXPECT_EQ(codeOf([&] { mm.GetMem(INT32_MIN); }), 30286);
    try {
        mm.GetMem(0);
    } catch (const EZDBException& e) {
        EXPECT_EQ(e.Message, "Cannot allocate 0 bytes - Native error: 30286");
    }
    EXPECT_EQ(mm.AllocatedBytes(), 0);
}

// An overrun into the trailer still releases the block and nulls the pointer before 30137 is
// raised, so no bytes stay counted.
TEST_F(MemoryManagerTest, TrailerDamageFreesTheBlockThenRaises) {
    char* p = static_cast<char*>(mm.GetMem(8));
    p[8] = 'x'; // one byte past the end
    EXPECT_EQ(codeOf([&] { mm.FreeMem(p); }), 30137);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(mm.AllocatedBytes(), 0);
}

// A damaged header makes free, resize and size queries each raise their own code, and the block
// and pointer are left as they were. Restoring the byte makes the block releasable again. Freeing
// null raises the same code as a bad header.
TEST_F(MemoryManagerTest, HeaderDamageIsReportedPerOperation) {
    unsigned char* p = static_cast<unsigned char*>(mm.GetMem(8));
    p[-1] ^= 0xFF;
    void* v = p;
    EXPECT_EQ(codeOf([&] { mm.FreeMem(v); }), 30001);
    EXPECT_EQ(v, p); // nothing freed, pointer kept
    EXPECT_EQ(codeOf([&] { mm.ReallocMem(v, 16); }), 30002);
    EXPECT_EQ(codeOf([&] { mm.GetMemSize(v); }), 30005);
    EXPECT_EQ(mm.AllocatedBytes(), 8);
    p[-1] ^= 0xFF; // repaired: releasable again
    mm.FreeMem(v);
    void* nil = nullptr;
    EXPECT_EQ(codeOf([&] { mm.FreeMem(nil); }), 30001);
}

// Resizing keeps the first min(old, new) bytes, and ReallocMemZeroed zeroes the grown tail. The
// live byte count follows the new size, and only ReallocMemCount changes.
TEST_F(MemoryManagerTest, ReallocKeepsDataZeroFillsAndCountsOnlyItself) {
    char* p = static_cast<char*>(mm.GetMem(4));
    std::memcpy(p, "abcd", 4);
    mm.ReallocMemZeroed(p, 8);
    EXPECT_EQ(std::string(p, 8), std::string("abcd\0\0\0\0", 8));
    EXPECT_EQ(mm.GetMemSize(p), 8);
    mm.ReallocMem(p, 2);
    EXPECT_EQ(std::string(p, 2), "ab");
    EXPECT_EQ(mm.AllocatedBytes(), 2);
    EXPECT_EQ(mm.ReallocMemCount, 2);
    EXPECT_EQ(mm.GetMemCount, 1);
    EXPECT_EQ(mm.FreeMemCount, 0);
    mm.FreeMem(p);
}

// Resizing an overrun block raises 30137, nulls the pointer and leaves no bytes counted.
TEST_F(MemoryManagerTest, ReallocOfAnOverrunBlockReleasesBoth) {
    char* p = static_cast<char*>(mm.GetMem(4));
    p[4] = 0;
    EXPECT_EQ(codeOf([&] { mm.ReallocMem(p, 8); }), 30137);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(mm.AllocatedBytes(), 0);
}

// The limit covers live bytes: 900 + 100 reaches 1000 exactly and is allowed, while 900 + 101 =
// 1001 is refused. While a limit is set, GetFreeMemory reports the limit itself. With limit 0 it
// reports available physical memory clipped to INT32_MAX.
TEST_F(MemoryManagerTest, Limit) {
    mm.Limit = 1000;
    void* a = mm.GetMem(900);
    void* b = mm.GetMem(100);
    mm.FreeMem(b);
    try {
        mm.GetMem(101);
        FAIL();
    } catch (const EZDBException& e) {
        EXPECT_EQ(e.NativeErrorCode, 30004);
        EXPECT_EQ(e.Message, "Memory limit exceeded (Limit = 1000 bytes) - Native error: 30004");
    }
    EXPECT_EQ(mm.GetFreeMemory(), 1000);
    mm.FreeMem(a);
    mm.Limit = 0;
    int32_t free = mm.GetFreeMemory();
    EXPECT_GT(free, 0); // 64-bit figure saturated, never wraps negative
    EXPECT_EQ(uint64_t(free), std::min<uint64_t>(mm.AvailablePhysical.load(), INT32_MAX));
}

// 4 threads × 2000 calls must give exactly 8000 GetMem calls and zero live bytes, which holds only
// if no counter update is lost between threads.
TEST_F(MemoryManagerTest, LiveCountIsExactAcrossThreads) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([this] {
            for (int i = 0; i < 2000; ++i) {
                void* p = mm.GetMem(1 + i % 64);
                mm.FreeMem(p);
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(mm.AllocatedBytes(), 0);
    EXPECT_EQ(mm.GetMemCount, 8000);
}

// Overlapping moves copy as if through a temporary buffer. "abcdefgh" moved 5 bytes forward by 2
// gives "ab" + "abcde" + "h". A negative count changes nothing.
TEST(MemoryManagerStatic, MoveMemoryOverlaps) {
    char buf[] = "abcdefgh";
    TZDBMemoryManager::MoveMemory(buf, buf + 2, 5);
    EXPECT_STREQ(buf, "ababcdeh");
    TZDBMemoryManager::MoveMemory(buf + 1, buf, 4);
    EXPECT_STREQ(buf, "babccdeh");
    TZDBMemoryManager::MoveMemory(buf, buf + 1, -3);
    EXPECT_STREQ(buf, "babccdeh");
}

TEST(MemoryManagerStatic, GlobalInstanceWorks) {
    // The shared instance may already hold blocks, so only the change in bytes is checked.
    int64_t before = zdb::MemoryManager.AllocatedBytes();
    void* p = zdb::MemoryManager.AllocMem(3);
    EXPECT_EQ(zdb::MemoryManager.AllocatedBytes(), before + 3);
    zdb::MemoryManager.FreeMem(p);
}

} // namespace
