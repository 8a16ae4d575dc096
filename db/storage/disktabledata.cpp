#include "db/storage/disktabledata.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "db/base/errors.h"
#include "db/base/lebytes.h"
#include "db/base/streams.h"
#include "db/storage/cursor.h"
#include "db/storage/pagecachepolicy.h"
#include "db/storage/record.h"
#include "db/storage/recordbitmap.h"
#include "platform/kernel/scopeexit.h"
#include "platform/kernel/stream.h"
#include "platform/kernel/strings.h"
#include "platform/kernel/valuescope.h"

namespace zdb {

namespace {

bool inTransaction(const TZDBCursor& cursor) {
    return cursor.Session && cursor.Session->InTransaction;
}

bool skipCommit(const TZDBCursor& cursor) {
    return cursor.Session && cursor.Session->Flag;
}

// Sets a flag byte for a scope.
class FlagScope {
public:
    explicit FlagScope(uint8_t& flag) : flag_(flag) { flag_ = 1; }
    ~FlagScope() { flag_ = 0; }
    FlagScope(const FlagScope&) = delete;
    FlagScope& operator=(const FlagScope&) = delete;

private:
    uint8_t& flag_;
};

[[noreturn]] void tableLocked(int code) {
    throw EZDBException(code, "Table is locked");
}

} // namespace

TZDBDiskTableData::TZDBDiskTableData(TZDBDiskDatabaseData* databaseData, std::string tableName)
    : TZDBTableData(databaseData, std::move(tableName)) {
    PageManager = databaseData->DiskPageManager();
    keyValues_.Guard = GetLock();
}

TZDBDiskTableData::~TZDBDiskTableData() {
    // Its managers run under the table's lock, to the end.
    TZDBTableDataLock lock(*this);
    closeTable();
    listen(nullptr);
}

void TZDBDiskTableData::listen(TZDBPageManager* manager) {
    if (listenedTo_ == manager) return;
    // A page manager that is no longer the database's went with its file (and its listeners).
    if (listenedTo_ && listenedTo_ == disk().DiskPageManager()) listenedTo_->RemoveCommitListener(this);
    listenedTo_ = manager;
    if (listenedTo_) listenedTo_->AddCommitListener(this);
    keyValues_.SessionHasChanges = [manager](int32_t sessionID) {
        return !manager || manager->HasPendingChanges(sessionID);
    };
}

void TZDBDiskTableData::SessionCommitted(int32_t sessionID) {
    keyValues_.SessionCommitted(sessionID, RecordManager ? Records().ModificationCounter : 0);
}

void TZDBDiskTableData::SessionRolledBack(int32_t sessionID) {
    keyValues_.SessionRolledBack(sessionID);
}

TZDBDiskDatabaseData& TZDBDiskTableData::disk() const {
    return static_cast<TZDBDiskDatabaseData&>(*DatabaseData);
}

TZDBDiskPageManager& TZDBDiskTableData::diskPages() const {
    TZDBDiskPageManager* manager = disk().DiskPageManager();
    if (!manager) throw EZDBException(20176, "Pointer is nil");
    return *manager;
}

bool TZDBDiskTableData::multiUser() const {
    return DatabaseData->MultiUser != 0;
}

TZDBDiskRecordManager& TZDBDiskTableData::Records() {
    if (!RecordManager) throw EZDBException(20135, "Nil pointer occured");
    return static_cast<TZDBDiskRecordManager&>(*RecordManager);
}

// --- opening and closing -------------------------------------------------------------------

void TZDBDiskTableData::closeTable() {
    keptOpen_ = false;
    headerAt_.reset();
    // Users before what they use: the BLOB manager reads records and fields, indexes live on
    // the temporary pages.
    BlobManager.reset();
    RecordManager.reset();
    ConstraintManager.reset();
    IndexManager.reset();
    TempPageManager.reset();
    FieldManager.reset();
    if (TableLocksFile) TableLocksFile->CloseLocksFile();
    TableLocksFile.reset();
    MetadataFile.reset();
    MostUpdatedFile.reset();
    // Record IDs may name other records when the table opens again; a session's pending
    // changes stay marked.
    keyValues_.Clear();
}

void TZDBDiskTableData::openTable(TZDBCursor& cursor) {
    closeTable();
    Flag = cursor.TemporaryStorage;
    PageManager = &diskPages();
    listen(PageManager);
    syncWithFile(cursor.SessionID());
    const TZDBTableListEntry entry = disk().FindTableEntry(TableName);
    TableID = entry.TableID;
    TableLocksFile = std::make_unique<TZDBTableLocksFile>(&diskPages());
    TableLocksFile->OpenLocksFile(entry.LocksStartPage);
    MetadataFile = std::make_unique<TZDBInternalDBTransactedAccessFile>(PageManager, ptTableMetaData);
    MetadataFile->OpenFile(entry.MetadataStartPage);
    MostUpdatedFile = std::make_unique<TZDBInternalDBTransactedAccessFile>(PageManager, ptTableMostUpdated);
    MostUpdatedFile->OpenFile(entry.MostUpdatedStartPage);

    FieldManager = std::make_unique<TZDBBaseFieldManager>(this);
    TempPageManager = std::make_unique<TZDBTemporaryPageManager>(Flag != 0);
    TempPageManager->Guard = GetLock();
    IndexManager = std::make_unique<TZDBBaseIndexManager>(this, TempPageManager.get());
    ConstraintManager = std::make_unique<TZDBBaseConstraintManager>(this);
    RecordManager = std::make_unique<TZDBDiskRecordManager>(*PageManager, *FieldManager, TableID);
    BlobManager = std::make_unique<TZDBDiskBlobManager>(*PageManager, *RecordManager, *FieldManager, TableID);

    const int32_t sessionID = cursor.SessionID();
    LoadMetadata(sessionID);
    Records().SetRecordLayout(FieldManager->GetMemoryRecordSize(), GetRecordSize(),
                              FieldManager->FieldDefs.GetCount());
    if (!(RepairFlag || cursor.RepairFlag)) {
        ReloadTableHeader(sessionID);
        return;
    }
    // The repairing open: a header and record page index that disagree give a new index.
    bool sound = true;
    try {
        ReloadTableHeader(sessionID);
    } catch (const EZDBException& e) {
        sound = false;
        disk().NoteRepair(
            plat::Format("Table '%s': its header could not be read (%s); its counters are rebuilt",
                         {TableName, std::string(e.what())}));
    }
    try {
        if (sound) Records().CheckRecordCount(sessionID);
    } catch (const EZDBException&) {
        sound = false;
    }
    if (sound) return;
    RepairRecordPageIndex(sessionID);
    for (const std::string& note : Records().RepairNotes)
        disk().NoteRepair(plat::Format("Table '%s': %s; its records are lost", {TableName, note}), true);
    SaveMetadata(sessionID);
    SaveTableHeader(sessionID);
    Commit(sessionID, false);
}

bool TZDBDiskTableData::soleWriter() const {
    const TZDBDiskPageManager* manager = disk().DiskPageManager();
    return !multiUser() && manager && manager->SoleWriter();
}

bool TZDBDiskTableData::keepsOpen(const TZDBCursor& cursor) const {
    if (!IsOpen() || Exclusive || cursor.Exclusive || InDDL || RepairFlag || cursor.RepairFlag ||
        !soleWriter())
        return false;
    // Pending pages and the temporary indexes of a statement are not what the next open would
    // find in the file.
    if (PageManager->HasPendingChanges(cursor.SessionID()) || PageManager->HasPendingChanges(SystemSessionID))
        return false;
    const TZDBIndexDefs& indexes = IndexManager->IndexDefs;
    for (int32_t i = 0; i < indexes.GetCount(); ++i)
        if (indexes.GetIndexDef(i).IsTemporary()) return false;
    return true;
}

bool TZDBDiskTableData::reopensAsKept(const TZDBCursor& cursor) const {
    return keptOpen_ && IsOpen() && !cursor.Exclusive && !cursor.RepairFlag && !RepairFlag &&
           cursor.TemporaryStorage == Flag && soleWriter() &&
           diskPages().GetHeader().ChangeCounter == keptAtChange_;
}

void TZDBDiskTableData::CloseIfUnused() {
    TZDBTableDataLock lock(*this);
    if (Cursors.empty()) closeTable();
}

void TZDBDiskTableData::AddCursor(TZDBCursor* cursor) {
    if (!cursor) throw EZDBException(20176, "Pointer is nil");
    TZDBTableDataLock lock(*this);
    // Nothing is read from the file for a table this process, as the file's only writer,
    // already holds open (no other process can change it): the database-tables lock that
    // keeps the table list and the table's files still while they are read is not needed.
    const bool first = Cursors.empty();
    const bool held = !cursor->Exclusive && (first ? reopensAsKept(*cursor) : IsOpen() && soleWriter());
    TZDBDatabaseTablesLockGuard tables(disk(), !InDDL && !held);
    if (!Cursors.empty() && cursor->Exclusive && !Exclusive)
        throw EZDBException::CreateFmt(
            20242,
            "Cannot access table '%s' in exclusive mode. Probably the table is open by another cursors",
            {TableName});
    const int32_t sessionID = cursor->SessionID();
    activeSession_ = sessionID;
    keptOpen_ = false;
    try {
        if (first) {
            if (!held) openTable(*cursor);
            Exclusive = cursor->Exclusive;
        }
        Cursors.push_back(cursor);
        if (cursor->Exclusive) {
            if (!LockTable(sessionID, ltExclusive, true, 100, 50))
                throw EZDBException::CreateFmt(
                    20208,
                    "Cannot access table '%s' in exclusive mode. Probably the table is open by another user",
                    {TableName});
        } else if (!LockTable(sessionID, ltOpen, true, 100, 50)) {
            throw EZDBException::CreateFmt(20209, "Cannot open table '%s'. Table is locked", {TableName});
        }
    } catch (...) {
        // Nothing of a failed open stays: the cursor is not listed, a first open is undone.
        std::erase(Cursors, cursor);
        if (Cursors.empty()) {
            closeTable();
            Exclusive = 0;
        }
        throw;
    }
    cursor->TableLockHeld = 1;
    tables.Release();
}

void TZDBDiskTableData::RemoveCursor(TZDBCursor* cursor) {
    TZDBTableDataLock lock(*this);
    auto it = std::find(Cursors.begin(), Cursors.end(), cursor);
    if (it == Cursors.end()) return;
    std::exception_ptr failure;
    if (cursor->TableLockHeld) {
        try {
            UnlockTable(cursor->SessionID(), cursor->Exclusive ? ltExclusive : ltOpen, false);
        } catch (...) {
            failure = std::current_exception();
        }
        cursor->TableLockHeld = 0;
    }
    Cursors.erase(it);
    if (Cursors.empty()) {
        // While this process writes the file alone, the table stays open for the next cursor
        // until the file changes (every commit moves its change counter).
        if (!failure && keepsOpen(*cursor)) {
            keptOpen_ = true;
            keptAtChange_ = diskPages().GetHeader().ChangeCounter;
        } else {
            closeTable();
        }
        Exclusive = 0;
    }
    if (failure) std::rethrow_exception(failure);
}

bool TZDBDiskTableData::FreeDisposableInstance() {
    // One hold of the database lock for the check and the release: no other thread attaches
    // a cursor to this table data, or frees it, in between. The lock is the database's, which
    // outlives this object.
    TZDBDatabaseData* database = DatabaseData;
    TZDBDatabaseLock lock(*database);
    if (!Cursors.empty() || IsOpen()) return false;
    database->FreeTableData(this);
    return true;
}

// --- structure -----------------------------------------------------------------------------

void TZDBDiskTableData::CreateRecordManager() {
    auto records = std::make_unique<TZDBDiskRecordManager>(*PageManager, *FieldManager, TableID);
    records->SetRecordLayout(CheckFieldsSpecified(), GetRecordSize(), FieldManager->FieldDefs.GetCount());
    BlobManager.reset(); // it reads the record manager it was made with
    RecordManager = std::move(records);
}

void TZDBDiskTableData::SetFieldDefs(const TZDBFieldDefs& fieldDefs) {
    TZDBTableDataLock lock(*this);
    BlobManager.reset();
    RecordManager.reset();
    FieldManager = std::make_unique<TZDBBaseFieldManager>(this);
    TZDBTableData::SetFieldDefs(fieldDefs);
}

void TZDBDiskTableData::SetIndexDefs(const TZDBIndexDefs& indexDefs) {
    TZDBTableDataLock lock(*this);
    IndexManager.reset();
    TempPageManager = std::make_unique<TZDBTemporaryPageManager>(Flag != 0);
    TempPageManager->Guard = GetLock();
    IndexManager = std::make_unique<TZDBBaseIndexManager>(this, TempPageManager.get());
    TZDBTableData::SetIndexDefs(indexDefs);
}

void TZDBDiskTableData::SetConstraintDefs(const TZDBConstraintDefs& constraintDefs) {
    TZDBTableDataLock lock(*this);
    for (int32_t i = 0; i < constraintDefs.GetCount(); ++i) {
        uint8_t kind = constraintDefs.GetConstraintDef(i).Kind;
        if (kind != ckPrimary && kind != ckUnique && kind != ckNotNull && kind != ckCheck)
            throw EZDBException(30040, "Not implemented yet");
    }
    TZDBTableData::SetConstraintDefs(constraintDefs);
}

void TZDBDiskTableData::Commit(int32_t sessionID, bool skip) {
    TZDBTableDataLock lock(*this);
    TZDBTableData::Commit(sessionID, skip);
    if (TempPageManager) TempPageManager->Commit(sessionID);
}

void TZDBDiskTableData::Rollback(int32_t sessionID, bool skip) {
    TZDBTableDataLock lock(*this);
    TZDBTableData::Rollback(sessionID, skip);
    if (skip) {
        if (TempPageManager) TempPageManager->RemoveSessionPages(sessionID);
        return;
    }
    // The header in memory still counts the records and autoinc values of the pages that went.
    ReloadAfterRollback(sessionID);
}

int32_t TZDBDiskTableData::GetRecordSize() const {
    if (!FieldManager || FieldManager->FieldDefs.GetCount() == 0)
        throw EZDBException(20142, "Error creating table - no fields were specified");
    return FieldManager->GetRecordSize();
}

void TZDBDiskTableData::CreateTable(TZDBCursor* cursor) {
    TZDBTableDataLock lock(*this);
    if (!cursor || cursor->TableFieldDefs.GetCount() == 0)
        throw EZDBException(20128, "Error creating table - no fields were specified");
    TableName = cursor->TableName;
    Flag = cursor->TemporaryStorage;
    TZDBDiskDatabaseData& db = disk();
    PageManager = &diskPages();
    TableID = db.GetNextObjectID();
    TZDBDatabaseTablesLockGuard tables(db, true);
    try {
        closeTable();
        // The definitions and the record layout first: a table that cannot be made is refused
        // before any page is taken for it.
        SetFieldDefs(cursor->TableFieldDefs);
        SetIndexDefs(cursor->IndexDefs);
        SetConstraintDefs(cursor->ConstraintDefs);
        CreateRecordManager();
        BlobManager =
            std::make_unique<TZDBDiskBlobManager>(*PageManager, *RecordManager, *FieldManager, TableID);

        TableLocksFile = std::make_unique<TZDBTableLocksFile>(&diskPages());
        const int32_t locksStart = TableLocksFile->CreateLocksFile(db.MaxConnections);
        MetadataFile = std::make_unique<TZDBInternalDBTransactedAccessFile>(PageManager, ptTableMetaData);
        MetadataFile->CreateFile(SystemSessionID);
        MostUpdatedFile =
            std::make_unique<TZDBInternalDBTransactedAccessFile>(PageManager, ptTableMostUpdated);
        MostUpdatedFile->CreateFile(SystemSessionID);

        SaveTableHeader(SystemSessionID);
        Records().CreateRecordPageIndex();
        if (FieldManager->CheckFieldDefs()) BlobManager->CreateBlobPageIndex();
        IndexManager->CreateAllIndexes(SystemSessionID);
        SaveMetadata(SystemSessionID);

        db.AddTableEntry(TableID, TableName, locksStart, MostUpdatedFile->StartPageNo,
                         MetadataFile->StartPageNo);
        TableLocksFile.reset();
        MetadataFile.reset();
        MostUpdatedFile.reset();
        PageManager->Commit(SystemSessionID);
    } catch (...) {
        // Nothing of the new table reaches the file.
        closeTable();
        dropSystemChanges();
        throw;
    }
    tables.Release();
}

void TZDBDiskTableData::dropSystemChanges() {
    try {
        PageManager->RemoveSessionPages(SystemSessionID);
        if (disk().TableListFile) disk().TableListFile->LoadList();
    } catch (...) {
    }
}

void TZDBDiskTableData::DeleteTable(TZDBCursor* cursor, bool skip) {
    TZDBTableDataLock lock(*this);
    TZDBTableData::DeleteTable(cursor, skip);
    if (!cursor) throw EZDBException(20176, "Pointer is nil");
    TZDBDiskDatabaseData& db = disk();
    TZDBDatabaseTablesLockGuard tables(db, true);
    {
        FlagScope ddl(InDDL);
        // The cursor's exclusive wish, forced for the scope.
        plat::ValueScope<uint8_t> exclusive(cursor->Exclusive, 1);
        AddCursor(cursor);
        try {
            const int32_t sessionID = cursor->SessionID();
            // The stored indexes go with the table's one commit below, not each in a commit of
            // its own: a deletion that fails (a full disk, no memory for the journal of a large
            // table) leaves the table with its indexes. A temporary index lives in the
            // temporary database only.
            while (GetIndexDefs().GetCount() > 0) {
                const TZDBIndexDef& def = GetIndexDefs().GetIndexDef(0);
                const int32_t objectID = def.ObjectID;
                if (def.IsTemporary())
                    DeleteIndex(objectID, cursor);
                else
                    TZDBTableData::DeleteIndex(objectID, nullptr);
            }
            BlobManager->DropBlobs(SystemSessionID);
            Records().DropRecords(SystemSessionID);
            UnlockTable(sessionID, ltExclusive, false);
            cursor->TableLockHeld = 0;
            TableLocksFile->DeleteLocksFile();
            MetadataFile->DeleteFile(SystemSessionID, -1);
            MostUpdatedFile->DeleteFile(SystemSessionID, -1);
            RemoveCursor(cursor);
            db.DeleteTableEntry(TableName);
            PageManager->Commit(SystemSessionID);
        } catch (...) {
            try {
                RemoveCursor(cursor);
            } catch (...) {
            }
            dropSystemChanges();
            throw;
        }
    }
    tables.Release();
}

void TZDBDiskTableData::EmptyTable(TZDBCursor* cursor) {
    if (!cursor) throw EZDBException(20176, "Pointer is nil");
    TZDBTableDataLock lock(*this);
    diskPages().CheckWritable();
    // The cursor's exclusive wish, forced for the scope.
    plat::ValueScope<uint8_t> exclusive(cursor->Exclusive, 1);
    AddCursor(cursor);
    try {
        const int32_t sessionID = cursor->SessionID();
        activeSession_ = sessionID;
        keyValues_.Clear();
        TZDBTableData::EmptyTable(cursor);
        BlobManager->EmptyBlobs(sessionID);
        Records().EmptyRecords(sessionID);
        SaveTableHeader(sessionID);
        // Inside a transaction the pages wait for its commit or rollback.
        Commit(sessionID, skipCommit(*cursor) || inTransaction(*cursor));
    } catch (...) {
        dropFailedChange(*cursor);
        RemoveCursor(cursor);
        throw;
    }
    RemoveCursor(cursor);
}

void TZDBDiskTableData::RenameTable(const std::string& newName, TZDBCursor* cursor) {
    // The whole rename runs under the database lock, so that no other thread's system-session
    // work is committed with it.
    TZDBTableDataLock lock(*this);
    if (!cursor && !Cursors.empty())
        throw EZDBException::CreateFmt(10150, "Cannot rename table '%s'. Table is open by another dataset",
                                       {TableName});
    TZDBDiskDatabaseData& db = disk();
    TZDBDatabaseTablesLockGuard tables(db, true);
    if (cursor) {
        // The cursor's exclusive wish, forced for the scope.
        plat::ValueScope<uint8_t> exclusive(cursor->Exclusive, 1);
        FlagScope ddl(InDDL);
        // Proves that nobody else has the table open.
        AddCursor(cursor);
        RemoveCursor(cursor);
    }
    db.RenameTableEntry(TableName, newName);
    diskPages().Commit(SystemSessionID);
    TableName = newName;
    tables.Release();
}

void TZDBDiskTableData::RenameField(const std::string& oldName, const std::string& newName) {
    TZDBTableDataLock lock(*this);
    TZDBTableData::RenameField(oldName, newName);
    SaveMetadata(SystemSessionID);
    PageManager->Commit(SystemSessionID);
}

int32_t TZDBDiskTableData::AddIndex(const TZDBIndexDef& indexDef, TZDBCursor* cursor) {
    TZDBTableDataLock lock(*this);
    const int32_t sessionID = cursor ? cursor->SessionID() : SystemSessionID;
    int32_t objectID = -1;
    try {
        objectID = TZDBTableData::AddIndex(indexDef, cursor);
    } catch (...) {
        // The pages of an index built part-way would go to the file with the session's next
        // commit, owned by nothing.
        if (cursor && !skipCommit(*cursor)) dropFailedChange(*cursor);
        throw;
    }
    SaveMetadata(sessionID);
    Commit(sessionID, cursor && skipCommit(*cursor));
    return objectID;
}

void TZDBDiskTableData::DeleteIndex(int32_t indexObjectID, TZDBCursor* cursor) {
    TZDBTableDataLock lock(*this);
    const auto* def = static_cast<const TZDBIndexDef*>(GetIndexDefs().GetDefByObjectID(indexObjectID));
    const bool temporary = def && def->IsTemporary();
    TZDBTableData::DeleteIndex(indexObjectID, cursor);
    if (!cursor) return;
    if (!temporary) SaveMetadata(cursor->SessionID());
    Commit(cursor->SessionID(), skipCommit(*cursor));
}

// --- metadata and table header -------------------------------------------------------------

void TZDBDiskTableData::LoadMetadata(int32_t sessionID) {
    TZDBTableDataLock lock(*this);
    if (!MetadataFile || !FieldManager || !IndexManager || !ConstraintManager || !BlobManager)
        throw EZDBException(20176, "Pointer is nil");
    const uint32_t size = MetadataFile->GetSize(sessionID, true).PlainSize;
    std::vector<uint8_t> bytes(size);
    MetadataFile->ReadFile(sessionID, bytes.data(), true, int32_t(size));
    TZDBMemoryStream stream;
    stream.WriteBuffer(bytes.data(), int64_t(bytes.size()));
    stream.SetPosition(0);
    try {
        FieldManager->LoadMetadata(stream);
        IndexManager->LoadMetadata(stream);
        ConstraintManager->LoadMetadata(stream);
        Records().LoadRecordPageIndexRoot(stream);
        BlobManager->LoadBlobPageIndexRoot(stream);
    } catch (const plat::EReadError&) {
        // Definitions that end before their stream says: a damaged file.
        throw EZDBException::CreateFmt(20163, "Invalid table metadata. Table name: \"%s\"", {TableName});
    }
    // An index name stored twice (older versions let it in) would keep the table from ever
    // opening: the later one is left out, with the constraint that stood on it.
    for (int32_t objectID : IndexManager->DropRepeatedNames())
        ConstraintManager->DeleteConstraintsOfIndex(objectID);
}

void TZDBDiskTableData::SaveMetadata(int32_t sessionID) {
    TZDBTableDataLock lock(*this);
    if (!MetadataFile || !FieldManager || !IndexManager || !ConstraintManager || !BlobManager)
        throw EZDBException(20176, "Pointer is nil");
    TZDBMemoryStream stream;
    FieldManager->SaveMetadata(stream);
    IndexManager->SaveMetadata(stream);
    ConstraintManager->SaveMetadata(stream);
    Records().SaveRecordPageIndexRoot(stream);
    BlobManager->SaveBlobPageIndexRoot(stream);
    MetadataFile->WriteFile(sessionID, stream.Memory(), 0, 0, int32_t(stream.Size()));
}

int32_t TZDBDiskTableData::headerBufferSize() const {
    const int32_t fields = FieldManager ? FieldManager->FieldDefs.GetCount() : 0;
    return (fields * 8 + 8) * 4;
}

void TZDBDiskTableData::ReloadTableHeader(int32_t sessionID) {
    TZDBTableDataLock lock(*this);
    if (!MostUpdatedFile || !FieldManager || !RecordManager) throw EZDBException(20176, "Pointer is nil");
    if (!multiUser()) {
        readTableHeader(sessionID, true);
        return;
    }
    TZDBDiskTablePagesCacheManager& policy = PageManager->PagesCacheManager();
    // A session with changes of its own reads the header through them: that is not the stored
    // one, and the one in memory is not its own.
    const bool pending = PageManager->HasPendingChanges(sessionID);
    // Within a lock period of the session that has looked at the file already, no other process
    // can have changed the table (nor left a commit of it unfinished).
    if (headerAt_ && !pending && policy.IsStampValid(sessionID, TableID)) return;
    // Before the table is read for a read or a change: a commit another process left
    // unfinished is put back first. A marked file is waited for under the database lock: the
    // table lock held here keeps a living writer off this table, not one that was killed in
    // its commit, whose pages stay half written until the holder of that lock puts them back.
    std::optional<uint32_t> counter;
    diskPages().SyncWithFile(true, &counter);
    if (counter && counter == headerAt_ && !pending) {
        // Nothing was committed since the header in memory was the stored one: neither the
        // header nor the pages validated under the table's stamp need another look.
        policy.SetStamp(sessionID, TableID, CachedVersion);
        keyValues_.CheckChangeCounter(sessionID, CachedVersion);
        return;
    }
    // Pages validated under the session's current stamp of the table need no check.
    readTableHeader(sessionID, !policy.IsStampValid(sessionID, TableID));
    // The counter was read before the header: a commit in between shows as a counter that
    // moved on at the next look.
    headerAt_ = pending ? std::nullopt : counter;
}

void TZDBDiskTableData::readTableHeader(int32_t sessionID, bool checkCache) {
    const auto sizes = MostUpdatedFile->GetSize(sessionID, checkCache);
    const uint32_t size = sizes.PlainSize;
    const int32_t capacity = headerBufferSize();
    if (size > uint32_t(capacity)) throw EZDBException(20164, "Invalid table header data");
    std::vector<uint8_t> buffer(size_t(capacity), 0);
    // A header inside the file's first page was checked by the size read just now.
    const bool onePage = int64_t(sizes.StoredSize) + InternalFileHeaderSize <= PageManager->PageDataSize;
    MostUpdatedFile->ReadFile(sessionID, buffer.data(), checkCache && !onePage, int32_t(size));
    int32_t position = 0;
    FieldManager->LoadAutoincValues(buffer.data(), int32_t(size), position);
    Records().LoadMostUpdated(buffer.data(), int32_t(size), position);
    CachedVersion = Records().ModificationCounter;
    if (multiUser()) PageManager->PagesCacheManager().SetStamp(sessionID, TableID, CachedVersion);
    keyValues_.CheckChangeCounter(sessionID, CachedVersion);
}

void TZDBDiskTableData::RefreshTableHeader(int32_t sessionID) {
    TZDBTableDataLock lock(*this);
    if (!diskPages().SoleWriter()) ReloadTableHeader(sessionID);
    // The autoinc values drawn next change the header in memory.
    headerAt_.reset();
}

void TZDBDiskTableData::SaveTableHeader(int32_t sessionID) {
    TZDBTableDataLock lock(*this);
    if (!MostUpdatedFile || !FieldManager || !RecordManager) throw EZDBException(20176, "Pointer is nil");
    headerAt_.reset();
    const int32_t capacity = headerBufferSize();
    // The whole header is measured before anything is written.
    if (FieldManager->GetAutoincValuesSize() + TZDBDiskRecordManager::MostUpdatedSize > capacity)
        throw EZDBException(20164, "Invalid table header data");
    std::vector<uint8_t> buffer(size_t(capacity), 0);
    int32_t position = 0;
    FieldManager->SaveAutoincValues(buffer.data(), capacity, position);
    Records().SaveMostUpdated(buffer.data(), capacity, position);
    MostUpdatedFile->WriteFile(sessionID, buffer.data(), 0, 0, position);
    CachedVersion = Records().ModificationCounter;
}

void TZDBDiskTableData::RepairRecordPageIndex(int32_t sessionID) {
    TZDBTableDataLock lock(*this);
    if (GetRecordSize() >= PageManager->PageDataSize)
        throw EZDBException::CreateFmt(
            10512, "Cannot repair table pages index for larg records table. Table name: \"%s\"", {TableName});
    keyValues_.Clear();
    Records().RebuildRecordPageIndex(sessionID);
}

// --- table locks ---------------------------------------------------------------------------

bool TZDBDiskTableData::LockTable(int32_t sessionID, TZDBLockType lockType, bool ignoreEdit, uint32_t delayMs,
                                  int32_t tries) {
    if (!multiUser()) return true;
    if (!TableLocksFile || !disk().TableLockManager) throw EZDBException(20176, "Pointer is nil");
    if (!disk().TableLockManager->LockTable(sessionID, lockType, ignoreEdit, delayMs, tries, *TableLocksFile))
        return false;
    TZDBDiskTablePagesCacheManager& policy = PageManager->PagesCacheManager();
    if (lockType == ltRead) policy.IncReadLocks(sessionID, TableID);
    if (lockType == ltWrite) policy.IncWriteLocks(sessionID, TableID);
    return true;
}

bool TZDBDiskTableData::UnlockTable(int32_t sessionID, TZDBLockType lockType, bool ignoreMissing) {
    if (!multiUser()) return true;
    if (!TableLocksFile || !disk().TableLockManager) throw EZDBException(20176, "Pointer is nil");
    if (!disk().TableLockManager->UnlockTable(sessionID, lockType, false, ignoreMissing, *TableLocksFile))
        return false;
    TZDBDiskTablePagesCacheManager& policy = PageManager->PagesCacheManager();
    if (lockType == ltRead) policy.DecReadLocks(sessionID, TableID);
    if (lockType == ltWrite) policy.DecWriteLocks(sessionID, TableID);
    return true;
}

bool TZDBDiskTableData::LockRecord(int32_t sessionID, const TZDBRecordID& recordID, uint32_t delayMs,
                                   int32_t tries) {
    if (!multiUser()) return true;
    if (!TableLocksFile || !disk().TableLockManager) throw EZDBException(20176, "Pointer is nil");
    return disk().TableLockManager->LockRecord(sessionID, *TableLocksFile, delayMs, tries, recordID);
}

bool TZDBDiskTableData::UnlockRecord(int32_t sessionID, const TZDBRecordID& recordID) {
    if (!multiUser()) return true;
    if (!TableLocksFile || !disk().TableLockManager) throw EZDBException(20176, "Pointer is nil");
    return disk().TableLockManager->UnlockRecord(sessionID, *TableLocksFile, recordID);
}

// --- record numbers ------------------------------------------------------------------------

int64_t TZDBDiskTableData::GetRecordNoBound() {
    TZDBTableDataLock lock(*this);
    TZDBDiskRecordManager& records = Records();
    int32_t lastPage = -1;
    if (records.RecordPageIndex().RootPageNo < 0 ||
        !records.RecordPageIndex().LastPage(activeSession_, lastPage))
        return 1;
    return (int64_t(lastPage) + 1) * records.GetRecordsPerPage();
}

namespace {
int64_t recordsPerPage(TZDBDiskRecordManager& records) {
    const int64_t perPage = records.GetRecordsPerPage();
    if (perPage <= 0) throw EZDBException(20135, "Nil pointer occured");
    return perPage;
}
} // namespace

int64_t TZDBDiskTableData::RecordIDToRecNo(const TZDBRecordID& recordID) {
    return int64_t(recordID.PageNo) * recordsPerPage(Records()) + recordID.Slot;
}

TZDBRecordID TZDBDiskTableData::RecNoToRecordID(int64_t recNo) {
    const int64_t perPage = recordsPerPage(Records());
    return TZDBRecordID{int32_t(recNo / perPage), uint16_t(recNo % perPage)};
}

int64_t TZDBDiskTableData::GetChangeCounter() {
    return RecordManager ? int64_t(Records().ModificationCounter) : 0;
}

// --- the read bracket ----------------------------------------------------------------------

void TZDBDiskTableData::syncWithFile(int32_t sessionID) {
    if (!multiUser() && !DatabaseData->ReadOnly) return; // the only writer: nobody else changes the file
    const uint64_t changes = diskPages().SyncWithFile(!multiUser());
    if (multiUser() || changes == fileChanges_) return; // multi-user work reloads the header anyway
    fileChanges_ = changes;
    if (IsOpen()) ReloadTableHeader(sessionID);
}

template <class Read, class Locked>
auto TZDBDiskTableData::readBracket(TZDBCursor& cursor, Read&& read, Locked&& locked) {
    TZDBTableDataLock lock(*this);
    const int32_t sessionID = cursor.SessionID();
    activeSession_ = sessionID;
    if (!multiUser()) {
        syncWithFile(sessionID);
        return read();
    }
    if (!LockTable(sessionID, ltRead, true, 40, 2250)) return locked();
    plat::ScopeExit unlock([this, sessionID] { UnlockTable(sessionID, ltRead, false); });
    ReloadTableHeader(sessionID);
    TZDBCurrentTableScope current(PageManager->PagesCacheManager(), sessionID, TableID);
    return read();
}

template <class Read> auto TZDBDiskTableData::readBracket(TZDBCursor& cursor, int lockedCode, Read&& read) {
    return readBracket(cursor, std::forward<Read>(read),
                       [&]() -> decltype(read()) { tableLocked(lockedCode); });
}

void TZDBDiskTableData::refreshTemporaryIndexes(int32_t sessionID) {
    if (multiUser() && IndexManager && IndexManager->RefreshTemporaryIndexes(sessionID) && TempPageManager)
        TempPageManager->Commit(sessionID);
}

TZDBGetResult TZDBDiskTableData::GetRecord(TZDBCursor& cursor, uint8_t getMode) {
    return readBracket(
        cursor,
        [&] {
            refreshTemporaryIndexes(cursor.SessionID());
            const TZDBGetResult result = TZDBTableData::GetRecord(cursor, getMode);
            // Once this read is over another process, or another cursor of this one, may free
            // the pages of the record's values: they are read now, under the read lock.
            if (result == grOK && cursor.BlobsWithRecord && cursor.CurrentRecord && BlobManager)
                BlobManager->PrefetchBlobs(cursor.SessionID(), cursor.CurrentRecord);
            return result;
        },
        [] { return TZDBGetResult(grError); });
}

bool TZDBDiskTableData::Locate(TZDBCursor& cursor, ICursorExpression* expression) {
    return readBracket(cursor, 20214, [&] { return TZDBTableData::Locate(cursor, expression); });
}

bool TZDBDiskTableData::GotoKey(TZDBCursor& cursor, uint8_t comparisonType) {
    return readBracket(cursor, 20215, [&] { return TZDBTableData::GotoKey(cursor, comparisonType); });
}

int TZDBDiskTableData::ReadByKey(TZDBCursor& cursor, const void* key, int32_t keyFieldCount, void* buffer,
                                 TZDBRecordID& id) {
    return readBracket(cursor, 20215, [&] {
        refreshTemporaryIndexes(cursor.SessionID());
        return TZDBTableData::ReadByKey(cursor, key, keyFieldCount, buffer, id);
    });
}

void TZDBDiskTableData::SetRecNo(TZDBCursor& cursor, int64_t recNo) {
    readBracket(cursor, 20216, [&] { TZDBTableData::SetRecNo(cursor, recNo); });
}

int64_t TZDBDiskTableData::GetRecNo(TZDBCursor& cursor) {
    return readBracket(cursor, 20217, [&] { return TZDBTableData::GetRecNo(cursor); });
}

void TZDBDiskTableData::SetPhysicalRecNo(TZDBCursor& cursor, int64_t recNo) {
    readBracket(cursor, 20219, [&] {
        TZDBRecordID id;
        Records().RecNoToRecordID(cursor.SessionID(), id, recNo);
        cursor.Position.RecordID = id;
        cursor.Position.Bof = cursor.Position.Eof = 0;
    });
}

int64_t TZDBDiskTableData::GetPhysicalRecNo(TZDBCursor& cursor) {
    return readBracket(cursor, 20220, [&] {
        return Records().RecordIDToRecNo(cursor.SessionID(), cursor.Position.RecordID);
    });
}

int64_t TZDBDiskTableData::GetRecordCount(TZDBCursor* cursor) {
    TZDBTableDataLock lock(*this);
    if (cursor && !multiUser()) syncWithFile(cursor->SessionID());
    if (!cursor || !multiUser()) return Records().RecordCount;
    return readBracket(*cursor, 20218, [&] { return Records().RecordCount; });
}

int64_t TZDBDiskTableData::GetLastAutoincValue(int32_t fieldNo, int32_t) {
    TZDBTableDataLock lock(*this);
    if (!FieldManager || fieldNo < 0 || size_t(fieldNo) >= FieldManager->AutoincValues.size()) return 0;
    return FieldManager->AutoincValues[size_t(fieldNo)];
}

void TZDBDiskTableData::ReloadAfterRollback(int32_t sessionID) {
    TZDBTableDataLock lock(*this);
    if (Cursors.empty()) closeTable(); // a table kept open for its next cursor opens afresh
    if (!IsOpen()) return TZDBTableData::ReloadAfterRollback(sessionID);
    ReloadTableHeader(sessionID);
    if (TempPageManager) TempPageManager->RemoveSessionPages(sessionID);
    TZDBTableData::ReloadAfterRollback(sessionID);
    if (TempPageManager) TempPageManager->Commit(sessionID);
}

// --- BLOBs ---------------------------------------------------------------------------------

void TZDBDiskTableData::FreeRecordBlobs(void* recordBuffer) {
    TZDBTableDataLock lock(*this);
    FreeBlobs(recordBuffer);
}

void TZDBDiskTableData::FreeBlob(void* recordBuffer, int32_t fieldNo) {
    TZDBTableDataLock lock(*this);
    if (BlobManager && recordBuffer) BlobManager->FreeBlob(recordBuffer, fieldNo, false);
}

void TZDBDiskTableData::ProcessRecordBlobs(void* recordBuffer) {
    TZDBTableDataLock lock(*this);
    if (!BlobManager || !recordBuffer) return;
    for (const int32_t i : FieldManager->BlobFieldNos())
        BlobManager->FreeBlob(recordBuffer, i, true);
}

void TZDBDiskTableData::WriteBlobStream(TZDBCursor& cursor, int32_t fieldNo, plat::TStream& stream) {
    TZDBTableDataLock lock(*this);
    if (!BlobManager || !cursor.CurrentRecord) throw EZDBException(20176, "Pointer is nil");
    const int32_t sessionID = cursor.SessionID();
    if (auto* field = dynamic_cast<TZDBBlobFieldStream*>(&stream)) {
        BlobManager->SetBlobFromStream(sessionID, cursor.CurrentRecord, fieldNo, *field);
        return;
    }
    // A plain stream: its bytes are the value, compressed as the field says.
    auto value = BlobManager->OpenBlobStream(sessionID, cursor.CurrentRecord, fieldNo, false, Flag != 0);
    const int64_t position = stream.GetPosition();
    stream.SetPosition(0);
    std::vector<uint8_t> chunk(65536);
    for (int64_t n; (n = stream.Read(chunk.data(), int64_t(chunk.size()))) > 0;)
        value->WriteBuffer(chunk.data(), n);
    stream.SetPosition(position);
    value->Modified = 1;
    BlobManager->SetBlobFromStream(sessionID, cursor.CurrentRecord, fieldNo, *value);
}

std::unique_ptr<plat::TStream> TZDBDiskTableData::GetBlobStream(TZDBCursor& cursor, int32_t fieldNo,
                                                                uint8_t mode) {
    // In multi-user mode the stored value is read under the table's read lock, so that no
    // other process frees and reuses its pages meanwhile.
    return readBracket(cursor, 20214, [&]() -> std::unique_ptr<plat::TStream> {
        if (!BlobManager) throw EZDBException(20176, "Pointer is nil");
        const bool readValue = mode != bmWrite && cursor.CurrentRecord;
        auto stream = BlobManager->OpenBlobStream(cursor.SessionID(), cursor.CurrentRecord, fieldNo,
                                                  readValue, Flag != 0);
        // The stream holds its own copy: an unmodified cached value is not needed any more,
        // unless it was read with its record (the next read finds the same value).
        if (cursor.CurrentRecord && !BlobManager->IsPrefetched(cursor.CurrentRecord, fieldNo))
            BlobManager->FreeBlob(cursor.CurrentRecord, fieldNo, false);
        return stream;
    });
}

const uint8_t* TZDBDiskTableData::GetBlobData(TZDBCursor& cursor, int32_t fieldNo, TZDBBlobData& data) {
    return readBracket(cursor, 20214, [&]() -> const uint8_t* {
        if (!BlobManager || !cursor.CurrentRecord) throw EZDBException(20176, "Pointer is nil");
        return BlobManager->GetBlobData(cursor.SessionID(), cursor.CurrentRecord, data, fieldNo);
    });
}

void TZDBDiskTableData::SetBlobData(TZDBCursor& cursor, int32_t fieldNo, const void* bytes,
                                    const TZDBBlobData& data) {
    TZDBTableDataLock lock(*this);
    if (!BlobManager || !cursor.CurrentRecord) throw EZDBException(20176, "Pointer is nil");
    BlobManager->SetBlobData(cursor.SessionID(), cursor.CurrentRecord, bytes, data, fieldNo);
}

void TZDBDiskTableData::GetBlobData(TZDBCursor& cursor, int32_t fieldNo, TZDBVariant& value) {
    TZDBTableDataLock lock(*this);
    TZDBBlobData data;
    const uint8_t* bytes = GetBlobData(cursor, fieldNo, data);
    TZDBStoredBlob blob;
    if (bytes && data.StoredSize > 0) {
        blob.BlockCount = data.BlockCount;
        blob.UncompressedSize = data.UncompressedSize;
        blob.Data.assign(bytes, bytes + data.StoredSize);
    }
    // The value is a copy: the cached item is not kept for it.
    FreeBlobData(cursor, fieldNo);
    PutBlobValue(value, blob);
}

void TZDBDiskTableData::SetBlobData(TZDBCursor& cursor, int32_t fieldNo, const TZDBVariant& value) {
    TZDBStoredBlob blob;
    TakeBlobValue(value, blob);
    TZDBBlobData data;
    data.BlockCount = blob.BlockCount;
    data.UncompressedSize = blob.UncompressedSize;
    data.StoredSize = int64_t(blob.Data.size());
    SetBlobData(cursor, fieldNo, blob.Data.empty() ? nullptr : blob.Data.data(), data);
}

void TZDBDiskTableData::FreeBlobData(TZDBCursor& cursor, int32_t fieldNo) {
    TZDBTableDataLock lock(*this);
    if (BlobManager && cursor.CurrentRecord) BlobManager->FreeBlob(cursor.CurrentRecord, fieldNo, false);
}

// --- record changes ------------------------------------------------------------------------

void TZDBDiskTableData::prepareChange(int32_t sessionID, bool reloadHeader) {
    activeSession_ = sessionID;
    // A read-only connection refuses before anything is touched.
    diskPages().CheckWritable();
    if (!multiUser()) return;
    if (reloadHeader) ReloadTableHeader(sessionID);
    // The change works on the header in memory.
    headerAt_.reset();
    if (IndexManager->RefreshTemporaryIndexes(sessionID) && TempPageManager)
        TempPageManager->Commit(sessionID);
}

void TZDBDiskTableData::finishChange(TZDBCursor& cursor) {
    SaveTableHeader(cursor.SessionID());
    if (inTransaction(cursor)) return;
    const bool skip = skipCommit(cursor);
    const uint64_t commits = diskPages().CommitCount();
    Commit(cursor.SessionID(), skip);
    if (skip || !multiUser()) return;
    // Only this session changed the table while it held it: the pages it trusted stay trusted.
    PageManager->PagesCacheManager().CommittedOwnChanges(cursor.SessionID(), TableID, CachedVersion);
    // The commit stored the header held in memory, as the file's own at the counter it wrote.
    if (diskPages().CommitCount() == commits + 1 && !PageManager->HasPendingChanges(cursor.SessionID()))
        headerAt_ = diskPages().LastCommitCounter();
}

void TZDBDiskTableData::dropFailedChange(TZDBCursor& cursor) {
    if (inTransaction(cursor)) return; // the caller's rollback decides
    const int32_t sessionID = cursor.SessionID();
    try {
        PageManager->RemoveSessionPages(sessionID);
        ReloadAfterRollback(sessionID);
    } catch (...) {
    }
}

void TZDBDiskTableData::updateBitmap(TZDBCursor& cursor, const TZDBRecordID& id, const void* record) {
    TZDBRecordBitmap* bitmap = cursor.RecordBitmap.get();
    if (!bitmap) return;
    // Bits by index position move with every change: such a bitmap is built again.
    if (bitmap->OrderedByIndex) {
        bitmap->Clear();
        return;
    }
    if (RecordMatches(cursor, record))
        bitmap->IncludeRecord(RecordIDToRecNo(id));
    else
        bitmap->ExcludeRecord(RecordIDToRecNo(id));
}

bool TZDBDiskTableData::readStored(int32_t sessionID, const TZDBRecordID& id, std::vector<uint8_t>& record) {
    record.assign(size_t(std::max(CheckFieldsSpecified(), 1)), 0);
    TZDBNavigationRequest request;
    request.GetMode = gmCurrent;
    request.RecordID = id;
    request.RecordBuffer = record.data();
    RecordManager->GetRecord(sessionID, request);
    return request.Result == grOK;
}

bool TZDBDiskTableData::InsertRecord(TZDBCursor& cursor) {
    TZDBTableDataLock lock(*this);
    if (!RecordManager) throw EZDBException(20135, "Nil pointer occured");
    if (!cursor.CurrentRecord) throw EZDBException(20136, "Nil pointer occured");
    const int32_t sessionID = cursor.SessionID();
    // While the session changes the table under its write lock, the pages it validated under
    // the table's stamp need no check.
    std::optional<TZDBCurrentTableScope> current;
    if (multiUser()) current.emplace(PageManager->PagesCacheManager(), sessionID, TableID);
    try {
        // The cursor reloaded the header before it drew the record's autoinc values: a reload
        // here would hand the same values out again.
        prepareChange(sessionID, false);
        BlobManager->FlushBlobs(sessionID, cursor.CurrentRecord);
        TZDBRecordID id;
        if (!RecordManager->InsertRecord(sessionID, cursor.CurrentRecord, id)) {
            dropFailedChange(cursor);
            return false;
        }
        keyValues_.NoteChange(sessionID, id, cursor.CurrentRecord);
        cursor.Position.RecordID = id;
        cursor.CurrentRecordID = id;
        updateBitmap(cursor, id, cursor.CurrentRecord);
        IndexManager->InsertIntoAllIndexes(sessionID, cursor.CurrentRecord, id);
        cursor.Position.Bof = cursor.Position.Eof = 0;
        finishChange(cursor);
    } catch (...) {
        dropFailedChange(cursor);
        throw;
    }
    return true;
}

bool TZDBDiskTableData::UpdateRecord(TZDBCursor& cursor) {
    TZDBTableDataLock lock(*this);
    if (!RecordManager) throw EZDBException(20138, "Nil pointer occured");
    if (!cursor.CurrentRecord) throw EZDBException(20139, "Nil pointer occured");
    const int32_t sessionID = cursor.SessionID();
    const TZDBRecordID id = cursor.CurrentRecordID;
    // While the session changes the table under its write lock, the pages it validated under
    // the table's stamp need no check.
    std::optional<TZDBCurrentTableScope> current;
    if (multiUser()) current.emplace(PageManager->PagesCacheManager(), sessionID, TableID);
    try {
        prepareChange(sessionID, true);
        std::vector<uint8_t> old;
        if (!readStored(sessionID, id, old)) return false;
        BlobManager->FlushBlobs(sessionID, cursor.CurrentRecord);
        if (!RecordManager->UpdateRecord(sessionID, cursor.CurrentRecord, id)) {
            dropFailedChange(cursor);
            return false;
        }
        keyValues_.NoteChange(sessionID, id, cursor.CurrentRecord);
        IndexManager->UpdateAllIndexes(sessionID, old.data(), cursor.CurrentRecord, id, false);
        updateBitmap(cursor, id, cursor.CurrentRecord);
        finishChange(cursor);
    } catch (...) {
        dropFailedChange(cursor);
        throw;
    }
    return true;
}

bool TZDBDiskTableData::DeleteRecord(TZDBCursor& cursor) {
    TZDBTableDataLock lock(*this);
    if (!RecordManager) throw EZDBException(20137, "Nil pointer occured");
    const int32_t sessionID = cursor.SessionID();
    const TZDBRecordID id = cursor.CurrentRecordID;
    // While the session changes the table under its write lock, the pages it validated under
    // the table's stamp need no check.
    std::optional<TZDBCurrentTableScope> current;
    if (multiUser()) current.emplace(PageManager->PagesCacheManager(), sessionID, TableID);
    try {
        prepareChange(sessionID, true);

        // Where the cursor goes afterwards: between its neighbours when it has both, else on
        // the one it has.
        bool bothMoved = false;
        TZDBRecordID noted;
        {
            void* keptBuffer = cursor.CurrentRecord;
            const TZDBRecordID keptID = cursor.CurrentRecordID;
            const TZDBCursorPosition saved = cursor.SavePosition();
            std::vector<uint8_t> scratch(size_t(std::max(cursor.RecordSize, CheckFieldsSpecified())), 0);
            cursor.CurrentRecord = scratch.data();
            plat::ScopeExit restore([&] {
                cursor.RestorePosition(saved);
                cursor.CurrentRecord = keptBuffer;
                cursor.CurrentRecordID = keptID;
                FreeBlobs(scratch.data());
            });
            // A record with one neighbour hands the cursor to it: the one before when the
            // deleted record was the last, the one after when it was the first.
            const bool hasNext = GetRecord(cursor, gmNext) == grOK;
            const TZDBRecordID nextID = cursor.Position.RecordID;
            cursor.RestorePosition(saved);
            const bool hasPrior = GetRecord(cursor, gmPrior) == grOK;
            bothMoved = hasNext && hasPrior;
            noted = hasPrior || !hasNext ? cursor.Position.RecordID : nextID;
        }

        // The stored record names the BLOB values and index keys to remove.
        std::vector<uint8_t> stored;
        if (!readStored(sessionID, id, stored)) return false;
        if (cursor.CurrentRecord) FreeBlobs(cursor.CurrentRecord);
        BlobManager->FreeStoredBlobs(sessionID, stored.data());
        IndexManager->DeleteFromAllIndexes(sessionID, stored.data(), id);
        const uint32_t counter = Records().ModificationCounter;
        if (!RecordManager->DeleteRecord(sessionID, id)) {
            dropFailedChange(cursor);
            return false;
        }
        keyValues_.NoteChange(sessionID, id, nullptr);
        finishChange(cursor);
        if (TZDBRecordBitmap* bitmap = cursor.RecordBitmap.get()) {
            if (bitmap->OrderedByIndex) {
                bitmap->Clear();
            } else {
                bitmap->ExcludeRecord(RecordIDToRecNo(id));
                // Nothing else changed since the bitmap was current: it still is, unless the
                // cursor's own record set is built from it (a distinct set may now show
                // another record of the deleted one's key).
                if (bitmap->TableState == int64_t(counter) && !cursor.NeedsRecordBitmap())
                    bitmap->MarkCurrent();
            }
        }
        if (bothMoved) {
            cursor.Position.Bof = 1;
            cursor.Position.Eof = 0;
        } else {
            cursor.Position.Bof = cursor.Position.Eof = 0;
            cursor.Position.RecordID = noted;
            cursor.CurrentRecordID = noted;
        }
    } catch (...) {
        dropFailedChange(cursor);
        throw;
    }
    return true;
}

} // namespace zdb
