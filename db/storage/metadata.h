#pragma once
// Metadata definitions of a table: its fields, its indexes and its constraints, the owned
// lists that hold them, and their stream form in the table's metadata.
//
// Stream form (all integers little-endian; every item written and read with its own checked
// stream call and native error code):
//   list:        i32 count, then the definitions (the index list writes only its permanent
//                indexes; a constraint is preceded by its Kind byte)
//   head:        u8 name length L, L name bytes, i32 ObjectID
//   field:       head, u8 BaseDataType, u8 DataType, i32 Size,
//                [BLOB base types 18-20 only: u8 algorithm, u8 mode, i32 block size],
//                i64 increment, i64 initial, i64 min, i64 max, u8 cycled, default value
//                (TZDBVariant stream form)
//   index:       head, u8 Kind, u8 Unique, u8 Primary, u32 column count, i32 RootPageNo, then
//                per column u8 name length, name bytes, u8 Descending, u8 CaseInsensitive,
//                i32 IndexedLength
//   not null,    head, u32 ReservedObjectID, u32 TableObjectID, u32 TargetObjectID, then
//   check:       ReservedName, TableName, TargetName each as u8 C = length + 1 followed by
//                the length byte and the characters; check adds MinValue and MaxValue
//   unique,      head, the same three u32, the three names each as u32 C = length + 1
//   primary:     followed by the length byte and the characters, u32 column count, then per
//                column u32 field ObjectID, u32 C, C bytes of the name as above
// Sizes and offsets of fields are never stored; they are derived after every load.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/base/containers.h"
#include "db/base/datatypes.h"
#include "db/base/streams.h"
#include "db/base/variant.h"
#include "platform/kernel/stream.h"

namespace zdb {

constexpr int32_t DefaultIndexedLength = 20;
// Longest name a definition can store (a one-byte length).
constexpr size_t MaxDefinitionNameLength = 255;

// Constraint kinds.
enum : uint8_t {
    ckPrimary = 0,
    ckUnique = 2,
    ckNotNull = 3,
    ckCheck = 4,
};

// Flag bytes of index columns and indexes: 255 set, 0 clear.
constexpr uint8_t FlagSet = 255;

// A named metadata object. ObjectID is -1 until the database hands one out.
class TZDBMetaObjectDef {
public:
    TZDBMetaObjectDef() = default;
    virtual ~TZDBMetaObjectDef() = default;
    TZDBMetaObjectDef(const TZDBMetaObjectDef&) = delete;
    TZDBMetaObjectDef& operator=(const TZDBMetaObjectDef&) = delete;

    // Copies every member of source; a source of another class gives only Name and ObjectID.
    virtual void Assign(const TZDBMetaObjectDef& source);
    virtual void LoadFromStream(plat::TStream& stream);
    virtual void SaveToStream(plat::TStream& stream) const;

    std::string Name; // at most 255 characters when stored (10164 beyond)
    int32_t ObjectID = -1;
};

class TZDBFieldDef : public TZDBMetaObjectDef {
public:
    TZDBFieldDef() = default;
    void Assign(const TZDBMetaObjectDef& source) override;
    void LoadFromStream(plat::TStream& stream) override;
    void SaveToStream(plat::TStream& stream) const override;

    // Sets DataType and its BaseDataType, then Size and the data sizes. A type without a base
    // type raises 30007 "Unsupported data type '%s'"; a negative or oversized length of a
    // string or bytes type raises 30050 "Unknown DataType: '%s'".
    void SetDataType(TZDBDataType dataType, int32_t size);
    // MemoryDataSize from the base type and Size; RecordDataSize the same, 6 for BLOB types.
    void CalcDataSizes();

    bool IsBlob() const { return IsBlobBaseType(BaseDataType); }
    bool IsAutoinc() const { return IsAutoincDataType(DataType); }

