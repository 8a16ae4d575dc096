/*
 * Tests base routines. It covers byte sizes by data type code, copying a value into a block from
 * MemoryManager, small bool, sign and free helpers, checked conversion to a currency integer,
 * encoding of a date and time as a day count, and element reads from variant arrays. Failures are
 * checked by native code and by full message: EZDBException for most routines and
 * plat::EConvertError for dates.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "db/base/errors.h"
#include "db/base/tests/support/native_code.h"
#include "db/base/memory.h"
#include "db/base/routines.h"

using namespace zdb;

namespace {

using zdbtest::codeOf;
using zdbtest::messageOf;

// Types 1 and 3 take length + 1 bytes (10 gives 11), and types 2 and 4 take twice that (10 gives
// 22). Types 23 and 24 take the length as given. Every other valid code has a fixed size.
TEST(RoutinesTest, DataTypeSizes) {
    struct Case {
        uint8_t type;
        int32_t length;
        int32_t size;
    } cases[] = {{1, 10, 11}, {3, 10, 11}, {2, 10, 22}, {4, 10, 22}, {5, 0, 1},  {9, 0, 1},
                 {6, 0, 2},   {10, 0, 2},  {21, 0, 2},  {7, 0, 4},   {11, 0, 4}, {12, 0, 4},
                 {15, 0, 4},  {16, 0, 4},  {8, 0, 8},   {13, 0, 8},  {17, 0, 8}, {22, 0, 8},
                 {14, 0, 10}, {18, 0, 10}, {19, 0, 10}, {20, 0, 10}, {23, 7, 7}, {24, 7, 7}};
    for (const Case& c : cases)
        EXPECT_EQ(GetDataTypeSize(c.type, c.length), c.size) << int(c.type);
    // 0 and codes above 24 are unknown, and the message names them as 'Unknown'.
    for (uint8_t bad : {0, 25, 255}) {
        try {
            GetDataTypeSize(bad, 1);
            FAIL() << int(bad);
        } catch (const EZDBException& e) {
            EXPECT_EQ(e.NativeErrorCode, 30050);
            EXPECT_EQ(e.Message, "Unknown DataType: 'Unknown' - Native error: 30050");
        }
    }
}

TEST(RoutinesTest, CopyValueToNewBlock) {
    void* block = nullptr;
    int32_t size = 0;
    std::string s = "abc";
    // The block comes from MemoryManager and the caller frees it. "abc" takes 4 bytes, the
    // terminating zero included, and u"xy" takes 6.
    CopyValueToNewBlock(3, &s, block, size);
    EXPECT_EQ(size, 4);
    EXPECT_EQ(MemoryManager.GetMemSize(block), 4);
    EXPECT_EQ(std::memcmp(block, "abc", 4), 0);
    MemoryManager.FreeMem(block);

    std::u16string w = u"xy";
    CopyValueToNewBlock(4, &w, block, size);
    EXPECT_EQ(size, 6);
    EXPECT_EQ(std::memcmp(block, u"xy", 6), 0);
    MemoryManager.FreeMem(block);

    int64_t v = -5;
    CopyValueToNewBlock(8, &v, block, size);
    EXPECT_EQ(size, 8);
    EXPECT_EQ(std::memcmp(block, &v, 8), 0);
    MemoryManager.FreeMem(block);

    // The test also expects block to be null after this failure.
    EXPECT_EQ(codeOf([&] { CopyValueToNewBlock(23, &v, block, size); }), 30286); // fixed bytes of length 0
    EXPECT_EQ(block, nullptr);
}

TEST(RoutinesTest, SmallConversions) {
    // The second argument chooses the words True/False over -1/0.
    EXPECT_EQ(BoolToStr(true, false), "-1");
    EXPECT_EQ(BoolToStr(false, false), "0");
    EXPECT_EQ(BoolToStr(true, true), "True");
    EXPECT_EQ(BoolToStr(false, true), "False");
    EXPECT_EQ(SignInt64(INT64_MIN), -1);
    EXPECT_EQ(SignInt64(0), 0);
    EXPECT_EQ(SignInt64(INT64_MAX), 1);
    int* obj = new int(3);
    // FreeAndNil deletes the object and sets the pointer to null.
    FreeAndNil(obj);
    EXPECT_EQ(obj, nullptr);
}

TEST(RoutinesTest, FloatToCurrChecked) {
    // The value is scaled by 10000 and rounded half to even: 0.00005 gives 0.5, which rounds to 0,
    // and 0.00015 gives 1.5, which rounds to 2. The limits ±922337203685477.5807 map to
    // ±INT64_MAX. One unit beyond, 1e300 or NaN each raise 10439.
    EXPECT_EQ(FloatToCurrChecked(1.5L), 15000);
    EXPECT_EQ(FloatToCurrChecked(0.00005L), 0); // half to even
    EXPECT_EQ(FloatToCurrChecked(0.00015L), 2);
    EXPECT_EQ(FloatToCurrChecked(-2.25L), -22500);
    EXPECT_EQ(FloatToCurrChecked(922337203685477.5807L), INT64_MAX);
    EXPECT_EQ(FloatToCurrChecked(-922337203685477.5807L), -INT64_MAX);
    for (long double bad : {922337203685477.5808L, -922337203685477.5808L, 1e300L,
                            (long double)std::numeric_limits<double>::quiet_NaN()}) {
        EXPECT_EQ(codeOf([&] { FloatToCurrChecked(bad); }), 10439);
    }
    try {
        FloatToCurrChecked(1e20L);
    } catch (const EZDBException& e) {
        // The message shows the value formatted as 1E20.
        EXPECT_EQ(e.Message, "'1E20' is not a valid currency value - Native error: 10439");
    }
}

TEST(RoutinesTest, EncodeDateTime) {
    // The result counts days from 1899-12-30, with the time as a fraction: noon gives 0.5, and
    // 2000-02-29 is day 36585. Before that day the fraction moves away from zero, so 1899-12-29
    // 06:00 is -1 - 0.25 = -1.25.
    EXPECT_DOUBLE_EQ(EncodeDateTime(1899, 12, 30, 12, 0, 0, 0), 0.5);
    EXPECT_DOUBLE_EQ(EncodeDateTime(2000, 2, 29, 0, 0, 0, 0), 36585.0);
    EXPECT_DOUBLE_EQ(EncodeDateTime(1899, 12, 29, 6, 0, 0, 0), -1.25);
    // Fixed separators make the expected messages independent of the machine's regional settings.
    plat::FormatSettings fs = plat::RegionalSettings();
    fs.DateSeparator = '-';
    fs.TimeSeparator = ':';
    plat::SetRegionalSettings(fs);
    // Month 13, 29 February 1900 (not a leap year), hour 24, minute 60, 1000 ms and year 0 are
    // each refused. The message prints the fields unpadded.
    struct Bad {
        int y, mo, d, h, mi, s, ms;
        const char* text;
    } bad[] = {{2024, 13, 1, 0, 0, 0, 0, "''2024-13-1 0:0:0.0'' is not a valid date and time"},
               {1900, 2, 29, 0, 0, 0, 0, "''1900-2-29 0:0:0.0'' is not a valid date and time"},
               {2024, 1, 1, 24, 0, 0, 0, "''2024-1-1 24:0:0.0'' is not a valid date and time"},
               {2024, 1, 1, 0, 60, 0, 0, "''2024-1-1 0:60:0.0'' is not a valid date and time"},
               {2024, 1, 1, 0, 0, 0, 1000, "''2024-1-1 0:0:0.1000'' is not a valid date and time"},
               {0, 1, 1, 0, 0, 0, 0, "''0-1-1 0:0:0.0'' is not a valid date and time"}};
    for (const Bad& b : bad) {
        try {
            EncodeDateTime(b.y, b.mo, b.d, b.h, b.mi, b.s, b.ms);
            FAIL() << b.text;
        } catch (const plat::EConvertError& e) {
            EXPECT_EQ(e.Message, b.text);
        }
    }
}

TEST(RoutinesTest, VarArrayGetElement) {
    // The bounds are 1..2 and 0..2, so {2, 1} is valid, and an element never set reads 0.
    plat::Variant a = plat::Variant::CreateArray({{1, 2}, {0, 2}}, plat::varInteger);
    *a.Element({2, 1}) = plat::Variant::FromInt(plat::varInteger, 42);
    EXPECT_EQ(VarArrayGetElement(a, {2, 1}).IntValue(), 42);
    EXPECT_EQ(VarArrayGetElement(a, {1, 1}).IntValue(), 0);

    // A value that is not an array gives 10433.
    EXPECT_EQ(codeOf([] { VarArrayGetElement(plat::Variant::FromDouble(1), {0}); }), 10433);
    try {
        VarArrayGetElement(a, {1});
        FAIL();
    } catch (const EZDBException& e) {
        EXPECT_EQ(e.Message,
                  "Invalid variant array bounds. DimCount = 2, IndexCount = 1 - Native error: 10435");
    }
    // An index of 3 lies above the first dimension's bound of 2.
    EXPECT_EQ(codeOf([&] { VarArrayGetElement(a, {3, 0}); }), 10438);
    plat::Variant v = plat::Variant::CreateArray({{0, 1}}, plat::varVariant);
    *v.Element({1}) = plat::Variant::FromString("s");
    EXPECT_EQ(VarArrayGetElement(v, {1}).StrValue(), "s");
    // An unset element of a varVariant array reads as Empty.
    EXPECT_TRUE(VarArrayGetElement(v, {0}).IsEmpty());
    // -1 is below the low bound of 0.
    EXPECT_EQ(codeOf([&] { VarArrayGetElement(v, {-1}); }), 10436);
    plat::Variant copy = v; // arrays copy by value
    *copy.Element({1}) = plat::Variant::Null();
    EXPECT_EQ(VarArrayGetElement(v, {1}).StrValue(), "s");
}

} // namespace
