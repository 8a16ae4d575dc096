#pragma once
// Data types of the engine and the type table that joins them.
//
// Every value has two numbers: the engine data type (1..36), what a column is declared as
// and what SQL type words name, and the base data type (1..24), how the value is held in
// memory, in records and in values. One read-only table of 60 rows ties type words, engine
// types, base types and host field types together; every translation is a first-match scan
// of that table (so the first row of a type gives its name and its mappings).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/dataset/dbcommon.h"
#include "platform/kernel/datetime.h"

namespace zdb {

using TZDBDataType = uint8_t;     // engine data type, 0 = none
using TZDBBaseDataType = uint8_t; // base data type, 0 = none / incompatible

// Engine data types.
enum : TZDBDataType {
    dtNone = 0,
    dtChar = 1,
    dtString = 2,
    dtWideChar = 3,
    dtWideString = 4,
    dtShortInt = 5,
    dtSmallInt = 6,
    dtInteger = 7,
    dtLargeInt = 8,
    dtByte = 9,
    dtWord = 10,
    dtCardinal = 11,
    dtAutoInc = 12,
    dtAutoIncShortInt = 13,
    dtAutoIncSmallInt = 14,
    dtAutoIncInteger = 15,
    dtAutoIncLargeInt = 16,
    dtAutoIncByte = 17,
    dtAutoIncWord = 18,
    dtAutoIncCardinal = 19,
    dtSingle = 20,
    dtFloat = 21,
    dtExtended = 22,
    dtLogical = 23,
    dtCurrency = 24,
    dtDate = 25,
    dtTime = 26,
    dtDateTime = 27,
    dtTimeStamp = 28,
    dtBytes = 29,
    dtVarBytes = 30,
    dtBlob = 31,
    dtGraphic = 32,
    dtMemo = 33,
    dtFormattedMemo = 34,
    dtWideMemo = 35,
    dtGuid = 36,
};

// Base data types.
enum : TZDBBaseDataType {
    bdtNone = 0,
    bdtFixedChar = 1,     // fixed-length ANSI characters (also GUID text)
    bdtFixedWideChar = 2, // fixed-length wide characters
    bdtString = 3,        // variable ANSI string
    bdtWideString = 4,    // variable wide string
    bdtInt8 = 5,
    bdtInt16 = 6,
    bdtInt32 = 7,
    bdtInt64 = 8,
    bdtUInt8 = 9,
    bdtUInt16 = 10,
    bdtUInt32 = 11,
    bdtSingle = 12,    // 4-byte float
    bdtDouble = 13,    // 8-byte float
    bdtExtended = 14,  // 10-byte float
    bdtDate = 15,      // int32 day number
    bdtTime = 16,      // int32 milliseconds of the day
    bdtTimeStamp = 17, // TZDBTimeStamp
    bdtBlob = 18,
    bdtMemo = 19,     // ANSI text BLOB
    bdtWideMemo = 20, // wide text BLOB
    bdtBoolean = 21,  // 2 bytes, nonzero is true
    bdtCurrency = 22, // 8 bytes
    bdtBytes = 23,    // fixed bytes
    bdtVarBytes = 24,
};

// Field types of the host data-access layer, by their ordinals there.
using plat::TFieldType;
using enum plat::TFieldType;

struct TZDBTypeRow {
    const char* Name;
    TZDBDataType DataType;
    TZDBBaseDataType BaseType;
    TFieldType FieldType;
};
// The 60 rows in their fixed order.
std::span<const TZDBTypeRow> TypeTable();

// First-match lookups.
TZDBBaseDataType DataTypeToBaseType(TZDBDataType dataType); // 0 when absent
TZDBDataType BaseTypeToDataType(TZDBBaseDataType baseType); // 0 when absent
TZDBDataType FieldTypeToDataType(TFieldType fieldType);     // raises 30289 when absent
TFieldType DataTypeToFieldType(TZDBDataType dataType);      // ftUnknown when absent
std::string DataTypeToName(TZDBDataType dataType);          // "Unknown" when absent
std::string BaseTypeToName(TZDBBaseDataType baseType);      // "Unknown" when absent
// SQL column type word (any case) to its engine type; 0 when no row has that word.
TZDBDataType NameToDataType(std::string_view name);

// Predicates over the types. Base types:
inline bool IsBlobBaseType(TZDBBaseDataType t) { // BLOB, memo, wide memo
    return t >= bdtBlob && t <= bdtWideMemo;
}
inline bool IsStringBaseType(TZDBBaseDataType t) { // fixed and variable, ANSI and wide
    return t >= bdtFixedChar && t <= bdtWideString;
}
inline bool IsWideStringBaseType(TZDBBaseDataType t) {
    return t == bdtFixedWideChar || t == bdtWideString;
}
inline bool IsAnsiStringBaseType(TZDBBaseDataType t) {
    return t == bdtFixedChar || t == bdtString;
}
inline bool IsVarStringBaseType(TZDBBaseDataType t) {
    return t == bdtString || t == bdtWideString;
}
// Text held as ANSI characters (the ANSI strings and memo) or as wide ones (the wide
// strings and wide memo).
inline bool IsAnsiTextBaseType(TZDBBaseDataType t) {
    return IsAnsiStringBaseType(t) || t == bdtMemo;
}
inline bool IsWideTextBaseType(TZDBBaseDataType t) {
    return IsWideStringBaseType(t) || t == bdtWideMemo;
}
inline bool IsTextBaseType(TZDBBaseDataType t) { // the strings and memos
    return IsAnsiTextBaseType(t) || IsWideTextBaseType(t);
}
inline bool IsIntegerBaseType(TZDBBaseDataType t) { // signed and unsigned, 8 to 64 bits
    return t >= bdtInt8 && t <= bdtUInt32;
}
// Values held as floating point: the three float widths and currency (an 8-byte double).
inline bool IsFloatBaseType(TZDBBaseDataType t) {
    return (t >= bdtSingle && t <= bdtExtended) || t == bdtCurrency;
}
inline bool IsNumericBaseType(TZDBBaseDataType t) { // integers and floats
    return IsIntegerBaseType(t) || IsFloatBaseType(t);
}
inline bool IsDateTimeBaseType(TZDBBaseDataType t) { // date, time, date-time
    return t >= bdtDate && t <= bdtTimeStamp;
}
// Engine types:
inline bool IsBlobDataType(TZDBDataType t) { // BLOB, graphic, memo, formatted memo, wide memo
    return t >= dtBlob && t <= dtWideMemo;
}
inline bool IsStringDataType(TZDBDataType t) { // the four string types and GUID
    return (t >= dtChar && t <= dtWideString) || t == dtGuid;
}
inline bool IsBytesDataType(TZDBDataType t) {
    return t == dtBytes || t == dtVarBytes;
}
inline bool IsAutoincDataType(TZDBDataType t) {
    return t >= dtAutoInc && t <= dtAutoIncCardinal;
}
inline bool IsStringOrBytesDataType(TZDBDataType t) {
    return IsStringDataType(t) || IsBytesDataType(t);
}
// The character, number and date-time types and the memos; not bytes, varbytes, BLOB,
// graphic or GUID.
inline bool IsComparableDataType(TZDBDataType t) {
    return (t >= dtChar && t <= dtTimeStamp) || (t >= dtMemo && t <= dtWideMemo);
}

// In-memory form of base type 17: day number (host date-time 0 = day 693594, i.e. days
// counted from 0001-01-01 = day 1), then milliseconds of the day, always 0..86399999.
struct TZDBTimeStamp {
    int32_t Date;
    int32_t Time;
    bool operator==(const TZDBTimeStamp&) const = default;
};
static_assert(sizeof(TZDBTimeStamp) == 8);

constexpr int32_t TimeStampDateDelta = 693594;
// A date-time that holds a time alone (the no-date marker as its day) as that time of the host's
// day 0, 1899-12-30: the marker is no calendar day. Any other is returned as it is.
inline TZDBTimeStamp OnHostDayZero(TZDBTimeStamp ts) {
    if (ts.Date == INT32_MIN) ts.Date = TimeStampDateDelta;
    return ts;
}
constexpr int32_t MSecsPerDay = 86400000;

// Conversions between host date-times and the engine forms. Host date-times before
// 1899-12-30 keep the host convention: -1.25 is 1899-12-29 06:00 (the fraction counts
// forward from that day's midnight). A day number outside 32 bits raises plat::EIntOverflow.
plat::TDateTime TimeStampDateToDateTime(int32_t day);
int32_t DateTimeToTimeStampDate(plat::TDateTime dt);
plat::TDateTime MSecsToTimeFraction(int32_t ms); // frac(ms / 86400000)
int32_t TimeFractionToMSecs(plat::TDateTime dt); // 0..86399999, half to even; a full day wraps to 0
plat::TDateTime TimeStampToDateTime(const TZDBTimeStamp& ts);
TZDBTimeStamp DateTimeToTimeStamp(plat::TDateTime dt); // a rounded full day carries into the next day

// Date and time literals: fields of exactly 4 (year) or 2 digits separated by any one
// character, the whole text used up (one trailing character is tolerated). Malformed text
// gives false; an impossible date or time raises plat::EConvertError from the encoder.
bool ParseDateLiteral(std::string_view text, plat::TDateTime& out);      // YYYY-MM-DD
bool ParseTimeLiteral(std::string_view text, plat::TDateTime& out);      // HH:MM:SS
bool ParseTimeStampLiteral(std::string_view text, plat::TDateTime& out); // YYYY-MM-DD HH:MM:SS

// SQL LIKE: "%" any run of characters, "_" exactly one; with useEscape the escape character
// makes the next pattern character literal. Characters compare through the engine collation
// (collation.h), ignoring case when asked. A value that is used up matches a remaining
// pattern only when that pattern is exactly "%" (so "a" does not match "a%%").
bool MatchLikePattern(std::string_view value, std::string_view pattern, bool useEscape, bool caseInsensitive,
                      char escapeChar);
bool MatchLikePatternWide(std::u16string_view value, std::u16string_view pattern, bool useEscape,
                          bool caseInsensitive, char16_t escapeChar);

} // namespace zdb
