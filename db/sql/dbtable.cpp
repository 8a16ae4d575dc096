#include "db/sql/dbtable.h"

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "db/base/containers.h"
#include "db/base/errors.h"
#include "db/sql/dbdefs.h"
#include "db/sql/dbengine.h"
#include "db/storage/record.h"
#include "platform/kernel/strings.h"

namespace zdb {

namespace {

// A table lock and how it is tried: the type, the tries and the delay between them.
struct TableLockRequest {
    uint8_t Type;
    int32_t Tries;
    uint32_t DelayMs;
};
// Repositioning reads under a read lock; an index is built under an exclusive one.
constexpr TableLockRequest ReadTableLock{1, 900, 100};
constexpr TableLockRequest ExclusiveTableLock{6, 50, 100};

// A table lock of a cursor held for a scope (released only when it was taken).
class TableLockGuard {
public:
    TableLockGuard(TZDBCursor& cursor, const TableLockRequest& lock)
        : cursor_(cursor), type_(lock.Type), held_(cursor.LockTable(lock.Type, lock.Tries, true, lock.DelayMs)) {}
    ~TableLockGuard() {
        if (!held_) return;
        try {
            cursor_.UnlockTable(type_);
        } catch (...) {
        }
    }
    TableLockGuard(const TableLockGuard&) = delete;
    TableLockGuard& operator=(const TableLockGuard&) = delete;
    bool Held() const { return held_; }

private:
    TZDBCursor& cursor_;
    uint8_t type_;
    bool held_;
};

} // namespace

TZDBTable::~TZDBTable() {
    try {
        Close();
    } catch (...) {
    }
}

// ---- properties --------------------------------------------------------------------------

void TZDBTable::SetTableName(const std::string& name) {
    if (name == tableName_) return;
    CheckInactive();
    tableName_ = name;
    FieldDefs().Updated = false;
    indexDefs_.Updated = false;
}

void TZDBTable::SetExclusive(bool value) {
    CheckInactive();
    exclusive_ = value;
}

void TZDBTable::SetTemporary(bool value) {
    CheckInactive();
    temporary_ = value;
    if (value) SetDatabaseName(TZDBLocalSession::TemporaryDatabaseName);
}

void TZDBTable::CheckTableName() const {
    if (plat::Trim(tableName_).empty()) plat::DatabaseError("Missing TableName property");
}

void TZDBTable::CheckNotInTransaction(const char* operation, int code) {
    if (Database() && Database()->InTransaction())
        throw EZDBException::CreateFmt(code, "Cannot perform '%s' operation on a database in transaction",
                                       {std::string(operation)});
}

// ---- opening and definitions -------------------------------------------------------------

std::unique_ptr<TZDBLocalCursor> TZDBTable::CreateHandle() {
    auto cursor = std::make_unique<TZDBLocalCursor>(&LocalSession());
    cursor->TableName = tableName_;
    cursor->Exclusive = exclusive_ ? 1 : 0;
    cursor->TemporaryStorage = InMemory() ? 1 : 0;
    cursor->OpenTable();
    return cursor;
}

std::unique_ptr<TZDBLocalCursor> TZDBTable::DefinitionCursor() {
    auto cursor = std::make_unique<TZDBLocalCursor>(&LocalSession());
    cursor->TableName = tableName_;
    cursor->Exclusive = 1;
    cursor->TemporaryStorage = InMemory() ? 1 : 0;
    return cursor;
}

std::unique_ptr<TZDBLocalCursor> TZDBTable::CreateCursor() {
    CheckTableName();
    indexDefs_.Updated = false;
    std::unique_ptr<TZDBLocalCursor> cursor = CreateHandle();
    ReadIndexDefs(*cursor);
    const std::string indexName = GetIndexParams(indexString_, fieldsIndex_);
    if (!indexName.empty()) {
        if (!cursor->GetIndexDefs().GetIndexDefByName(indexName))
            throw EZDBException::CreateFmt(10325, "Cannot find index %s", {indexName});
        cursor->SetIndexName(indexName);
    }
    return cursor;
}

void TZDBTable::InitFieldDefs() {
    if (Handle()) {
        InternalInitFieldDefs();
        return;
    }
    TZDBDatabaseUseGuard use(*this, druFieldDefs);
    CheckTableName();
    std::unique_ptr<TZDBLocalCursor> cursor = CreateHandle();
    LoadFrameworkFieldDefs(*cursor, FieldDefs());
    cursor->CloseTable();
}

void TZDBTable::ReadIndexDefs(TZDBLocalCursor& cursor) {
    TZDBAdvIndexDefs all, permanent;
    EngineIndexDefsToAdvIndexDefs(cursor.GetIndexDefs(), all);
    permanent.Assign(all, true);
    AdvIndexDefsToIndexDefs(permanent, indexDefs_);
    indexDefs_.Updated = true;
}

void TZDBTable::UpdateIndexDefs() {
    if (indexDefs_.Updated) return;
    if (Handle()) {
        ReadIndexDefs(*Handle());
        return;
    }
    TZDBDatabaseUseGuard use(*this, druIndexDefs);
    CheckTableName();
    std::unique_ptr<TZDBLocalCursor> cursor = CreateHandle();
    ReadIndexDefs(*cursor);
    cursor->CloseTable();
}

// ---- index selection ---------------------------------------------------------------------

std::string TZDBTable::GetIndexParams(const std::string& value, bool fieldsIndex) {
    if (value.empty()) return std::string();
    UpdateIndexDefs();
    if (fieldsIndex) return indexDefs_.FindIndexForFields(value).Name;
    return value;
}

void TZDBTable::SetIndex(const std::string& value, bool fieldsIndex) {
    if (Active()) CheckBrowseMode();
    if (value == indexString_ && fieldsIndex == fieldsIndex_) return;
    if (Active()) {
        SwitchToIndex(GetIndexParams(value, fieldsIndex));
        indexString_ = value;
        fieldsIndex_ = fieldsIndex;
        Resync(false);
        return;
    }
    indexString_ = value;
    fieldsIndex_ = fieldsIndex;
}

// ---- keys --------------------------------------------------------------------------------

void TZDBTable::SetKeyBuffer(KeyIndex index, bool clear) {
    CheckBrowseMode();
    RecordBuffer& key = KeyBuffer(index);
    RecordBuffer& save = KeyBuffer(kiSave);
    std::memcpy(save.p, key.p, key.size);
    if (clear) InitKeyBuffer(key);
    SetEditedKeyBuffer(&key);
    SetState(plat::DataSetState::SetKey, &key);
    SetModified(GetKeyInfo(key).Modified != 0);
}

void TZDBTable::SetKey() {
    SetKeyBuffer(kiLookup, true);
}

void TZDBTable::EditKey() {
    SetKeyBuffer(kiLookup, false);
}

void TZDBTable::PostKeyBuffer(bool commit) {
    RecordBuffer* key = EditedKeyBuffer();
    if (key) {
        if (commit) {
            TZDBKeyInfo info = GetKeyInfo(*key);
            info.Modified = Modified() ? 1 : info.Modified;
            SetKeyInfo(*key, info);
        } else {
            std::memcpy(key->p, KeyBuffer(kiSave).p, key->size);
        }
    }
    SetState(plat::DataSetState::Browse);
}

void TZDBTable::Post() {
    if (State() == plat::DataSetState::SetKey) {
        PostKeyBuffer(true);
        return;
    }
    TZDBDataSet::Post();
}

void TZDBTable::Cancel() {
    if (State() == plat::DataSetState::SetKey) {
        PostKeyBuffer(false);
        return;
    }
    TZDBDataSet::Cancel();
}

plat::TField& TZDBTable::GetIndexField(int i) {
    if (i < 0 || i >= IndexFieldCount()) plat::DatabaseError("Field index out of range");
    const int fieldNo = IndexFieldMap()[size_t(i)];
    plat::TField* field = FieldByNumber(fieldNo);
    if (!field) {
        const std::string name = fieldNo >= 1 && fieldNo <= FieldDefs().Count()
                                     ? FieldDefs().Items(fieldNo - 1).Name
                                     : std::string();
        plat::DatabaseError(plat::Format("Cannot access index field '%s'", {name}));
    }
    return *field;
}

int32_t TZDBTable::KeyFieldCount() {
    RecordBuffer* key = EditedKeyBuffer();
    return key ? GetKeyInfo(*key).FieldCount : 0;
}

void TZDBTable::SetKeyFieldCount(int32_t count) {
    if (State() != plat::DataSetState::SetKey || !EditedKeyBuffer())
        plat::DatabaseError(plat::dbmsg::NotEditing);
    TZDBKeyInfo info = GetKeyInfo(*EditedKeyBuffer());
    info.FieldCount = count;
    SetKeyInfo(*EditedKeyBuffer(), info);
}

void TZDBTable::SetKeyExclusive(bool value) {
    if (State() != plat::DataSetState::SetKey || !EditedKeyBuffer())
        plat::DatabaseError(plat::dbmsg::NotEditing);
    TZDBKeyInfo info = GetKeyInfo(*EditedKeyBuffer());
    info.Exclusive = value ? 1 : 0;
    SetKeyInfo(*EditedKeyBuffer(), info);
}

void TZDBTable::SetKeyFields(KeyIndex index, const std::vector<plat::Variant>& values) {
    if (!IsIndexActive()) plat::DatabaseError("No index currently active");
    RecordBuffer& key = KeyBuffer(index);
    InitKeyBuffer(key);
    bool modified = false;
    {
        auto keyState = SetTempState(plat::DataSetState::SetKey, &key);
        for (size_t i = 0; i < values.size(); ++i)
            GetIndexField(int(i)).SetValue(values[i]);
        modified = Modified();
    }
    TZDBKeyInfo info;
    info.FieldCount = int32_t(values.size());
    info.Modified = modified ? 1 : 0;
    SetKeyInfo(key, info);
}

bool TZDBTable::FindCurrentKey(uint8_t comparisonType) {
    CheckBrowseMode();
    TZDBLocalCursor* cursor = Handle();
    if (!cursor) throw EZDBException(10286, "Nil pointer occured");
    RecordBuffer& key = KeyBuffer(kiLookup);
    cursor->ClearStringFieldTails(key.p);
    const int32_t count = GetKeyInfo(key).FieldCount;
    cursor->KeyBuffer = key.p;
    cursor->KeyFieldCount = count > 0 ? std::min(count, IndexFieldCount()) : IndexFieldCount();
    if (!cursor->FindKey(comparisonType)) return false;
    TableLockGuard lock(*cursor, ReadTableLock);
    Resync(true);
    return true;
}

bool TZDBTable::GotoKey() {
    return FindCurrentKey(sctEqual);
}

bool TZDBTable::FindKey(const std::vector<plat::Variant>& keyValues) {
    CheckBrowseMode();
    SetKeyFields(kiLookup, keyValues);
    return GotoKey();
}

void TZDBTable::GotoNearest() {
    if (!FindCurrentKey(sctGreaterEqual)) Last();
}

void TZDBTable::FindNearest(const std::vector<plat::Variant>& keyValues) {
    CheckBrowseMode();
    SetKeyFields(kiLookup, keyValues);
    GotoNearest();
}

// ---- ranges ------------------------------------------------------------------------------

void TZDBTable::SetRangeStart() {
    SetKeyBuffer(kiRangeStart, true);
}

void TZDBTable::SetRangeEnd() {
    SetKeyBuffer(kiRangeEnd, true);
}

void TZDBTable::EditRangeStart() {
    SetKeyBuffer(kiRangeStart, false);
}

void TZDBTable::EditRangeEnd() {
    SetKeyBuffer(kiRangeEnd, false);
}

bool TZDBTable::SetCursorRange() {
    TZDBLocalCursor* cursor = Handle();
    if (!cursor) throw EZDBException(10287, "Nil pointer occured");
    RecordBuffer& start = KeyBuffer(kiRangeStart);
    RecordBuffer& end = KeyBuffer(kiRangeEnd);
    RecordBuffer& curStart = KeyBuffer(kiCurRangeStart);
    RecordBuffer& curEnd = KeyBuffer(kiCurRangeEnd);
    for (RecordBuffer* b : {&start, &end, &curStart, &curEnd})
        cursor->ClearStringFieldTails(b->p);
    if (std::memcmp(start.p, curStart.p, start.size) == 0 && std::memcmp(end.p, curEnd.p, end.size) == 0)
        return false;
    const TZDBKeyInfo s = GetKeyInfo(start), e = GetKeyInfo(end);
    auto count = [&](const TZDBKeyInfo& info) {
        return info.FieldCount > 0 ? std::min(info.FieldCount, IndexFieldCount()) : IndexFieldCount();
    };
    cursor->SetRange(s.Modified ? start.p : nullptr, e.Modified ? end.p : nullptr, s.Exclusive != 0,
                     e.Exclusive != 0, count(s), count(e));
    std::memcpy(curStart.p, start.p, start.size);
    std::memcpy(curEnd.p, end.p, end.size);
    return true;
}

bool TZDBTable::ResetCursorRange() {
    TZDBLocalCursor* cursor = Handle();
    if (!cursor) throw EZDBException(10288, "Nil pointer occured");
    RecordBuffer& curStart = KeyBuffer(kiCurRangeStart);
    RecordBuffer& curEnd = KeyBuffer(kiCurRangeEnd);
    if (!GetKeyInfo(curStart).Modified && !GetKeyInfo(curEnd).Modified) {
        cursor->CancelRange();
        return false;
    }
    InitKeyBuffer(curStart);
    InitKeyBuffer(curEnd);
    cursor->CancelRange();
    return true;
}

void TZDBTable::ApplyRange() {
    CheckBrowseMode();
    if (!SetCursorRange()) return;
    TableLockGuard lock(*Handle(), ReadTableLock);
    First();
}

void TZDBTable::CancelRange() {
    CheckBrowseMode();
    UpdateCursorPos();
    if (!ResetCursorRange()) return;
    InitKeyBuffer(KeyBuffer(kiRangeStart));
    InitKeyBuffer(KeyBuffer(kiRangeEnd));
    TableLockGuard lock(*Handle(), ReadTableLock);
    Resync(false);
}

void TZDBTable::SetRange(const std::vector<plat::Variant>& startValues,
                         const std::vector<plat::Variant>& endValues) {
    CheckBrowseMode();
    SetKeyFields(kiRangeStart, startValues);
    SetKeyFields(kiRangeEnd, endValues);
    ApplyRange();
}

// ---- definition operations ---------------------------------------------------------------

void TZDBTable::BuildEngineDefs(TZDBLocalCursor& cursor) {
    if (advFieldDefs_.Count() == 0) {
        for (int i = 0; i < FieldDefs().Count(); ++i)
            if (FieldDefs().Items(i).DataType == plat::ftGuid) FieldDefs().Items(i).Size = 38;
        FieldDefsToAdvFieldDefs(FieldDefs(), advFieldDefs_);
    } else {
        for (int i = 0; i < advFieldDefs_.Count(); ++i) {
            TZDBAdvFieldDef& f = advFieldDefs_.Items(i);
            if (!IsStringOrBytesDataType(f.DataType)) f.Size = 0;
            if (f.DataType == dtGuid) f.Size = 38;
        }
        AdvFieldDefsToFieldDefs(advFieldDefs_, FieldDefs());
    }
    // Every check before any definition reaches the database.
    for (int i = 0; i < advFieldDefs_.Count(); ++i) {
        const TZDBAdvFieldDef& f = advFieldDefs_.Items(i);
        if (IsStringOrBytesDataType(f.DataType) && f.Size <= 0)
            throw EZDBException::CreateFmt(
                30453, "Cannot create table '%s' with field: %s %s(%d)",
                {tableName_, f.Name, plat::FieldTypeName(DataTypeToFrameworkType(f.DataType)), 0});
        if (IsBlobDataType(f.DataType) && f.BlobCompressionAlgorithm != 0 &&
            (f.BlobCompressionMode < 1 || f.BlobCompressionMode > 9))
            throw EZDBException::CreateFmt(20257,
                                           "Invalid BlobCompressionMode (must be in 1..9 range) for blob "
                                           "field '%s'. Cannot create table '%s'",
                                           {f.Name, tableName_});
    }
    TZDBAdvIndexDefs advIndexDefs;
    IndexDefsToAdvIndexDefs(indexDefs_, advIndexDefs);
    AdvIndexDefsToEngineDefs(advIndexDefs, FieldDefs(), cursor.IndexDefs);
    AdvFieldDefsToEngineDefs(advFieldDefs_, cursor.TableFieldDefs, cursor.IndexDefs, temporary_,
                             cursor.ConstraintDefs);
}

void TZDBTable::CreateTable() {
    CheckInactive();
    CheckTableName();
    TZDBDatabaseUseGuard use(*this, druTableDDL);
    CheckNotInTransaction("CreateTable", 20182);
    std::unique_ptr<TZDBLocalCursor> cursor = DefinitionCursor();
    BuildEngineDefs(*cursor);
    cursor->CreateTable();
    advFieldDefs_.Clear();
    indexDefs_.Updated = false;
}

void TZDBTable::DeleteTable() {
    if (Active()) Close();
    CheckTableName();
    TZDBDatabaseUseGuard use(*this, druTableDDL);
    CheckNotInTransaction("DeleteTable", 20183);
    DefinitionCursor()->DeleteTable();
}

void TZDBTable::EmptyTable() {
    CheckInactive();
    CheckTableName();
    TZDBDatabaseUseGuard use(*this, druTableDDL);
    DefinitionCursor()->EmptyTable();
}

void TZDBTable::RenameTable(const std::string& newName) {
    CheckInactive();
    CheckTableName();
    TZDBDatabaseUseGuard use(*this, druTableDDL);
    CheckNotInTransaction("RenameTable", 20181);
    DefinitionCursor()->RenameTable(newName);
    tableName_ = newName;
}

void TZDBTable::RenameField(const std::string& oldName, const std::string& newName) {
    Close();
    const bool wasExclusive = exclusive_;
    exclusive_ = true;
    try {
        Open();
        CheckNotInTransaction("RenameField", 20179);
        Handle()->RenameField(oldName, newName);
        Close();
    } catch (...) {
        exclusive_ = wasExclusive;
        try {
            Close();
        } catch (...) {
        }
        throw;
    }
    exclusive_ = wasExclusive;
    FieldDefs().Updated = false;
    indexDefs_.Updated = false;
}

void TZDBTable::AddIndex(const std::string& name, const std::string& fields, plat::TIndexOptions options,
                         const std::string& descFields, const std::string& caseInsFields) {
    TZDBDatabaseUseGuard use(*this, druIndexDefs);
    if (plat::Trim(name).empty()) throw EZDBException::CreateFmt(20046, "Invalid index name '%s'", {name});
    if (plat::Trim(fields).empty())
        throw EZDBException::CreateFmt(20047, "Cannot find index field '%s'", {fields});
    CheckNotInTransaction("AddIndex", 20175);
    std::unique_ptr<TZDBLocalCursor> temporary;
    TZDBLocalCursor* cursor = Handle();
    if (cursor) {
        CheckBrowseMode();
        UpdateCursorPos();
    } else {
        CheckTableName();
        temporary = CreateHandle();
        cursor = temporary.get();
    }
    plat::TFieldDefs fieldDefs;
    LoadFrameworkFieldDefs(*cursor, fieldDefs);
    TZDBIndexDef engineDef;
    BuildIndexDef(engineDef, name, fields, fieldDefs, "", caseInsFields, descFields, 0, options);
    {
        TableLockGuard lock(*cursor, ExclusiveTableLock);
        if (!lock.Held())
            throw EZDBException::CreateFmt(
                20228,
                "Cannot access table '%s' in exclusive mode. Probably the table is open by another user",
                {tableName_});
        cursor->AddIndex(engineDef);
    }
    if (temporary) temporary->CloseTable();
    indexDefs_.Updated = false;
}

void TZDBTable::DeleteIndex(const std::string& name) {
    TZDBDatabaseUseGuard use(*this, druIndexDefs);
    CheckNotInTransaction("DeleteIndex", 20177);
    std::unique_ptr<TZDBLocalCursor> temporary;
    TZDBLocalCursor* cursor = Handle();
    if (cursor) {
        CheckBrowseMode();
    } else {
        CheckTableName();
        temporary = CreateHandle();
        cursor = temporary.get();
    }
    cursor->DeleteIndex(name);
    if (temporary) temporary->CloseTable();
    indexDefs_.Updated = false;
    if (Handle()) UpdateIndexInfo();
}

void TZDBTable::CheckTable() {
    CheckInactive();
    CheckTableName();
    TZDBDatabaseUseGuard use(*this, druTableCheck);
    std::unique_ptr<TZDBLocalCursor> cursor = DefinitionCursor();
    cursor->RepairFlag = 1;
    cursor->OpenTable();
    cursor->CloseTable();
}

bool TZDBTable::Exists() {
    if (DatabaseName().empty()) return false;
    TZDBDatabaseUseGuard use(*this, druTableDDL);
    return LocalSession().TableExists(tableName_);
}

} // namespace zdb

