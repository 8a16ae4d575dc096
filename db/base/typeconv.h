#pragma once
// How values of different base data types meet: the common type of two operands, the
// conversion of a value buffer from one base type to another, and the order of two values
// (NULLs included).
//
// Values are raw buffers in the binary form of their base types (little-endian, unaligned):
// strings are their characters followed by a zero terminator (ANSI bytes, or UTF-16 code
// units for the wide types), a memo (19) or wide memo (20) is its characters without one,
// dates are int32 day numbers, times int32 milliseconds, date-times a TZDBTimeStamp,
// logical values 2 bytes (nonzero true), currency an 8-byte double, extended 10 bytes.
//
// Texts written and read by the conversions do not depend on the process locale: numbers
// use "." as the decimal separator, dates are "yyyy-mm-dd", times "hh:nn:ss" and date-times
// "yyyy-mm-dd hh:nn:ss" (the time left out at midnight).
#include <cstdint>
#include <string>
#include <type_traits>

#include "db/base/datatypes.h"
#include "db/base/lebytes.h"

namespace zdb {

// Codes of CompareValues.
enum : uint8_t {
    cmpEqual = 0,
    cmpLess = 1,
    cmpGreater = 2,
    cmpFirstNull = 3,
    cmpSecondNull = 4,
    cmpBothNull = 5,
};

// A comparison code with NULL ordered first and equal to NULL.
inline uint8_t NullsFirstOrder(uint8_t r) {
    if (r == cmpFirstNull) return cmpLess;
    if (r == cmpSecondNull) return cmpGreater;
    if (r == cmpBothNull) return cmpEqual;
    return r;
}

// The base type in which an operation on (or a comparison of) values of the two types is
// carried out; 0 when they are incompatible. The table is not symmetric: (5, 10) gives 10
// and (10, 5) gives 7. A string meeting a date, time or date-time gives the string type,
// or the date/time type when dateTimeFlag is set (comparisons set it, arithmetic does not).
TZDBBaseDataType GetResultDataType(TZDBBaseDataType left, TZDBBaseDataType right, bool dateTimeFlag);

// The base type two values are compared in, the same for either order: the result type with
// the date/time flag set, except that integers of mixed signedness meet in the narrowest
// signed type that holds both (SHORTINT or SMALLINT with WORD in INTEGER, with CARDINAL in
// LARGEINT), so that each side is compared as the value it is (-1 < 65535 both ways).
TZDBBaseDataType GetComparisonDataType(TZDBBaseDataType type1, TZDBBaseDataType type2);

// The same over engine types: the left engine type when the result is the left base type,
// else the right one when it is the right base type, else BaseTypeToDataType of the result.
TZDBDataType GetResultAdvDataType(TZDBDataType left, TZDBDataType right, bool dateTimeFlag);

// Converts one value into a new MemoryManager block that the caller owns and frees.
// `source` points at the value (for string types at the characters); `sourceSize` is its
// byte count, or -1 when unknown (strings then run to their terminator). A pair of types
// without a conversion raises 30052 "Cannot cast from '%s' to '%s'"; a conversion that fails
// on the value (malformed number or date, out of range) raises 30051 with the same text.
void* ConvertValue(const void* source, int32_t sourceSize, TZDBBaseDataType fromType, int32_t& resultSize,
                   TZDBBaseDataType toType);
void* ConvertValue(const void* source, int32_t sourceSize, TZDBBaseDataType fromType,
                   TZDBBaseDataType toType);

// Orders two values: 0 equal, 1 first less, 2 first greater, 3 first NULL, 4 second NULL,
// 5 both NULL (a NULL side's data is not touched). Equal types (not memo or wide memo) are
// compared directly; otherwise each side whose type differs from
// GetComparisonDataType(type1, type2) is converted to it first (30044 when there is none).
// A missing data pointer raises 30140 "Value is Null"; BLOB and bytes types raise 30047.
// Strings compare by the engine collation (collation.h); `length` >= 0 compares at most
// that many characters of each side (never past a terminator), -1 whole strings. `locale`
// is accepted for callers that pass one; the collation is the same for every locale.
uint8_t CompareValues(const void* value1, TZDBBaseDataType type1, bool value1IsNull, const void* value2,
                      TZDBBaseDataType type2, bool value2IsNull, int32_t locale, bool caseInsensitive,
                      int32_t length);
// The same with the byte counts of both values (-1 when unknown), so that values without a
// terminator (memo, wide memo) are read within their bounds.
uint8_t CompareValuesSized(const void* value1, int32_t size1, TZDBBaseDataType type1, bool value1IsNull,
                           const void* value2, int32_t size2, TZDBBaseDataType type2, bool value2IsNull,
                           bool caseInsensitive, int32_t length);
// -1 for codes 1 and 3, 1 for 2 and 4, 0 for 0 and 5: NULL sorts first and equals NULL.
int CompareValuesAsInteger(const void* value1, TZDBBaseDataType type1, bool value1IsNull, const void* value2,
                           TZDBBaseDataType type2, bool value2IsNull, int32_t locale, bool caseInsensitive,
                           int32_t length);
inline int CompareCodeToInteger(uint8_t code) {
    static constexpr int map[6] = {0, -1, 1, -1, 1, 0};
    return code < 6 ? map[code] : 0;
}

// The stored value of base type t at p (any address) as a 64-bit integer: an integer type
// by its width and sign, a date or time as its int32 count, a logical value as 1 (true) or
// 0 (false). Any other type gives 0. Shared by the typed value's arithmetic and the
// expression nodes' integer paths.
inline int64_t LoadStoredInteger(const void* p, TZDBBaseDataType t) {
    switch (t) {
    case bdtInt8:
        return LoadUnaligned<int8_t>(p);
    case bdtInt16:
        return LoadUnaligned<int16_t>(p);
    case bdtInt32:
    case bdtDate:
    case bdtTime:
        return LoadUnaligned<int32_t>(p);
    case bdtInt64:
        return LoadUnaligned<int64_t>(p);
    case bdtUInt8:
        return LoadUnaligned<uint8_t>(p);
    case bdtUInt16:
        return LoadUnaligned<uint16_t>(p);
    case bdtUInt32:
        return LoadUnaligned<uint32_t>(p);
    case bdtBoolean:
        return LoadUnaligned<uint16_t>(p) != 0 ? 1 : 0;
    default:
        return 0;
    }
}

// -1, 0 or 1 for two numbers. Floats are ordered whole: a NaN (which a text such as 'NaN' can
// bring into a field) equals every other NaN and sorts after every number, where the plain
// operators would make it equal to everything and an index of such values lose its order.
template <class T> inline int CompareNumbers(T x, T y) {
    if (x < y) return -1;
    if (y < x) return 1;
    if constexpr (std::is_floating_point_v<T>) {
        const bool nx = x != x, ny = y != y;
        if (nx != ny) return nx ? 1 : -1;
    }
    return 0;
}

// Compares two stored values of one fixed-width number type in place (integers, dates, times,
// single and double floats, Boolean): Result is -1, 0 or 1. False, Result untouched, for any
// other base type. Shared by the value comparison and the B-tree's key comparison.
inline bool CompareStoredNumbers(const void* a, const void* b, uint8_t baseType, int& result) {
    const auto three = [&result](auto x, auto y) {
        result = CompareNumbers(x, y);
        return true;
    };
    switch (baseType) {
    case bdtInt8:
        return three(LoadUnaligned<int8_t>(a), LoadUnaligned<int8_t>(b));
    case bdtInt16:
        return three(LoadUnaligned<int16_t>(a), LoadUnaligned<int16_t>(b));
    case bdtInt32:
    case bdtDate:
    case bdtTime:
        return three(LoadUnaligned<int32_t>(a), LoadUnaligned<int32_t>(b));
    case bdtInt64:
        return three(LoadUnaligned<int64_t>(a), LoadUnaligned<int64_t>(b));
    case bdtUInt8:
        return three(LoadUnaligned<uint8_t>(a), LoadUnaligned<uint8_t>(b));
    case bdtUInt16:
        return three(LoadUnaligned<uint16_t>(a), LoadUnaligned<uint16_t>(b));
    case bdtUInt32:
        return three(LoadUnaligned<uint32_t>(a), LoadUnaligned<uint32_t>(b));
    case bdtSingle:
        return three(LoadUnaligned<float>(a), LoadUnaligned<float>(b));
    case bdtDouble:
        return three(LoadUnaligned<double>(a), LoadUnaligned<double>(b));
    case bdtBoolean:
        return three(LoadUnaligned<uint16_t>(a) != 0, LoadUnaligned<uint16_t>(b) != 0);
    default:
        return false;
    }
}

// A converted value without a MemoryManager block: fixed-size results are held inline,
// strings in Text (ANSI) or WideText. Used by the typed value's reads and by CompareValues
// so that the common conversions cost no heap traffic.
struct TZDBConverted {
    alignas(16) unsigned char Fixed[16];
    int32_t FixedSize = 0;
    enum Kind : uint8_t { kFixed, kAnsi, kWide } Form = kFixed;
    std::string Text;
    std::u16string WideText;
    // The value's bytes as they are compared (a text with its terminator), and their count.
    const void* Bytes(int32_t& size) const;
};
// Same rules and errors as ConvertValue.
void ConvertValueTo(const void* source, int32_t sourceSize, TZDBBaseDataType fromType,
                    TZDBBaseDataType toType, TZDBConverted& out);

// The day numbers of 0001-01-01 and 9999-12-31: the dates a DATE holds.
constexpr int32_t MinDayNumber = 1;
constexpr int32_t MaxDayNumber = 3652059;
// Refuses a DATE, TIME or TIMESTAMP value (its stored bytes, converted from a value of type
// `from`) that the type does not hold, with 30051 "Cannot cast from '<from>' to '<type>'": a
// day outside MinDayNumber .. MaxDayNumber, a time of day outside 0 .. 86399999 ms (a
// TIMESTAMP may carry the no-date marker of a time alone). Any other type passes.
void CheckDateTimeInRange(const void* data, TZDBBaseDataType type, TZDBBaseDataType from);

// The fixed texts of dates and times.
std::string DayNumberToText(int32_t day); // yyyy-mm-dd
std::string MSecsToText(int32_t ms);      // hh:nn:ss
std::string TimeStampToText(const TZDBTimeStamp& ts);
// Currency text: up to four decimals, trailing zeros left out.
std::string CurrencyToText(double value);

} // namespace zdb
