/*
 * Runs a cursor over one table of a local database: opening and closing its table data, changing
 * its definition, reading, inserting, editing, posting and deleting records, indexes, filters and
 * searches, and the BLOB streams it hands out. Table data comes from the database data under a
 * database lock; the cursor registers itself with the table data, and each way out removes it and
 * frees a disk table's disposable instance. In multi-user sessions on disk tables Edit takes an
 * edit table lock and a record lock, and Post and Delete take a write lock retried with sleeps;
 * before writing they reread the stored record and report conflicts as negative LastErrorCode
 * values, not exceptions. Open BLOB streams are listed in OpenBlobs; writable ones are written
 * back before a post, and all are detached when the table closes or the cursor is destroyed.
 */
#include "db/sql/localcursor.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <vector>

#include "db/base/compress.h"
#include "db/base/errors.h"
#include "db/sql/cursorexpression.h"
#include "db/sql/localblobstream.h"
#include "db/storage/disktabledata.h"
#include "db/storage/memorytables.h"
#include "db/storage/record.h"
#include "db/storage/recordbitmap.h"
#include "db/storage/tabledata.h"
#include "platform/kernel/scopeexit.h"
#include "platform/kernel/strings.h"
#include "platform/kernel/threads.h"

namespace zdb {

namespace {

// The bookmark follows the record in the data-set buffer: LoadFieldDefs sets BookmarkOffset to
// RecordSize.
constexpr int32_t BookmarkSize = TZDBRecordID::StoredSize + 1; // record ID, then the flag byte
// Flag byte that write stamps into the bookmark after a successful insert.
constexpr uint8_t BookmarkInserted = 3;

EZDBException badFieldNo(int code, int32_t fieldNo, int32_t count) {
    return EZDBException::CreateFmt(code, "Invalid field number - FieldNo = %d, FieldCount = %d",
                                    {fieldNo, count});
}

EZDBException tableNotFound(int code, const std::string& name) {
    return EZDBException::CreateFmt(code, "Table not found, table name = %s", {name});
}

// A copy of field definitions whose names are known to be distinct: each one copied once,
// without the search for a duplicate name that a general copy makes for every item.
void copyDistinctFieldDefs(TZDBFieldDefs& to, const TZDBFieldDefs& from) {
    // Cleared first so the target ends with exactly the source's items.
    to.Clear();
    for (int32_t i = 0; i < from.GetCount(); ++i)
        to.AddFieldDef().Assign(from.GetFieldDef(i));
}

// Any mode other than bmRead counts as writing, both for the exclusivity of BLOB opens and for
// what is written back on close.
bool writable(uint8_t mode) {
    return mode != bmRead;
}

} // namespace

TZDBLocalCursor::TZDBLocalCursor(TZDBLocalSession* session) : TZDBCursor(session), LocalSession(session) {
    IndexPositionCache = std::make_unique<TZDBIndexPositionCache>(nullptr);
}

TZDBLocalCursor::~TZDBLocalCursor() {
    try {
        // A failed removal from the table data is rethrown by CloseTable; the destructor swallows
        // it so it cannot escape.
        CloseTable();
    } catch (...) {
    }
    // Streams that outlive the cursor only raise from now on.
    for (TZDBLocalBLOBStream* stream : OpenBlobs)
        stream->Detach();
}

// --- helpers -----------------------------------------------------------------------------

TZDBTableData& TZDBLocalCursor::table(int code, const char* message) const {
    // Every operation that needs an open table goes through here and, without one, raises the
    // caller's own code.
    if (!TableData) throw EZDBException(code, message);
    return *TableData;
}

bool TZDBLocalCursor::IsDiskTable() const {
    // The kind of table is told by the dynamic type of its data; both tests are false when nothing
    // is open.
    return dynamic_cast<TZDBDiskTableData*>(TableData) != nullptr;
}

bool TZDBLocalCursor::IsTemporaryTable() const {
    return dynamic_cast<TZDBTemporaryTableData*>(TableData) != nullptr;
}

TZDBDiskTableData* TZDBLocalCursor::lockingTable() const {
    // Locks are taken only in multi-user sessions on disk tables; null tells callers to skip every
    // locking step.
    if (!LocalSession || !LocalSession->MultiUser) return nullptr;
    return dynamic_cast<TZDBDiskTableData*>(TableData);
}

TZDBDatabaseData& TZDBLocalCursor::database(int code) {
    TZDBDatabaseData* db = LocalSession ? LocalSession->GetDatabaseData() : nullptr;
    if (!db) throw EZDBException(code, "Pointer is nil");
    // Also caches the database so sleep can reach its page manager.
    DatabaseData = db;
    return *db;
}

void TZDBLocalCursor::freeDisposable(TZDBTableData* tableData) {
    // Only disk table data has a disposable instance; other table data is left untouched.
    if (auto* disk = dynamic_cast<TZDBDiskTableData*>(tableData)) disk->FreeDisposableInstance();
}

// Runs an operation on a table this cursor need not have open: notFoundCode is raised for an
// unknown name, noDataCode when its data cannot be obtained. The database lock covers the whole
// operation.
template <class Op> void TZDBLocalCursor::withTableData(int notFoundCode, int noDataCode, Op&& op) {
    TZDBDatabaseData& db = database(20151);
    TZDBDatabaseLock lock(db);
    if (!db.TableExists(TableName))
        throw EZDBException::CreateFmt(notFoundCode, "Table '%s' not found", {TableName});
    TZDBTableData* tableData = db.GetTableData(*this);
    if (!tableData) throw tableNotFound(noDataCode, TableName);
    // Decided before op runs because op may free the table data (DeleteTable frees a built-in
    // one); afterwards only a disk table's pointer is used again.
    const bool disk = dynamic_cast<TZDBDiskTableData*>(tableData) != nullptr;
    try {
        op(*tableData);
    } catch (...) {
        if (disk) freeDisposable(tableData);
        throw;
    }
    if (disk) freeDisposable(tableData);
}

void TZDBLocalCursor::refreshIndexDefs() {
    // Without an open table the index definitions stay as they are.
    if (!TableData) return;
    IndexDefs.Assign(TableData->GetIndexDefs());
    // Selecting the current name again makes the cursor's index follow the new definitions.
    SetIndexName(IndexName);
}

void TZDBLocalCursor::sleep(uint32_t ms) {
    auto* disk = dynamic_cast<TZDBDiskDatabaseData*>(DatabaseData);
    TZDBDiskPageManager* pages = disk ? disk->DiskPageManager() : nullptr;
    // With a page manager its own sleep hook is used, and without a hook there is no wait at all;
    // plat::Sleep is used only when there is no disk page manager.
    if (pages && pages->Sleep)
        pages->Sleep(ms);
    else if (!pages)
        plat::Sleep(ms);
}

TZDBRecordID TZDBLocalCursor::GetBookmark(const void* buffer) const {
    // The record ID is read from the bookmark area that follows the record.
    return TZDBRecordID::Decode(static_cast<const uint8_t*>(buffer) + BookmarkOffset);
}

void TZDBLocalCursor::SetBookmark(void* buffer, const TZDBRecordID& id, uint8_t flag) const {
    uint8_t* at = static_cast<uint8_t*>(buffer) + BookmarkOffset;
    id.Encode(at);
    // The flag byte follows the encoded ID.
    at[TZDBRecordID::StoredSize] = flag;
}

// --- table definition --------------------------------------------------------------------

void TZDBLocalCursor::CreateTable() {
    TZDBDatabaseData& db = database(20151);
    TZDBDatabaseLock lock(db);
    // An existing table of the same name is deleted first, so creation replaces it.
    if (db.TableExists(TableName)) DeleteTable();
    TZDBTableData* tableData = db.CreateTableData(*this);
    try {
        // On failure the new table data is released; on success only its disposable instance is
        // freed.
        tableData->CreateTable(this);
    } catch (...) {
        db.FreeTableData(tableData);
        throw;
    }
    freeDisposable(tableData);
}

void TZDBLocalCursor::DeleteTable() {
    // 20132 when the name is unknown, 10027 when the table data cannot be obtained.
    withTableData(20132, 10027, [&](TZDBTableData& tableData) {
        const bool disk = dynamic_cast<TZDBDiskTableData*>(&tableData) != nullptr;
        tableData.DeleteTable(this, false);
        // A built-in table's data is the table itself.
        if (!disk) tableData.DatabaseData->FreeTableData(&tableData);
    });
}

void TZDBLocalCursor::EmptyTable() {
    withTableData(20133, 10073, [&](TZDBTableData& tableData) { tableData.EmptyTable(this); });
}

void TZDBLocalCursor::RenameTable(const std::string& newName) {
    TZDBDatabaseData& db = database(20151);
    TZDBDatabaseLock lock(db);
    // Names are compared case-insensitively, so renaming "Orders" to "ORDERS" is refused.
    if (plat::UpperCase(newName) == plat::UpperCase(TableName))
        throw EZDBException::CreateFmt(30452, "Cannot rename table '%s' into itself", {TableName});
    if (db.TableExists(newName)) throw EZDBException::CreateFmt(30451, "Table %s already exists", {newName});
    // Refused while this cursor has the table open.
    if (TableData)
        throw EZDBException::CreateFmt(10150, "Cannot rename table '%s'. Table is open by another dataset",
                                       {TableName});
    withTableData(20134, 10151, [&](TZDBTableData& tableData) { tableData.RenameTable(newName, this); });
    // The cursor takes the new name only after the rename succeeded.
    TableName = newName;
}

void TZDBLocalCursor::LoadFieldDefs() {
    if (!TableData) {
        // The definitions of a table this cursor does not have open.
        OpenTable();
        // OpenTable's attach calls LoadFieldDefs with the table open, so the definitions are
        // loaded there and stay after the close.
        CloseTable();
        return;
    }
    TZDBTableData& tableData = *TableData;
    TableFieldDefs.Assign(tableData.GetFieldDefs()); // a duplicate name read from the file raises here
    // The cursor's fields start as one per table field in the same order, so each maps to its own
    // index.
    copyDistinctFieldDefs(FieldDefs, TableFieldDefs);
    for (int32_t i = 0; i < FieldDefs.GetCount(); ++i)
        FieldDefs.GetFieldDef(i).TableFieldNo = i;
    tableData.PrepareCursor(*this);
    // The data-set buffer: the record, then the bookmark (record ID and flag byte).
    BookmarkOffset = RecordSize;
    // For a record of 100 bytes the bookmark starts at byte 100 and the buffer holds 100 +
    // StoredSize + 1 bytes.
    RecordBufferSize = RecordSize + BookmarkSize;
    ConstraintDefs.Assign(tableData.GetConstraintDefs());
}

void TZDBLocalCursor::OpenTable() {
    // Opening an open cursor does nothing.
    if (TableData) return;
    TZDBDatabaseData& db = database(20151);
    TZDBDatabaseLock lock(db);
    // A missing name and unavailable table data both raise 10028.
    if (!db.TableExists(TableName)) throw tableNotFound(10028, TableName);
    TZDBTableData* tableData = db.GetTableData(*this);
    if (!tableData) throw tableNotFound(10028, TableName);
    try {
        // AttachTableData has already unregistered the cursor on failure; only the disposable
        // instance remains to free.
        AttachTableData(tableData);
    } catch (...) {
        freeDisposable(tableData);
        throw;
    }
}

void TZDBLocalCursor::AttachTableData(TZDBTableData* tableData) {
    TZDBDatabaseLock lock(*tableData->DatabaseData);
    // The cursor is registered first; any failure below resets its state and unregisters it,
    // swallowing an unregistration error so the first error is the one raised.
    tableData->AddCursor(this);
    try {
        TableData = tableData;
        DatabaseData = tableData->DatabaseData;
        IndexDefs.Assign(tableData->GetIndexDefs());
        LoadFieldDefs();
        RecordBitmap = std::make_unique<TZDBRecordBitmap>(tableData);
        SetIndexName(IndexName);
        // The position starts fresh for the newly attached table.
        Position = TZDBCursorPosition{};
    } catch (...) {
        TableData = nullptr;
        RecordBitmap.reset();
        try {
            tableData->RemoveCursor(this);
        } catch (...) {
        }
        throw;
    }
}

void TZDBLocalCursor::CloseTable() {
    if (!TableData) return;
    // Every stream is detached, writable ones included, without writing their changes back.
    FreeBlobs(false);
    TZDBTableData* tableData = TableData;
    // Held from the cursor's removal to the release of the unused table data: another thread
    // closing the table's last cursor in between would free it under this one.
    TZDBDatabaseLock lock(*tableData->DatabaseData);
    // Cleared before the removal so the cursor counts as closed even when RemoveCursor fails.
    TableData = nullptr;
    RecordBitmap.reset();
    std::exception_ptr failure;
    try {
        tableData->RemoveCursor(this);
    } catch (...) {
        failure = std::current_exception();
    }
    // The disposable instance is freed whether or not the removal failed; that failure is raised
    // afterwards.
    freeDisposable(tableData);
    if (failure) std::rethrow_exception(failure);
}

void TZDBLocalCursor::LockTableData() {
    table(10260).Lock();
}

void TZDBLocalCursor::UnlockTableData() {
    table(10261).Unlock();
}

bool TZDBLocalCursor::lockTable(uint8_t type, uint32_t delayMs, int32_t tries, bool ignoreEdit) {
    auto* disk = dynamic_cast<TZDBDiskTableData*>(TableData);
    // Tables other than disk tables have no table locks, and locking them reports success.
    return !disk || disk->LockTable(SessionID(), type, ignoreEdit, delayMs, tries);
}

void TZDBLocalCursor::unlockTable(uint8_t type, bool ignoreMissing) {
    if (auto* disk = dynamic_cast<TZDBDiskTableData*>(TableData))
        disk->UnlockTable(SessionID(), type, ignoreMissing);
}

bool TZDBLocalCursor::LockTable(uint8_t lockType, int32_t tries, bool ignoreEdit, uint32_t delayMs) {
    // Checked only so that a closed cursor raises 20221.
    table(20221, "Pointer is nil");
    return lockTable(lockType, delayMs, tries, ignoreEdit);
}

bool TZDBLocalCursor::UnlockTable(uint8_t lockType) {
    table(20222, "Pointer is nil");
    auto* disk = dynamic_cast<TZDBDiskTableData*>(TableData);
    // As with locking, a table that is not a disk table reports success.
    return !disk || disk->UnlockTable(SessionID(), lockType, false);
}

void TZDBLocalCursor::RenameField(const std::string& oldName, const std::string& newName) {
    table(10260).RenameField(oldName, newName);
    // Definitions are reloaded so the cursor sees the new field name.
    LoadFieldDefs();
}

TZDBIndexDefs& TZDBLocalCursor::GetIndexDefs() {
    // Read again on every call, so the result follows the table's current index definitions.
    refreshIndexDefs();
    return IndexDefs;
}

void TZDBLocalCursor::AddIndex(const TZDBIndexDef& indexDef) {
    table(10260).AddIndex(indexDef, this);
    refreshIndexDefs();
}

void TZDBLocalCursor::DeleteIndex(const std::string& indexName) {
    TZDBTableData& tableData = table(10260);
    const TZDBIndexDef* def = tableData.GetIndexDefs().GetIndexDefByName(indexName);
    // Looked up by name first; the table deletes by the index's object ID.
    if (!def) throw EZDBException::CreateFmt(30325, "Index '%s' not found", {indexName});
    tableData.DeleteIndex(def->ObjectID, this);
    refreshIndexDefs();
}

void TZDBLocalCursor::DeleteAllIndexes() {
    table(10260).DeleteAllIndexes(this);
    refreshIndexDefs();
}

std::string TZDBLocalCursor::FindIndexByFields(const TZDBStringList& names, const TZDBStringList& orders,
                                               const TZDBStringList& cases) {
    // An index matching the fields may be created; its name is returned and the cursor's
    // definitions refreshed to include it.
    std::string name = table(10260).FindOrCreateIndex(*this, names, orders, cases);
    refreshIndexDefs();
    return name;
}

bool TZDBLocalCursor::IndexExists(const std::string& indexName) {
    return table(10260).GetIndexDefs().GetIndexDefByName(indexName) != nullptr;
}

// --- records -----------------------------------------------------------------------------

namespace {

// Whether a BLOB stored for one field reads the same for the other: the stored form is cut into
// blocks of the field's size and compressed with the field's algorithm.
bool sameStoredForm(const TZDBFieldDef& a, const TZDBFieldDef& b) {
    if (a.BlobCompressionAlgorithm != b.BlobCompressionAlgorithm) return false;
    // Without compression the block size does not matter; with the same algorithm and blocks of
    // 4096 and 8192 bytes the forms differ and the bytes are copied.
    return a.BlobCompressionAlgorithm == caNone || a.BlobBlockSize == b.BlobBlockSize;
}

// The source's BLOB read as bytes and stored again in the form of the target field.
void copyBlobBytes(TZDBLocalCursor& target, int32_t targetNo, TZDBLocalCursor& source, int32_t sourceNo) {
    std::unique_ptr<plat::TStream> from;
    {
        // Each cursor's table lock is held only while its stream is obtained, not over the copy.
        TZDBCursorTableLock hold(source);
        from = source.TableData->GetBlobStream(source, sourceNo, bmRead);
    }
    std::unique_ptr<plat::TStream> to;
    {
        TZDBCursorTableLock hold(target);
        to = target.TableData->GetBlobStream(target, targetNo, bmWrite);
    }
    if (!from || !to) throw EZDBException(10001, "Nil pointer occured");
    // Truncating first means a shorter or empty source leaves none of the old value behind.
    to->SetSize(0); // an empty value is stored as well
    from->SetPosition(0);
    // Copies in 64 KiB chunks until Read returns 0 or less.
    std::vector<uint8_t> chunk(65536);
    for (int64_t n; (n = from->Read(chunk.data(), int64_t(chunk.size()))) > 0;)
        to->WriteBuffer(chunk.data(), n);
    TZDBCursorTableLock hold(target);
    // The filled stream is stored into the target's record under the target's lock.
    target.TableData->WriteBlobStream(target, targetNo, *to);
}

} // namespace

void TZDBLocalCursor::ReadField(int32_t fieldNo, bool byTable, TZDBCursor& source, int32_t sourceFieldNo) {
    // With byTable fieldNo is a table field number; otherwise it is a cursor field number, mapped
    // through TableFieldNo below.
    const TZDBFieldDefs& targets = byTable ? TableFieldDefs : FieldDefs;
    if (fieldNo < 0 || fieldNo >= targets.GetCount()) throw badFieldNo(10000, fieldNo, targets.GetCount());
    if (sourceFieldNo < 0 || sourceFieldNo >= source.FieldDefs.GetCount())
        throw badFieldNo(10000, sourceFieldNo, source.FieldDefs.GetCount());
    const int32_t targetNo = byTable ? fieldNo : FieldDefs.GetFieldDef(fieldNo).TableFieldNo;
    const int32_t sourceNo = source.FieldDefs.GetFieldDef(sourceFieldNo).TableFieldNo;
    // Both numbers are checked again after mapping, so a stale mapping raises 10000 instead of
    // reading past the definitions.
    if (targetNo < 0 || targetNo >= TableFieldDefs.GetCount())
        throw badFieldNo(10000, targetNo, TableFieldDefs.GetCount());
    if (sourceNo < 0 || sourceNo >= source.TableFieldDefs.GetCount())
        throw badFieldNo(10000, sourceNo, source.TableFieldDefs.GetCount());
    if (!CurrentRecord || !source.CurrentRecord) throw EZDBException(10001, "Nil pointer occured");
    const TZDBFieldDef& target = TableFieldDefs.GetFieldDef(targetNo);
    const TZDBFieldDef& from = source.TableFieldDefs.GetFieldDef(sourceNo);

    // A null source makes the target null without touching its data, BLOB or not.
    if (IsFieldNull(source.CurrentRecord, sourceNo)) {
        SetFieldNull(CurrentRecord, targetNo, true);
        return;
    }
    // A BLOB and a non-BLOB field cannot be copied into each other.
    if (target.IsBlob() != from.IsBlob())
        throw EZDBException::CreateFmt(
            10002, "Error getting field data - FieldNo = %d, MemoryOffset = %d, MemoryDataSize = %d",
            {sourceFieldNo, from.MemoryOffset, from.MemoryDataSize});
    if (from.IsBlob()) {
        auto* sourceCursor = dynamic_cast<TZDBLocalCursor*>(&source);
        // A BLOB can be copied only from another local cursor, and both need an open table.
        if (!sourceCursor || !sourceCursor->TableData || !TableData)
            throw EZDBException(10001, "Nil pointer occured");
        if (!sameStoredForm(target, from)) {
            copyBlobBytes(*this, targetNo, *sourceCursor, sourceNo);
            return;
        }
        // In the same stored form the source's stored data is handed over as it is; the data
        // fetched from the source is freed on success and on failure alike.
        TZDBVariant value;
        sourceCursor->TableData->GetBlobData(source, sourceNo, value);
        try {
            TableData->SetBlobData(*this, targetNo, value);
        } catch (...) {
            sourceCursor->TableData->FreeBlobData(source, sourceNo);
            throw;
        }
        sourceCursor->TableData->FreeBlobData(source, sourceNo);
        return;
    }
    // Same base type and size: the bytes are copied directly and the null flag cleared; otherwise
    // the value is converted through a variant.
    if (target.BaseDataType == from.BaseDataType && target.MemoryDataSize == from.MemoryDataSize) {
        std::memcpy(static_cast<uint8_t*>(CurrentRecord) + target.MemoryOffset,
                    static_cast<const uint8_t*>(source.CurrentRecord) + from.MemoryOffset,
                    size_t(target.MemoryDataSize));
        SetFieldNull(CurrentRecord, targetNo, false);
        return;
    }
    TZDBVariant value;
    source.GetFieldValue(value, sourceNo, true);
    SetFieldValue(value, targetNo, true);
}

void TZDBLocalCursor::InitRecord(void* record, bool applyDefaults) {
    zdb::InitRecord(TableFieldDefs, record);
    // Defaults are applied only on request, and only for a writable cursor whose open table has a
    // field manager.
    if (applyDefaults && !ReadOnly && TableData && TableData->FieldManager)
        TableData->FieldManager->ApplyDefaultValues(record);
}

void TZDBLocalCursor::FreeRecordBuffer(void*& record) {
    // The buffer goes even when letting go of its BLOB values fails.
    std::exception_ptr failure;
    try {
        if (record && TableData) TableData->FreeBlobs(record);
    } catch (...) {
        failure = std::current_exception();
    }
    TZDBCursor::FreeRecordBuffer(record);
    record = nullptr;
    if (failure) std::rethrow_exception(failure);
}

int64_t TZDBLocalCursor::GetRecordCount() {
    return table(10260).GetCursorRecordCount(*this);
}

TZDBGetResult TZDBLocalCursor::GetRecord(uint8_t getMode) {
    TZDBGetResult result = table(10260).GetRecord(*this, getMode);
    // On success the cursor's record ID follows the position the table moved to.
    if (result == grOK) CurrentRecordID = Position.RecordID;
    return result;
}

void TZDBLocalCursor::SetRecNo(int64_t recNo) {
    table(10260).SetRecNo(*this, recNo);
}

int64_t TZDBLocalCursor::GetRecNo() {
    return table(10260).GetRecNo(*this);
}

void TZDBLocalCursor::First() {
    // First and Last only mark the position before the first or after the last record; no record
    // is read.
    Position.Bof = 1;
    Position.Eof = 0;
}

void TZDBLocalCursor::Last() {
    Position.Bof = 0;
    Position.Eof = 1;
}

void TZDBLocalCursor::Insert() {
    // Insert only clears the previous error; there is nothing to lock for a new record.
    LastErrorCode = 0;
    LastErrorText.clear();
}

bool TZDBLocalCursor::rereadCurrent() {
    // Rereads the stored record at CurrentRecordID into the current buffer; if it is not found,
    // the old position comes back. Needs an open table.
    const TZDBCursorPosition saved = SavePosition();
    Position.Bof = Position.Eof = 0;
    Position.RecordID = CurrentRecordID;
    const bool found = TableData->GetRecord(*this, gmCurrent) == grOK;
    if (!found) RestorePosition(saved);
    return found;
}

void TZDBLocalCursor::Edit() {
    LastErrorCode = 0;
    LastErrorText.clear();
    TZDBCursorTableLock hold(*this);
    // Temporary tables refuse edits with -9 and take no locks.
    if (IsTemporaryTable()) {
        LastErrorCode = -9;
        return;
    }
    TZDBDiskTableData* disk = lockingTable();
    // Without locking an edit starts with no checks at all.
    if (!disk) return;
    if (!CurrentRecord) throw EZDBException(10001, "Nil pointer occured");
    const uint8_t type = LocalSession->InTransaction ? ltTransactionWrite : ltEdit;
    // Table lock first (100 ms delay, EditLockTries tries, -13 on failure), then the record lock
    // (-12, giving the table lock back).
    if (!lockTable(type, 100, EditLockTries)) {
        LastErrorCode = -13;
        return;
    }
    if (!disk->LockRecord(SessionID(), CurrentRecordID, 100, RecordLockTries)) {
        unlockTable(type, false);
        LastErrorCode = -12;
        return;
    }
    // The caller's values are kept so the reread can be compared with them: -6 when the record is
    // gone or the reread raised, -4 when the stored record no longer matches.
    std::vector<uint8_t> copy(static_cast<uint8_t*>(CurrentRecord),
                              static_cast<uint8_t*>(CurrentRecord) + RecordSize);
    try {
        if (!rereadCurrent())
            LastErrorCode = -6;
        else if (!TableData->FieldManager->CompareRecords(copy.data(), CurrentRecord))
            LastErrorCode = -4;
    } catch (...) {
        LastErrorCode = -6;
    }
    // On success both locks stay held until Post or Cancel.
    if (LastErrorCode != 0) {
        // The caller keeps the values it showed.
        std::memcpy(CurrentRecord, copy.data(), copy.size());
        disk->UnlockRecord(SessionID(), CurrentRecordID);
        unlockTable(type, false);
    }
}

bool TZDBLocalCursor::acquireWriteLock(uint8_t type, int32_t attempts, uint32_t sleepMs) {
    // The first try is immediate; before each later one the table data is unlocked for sleepMs so
    // other sessions can go on, then relocked. Each try is a single wait-free lock: 3 attempts at
    // 40 ms spend at most 80 ms asleep.
    for (int32_t i = 0; i < attempts; ++i) {
        if (i > 0) {
            UnlockTableData();
            sleep(sleepMs);
            LockTableData();
        }
        if (lockTable(type, 0, 1)) return true;
    }
    return false;
}

void TZDBLocalCursor::Post(bool inserting) {
    LastErrorCode = 0;
    LastErrorText.clear();
    TZDBCursorTableLock hold(*this);
    if (!CurrentRecord) throw EZDBException(20136, "Nil pointer occured");
    // Inserting into a temporary table is allowed; editing one is refused with -9.
    if (!inserting && IsTemporaryTable()) {
        LastErrorCode = -9;
        return;
    }
    TZDBDiskTableData* disk = lockingTable();
    const bool inTransaction = LocalSession->InTransaction != 0;
    if (disk && !acquireWriteLock(inTransaction ? ltTransactionWrite : ltWrite, PostLockAttempts, 40)) {
        // Nothing written; the edit locks stay for another try or a cancel.
        LastErrorCode = -13;
        return;
    }
    try {
        write(inserting);
    } catch (...) {
        // Outside a transaction the write lock is given back, ignoring a missing one, before the
        // error propagates; inside one it stays.
        if (disk && !inTransaction) {
            try {
                unlockTable(ltWrite, true);
            } catch (...) {
            }
        }
        throw;
    }
    if (!disk) return;
    // After a posted edit the record lock and edit lock go, unless a constraint failed (-8).
    // Inside a transaction Edit took no edit lock, hence ignoreMissing.
    if (!inserting && LastErrorCode != -8) {
        disk->UnlockRecord(SessionID(), CurrentRecordID);
        unlockTable(ltEdit, inTransaction);
    }
    // Outside a transaction the write lock ends with the post; inside one it stays held.
    if (!inTransaction) unlockTable(ltWrite, false);
}

void TZDBLocalCursor::write(bool inserting) {
    TZDBTableData& tableData = *TableData;
    void* record = CurrentRecord;
    // For an edit the record ID comes from the buffer's bookmark, not from the cursor's last read.
    if (!inserting) CurrentRecordID = GetBookmark(record);
    // The written streams are part of the record the checks see.
    closeWritableBlobs();
    try {
        if (inserting) {
            if (auto* disk = dynamic_cast<TZDBDiskTableData*>(TableData))
                disk->RefreshTableHeader(SessionID());
            tableData.FieldManager->SetAutoincValues(Session, record);
        }
        // Temporary tables are not checked. Any std::exception from autoinc or constraints becomes
        // -8 with its text and nothing is written; other exceptions propagate.
        if (!IsTemporaryTable())
            tableData.ConstraintManager->CheckConstraints(SessionID(), record, true, CurrentRecordID,
                                                          !inserting, OldRecord);
    } catch (const std::exception& e) {
        LastErrorCode = -8;
        LastErrorText = e.what();
        return;
    }
    // The writable streams already written back above are let go before the record is stored.
    FreeBlobs(true);
    if (inserting) {
        // A failed insert reports -1; otherwise the bookmark gets CurrentRecordID and the inserted
        // flag.
        if (!tableData.InsertRecord(*this)) {
            LastErrorCode = -1;
            return;
        }
        SetBookmark(record, CurrentRecordID, BookmarkInserted);
        return;
    }
    // rereadCurrent overwrites the buffer, so the caller's values are copied first and put back on
    // every path, and UpdateRecord stores the caller's values.
    std::vector<uint8_t> copy(static_cast<uint8_t*>(record), static_cast<uint8_t*>(record) + RecordSize);
    bool found = false, same = false;
    try {
        found = rereadCurrent();
        // OldRecord, the values when editing began, is compared with the stored record just read;
        // without OldRecord the record only has to exist.
        same = found && (!OldRecord || tableData.FieldManager->CompareRecords(OldRecord, record));
    } catch (...) {
        std::memcpy(record, copy.data(), copy.size());
        throw;
    }
    std::memcpy(record, copy.data(), copy.size());
    // -6 record gone, -4 changed by another session, -2 the update itself failed.
    if (!found)
        LastErrorCode = -6;
    else if (!same)
        LastErrorCode = -4; // changed by another session since editing began
    else if (!tableData.UpdateRecord(*this))
        LastErrorCode = -2;
}

void TZDBLocalCursor::Cancel(bool inserting) {
    LastErrorCode = 0;
    LastErrorText.clear();
    // Writable streams are let go even when no table is open.
    FreeBlobs(true);
    if (!TableData) return;
    TZDBCursorTableLock hold(*this);
    if (CurrentRecord) {
        // A disk table first processes the buffer's BLOB values; they are freed for an insert or
        // for any table that is not a disk table.
        if (auto* disk = dynamic_cast<TZDBDiskTableData*>(TableData)) disk->ProcessRecordBlobs(CurrentRecord);
        // A built-in table's buffer owns the values written to it until they are stored.
        if (inserting || !IsDiskTable()) TableData->FreeBlobs(CurrentRecord);
    }
    TZDBDiskTableData* disk = lockingTable();
    // Only an edit holds a record lock; a cancelled insert took none.
    if (disk && !inserting) {
        disk->UnlockRecord(SessionID(), CurrentRecordID);
        // A failed post may already have given the locks back. Inside a transaction Edit took
        // no edit lock of its own, but an edit begun before the transaction started (or carried
        // through a commit) holds one, and kept it would refuse every later edit of the table.
        unlockTable(ltEdit, true);
    }
}

void TZDBLocalCursor::Delete() {
    LastErrorCode = 0;
    LastErrorText.clear();
    TZDBCursorTableLock hold(*this);
    if (!CurrentRecord) throw EZDBException(20136, "Nil pointer occured");
    // A temporary table refuses deletes with -10 and takes no locks.
    if (IsTemporaryTable()) {
        LastErrorCode = -10;
        return;
    }
    CurrentRecordID = GetBookmark(CurrentRecord);
    TZDBDiskTableData* disk = lockingTable();
    // Without locking the record is deleted straight away.
    if (!disk) return deleteRecord();
    const bool inTransaction = LocalSession->InTransaction != 0;
    const uint8_t type = inTransaction ? ltTransactionWrite : ltWrite;
    // Delete waits 100 ms between attempts, where Post waits 40.
    if (!acquireWriteLock(type, DeleteLockAttempts, 100)) {
        LastErrorCode = -13;
        return;
    }
    if (!disk->LockRecord(SessionID(), CurrentRecordID, 100, RecordLockTries)) {
        unlockTable(type, false);
        LastErrorCode = -12;
        return;
    }
    // The locked ID is kept so exactly that lock is released, whatever deleteRecord leaves in
    // CurrentRecordID.
    const TZDBRecordID locked = CurrentRecordID;
    // A failure is held so the record and write locks go before it is raised.
    std::exception_ptr failure;
    try {
        deleteRecord();
    } catch (...) {
        failure = std::current_exception();
    }
    disk->UnlockRecord(SessionID(), locked);
    if (!inTransaction) unlockTable(ltWrite, false);
    if (failure) std::rethrow_exception(failure);
}

void TZDBLocalCursor::deleteRecord() {
    void* record = CurrentRecord;
    std::vector<uint8_t> copy(static_cast<uint8_t*>(record), static_cast<uint8_t*>(record) + RecordSize);
    bool found = false, same = false;
    try {
        found = rereadCurrent();
        // Field by field over the record: the in-memory BLOB handles of the caller's buffer
        // take no part, and nothing past the copy is read.
        same = found && TableData->FieldManager->CompareRecords(copy.data(), record);
    } catch (...) {
        std::memcpy(record, copy.data(), copy.size());
        throw;
    }
    std::memcpy(record, copy.data(), copy.size());
    // -7 record gone, -5 changed since it was read, -3 the delete itself failed.
    if (!found)
        LastErrorCode = -7;
    else if (!same)
        LastErrorCode = -5;
    else if (!TableData->DeleteRecord(*this))
        LastErrorCode = -3;
}

// --- index, filter, search ---------------------------------------------------------------

void TZDBLocalCursor::SwitchToIndex(const std::string& indexName) {
    // Definitions are reloaded so a newly added index can be selected; the bitmap is cleared
    // because the order changes.
    if (TableData) IndexDefs.Assign(TableData->GetIndexDefs());
    SetIndexName(indexName);
    ClearRecordBitmap();
}

void TZDBLocalCursor::SetFilter(const std::string& text, bool caseInsensitive, bool partialCompare) {
    // The old filter is replaced only after the new text parsed and bound; the bitmap is cleared
    // because the filtered set changes.
    auto expression = std::make_unique<TZDBCursorExpression>(TableFieldDefs);
    expression->Parse(text, partialCompare, caseInsensitive);
    expression->BindToCursor(this);
    FilterExpression = std::move(expression);
    ClearRecordBitmap();
}

void TZDBLocalCursor::DropFilter() {
    FilterExpression.reset();
    ClearRecordBitmap();
}

bool TZDBLocalCursor::Locate(const TZDBStringList& fieldNames, const std::vector<plat::Variant>& values,
                             uint8_t options) {
    TZDBTableData& tableData = table(10260);
    std::string names;
    // Names are joined by ";", so {"A", "B"} becomes "A;B".
    for (size_t i = 0; i < fieldNames.size(); ++i)
        names += (i ? ";" : "") + fieldNames[i];
    // Sized in advance so the pointers taken below stay valid: the vector is never reallocated.
    std::vector<TZDBVariant> keys(values.size());
    std::vector<const TZDBVariant*> keyPointers;
    for (size_t i = 0; i < values.size(); ++i) {
        keys[i].SetAsVariant(values[i]);
        keyPointers.push_back(&keys[i]);
    }
    TZDBCursorExpression expression(TableFieldDefs);
    expression.Expression.CreateLocateExpression(&expression.Source, names, (options & loPartialKey) != 0,
                                                 (options & loCaseInsensitive) != 0, keyPointers);
    expression.BindToCursor(this);
    const bool found = tableData.Locate(*this, &expression);
    if (found) CurrentRecordID = Position.RecordID;
    return found;
}

bool TZDBLocalCursor::FindKey(uint8_t comparisonType) {
    return table(10260).GotoKey(*this, comparisonType);
}

int TZDBLocalCursor::ReadByKey(const void* key, int32_t keyFieldCount, void* buffer) {
    TZDBRecordID id;
    return table(10260).ReadByKey(*this, key, keyFieldCount, buffer, id);
}

bool TZDBLocalCursor::LocateByComparison(int32_t fieldNo, uint8_t operatorCode, const TZDBVariant& value) {
    TZDBTableData& tableData = table(10260);
    if (fieldNo < 0 || fieldNo >= FieldDefs.GetCount())
        throw badFieldNo(10000, fieldNo, FieldDefs.GetCount());
    // A cursor field number is mapped to its table field, whose name the comparison uses.
    const int32_t tableNo = FieldDefs.GetFieldDef(fieldNo).TableFieldNo;
    if (tableNo < 0 || tableNo >= TableFieldDefs.GetCount())
        throw badFieldNo(10000, tableNo, TableFieldDefs.GetCount());
    TZDBCursorExpression expression(TableFieldDefs);
    expression.Expression.CreateFieldComparison(&expression.Source, TableFieldDefs.GetFieldDef(tableNo).Name,
                                                value, operatorCode);
    expression.BindToCursor(this);
    const bool found = tableData.Locate(*this, &expression);
    if (found) CurrentRecordID = Position.RecordID;
    return found;
}

// --- BLOBs -------------------------------------------------------------------------------

std::unique_ptr<plat::TStream> TZDBLocalCursor::OpenBlob(int32_t fieldNo, uint8_t mode) {
    // Only a BLOB field can be opened; any other number raises 10110.
    if (fieldNo < 0 || fieldNo >= TableFieldDefs.GetCount() || !TableFieldDefs.GetFieldDef(fieldNo).IsBlob())
        throw badFieldNo(10110, fieldNo, TableFieldDefs.GetCount());
    TZDBTableData& tableData = table(10113);
    // Several streams may read one field at the same time, but a writable one excludes any other:
    // two bmRead opens succeed, then a bmWrite open raises 10115.
    for (const TZDBLocalBLOBStream* open : OpenBlobs)
        if (open->FieldNo == fieldNo && (writable(open->OpenMode) || writable(mode)))
            throw EZDBException::CreateFmt(10115, "BLOB field already opened. FieldNo = %d, FieldName = %s",
                                           {fieldNo, TableFieldDefs.GetFieldDef(fieldNo).Name});
    std::unique_ptr<plat::TStream> inner;
    {
        TZDBCursorTableLock hold(*this);
        // Reading with no record buffer while positioned on a record reads the stored record;
        // otherwise the stream comes from the current buffer.
        if (mode != bmWrite && !CurrentRecord && !Position.Bof && !Position.Eof)
            inner = openStoredBlob(fieldNo, mode);
        else
            inner = tableData.GetBlobStream(*this, fieldNo, mode);
    }
    if (!inner) throw EZDBException(10113, "Nil pointer occured");
    auto stream = std::make_unique<TZDBLocalBLOBStream>(std::move(inner), this, mode, fieldNo);
    // The cursor lists a plain pointer; the caller owns the stream.
    OpenBlobs.push_back(stream.get());
    return stream;
}

std::unique_ptr<plat::TStream> TZDBLocalCursor::openStoredBlob(int32_t fieldNo, uint8_t mode) {
    // Without a record buffer the record at the cursor is read for its BLOB; the cursor's
    // position, record and record ID are what they were afterwards.
    const TZDBCursorPosition position = SavePosition();
    const TZDBRecordID id = CurrentRecordID;
    void* record = AllocRecordBuffer();
    InitRecordBuffer(record);
    // Runs on every exit, a throw included, so the temporary buffer never stays the current
    // record.
    plat::ScopeExit restore([&] {
        CurrentRecord = nullptr;
        FreeRecordBuffer(record);
        RestorePosition(position);
        CurrentRecordID = id;
    });
    CurrentRecord = record;
    if (GetRecord(gmCurrent) != grOK) return TableData->GetBlobStream(*this, fieldNo, bmWrite);
    return TableData->GetBlobStream(*this, fieldNo, mode);
}

void TZDBLocalCursor::letGo(TZDBLocalBLOBStream* stream) {
    // Removed from the list before detaching; the stream's destructor then finds no cursor to
    // tell.
    std::erase(OpenBlobs, stream);
    stream->Detach();
}

void TZDBLocalCursor::CloseBlob(int32_t fieldNo) {
    if (fieldNo < 0 || fieldNo >= TableFieldDefs.GetCount())
        throw badFieldNo(10118, fieldNo, TableFieldDefs.GetCount());
    // Collected first because letGo erases from OpenBlobs.
    std::vector<TZDBLocalBLOBStream*> streams;
    for (TZDBLocalBLOBStream* stream : OpenBlobs)
        if (stream->FieldNo == fieldNo) streams.push_back(stream);
    std::exception_ptr failure;
    for (TZDBLocalBLOBStream* stream : streams) {
        try {
            // Only writable streams are written into the record; each stream is let go even when
            // writing fails, and the first failure is raised after all are done.
            if (writable(stream->OpenMode)) {
                if (!stream->Inner) throw EZDBException(10120, "Nil pointer occured");
                TZDBCursorTableLock hold(*this);
                TableData->WriteBlobStream(*this, fieldNo, *stream->Inner);
            }
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
        letGo(stream);
    }
    if (failure) std::rethrow_exception(failure);
}

void TZDBLocalCursor::closeWritableBlobs() {
    // Field numbers are collected first because CloseBlob changes OpenBlobs; CloseBlob also lets
    // go of every other stream of those fields.
    std::vector<int32_t> fields;
    for (const TZDBLocalBLOBStream* stream : OpenBlobs)
        if (writable(stream->OpenMode)) fields.push_back(stream->FieldNo);
    for (int32_t fieldNo : fields)
        CloseBlob(fieldNo);
}

void TZDBLocalCursor::FreeBlobs(bool onlyWritable) {
    // Iterates a copy because letGo erases from OpenBlobs.
    for (TZDBLocalBLOBStream* stream : std::vector<TZDBLocalBLOBStream*>(OpenBlobs)) {
        if (!stream) throw EZDBException(10121, "Nil pointer occured");
        if (!onlyWritable || writable(stream->OpenMode)) letGo(stream);
    }
}

// Called by a stream's destructor: the list entry goes, and there is nothing to detach.
void TZDBLocalCursor::ForgetBlobStream(TZDBLocalBLOBStream* stream) {
    std::erase(OpenBlobs, stream);
}

// --- autoinc, statements, constraints ----------------------------------------------------

int64_t TZDBLocalCursor::GetLastAutoincValue(int32_t fieldNo) {
    return table(10260).GetLastAutoincValue(fieldNo, SessionID());
}

// Inside the bracket every post stays the session's own (its commit is skipped) until the
// statement commits or rolls back as a whole.
void TZDBLocalCursor::BeginStatement() {
    // Nothing happens inside a transaction or when a statement is already active, so nested calls
    // do not save the flag again.
    if (LocalSession->InTransaction || StatementActive) return;
    StatementActive = 1;
    statementSavedFlag_ = Session->Flag;
    Session->Flag = 1;
}

void TZDBLocalCursor::CommitStatement() {
    if (LocalSession->InTransaction || !StatementActive) return;
    // A commit that fails leaves the statement open: its rollback drops what it changed.
    if (IsDiskTable()) TableData->Commit(SessionID(), LocalSession->InTransaction != 0);
    // The saved flag returns only after a successful commit.
    Session->Flag = statementSavedFlag_;
    StatementActive = 0;
}

void TZDBLocalCursor::RollbackStatement() {
    if (LocalSession->InTransaction || !StatementActive) return;
    // The statement ends before the rollback runs, so a failing rollback still closes it and
    // restores the flag.
    Session->Flag = statementSavedFlag_;
    StatementActive = 0;
    if (IsDiskTable()) TableData->Rollback(SessionID(), LocalSession->InTransaction != 0);
}

bool TZDBLocalCursor::CheckConstraints(bool inserting) {
    TZDBTableData& tableData = table(10260);
    if (!CurrentRecord) throw EZDBException(10001, "Nil pointer occured");
    return tableData.ConstraintManager->CheckConstraints(SessionID(), CurrentRecord, false, CurrentRecordID,
                                                         !inserting, OldRecord);
}

} // namespace zdb