    TZDBBaseDataType BaseDataType = 0;
    TZDBDataType DataType = 0;
    int32_t Size = 0;
    int32_t RecordDataSize = 0;
    int32_t MemoryDataSize = 0;
    int32_t RecordOffset = 0;
    int32_t MemoryOffset = 0;
    TZDBVariant DefaultValue; // NULL: no default
    uint8_t BlobCompressionAlgorithm = 0;
    uint8_t BlobCompressionMode = 0;
    int32_t BlobBlockSize = DefaultBlobBlockSize;
    int64_t AutoincIncrement = 1; // 0 counts as 1
    int64_t AutoincInitialValue = 0;
    int64_t AutoincMinValue = 0;
    int64_t AutoincMaxValue = INT64_MAX; // 0: no limit
    uint8_t AutoincCycled = 0;
    // In a cursor's visible copy: the field's position in the table's list (not stored).
    int32_t TableFieldNo = -1;
};

struct TZDBIndexColumn {
    std::string FieldName;
    uint8_t Descending = 0;      // 255 descending
    uint8_t CaseInsensitive = 0; // 255 case-insensitive
    int32_t IndexedLength = DefaultIndexedLength;
};

class TZDBIndexDef : public TZDBMetaObjectDef {
public:
    TZDBIndexDef() = default;
    void Assign(const TZDBMetaObjectDef& source) override;
    void LoadFromStream(plat::TStream& stream) override;
    void SaveToStream(plat::TStream& stream) const override;

    int32_t GetColumnCount() const { return int32_t(Columns.size()); }
    // A position outside the columns raises 10413.
    TZDBIndexColumn& GetColumn(int32_t i);
    const TZDBIndexColumn& GetColumn(int32_t i) const;
    // Grows with default columns, shrinks from the end.
    void SetColumnCount(int32_t count);
    // One column per name: descending for "DESC", case-insensitive for "NO_CASE", length 20.
    // Lists of other lengths raise "Error - different lists length. L1 = %d, L2 = %d" (10278
    // names against orders, 10279 names against cases).
    void SetColumnsFromLists(const TZDBStringList& names, const TZDBStringList& orders,
                             const TZDBStringList& cases);
    bool IsUnique() const { return Unique != 0; }
    bool IsPrimary() const { return Primary != 0; }
    bool IsTemporary() const { return Temporary != 0; }

    uint8_t Kind = 0;
    std::vector<TZDBIndexColumn> Columns; // in key order
    uint8_t Unique = 0;
    uint8_t Primary = 0;
    int32_t RootPageNo = -1;
    uint8_t Temporary = 0;           // never stored; 0 after a load
    int32_t TemporarySessionID = -1; // not stored
    uint32_t StateCounter = 0;       // not stored
};

// Base of the constraint definitions; Kind says which subclass it is.
class TZDBConstraintDef : public TZDBMetaObjectDef {
public:
    void Assign(const TZDBMetaObjectDef& source) override;

    uint8_t Kind = 0;
    std::string ReservedName; // stored and copied only
    uint32_t ReservedObjectID = 0;
    std::string TableName;
    uint32_t TableObjectID = 0;
    // Not null and check: the field's name and ObjectID; unique and primary: the index's.
    std::string TargetName;
    int32_t TargetObjectID = 0;

protected:
    explicit TZDBConstraintDef(uint8_t kind) : Kind(kind) {}
};

class TZDBConstraintDefNotNull : public TZDBConstraintDef {
public:
    TZDBConstraintDefNotNull() : TZDBConstraintDef(ckNotNull) {}
    void LoadFromStream(plat::TStream& stream) override;
    void SaveToStream(plat::TStream& stream) const override;
};

class TZDBConstraintDefCheck : public TZDBConstraintDef {
public:
    TZDBConstraintDefCheck() : TZDBConstraintDef(ckCheck) {}
    void Assign(const TZDBMetaObjectDef& source) override;
    void LoadFromStream(plat::TStream& stream) override;
    void SaveToStream(plat::TStream& stream) const override;

