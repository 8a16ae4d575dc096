// The record bitmap: ordinals, growth, navigation from either end, word boundaries, the
// table's change counter and record numbers the bit set cannot hold.
#include <gtest/gtest.h>

#include <limits>

#include "db/base/memory.h"
#include "db/base/tests/support/native_code.h"
#include "db/storage/recordbitmap.h"
#include "db/storage/tests/support/storage_fakes.h"

using namespace zdb;
using zdbtest::codeOf;

namespace {

// Each test gets a fresh table that has a single integer field "A", and a bitmap bound to that
// table.
struct BitmapFixture : ::testing::Test {
    zdbtest::FakeDatabaseData db;
    zdbtest::FakeTableData table{&db, "T"};
    TZDBRecordBitmap bitmap{&table};

    BitmapFixture() {
        TZDBFieldDefs fields;
        fields.AddFieldDef("A", dtInteger);
        table.Define(fields);
    }
    // Sets the bits one record number at a time, in the order given, so each call may grow the
    // bitmap.
    void include(std::initializer_list<int64_t> recNos) {
        for (int64_t n : recNos)
            bitmap.IncludeRecord(n);
    }
};

TEST_F(BitmapFixture, NilTableIsRefused) {
    // Constructing a bitmap with no table raises error 10425.
    EXPECT_EQ(codeOf([] { TZDBRecordBitmap b(nullptr); }), 10425);
}

TEST_F(BitmapFixture, OrdinalsAndRecordsByOrdinal) {
    include({2, 5, 9});
    // The size is one past the highest record number set, so setting 2, 5 and 9 gives 10. Ordinals
    // count from 1 in record-number order: record 2 is ordinal 1 and record 9 is ordinal 3.
    EXPECT_EQ(bitmap.GetSize(), 10);
    EXPECT_EQ(bitmap.GetIncludedCount(), 3);
    EXPECT_EQ(bitmap.GetRecordOrdinal(2), 1);
    EXPECT_EQ(bitmap.GetRecordOrdinal(5), 2);
    EXPECT_EQ(bitmap.GetRecordOrdinal(6), 2); // not included: the ordinal of the one before
    // Record 0 comes before every set bit, so its ordinal is 0; record 20 lies beyond the size, so
    // its ordinal is -1.
    EXPECT_EQ(bitmap.GetRecordOrdinal(0), 0);
    EXPECT_EQ(bitmap.GetRecordOrdinal(20), -1);
    EXPECT_EQ(bitmap.GetRecordOrdinal(TZDBRecordID{9, 0}), 3);
    EXPECT_EQ(bitmap.GetRecordByOrdinal(3), (TZDBRecordID{9, 0}));
    EXPECT_EQ(bitmap.GetRecordByOrdinal(1), (TZDBRecordID{2, 0}));
    // Valid ordinals run from 1 to the included count, so both 0 and 4 raise 10428.
    EXPECT_EQ(codeOf([&] { bitmap.GetRecordByOrdinal(4); }), 10428);
    EXPECT_EQ(codeOf([&] { bitmap.GetRecordByOrdinal(0); }), 10428);
    EXPECT_TRUE(bitmap.IsRecordIncluded(5));
    EXPECT_FALSE(bitmap.IsRecordIncluded(6));
    EXPECT_FALSE(bitmap.IsRecordIncluded(99));
    EXPECT_FALSE(bitmap.IsRecordIncluded(-1));
}

// Sizing to 10 and then setting bit 15 grows the bitmap to 16.
TEST_F(BitmapFixture, GrowsToTheRecordNumberAndExcludesToo) {
    bitmap.SetSize(10);
    bitmap.IncludeRecord(15);
    EXPECT_EQ(bitmap.GetSize(), 16);
    bitmap.ExcludeRecord(20); // excluding also grows
    EXPECT_EQ(bitmap.GetSize(), 21);
    EXPECT_EQ(bitmap.GetIncludedCount(), 1);
    bitmap.ExcludeRecord(15);
    EXPECT_EQ(bitmap.GetIncludedCount(), 0);
    // Clear resets the Built flag as well as emptying the bits.
    bitmap.Built = 1;
    bitmap.Clear();
    EXPECT_EQ(bitmap.Built, 0);
    EXPECT_EQ(bitmap.GetSize(), 0);
}

// With fromEnd set, the start value is ignored: forward yields the first set record (2) and
// backward the last (9). Otherwise the search begins just past `from`. A start of -1 forward finds
// 2, and 10 backward finds 9, but 50 backward finds nothing.
TEST_F(BitmapFixture, FindNextRecordInEveryMode) {
    include({2, 5, 9});
    struct Case {
        bool fromEnd, forward;
        int64_t from;
        bool found;
        int64_t expected;
    } cases[] = {
        {false, true, 9, false, 0}, {false, false, 9, true, 5},  {true, true, 9, true, 2},
        {true, false, 9, true, 9},  {false, true, 2, true, 5},   {false, false, 2, false, 0},
        {false, true, -1, true, 2}, {false, false, 10, true, 9}, {false, false, 50, false, 0},
    };
    for (const Case& c : cases) {
        // The -7 sentinel shows that the output is left untouched when nothing is found.
        int64_t recNo = -7;
        EXPECT_EQ(bitmap.FindNextRecord(c.fromEnd, c.forward, recNo, c.from), c.found)
            << c.fromEnd << c.forward << c.from;
        EXPECT_EQ(recNo, c.found ? c.expected : -7) << "unchanged when not found";
    }
    // The record-ID overload behaves the same way, and on failure it leaves id at its earlier
    // value.
    TZDBRecordID id{77, 0};
    EXPECT_TRUE(bitmap.FindNextRecord(false, false, id, TZDBRecordID{9, 0}));
    EXPECT_EQ(id, (TZDBRecordID{5, 0}));
    EXPECT_FALSE(bitmap.FindNextRecord(false, true, id, TZDBRecordID{9, 0}));
    EXPECT_EQ(id, (TZDBRecordID{5, 0}));
}

TEST_F(BitmapFixture, EmptySetFindsNothing) {
    // An empty bitmap finds nothing in any of the four modes.
    for (bool fromEnd : {false, true})
        for (bool forward : {false, true}) {
            int64_t recNo = 3;
            EXPECT_FALSE(bitmap.FindNextRecord(fromEnd, forward, recNo, 0));
            EXPECT_EQ(recNo, 3);
        }
}

TEST_F(BitmapFixture, WordAndByteBoundaries) {
    // Bits on both sides of the 8-, 64- and 128-bit boundaries.
    include({7, 8, 63, 64, 127, 128});
    EXPECT_EQ(bitmap.GetSize(), 129);
    // The set bits 7, 8, 63, 64, 127 and 128 have ordinals 1 to 6. Record 126 is not set, so it
    // takes the ordinal of 64, which is 4.
    EXPECT_EQ(bitmap.GetRecordOrdinal(63), 3);
    EXPECT_EQ(bitmap.GetRecordOrdinal(64), 4);
    EXPECT_EQ(bitmap.GetRecordOrdinal(126), 4);
    EXPECT_EQ(bitmap.GetRecordOrdinal(128), 6);
    EXPECT_EQ(bitmap.GetRecNoByOrdinal(5), 127);
    EXPECT_EQ(bitmap.GetRecNoByOrdinal(6), 128);
    int64_t recNo = 0;
    ASSERT_TRUE(bitmap.FindNextRecord(false, true, recNo, 8));
    EXPECT_EQ(recNo, 63);
    ASSERT_TRUE(bitmap.FindNextRecord(false, false, recNo, 127));
    EXPECT_EQ(recNo, 64);
    ASSERT_TRUE(bitmap.FindNextRecord(false, false, recNo, 63));
    EXPECT_EQ(recNo, 8);
    ASSERT_TRUE(bitmap.FindNextRecord(true, false, recNo, 0));
    EXPECT_EQ(recNo, 128);

    // IncludeAll sets every bit below the size, which is records 0 to 128, giving 129.
    bitmap.IncludeAll();
    EXPECT_EQ(bitmap.GetIncludedCount(), 129);
    EXPECT_EQ(bitmap.GetRecordOrdinal(128), 129);
    bitmap.SetSize(64); // shrinking drops the bits beyond, growing back brings none
    bitmap.SetSize(129);
    EXPECT_EQ(bitmap.GetIncludedCount(), 64);
    EXPECT_FALSE(bitmap.IsRecordIncluded(64));
}

// The bitmap counts as outdated until MarkCurrent records the table's change counter. An insert
// from another session moves that counter on.
TEST_F(BitmapFixture, ChangeCounterMarksTheBitmapOutdated) {
    EXPECT_TRUE(bitmap.IsOutdated()); // never built
    bitmap.MarkCurrent();
    EXPECT_FALSE(bitmap.IsOutdated());
    zdbtest::TestSession other;
    zdbtest::TestCursor cursor(&other);
    cursor.LoadFrom(table);
    ASSERT_TRUE(table.InsertRecord(cursor)); // another session inserts
    EXPECT_TRUE(bitmap.IsOutdated());
    bitmap.MarkCurrent();
    EXPECT_FALSE(bitmap.IsOutdated());
}

// When ClearOnChange and Built are both set, a change made by record ID empties the bitmap and
// resets Built instead of setting or clearing the bit. A change made by record number still
// touches the bit.
TEST_F(BitmapFixture, ClearOnChangeClearsInsteadOfTrackingRecordIDs) {
    include({1, 3});
    bitmap.Built = 1;
    bitmap.ClearOnChange = 1;
    bitmap.IncludeRecord(TZDBRecordID{4, 0});
    EXPECT_EQ(bitmap.GetSize(), 0);
    EXPECT_EQ(bitmap.Built, 0);
    bitmap.IncludeRecord(2); // by number it still sets the bit
    EXPECT_TRUE(bitmap.IsRecordIncluded(2));
    bitmap.ExcludeRecord(TZDBRecordID{2, 0});
    EXPECT_EQ(bitmap.GetSize(), 0);
}

// Record numbers at or above the largest 32-bit value, and negative ones, raise 10394 before any
// memory is allocated. Sizing the bitmap to 2^32 does the same, and the size stays 0.
TEST_F(BitmapFixture, RecordNumbersBeyondTheBitSetAreRefusedWithoutMemory) {
    int64_t before = MemoryManager.AllocatedBytes();
    for (int64_t n : {int64_t(std::numeric_limits<int32_t>::max()), int64_t(1) << 40, int64_t(-1)}) {
        EXPECT_EQ(codeOf([&] { bitmap.IncludeRecord(n); }), 10394) << n;
        EXPECT_EQ(codeOf([&] { bitmap.ExcludeRecord(n); }), 10394) << n;
    }
    EXPECT_EQ(codeOf([&] { bitmap.SetSize(int64_t(1) << 32); }), 10394);
    EXPECT_EQ(MemoryManager.AllocatedBytes(), before);
    EXPECT_EQ(bitmap.GetSize(), 0);
}

} // namespace
