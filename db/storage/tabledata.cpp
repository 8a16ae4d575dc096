#include "db/storage/tabledata.h"

#include <algorithm>
#include <cstring>

#include "db/base/errors.h"
#include "db/storage/cursor.h"
#include "db/storage/databasedata.h"
#include "db/storage/pages.h"
#include "db/storage/recordbitmap.h"

namespace zdb {

namespace {

int32_t sessionOf(const TZDBCursor* cursor) {
    return cursor ? cursor->SessionID() : SystemSessionID;
}

// Keeps a cursor's position across work that moves it.
class PositionKeeper {
public:
    explicit PositionKeeper(TZDBCursor* cursor) : cursor_(cursor) {
        if (cursor_) saved_ = cursor_->SavePosition();
    }
    ~PositionKeeper() {
        if (cursor_) cursor_->RestorePosition(saved_);
    }
    PositionKeeper(const PositionKeeper&) = delete;
    PositionKeeper& operator=(const PositionKeeper&) = delete;

private:
    TZDBCursor* cursor_;
    TZDBCursorPosition saved_;
};

// A zero-filled memory record for the duration of a search; its BLOB handles are freed.
class ScratchRecord {
public:
    ScratchRecord(TZDBTableData& table, int32_t size) : table_(table), data_(size_t(std::max(size, 1)), 0) {}
    ~ScratchRecord() { table_.FreeRecordBlobs(data_.data()); }
    ScratchRecord(const ScratchRecord&) = delete;
    ScratchRecord& operator=(const ScratchRecord&) = delete;
    void* Get() { return data_.data(); }

private:
    TZDBTableData& table_;
    std::vector<uint8_t> data_;
};

// Walks a filtered or ranged cursor's subset in its active index: the index is stepped from a
// position and the subset's built bitmap picks the records.
class SubsetWalker {
public:
    SubsetWalker(TZDBTableData& table, TZDBCursor& cursor, const TZDBCursorPosition& from)
        : table_(table), cursor_(cursor), cache_(nullptr), scratch_(table, table.CheckFieldsSpecified()) {
        request_.IndexObjectID = cursor.IndexObjectID;
        request_.RecordID = from.RecordID;
        request_.Bof = from.Bof;
        request_.Eof = from.Eof;
        request_.RecordBuffer = scratch_.Get();
        if (!from.Bof && !from.Eof) {
            // The index finds the entry of the record it starts from through its values: the
            // stored ones, or for a record deleted meanwhile the values the cursor holds.
            TZDBNavigationRequest current;
            current.GetMode = gmCurrent;
            current.RecordID = from.RecordID;
            current.RecordBuffer = scratch_.Get();
            table.RecordManager->GetRecord(cursor.SessionID(), current);
            ok_ = current.Result == grOK;
            if (!ok_ && cursor.CurrentRecord) {
                request_.RecordBuffer = cursor.CurrentRecord;
                ok_ = true;
            }
        }
    }
    SubsetWalker(const SubsetWalker&) = delete;
    SubsetWalker& operator=(const SubsetWalker&) = delete;

