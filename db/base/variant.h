#pragma once
// TZDBVariant: one SQL value of one base data type, or NULL. Field values, defaults,
// parameters, constants and intermediate results of expressions travel in it.
//
// The value is held in the binary form of its base type (typeconv.h) in a MemoryManager
// block that the value owns, or in somebody else's buffer that it only refers to (never
// freed here; the buffer must outlive the value). Typed reads and writes convert through
// ConvertValue; comparisons go through CompareValues.
#include <cstdint>
#include <string>

#include "db/base/datatypes.h"
#include "platform/kernel/datetime.h"
#include "platform/kernel/stream.h"
#include "platform/kernel/variant.h"

namespace zdb {

class TZDBVariant {
public:
    // A NULL value of the given base type, without data.
    explicit TZDBVariant(TZDBBaseDataType dataType = 0) : type_(dataType) {}
    ~TZDBVariant();
    TZDBVariant(const TZDBVariant&) = delete;
    TZDBVariant& operator=(const TZDBVariant&) = delete;
    // Moving hands the data (owned or referred) over; the source becomes an untyped NULL.
    TZDBVariant(TZDBVariant&& o) noexcept;
    TZDBVariant& operator=(TZDBVariant&& o) noexcept;

    TZDBBaseDataType DataType() const { return type_; }
    int32_t DataSize() const { return size_; }
    const void* Data() const { return data_; }
    void* Data() { return data_; }
    bool IsReference() const { return reference_ != 0; }
    // NULL when the null flag is set or there is no data.
    bool IsNull() const { return null_ != 0 || data_ == nullptr; }

    // Frees owned data; the value becomes a NULL of newDataType without data.
    void Clear(TZDBBaseDataType newDataType);
    // Sets the null flag only; the data stays.
    void SetNull() { null_ = 1; }
    // A non-NULL value is cast; a NULL value with data is cleared; else the type is set.
    void SetDataType(TZDBBaseDataType newType);
    // Raises 30016 "Value is Null" when the value is NULL.
    void CheckNotNull() const;

    // Takes type, size and null flag of source; with copy the bytes go into an owned block,
    // without it this value refers to source's data.
    void Assign(const TZDBVariant& source, bool copy);
    // The value becomes a non-NULL value of dataType holding size bytes of buffer.
    // copyMode 0 refers to the caller's buffer; 1 copies (into the owned block in place when
    // it has exactly size bytes). For the fixed-size types size must be GetDataTypeSize(type, 0):
    // the operators and comparisons read that many bytes.
    void SetData(const void* buffer, int32_t size, int copyMode, TZDBBaseDataType dataType);
    // Copies the data into buffer: false when NULL or for a string shorter than 2 bytes;
    // 20056 "Buffer size exceeded" when bufferSize is not -1 and the data is larger.
    bool GetData(void* buffer, int32_t bufferSize) const;

    // The generic typed write and read. `value` points at a value of base type t; for the
    // ANSI types 1 and 3 (and BLOB 18 on reading) at a std::string, for the wide types 2 and
    // 4 at a std::u16string. Writing an empty string makes the value NULL; reading a string
    // from NULL gives an empty one, any other type raises 30016.
    void SetAsType(const void* value, TZDBBaseDataType t);
    void GetAsType(void* value, TZDBBaseDataType t) const;

