#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "db/base/datatypes.h"
#include "db/base/errors.h"
#include "db/base/memory.h"
#include "db/base/tests/support/native_code.h"
#include "db/base/tests/values_support.h"
#include "db/base/typeconv.h"
#include "platform/kernel/datetime.h"

using namespace zdb;
using valuetest::Ansi;
using valuetest::Bytes;
using valuetest::Wide;
using zdbtest::codeOf;

namespace {

using Buf = std::vector<unsigned char>;

// Converts and returns the result block's bytes (the block is freed).
Buf Convert(const Buf& src, uint8_t from, uint8_t to, int offset = 0) {
    int32_t size = -7;
    void* block = ConvertValue(src.data() + offset, int32_t(src.size()) - offset, from, size, to);
    EXPECT_EQ(MemoryManager.GetMemSize(block), size);
    Buf out(static_cast<unsigned char*>(block), static_cast<unsigned char*>(block) + size);
    MemoryManager.FreeMem(block);
    return out;
}
template <class T> T As(const Buf& b) {
    T v{};
    EXPECT_GE(b.size(), sizeof(T) < 10 ? sizeof(T) : 10u);
    std::memcpy(&v, b.data(), std::min(b.size(), sizeof v));
    return v;
}
std::string Text(const Buf& b) {
    return std::string(b.begin(), b.end());
} // terminator included
int32_t Day(int y, int m, int d) {
    return DateTimeToTimeStampDate(plat::EncodeDate(y, m, d));
}

TEST(ResultTypeTest, TableCasesInBothOrders) {
    struct Case {
        uint8_t left, right;
        uint8_t off, on; // result with the date/time flag off and on
    };
    const Case cases[] = {
        {5, 10, 10, 10},  {10, 5, 7, 7},  {5, 9, 6, 6},     {9, 5, 6, 6},     {7, 11, 8, 8},
        {11, 7, 8, 8},    {3, 15, 3, 15}, {15, 3, 3, 15},   {2, 16, 2, 16},   {16, 4, 4, 16},
        {1, 17, 1, 17},   {17, 1, 1, 17}, {15, 16, 17, 17}, {16, 15, 17, 17}, {16, 17, 17, 17},
        {21, 15, 0, 0},   {15, 21, 0, 0}, {19, 19, 1, 1},   {19, 20, 2, 2},   {20, 19, 2, 2},
        {3, 20, 4, 4},    {20, 3, 4, 4},  {1, 2, 2, 2},     {2, 1, 2, 2},     {2, 3, 2, 2},
        {3, 2, 2, 2},     {19, 15, 0, 0}, {5, 22, 22, 22},  {22, 5, 5, 5},    {21, 21, 21, 21},
        {21, 22, 0, 0},   {22, 21, 0, 0}, {7, 21, 7, 7},    {21, 7, 7, 7},    {12, 8, 12, 12},
        {14, 13, 14, 14}, {18, 3, 0, 0},  {3, 18, 0, 0},    {18, 18, 0, 0},   {23, 3, 0, 0},
        {3, 24, 0, 0},    {0, 5, 0, 0},   {5, 0, 0, 0},     {25, 5, 0, 0},    {13, 19, 0, 0},
        {19, 3, 3, 3},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GetResultDataType(c.left, c.right, false), c.off) << int(c.left) << "," << int(c.right);
        EXPECT_EQ(GetResultDataType(c.left, c.right, true), c.on)
            << int(c.left) << "," << int(c.right) << " flag";
    }
}

TEST(ResultTypeTest, EngineTypesKeepTheSideThatWins) {
    struct Case {
        uint8_t left, right;
        bool flag;
        uint8_t want;
    };
    const Case cases[] = {
        {dtAutoInc, dtInteger, false, dtAutoInc},
        {dtInteger, dtAutoInc, false, dtInteger},
        {dtByte, dtShortInt, false, dtSmallInt},
        {dtString, dtDate, true, dtDate},
        {dtString, dtDate, false, dtString},
        {dtMemo, dtMemo, false, dtChar},
        {dtBlob, dtInteger, false, 0},
        {dtAutoIncCardinal, dtInteger, false, dtLargeInt},
        {dtGuid, dtString, false, dtString},
        {dtTimeStamp, dtDate, false, dtTimeStamp},
    };
    for (const Case& c : cases)
        EXPECT_EQ(GetResultAdvDataType(c.left, c.right, c.flag), c.want)
            << int(c.left) << "," << int(c.right);
}

