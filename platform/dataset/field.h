#pragma once
// A field of a data set's current record: one class for every field type, reading and
// writing the value through the data set with the class library's conversions.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/dataset/dbcommon.h"
#include "platform/kernel/datetime.h"
#include "platform/kernel/variant.h"

namespace plat {

class TDataSet;

// The value a data set exchanges with its driver for a field is a Variant of the field's
// stored form (Null when the field is null):
//   String, FixedChar, Memo, FmtMemo, Guid             varString (ANSI text)
//   WideString                                         varOleStr
//   Smallint / Integer, AutoInc / Word / Largeint      varSmallint / varInteger / varWord / varInt64
//   Boolean                                            varBoolean
//   Float, Currency, BCD                               varDouble
//   Date, Time, DateTime                               varDate (days since 1899-12-30)
//   Bytes, VarBytes, Blob, Graphic, TypedBinary, OLE   varString (the bytes)
//
// Reads of a null field give "", 0, false and Null. Reads and writes that convert between
// kinds follow the class library's field classes; a pair with no conversion raises
// EDatabaseError "Cannot access field '%s' as type %s". Text that does not parse raises
// EConvertError ("'%s' is not a valid integer value", "... floating point value", "... boolean
// value"); an integer outside a narrow type's range raises EDatabaseError "%d is not a valid
// value for field '%s'. The allowed range is %d to %d". Writing "" stores NULL.
//
// A field belongs to its data set and is valid while the data set is open; any use after it
// closed raises EDatabaseError "Cannot perform this operation on a closed dataset" (the object
// itself stays alive until the data set is destroyed, and comes back to life when the data set
// reopens with the same definition).
class TField {
public:
    TField(const TField&) = delete;
    TField& operator=(const TField&) = delete;

    const std::string& FieldName() const { return def_.Name; }
    TFieldType DataType() const { return def_.DataType; }
    std::int32_t Size() const { return def_.Size; }
    int FieldNo() const { return def_.FieldNo; } // 1-based; -1 for calculated and lookup fields
    bool Required() const { return def_.Required; }
    bool IsBlob() const { return IsBlobFieldType(def_.DataType); }
    bool IsIndexField() const;
    TDataSet& DataSet() const { return *ds_; }
    TFieldKind FieldKind() const { return kind_; }
    bool Calculated() const { return kind_ != TFieldKind::fkData; }
    // A lookup field: the value of LookupResultField of the record of LookupDataSet whose
    // LookupKeyFields equal this data set's KeyFields (";"-separated lists); Null when none.
    const std::string& KeyFields() const { return keyFields_; }
    TDataSet* LookupDataSet() const { return lookupDataSet_; }
    const std::string& LookupKeyFields() const { return lookupKeyFields_; }
    const std::string& LookupResultField() const { return lookupResultField_; }

    bool IsNull() const;
    void Clear();

    std::string AsString() const;
    // String fields keep at most Size bytes, backing off so that a UTF-8 sequence is not split.
    void SetAsString(std::string_view s);
    std::u16string AsWideString() const;
    // Wide-string fields keep at most Size code units, not splitting a surrogate pair.
    void SetAsWideString(std::u16string_view s);
    std::int32_t AsInteger() const;
    void SetAsInteger(std::int32_t v);
    std::int64_t AsLargeInt() const;
    void SetAsLargeInt(std::int64_t v);
    bool AsBoolean() const;
    void SetAsBoolean(bool v);
    double AsFloat() const;
    void SetAsFloat(double v);
    TDateTime AsDateTime() const;
    void SetAsDateTime(TDateTime v); // a Date field keeps the day, a Time field the time of day
    Variant Value() const;           // the stored form, or Null
    void SetValue(const Variant& v); // Empty and Null clear the field

    // The value in its buffer form, DataSize() bytes:
    //   String, FixedChar, Guid      the text and a terminating zero (Size + 1 bytes)
    //   WideString, Date, Time, DateTime   as TDataSet::DataConvert gives them
    //   Smallint, Word               int16, uint16
    //   Integer, AutoInc             int32
    //   Largeint                     int64
    //   Boolean                      uint16, 0 or 1
    //   Float, Currency, BCD         double
    //   Bytes                        Size bytes (zero-filled after a shorter value)
    //   VarBytes                     uint16 length, then Size bytes
    // BLOB fields have no buffer form (0; GetData and SetData raise "Cannot access field '%s'
    // as type %s").
    std::size_t DataSize() const;
    // False, buffer untouched, when the field is null.
    bool GetData(void* buffer) const;
    // nullptr clears the field.
    void SetData(const void* buffer);

private:
    friend class TDataSet;
    TField(TDataSet& ds, const TFieldDef& def) : ds_(&ds), def_(def) {}

    Variant raw() const; // the stored value through the data set
    void store(const Variant& v);
    [[noreturn]] void accessError(const char* typeName) const;
    void setInteger(std::int64_t v, const char* typeName);

    TDataSet* ds_;
    TFieldDef def_;
    bool alive_ = true;
    TFieldKind kind_ = TFieldKind::fkData;
    int slot_ = -1; // a calculated or lookup field's place among the record's computed values
    std::string keyFields_;
    TDataSet* lookupDataSet_ = nullptr;
    std::string lookupKeyFields_;
    std::string lookupResultField_;
};

// The longest prefix of s of at most maxBytes bytes that does not end inside a well-formed
// UTF-8 sequence (bytes that form no such sequence are cut anywhere).
std::size_t Utf8CutPoint(std::string_view s, std::size_t maxBytes);

} // namespace plat