// ---- bulk operations ---------------------------------------------------------------------

namespace zdb {

std::string TZDBTable::LogExcerpt(const std::string& log, size_t maxLines) {
    size_t lines = 0, end = 0, at = 0;
    while (at < log.size()) {
        size_t next = log.find('\n', at);
        next = next == std::string::npos ? log.size() : next + 1;
        if (++lines <= maxLines) end = next;
        at = next;
    }
    if (lines <= maxLines) return log;
    return log.substr(0, end) + plat::Format("... %d more lines\r\n", {int64_t(lines - maxLines)});
}

bool TZDBTable::CopyRecords(plat::TDataSet& source, TZDBTable& target, int progressFrom, int progressTo,
                            const ProgressEvent& progress, std::string& log) {
    auto* sourceTable = dynamic_cast<TZDBTable*>(&source);
    const std::string name = sourceTable ? sourceTable->TableName() : "unknown";
    source.CheckBrowseMode();
    const std::optional<plat::Bookmark> bookmark = source.GetBookmark();
    const int64_t count = source.RecordCount();
    bool whole = true;
    int lastPercent = -1;
    int64_t recordNo = 0;
    for (source.First(); !source.Eof(); source.Next()) {
        ++recordNo;
        target.Append();
        for (int i = 0; i < target.FieldCount(); ++i) {
            plat::TField& to = target.Fields(i);
            const plat::TField* from = source.FindField(to.FieldName());
            if (!from) continue;
            try {
                to.SetValue(from->Value());
            } catch (const std::exception& e) {
                to.Clear();
                log += plat::Format(
                    "Error copying table \"%s\". Record #%d, field '%s' was copied with Null value "
                    "due to error: %s\r\n",
                    {name, recordNo, to.FieldName(), std::string(e.what())});
            }
        }
        try {
            target.Post();
        } catch (const std::exception& e) {
            try {
                target.Cancel();
            } catch (...) {
            }
            whole = false;
            log +=
                plat::Format("Error copying table \"%s\". Record #%d was not imported due to error: %s\r\n",
                             {name, recordNo, std::string(e.what())});
        }
        if (progress && count > 0) {
            const int percent = progressFrom + int((progressTo - progressFrom) * recordNo / count);
            if (percent != lastPercent) {
                lastPercent = percent;
                bool proceed = true;
                progress(target, percent, proceed);
                if (!proceed) {
                    log += "Terminated by User.";
                    whole = false;
                    break;
                }
            }
        }
    }
    if (bookmark) {
        try {
            source.GotoBookmark(*bookmark);
        } catch (...) {
        }
    }
    return whole;
}

namespace {

// The table data's in-process lock of a cursor, held for a scope.
class TableDataLockGuard {
public:
    explicit TableDataLockGuard(TZDBCursor& cursor) : cursor_(cursor) { cursor_.LockTableData(); }
    ~TableDataLockGuard() {
        try {
            cursor_.UnlockTableData();
        } catch (...) {
        }
    }
    TableDataLockGuard(const TableDataLockGuard&) = delete;
    TableDataLockGuard& operator=(const TableDataLockGuard&) = delete;

private:
    TZDBCursor& cursor_;
};

} // namespace

bool TZDBTable::ImportTable(plat::TDataSet& source, std::string& log,
                            const plat::TIndexDefs* sourceIndexDefs) {
    CheckInactive();
    indexDefs_.Clear();
    advFieldDefs_.Clear();
    FieldDefs().Clear();
    const bool sourceWasActive = source.Active();
    if (!sourceWasActive) source.Open();
    const size_t logStart = log.size();
    try {
        auto* engineSource = dynamic_cast<TZDBDataSet*>(&source);
        if (engineSource && engineSource->Handle()) {
            TZDBLocalCursor& cursor = *engineSource->Handle();
            EngineDefsToAdvFieldDefs(cursor.FieldDefs, cursor.TableFieldDefs, cursor.ConstraintDefs,
                                     advFieldDefs_);
            TZDBAdvIndexDefs all, permanent;
            EngineIndexDefsToAdvIndexDefs(cursor.GetIndexDefs(), all);
            permanent.Assign(all, true);
            AdvIndexDefsToIndexDefs(permanent, indexDefs_);
        } else {
            FieldDefs() = source.FieldDefs();
            bool named = false;
            for (int i = 0; sourceIndexDefs && i < sourceIndexDefs->Count(); ++i) {
                plat::TIndexDef def = sourceIndexDefs->Items(i);
                if (plat::Trim(def.Fields).empty()) {
                    log += plat::Format(
                        "Cannot import index '%s'. Index type is not supported, index skipped", {def.Name});
                    continue;
                }
                if (def.Name.empty() && !named) {
                    def.Name = "idxPrimaryKey";
                    named = true;
                }
                plat::TIndexDef& added = indexDefs_.Add(def.Name, def.Fields, def.Options);
                added.DescFields = def.DescFields;
                added.CaseInsFields = def.CaseInsFields;
            }
        }
        CreateTable();
        Open();
        try {
            TableDataLockGuard lock(*Handle());
            CopyRecords(source, *this, 0, 100, OnImportProgress, log);
        } catch (const std::exception& e) {
            log += plat::Format("Error importing table. Cannot copy data due to error: %s\r\n",
                                {std::string(e.what())});
        }
        Close();
    } catch (...) {
        if (!sourceWasActive) source.Close();
        throw;
    }
    if (!sourceWasActive) source.Close();
    return log.size() == logStart;
}

bool TZDBTable::CopyTable(const std::string& newTableName, std::string& log, bool overwrite) {
    return copyTableTo(nullptr, newTableName, log, overwrite);
}

bool TZDBTable::CopyTable(const std::string& newTableName, std::string& log,
                          const std::string& targetFileName, const std::string& password, bool overwrite) {
    if (targetFileName.empty() || plat::SameText(targetFileName, TZDBLocalSession::MemoryDatabaseName))
        return copyTableTo(nullptr, newTableName, log, overwrite);
    TZDBSession* session = EngineContext::Current().Sessions().GetSessionByName(SessionName());
    TZDBDatabase target(session);
    target.SetDatabaseName(MakeUniqueName("TempDb"));
    target.SetDatabaseFileName(targetFileName);
    target.Password = password;
    target.SilentMode = true;
    target.Connect();
    return copyTableTo(&target, newTableName, log, overwrite);
}

bool TZDBTable::copyTableTo(TZDBDatabase* targetDatabase, const std::string& newTableName, std::string& log,
                            bool overwrite) {
    CheckTableName();
    const bool wasActive = Active();
    const std::optional<plat::Bookmark> bookmark = wasActive ? GetBookmark() : std::nullopt;
    if (!wasActive) Open();
    bool whole = false;
    try {
        // The same file reached by another spelling is the same database.
        const bool sameDatabase =
            !targetDatabase || (targetDatabase->Handle() && targetDatabase->Handle()->CanonicalFileName() ==
                                                                LocalSession().CanonicalFileName());
        if (sameDatabase && plat::SameText(plat::Trim(newTableName), plat::Trim(tableName_)))
            throw EZDBException::CreateFmt(30447, "Cannot copy table '%s.%s' into it self",
                                           {DatabaseName(), tableName_});
        TZDBTable target;
        target.SetSessionName(targetDatabase ? targetDatabase->SessionName() : SessionName());
        target.SetDatabaseName(targetDatabase ? targetDatabase->DatabaseName() : DatabaseName());
        target.SetTableName(newTableName);
        if (!targetDatabase) target.SetTemporary(Temporary());
        TZDBLocalCursor& cursor = *Handle();
        EngineDefsToAdvFieldDefs(cursor.FieldDefs, cursor.TableFieldDefs, cursor.ConstraintDefs,
                                 target.AdvFieldDefs());
        UpdateIndexDefs();
        target.IndexDefs() = indexDefs_;
        if (target.Exists()) {
            if (!overwrite)
                throw EZDBException::CreateFmt(30448, "Table '%s.%s' already exists",
                                               {target.DatabaseName(), newTableName});
            target.DeleteTable();
        }
        target.CreateTable();
        target.Open();
        whole = CopyRecords(*this, target, 0, 100, OnCopyProgress, log);
        target.Close();
    } catch (...) {
        if (!wasActive) Close();
        throw;
    }
    if (!wasActive)
        Close();
    else if (bookmark)
        GotoBookmark(*bookmark);
    return whole;
}

bool TZDBTable::RestructureTable(const plat::TFieldDefs& fieldDefs, const plat::TIndexDefs& indexDefs,
                                 std::string& log) {
    CheckInactive();
    CheckTableName();
    const std::string original = tableName_;
    RenameTable(MakeUniqueName("OLD_" + original + "_"));
    bool whole = false;
    TZDBTable fresh;
    fresh.SetSessionName(SessionName());
    fresh.SetDatabaseName(DatabaseName());
    fresh.SetTableName(original);
    fresh.SetTemporary(Temporary());
    fresh.FieldDefs() = fieldDefs;
    fresh.IndexDefs() = indexDefs;
    try {
        fresh.CreateTable();
        fresh.Open();
        Open();
        whole = CopyRecords(*this, fresh, 0, 99, OnRestructureProgress, log);
    } catch (const std::exception& e) {
        log += std::string(e.what()) + "\r\n";
        whole = false;
    }
    for (TZDBTable* t : {&fresh, this}) {
        try {
            t->Close();
        } catch (...) {
            whole = false;
        }
    }
    if (whole) {
        // Every record is in the new table: the original goes.
        DeleteTable();
        tableName_ = original;
    } else {
        // A failed, stopped or partial copy keeps the original rows under their name.
        try {
            if (fresh.Exists()) fresh.DeleteTable();
        } catch (...) {
        }
        RenameTable(original);
    }
    FieldDefs().Updated = false;
    indexDefs_.Updated = false;
    return whole;
}

} // namespace zdb