TEST(ConvertValueTest, TextToNumbersAndLogical) {
    EXPECT_EQ(As<int8_t>(Convert(Ansi("300"), 3, 5)), 44); // low 8 bits, no range check
    EXPECT_EQ(As<int32_t>(Convert(Ansi("-17"), 1, 7)), -17);
    EXPECT_EQ(As<uint32_t>(Convert(Ansi("-1"), 3, 11)), 4294967295u);
    EXPECT_EQ(As<int64_t>(Convert(Ansi("9000000000"), 3, 8)), 9000000000LL);
    EXPECT_DOUBLE_EQ(As<double>(Convert(Ansi("2.5"), 3, 13)), 2.5);
    EXPECT_DOUBLE_EQ(As<double>(Convert(Ansi("12.3456"), 3, 22)), 12.3456);
    EXPECT_EQ(double(As<long double>(Convert(Ansi("0.25"), 3, 14))), 0.25);
    for (const char* t : {"true", "TRUE", "1", "True"})
        EXPECT_EQ(As<uint16_t>(Convert(Ansi(t), 3, 21)), 0xFFFF) << t;
    for (const char* t : {"yes", "0", "false", " true"})
        EXPECT_EQ(As<uint16_t>(Convert(Ansi(t), 3, 21)), 0) << t;
    // A memo holds no terminator; its size bounds the text.
    Buf memo = {'4', '2', '7', '7'};
    void* block = ConvertValue(memo.data(), 2, 19, 7);
    int32_t v;
    std::memcpy(&v, block, 4);
    MemoryManager.FreeMem(block);
    EXPECT_EQ(v, 42);
    EXPECT_EQ(As<int32_t>(Convert(Wide(u"123"), 4, 7, 1)), 123);
}

