#include "db/storage/cursor.h"

#include <cstring>

#include "db/base/errors.h"
#include "db/base/memory.h"
#include "db/storage/record.h"

namespace zdb {

namespace {

EZDBException badFieldNo(int code, int32_t fieldNo, int32_t count) {
    return EZDBException::CreateFmt(code, "Invalid field number - FieldNo = %d, FieldCount = %d",
                                    {fieldNo, count});
}

} // namespace

TZDBCursor::~TZDBCursor() {
    freeRange();
}

void TZDBCursor::freeRange() {
    if (RangeStart) MemoryManager.FreeMem(RangeStart);
    if (RangeEnd) MemoryManager.FreeMem(RangeEnd);
}

void TZDBCursor::RenameField(const std::string& oldName, const std::string& newName) {
    TZDBFieldDef* field = FieldDefs.GetFieldDefByName(oldName);
    if (!field) throw EZDBException::CreateFmt(30345, "Field '%s' not found", {oldName});
    if (FieldDefs.GetFieldDefByName(newName))
        throw EZDBException::CreateFmt(30346, "Cannot rename field '%s'. Field '%s' already exists",
                                       {oldName, newName});
    field->Name = newName.substr(0, MaxDefinitionNameLength);
}

TZDBIndexDefs& TZDBCursor::GetIndexDefs() {
    return IndexDefs;
}

void TZDBCursor::FreeRecordBuffer(void*& record) {
    if (record) MemoryManager.FreeMem(record);
}

void TZDBCursor::SetIndexName(const std::string& name) {
    IndexName = name;
    const TZDBIndexDef* def = IndexDefs.GetIndexDefByName(name);
    IndexObjectID = def ? def->ObjectID : -1;
}

const TZDBFieldDef& TZDBCursor::visibleField(int32_t fieldNo, int code) const {
    if (fieldNo < 0 || fieldNo >= FieldDefs.GetCount()) throw badFieldNo(code, fieldNo, FieldDefs.GetCount());
    const TZDBFieldDef& field = FieldDefs.GetFieldDef(fieldNo);
    if (field.TableFieldNo < 0 || field.TableFieldNo >= TableFieldDefs.GetCount())
        throw badFieldNo(code, field.TableFieldNo, TableFieldDefs.GetCount());
    return field;
}

bool TZDBCursor::GetFieldData(int32_t fieldNo, void* dest, const void* record) const {
    const TZDBFieldDef& field = visibleField(fieldNo, 10005);
    return GetFieldDataFromRecordBuffer(field.TableFieldNo, TableFieldDefs, dest, record);
}

void TZDBCursor::SetFieldData(int32_t fieldNo, const void* source, void* record) {
    const TZDBFieldDef& field = visibleField(fieldNo, 10004);
    SetFieldDataInRecordBuffer(field.TableFieldNo, TableFieldDefs, source, record);
}

bool TZDBCursor::GetFieldValue(TZDBVariant& value, int32_t fieldNo, bool byTable) const {
    int32_t tableNo = byTable ? fieldNo : visibleField(fieldNo, 10317).TableFieldNo;
    return zdb::GetFieldValue(TableFieldDefs, tableNo, CurrentRecord, value, byTable ? 20191 : 10317);
}

void TZDBCursor::SetFieldValue(const TZDBVariant& value, int32_t fieldNo, bool byTable, void* record) {
    int32_t tableNo = byTable ? fieldNo : visibleField(fieldNo, 20193).TableFieldNo;
    zdb::SetFieldValue(TableFieldDefs, tableNo, record ? record : CurrentRecord, value,
                       byTable ? 20192 : 20193);
}

void TZDBCursor::ClearStringFieldTails(void* record) const {
    zdb::ClearStringFieldTails(TableFieldDefs, record);
}

void* TZDBCursor::AllocRecord() const {
    return MemoryManager.AllocMem(RecordSize);
}

void* TZDBCursor::AllocRecordBuffer() const {
    return MemoryManager.GetMem(RecordBufferSize);
}

void TZDBCursor::InitRecordBuffer(void* buffer) {
    std::memset(buffer, 0, size_t(RecordBufferSize));
    InitRecord(buffer, false);
}

void TZDBCursor::SetProjection(const TZDBStringList& names, const TZDBStringList& aliases) {
    if (names.size() != aliases.size())
        throw EZDBException::CreateFmt(10321, "Error - different lists length. L1 = %d, L2 = %d",
                                       {int32_t(names.size()), int32_t(aliases.size())});
    if (names.empty()) throw EZDBException(10322, "No fields were specified while setting projection");
    TZDBFieldDefs visible;
    for (size_t i = 0; i < names.size(); ++i) {
        int32_t tableNo = TableFieldDefs.IndexOfName(names[i]);
        if (tableNo < 0) throw EZDBException::CreateFmt(10323, "Cannot find field %s", {names[i]});
        auto copy = std::make_unique<TZDBFieldDef>();
        copy->Assign(TableFieldDefs.GetFieldDef(tableNo));
        copy->TableFieldNo = tableNo;
        if (!aliases[i].empty()) {
            std::string name = aliases[i];
            for (int n = 1; visible.IndexOfName(name) >= 0; ++n)
                name = aliases[i] + "_" + std::to_string(n);
            copy->Name = name;
        }
        visible.Add(std::move(copy));
    }
    // Offsets stay the table's: the visible copies read the table's memory record.
    FieldDefs.Clear();
    for (int32_t i = 0; i < visible.GetCount(); ++i) {
        auto copy = std::make_unique<TZDBFieldDef>();
        copy->Assign(visible.GetFieldDef(i));
        copy->TableFieldNo = visible.GetFieldDef(i).TableFieldNo;
        FieldDefs.Add(std::move(copy));
    }
}

void TZDBCursor::SetRange(const void* startKey, const void* endKey, bool startExclusive, bool endExclusive,
                          int32_t startKeyFieldCount, int32_t endKeyFieldCount) {
    auto copyKey = [&](const void* key) -> void* {
        if (!key) return nullptr;
        void* copy = MemoryManager.GetMem(RecordSize);
        std::memcpy(copy, key, size_t(RecordSize));
        return copy;
    };
    void* start = copyKey(startKey);
    void* end = nullptr;
    try {
        end = copyKey(endKey);
    } catch (...) {
        if (start) MemoryManager.FreeMem(start);
        throw;
    }
    freeRange();
    RangeStart = start;
    RangeEnd = end;
    RangeStartExclusive = startExclusive;
    RangeEndExclusive = endExclusive;
    RangeStartKeyFieldCount = startKey ? startKeyFieldCount : 0;
    RangeEndKeyFieldCount = endKey ? endKeyFieldCount : 0;
    ClearRecordBitmap();
}

void TZDBCursor::CancelRange() {
    SetRange(nullptr, nullptr, false, false, 0, 0);
}

void TZDBCursor::SetFilterExpression(ICursorExpression* expression) {
    FilterExpression2 = expression;
    if (expression) expression->BindToCursor(this);
    ClearRecordBitmap();
}

void TZDBCursor::ClearRecordBitmap() {
    if (RecordBitmap) RecordBitmap->Clear();
    if (CandidateBitmap) CandidateBitmap->Clear();
    SubsetByRecordScan = -1;
}

} // namespace zdb
