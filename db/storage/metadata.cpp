/*
 * Writes and reads the schema definitions of fields, indexes and constraints, and keeps each kind
 * in an ordered list that owns its items. Every definition first writes the shared name and object
 * ID, then its own items as little-endian values in a fixed order; loading reads the same items
 * back in that order. Each item passes its own error code to the checked stream calls, so a
 * failure names the exact item. A list writes a 32-bit count and then its items; on load it clears
 * itself and creates one item per entry through an overridable factory, and for constraints a
 * leading kind byte picks the class. Field lists derive each field's sizes first and then lay out
 * record and memory offsets after loading.
 */
#include "db/storage/metadata.h"

#include <algorithm>
#include <climits>

#include "db/base/errors.h"
#include "db/base/lebytes.h"
#include "db/base/routines.h"
#include "db/base/streams.h"
#include "platform/kernel/strings.h"

namespace zdb {

namespace {

// --- checked little-endian items -------------------------------------------------------

void writeU8(plat::TStream& s, uint8_t v, int code) {
    WriteStreamChecked(&v, 1, s, code);
}
// Four bytes, least significant first; e.g. 0x11223344 is written as 44 33 22 11.
void writeU32(plat::TStream& s, uint32_t v, int code) {
    unsigned char b[4];
    PutLE32(b, v);
    WriteStreamChecked(b, 4, s, code);
}
void writeI32(plat::TStream& s, int32_t v, int code) {
    // A signed value goes out as its two's-complement bit pattern, so -1 is written as FF FF FF
    // FF.
    writeU32(s, uint32_t(v), code);
}
void writeI64(plat::TStream& s, int64_t v, int code) {
    unsigned char b[8];
    PutLE64(b, uint64_t(v));
    WriteStreamChecked(b, 8, s, code);
}
uint8_t readU8(plat::TStream& s, int code) {
    uint8_t v = 0;
    ReadStreamChecked(&v, 1, s, code);
    return v;
}
uint32_t readU32(plat::TStream& s, int code) {
    unsigned char b[4];
    ReadStreamChecked(b, 4, s, code);
    return GetLE32(b);
}
int32_t readI32(plat::TStream& s, int code) {
    // Converting the unsigned pattern back restores negative values: FF FF FF FF reads as -1.
    return int32_t(readU32(s, code));
}
int64_t readI64(plat::TStream& s, int code) {
    unsigned char b[8];
    ReadStreamChecked(b, 8, s, code);
    return int64_t(GetLE64(b));
}

// The message carries the bad value together with the stream position and size, so the offending
// bytes can be located.
[[noreturn]] void badData(plat::TStream& s, int code, const char* what, int64_t value) {
    throw EZDBException::CreateFmt(code, "Invalid %s = %d in metadata. Position = %d, Stream size = %d",
                                   {what, value, s.GetPosition(), s.GetSize()});
}
[[noreturn]] void nameTooLong(int code, const std::string& name, size_t limit) {
    throw EZDBException::CreateFmt(code, "Cannot write name '%s': longer than %d characters",
                                   {name, int64_t(limit)});
}

// A name as a length byte and its characters (definition heads, index columns).
void writeName(plat::TStream& s, const std::string& name, int lengthCode, int bytesCode) {
    // The check throws before any byte is written, so a rejected name adds nothing to the stream.
    if (name.size() > MaxDefinitionNameLength) nameTooLong(lengthCode, name, MaxDefinitionNameLength);
    writeU8(s, uint8_t(name.size()), lengthCode);
    WriteStreamChecked(name.data(), int64_t(name.size()), s, bytesCode);
}
std::string readName(plat::TStream& s, int lengthCode, int bytesCode) {
    uint8_t len = readU8(s, lengthCode);
    // The buffer is sized from a single byte, so a corrupt length can ask for at most 255
    // characters.
    std::string name(len, '\0');
    ReadStreamChecked(name.data(), len, s, bytesCode);
    return name;
}

// A short string as a count C = length + 1 (one byte, or four when wide), then C bytes: the
// length byte and the characters. With a one-byte count the string holds at most 254
// characters, so that C fits.
void writeCountedShortString(plat::TStream& s, const std::string& str, bool wideCount, int countCode,
                             int bytesCode) {
    // A four-byte count has room for any length plus one, so only the name limit applies; a
    // one-byte count needs one character less.
    size_t limit = wideCount ? MaxDefinitionNameLength : MaxDefinitionNameLength - 1;
    if (str.size() > limit) nameTooLong(countCode, str, limit);
    uint32_t count = uint32_t(str.size() + 1);
    if (wideCount)
        writeU32(s, count, countCode);
    else
        writeU8(s, uint8_t(count), countCode);
    // Example: "ABC" gives count 4, and the four bytes 03 'A' 'B' 'C' follow the count.
    unsigned char buf[256];
    buf[0] = uint8_t(str.size());
    std::copy(str.begin(), str.end(), buf + 1);
    WriteStreamChecked(buf, count, s, bytesCode);
}
std::string readCountedShortString(plat::TStream& s, bool wideCount, int countCode, int bytesCode) {
    uint32_t count = wideCount ? readU32(s, countCode) : readU8(s, countCode);
    // Count 0 would leave no room for the length byte, and counts above 256 would overrun the
    // buffer, so both are rejected before reading.
    if (count < 1 || count > 256) badData(s, countCode, "string count", count);
    unsigned char buf[256];
    ReadStreamChecked(buf, count, s, bytesCode);
    // The inner length byte must agree with the count: count 4 requires a length of 3.
    if (buf[0] != count - 1) badData(s, bytesCode, "string length", buf[0]);
    return std::string(reinterpret_cast<const char*>(buf + 1), count - 1);
}

// A count read from a stream. Nothing is sized from it in advance: the entries are read one
// by one, so a count larger than the stream ends at the first short read.
int64_t readCount(plat::TStream& s, int code, bool isSigned) {
    // Only a signed count can come out negative; an unsigned 32-bit value widened to 64 bits
    // always passes the check.
    int64_t count = isSigned ? int64_t(readI32(s, code)) : int64_t(readU32(s, code));
    if (count < 0) badData(s, code, "count", count);
    return count;
}

// Rejects sizes whose byte length cannot be held in an int32. Types not listed accept any size.
bool fitsLength(TZDBBaseDataType base, int32_t size) {
    switch (base) {
    case bdtFixedChar:
    case bdtString:
        // Keeps size + 1 within int32 range for single-byte characters.
        return size >= 0 && size < INT32_MAX;
    case bdtFixedWideChar:
    case bdtWideString:
        // Two bytes per character plus one extra character: size 1073741822 gives 2147483646 and
        // passes, while 1073741823 gives 2147483648 and fails.
        return size >= 0 && (int64_t(size) + 1) * 2 <= INT32_MAX;
    case bdtBytes:
    case bdtVarBytes:
        return size >= 0;
    default:
        return true;
    }
}

[[noreturn]] void unsupportedType(TZDBDataType dataType) {
    throw EZDBException::CreateFmt(30007, "Unsupported data type '%s'", {DataTypeToName(dataType)});
}
[[noreturn]] void badSize(TZDBBaseDataType base) {
    throw EZDBException::CreateFmt(30050, "Unknown DataType: '%s'", {BaseTypeToName(base)});
}

[[noreturn]] void invalidItem(int32_t i, int32_t count) {
    throw EZDBException::CreateFmt(10413, "Invalid item number - ItemNo = %d, ItemCount = %d", {i, count});
}

} // namespace

// --- TZDBMetaObjectDef -------------------------------------------------------------------

void TZDBMetaObjectDef::Assign(const TZDBMetaObjectDef& source) {
    // Copies only the shared members. The derived Assign methods call this first and then copy
    // their own members when the source has the same class.
    Name = source.Name;
    ObjectID = source.ObjectID;
}

void TZDBMetaObjectDef::SaveToStream(plat::TStream& stream) const {
    // Layout: a length byte, the name's characters, then the object ID as a four-byte integer.
    writeName(stream, Name, 10164, 10165);
    writeI32(stream, ObjectID, 10168);
}

void TZDBMetaObjectDef::LoadFromStream(plat::TStream& stream) {
    Name = readName(stream, 10166, 10167);
    ObjectID = readI32(stream, 10169);
}

// --- TZDBFieldDef ------------------------------------------------------------------------

void TZDBFieldDef::Assign(const TZDBMetaObjectDef& source) {
    TZDBMetaObjectDef::Assign(source);
    auto* s = dynamic_cast<const TZDBFieldDef*>(&source);
    // A source of another class supplies only its name and ID, and every other member keeps its
    // current value.
    if (!s) return;
    BaseDataType = s->BaseDataType;
    DataType = s->DataType;
    Size = s->Size;
    RecordDataSize = s->RecordDataSize;
    MemoryDataSize = s->MemoryDataSize;
    RecordOffset = s->RecordOffset;
    MemoryOffset = s->MemoryOffset;
    DefaultValue.Assign(s->DefaultValue, true);
    BlobCompressionAlgorithm = s->BlobCompressionAlgorithm;
    BlobCompressionMode = s->BlobCompressionMode;
    BlobBlockSize = s->BlobBlockSize;
    AutoincIncrement = s->AutoincIncrement;
    AutoincInitialValue = s->AutoincInitialValue;
    AutoincMinValue = s->AutoincMinValue;
    AutoincMaxValue = s->AutoincMaxValue;
    AutoincCycled = s->AutoincCycled;
    TableFieldNo = s->TableFieldNo;
}

void TZDBFieldDef::SetDataType(TZDBDataType dataType, int32_t size) {
    TZDBBaseDataType base = DataTypeToBaseType(dataType);
    // DataTypeToBaseType gives 0 for a type with no base type. Both checks run before any member
    // changes, so a rejected call leaves the definition as it was.
    if (base == 0) unsupportedType(dataType);
    if (!fitsLength(base, size)) badSize(base);
    DataType = dataType;
    BaseDataType = base;
    Size = size;
    CalcDataSizes();
}

void TZDBFieldDef::CalcDataSizes() {
    MemoryDataSize = GetDataTypeSize(BaseDataType, Size);
    // Blob fields take a fixed 6 bytes in the stored record, while their memory size still comes
    // from GetDataTypeSize.
    RecordDataSize = IsBlobBaseType(BaseDataType) ? 6 : MemoryDataSize;
}

void TZDBFieldDef::SaveToStream(plat::TStream& stream) const {
    TZDBMetaObjectDef::SaveToStream(stream);
    writeU8(stream, BaseDataType, 10170);
    writeU8(stream, DataType, 10171);
    writeI32(stream, Size, 10172);
    // The blob items exist only for blob base types. LoadFromStream decides the same way from the
    // base type it has just read, so the base type must be written before them.
    if (IsBlobBaseType(BaseDataType)) {
        writeU8(stream, BlobCompressionAlgorithm, 10175);
        writeU8(stream, BlobCompressionMode, 10176);
        writeI32(stream, BlobBlockSize, 10177);
    }
    writeI64(stream, AutoincIncrement, 30412);
    writeI64(stream, AutoincInitialValue, 30413);
    writeI64(stream, AutoincMinValue, 30414);
    writeI64(stream, AutoincMaxValue, 30415);
    writeU8(stream, AutoincCycled, 30416);
    DefaultValue.SaveToStream(stream);
}

void TZDBFieldDef::LoadFromStream(plat::TStream& stream) {
    TZDBMetaObjectDef::LoadFromStream(stream);
    BaseDataType = readU8(stream, 10187);
    DataType = readU8(stream, 10188);
    Size = readI32(stream, 10189);
    // Types and sizes come from a file: a mismatch would give a broken record layout.
    TZDBBaseDataType expected = DataTypeToBaseType(DataType);
    // The stored DataType must map to the stored BaseDataType. A mismatch or an unknown type stops
    // the load before any size is derived from it.
    if (expected == 0 || expected != BaseDataType) unsupportedType(DataType);
    if (!fitsLength(BaseDataType, Size)) badSize(BaseDataType);
    if (IsBlobBaseType(BaseDataType)) {
        BlobCompressionAlgorithm = readU8(stream, 10192);
        BlobCompressionMode = readU8(stream, 10193);
        BlobBlockSize = readI32(stream, 10194);
    }
    AutoincIncrement = readI64(stream, 30407);
    AutoincInitialValue = readI64(stream, 30408);
    AutoincMinValue = readI64(stream, 30409);
    AutoincMaxValue = readI64(stream, 30410);
    AutoincCycled = readU8(stream, 30411);
    // The default value is set to the field's base type before its data is read from the stream.
    DefaultValue.Clear(BaseDataType);
    DefaultValue.LoadFromStream(stream);
    // Sizes are derived here from the loaded type and size. Offsets are set later by
    // TZDBFieldDefs::CalcRecordLayout across the whole list.
    CalcDataSizes();
}

// --- TZDBIndexDef ------------------------------------------------------------------------

void TZDBIndexDef::Assign(const TZDBMetaObjectDef& source) {
    TZDBMetaObjectDef::Assign(source);
    auto* s = dynamic_cast<const TZDBIndexDef*>(&source);
    if (!s) return;
    Kind = s->Kind;
    Columns = s->Columns;
    Unique = s->Unique;
    Primary = s->Primary;
    RootPageNo = s->RootPageNo;
    Temporary = s->Temporary;
    TemporarySessionID = s->TemporarySessionID;
    StateCounter = s->StateCounter;
}

TZDBIndexColumn& TZDBIndexDef::GetColumn(int32_t i) {
    // Out-of-range positions throw and report the current column count.
    if (i < 0 || i >= GetColumnCount()) invalidItem(i, GetColumnCount());
    return Columns[size_t(i)];
}

const TZDBIndexColumn& TZDBIndexDef::GetColumn(int32_t i) const {
    if (i < 0 || i >= GetColumnCount()) invalidItem(i, GetColumnCount());
    return Columns[size_t(i)];
}

void TZDBIndexDef::SetColumnCount(int32_t count) {
    // A negative count empties the column list.
    Columns.resize(size_t(std::max(count, 0)));
}

void TZDBIndexDef::SetColumnsFromLists(const TZDBStringList& names, const TZDBStringList& orders,
                                       const TZDBStringList& cases) {
    static const char* const kLengths = "Error - different lists length. L1 = %d, L2 = %d";
    // All three lists must be the same length. The checks run before Columns is cleared, so a
    // mismatch leaves the existing columns untouched.
    if (names.size() != orders.size())
        throw EZDBException::CreateFmt(10278, kLengths, {names.size(), orders.size()});
    if (names.size() != cases.size())
        throw EZDBException::CreateFmt(10279, kLengths, {names.size(), cases.size()});
    Columns.clear();
    for (size_t i = 0; i < names.size(); ++i) {
        TZDBIndexColumn c;
        c.FieldName = names[i];
        // Only the exact strings "DESC" and "NO_CASE" set the flags. Any other value, such as
        // "desc" or "ASC", clears them.
        c.Descending = orders[i] == "DESC" ? FlagSet : 0;
        c.CaseInsensitive = cases[i] == "NO_CASE" ? FlagSet : 0;
        Columns.push_back(std::move(c));
    }
}

void TZDBIndexDef::SaveToStream(plat::TStream& stream) const {
    TZDBMetaObjectDef::SaveToStream(stream);
    writeU8(stream, Kind, 10344);
    writeU8(stream, Unique, 10345);
    writeU8(stream, Primary, 10346);
    // The column count is written before RootPageNo, and the columns follow after it;
    // LoadFromStream reads the items in this same order.
    writeU32(stream, uint32_t(Columns.size()), 10347);
    writeI32(stream, RootPageNo, 10348);
    for (const TZDBIndexColumn& c : Columns) {
        writeName(stream, c.FieldName, 10354, 10355);
        writeU8(stream, c.Descending, 10356);
        writeU8(stream, c.CaseInsensitive, 10357);
        writeI32(stream, c.IndexedLength, 20169);
    }
}

void TZDBIndexDef::LoadFromStream(plat::TStream& stream) {
    TZDBMetaObjectDef::LoadFromStream(stream);
    Kind = readU8(stream, 10349);
    Unique = readU8(stream, 10350);
    Primary = readU8(stream, 10351);
    // The column count is read as unsigned. A count larger than the data ends at the first short
    // read instead of being used to size the list.
    int64_t count = readCount(stream, 10352, false);
    RootPageNo = readI32(stream, 10353);
    // The temporary flag is not stored, so every loaded index is marked non-temporary.
    Temporary = 0;
    Columns.clear();
    for (int64_t i = 0; i < count; ++i) {
        TZDBIndexColumn c;
        c.FieldName = readName(stream, 10358, 10359);
        c.Descending = readU8(stream, 10360);
        c.CaseInsensitive = readU8(stream, 10361);
        c.IndexedLength = readI32(stream, 20168);
        Columns.push_back(std::move(c));
    }
}

// --- constraints -------------------------------------------------------------------------

void TZDBConstraintDef::Assign(const TZDBMetaObjectDef& source) {
    TZDBMetaObjectDef::Assign(source);
    auto* s = dynamic_cast<const TZDBConstraintDef*>(&source);
    if (!s) return;
    Kind = s->Kind;
    ReservedName = s->ReservedName;
    ReservedObjectID = s->ReservedObjectID;
    TableName = s->TableName;
    TableObjectID = s->TableObjectID;
    TargetName = s->TargetName;
    TargetObjectID = s->TargetObjectID;
}

namespace {

// The codes of one constraint class's stream items, write and read, in stream order.
struct ConstraintCodes {
    int reservedID, tableID, targetID;
    int reservedCount, reservedBytes, tableCount, tableBytes, targetCount, targetBytes;
};
constexpr ConstraintCodes kNotNullWrite{10240, 10241, 10242, 10243, 10244, 10245, 10246, 10247, 10248};
constexpr ConstraintCodes kNotNullRead{10249, 10250, 10251, 10252, 10253, 10254, 10255, 10256, 10257};
constexpr ConstraintCodes kCheckWrite{10227, 10228, 10229, 10221, 10222, 10223, 10224, 10225, 10226};
constexpr ConstraintCodes kCheckRead{10230, 10231, 10232, 10233, 10234, 10235, 10236, 10237, 10238};
constexpr ConstraintCodes kUniqueWrite{30313, 30314, 30318, 30315, 30316, 30317, 30318, 30323, 30324};
constexpr ConstraintCodes kUniqueRead{30303, 30304, 30317, 30305, 30306, 30307, 30308, 30321, 30322};

void saveConstraintBody(const TZDBConstraintDef& d, plat::TStream& s, const ConstraintCodes& c, bool wide) {
    // Layout: reserved, table and target object IDs as four bytes each, then the reserved, table
    // and target names as counted strings. With wide set, the counts are four bytes instead of
    // one.
    writeU32(s, d.ReservedObjectID, c.reservedID);
    writeU32(s, d.TableObjectID, c.tableID);
    writeU32(s, uint32_t(d.TargetObjectID), c.targetID);
    writeCountedShortString(s, d.ReservedName, wide, c.reservedCount, c.reservedBytes);
    writeCountedShortString(s, d.TableName, wide, c.tableCount, c.tableBytes);
    writeCountedShortString(s, d.TargetName, wide, c.targetCount, c.targetBytes);
}

void loadConstraintBody(TZDBConstraintDef& d, plat::TStream& s, const ConstraintCodes& c, bool wide) {
    d.ReservedObjectID = readU32(s, c.reservedID);
    d.TableObjectID = readU32(s, c.tableID);
    // The target ID travels as unsigned bits and is converted back to a signed value.
    d.TargetObjectID = int32_t(readU32(s, c.targetID));
    d.ReservedName = readCountedShortString(s, wide, c.reservedCount, c.reservedBytes);
    d.TableName = readCountedShortString(s, wide, c.tableCount, c.tableBytes);
    d.TargetName = readCountedShortString(s, wide, c.targetCount, c.targetBytes);
}

} // namespace

void TZDBConstraintDefNotNull::SaveToStream(plat::TStream& stream) const {
    TZDBMetaObjectDef::SaveToStream(stream);
    // Not-null constraints use one-byte string counts.
    saveConstraintBody(*this, stream, kNotNullWrite, false);
}

void TZDBConstraintDefNotNull::LoadFromStream(plat::TStream& stream) {
    TZDBMetaObjectDef::LoadFromStream(stream);
    loadConstraintBody(*this, stream, kNotNullRead, false);
}

void TZDBConstraintDefCheck::Assign(const TZDBMetaObjectDef& source) {
    TZDBConstraintDef::Assign(source);
    if (auto* s = dynamic_cast<const TZDBConstraintDefCheck*>(&source)) {
        MinValue.Assign(s->MinValue, true);
        MaxValue.Assign(s->MaxValue, true);
    }
}

void TZDBConstraintDefCheck::SaveToStream(plat::TStream& stream) const {
    TZDBMetaObjectDef::SaveToStream(stream);
    // Check constraints store their body with one-byte counts, followed by the minimum and then
    // the maximum value.
    saveConstraintBody(*this, stream, kCheckWrite, false);
    MinValue.SaveToStream(stream);
    MaxValue.SaveToStream(stream);
}

void TZDBConstraintDefCheck::LoadFromStream(plat::TStream& stream) {
    TZDBMetaObjectDef::LoadFromStream(stream);
    loadConstraintBody(*this, stream, kCheckRead, false);
    MinValue.LoadFromStream(stream);
    MaxValue.LoadFromStream(stream);
}

void TZDBConstraintDefUnique::Assign(const TZDBMetaObjectDef& source) {
    TZDBConstraintDef::Assign(source);
    if (auto* s = dynamic_cast<const TZDBConstraintDefUnique*>(&source)) Columns = s->Columns;
}

void TZDBConstraintDefUnique::SaveToStream(plat::TStream& stream) const {
    TZDBMetaObjectDef::SaveToStream(stream);
    // Unique constraints use four-byte counts. The column count and then each column's ID and
    // counted name follow the body.
    saveConstraintBody(*this, stream, kUniqueWrite, true);
    writeU32(stream, uint32_t(Columns.size()), 30319);
    for (const TZDBConstraintColumn& c : Columns) {
        writeU32(stream, c.FieldObjectID, 30320);
        writeCountedShortString(stream, c.FieldName, true, 30321, 30322);
    }
}

void TZDBConstraintDefUnique::LoadFromStream(plat::TStream& stream) {
    TZDBMetaObjectDef::LoadFromStream(stream);
    loadConstraintBody(*this, stream, kUniqueRead, true);
    // The count is unsigned, so no value is rejected here. Columns are appended one at a time as
    // they are read.
    int64_t count = readCount(stream, 30309, false);
    Columns.clear();
    for (int64_t i = 0; i < count; ++i) {
        TZDBConstraintColumn c;
        c.FieldObjectID = readU32(stream, 30310);
        c.FieldName = readCountedShortString(stream, true, 30311, 30312);
        Columns.push_back(std::move(c));
    }
}

std::unique_ptr<TZDBConstraintDef> NewConstraintDef(uint8_t kind) {
    // Maps a stored kind byte to a new, empty definition of that class. An unknown kind gives
    // nullptr, and each caller chooses its own error.
    switch (kind) {
    case ckPrimary:
        return std::make_unique<TZDBConstraintDefPrimary>();
    case ckUnique:
        return std::make_unique<TZDBConstraintDefUnique>();
    case ckNotNull:
        return std::make_unique<TZDBConstraintDefNotNull>();
    case ckCheck:
        return std::make_unique<TZDBConstraintDefCheck>();
    default:
        return nullptr;
    }
}

// --- TZDBMetaObjectDefs ------------------------------------------------------------------

void TZDBMetaObjectDefs::checkIndex(int32_t i, int32_t count) const {
    // A valid position satisfies 0 <= i < count. Insert passes count + 1 so that the end position
    // is also accepted.
    if (i < 0 || i >= count) invalidItem(i, count);
}

void TZDBMetaObjectDefs::raiseInvalidItem(int32_t i, int32_t count) {
    invalidItem(i, count);
}

TZDBMetaObjectDef& TZDBMetaObjectDefs::Add(std::unique_ptr<TZDBMetaObjectDef> def) {
    // The list takes ownership. The returned reference stays valid while the item remains in the
    // list, because the item lives on the heap behind its unique_ptr.
    items_.push_back(std::move(def));
    return *items_.back();
}

TZDBMetaObjectDef& TZDBMetaObjectDefs::InternalAddCreated() {
    // The base list has no item class to create, so it throws. Loading and Assign need a derived
    // list that overrides this factory.
    throw EZDBException::CreateFmt(30339, "The method '%s' not overrided in class '%s'",
                                   {"InternalAddCreated", className()});
}

void TZDBMetaObjectDefs::loadItem(plat::TStream& stream) {
    // The new item is already in the list when its load starts.
    InternalAddCreated().LoadFromStream(stream);
}

void TZDBMetaObjectDefs::LoadFromStream(plat::TStream& stream) {
    // The list is cleared first, so a load that throws partway leaves the items read so far.
    Clear();
    int64_t count = readCount(stream, 10159, true);
    for (int64_t i = 0; i < count; ++i)
        loadItem(stream);
}

void TZDBMetaObjectDefs::SaveToStream(plat::TStream& stream) const {
    int32_t count = 0;
    // Items are counted before any are written, so the count matches exactly the items that pass
    // isStored.
    for (const auto& d : items_)
        if (isStored(*d)) ++count;
    writeI32(stream, count, 10158);
    for (const auto& d : items_)
        if (isStored(*d)) d->SaveToStream(stream);
}

void TZDBMetaObjectDefs::Assign(const TZDBMetaObjectDefs& source) {
    Clear();
    for (const auto& d : source.items_) {
        // The name check is case-insensitive against the items already copied, so copying "Id" and
        // then "ID" throws on the second.
        if (IndexOfName(d->Name) >= 0)
            throw EZDBException::CreateFmt(10424, "Duplicate field name %s", {d->Name});
        InternalAddCreated().Assign(*d);
    }
}

void TZDBMetaObjectDefs::Delete(int32_t i) {
    checkIndex(i, GetCount());
    items_.erase(items_.begin() + i);
}

void TZDBMetaObjectDefs::Insert(int32_t i, std::unique_ptr<TZDBMetaObjectDef> def) {
    // A position equal to the count appends at the end.
    checkIndex(i, GetCount() + 1);
    items_.insert(items_.begin() + i, std::move(def));
}

void TZDBMetaObjectDefs::Move(int32_t from, int32_t to) {
    checkIndex(from, GetCount());
    checkIndex(to, GetCount());
    // The item is removed first and then inserted, so "to" is its position in the final list:
    // moving 0 to 2 in [A,B,C] gives [B,C,A].
    auto d = std::move(items_[size_t(from)]);
    items_.erase(items_.begin() + from);
    items_.insert(items_.begin() + to, std::move(d));
}

int32_t TZDBMetaObjectDefs::IndexOfName(std::string_view name) const {
    // Names are compared case-insensitively by upper-casing both sides. The first match wins, and
    // -1 means no item has that name.
    std::string upper = plat::AnsiUpperCase(name);
    for (size_t i = 0; i < items_.size(); ++i)
        if (plat::AnsiUpperCase(items_[i]->Name) == upper) return int32_t(i);
    return -1;
}

int32_t TZDBMetaObjectDefs::IndexOfObjectID(int32_t objectID) const {
    // The first item with the ID wins, and -1 means none has it.
    for (size_t i = 0; i < items_.size(); ++i)
        if (items_[i]->ObjectID == objectID) return int32_t(i);
    return -1;
}

TZDBMetaObjectDef* TZDBMetaObjectDefs::GetDefByObjectID(int32_t objectID) const {
    int32_t i = IndexOfObjectID(objectID);
    return i < 0 ? nullptr : items_[size_t(i)].get();
}

// --- TZDBFieldDefs -----------------------------------------------------------------------

TZDBFieldDef& TZDBFieldDefs::InternalAddCreated() {
    // Fields loaded or copied into this list are created as TZDBFieldDef.
    return static_cast<TZDBFieldDef&>(Add(std::make_unique<TZDBFieldDef>()));
}

void TZDBFieldDefs::LoadFromStream(plat::TStream& stream) {
    TZDBMetaObjectDefs::LoadFromStream(stream);
    // Offsets depend on every field's sizes, so they are recomputed after all items have loaded.
    CalcRecordLayout();
}

void TZDBFieldDefs::CalcRecordLayout() {
    // Both offsets start after the null bitmap. For example, with a 2-byte bitmap and two fields
    // of memory sizes 4 and 8 and record sizes 4 and 6, the memory offsets are 2 and 6, the record
    // offsets are 2 and 6, and the totals end at 14 and 12.
    int64_t memory = GetNullBitmapSize(), record = memory;
    for (auto& item : items_) {
        auto& f = static_cast<TZDBFieldDef&>(*item);
        f.MemoryOffset = int32_t(memory);
        f.RecordOffset = int32_t(record);
        memory += f.MemoryDataSize;
        record += f.RecordDataSize;
        // The sums are kept in 64 bits and checked after each field, so they cannot wrap. The
        // first field that pushes a total past int32 range, or that has a negative size, raises
        // the error.
        if (memory > INT32_MAX || record > INT32_MAX || f.MemoryDataSize < 0 || f.RecordDataSize < 0)
            badSize(f.BaseDataType);
    }
}

TZDBFieldDef* TZDBFieldDefs::GetFieldDefByName(std::string_view name) const {
    int32_t i = IndexOfName(name);
    return i < 0 ? nullptr : &GetFieldDef(i);
}

// SetDataType runs before Add. If it throws, the list is unchanged and the unique_ptr frees the
// new definition. This method does not call CalcRecordLayout.
TZDBFieldDef& TZDBFieldDefs::AddFieldDef(const std::string& name, TZDBDataType dataType, int32_t size) {
    auto def = std::make_unique<TZDBFieldDef>();
    def->Name = name;
    def->SetDataType(dataType, size);
    return static_cast<TZDBFieldDef&>(Add(std::move(def)));
}

int32_t TZDBFieldDefs::GetMemoryRecordSize() const {
    // The total is clamped to INT32_MAX instead of wrapping around.
    int64_t size = GetNullBitmapSize();
    for (const auto& item : items_)
        size += static_cast<const TZDBFieldDef&>(*item).MemoryDataSize;
    return int32_t(std::min<int64_t>(size, INT32_MAX));
}

int32_t TZDBFieldDefs::GetRecordSize() const {
    int64_t size = GetNullBitmapSize();
    for (const auto& item : items_)
        size += static_cast<const TZDBFieldDef&>(*item).RecordDataSize;
    return int32_t(std::min<int64_t>(size, INT32_MAX));
}

// --- TZDBIndexDefs -----------------------------------------------------------------------

TZDBIndexDef& TZDBIndexDefs::InternalAddCreated() {
    // Indexes loaded or copied into this list are created as TZDBIndexDef.
    return static_cast<TZDBIndexDef&>(Add(std::make_unique<TZDBIndexDef>()));
}

void TZDBIndexDefs::SetIndexDef(int32_t i, std::unique_ptr<TZDBIndexDef> def) {
    checkIndex(i, GetCount());
    // The previous definition at that position is destroyed.
    items_[size_t(i)] = std::move(def);
}

TZDBIndexDef* TZDBIndexDefs::GetIndexDefByName(std::string_view name) const {
    int32_t i = IndexOfName(name);
    return i < 0 ? nullptr : &GetIndexDef(i);
}

int32_t TZDBIndexDefs::GetIndexObjectIDByFields(const TZDBStringList* names, const TZDBStringList* orders,
                                                const TZDBFieldDefs& fieldDefs, int32_t sessionID,
                                                const TZDBStringList* cases) const {
    static const char* const kNil = "Nil pointer occured";
    static const char* const kLengths = "Error - different lists length. L1 = %d, L2 = %d";
    // The three lists are required, non-null and of equal length before any index is examined.
    if (!names) throw EZDBException(10389, kNil);
    if (!orders) throw EZDBException(10390, kNil);
    if (!cases) throw EZDBException(10391, kNil);
    if (names->size() != orders->size())
        throw EZDBException::CreateFmt(10276, kLengths, {names->size(), orders->size()});
    if (names->size() != cases->size())
        throw EZDBException::CreateFmt(10277, kLengths, {names->size(), cases->size()});

    const size_t n = names->size();
    std::vector<std::string> upperNames;
    std::vector<bool> isString;
    // Upper-cased names are computed once for the comparisons below. A field that is missing from
    // fieldDefs counts as non-string, so its case setting is ignored.
    for (const std::string& name : *names) {
        upperNames.push_back(plat::AnsiUpperCase(name));
        TZDBFieldDef* f = fieldDefs.GetFieldDefByName(name);
        isString.push_back(f && IsStringBaseType(f->BaseDataType));
    }
    for (const auto& item : items_) {
        const auto& def = static_cast<const TZDBIndexDef&>(*item);
        // The requested columns only need to match a prefix of the index: [A DESC] matches an
        // index on (A DESC, B ASC). The first matching index in list order is returned.
        if (def.Columns.size() < n) continue;
        // A temporary index is visible only to the session that owns it.
        if (def.Temporary && def.TemporarySessionID != sessionID) continue;
        bool match = true;
        for (size_t i = 0; i < n && match; ++i) {
            const TZDBIndexColumn& c = def.Columns[i];
            const std::string& order = (*orders)[i];
            const std::string& kase = (*cases)[i];
            if (plat::AnsiUpperCase(c.FieldName) != upperNames[i])
                match = false;
            else if ((order == "ASC" && c.Descending) || (order == "DESC" && !c.Descending))
                match = false;
            else if (isString[i] &&
                     ((kase == "CASE" && c.CaseInsensitive) || (kase == "NO_CASE" && !c.CaseInsensitive)))
                match = false;
        }
        if (match) return def.ObjectID;
    }
    return -1;
}

void TZDBIndexDefs::RenameColumns(std::string_view oldName, const std::string& newName) {
    // Old names are matched case-insensitively by lower-casing both sides. The new name is stored
    // exactly as given.
    std::string lower = plat::AnsiLowerCase(oldName);
    for (auto& item : items_)
        for (TZDBIndexColumn& c : static_cast<TZDBIndexDef&>(*item).Columns)
            if (plat::AnsiLowerCase(c.FieldName) == lower) c.FieldName = newName;
}

// --- TZDBConstraintDefs ------------------------------------------------------------------

void TZDBConstraintDefs::Assign(const TZDBMetaObjectDefs& source) {
    Clear();
    for (int32_t i = 0; i < source.GetCount(); ++i) {
        auto* src = dynamic_cast<const TZDBConstraintDef*>(&source.GetItem(i));
        // Each copy is created from the source's kind byte. A source item that is not a
        // constraint, or whose kind is unknown, throws. Unlike the base Assign, no duplicate-name
        // check is made here.
        std::unique_ptr<TZDBConstraintDef> def = src ? NewConstraintDef(src->Kind) : nullptr;
        if (!def) throw EZDBException(30035, "Not implemented yet");
        def->Assign(*src);
        Add(std::move(def));
    }
}

void TZDBConstraintDefs::SaveToStream(plat::TStream& stream) const {
    // Every constraint is written, each preceded by its kind byte, which loadItem reads to choose
    // the class to create.
    writeI32(stream, GetCount(), 10158);
    for (const auto& item : items_) {
        const auto& def = static_cast<const TZDBConstraintDef&>(*item);
        writeU8(stream, def.Kind, 10219);
        def.SaveToStream(stream);
    }
}

void TZDBConstraintDefs::loadItem(plat::TStream& stream) {
    uint8_t kind = readU8(stream, 10220);
    std::unique_ptr<TZDBConstraintDef> def = NewConstraintDef(kind);
    // An unknown kind throws before anything is added to the list.
    if (!def) throw EZDBException::CreateFmt(30316, "Unknown Constraint Type: '%d'", {int(kind)});
    Add(std::move(def)).LoadFromStream(stream);
}

TZDBConstraintDefNotNull& TZDBConstraintDefs::AddNotNull() {
    return static_cast<TZDBConstraintDefNotNull&>(Add(std::make_unique<TZDBConstraintDefNotNull>()));
}
TZDBConstraintDefCheck& TZDBConstraintDefs::AddCheck() {
    return static_cast<TZDBConstraintDefCheck&>(Add(std::make_unique<TZDBConstraintDefCheck>()));
}
TZDBConstraintDefPrimary& TZDBConstraintDefs::AddPrimary() {
    return static_cast<TZDBConstraintDefPrimary&>(Add(std::make_unique<TZDBConstraintDefPrimary>()));
}
TZDBConstraintDefUnique& TZDBConstraintDefs::AddUnique() {
    return static_cast<TZDBConstraintDefUnique&>(Add(std::make_unique<TZDBConstraintDefUnique>()));
}

TZDBConstraintDef* CreateUniqueConstraintFromIndexDef(const TZDBIndexDef& indexDef,
                                                      TZDBConstraintDefs& constraintDefs) {
    // AddPrimary's result is held as a TZDBConstraintDefUnique pointer, so primary and unique
    // constraints share this column handling.
    TZDBConstraintDefUnique* c;
    std::string name;
    // A primary index takes precedence over a unique one. A non-unique index adds nothing and
    // returns nullptr.
    if (indexDef.Primary) {
        c = &constraintDefs.AddPrimary();
        name = "C_PK";
    } else if (indexDef.Unique) {
        c = &constraintDefs.AddUnique();
        name = "C_Unique";
    } else {
        return nullptr;
    }
    for (const TZDBIndexColumn& col : indexDef.Columns) {
        // The name gains "$" and the field name for each column: an index on A and B gives
        // "C_PK$A$B".
        name += "$" + col.FieldName;
        c->Columns.push_back({col.FieldName, 0});
    }
    // Long generated names are cut to the definition name limit, so two long names can end up
    // identical.
    if (name.size() > MaxDefinitionNameLength) name.resize(MaxDefinitionNameLength);
    c->Name = name;
    c->TargetName = indexDef.Name;
    c->TargetObjectID = indexDef.ObjectID;
    return c;
}

} // namespace zdb