TEST(ConvertValueTest, FailuresOnTheValueAgainstPairsWithoutConversion) {
    struct Case {
        Buf src;
        uint8_t from, to;
        int code;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Among them texts naming no finite number (nan, inf) and floats beyond the target type's range.
    const Case cases[] = {
        {Ansi("abc"), 3, 7, 30051},          {Ansi("9999999999"), 3, 7, 30051},
        {Ansi("1.5x"), 3, 13, 30051},        {Ansi("2024-13-01"), 3, 15, 30051},
        {Ansi("25:00:00"), 3, 16, 30051},    {Ansi("not a date"), 3, 17, 30051},
        {Ansi("1e300"), 3, 22, 30051},       {Bytes(nan), 13, 7, 30051},
        {Bytes(1e19), 13, 8, 30051},         {Bytes(-1e19), 13, 11, 30051},
        {Bytes(1e300), 13, 17, 30051},       {Ansi("x"), 18, 3, 30052},
        {Ansi("x"), 18, 18, 30052},          {Ansi("x"), 3, 23, 30052},
        {Ansi("x"), 24, 3, 30052},           {Bytes(int32_t(5)), 16, 15, 30052},
        {Bytes(uint16_t(1)), 21, 15, 30052}, {Bytes(TZDBTimeStamp{1, 1}), 17, 21, 30052},
        {Buf{'a', 0, 0, 0}, 20, 19, 30052},  {Bytes(int32_t(5)), 0, 7, 30052},
        {Bytes(int32_t(5)), 7, 18, 30052},   {Bytes(int32_t(5)), 7, 25, 30052},
        {Ansi("nan"), 3, 13, 30051},         {Ansi("inf"), 3, 13, 30051},
        {Ansi("-Infinity"), 3, 12, 30051},   {Ansi("INF"), 1, 14, 30051},
        {Ansi("1e40"), 3, 12, 30051},        {Bytes(1e40), 13, 12, 30051},
        {Bytes(-1e300), 13, 12, 30051},
    };
    for (const Case& c : cases) {
        int code = codeOf([&] {
            void* b = ConvertValue(c.src.data(), int32_t(c.src.size()), c.from, c.to);
            MemoryManager.FreeMem(b);
        });
        EXPECT_EQ(code, c.code) << int(c.from) << "->" << int(c.to);
    }
    try {
        ConvertValue(Ansi("abc").data(), -1, 3, 7);
        FAIL();
    } catch (const EZDBException& e) {
        EXPECT_EQ(e.Message, "Cannot cast from 'STRING' to 'INTEGER' - Native error: 30051");
    }
}

TEST(ConvertValueTest, NumbersDatesAndLogicalToText) {
    EXPECT_EQ(Text(Convert(Bytes(int32_t(-5)), 7, 3)), std::string("-5\0", 3));
    EXPECT_EQ(Text(Convert(Bytes(uint32_t(4294967295u)), 11, 3)), std::string("4294967295\0", 11));
    EXPECT_EQ(Text(Convert(Bytes(int64_t(INT64_MIN)), 8, 1)), std::string("-9223372036854775808\0", 21));
    EXPECT_EQ(Text(Convert(Bytes(1e20), 13, 3)), std::string("1E20\0", 5));
    EXPECT_EQ(Text(Convert(Bytes(1.5f), 12, 3)), std::string("1.5\0", 4));
    EXPECT_EQ(Text(Convert(Bytes(12.5), 22, 3)), std::string("12.5\0", 5));
    EXPECT_EQ(Text(Convert(Bytes(-0.0001), 22, 3)), std::string("-0.0001\0", 8));
    EXPECT_EQ(Text(Convert(Bytes(uint16_t(0xFFFF)), 21, 3)), std::string("True\0", 5));
    EXPECT_EQ(Text(Convert(Bytes(uint16_t(0)), 21, 1)), std::string("False\0", 6));
    Buf w = Convert(Bytes(uint16_t(1)), 21, 4);
    EXPECT_EQ(w, (Buf{'T', 0, 'r', 0, 'u', 0, 'e', 0, 0, 0}));
    int32_t day = Day(2024, 1, 31);
    EXPECT_EQ(Text(Convert(Bytes(day), 15, 3)), std::string("2024-01-31\0", 11));
    EXPECT_EQ(Text(Convert(Bytes(int32_t(45005000)), 16, 3)), std::string("12:30:05\0", 9));
    EXPECT_EQ(Text(Convert(Bytes(TZDBTimeStamp{day, 45005000}), 17, 3)),
              std::string("2024-01-31 12:30:05\0", 20));
    EXPECT_EQ(Text(Convert(Bytes(TZDBTimeStamp{day, 0}), 17, 3)), std::string("2024-01-31\0", 11));
    EXPECT_EQ(Text(Convert(Bytes(TZDBTimeStamp{1, 0}), 17, 3)), std::string("0001-01-01\0", 11));
    // A memo target holds the characters without a terminator.
    EXPECT_EQ(Text(Convert(Bytes(int32_t(42)), 7, 19)), "42");
}

TEST(ConvertValueTest, TextToDatesTimesAndBack) {
    int32_t day = Day(2024, 1, 31);
    EXPECT_EQ(As<int32_t>(Convert(Ansi("2024-01-31"), 3, 15)), day);
    EXPECT_EQ(As<int32_t>(Convert(Ansi("2024-01-31 23:59:59"), 3, 15)), day);
    EXPECT_EQ(As<int32_t>(Convert(Ansi("2024/1/31"), 3, 15)), day); // the general date reader
    // A year of fewer than four digits is no year of the short date form, not one of the first
    // century.
    for (const char* text : {"24-01-31", "5-1-5", "01/31/24", "024-01-31", "24-01-31 12:30"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(codeOf([&] { Convert(Ansi(text), 3, 15); }), 30051);
        EXPECT_EQ(codeOf([&] { Convert(Ansi(text), 3, 17); }), 30051);
    }
    EXPECT_EQ(codeOf([&] { Convert(Wide(u"01/31/24"), 4, 15, 1); }), 30051);
    EXPECT_EQ(As<int32_t>(Convert(Ansi("0024-01-31"), 3, 15)), Day(24, 1, 31));
    EXPECT_EQ(As<int32_t>(Convert(Ansi("12:30:05"), 3, 16)), 45005000);
    EXPECT_EQ(As<int32_t>(Convert(Ansi("12:30:05.250"), 3, 16)), 45005250);
    EXPECT_EQ(As<TZDBTimeStamp>(Convert(Ansi("2024-01-31 12:30:05"), 3, 17)), (TZDBTimeStamp{day, 45005000}));
    EXPECT_EQ(As<TZDBTimeStamp>(Convert(Ansi("2024-01-31"), 3, 17)), (TZDBTimeStamp{day, 0}));
    // Wide text goes through the general reader only.
    EXPECT_EQ(As<int32_t>(Convert(Wide(u"2024-01-31"), 4, 15, 1)), day);
    EXPECT_EQ(As<TZDBTimeStamp>(Convert(Wide(u"2024-01-31 12:30"), 2, 17, 1)),
              (TZDBTimeStamp{day, 45000000}));
}

TEST(ConvertValueTest, NumericAndTemporalRules) {
    EXPECT_EQ(As<int32_t>(Convert(Bytes(2.9), 13, 7)), 2);
    EXPECT_EQ(As<int32_t>(Convert(Bytes(-2.9), 13, 7)), -2);
    EXPECT_EQ(As<int16_t>(Convert(Bytes(70000.0), 13, 6)), int16_t(70000));
    EXPECT_EQ(As<int32_t>(Convert(Bytes(int64_t(0x100000005LL)), 8, 7)), 5);
    EXPECT_DOUBLE_EQ(As<double>(Convert(Bytes(int32_t(-3)), 7, 22)), -3.0);
    EXPECT_EQ(As<uint16_t>(Convert(Bytes(int8_t(-1)), 5, 21)), 0xFFFF);
    EXPECT_EQ(As<int32_t>(Convert(Bytes(uint16_t(0xFFFF)), 21, 7)), 1);
    EXPECT_EQ(As<int32_t>(Convert(Bytes(int32_t(7)), 7, 15)), 7);
    EXPECT_EQ(As<TZDBTimeStamp>(Convert(Bytes(int32_t(7)), 7, 17)), (TZDBTimeStamp{7, 0}));
    // Dates and times.
    EXPECT_EQ(As<int32_t>(Convert(Bytes(int32_t(700000)), 15, 7)), 700000);
    EXPECT_EQ(As<int32_t>(Convert(Bytes(int32_t(700000)), 15, 16)), 700000); // day count as milliseconds
    EXPECT_EQ(As<uint16_t>(Convert(Bytes(int32_t(INT32_MIN)), 15, 21)), 0);
    EXPECT_EQ(As<TZDBTimeStamp>(Convert(Bytes(int32_t(1000)), 16, 17)), (TZDBTimeStamp{INT32_MIN, 1000}));
    EXPECT_EQ(As<int32_t>(Convert(Bytes(TZDBTimeStamp{800000, 500}), 17, 7)), 800000);
    EXPECT_EQ(As<int32_t>(Convert(Bytes(TZDBTimeStamp{800000, 500}), 17, 16)), 500);
    EXPECT_DOUBLE_EQ(As<double>(Convert(Bytes(TZDBTimeStamp{10, 43200000}), 17, 13)), 10.5);
    EXPECT_DOUBLE_EQ(As<double>(Convert(Bytes(TZDBTimeStamp{INT32_MIN, 43200000}), 17, 13)), 0.5);
    EXPECT_DOUBLE_EQ(As<double>(Convert(Bytes(TZDBTimeStamp{693594 + 2, 43200000}), 17, 22)), 2.5);
    // Floats as host date-times; before 1899-12-30 the time still counts from midnight.
    EXPECT_EQ(As<int32_t>(Convert(Bytes(-1.25), 13, 16)), 21600000);
    EXPECT_EQ(As<int32_t>(Convert(Bytes(0.75), 13, 16)), 64800000);
    // to the nearest millisecond, as the time of a date-time: 0.7 and 0.3 lie a hair below
    EXPECT_EQ(As<int32_t>(Convert(Bytes(0.7), 13, 16)), 60480000);
    EXPECT_EQ(As<int32_t>(Convert(Bytes(0.3), 13, 16)), 25920000);
    EXPECT_EQ(As<int32_t>(Convert(Bytes(-2.7), 13, 16)), 60480000);
    EXPECT_EQ(As<int32_t>(Convert(Bytes(0.9999999999), 13, 16)), 0);
    EXPECT_EQ(As<TZDBTimeStamp>(Convert(Bytes(0.7), 13, 17)).Time, 60480000);
    EXPECT_EQ(As<TZDBTimeStamp>(Convert(Bytes(2.5), 13, 17)), (TZDBTimeStamp{693596, 43200000}));
    EXPECT_EQ(As<int32_t>(Convert(Bytes(2.5), 13, 15)), 693596);
}

TEST(ConvertValueTest, TextWidths) {
    EXPECT_EQ(Convert(Ansi("\xE9"), 3, 4), (Buf{0xE9, 0, 0, 0}));
    EXPECT_EQ(Text(Convert(Wide(u"\u20AC\u4E00x"), 4, 3, 1)), std::string("\x80?x\0", 4));
    EXPECT_EQ(Text(Convert(Ansi("abc"), 3, 19)), "abc");
    EXPECT_EQ(Text(Convert(Buf{'a', 'b'}, 19, 3)), std::string("ab\0", 3));
    EXPECT_EQ(Convert(Buf{'a', 0, 'b', 0}, 20, 4), (Buf{'a', 0, 'b', 0, 0, 0}));
    EXPECT_EQ(Text(Convert(Buf{'a', 0, 'b', 0}, 20, 1)), std::string("ab\0", 3));
    EXPECT_EQ(Text(Convert(Ansi("abc"), 3, 18)), std::string("abc\0", 4));
    EXPECT_EQ(Text(Convert(Ansi(""), 3, 19)), std::string("\0", 1));
}

// --- CompareValues ------------------------------------------------------------------------

uint8_t Cmp(const Buf& a, uint8_t ta, const Buf& b, uint8_t tb, bool ci = false, int32_t len = -1, int oa = 0,
            int ob = 0) {
    return CompareValues(a.data() + oa, ta, false, b.data() + ob, tb, false, 1024, ci, len);
}

TEST(CompareValuesTest, NullCodesRawAndAsInteger) {
    Buf one = Bytes(int32_t(1));
    struct Case {
        bool null1, null2;
        uint8_t code;
        int asInt;
    };
    const Case cases[] = {{true, true, 5, 0}, {true, false, 3, -1}, {false, true, 4, 1}};
    for (const Case& c : cases) {
        // A NULL side's data is never touched, so it may be missing.
        const void* p1 = c.null1 ? nullptr : one.data();
        const void* p2 = c.null2 ? nullptr : one.data();
        EXPECT_EQ(CompareValues(p1, 7, c.null1, p2, 7, c.null2, 1024, false, -1), c.code);
        EXPECT_EQ(CompareValuesAsInteger(p1, 7, c.null1, p2, 18, c.null2, 1024, false, -1), c.asInt);
    }
    const int folded[6] = {0, -1, 1, -1, 1, 0};
    for (uint8_t code = 0; code <= 5; ++code)
        EXPECT_EQ(CompareCodeToInteger(code), folded[code]);
}

TEST(CompareValuesTest, Errors) {
    Buf one = Bytes(int32_t(1));
    EXPECT_EQ(codeOf([&] { CompareValues(nullptr, 7, false, one.data(), 7, false, 1024, false, -1); }),
              30140);
    EXPECT_EQ(codeOf([&] { CompareValues(one.data(), 13, false, nullptr, 7, false, 1024, false, -1); }),
              30140);
    EXPECT_EQ(codeOf([&] { Cmp(Bytes(uint16_t(1)), 21, Bytes(int32_t(1)), 15); }), 30044);
    EXPECT_EQ(codeOf([&] { Cmp(Ansi("a"), 18, Ansi("a"), 18); }), 30047);
    EXPECT_EQ(codeOf([&] { Cmp(Ansi("a"), 23, Ansi("a"), 23); }), 30047);
    EXPECT_EQ(codeOf([&] { Cmp(Ansi("abc"), 3, Bytes(int32_t(1)), 15); }), 30051);
    try {
        Cmp(Bytes(uint16_t(1)), 21, Bytes(int32_t(1)), 15);
    } catch (const EZDBException& e) {
        EXPECT_EQ(e.Message,
                  "Cannot compare Incompatible DataTypes: 'LOGICAL' and 'DATE' - Native error: 30044");
    }
}

TEST(CompareValuesTest, NumbersByTheirType) {
    EXPECT_EQ(Cmp(Bytes(int8_t(-1)), 5, Bytes(int8_t(1)), 5), cmpLess);
    EXPECT_EQ(Cmp(Bytes(uint8_t(255)), 9, Bytes(uint8_t(1)), 9), cmpGreater);
    EXPECT_EQ(Cmp(Bytes(int64_t(-1)), 8, Bytes(int64_t(0x100000000LL)), 8), cmpLess);
    EXPECT_EQ(Cmp(Bytes(uint32_t(0xFFFFFFFF)), 11, Bytes(int32_t(-1)), 7), cmpGreater); // both as LARGEINT
    EXPECT_EQ(Cmp(Bytes(int32_t(2)), 7, Bytes(2.5), 13), cmpLess);
    EXPECT_EQ(Cmp(Bytes(2.0f), 12, Bytes(int8_t(2)), 5), cmpEqual);
    long double a = 1.0L + 1e-18L, b = 1.0L;
    EXPECT_EQ(Cmp(Bytes(a), 14, Bytes(b), 14), cmpGreater);
    EXPECT_EQ(Cmp(Bytes(TZDBTimeStamp{5, 10}), 17, Bytes(TZDBTimeStamp{5, 9}), 17), cmpGreater);
    EXPECT_EQ(Cmp(Bytes(TZDBTimeStamp{4, 90000}), 17, Bytes(TZDBTimeStamp{5, 0}), 17), cmpLess);
    EXPECT_EQ(Cmp(Bytes(uint16_t(0)), 21, Bytes(uint16_t(0xFFFF)), 21), cmpLess);
    EXPECT_EQ(Cmp(Bytes(uint16_t(1)), 21, Bytes(uint16_t(0xFFFF)), 21), cmpEqual);
    EXPECT_EQ(Cmp(Bytes(int32_t(-5)), 15, Bytes(int32_t(3)), 15), cmpLess);
    // The common type depends on the order: currency against INTEGER is compared as INTEGER.
    EXPECT_EQ(Cmp(Bytes(12.5), 22, Bytes(int32_t(12)), 7), cmpEqual);
    EXPECT_EQ(Cmp(Bytes(int32_t(12)), 7, Bytes(12.5), 22), cmpLess);
}

// Floats are ordered whole: a NaN equals a NaN and sorts after every number (infinities too),
// in every float type and against integers, so that the order an index keeps has no value
// equal to everything.
TEST(CompareValuesTest, NotANumberSortsAfterEveryNumber) {
    const double nan = std::numeric_limits<double>::quiet_NaN(),
                 inf = std::numeric_limits<double>::infinity();
    struct Case {
        Buf a;
        uint8_t ta;
        Buf b;
        uint8_t tb;
        uint8_t code;
    };
    const Case cases[] = {
        {Bytes(nan), 13, Bytes(nan), 13, cmpEqual},
        {Bytes(nan), 13, Bytes(-nan), 13, cmpEqual},
        {Bytes(nan), 13, Bytes(1.0), 13, cmpGreater},
        {Bytes(1.0), 13, Bytes(nan), 13, cmpLess},
        {Bytes(nan), 13, Bytes(inf), 13, cmpGreater},
        {Bytes(-inf), 13, Bytes(nan), 13, cmpLess},
        {Bytes(float(nan)), 12, Bytes(2.0f), 12, cmpGreater},
        {Bytes(float(nan)), 12, Bytes(float(nan)), 12, cmpEqual},
        {Bytes(nan), 22, Bytes(3.0), 22, cmpGreater},
        {Bytes(int32_t(7)), 7, Bytes(nan), 13, cmpLess},
        {Bytes(static_cast<long double>(nan)), 14, Bytes(1.0L), 14, cmpGreater},
        {Bytes(-0.0), 13, Bytes(0.0), 13, cmpEqual},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Cmp(c.a, c.ta, c.b, c.tb), c.code) << int(c.ta) << " " << int(c.tb);
}

// Integers of every width and signedness compare as the values they hold, in either order:
// each pair of the table both ways, its code mirrored.
TEST(CompareValuesTest, MixedIntegersCompareAsValuesInEitherOrder) {
    struct Side {
        Buf bytes;
        uint8_t type;
        int64_t value;
    };
    const Side sides[] = {
        {Bytes(int8_t(-1)), bdtInt8, -1},
        {Bytes(int8_t(INT8_MIN)), bdtInt8, INT8_MIN},
        {Bytes(int8_t(INT8_MAX)), bdtInt8, INT8_MAX},
        {Bytes(int16_t(-1)), bdtInt16, -1},
        {Bytes(int16_t(INT16_MIN)), bdtInt16, INT16_MIN},
        {Bytes(int16_t(255)), bdtInt16, 255},
        {Bytes(int32_t(-1)), bdtInt32, -1},
        {Bytes(int32_t(INT32_MIN)), bdtInt32, INT32_MIN},
        {Bytes(int32_t(65535)), bdtInt32, 65535},
        {Bytes(int64_t(-1)), bdtInt64, -1},
        {Bytes(int64_t(INT64_MIN)), bdtInt64, INT64_MIN},
        {Bytes(int64_t(UINT32_MAX)), bdtInt64, UINT32_MAX},
        {Bytes(uint8_t(0)), bdtUInt8, 0},
        {Bytes(uint8_t(UINT8_MAX)), bdtUInt8, UINT8_MAX},
        {Bytes(uint16_t(UINT16_MAX)), bdtUInt16, UINT16_MAX},
        {Bytes(uint16_t(127)), bdtUInt16, 127},
        {Bytes(uint32_t(UINT32_MAX)), bdtUInt32, UINT32_MAX},
        {Bytes(uint32_t(65535)), bdtUInt32, 65535},
    };
    for (const Side& a : sides)
        for (const Side& b : sides) {
            const uint8_t want = a.value < b.value ? cmpLess : a.value > b.value ? cmpGreater : cmpEqual;
            EXPECT_EQ(Cmp(a.bytes, a.type, b.bytes, b.type), want)
                << int(a.type) << ":" << a.value << " against " << int(b.type) << ":" << b.value;
        }
}

// The comparison type is the result type with the date/time flag except for integers of
// mixed signedness, where it no longer depends on the order.
TEST(ResultTypeTest, ComparisonTypeIsTheSameInEitherOrder) {
    struct Case {
        uint8_t a, b, want;
    };
    const Case mixed[] = {
        {bdtInt8, bdtUInt16, bdtInt32},  {bdtInt16, bdtUInt16, bdtInt32},  {bdtInt8, bdtUInt32, bdtInt64},
        {bdtInt16, bdtUInt32, bdtInt64}, {bdtInt8, bdtUInt8, bdtInt16},    {bdtInt32, bdtUInt32, bdtInt64},
        {bdtInt32, bdtUInt16, bdtInt32}, {bdtUInt8, bdtUInt32, bdtUInt32},
    };
    for (const Case& c : mixed) {
        EXPECT_EQ(GetComparisonDataType(c.a, c.b), c.want) << int(c.a) << "," << int(c.b);
        EXPECT_EQ(GetComparisonDataType(c.b, c.a), c.want) << int(c.b) << "," << int(c.a);
    }
    auto isInt = [](int t) { return t >= bdtInt8 && t <= bdtUInt32; };
    for (int a = 0; a <= 25; ++a)
        for (int b = 0; b <= 25; ++b)
            if (!(isInt(a) && isInt(b))) {
                EXPECT_EQ(GetComparisonDataType(uint8_t(a), uint8_t(b)),
                          GetResultDataType(uint8_t(a), uint8_t(b), true))
                    << a << "," << b;
            }
}

TEST(CompareValuesTest, DatesMeetTextAndEachOther) {
    int32_t day = Day(2024, 1, 31);
    EXPECT_EQ(Cmp(Ansi("2024-01-31"), 3, Bytes(day), 15), cmpEqual);
    EXPECT_EQ(Cmp(Bytes(day), 15, Ansi("2024-02-01"), 1), cmpLess);
    EXPECT_EQ(Cmp(Bytes(int32_t(45005000)), 16, Ansi("12:30:04"), 3), cmpGreater);
    // A time is a date-time on the no-date day, so it orders before every date-time.
    EXPECT_EQ(Cmp(Bytes(int32_t(86399999)), 16, Bytes(TZDBTimeStamp{1, 0}), 17), cmpLess);
    EXPECT_EQ(Cmp(Bytes(day), 15, Bytes(TZDBTimeStamp{day, 0}), 17), cmpEqual);
    EXPECT_EQ(Cmp(Bytes(day), 15, Bytes(int32_t(1)), 16), cmpGreater);
}

TEST(CompareValuesTest, TextByTheFixedCollation) {
    EXPECT_EQ(Cmp(Ansi("a"), 3, Ansi("A"), 3), cmpLess);
    EXPECT_EQ(Cmp(Ansi("A"), 1, Ansi("b"), 3), cmpLess);
    EXPECT_EQ(Cmp(Ansi("-"), 3, Ansi("0"), 3), cmpLess);
    EXPECT_EQ(Cmp(Ansi("\xE9"), 3, Ansi("f"), 3), cmpLess);
    EXPECT_EQ(Cmp(Ansi("ABC"), 3, Ansi("abc"), 3, true), cmpEqual);
    EXPECT_EQ(Cmp(Ansi("ABC"), 3, Ansi("abd"), 3, true), cmpLess);
    // Numbers meeting text are compared as text.
    EXPECT_EQ(Cmp(Ansi("10"), 3, Bytes(int32_t(9)), 7), cmpLess);
    EXPECT_EQ(Cmp(Bytes(uint16_t(1)), 21, Ansi("True"), 3), cmpEqual);
    // Wide text, unaligned as in engine blocks, and wide meeting ANSI.
    EXPECT_EQ(Cmp(Wide(u"abc"), 4, Wide(u"ABC"), 2, true, -1, 1, 1), cmpEqual);
    EXPECT_EQ(Cmp(Wide(u"\u00E9"), 4, Ansi("e"), 3, false, -1, 1, 0), cmpGreater);
    std::u16string longText(300, u'x');
    EXPECT_EQ(Cmp(Wide(longText + u"a"), 4, Wide(longText + u"b"), 4, false, -1, 1, 1), cmpLess);
    EXPECT_EQ(Cmp(Wide(longText + u"a"), 4, Wide(longText + u"b"), 4, false, 300, 1, 1), cmpEqual);
}

TEST(CompareValuesTest, LengthLimitsAndNeverReadsPastTheTerminator) {
    EXPECT_EQ(Cmp(Ansi("abcX"), 3, Ansi("abcY"), 3, false, 3), cmpEqual);
    EXPECT_EQ(Cmp(Ansi("abcX"), 3, Ansi("abcY"), 3, false, 4), cmpLess);
    // Bytes after the terminators differ; a length beyond both strings stops at them.
    Buf a = {'a', 'b', 0, 'z', 'z'}, b = {'a', 'b', 0, 'y', 'y'};
    EXPECT_EQ(Cmp(a, 3, b, 3, false, 5), cmpEqual);
    Buf wa = {'a', 0, 0, 0, 'z', 0}, wb = {'a', 0, 0, 0, 'y', 0};
    EXPECT_EQ(Cmp(wa, 4, wb, 4, false, 3), cmpEqual);
    EXPECT_EQ(Cmp(Ansi("ab"), 3, Ansi("abc"), 3, false, 2), cmpEqual);
    EXPECT_EQ(Cmp(Ansi("ab"), 3, Ansi("abc"), 3, false, 3), cmpLess);
}

TEST(CompareValuesTest, MemosAreReadWithinTheirSize) {
    // Memos carry no terminator: the sized form keeps to the given byte counts.
    Buf memo = {'a', 'b', 'c', 'z', 'z'};
    Buf text = Ansi("abc");
    EXPECT_EQ(CompareValuesSized(memo.data(), 3, 19, false, text.data(), 4, 3, false, false, -1), cmpEqual);
    EXPECT_EQ(CompareValuesSized(memo.data(), 3, 19, false, memo.data(), 5, 19, false, false, -1), cmpLess);
    Buf wmemo = {'a', 0, 'b', 0, 'q', 0};
    EXPECT_EQ(CompareValuesSized(wmemo.data(), 4, 20, false, text.data(), 4, 3, false, false, -1), cmpLess);
    EXPECT_EQ(CompareValuesSized(wmemo.data(), 4, 20, false, Ansi("ab").data(), 3, 3, false, false, -1),
              cmpEqual);
}

// Each stored integer is read in its own width and sign, at any address, and never beyond
// its width (the bytes after it are set so that a wider read would show).
TEST(StoredIntegerTest, EachWidthAndSignAtAnyAddress) {
    struct Case {
        uint8_t type;
        Buf stored; // little-endian
        int64_t expected;
    };
    const Case cases[] = {
        {bdtInt8, {0x7F}, 127},
        {bdtInt8, {0x80}, -128},
        {bdtUInt8, {0xFF}, 255},
        {bdtInt16, {0x00, 0x80}, -32768},
        {bdtInt16, {0xFF, 0x7F}, 32767},
        {bdtUInt16, {0xFF, 0xFF}, 65535},
        {bdtInt32, {0x00, 0x00, 0x00, 0x80}, INT32_MIN},
        {bdtInt32, {0xFE, 0xFF, 0xFF, 0xFF}, -2},
        {bdtUInt32, {0xFF, 0xFF, 0xFF, 0xFF}, 4294967295LL},
        {bdtInt64, {0, 0, 0, 0, 0, 0, 0, 0x80}, INT64_MIN},
        {bdtInt64, {0x01, 0, 0, 0, 0x01, 0, 0, 0}, 0x100000001LL},
        {bdtDate, {0x00, 0x00, 0x00, 0x80}, INT32_MIN}, // the no-date marker
        {bdtDate, {0x66, 0x46, 0x0B, 0x00}, 738918},
        {bdtTime, {0xFF, 0x5B, 0x26, 0x05}, 86399999},
        {bdtBoolean, {0xFF, 0xFF}, 1},
        {bdtBoolean, {0x00, 0x01}, 1},
        {bdtBoolean, {0x00, 0x00}, 0},
        // Types that hold no integer.
        {bdtDouble, {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}, 0},
        {bdtString, {'7', 0}, 0},
        {bdtNone, {0x01}, 0},
    };
    for (const Case& c : cases) {
        for (size_t offset : {size_t(0), size_t(1), size_t(3)}) {
            Buf buffer(offset, 0x00);
            buffer.insert(buffer.end(), c.stored.begin(), c.stored.end());
            buffer.resize(buffer.size() + 8, 0xA5);
            EXPECT_EQ(LoadStoredInteger(buffer.data() + offset, c.type), c.expected)
                << "type " << int(c.type) << ", offset " << offset;
        }
    }
}

} // namespace