    TZDBVariant MinValue; // NULL: not checked
    TZDBVariant MaxValue;
};

struct TZDBConstraintColumn {
    std::string FieldName;
    uint32_t FieldObjectID = 0;
};

class TZDBConstraintDefUnique : public TZDBConstraintDef {
public:
    TZDBConstraintDefUnique() : TZDBConstraintDef(ckUnique) {}
    void Assign(const TZDBMetaObjectDef& source) override;
    void LoadFromStream(plat::TStream& stream) override;
    void SaveToStream(plat::TStream& stream) const override;

    std::vector<TZDBConstraintColumn> Columns;

protected:
    explicit TZDBConstraintDefUnique(uint8_t kind) : TZDBConstraintDef(kind) {}
};

class TZDBConstraintDefPrimary : public TZDBConstraintDefUnique {
public:
    TZDBConstraintDefPrimary() : TZDBConstraintDefUnique(ckPrimary) {}
};

// An owned list of definitions in insertion order.
class TZDBMetaObjectDefs {
public:
    TZDBMetaObjectDefs() = default;
    virtual ~TZDBMetaObjectDefs() = default;
    TZDBMetaObjectDefs(const TZDBMetaObjectDefs&) = delete;
    TZDBMetaObjectDefs& operator=(const TZDBMetaObjectDefs&) = delete;

    int32_t GetCount() const { return int32_t(items_.size()); }
    // A position outside the list raises 10413 "Invalid item number - ItemNo = %d, ItemCount = %d".
    TZDBMetaObjectDef& GetItem(int32_t i) const {
        if (uint32_t(i) >= items_.size()) raiseInvalidItem(i, GetCount()); // a negative i too
        return *items_[size_t(i)];
    }
    // Appends the definition (the list owns it) and returns it.
    TZDBMetaObjectDef& Add(std::unique_ptr<TZDBMetaObjectDef> def);
    // A new definition of the list's own class, appended. Here: 30339.
    virtual TZDBMetaObjectDef& InternalAddCreated();
    // Clears the list, then reads it; a failure leaves the definitions read so far.
    virtual void LoadFromStream(plat::TStream& stream);
    virtual void SaveToStream(plat::TStream& stream) const;
    // Clears, then copies each source definition; a name already copied raises
    // "Duplicate field name %s" (10424), keeping the definitions copied before it.
    virtual void Assign(const TZDBMetaObjectDefs& source);
    void Delete(int32_t i);
    void Insert(int32_t i, std::unique_ptr<TZDBMetaObjectDef> def);
    void Move(int32_t from, int32_t to);
    virtual void Clear() { items_.clear(); }

    // Position of the first definition whose name equals name, both upper-cased by the
    // Windows-1252 mapping; -1 when there is none.
    int32_t IndexOfName(std::string_view name) const;
    int32_t IndexOfObjectID(int32_t objectID) const;
    TZDBMetaObjectDef* GetDefByObjectID(int32_t objectID) const;

protected:
    void checkIndex(int32_t i, int32_t count) const;
    [[noreturn]] static void raiseInvalidItem(int32_t i, int32_t count);
    virtual const char* className() const { return "TZDBMetaObjectDefs"; }
    // Definitions that SaveToStream writes.
    virtual bool isStored(const TZDBMetaObjectDef&) const { return true; }
    // Reads one definition and appends it.
    virtual void loadItem(plat::TStream& stream);

    std::vector<std::unique_ptr<TZDBMetaObjectDef>> items_;
};

class TZDBFieldDefs : public TZDBMetaObjectDefs {
public:
    TZDBFieldDef& InternalAddCreated() override;
    void LoadFromStream(plat::TStream& stream) override; // then CalcRecordLayout