    int8_t GetAsShortInt() const { return get<int8_t>(bdtInt8); }
    void SetAsShortInt(int8_t v) { SetAsType(&v, bdtInt8); }
    int16_t GetAsSmallInt() const { return get<int16_t>(bdtInt16); }
    void SetAsSmallInt(int16_t v) { SetAsType(&v, bdtInt16); }
    int32_t GetAsInteger() const { return get<int32_t>(bdtInt32); }
    void SetAsInteger(int32_t v) { SetAsType(&v, bdtInt32); }
    int64_t GetAsLargeInt() const { return get<int64_t>(bdtInt64); }
    void SetAsLargeInt(int64_t v) { SetAsType(&v, bdtInt64); }
    uint8_t GetAsByte() const { return get<uint8_t>(bdtUInt8); }
    void SetAsByte(uint8_t v) { SetAsType(&v, bdtUInt8); }
    uint16_t GetAsWord() const { return get<uint16_t>(bdtUInt16); }
    void SetAsWord(uint16_t v) { SetAsType(&v, bdtUInt16); }
    uint32_t GetAsCardinal() const { return get<uint32_t>(bdtUInt32); }
    void SetAsCardinal(uint32_t v) { SetAsType(&v, bdtUInt32); }
    std::string GetAsString() const;
    void SetAsString(const std::string& v) { SetAsType(&v, bdtString); }
    std::u16string GetAsWideString() const;
    void SetAsWideString(const std::u16string& v) { SetAsType(&v, bdtWideString); }
    float GetAsSingle() const { return get<float>(bdtSingle); }
    void SetAsSingle(float v) { SetAsType(&v, bdtSingle); }
    double GetAsDouble() const { return get<double>(bdtDouble); }
    void SetAsDouble(double v) { SetAsType(&v, bdtDouble); }
    long double GetAsExtended() const;
    void SetAsExtended(long double v);
    int32_t GetAsDateNumber() const { return get<int32_t>(bdtDate); }
    void SetAsDateNumber(int32_t day) { SetAsType(&day, bdtDate); }
    int32_t GetAsTimeNumber() const { return get<int32_t>(bdtTime); }
    void SetAsTimeNumber(int32_t ms) { SetAsType(&ms, bdtTime); }
    TZDBTimeStamp GetAsTimeStampRecord() const { return get<TZDBTimeStamp>(bdtTimeStamp); }
    void SetAsTimeStampRecord(const TZDBTimeStamp& ts) { SetAsType(&ts, bdtTimeStamp); }
    bool GetAsBoolean() const { return get<uint16_t>(bdtBoolean) != 0; }
    void SetAsBoolean(bool v) {
        uint16_t w = v ? 0xFFFF : 0;
        SetAsType(&w, bdtBoolean);
    }
    double GetAsCurrency() const { return get<double>(bdtCurrency); }
    void SetAsCurrency(double v) { SetAsType(&v, bdtCurrency); }
    // Host date-times.
    plat::TDateTime GetAsDate() const { return TimeStampDateToDateTime(GetAsDateNumber()); }
    void SetAsDate(plat::TDateTime dt) { SetAsDateNumber(DateTimeToTimeStampDate(dt)); }
    plat::TDateTime GetAsTime() const { return MSecsToTimeFraction(GetAsTimeNumber()); }
    void SetAsTime(plat::TDateTime dt) { SetAsTimeNumber(TimeFractionToMSecs(dt)); }
    plat::TDateTime GetAsTimeStamp() const { return TimeStampToDateTime(GetAsTimeStampRecord()); }
    void SetAsTimeStamp(plat::TDateTime dt) { SetAsTimeStampRecord(DateTimeToTimeStamp(dt)); }

    // Exchange with the host variant. Reading: NULL gives the null variant; strings and BLOB
    // a string, wide strings a wide string, integers (but 64-bit) a 32-bit integer (CARDINAL
    // keeps its bits), floats and currency a double, date and time their host date-time as
    // a double, date-time a date; 64-bit integers, memo, wide memo and bytes raise 30114.
    // Writing: empty and null make the value NULL; smallint, integer, single, double,
    // currency, date, wide string, boolean, byte and ANSI string are stored through the
    // accessors of base types 6, 7, 12, 13, 22, 17, 4, 21, 9 and 3; others raise 30113.
    plat::Variant GetAsVariant() const;
    void SetAsVariant(const plat::Variant& v);

    // Converts the held value in place; a NULL value only changes its type. On a failed
    // conversion the value is unchanged.
    void Cast(TZDBBaseDataType newType);

    bool IsNumeric() const { return IsNumericBaseType(type_); }
    bool IsString() const { return IsStringBaseType(type_); }
    bool IsWideString() const { return IsWideStringBaseType(type_); }
    bool IsBlob() const { return IsBlobBaseType(type_); }
    bool IsDateTime() const { return IsDateTimeBaseType(type_); }
    // Characters of a string value (size less the terminator); -1 for NULL or other types.
    int32_t GetStringLength() const;

    // CompareValues of this value and other: 0 equal, 1 less, 2 greater; with rawResult the
    // NULL codes 3, 4, 5 as they are, else folded to 1, 2, 0 (NULL first, NULL = NULL). With
    // partial, strings are compared over the shorter one's length.
    uint8_t Compare(const TZDBVariant& other, bool rawResult, bool partial, bool caseInsensitive) const;

    // Operators in place on this value; other is only read. There is no subtraction: a - b
    // is a + (-b).
    void Negate();
    void Add(const TZDBVariant& other);
    void Multiply(const TZDBVariant& other);
    void Divide(const TZDBVariant& other);

    // u8 type, u8 null flag, and when not NULL i32 size and the data bytes (little-endian).
    // Write errors 10179-10182, read errors 10183-10186 in field order. Loading clears the
    // value first; loaded data is owned. A size the stream cannot hold raises 10186 before any
    // memory is taken; a fixed-size type with another size raises 10185.
    void SaveToStream(plat::TStream& stream) const;
    void LoadFromStream(plat::TStream& stream);

private:
    template <class T> T get(TZDBBaseDataType t) const {
        T v;
        GetAsType(&v, t);
        return v;
    }
    void freeData();
    void adopt(void* block, int32_t size); // owned block replaces the data
    void binaryOp(const TZDBVariant& other, char op);

    TZDBBaseDataType type_ = 0;
    int32_t size_ = 0;
    void* data_ = nullptr;
    uint8_t reference_ = 0;
    uint8_t null_ = 1;
};

} // namespace zdb