    bool Next(bool forward, TZDBRecordID& found) {
        const TZDBRecordBitmap& bitmap = *cursor_.RecordBitmap;
        if (!ok_ || bitmap.GetIncludedCount() == 0) return false;
        TZDBIndex& index = table_.IndexManager->GetIndex(cursor_.IndexObjectID);
        const int64_t stamp = table_.GetChangeCounter();
        for (;;) {
            request_.GetMode = forward ? gmNext : gmPrior;
            index.GetRecord(cursor_.SessionID(), request_, stamp, &cache_);
            if (request_.Result != grOK) {
                ok_ = false;
                return false;
            }
            // The cache holds the position from here on; the records need not be read.
            request_.RecordBuffer = nullptr;
            if (bitmap.IsRecordIncluded(table_.RecordIDToRecNo(request_.RecordID))) {
                found = request_.RecordID;
                return true;
            }
        }
    }

private:
    TZDBTableData& table_;
    TZDBCursor& cursor_;
    TZDBIndexPositionCache cache_;
    ScratchRecord scratch_;
    TZDBNavigationRequest request_;
    bool ok_ = true;
};

} // namespace

TZDBTableData::TZDBTableData(TZDBDatabaseData* databaseData, std::string tableName)
    : DatabaseData(databaseData), TableName(std::move(tableName)) {}

TZDBTableData::~TZDBTableData() {
    FieldManager.reset();
    IndexManager.reset();
    ConstraintManager.reset();
    RecordManager.reset();
}

void TZDBTableData::Lock() {
    DatabaseData->Lock();
}
void TZDBTableData::Unlock() {
    DatabaseData->Unlock();
}
TZDBOwnedMutex* TZDBTableData::GetLock() const {
    return DatabaseData ? &DatabaseData->GetLock() : nullptr;
}

void TZDBTableData::AssignObjectIDs(TZDBMetaObjectDefs& defs) {
    for (int32_t i = 0; i < defs.GetCount(); ++i)
        defs.GetItem(i).ObjectID = DatabaseData->GetNextObjectID();
}

void TZDBTableData::SetFieldDefs(const TZDBFieldDefs& fieldDefs) {
    if (!FieldManager) FieldManager = std::make_unique<TZDBBaseFieldManager>(this);
    TZDBFieldDefs copy;
    copy.Assign(fieldDefs);
    AssignObjectIDs(copy);
    FieldManager->SetFieldDefs(copy);
}

void TZDBTableData::SetIndexDefs(const TZDBIndexDefs& indexDefs) {
    if (!IndexManager) throw EZDBException(10380, "Nil pointer occured");
    TZDBIndexDefs copy;
    copy.Assign(indexDefs);
    AssignObjectIDs(copy);
    IndexManager->SetIndexDefs(copy);
}

void TZDBTableData::SetConstraintDefs(const TZDBConstraintDefs& constraintDefs) {
    for (int32_t i = 0; i < constraintDefs.GetCount(); ++i) {
        uint8_t kind = constraintDefs.GetConstraintDef(i).Kind;
        if (kind != ckPrimary && kind != ckUnique && kind != ckNotNull && kind != ckCheck)
            throw EZDBException(30058, "Not implemented yet");
    }
    auto manager = std::make_unique<TZDBBaseConstraintManager>(this);
    manager->ConstraintDefs.Assign(constraintDefs);
    for (int32_t i = 0; i < manager->ConstraintDefs.GetCount(); ++i) {
        TZDBConstraintDef& def = manager->ConstraintDefs.GetConstraintDef(i);
        def.ObjectID = DatabaseData->GetNextObjectID();
        def.TableName = TableName.substr(0, MaxDefinitionNameLength);
    }
    manager->ResolveAllConstraints();
    manager->GenerateConstraintNames();
    ConstraintManager = std::move(manager);
}

void TZDBTableData::PrepareCursor(TZDBCursor& cursor) {
    const TZDBFieldDefs& fields = GetFieldDefs();
    cursor.FirstFieldOffset = fields.GetCount() > 0 ? fields.GetFieldDef(0).MemoryOffset : 0;
    cursor.RecordSize = CheckFieldsSpecified();
}

void TZDBTableData::Commit(int32_t sessionID, bool skip) {
    if (!skip && PageManager) PageManager->Commit(sessionID);
}

void TZDBTableData::Rollback(int32_t sessionID, bool skip) {
    if (!skip && PageManager) PageManager->RemoveSessionPages(sessionID);
}

void TZDBTableData::DeleteTable(TZDBCursor*, bool skip) {
    TZDBTableDataLock lock(*this);
    if (!skip && !Cursors.empty())
        throw EZDBException::CreateFmt(20017, "Cannot delete table '%s'. Table is open by another dataset",
                                       {TableName});
}

void TZDBTableData::EmptyTable(TZDBCursor* cursor) {
    if (FieldManager) FieldManager->InitAutoincValues();
    EmptyIndexes(sessionOf(cursor));
}

void TZDBTableData::RenameTable(const std::string& newName, TZDBCursor*) {
    TZDBTableDataLock lock(*this);
    if (!Cursors.empty())
        throw EZDBException::CreateFmt(10150, "Cannot rename table '%s'. Table is open by another dataset",
                                       {TableName});
    TableName = newName;
}

void TZDBTableData::AddCursor(TZDBCursor* cursor) {
    Cursors.push_back(cursor);
}

void TZDBTableData::RemoveCursor(TZDBCursor* cursor) {
    std::erase(Cursors, cursor);
}

void TZDBTableData::RenameField(const std::string& oldName, const std::string& newName) {
    TZDBTableDataLock lock(*this);
    TZDBFieldDefs& fields = GetFieldDefs();
    TZDBFieldDef* field = fields.GetFieldDefByName(oldName);
    if (!field) throw EZDBException::CreateFmt(30343, "Field '%s' not found", {oldName});
    if (fields.GetFieldDefByName(newName))
        throw EZDBException::CreateFmt(30344, "Cannot rename field '%s'. Field '%s' already exists",
                                       {oldName, newName});
    field->Name = newName.substr(0, MaxDefinitionNameLength);
    if (IndexManager) IndexManager->RenameFieldInIndexes(oldName, field->Name);
}

int32_t TZDBTableData::AddIndex(const TZDBIndexDef& indexDef, TZDBCursor* cursor) {
    TZDBTableDataLock lock(*this);
    PositionKeeper keep(cursor);
    int32_t objectID = IndexManager->AddIndex(sessionOf(cursor), indexDef);
    if (!indexDef.IsTemporary() && !(cursor && cursor->EngineInternal) && ConstraintManager) {
        const auto* stored = static_cast<const TZDBIndexDef*>(GetIndexDefs().GetDefByObjectID(objectID));
        if (stored) ConstraintManager->AddConstraintFromIndexDef(*stored);
    }
    return objectID;
}

void TZDBTableData::DeleteIndex(int32_t indexObjectID, TZDBCursor* cursor) {
    TZDBTableDataLock lock(*this);
    if (cursor && !cursor->EngineInternal && ConstraintManager) {
        const auto* def = static_cast<const TZDBIndexDef*>(GetIndexDefs().GetDefByObjectID(indexObjectID));
        if (def && !def->IsTemporary()) ConstraintManager->DeleteConstraintsOfIndex(indexObjectID);
    }
    IndexManager->DeleteIndex(sessionOf(cursor), indexObjectID);
}

int64_t TZDBTableData::GetLastAutoincValue(int32_t fieldNo, int32_t) {
    TZDBTableDataLock lock(*this);
    if (!FieldManager || fieldNo < 0 || size_t(fieldNo) >= FieldManager->AutoincValues.size()) return 0;
    return FieldManager->AutoincValues[size_t(fieldNo)];
}

void TZDBTableData::FreeBlobs(void* recordBuffer) {
    if (!FieldManager) return;
    for (const int32_t i : FieldManager->BlobFieldNos())
        FreeBlob(recordBuffer, i);
}

void TZDBTableData::ReloadAfterRollback(int32_t sessionID) {
    if (!IndexManager) return;
    for (TZDBCursor* cursor : Cursors)
        if (cursor->SessionID() == sessionID) IndexManager->ResetIndexState(cursor->IndexPositionCache.get());
}

namespace {

bool readCurrent(TZDBBaseRecordManager* manager, int32_t sessionID, const TZDBRecordID& id, void* buffer,
                 bool glance) {
    if (!manager) return false;
    TZDBNavigationRequest request;
    request.GetMode = gmCurrent;
    request.RecordID = id;
    request.RecordBuffer = buffer;
    request.Glance = glance;
    manager->GetRecord(sessionID, request);
    return request.Result == grOK;
}

} // namespace

bool TZDBTableData::ReadIndexRecord(int32_t sessionID, const TZDBRecordID& id, void* buffer) {
    return readCurrent(RecordManager.get(), sessionID, id, buffer, false);
}

bool TZDBTableData::ReadRecordForKey(int32_t sessionID, const TZDBRecordID& id, void* buffer) {
    return readCurrent(RecordManager.get(), sessionID, id, buffer, true);
}

int32_t TZDBTableData::CheckFieldsSpecified() const {
    if (!FieldManager || FieldManager->FieldDefs.GetCount() == 0)
        throw EZDBException(10131, "Error creating table - no fields were specified");
    return FieldManager->GetMemoryRecordSize();
}

void TZDBTableData::DeleteAllIndexes(TZDBCursor* cursor) {
    while (GetIndexDefs().GetCount() > 0)
        DeleteIndex(GetIndexDefs().GetIndexDef(0).ObjectID, cursor);
}

void TZDBTableData::EmptyIndexes(int32_t sessionID) {
    if (IndexManager) IndexManager->EmptyAllIndexes(sessionID);
}

std::string TZDBTableData::FindOrCreateIndex(TZDBCursor& cursor, const TZDBStringList& names,
                                             const TZDBStringList& orders, const TZDBStringList& cases) {
    TZDBTableDataLock lock(*this);
    PositionKeeper keep(&cursor);
    bool created = false;
    int32_t objectID = IndexManager->FindOrCreateIndex(cursor.SessionID(), names, orders, cases, created);
    const TZDBMetaObjectDef* def = GetIndexDefs().GetDefByObjectID(objectID);
    if (!def) throw EZDBException::CreateFmt(10324, "Cannot find index by ID = %d", {objectID});
    std::string name = def->Name;
    Commit(cursor.SessionID(), cursor.Session && cursor.Session->Flag);
    return name;
}

bool TZDBTableData::IndexExists(const TZDBStringList& names, const TZDBStringList& orders,
                                const TZDBStringList& cases, TZDBCursor& cursor) {
    TZDBTableDataLock lock(*this);
    return IndexManager->FindIndexByFields(names, orders, cases, cursor.SessionID());
}

bool TZDBTableData::HasDuplicateKey(const void* recordBuffer, int32_t indexObjectID, int32_t sessionID,
                                    const void* oldRecordBuffer, bool isUpdate) {
    if (GetRecordCount(nullptr) <= 0) return false;
    TZDBIndex& index = IndexManager->GetIndex(indexObjectID);
    bool unique = isUpdate ? index.CheckUniqueOnUpdate(sessionID, oldRecordBuffer, recordBuffer)
                           : index.CheckUnique(sessionID, recordBuffer);
    return !unique;
}

// --- record access ---

void TZDBTableData::stepRecord(TZDBCursor& cursor, TZDBNavigationRequest& request) {
    if (!RecordManager) throw EZDBException(10015, "Nil pointer occured");
    if (request.IndexObjectID != -1 && request.GetMode != gmCurrent) {
        if (!IndexManager) throw EZDBException(10380, "Nil pointer occured");
        IndexManager->GetIndex(request.IndexObjectID)
            .GetRecord(cursor.SessionID(), request, GetChangeCounter(), cursor.IndexPositionCache.get());
    } else {
        RecordManager->GetRecord(cursor.SessionID(), request);
    }
}

bool TZDBTableData::RecordMatches(TZDBCursor& cursor, const void* record) {
    if (cursor.IsRanged() && cursor.IsIndexSet()) {
        TZDBIndex& index = IndexManager->GetIndex(cursor.IndexObjectID);
        if (cursor.RangeStart) {
            int c = index.CompareRecordKeys(record, cursor.RangeStart, cursor.RangeStartKeyFieldCount);
            if (cursor.RangeStartExclusive ? c <= 0 : c < 0) return false;
        }
        if (cursor.RangeEnd) {
            int c = index.CompareRecordKeys(record, cursor.RangeEnd, cursor.RangeEndKeyFieldCount);
            if (cursor.RangeEndExclusive ? c >= 0 : c > 0) return false;
        }
    }
    for (ICursorExpression* expression : {cursor.FilterExpression.get(), cursor.FilterExpression2}) {
        if (!expression || expression->IsEmptyCondition()) continue;
        expression->SetRecordBuffer(record, false);
        if (!expression->GetBooleanValue()) return false;
    }
    return filterCallbackTakes(cursor, record);
}

bool TZDBTableData::filterCallbackTakes(TZDBCursor& cursor, const void* record) {
    if (!cursor.OnFilterRecord) return true;
    // The callback reads the candidate as the cursor's record.
    void* saved = cursor.CurrentRecord;
    cursor.CurrentRecord = const_cast<void*>(record);
    bool taken = false;
    try {
        taken = cursor.OnFilterRecord(cursor);
    } catch (...) {
        cursor.CurrentRecord = saved;
        throw;
    }
    cursor.CurrentRecord = saved;
    return taken;
}

void TZDBTableData::RebuildRecordBitmap(TZDBCursor& cursor) {
    TZDBTableDataLock lock(*this);
    if (!cursor.RecordBitmap) cursor.RecordBitmap = std::make_unique<TZDBRecordBitmap>(this);
    TZDBRecordBitmap& bitmap = *cursor.RecordBitmap;
    bitmap.Clear();
    bitmap.OrderedByIndex = 0;
    bitmap.SetSize(GetRecordNoBound());
    TZDBRecordID unused;
    FindRecord(cursor, nullptr, nullptr, true, true, unused, &bitmap);
    if (cursor.DistinctCount > 0 && cursor.IsIndexSet())
        IndexManager->GetIndex(cursor.IndexObjectID)
            .ExcludeDuplicateKeys(
                cursor.SessionID(),
                [&](const TZDBRecordID& id) { return bitmap.IsRecordIncluded(RecordIDToRecNo(id)); },
                [&](const TZDBRecordID& id) { bitmap.ExcludeRecord(RecordIDToRecNo(id)); },
                cursor.DistinctCount);
    bitmap.Built = 1;
    bitmap.MarkCurrent();
}

void TZDBTableData::ensureRecordBitmap(TZDBCursor& cursor) {
    TZDBRecordBitmap* bitmap = cursor.RecordBitmap.get();
    if (!bitmap || !bitmap->Built || bitmap->IsOutdated() || bitmap->GetSize() != GetRecordNoBound())
        RebuildRecordBitmap(cursor);
}

bool TZDBTableData::stepsWithoutBitmap(TZDBCursor& cursor) {
    if (cursor.IsIndexSet() || cursor.IsRanged() || cursor.DistinctCount > 0) return false;
    // A bitmap built for the current table (a count or record number asked for) answers.
    if (const TZDBRecordBitmap* bitmap = cursor.RecordBitmap.get();
        bitmap && bitmap->Built && !bitmap->IsOutdated())
        return false;
    if (cursor.SubsetByRecordScan < 0) cursor.SubsetByRecordScan = SubsetSearchUsesIndex(cursor) ? 0 : 1;
    return true;
}

namespace {

// The record a step of a filtered cursor tests (the cursor's ScanRecord, sized once: every read
// writes it whole); the filters read the cursor's own record again when the step ends.
class TestedRecord {
public:
    explicit TestedRecord(TZDBCursor& cursor) : cursor_(cursor) {
        const size_t size = size_t(std::max(cursor.RecordSize, 1));
        if (cursor.ScanRecord.size() != size) cursor.ScanRecord.assign(size, 0);
    }
    ~TestedRecord() {
        for (ICursorExpression* e : {cursor_.FilterExpression.get(), cursor_.FilterExpression2})
            if (e) e->SetRecordBuffer(cursor_.CurrentRecord, false);
    }
    TestedRecord(const TestedRecord&) = delete;
    TestedRecord& operator=(const TestedRecord&) = delete;
    std::vector<uint8_t>& Record() { return cursor_.ScanRecord; }

private:
    TZDBCursor& cursor_;
};

} // namespace

TZDBGetResult TZDBTableData::scanToMatch(TZDBCursor& cursor, bool forward) {
    TestedRecord tested(cursor);
    std::vector<uint8_t>& record = tested.Record();
    TZDBNavigationRequest request;
    request.GetMode = forward ? gmNext : gmPrior;
    request.RecordID = cursor.Position.RecordID;
    request.RecordBuffer = record.data();
    request.Bof = cursor.Position.Bof;
    request.Eof = cursor.Position.Eof;
    struct Matcher final : TZDBRecordChooser {
        TZDBTableData& table;
        TZDBCursor& cursor;
        Matcher(TZDBTableData& t, TZDBCursor& c) : table(t), cursor(c) {}
        bool Takes(const void* candidate) override { return table.RecordMatches(cursor, candidate); }
    } matcher(*this, cursor);
    if (!RecordManager) throw EZDBException(10015, "Nil pointer occured");
    // A filter callback may do anything with the table: it gets no page held for it.
    if (cursor.OnFilterRecord)
        RecordManager->TZDBBaseRecordManager::StepToChosen(cursor.SessionID(), request, matcher);
    else
        RecordManager->StepToChosen(cursor.SessionID(), request, matcher);
    if (request.Result == grOK) {
        // Values the filters loaded (BLOBs) stay with the tested copy: the cursor's record is
        // the one a read gives.
        FreeRecordBlobs(record.data());
        std::memcpy(cursor.CurrentRecord, record.data(), record.size());
        cursor.Position.RecordID = request.RecordID;
        cursor.Position.Bof = cursor.Position.Eof = 0;
        return grOK;
    }
    FreeRecordBlobs(record.data());
    cursor.Position.Bof = forward ? 0 : 1;
    cursor.Position.Eof = forward ? 1 : 0;
    return forward ? grEOF : grBOF;
}

TZDBGetResult TZDBTableData::stepToCandidate(TZDBCursor& cursor, bool forward) {
    if (!cursor.CandidateBitmap) cursor.CandidateBitmap = std::make_unique<TZDBRecordBitmap>(this);
    TZDBRecordBitmap& candidates = *cursor.CandidateBitmap;
    // Records come and go only with the table's change counter: while it stands, the candidates
    // cover every record there is.
    if (!candidates.Built || candidates.IsOutdated()) {
        candidates.Clear();
        candidates.SetSize(GetRecordNoBound());
        TZDBRecordID unused;
        FindRecord(cursor, nullptr, nullptr, true, true, unused, &candidates, true);
        candidates.Built = 1;
        candidates.MarkCurrent();
    }
    TestedRecord tested(cursor);
    std::vector<uint8_t>& record = tested.Record();
    const TZDBCursorPosition& position = cursor.Position;
    bool fromEnd = position.Bof || position.Eof;
    int64_t recNo = fromEnd ? -1 : RecordIDToRecNo(position.RecordID);
    while (candidates.FindNextRecord(fromEnd, forward, recNo, recNo)) {
        fromEnd = false;
        TZDBNavigationRequest request;
        request.GetMode = gmCurrent;
        request.RecordID = RecNoToRecordID(recNo);
        request.RecordBuffer = record.data();
        stepRecord(cursor, request);
        const bool taken = request.Result == grOK && RecordMatches(cursor, record.data());
        // Values the filters loaded (BLOBs) stay with the tested copy: the cursor's record is
        // the one a read gives.
        FreeRecordBlobs(record.data());
        if (!taken) continue;
        std::memcpy(cursor.CurrentRecord, record.data(), record.size());
        cursor.Position.RecordID = request.RecordID;
        cursor.Position.Bof = cursor.Position.Eof = 0;
        return grOK;
    }
    cursor.Position.Bof = forward ? 0 : 1;
    cursor.Position.Eof = forward ? 1 : 0;
    return forward ? grEOF : grBOF;
}

TZDBGetResult TZDBTableData::FetchRecord(TZDBCursor& cursor, uint8_t getMode) {
    TZDBTableDataLock lock(*this);
    if (!cursor.CurrentRecord) throw EZDBException(10016, "Nil pointer occured");
    if (getMode != gmCurrent && cursor.NeedsRecordBitmap()) {
        const TZDBCursorPosition& position = cursor.Position;
        const bool forward = getMode == gmNext;
        TZDBRecordID found;
        bool hit;
        if (stepsWithoutBitmap(cursor))
            return cursor.SubsetByRecordScan == 1 ? scanToMatch(cursor, forward)
                                                  : stepToCandidate(cursor, forward);
        if (!cursor.IsIndexSet()) {
            // Physical order: the subset's bitmap answers directly.
            ensureRecordBitmap(cursor);
            int64_t recNo = -1;
            int64_t from = position.Bof || position.Eof ? -1 : RecordIDToRecNo(position.RecordID);
            hit = cursor.RecordBitmap->FindNextRecord(position.Bof || position.Eof, forward, recNo, from);
            if (hit) found = RecNoToRecordID(recNo);
        } else {
            ensureRecordBitmap(cursor);
            SubsetWalker walk(*this, cursor, position);
            hit = walk.Next(forward, found);
        }
        if (!hit) {
            if (forward) {
                cursor.Position.Eof = 1;
                cursor.Position.Bof = 0;
                return grEOF;
            }
            cursor.Position.Bof = 1;
            cursor.Position.Eof = 0;
            return grBOF;
        }
        TZDBNavigationRequest request;
        request.GetMode = gmCurrent;
        request.RecordID = found;
        request.RecordBuffer = cursor.CurrentRecord;
        stepRecord(cursor, request);
        cursor.Position.RecordID = request.RecordID;
        cursor.Position.Bof = request.Bof;
        cursor.Position.Eof = request.Eof;
        return request.Result;
    }
    TZDBNavigationRequest request;
    request.GetMode = getMode;
    request.IndexObjectID = cursor.IndexObjectID;
    request.RecordID = cursor.Position.RecordID;
    request.RecordBuffer = cursor.CurrentRecord;
    request.Bof = cursor.Position.Bof;
    request.Eof = cursor.Position.Eof;
    stepRecord(cursor, request);
    if (getMode == gmCurrent && request.Result == grOK && cursor.NeedsRecordBitmap() &&
        !RecordMatches(cursor, cursor.CurrentRecord))
        request.Result = grError;
    cursor.Position.RecordID = request.RecordID;
    cursor.Position.Bof = request.Bof;
    cursor.Position.Eof = request.Eof;
    return request.Result;
}

TZDBGetResult TZDBTableData::GetRecord(TZDBCursor& cursor, uint8_t getMode) {
    TZDBTableDataLock lock(*this);
    if (GetRecordCount(&cursor) <= 0) return grEOF;
    // A step goes on from the current position also when its record has been deleted.
    return FetchRecord(cursor, getMode);
}

bool TZDBTableData::Locate(TZDBCursor& cursor, ICursorExpression* expression) {
    if (!expression) throw EZDBException(10272, "Nil pointer occured");
    TZDBTableDataLock lock(*this);
    TZDBCursorPosition saved = cursor.SavePosition();
    TZDBRecordID found;
    if (!FindRecord(cursor, expression, nullptr, true, true, found)) {
        cursor.RestorePosition(saved);
        return false;
    }
    cursor.Position.Bof = cursor.Position.Eof = 0;
    cursor.Position.RecordID = found;
    if (GetRecord(cursor, gmCurrent) != grOK) {
        cursor.RestorePosition(saved);
        return false;
    }
    return true;
}

bool TZDBTableData::GotoKey(TZDBCursor& cursor, uint8_t comparisonType) {
    TZDBTableDataLock lock(*this);
    TZDBCursorPosition saved = cursor.SavePosition();
    TZDBScanSearchCondition condition(true);
    condition.ComparisonType = comparisonType;
    condition.KeyBuffer = cursor.KeyBuffer;
    condition.KeyBufferSize = cursor.RecordSize;
    condition.KeyFieldCount = cursor.KeyFieldCount;
    condition.IndexObjectID = cursor.IndexObjectID;
    TZDBRecordID found;
    if (!FindRecord(cursor, nullptr, &condition, true, true, found)) {
        cursor.RestorePosition(saved);
        return false;
    }
    cursor.Position.Bof = cursor.Position.Eof = 0;
    cursor.Position.RecordID = found;
    return true;
}

int TZDBTableData::ReadByKey(TZDBCursor& cursor, const void* key, int32_t keyFieldCount, void* buffer,
                             TZDBRecordID& id) {
    TZDBTableDataLock lock(*this);
    if (!cursor.IsIndexSet() || cursor.NeedsRecordBitmap() || cursor.OnFilterRecord || !key || !buffer ||
        keyFieldCount <= 0)
        return -1;
    if (GetRecordCount(&cursor) <= 0) return 0;
    if (!IndexManager) throw EZDBException(10380, "Nil pointer occured");
    TZDBScanSearchCondition condition(true);
    condition.ComparisonType = sctEqual;
    condition.KeyBuffer = const_cast<void*>(key);
    condition.KeyBufferSize = cursor.RecordSize;
    condition.KeyFieldCount = keyFieldCount;
    condition.IndexObjectID = cursor.IndexObjectID;
    TZDBIndex& index = IndexManager->GetIndex(cursor.IndexObjectID);
    auto position = index.AllocPosition();
    if (!index.FindPosition(cursor.SessionID(), true, position.get(), id, nullptr, nullptr, &condition, true))
        return 0;
    TZDBNavigationRequest request;
    request.GetMode = gmCurrent;
    request.RecordID = id;
    request.RecordBuffer = buffer;
    stepRecord(cursor, request);
    if (request.Result != grOK) throw EZDBException(20253, "Cannot retreive record for index");
    return 1;
}

int64_t TZDBTableData::GetCursorRecordCount(TZDBCursor& cursor) {
    TZDBTableDataLock lock(*this);
    if (!cursor.NeedsRecordBitmap()) return GetRecordCount(&cursor);
    if (GetRecordCount(&cursor) <= 0) return 0;
    ensureRecordBitmap(cursor);
    return cursor.RecordBitmap->GetIncludedCount();
}

void TZDBTableData::SetRecNo(TZDBCursor& cursor, int64_t recNo) {
    TZDBTableDataLock lock(*this);
    int64_t count = GetCursorRecordCount(cursor);
    if (count <= 0) return;
    recNo = std::clamp<int64_t>(recNo, 1, count);
    cursor.Position.Bof = cursor.Position.Eof = 0;
    if (cursor.NeedsRecordBitmap()) {
        if (!cursor.IsIndexSet()) {
            cursor.Position.RecordID = RecNoToRecordID(cursor.RecordBitmap->GetRecNoByOrdinal(recNo));
            return;
        }
        // The recNo-th record of the subset in index order.
        cursor.Position.Bof = 1;
        SubsetWalker walk(*this, cursor, cursor.Position);
        for (int64_t i = 0; i < recNo; ++i) {
            TZDBRecordID found;
            if (!walk.Next(true, found)) break;
            cursor.Position.Bof = 0;
            cursor.Position.RecordID = found;
        }
        return;
    }
    if (cursor.IsIndexSet()) {
        TZDBRecordID id;
        IndexManager->GetIndex(cursor.IndexObjectID).GetRecordByRecNo(cursor.SessionID(), id, recNo);
        cursor.Position.RecordID = id;
        return;
    }
    SetPhysicalRecNo(cursor, recNo);
}

int64_t TZDBTableData::GetRecNo(TZDBCursor& cursor) {
    TZDBTableDataLock lock(*this);
    if (cursor.Position.Bof || cursor.Position.Eof) return -1;
    if (GetCursorRecordCount(cursor) <= 0) return -1;
    if (cursor.NeedsRecordBitmap()) {
        TZDBRecordBitmap& bitmap = *cursor.RecordBitmap;
        int64_t own = RecordIDToRecNo(cursor.Position.RecordID);
        if (!bitmap.IsRecordIncluded(own)) return -1;
        if (!cursor.IsIndexSet()) return bitmap.GetRecordOrdinal(own);
        // Rank in index order: the subset's records before this one.
        SubsetWalker walk(*this, cursor, cursor.Position);
        int64_t rank = 1;
        TZDBRecordID found;
        while (walk.Next(false, found))
            ++rank;
        return rank;
    }
    if (cursor.IsIndexSet()) {
        // The index finds the record by its stored key, not by the cursor's buffer, which may
        // hold an edit.
        ScratchRecord stored(*this, CheckFieldsSpecified());
        if (!ReadIndexRecord(cursor.SessionID(), cursor.Position.RecordID, stored.Get())) return -1;
        return IndexManager->GetIndex(cursor.IndexObjectID)
            .GetRecNoByRecordID(cursor.SessionID(), cursor.Position.RecordID, stored.Get());
    }
    return GetPhysicalRecNo(cursor);
}

} // namespace zdb