    // Offsets of both record forms: after the null bitmap, fields packed in list order.
    // A record larger than 2147483647 bytes raises 30050.
    void CalcRecordLayout();
    TZDBFieldDef& GetFieldDef(int32_t i) const { return static_cast<TZDBFieldDef&>(GetItem(i)); }
    TZDBFieldDef* GetFieldDefByName(std::string_view name) const;
    // A new definition named name of the given type (SetDataType rules), appended.
    TZDBFieldDef& AddFieldDef(const std::string& name, TZDBDataType dataType, int32_t size = 0);
    TZDBFieldDef& AddFieldDef() { return InternalAddCreated(); }
    int32_t GetNullBitmapSize() const { return (GetCount() + 7) / 8; }
    int32_t GetMemoryRecordSize() const;
    int32_t GetRecordSize() const;

protected:
    const char* className() const override { return "TZDBFieldDefs"; }
};

class TZDBIndexDefs : public TZDBMetaObjectDefs {
public:
    TZDBIndexDef& InternalAddCreated() override;

    TZDBIndexDef& GetIndexDef(int32_t i) const { return static_cast<TZDBIndexDef&>(GetItem(i)); }
    // Replaces the definition at i (the old one is freed).
    void SetIndexDef(int32_t i, std::unique_ptr<TZDBIndexDef> def);
    TZDBIndexDef* GetIndexDefByName(std::string_view name) const;
    TZDBIndexDef& AddIndexDef() { return InternalAddCreated(); }
    // ObjectID of the first index whose leading columns are the named fields in the asked
    // directions and case rules, -1 when none: order entries "ASC"/"DESC", case entries
    // "CASE"/"NO_CASE" (these only for string fields), anything else imposes nothing. A
    // temporary index of another session is skipped. Nil lists raise "Nil pointer occured"
    // (10389 names, 10390 orders, 10391 cases); lists of other lengths raise "Error -
    // different lists length. L1 = %d, L2 = %d" (10276 orders, 10277 cases).
    int32_t GetIndexObjectIDByFields(const TZDBStringList* names, const TZDBStringList* orders,
                                     const TZDBFieldDefs& fieldDefs, int32_t sessionID,
                                     const TZDBStringList* cases) const;
    bool FindIndexByFields(const TZDBStringList* names, const TZDBStringList* orders,
                           const TZDBFieldDefs& fieldDefs, int32_t sessionID,
                           const TZDBStringList* cases) const {
        return GetIndexObjectIDByFields(names, orders, fieldDefs, sessionID, cases) != -1;
    }
    // Every column named oldName (compared lower-cased) takes newName.
    void RenameColumns(std::string_view oldName, const std::string& newName);

protected:
    const char* className() const override { return "TZDBIndexDefs"; }
    bool isStored(const TZDBMetaObjectDef& def) const override {
        return static_cast<const TZDBIndexDef&>(def).Temporary == 0;
    }
};

class TZDBConstraintDefs : public TZDBMetaObjectDefs {
public:
    // Copies each definition into a new one of its kind; another kind raises "Not implemented
    // yet" (30035). Names are not checked for duplicates.
    void Assign(const TZDBMetaObjectDefs& source) override;
    void SaveToStream(plat::TStream& stream) const override;

    TZDBConstraintDefNotNull& AddNotNull();
    TZDBConstraintDefCheck& AddCheck();
    TZDBConstraintDefPrimary& AddPrimary();
    TZDBConstraintDefUnique& AddUnique();
    TZDBConstraintDef& GetConstraintDef(int32_t i) const {
        return static_cast<TZDBConstraintDef&>(GetItem(i));
    }

protected:
    const char* className() const override { return "TZDBConstraintDefs"; }
    void loadItem(plat::TStream& stream) override;
};

// A new constraint of the given kind (0, 2, 3, 4); nullptr for any other kind.
std::unique_ptr<TZDBConstraintDef> NewConstraintDef(uint8_t kind);

// The key constraint an index stands for: a primary index gives a primary key, a unique one
// a unique constraint (appended to constraintDefs), any other none (nullptr). Named "C_PK" or
// "C_Unique" followed by "$" and the column name per column (cut to 255 characters); its
// target is the index's name and ObjectID; its columns carry field ObjectID 0 until the
// constraint is resolved against the table's fields.
TZDBConstraintDef* CreateUniqueConstraintFromIndexDef(const TZDBIndexDef& indexDef,
                                                      TZDBConstraintDefs& constraintDefs);

} // namespace zdb
