/*
 * Implements the table data of the two built-in engines. Memory tables keep records in a
 * TZDBMemoryRecordManager and index pages in a TZDBMemoryPageManager member; temporary tables keep
 * records, pages and BLOB values in temporary managers and an append-only stream.
 * TZDBBuiltInTableData holds what both share: table creation in a fixed order, insertion into the
 * records and then the indexes, BLOB access routed through each engine's StoreBlobData and
 * ReadBlobData, and an immediate commit after each change made outside a transaction. Memory
 * tables keep BLOB values in a handle table where each value belongs either to a stored record or
 * to a record buffer. They undo a session's transaction by restoring one whole copy of records,
 * pages, autoinc values and handles, taken before its first change, while the database classes
 * make the matching table type and pass commits on to memory tables.
 */
#include "db/storage/memorytables.h"

#include <algorithm>

#include "db/base/errors.h"
#include "db/base/lebytes.h"
#include "db/base/streams.h"
#include "db/storage/basesession.h"
#include "db/storage/blobpages.h"
#include "db/storage/cursor.h"
#include "db/storage/record.h"

namespace zdb {

namespace {

// A call without a cursor acts as the system session and never counts as inside a transaction.
int32_t sessionOf(const TZDBCursor* cursor) {
    return cursor ? cursor->SessionID() : SystemSessionID;
}

bool inTransaction(const TZDBCursor* cursor) {
    return cursor && cursor->Session && cursor->Session->InTransaction;
}

} // namespace

// --- shared by both engines ----------------------------------------------------------------

TZDBBuiltInTableData::TZDBBuiltInTableData(TZDBDatabaseData* databaseData, std::string tableName,
                                           const ErrorCodes& codes)
    : TZDBTableData(databaseData, std::move(tableName)), Codes(codes) {}

// Outside a transaction each change is committed at once: first the page manager's pending pages
// for the session, then the AfterCommit hook.
void TZDBBuiltInTableData::CommitUnlessInTransaction(TZDBCursor* cursor) {
    if (inTransaction(cursor)) return;
    if (PageManager) PageManager->Commit(sessionOf(cursor));
    AfterCommit();
}

// The order matters. The field manager must exist before CreateRecordManager takes the record size
// from CheckFieldsSpecified, and the index manager made by SetIndexDefs must exist before the
// indexes are built over the new record manager.
void TZDBBuiltInTableData::BuildTable(TZDBCursor* cursor) {
    if (!cursor || cursor->TableFieldDefs.GetCount() == 0)
        throw EZDBException(Codes.NoFields, "Error creating table - no fields were specified");
    TableName = cursor->TableName;
    SetFieldDefs(cursor->TableFieldDefs);
    SetIndexDefs(cursor->IndexDefs);
    SetConstraintDefs(cursor->ConstraintDefs);
    CreateRecordManager();
    PrepareCursor(*cursor);
    IndexManager->CreateAllIndexes(cursor->SessionID());
}

void TZDBBuiltInTableData::SetFieldDefs(const TZDBFieldDefs& fieldDefs) {
    TZDBTableDataLock lock(*this);
    // A new field manager replaces any old one before the base class takes the definitions.
    FieldManager = std::make_unique<TZDBBaseFieldManager>(this);
    TZDBTableData::SetFieldDefs(fieldDefs);
}

int32_t TZDBBuiltInTableData::AddIndex(const TZDBIndexDef& indexDef, TZDBCursor* cursor) {
    TZDBTableDataLock lock(*this);
    int32_t id = TZDBTableData::AddIndex(indexDef, cursor);
    CommitUnlessInTransaction(cursor);
    return id;
}

void TZDBBuiltInTableData::DeleteIndex(int32_t indexObjectID, TZDBCursor* cursor) {
    TZDBTableDataLock lock(*this);
    TZDBTableData::DeleteIndex(indexObjectID, cursor);
    CommitUnlessInTransaction(cursor);
}

int64_t TZDBBuiltInTableData::GetRecordNoBound() {
    TZDBTableDataLock lock(*this);
    // Counts stored records here; memory tables override this with a bound on entries.
    return RecordManager ? StoredRecordCount() : 0;
}

int64_t TZDBBuiltInTableData::GetRecordCount(TZDBCursor*) {
    TZDBTableDataLock lock(*this);
    if (!RecordManager) throw EZDBException(Codes.NoRecordManager, "Nil pointer occured");
    return StoredRecordCount();
}

bool TZDBBuiltInTableData::InsertRecord(TZDBCursor& cursor) {
    TZDBTableDataLock lock(*this);
    if (!RecordManager) throw EZDBException(Codes.InsertNoManager, "Nil pointer occured");
    if (!cursor.CurrentRecord) throw EZDBException(Codes.InsertNoBuffer, "Nil pointer occured");
    // BeforeRecordChange runs first so that an engine can copy its state before anything changes;
    // PrepareInsertedRecord then lets it take over the buffer's BLOB values.
    BeforeRecordChange(cursor);
    PrepareInsertedRecord(cursor.CurrentRecord);
    TZDBRecordID id;
    if (!RecordManager->InsertRecord(cursor.SessionID(), cursor.CurrentRecord, id)) return false;
    // The cursor's position and current ID follow the new record before the indexes are updated;
    // when the record manager refuses the insert, false is returned and the cursor is unchanged.
    cursor.Position.RecordID = id;
    cursor.CurrentRecordID = id;
    IndexManager->InsertIntoAllIndexes(cursor.SessionID(), cursor.CurrentRecord, id);
    cursor.Position.Bof = cursor.Position.Eof = 0;
    CommitUnlessInTransaction(&cursor);
    return true;
}

const TZDBFieldDef& TZDBBuiltInTableData::BlobField(int32_t fieldNo) {
    // Rejects with 10110 any number outside the field list or of a field that is not a BLOB, and
    // any number at all while there is no field manager.
    if (!FieldManager || fieldNo < 0 || fieldNo >= GetFieldDefs().GetCount() ||
        !GetFieldDefs().GetFieldDef(fieldNo).IsBlob())
        throw EZDBException::CreateFmt(10110, "Invalid field number - FieldNo = %d, FieldCount = %d",
                                       {fieldNo, FieldManager ? GetFieldDefs().GetCount() : 0});
    return GetFieldDefs().GetFieldDef(fieldNo);
}

void TZDBBuiltInTableData::WriteBlobStream(TZDBCursor& cursor, int32_t fieldNo, plat::TStream& stream) {
    TZDBTableDataLock lock(*this);
    BlobField(fieldNo);
    auto* blob = dynamic_cast<TZDBBlobFieldStream*>(&stream);
    if (!blob || !cursor.CurrentRecord) throw EZDBException(30482, "Invalid pointer");
    // An untouched stream writes nothing, so the record keeps the value it had.
    if (!blob->Modified) return;
    TZDBStoredBlob value;
    // A stream with no uncompressed bytes leaves value empty, which StoreBlobData turns into a
    // null field.
    if (blob->Blob().UncompressedSize() > 0) {
        value.BlockCount = uint32_t(blob->Blob().Descriptor().BlockCount);
        value.UncompressedSize = blob->Blob().UncompressedSize();
        value.Data.resize(size_t(blob->StoredSize()));
        TZDBTemporaryStream& storage = blob->Storage();
        // The storage is read from its start and its position is put back, so the stream is left
        // where the caller had it.
        int64_t position = storage.GetPosition();
        storage.SetPosition(0);
        ReadStreamChecked(value.Data.data(), int64_t(value.Data.size()), storage, Codes.StreamShortRead);
        storage.SetPosition(position);
    }
    StoreBlobData(cursor.CurrentRecord, fieldNo, value);
}

std::unique_ptr<plat::TStream> TZDBBuiltInTableData::GetBlobStream(TZDBCursor& cursor, int32_t fieldNo,
                                                                   uint8_t mode) {
    TZDBTableDataLock lock(*this);
    const TZDBFieldDef& field = BlobField(fieldNo);
    // Every BLOB stream needs the field's block size; the descriptor takes its block size and
    // compression settings from the field.
    if (field.BlobBlockSize == 0)
        throw EZDBException(Codes.ZeroBlockSize, "Stream block size = 0 is not allowed");
    TZDBBLOBDescriptor descriptor;
    descriptor.BlockSize = uint32_t(field.BlobBlockSize);
    descriptor.CompressionAlgorithm = TZDBCompressionAlgorithm(field.BlobCompressionAlgorithm);
    descriptor.CompressionMode = field.BlobCompressionMode;
    TZDBStoredBlob value;
    // Outside bmWrite, a stored value opens the stream over its bytes; in bmWrite mode, or when
    // there is no value, the stream starts without data.
    if (mode != bmWrite && cursor.CurrentRecord &&
        ReadBlobData(cursor.CurrentRecord, fieldNo, value, Codes.StreamMissingValue)) {
        if (value.UncompressedSize < 0) throw EZDBException(20248, "Invalid blob field size");
        descriptor.BlockCount = value.BlockCount;
        descriptor.UncompressedSize = value.UncompressedSize;
        return std::make_unique<TZDBBlobFieldStream>(Flag != 0, false, descriptor, &value.Data);
    }
    return std::make_unique<TZDBBlobFieldStream>(Flag != 0, true, descriptor, nullptr);
}

void TZDBBuiltInTableData::GetBlobData(TZDBCursor& cursor, int32_t fieldNo, TZDBVariant& value) {
    TZDBTableDataLock lock(*this);
    BlobField(fieldNo);
    TZDBStoredBlob blob;
    // Without a current record the empty blob is passed on, so value gets whatever PutBlobValue
    // makes of no data.
    if (cursor.CurrentRecord) ReadBlobData(cursor.CurrentRecord, fieldNo, blob, Codes.DataMissingValue);
    PutBlobValue(value, blob);
}

void TZDBBuiltInTableData::SetBlobData(TZDBCursor& cursor, int32_t fieldNo, const TZDBVariant& value) {
    TZDBTableDataLock lock(*this);
    BlobField(fieldNo);
    if (!cursor.CurrentRecord) throw EZDBException(30482, "Invalid pointer");
    TZDBStoredBlob blob;
    TakeBlobValue(value, blob);
    StoreBlobData(cursor.CurrentRecord, fieldNo, blob);
}

// --- memory tables -------------------------------------------------------------------------

namespace {
// The same failures carry different numbers in the two engines; each list follows the member order
// of ErrorCodes.
const TZDBBuiltInTableData::ErrorCodes MemoryCodes{10025, 10010, 10018, 10009, 10420, 10112, 10511, 10117};
const TZDBBuiltInTableData::ErrorCodes TemporaryCodes{10132, 10134, 10135, 10133, 20149, 10140, 10140, 10142};
} // namespace

TZDBMemoryTableData::TZDBMemoryTableData(TZDBDatabaseData* databaseData, std::string tableName,
                                         int32_t growthStep)
    : TZDBBuiltInTableData(databaseData, std::move(tableName), MemoryCodes), GrowthStep(growthStep) {
    // The page manager is a member, so it lives exactly as long as the table, and it gets the
    // table's lock as its Guard.
    PageManager = &MemoryPages;
    MemoryPages.Guard = GetLock();
    Flag = 1;
}

// The table as it was before a transaction's first change.
struct TZDBMemoryTableData::TransactionState {
    // Only the session whose first change made the copy can roll it back or drop it by committing.
    int32_t SessionID;
    TZDBMemoryRecordManager::State Records;
    TZDBMemoryStream Pages;
    std::vector<int64_t> AutoincValues;
    // The whole handle table, with stored and buffer-owned values alike; restoreTransactionState
    // merges it with the buffer values that exist at rollback.
    std::unordered_map<uint32_t, BlobEntry> Blobs;
};

TZDBMemoryTableData::~TZDBMemoryTableData() {
    // Its managers run under the table's lock, to the end.
    TZDBTableDataLock lock(*this);
    transaction_.reset();
    try {
        // Empties records, BLOB values and indexes before the indexes are deleted. A failure is
        // swallowed, because the destructor must finish and release everything regardless.
        if (IndexManager) {
            EmptyTable(nullptr);
            DeleteAllIndexes(nullptr);
        }
        MemoryPages.Commit(SystemSessionID);
    } catch (...) {
        // Nothing outlives the table: its pages and records go with it.
    }
    IndexManager.reset(); // before the page manager it uses
}

TZDBMemoryRecordManager& TZDBMemoryTableData::Records() {
    // CreateRecordManager below makes a TZDBMemoryRecordManager, and this cast relies on that.
    if (!RecordManager) throw EZDBException(10009, "Nil pointer occured");
    return static_cast<TZDBMemoryRecordManager&>(*RecordManager);
}

void TZDBMemoryTableData::CreateRecordManager() {
    RecordManager = std::make_unique<TZDBMemoryRecordManager>(CheckFieldsSpecified(), GrowthStep);
}

void TZDBMemoryTableData::SetIndexDefs(const TZDBIndexDefs& indexDefs) {
    TZDBTableDataLock lock(*this);
    IndexManager = std::make_unique<TZDBBaseIndexManager>(this, &MemoryPages);
    TZDBTableData::SetIndexDefs(indexDefs);
}

void TZDBMemoryTableData::CreateTable(TZDBCursor* cursor) {
    TZDBTableDataLock lock(*this);
    BuildTable(cursor);
    // A new table's values are its first, also inside a transaction.
    AfterCommit();
    CommitUnlessInTransaction(cursor);
}

void TZDBMemoryTableData::EmptyTable(TZDBCursor* cursor) {
    TZDBTableDataLock lock(*this);
    // The copy is taken before anything is emptied, so a rollback brings back the records, pages
    // and BLOB values.
    keepTransactionState(cursor);
    TZDBTableData::EmptyTable(cursor);
    if (RecordManager) {
        // The stored records' BLOB values go with them; values of record buffers stay theirs.
        for (auto it = blobs_.begin(); it != blobs_.end();)
            it = it->second.Stored ? blobs_.erase(it) : std::next(it);
        Records().EmptyRecords(SystemSessionID);
    }
    MemoryPages.Commit(SystemSessionID);
    // Inside a transaction the committed autoinc values stay as they were, so a rollback returns
    // to them.
    if (!inTransaction(cursor)) AfterCommit();
}

void TZDBMemoryTableData::AddCursor(TZDBCursor* cursor) {
    TZDBTableDataLock lock(*this);
    if (cursor) TableName = cursor->TableName;
    TZDBTableData::AddCursor(cursor);
}

int64_t TZDBMemoryTableData::GetRecordNoBound() {
    TZDBTableDataLock lock(*this);
    if (!RecordManager || Records().RecordCount == 0) return 0;
    // The bound is on entries, not records: records at entries 0, 5 and 9 give 10, because deleted
    // entries keep their place.
    return int64_t(Records().Last) + 1;
}

int64_t TZDBMemoryTableData::GetChangeCounter() {
    // The counter moves on each insert, update, deletion, emptying and restore, so a rollback also
    // shows as a change.
    return RecordManager ? int64_t(Records().ModificationCounter) : 0;
}

void TZDBMemoryTableData::PrepareInsertedRecord(void* record) {
    // A new record takes over its buffer's BLOB values: with no old record, each non-null handle
    // is either adopted or copied.
    adoptRecordBlobs(record, nullptr);
}

void TZDBMemoryTableData::BeforeRecordChange(TZDBCursor& cursor) {
    keepTransactionState(&cursor);
}

void TZDBMemoryTableData::keepTransactionState(const TZDBCursor* cursor) {
    // Only the first change of a transaction takes a copy, and while a copy exists no other is
    // taken. Changes outside a transaction and tables whose managers are not built take none.
    if (transaction_ || !RecordManager || !FieldManager || !inTransaction(cursor)) return;
    // Taken whole before anything changes: a failure here leaves the table as it was.
    auto state = std::make_unique<TransactionState>();
    state->SessionID = cursor->SessionID();
    state->Records = Records().SaveState();
    MemoryPages.SaveToStream(state->Pages);
    // A table whose fields changed since its last commit starts from its values as they are.
    state->AutoincValues = committedAutoinc_.size() == FieldManager->AutoincValues.size()
                               ? committedAutoinc_
                               : FieldManager->AutoincValues;
    // The map is copied with its values, so later edits to the live table cannot alter the saved
    // BLOB bytes.
    state->Blobs = blobs_;
    transaction_ = std::move(state);
}

void TZDBMemoryTableData::restoreTransactionState(TransactionState& state) {
    // The session's private pages go first (their new pages are given back), then every
    // page buffer and page bit is put back in place: pages lent out stay valid.
    MemoryPages.RemoveSessionPages(state.SessionID);
    // The saved stream is rewound before loading; LoadFromStream checks the whole stream before it
    // replaces anything.
    SeekStreamChecked(state.Pages, 10369, 0);
    MemoryPages.LoadFromStream(state.Pages);
    // RestoreState also raises the modification counter, so readers of GetChangeCounter see the
    // rollback.
    Records().RestoreState(std::move(state.Records));
    FieldManager->AutoincValues = std::move(state.AutoincValues);
    // The stored records' values are those of before. A value a record buffer owned before
    // stays the buffer's while it exists, and so do values buffers made since (handles are
    // never handed out twice); what the cursors' buffers then refer to and is gone, they
    // forget.
    for (auto it = state.Blobs.begin(); it != state.Blobs.end();)
        it = !it->second.Stored && !blobs_.count(it->first) ? state.Blobs.erase(it) : std::next(it);
    // Buffer-owned values made since the copy was taken are carried over, because the buffers
    // holding them still exist.
    for (auto& [key, entry] : blobs_)
        if (!entry.Stored && !state.Blobs.count(key)) state.Blobs.emplace(key, std::move(entry));
    // Example: the saved map holds {1 stored, 2 buffer-owned}, and the live one holds {3 stored
    // since, 4 buffer-owned}, with 2 freed meanwhile. Handle 2 left the saved map, 4 was added,
    // and 3 is not kept, so the table ends with {1, 4}.
    blobs_ = std::move(state.Blobs);
    // Cursor buffers that still name a handle that did not survive, such as a value stored since
    // the copy, get a null field.
    for (TZDBCursor* cursor : Cursors)
        forgetMissingBlobs(cursor->CurrentRecord);
}

void TZDBMemoryTableData::forgetMissingBlobs(void* record) {
    // Works on a record buffer in place: each non-null BLOB field whose handle is no longer in the
    // table is cleared and set null.
    if (!record) return;
    const TZDBFieldDefs& fields = GetFieldDefs();
    for (int32_t i = 0; i < fields.GetCount(); ++i)
        if (fields.GetFieldDef(i).IsBlob() && !IsFieldNull(record, i) &&
            !blobs_.count(GetBlobRef(fields.GetFieldDef(i), record).PageNo)) {
            SetBlobRef(fields.GetFieldDef(i), record, TZDBBlobRef{});
            SetFieldNull(record, i, true);
        }
}

void TZDBMemoryTableData::ReloadAfterRollback(int32_t sessionID) {
    TZDBTableDataLock lock(*this);
    // Only the session that took the copy restores it; the base reload runs for every session.
    if (transaction_ && transaction_->SessionID == sessionID) {
        // Used once whatever happens: a state kept past its rollback would undo later work.
        std::unique_ptr<TransactionState> state = std::move(transaction_);
        restoreTransactionState(*state);
    }
    TZDBTableData::ReloadAfterRollback(sessionID);
}

void TZDBMemoryTableData::AfterCommit() {
    // These become the autoinc values the next transaction's copy starts from when the field count
    // still matches.
    if (FieldManager) committedAutoinc_ = FieldManager->AutoincValues;
}

void TZDBMemoryTableData::CommitTransaction(int32_t sessionID) {
    TZDBTableDataLock lock(*this);
    MemoryPages.Commit(sessionID);
    AfterCommit();
    // The copy belongs to one session; a commit by another session leaves it in place.
    if (transaction_ && transaction_->SessionID == sessionID) transaction_.reset();
}

int32_t TZDBMemoryTableData::AddIndex(const TZDBIndexDef& indexDef, TZDBCursor* cursor) {
    TZDBTableDataLock lock(*this);
    int32_t id = TZDBBuiltInTableData::AddIndex(indexDef, cursor);
    // See keepChangesSoFar: from here on, a rollback no longer undoes this table's earlier
    // changes.
    keepChangesSoFar();
    return id;
}

void TZDBMemoryTableData::DeleteIndex(int32_t indexObjectID, TZDBCursor* cursor) {
    TZDBTableDataLock lock(*this);
    TZDBBuiltInTableData::DeleteIndex(indexObjectID, cursor);
    keepChangesSoFar();
}

void TZDBMemoryTableData::keepChangesSoFar() {
    // Without a copy, a later rollback restores nothing in this table, and records, pages and BLOB
    // values stay as they are now.
    transaction_.reset();
    // The rows that stay hold the values handed out so far: a later rollback must not hand
    // them out again.
    AfterCommit();
}

bool TZDBMemoryTableData::DeleteRecord(TZDBCursor& cursor) {
    TZDBTableDataLock lock(*this);
    if (!RecordManager) throw EZDBException(10013, "Nil pointer occured");
    auto& records = Records();
    TZDBRecordID id = cursor.CurrentRecordID;
    // Works on the stored record, not the cursor's buffer: the indexes hold what is stored, and
    // the stored record's BLOB handles are the ones to drop.
    uint8_t* stored = records.RecordAt(id.PageNo);
    if (!stored) return false;
    // The copy is taken only once the record is known to exist, so a failed lookup leaves no copy
    // behind.
    keepTransactionState(&cursor);
    IndexManager->DeleteFromAllIndexes(cursor.SessionID(), stored, id);
    // Erases the stored record's BLOB values and nulls its fields while the record still exists.
    dropStoredBlobs(stored, nullptr);
    if (!records.DeleteRecord(cursor.SessionID(), id)) return false;
    // The cursor's copy of the record no longer refers to the values that went.
    forgetMissingBlobs(cursor.CurrentRecord);
    // The cursor stays on the new last entry when the last one went.
    if (records.RecordCount > 0 && id.PageNo > records.Last) cursor.CurrentRecordID = {records.Last, 0};
    // Example: with entries 0 to 4, deleting 4 leaves Last at 3 and moves the cursor to entry 3.
    // Deleting 2 leaves the cursor on 2, from which GetRecord steps to 3 or back to 1.
    cursor.Position.RecordID = cursor.CurrentRecordID;
    // An empty table puts the cursor before its first record.
    if (records.RecordCount == 0) {
        cursor.Position.Bof = 1;
        cursor.Position.Eof = 0;
    }
    CommitUnlessInTransaction(&cursor);
    return true;
}

bool TZDBMemoryTableData::UpdateRecord(TZDBCursor& cursor) {
    TZDBTableDataLock lock(*this);
    if (!RecordManager) throw EZDBException(10014, "Nil pointer occured");
    if (!cursor.CurrentRecord) throw EZDBException(10017, "Nil pointer occured");
    auto& records = Records();
    const TZDBRecordID id = cursor.CurrentRecordID;
    uint8_t* stored = records.RecordAt(id.PageNo);
    if (!stored) return false;
    keepTransactionState(&cursor);
    // The stored bytes are copied before UpdateRecord overwrites them, because the index update
    // needs the old keys and the BLOB cleanup needs the old handles.
    std::vector<uint8_t> old(stored, stored + records.RecordSize);
    // Handles the buffer shares with the old record stay as they are; other handles are adopted or
    // copied before the record is written.
    adoptRecordBlobs(cursor.CurrentRecord, old.data());
    if (!records.UpdateRecord(cursor.SessionID(), cursor.CurrentRecord, id)) return false;
    IndexManager->UpdateAllIndexes(cursor.SessionID(), old.data(), cursor.CurrentRecord, id, false);
    // The values the record no longer refers to go.
    dropStoredBlobs(old.data(), cursor.CurrentRecord);
    CommitUnlessInTransaction(&cursor);
    return true;
}

void TZDBMemoryTableData::SetPhysicalRecNo(TZDBCursor& cursor, int64_t recNo) {
    TZDBTableDataLock lock(*this);
    if (!RecordManager) throw EZDBException(10074, "Nil pointer occured");
    int64_t entry = Records().RecNoToEntry(recNo);
    // A record number with no entry leaves the position unchanged.
    if (entry >= 0) cursor.Position.RecordID = TZDBRecordID{int32_t(entry), 0};
}

int64_t TZDBMemoryTableData::GetPhysicalRecNo(TZDBCursor& cursor) {
    TZDBTableDataLock lock(*this);
    if (!RecordManager) throw EZDBException(10033, "Nil pointer occured");
    // Returns -1 when the cursor's entry is not present.
    return Records().EntryToRecNo(cursor.Position.RecordID.PageNo);
}

TZDBMemoryTableData::BlobEntry& TZDBMemoryTableData::entryOf(const void* record, int32_t fieldNo,
                                                             int errorCode) {
    // A BLOB field's reference carries the handle in PageNo; a handle missing from the table
    // raises the caller's error code.
    auto it = blobs_.find(GetBlobRef(GetFieldDefs().GetFieldDef(fieldNo), record).PageNo);
    if (it == blobs_.end()) throw EZDBException(errorCode, "Nil pointer occured");
    return it->second;
}

uint32_t TZDBMemoryTableData::addEntry(TZDBStoredBlob value, bool stored) {
    // Handles are never 0 (no value) and never reused while in use.
    while (nextBlob_ == 0 || nextBlob_ == 0xFFFFFFFFu || blobs_.count(nextBlob_))
        ++nextBlob_;
    uint32_t key = nextBlob_++;
    // stored is true when a stored record owns the value and false when a record buffer does.
    blobs_[key] = BlobEntry{std::move(value), stored};
    return key;
}

// Makes a record about to be stored own its BLOB values. A handle also found in the same field of
// oldRecord is left alone, and a buffer-owned value is marked stored and so passes to the record.
// A value another record already stores is copied under a new handle, so each stored record has
// its own.
void TZDBMemoryTableData::adoptRecordBlobs(void* record, const void* oldRecord) {
    const TZDBFieldDefs& fields = GetFieldDefs();
    // Every reference is checked before anything changes.
    for (int32_t i = 0; i < fields.GetCount(); ++i)
        if (fields.GetFieldDef(i).IsBlob() && !IsFieldNull(record, i)) entryOf(record, i, 10118);
    // The first pass has already raised 10118 for any dangling handle, so this pass meets no
    // missing one after it has begun changing entries.
    for (int32_t i = 0; i < fields.GetCount(); ++i) {
        const TZDBFieldDef& field = fields.GetFieldDef(i);
        if (!field.IsBlob() || IsFieldNull(record, i)) continue;
        BlobEntry& entry = entryOf(record, i, 10118);
        bool sameAsOld = oldRecord && !IsFieldNull(oldRecord, i) &&
                         GetBlobRef(field, oldRecord).PageNo == GetBlobRef(field, record).PageNo;
        if (sameAsOld) continue;
        if (entry.Stored) // another record's value: this record gets a copy
            SetBlobRef(field, record, TZDBBlobRef{addEntry(entry.Value, true), 0});
        else
            entry.Stored = true;
    }
}

// Erases the record's BLOB values and nulls its fields, except those that keep refers to by the
// same handle: after an update, values carried into the new record stay.
void TZDBMemoryTableData::dropStoredBlobs(void* record, const void* keep) {
    const TZDBFieldDefs& fields = GetFieldDefs();
    for (int32_t i = 0; i < fields.GetCount(); ++i) {
        const TZDBFieldDef& field = fields.GetFieldDef(i);
        if (!field.IsBlob() || IsFieldNull(record, i)) continue;
        uint32_t key = GetBlobRef(field, record).PageNo;
        if (keep && !IsFieldNull(keep, i) && GetBlobRef(field, keep).PageNo == key) continue;
        blobs_.erase(key);
        SetBlobRef(field, record, TZDBBlobRef{});
        SetFieldNull(record, i, true);
    }
}

void TZDBMemoryTableData::StoreBlobData(void* record, int32_t fieldNo, const TZDBStoredBlob& value) {
    TZDBTableDataLock lock(*this);
    const TZDBFieldDef& field = BlobField(fieldNo);
    // The buffer's own old value goes; a stored record's value stays with the record.
    if (!IsFieldNull(record, fieldNo)) {
        auto it = blobs_.find(GetBlobRef(field, record).PageNo);
        if (it != blobs_.end() && !it->second.Stored) blobs_.erase(it);
    }
    SetBlobRef(field, record, TZDBBlobRef{});
    SetFieldNull(record, fieldNo, true);
    // No data leaves the field null with no handle; otherwise the buffer gets a new handle that it
    // owns until the record is stored.
    if (value.Data.empty()) return;
    SetBlobRef(field, record, TZDBBlobRef{addEntry(value, false), 0});
    SetFieldNull(record, fieldNo, false);
}

bool TZDBMemoryTableData::ReadBlobData(const void* record, int32_t fieldNo, TZDBStoredBlob& value,
                                       int missingCode) {
    TZDBTableDataLock lock(*this);
    BlobField(fieldNo);
    // value is reset first, so a null field returns false with an empty blob.
    value = TZDBStoredBlob{};
    if (IsFieldNull(record, fieldNo)) return false;
    value = entryOf(record, fieldNo, missingCode).Value;
    return true;
}

void TZDBMemoryTableData::FreeBlob(void* recordBuffer, int32_t fieldNo) {
    TZDBTableDataLock lock(*this);
    // Does nothing for a missing buffer, a null field or a field that is not a BLOB.
    if (!recordBuffer || IsFieldNull(recordBuffer, fieldNo)) return;
    const TZDBFieldDef& field = GetFieldDefs().GetFieldDef(fieldNo);
    if (!field.IsBlob()) return;
    // A stored value that went with its record (deleted through another cursor) is only
    // forgotten by the buffer that still refers to it.
    const auto it = blobs_.find(GetBlobRef(field, recordBuffer).PageNo);
    if (it != blobs_.end() && !it->second.Stored) blobs_.erase(it);
    SetBlobRef(field, recordBuffer, TZDBBlobRef{});
    SetFieldNull(recordBuffer, fieldNo, true);
}

// --- temporary tables ----------------------------------------------------------------------

TZDBTemporaryTableData::TZDBTemporaryTableData(TZDBDatabaseData* databaseData, std::string tableName,
                                               int32_t growthStep, int32_t writeBufferSize)
    : TZDBBuiltInTableData(databaseData, std::move(tableName), TemporaryCodes), GrowthStep(growthStep),
      WriteBufferSize(writeBufferSize) {}

TZDBTemporaryTableData::~TZDBTemporaryTableData() {
    // Its managers run under the table's lock, to the end.
    TZDBTableDataLock lock(*this);
    // As with memory tables, records and indexes are emptied before the indexes are deleted, and
    // any error is swallowed.
    try {
        if (IndexManager) {
            EmptyTable(nullptr);
            DeleteAllIndexes(nullptr);
        }
        if (TemporaryPages) TemporaryPages->Commit(SystemSessionID);
    } catch (...) {
        // Nothing outlives the table: its files are deleted when closed.
    }
    // The index and record managers are released here, before the members the destructor would
    // otherwise destroy later.
    IndexManager.reset();
    RecordManager.reset();
}

namespace {
// A BLOB stream position in a field's 6-byte reference (the stream is far below 2^48 bytes).
TZDBBlobRef positionRef(int64_t pos) {
    // The low 32 bits go into PageNo and the next 16 into BlobID: position 0x100000005 gives
    // PageNo 5 and BlobID 1.
    return TZDBBlobRef{uint32_t(uint64_t(pos) & 0xFFFFFFFFu), uint16_t(uint64_t(pos) >> 32)};
}
int64_t refPosition(const TZDBBlobRef& ref) {
    return int64_t(ref.PageNo) | (int64_t(ref.BlobID) << 32);
}
// Each value in the stream is a u32 block count, a u64 uncompressed size and a u64 stored size,
// followed by the stored bytes.
constexpr int BlobHeaderSize = 20;
} // namespace

void TZDBTemporaryTableData::StoreBlobData(void* record, int32_t fieldNo, const TZDBStoredBlob& value) {
    TZDBTableDataLock lock(*this);
    const TZDBFieldDef& field = BlobField(fieldNo);
    // No data clears the field without touching the stream.
    if (value.Data.empty()) {
        SetBlobRef(field, record, TZDBBlobRef{});
        SetFieldNull(record, fieldNo, true);
        return;
    }
    // Made on first need, and again after the table was emptied.
    if (!blobStream_) blobStream_ = std::make_unique<TZDBTemporaryStream>(Flag != 0);
    // Values are only appended; a replaced value's bytes stay in the stream until the table is
    // emptied.
    int64_t pos = SeekStreamChecked(*blobStream_, 10422, blobStream_->GetSize());
    uint8_t header[BlobHeaderSize];
    PutLE32(header, value.BlockCount);
    PutLE64(header + 4, uint64_t(value.UncompressedSize));
    PutLE64(header + 12, uint64_t(value.Data.size()));
    WriteStreamChecked(header, BlobHeaderSize, *blobStream_, 10145);
    WriteStreamChecked(value.Data.data(), int64_t(value.Data.size()), *blobStream_, 10145);
    // References hold the position + 1, so that 0 keeps meaning "no value".
    SetBlobRef(field, record, positionRef(pos + 1));
    SetFieldNull(record, fieldNo, false);
}

bool TZDBTemporaryTableData::ReadBlobData(const void* record, int32_t fieldNo, TZDBStoredBlob& value,
                                          int missingCode) {
    TZDBTableDataLock lock(*this);
    const TZDBFieldDef& field = BlobField(fieldNo);
    value = TZDBStoredBlob{};
    if (IsFieldNull(record, fieldNo)) return false;
    if (!blobStream_) throw EZDBException(missingCode, "Nil pointer occured");
    // Undoes the +1 added by StoreBlobData; a reference of 0 gives -1 and is refused below.
    int64_t pos = refPosition(GetBlobRef(field, record)) - 1;
    int64_t size = blobStream_->GetSize();
    // The whole header must lie within the stream before it is read.
    if (pos < 0 || pos + BlobHeaderSize > size)
        throw EZDBException::CreateFmt(10141, "Cannot set stream position to %d. Position = %d, Size = %d",
                                       {pos, blobStream_->GetPosition(), size});
    SeekStreamChecked(*blobStream_, 10141, pos);
    uint8_t header[BlobHeaderSize];
    ReadStreamChecked(header, BlobHeaderSize, *blobStream_, 10142);
    value.BlockCount = GetLE32(header);
    value.UncompressedSize = int64_t(GetLE64(header + 4));
    uint64_t stored = GetLE64(header + 12);
    // A damaged header must not make us take more memory than the stream holds.
    if (stored > uint64_t(size - pos - BlobHeaderSize))
        throw EZDBException::CreateFmt(10142,
                                       "Cannot read from stream. Position = %d, Stream size = %d, Block "
                                       "size = %d, Bytes Read = %d",
                                       {pos + BlobHeaderSize, size, int64_t(stored), int64_t(0)});
    value.Data.resize(size_t(stored));
    ReadStreamChecked(value.Data.data(), int64_t(stored), *blobStream_, 10142);
    return true;
}

TZDBTemporaryRecordManager& TZDBTemporaryTableData::Records() {
    if (!RecordManager) throw EZDBException(10133, "Nil pointer occured");
    return static_cast<TZDBTemporaryRecordManager&>(*RecordManager);
}

void TZDBTemporaryTableData::CreateRecordManager() {
    RecordManager = std::make_unique<TZDBTemporaryRecordManager>(
        CheckFieldsSpecified(), Flag != 0, GrowthStep, WriteBufferSize, RecordMemoryLimit);
}

void TZDBTemporaryTableData::SetIndexDefs(const TZDBIndexDefs& indexDefs) {
    TZDBTableDataLock lock(*this);
    // Repeated index definitions keep the existing page manager; CreateTable is the place that
    // replaces it.
    if (!TemporaryPages)
        TemporaryPages = std::make_unique<TZDBTemporaryPageManager>(Flag != 0, PageMemoryLimit);
    TemporaryPages->Guard = GetLock();
    PageManager = TemporaryPages.get();
    IndexManager = std::make_unique<TZDBBaseIndexManager>(this, TemporaryPages.get());
    TZDBTableData::SetIndexDefs(indexDefs);
}

void TZDBTemporaryTableData::CreateTable(TZDBCursor* cursor) {
    TZDBTableDataLock lock(*this);
    if (!cursor || cursor->TableFieldDefs.GetCount() == 0)
        throw EZDBException(Codes.NoFields, "Error creating table - no fields were specified");
    // Flag takes the cursor's TemporaryStorage before any manager is made, because each manager's
    // constructor receives it.
    Flag = cursor->TemporaryStorage;
    // The old index manager works over the old page manager, so it goes before that is replaced;
    // SetIndexDefs, called from BuildTable, then reuses the new page manager.
    IndexManager.reset();
    TemporaryPages = std::make_unique<TZDBTemporaryPageManager>(Flag != 0, PageMemoryLimit);
    TemporaryPages->Guard = GetLock();
    PageManager = TemporaryPages.get();
    BuildTable(cursor);
    CommitUnlessInTransaction(cursor);
}

void TZDBTemporaryTableData::EmptyTable(TZDBCursor* cursor) {
    TZDBTableDataLock lock(*this);
    // Every BLOB value goes with the stream; StoreBlobData makes a new stream when it is next
    // needed.
    blobStream_.reset();
    TZDBTableData::EmptyTable(cursor);
    if (RecordManager) RecordManager->EmptyRecords(SystemSessionID);
    // Counted so that GetChangeCounter moves even when the record count comes back to a value it
    // had before.
    ++changes_;
    if (TemporaryPages) TemporaryPages->Commit(SystemSessionID);
}

int64_t TZDBTemporaryTableData::RecordIDToRecNo(const TZDBRecordID& recordID) {
    return TZDBTemporaryRecordManager::IDToNumber(recordID);
}

TZDBRecordID TZDBTemporaryTableData::RecNoToRecordID(int64_t recNo) {
    return TZDBTemporaryRecordManager::NumberToID(recNo);
}

// Example: 3 records after one emptying give 2^40 + 3.
int64_t TZDBTemporaryTableData::GetChangeCounter() {
    // Records are only appended: the count and the times the table was emptied tell every change.
    return (RecordManager ? Records().RecordCount : 0) + (int64_t(changes_) << 40);
}

void TZDBTemporaryTableData::SetPhysicalRecNo(TZDBCursor& cursor, int64_t recNo) {
    TZDBTableDataLock lock(*this);
    if (!RecordManager) throw EZDBException(10136, "Nil pointer occured");
    // Record number n counts from 1 and is stored number n - 1; numbers below 1 leave the position
    // unchanged.
    if (recNo >= 1) cursor.Position.RecordID = TZDBTemporaryRecordManager::NumberToID(recNo - 1);
}

int64_t TZDBTemporaryTableData::GetPhysicalRecNo(TZDBCursor& cursor) {
    TZDBTableDataLock lock(*this);
    if (!RecordManager) throw EZDBException(10137, "Nil pointer occured");
    return TZDBTemporaryRecordManager::IDToNumber(cursor.Position.RecordID) + 1;
}

// --- databases -----------------------------------------------------------------------------

TZDBTableData* TZDBBuiltInDatabaseData::CreateTableData(TZDBCursor& cursor) {
    TZDBDatabaseLock lock(*this);
    // The table type comes from the maker this database was built with.
    return AddTableData(maker_(this, cursor.TableName));
}

void TZDBBuiltInDatabaseData::Commit(int32_t sessionID, bool flushAfterCommit) {
    TZDBDatabaseLock lock(*this);
    // The base commit runs first. Then each memory table commits its pages for the session and
    // drops the copy that session saved.
    TZDBDatabaseData::Commit(sessionID, flushAfterCommit);
    for (const auto& table : TableDataList)
        if (auto* memory = dynamic_cast<TZDBMemoryTableData*>(table.get()))
            memory->CommitTransaction(sessionID);
}

int32_t TZDBBuiltInDatabaseData::GetNextObjectID() {
    TZDBDatabaseLock lock(*this);
    // Each call returns one more than the last, under the database lock.
    return ++objectIDs_;
}

TZDBMemoryDatabaseData::TZDBMemoryDatabaseData()
    : TZDBBuiltInDatabaseData([](TZDBDatabaseData* db, const std::string& name) {
          // Memory tables grow their record array 1000 entries at a time.
          return std::make_unique<TZDBMemoryTableData>(db, name, 1000);
      }) {}

TZDBTemporaryDatabaseData::TZDBTemporaryDatabaseData()
    : TZDBBuiltInDatabaseData([](TZDBDatabaseData* db, const std::string& name) {
          // Temporary tables get a growth step of 1000 and a write buffer size of 10.
          return std::make_unique<TZDBTemporaryTableData>(db, name, 1000, 10);
      }) {}

} // namespace zdb
