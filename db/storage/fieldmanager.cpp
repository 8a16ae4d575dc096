/*
 * Keeps a table's field definitions, some layout facts derived from them, and one last autoinc
 * value per field. Loading or replacing the definitions lays out the records, then noteLayout
 * caches the leading run of fields stored as they are held plus the BLOB field numbers, then the
 * autoinc values are reset; the record conversions rely on that order. Autoinc generation advances
 * AutoincValues in place, and the session methods wrap it, recording each value handed out as a
 * named object of the session.
 */
#include "db/storage/fieldmanager.h"

#include <cstring>
#include <limits>
#include <memory>

#include "db/base/errors.h"
#include "db/base/lebytes.h"
#include "db/storage/record.h"

namespace zdb {

namespace {

// Inclusive bounds: a value v fits when min <= v <= max.
struct Range {
    int64_t min, max;
};

// The values a field of this base type can hold.
Range typeRange(TZDBBaseDataType base) {
    switch (base) {
    case bdtInt8:
        return {INT8_MIN, INT8_MAX};
    case bdtInt16:
        return {INT16_MIN, INT16_MAX};
    case bdtInt32:
        return {INT32_MIN, INT32_MAX};
    case bdtUInt8:
        return {0, UINT8_MAX};
    case bdtUInt16:
        return {0, UINT16_MAX};
    case bdtUInt32:
        return {0, UINT32_MAX};
    default:
        // The 64-bit types, and any type not listed, get the full int64_t range.
        return {INT64_MIN, INT64_MAX};
    }
}

bool isSignedBase(TZDBBaseDataType base) {
    // Counts as signed each base type whose enum value lies from bdtInt8 through bdtInt64.
    return base >= bdtInt8 && base <= bdtInt64;
}

unsigned char* at(void* record, int32_t offset) {
    return static_cast<unsigned char*>(record) + offset;
}
const unsigned char* at(const void* record, int32_t offset) {
    return static_cast<const unsigned char*>(record) + offset;
}

} // namespace

// 30402 means the field number is outside the definitions. 30403 means it is inside them but past
// AutoincValues, which LoadAutoincValues can leave shorter than the field list.
void TZDBBaseFieldManager::checkAutoincField(int32_t fieldNo) const {
    static const char* const kNotFound = "Field #%d not found";
    if (fieldNo < 0 || fieldNo >= FieldDefs.GetCount())
        throw EZDBException::CreateFmt(30402, kNotFound, {fieldNo});
    if (size_t(fieldNo) >= AutoincValues.size()) throw EZDBException::CreateFmt(30403, kNotFound, {fieldNo});
}

void TZDBBaseFieldManager::LoadMetadata(plat::TStream& stream) {
    FieldDefs.LoadFromStream(stream); // lays out the records
    // noteLayout reads the offsets just laid out, so it must follow the layout and come before any
    // record conversion.
    noteLayout();
    InitAutoincValues();
}

void TZDBBaseFieldManager::SaveMetadata(plat::TStream& stream) const {
    FieldDefs.SaveToStream(stream);
}

void TZDBBaseFieldManager::SetFieldDefs(const TZDBFieldDefs& fieldDefs) {
    FieldDefs.Assign(fieldDefs);
    // The offsets must be computed before noteLayout reads them.
    FieldDefs.CalcRecordLayout();
    noteLayout();
    InitAutoincValues();
}

void TZDBBaseFieldManager::InitAutoincValues() {
    // assign zeroes every slot, so a field that is not autoinc holds 0 and the size always matches
    // the field count.
    AutoincValues.assign(size_t(FieldDefs.GetCount()), 0);
    for (int32_t i = 0; i < FieldDefs.GetCount(); ++i) {
        const TZDBFieldDef& f = FieldDefs.GetFieldDef(i);
        if (f.IsAutoinc()) AutoincValues[size_t(i)] = f.AutoincInitialValue;
    }
}

void TZDBBaseFieldManager::SaveAutoincValues(void* buffer, int32_t bufferSize, int32_t& position) const {
    // Computed in 64 bits so a large count cannot wrap. Example: position 10 with 3 values gives
    // end 10 + 4 + 24 = 38, so bufferSize must be at least 38.
    int64_t end = int64_t(position) + 4 + 8 * int64_t(AutoincValues.size());
    if (position < 0 || end > bufferSize)
        throw EZDBException::CreateFmt(30417, "Invalid autoinc values block - Count = %d, Buffer size = %d",
                                       {AutoincValues.size(), bufferSize});
    unsigned char* p = at(buffer, position);
    PutLE32(p, uint32_t(AutoincValues.size()));
    p += 4;
    for (int64_t v : AutoincValues) {
        PutLE64(p, uint64_t(v));
        p += 8;
    }
    position = int32_t(end);
}

void TZDBBaseFieldManager::LoadAutoincValues(const void* buffer, int32_t bufferSize, int32_t& position) {
    int64_t count = -1;
    // count stays -1 when the four count bytes do not fit, so the check below rejects the block. A
    // stored count with its top bit set reads as negative through the int32_t cast.
    if (position >= 0 && int64_t(position) + 4 <= bufferSize) count = int32_t(GetLE32(at(buffer, position)));
    int64_t end = int64_t(position) + 4 + 8 * count;
    if (count < 0 || end > bufferSize)
        throw EZDBException::CreateFmt(30417, "Invalid autoinc values block - Count = %d, Buffer size = %d",
                                       {count, bufferSize});
    const unsigned char* p = at(buffer, position + 4);
    // Resized only after the check, so a rejected block leaves the values unchanged.
    AutoincValues.resize(size_t(count));
    for (int64_t& v : AutoincValues) {
        v = int64_t(GetLE64(p));
        p += 8;
    }
    position = int32_t(end);
}

void TZDBBaseFieldManager::noteLayout() {
    int32_t end = FieldDefs.GetNullBitmapSize(), i = 0;
    const int32_t count = FieldDefs.GetCount();
    for (; i < count; ++i) {
        const TZDBFieldDef& f = FieldDefs.GetFieldDef(i);
        // The prefix ends at the first field whose memory and record offsets differ from the
        // running end, or whose sizes differ. Example: a 1-byte bitmap, then fields of 4 and 8
        // bytes at offsets 1 and 5 in both forms, then a BLOB field: prefixFields_ 2, prefixBytes_
        // 13.
        if (f.MemoryOffset != end || f.RecordOffset != end || f.MemoryDataSize != f.RecordDataSize) break;
        end += f.MemoryDataSize;
    }
    prefixFields_ = i;
    prefixBytes_ = end;
    blobFieldNos_.clear();
    for (i = 0; i < count; ++i)
        if (FieldDefs.GetFieldDef(i).IsBlob()) blobFieldNos_.push_back(i);
}

void TZDBBaseFieldManager::ConvertRecordToMemory(const void* stored, void* memory) const {
    // The fields before the first one held otherwise than stored come in one piece.
    const int32_t same = prefixBytes_;
    int32_t i = prefixFields_;
    std::memcpy(memory, stored, size_t(same));
    const int32_t count = FieldDefs.GetCount();
    // When every field is in the prefix, the copy above is the whole record and nothing is zeroed.
    if (i == count) return;
    std::memset(at(memory, same), 0, size_t(GetMemoryRecordSize() - same));
    for (; i < count; ++i) {
        const TZDBFieldDef& f = FieldDefs.GetFieldDef(i);
        // Only RecordDataSize bytes are copied, so a larger memory area keeps zeros in the rest.
        std::memcpy(at(memory, f.MemoryOffset), at(stored, f.RecordOffset), size_t(f.RecordDataSize));
    }
}

void TZDBBaseFieldManager::ConvertRecordFromMemory(const void* memory, void* stored) const {
    // Zeroing first leaves every stored byte that no field or bitmap covers at 0.
    std::memset(stored, 0, size_t(GetRecordSize()));
    std::memcpy(stored, memory, size_t(FieldDefs.GetNullBitmapSize()));
    for (int32_t i = 0; i < FieldDefs.GetCount(); ++i) {
        const TZDBFieldDef& f = FieldDefs.GetFieldDef(i);
        std::memcpy(at(stored, f.RecordOffset), at(memory, f.MemoryOffset), size_t(f.RecordDataSize));
    }
}

bool TZDBBaseFieldManager::CompareRecords(const void* a, const void* b) const {
    if (std::memcmp(a, b, size_t(FieldDefs.GetNullBitmapSize())) != 0) return false;
    for (int32_t i = 0; i < FieldDefs.GetCount(); ++i) {
        const TZDBFieldDef& f = FieldDefs.GetFieldDef(i);
        // Offsets are memory offsets, so both records must be in memory form.
        if (std::memcmp(at(a, f.MemoryOffset), at(b, f.MemoryOffset), size_t(f.RecordDataSize)) != 0)
            return false;
    }
    return true;
}

bool TZDBBaseFieldManager::CheckFieldDefs() const {
    bool hasBlob = false;
    for (int32_t i = 0; i < FieldDefs.GetCount(); ++i) {
        const TZDBFieldDef& f = FieldDefs.GetFieldDef(i);
        if (!f.IsBlob()) continue;
        hasBlob = true;
        // The loop goes on after the first BLOB so that every BLOB field is checked.
        if (f.BlobBlockSize == 0)
            throw EZDBException::CreateFmt(10421, "BLOB block size should be > 0 for field %s", {f.Name});
    }
    return hasBlob;
}

int64_t TZDBBaseFieldManager::GetNextAutoincValue(int32_t fieldNo) {
    checkAutoincField(fieldNo);
    const TZDBFieldDef& f = FieldDefs.GetFieldDef(fieldNo);
    int64_t& last = AutoincValues[size_t(fieldNo)];
    int64_t increment = f.AutoincIncrement == 0 ? 1 : f.AutoincIncrement;
    Range range = typeRange(f.BaseDataType);
    // A nonzero AutoincMaxValue can only lower the bound, never raise it past the type's maximum.
    if (f.AutoincMaxValue != 0 && f.AutoincMaxValue < range.max) range.max = f.AutoincMaxValue;

    int64_t next;
    bool overflow = __builtin_add_overflow(last, increment, &next);
    // On overflow last is not changed. Example: Int8 with last 126 and increment 1 returns 127.
    // The next call stores 128 and then restarts at AutoincMinValue if the field cycles, or raises
    // 20160.
    if (!overflow) last = next; // a value past the end stays stored
    if (!overflow && next >= range.min && next <= range.max) return next;
    int64_t restart = f.AutoincMinValue;
    // A restart value outside the range raises even for a cycled field. The restart value is
    // returned as is, without adding the increment.
    if (f.AutoincCycled && restart >= range.min && restart <= range.max) {
        last = restart;
        return last;
    }
    throw EZDBException::CreateFmt(20160, "Autoinc max value exceeded for field '%s'", {f.Name});
}

void TZDBBaseFieldManager::ApplyDefaultValues(void* memoryRecord) const {
    for (int32_t i = 0; i < FieldDefs.GetCount(); ++i) {
        const TZDBFieldDef& f = FieldDefs.GetFieldDef(i);
        // A BLOB field's area holds a reference to stored data, never the value itself.
        if (f.DefaultValue.IsNull() || f.IsBlob()) continue;
        const TZDBVariant* value = &f.DefaultValue;
        TZDBVariant cast;
        if (value->DataType() != f.BaseDataType) {
            cast.Assign(*value, true);
            // Only a default of another type is cast, and a copy is cast so the definition's
            // default stays as it is.
            cast.Cast(f.BaseDataType);
            value = &cast;
        }
        unsigned char* dst = at(memoryRecord, f.MemoryOffset);
        std::memset(dst, 0, size_t(f.MemoryDataSize));
        // The null flag is cleared only when GetData succeeds; otherwise the area stays zeroed and
        // the flag keeps its state.
        if (value->GetData(dst, f.MemoryDataSize)) SetFieldNull(memoryRecord, i, false);
    }
}

void TZDBBaseFieldManager::SetAutoincValues(TZDBBaseSession* session, void* memoryRecord) {
    for (int32_t i = 0; i < FieldDefs.GetCount(); ++i) {
        const TZDBFieldDef& f = FieldDefs.GetFieldDef(i);
        if (!f.IsAutoinc()) continue;
        unsigned char* p = at(memoryRecord, f.MemoryOffset);
        if (IsFieldNull(memoryRecord, i)) {
            // The value is written over MemoryDataSize bytes. Example: with last value 10, a NULL
            // field gets 11; an explicit 25 makes the next generated value 26, while an explicit 5
            // changes nothing.
            int64_t value = SetSequenceLastValue(session, i);
            PutLEInt(p, f.MemoryDataSize, value);
            SetFieldNull(memoryRecord, i, false);
        } else {
            UpdateSequenceLastValue(session, i, GetLEInt(p, f.MemoryDataSize, isSignedBase(f.BaseDataType)));
        }
    }
}

void TZDBBaseFieldManager::recordSequenceValue(TZDBBaseSession* session, const TZDBFieldDef& field,
                                               int64_t value) {
    if (session)
        session->AddNamedObject(std::make_unique<TZDBSessionNamedObjectSequenceValue>(field.ObjectID, value));
}

int64_t TZDBBaseFieldManager::SetSequenceLastValue(TZDBBaseSession* session, int32_t fieldNo) {
    // The sequence advances even when session is null and nothing is recorded.
    int64_t value = GetNextAutoincValue(fieldNo);
    recordSequenceValue(session, FieldDefs.GetFieldDef(fieldNo), value);
    return value;
}

int64_t TZDBBaseFieldManager::GetSequenceLastValue(TZDBBaseSession* session, int32_t fieldNo) const {
    // Only the field range is checked here, not whether the field is autoinc.
    if (fieldNo < 0 || fieldNo >= FieldDefs.GetCount())
        throw EZDBException::CreateFmt(30402, "Field #%d not found", {fieldNo});
    const TZDBFieldDef& f = FieldDefs.GetFieldDef(fieldNo);
    // An object of another kind under the field's ObjectID counts as none.
    auto* object =
        session ? dynamic_cast<TZDBSessionNamedObjectSequenceValue*>(session->GetNamedObjectByID(f.ObjectID))
                : nullptr;
    if (!object)
        throw EZDBException::CreateFmt(
            30012, "No SequenceLastValue in session for sequence '%s'. Call GetNextVal first", {f.Name});
    return object->Value;
}

void TZDBBaseFieldManager::UpdateSequenceLastValue(TZDBBaseSession* session, int32_t fieldNo, int64_t value) {
    checkAutoincField(fieldNo);
    // The last value only rises. An equal or lower value returns here without recording anything
    // in the session.
    if (value <= AutoincValues[size_t(fieldNo)]) return;
    AutoincValues[size_t(fieldNo)] = value;
    recordSequenceValue(session, FieldDefs.GetFieldDef(fieldNo), value);
}

} // namespace zdb
