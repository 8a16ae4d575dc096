/*
 * Implements the disk database data, the object behind one database file, with every public method
 * working under the database lock. CreateDatabase builds a new file with its system directory,
 * sessions file and table list, commits it and closes it again. On failure it deletes the file and
 * its journal. The first ConnectSession opens the file through openFile, which publishes the page
 * manager and system files only once all of them opened. The last DisconnectSession closes it
 * through closeFile. Table-list changes run reload, change and save under the counted
 * database-tables lock. Reads reuse a cached list only while this process is the file's sole
 * writer and the change counter is unchanged.
 */
#include "db/storage/diskdatabase.h"

#include <algorithm>

#include "db/base/errors.h"
#include "db/base/random.h"
#include "db/storage/freespace.h"
#include "db/storage/cursor.h"
#include "db/storage/disktabledata.h"
#include "db/storage/journal.h"
#include "platform/kernel/files.h"
#include "platform/kernel/strings.h"

namespace zdb {

// Table data goes first and the file closes last. A close error is swallowed because a destructor
// must not throw.
TZDBDiskDatabaseData::~TZDBDiskDatabaseData() {
    // Under the database lock, as everything its pages and tables do.
    TZDBDatabaseLock lock(*this);
    // Table data may still give pages back: it goes before the file.
    while (!TableDataList.empty()) {
        std::unique_ptr<TZDBTableData> first = std::move(TableDataList.front());
        // The entry leaves TableDataList before it is destroyed, so the list never holds a table
        // whose destructor is running.
        TableDataList.erase(TableDataList.begin());
        first.reset();
    }
    try {
        closeFile();
    } catch (...) {
    }
}

std::unique_ptr<TZDBDiskPageManager> TZDBDiskDatabaseData::newPageManager() {
    auto manager = std::make_unique<TZDBDiskPageManager>();
    // The hook runs after Guard is set, so a test configuration sees and may change everything set
    // here.
    manager->Guard = &GetLock();
    if (ConfigurePageManager) ConfigurePageManager(*manager);
    return manager;
}

// --- create, open, close -----------------------------------------------------------------

void TZDBDiskDatabaseData::CreateDatabase() {
    TZDBDatabaseLock lock(*this);
    // Creating over an open object is refused, since its page manager holds the file.
    if (IsOpen())
        throw EZDBException::CreateFmt(10462, "Error - database file %s is in use.", {DatabaseFileName});
    auto manager = newPageManager();
    manager->CreateDatabaseFile(DatabaseFileName, Password, PagesPerExtent, PageSize);
    try {
        TZDBSystemDirectory directory(manager.get());
        TZDBActiveSessionsFile sessions(manager.get());
        TZDBTableListFile tables(manager.get());
        directory.CreateDirectory();
        directory.AddEntry(TZDBSystemDirectory::SessionsFileID, sessions.CreateSessionsFile(MaxConnections));
        directory.AddEntry(TZDBSystemDirectory::TableListID, tables.CreateListFile());
        directory.SaveDirectory();
        // The directory, sessions file and table list become the file's first commit, flushed
        // because the second argument is true.
        manager->Commit(SystemSessionID, true);
    } catch (...) {
        // As when the file itself could not be made: half a database goes again, with the
        // journal its first commit may have begun.
        try {
            manager->CloseDatabaseFile();
        } catch (...) {
        }
        plat::DeleteFile(DatabaseFileName);
        plat::DeleteFile(TZDBJournal::PathFor(DatabaseFileName));
        throw;
    }
    // Success also closes: PageManagerObject is never set here, so IsOpen stays false.
    manager->CloseDatabaseFile();
}

void TZDBDiskDatabaseData::openFile(bool multiUser, bool exclusive) {
    auto manager = newPageManager();
    // These three are read back after the open, so OpenDatabaseFile reports through them what it
    // granted and found. The caller's ReadOnly wish is kept in wantedReadOnly_ so closeFile can
    // restore it.
    bool mu = multiUser, needRepair = false, readOnly = ReadOnly != 0;
    wantedReadOnly_ = ReadOnly;
    manager->OpenDatabaseFile(DatabaseFileName, Password, mu, exclusive, needRepair, readOnly);
    manager->MultiUser = mu;
    try {
        auto directory = std::make_unique<TZDBSystemDirectory>(manager.get());
        directory->OpenDirectory();
        const int32_t sessionsStart = directory->FindEntry(TZDBSystemDirectory::SessionsFileID);
        const int32_t listStart = directory->FindEntry(TZDBSystemDirectory::TableListID);
        // A negative FindEntry means the entry is missing. A file without both system files is
        // rejected as not a database.
        if (sessionsStart < 0 || listStart < 0) throw EZDBException(20237, "Invalid database format");
        auto sessions = std::make_unique<TZDBActiveSessionsFile>(manager.get());
        sessions->OpenSessionsFile(sessionsStart);
        auto tables = std::make_unique<TZDBTableListFile>(manager.get());
        tables->OpenListFile(listStart);
        tables->LoadList();

        // This object's fields change only after every system file opened. A failure above leaves
        // it as closed as before.
        MultiUser = mu;
        ReadOnly = readOnly;
        NeedRepair = needRepair;
        Password = manager->GetPassword();
        PageSize = manager->PageSize;
        PagesPerExtent = manager->GetHeader().PagesPerExtent;
        MaxConnections = sessions->SessionCount;
        // The lock manager is sized by the slot count the sessions file holds, not by the
        // MaxConnections setting.
        TableLockManager = std::make_unique<TZDBDatabaseTableLockManager>(MaxConnections, manager.get());
        SystemDirectory = std::move(directory);
        SessionsFile = std::move(sessions);
        TableListFile = std::move(tables);
    } catch (...) {
        try {
            manager->CloseDatabaseFile();
        } catch (...) {
        }
        throw;
    }
    // The manager is published last, so IsOpen turns true only after the whole open succeeded.
    PageManager = manager.get();
    PageManagerObject = std::move(manager);
    // A new open tries the single-user all-sessions lock again and reads the table list again.
    allSessionsTried_ = false;
    listLoaded_ = false;
}

void TZDBDiskDatabaseData::closeFile() {
    // Closing a closed object does nothing.
    if (!PageManagerObject) return;
    // Tables kept open for their next cursor close with the file.
    for (const auto& table : TableDataList)
        if (auto* disk = dynamic_cast<TZDBDiskTableData*>(table.get())) disk->CloseIfUnused();
    if (AllSessionsLocked && SessionsFile) {
        AllSessionsLocked = false;
        try {
            SessionsFile->UnlockAllSessions();
        } catch (...) {
        }
    }
    SystemDirectory.reset();
    TableListFile.reset();
    SessionsFile.reset();
    TableLockManager.reset();
    PageManager = nullptr;
    // The manager leaves PageManagerObject before its close runs, so IsOpen is false even when
    // CloseDatabaseFile throws.
    std::unique_ptr<TZDBDiskPageManager> manager = std::move(PageManagerObject);
    // Any count of database-tables locks ends with the file.
    tablesLockCount_ = 0;
    // A single-user connect may have forced ReadOnly to 1, and the caller's own setting comes back
    // here.
    ReadOnly = wantedReadOnly_;
    manager->CloseDatabaseFile();
}

// --- sessions ----------------------------------------------------------------------------

void TZDBDiskDatabaseData::ConnectSession(TZDBBaseSession* session) {
    TZDBDatabaseLock lock(*this);
    const bool wantsMultiUser = session->MultiUser != 0;
    if (!IsOpen()) {
        // The first session's MultiUser is overwritten with the mode the open granted.
        openFile(wantsMultiUser, session->Exclusive != 0);
        session->MultiUser = MultiUser;
    } else if (wantsMultiUser != (MultiUser != 0)) {
        throw EZDBException(20235,
                            "Cannot open database in multi-user and signle-user mode at the same time");
    }
    try {
        if (MultiUser) {
            session->SessionID = SessionsFile->ConnectSession();
        } else {
            session->SessionID = SingleUserSessionID;
            // Only the first single-user session of an open tries to lock all slots, and later
            // ones share its outcome. A read-only open never tries.
            if (!allSessionsTried_) {
                allSessionsTried_ = true;
                AllSessionsLocked = !ReadOnly && SessionsFile->LockAllSessions();
                // Another process uses the database: this one only reads. Otherwise nobody
                // else can change the file any more.
                if (!AllSessionsLocked) {
                    ReadOnly = 1;
                    PageManagerObject->SetReadOnly(true);
                } else {
                    PageManagerObject->SetSoleWriter(true);
                }
            }
        }
    } catch (...) {
        // A first session that fails to connect closes the file it opened, so no file stays open
        // without a session.
        if (SessionList.empty()) closeFile();
        throw;
    }
    SessionList.push_back(session);
}

void TZDBDiskDatabaseData::DisconnectSession(TZDBBaseSession* session) {
    TZDBDatabaseLock lock(*this);
    auto it = std::find(SessionList.begin(), SessionList.end(), session);
    // A session this object does not list is ignored.
    if (it == SessionList.end()) return;
    const bool last = SessionList.size() == 1;
    const int32_t sessionID = session->SessionID;
    // Every step below still runs after a failure. The first error is rethrown only after the
    // session is removed and the file possibly closed.
    std::exception_ptr failure;
    // In single-user mode every session has SingleUserSessionID, so pending changes are dropped
    // only when the last of them leaves. Dropping them earlier would discard the other sessions'
    // work.
    if (IsOpen() && (MultiUser || last)) {
        // Nothing of a transaction stays behind on a slot that another session may take next.
        try {
            if (session->InTransaction) session->Rollback();
            if (PageManagerObject->HasPendingChanges(sessionID)) Rollback(sessionID);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (IsOpen() && MultiUser) {
        try {
            TableLockManager->ReleaseAllLocks(sessionID);
            SessionsFile->DisconnectSession(sessionID);
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    } else if (IsOpen() && last && AllSessionsLocked) {
        AllSessionsLocked = false;
        PageManagerObject->SetSoleWriter(false);
        try {
            SessionsFile->UnlockAllSessions();
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    SessionList.erase(std::find(SessionList.begin(), SessionList.end(), session));
    if (SessionList.empty()) closeFile();
    if (failure) std::rethrow_exception(failure);
}

// --- table list ----------------------------------------------------------------------------

TZDBTableListFile& TZDBDiskDatabaseData::tableList(int code) {
    if (!TableListFile) throw EZDBException(code, "Pointer is nil");
    return *TableListFile;
}

void TZDBDiskDatabaseData::syncReader() {
    // Only a read-only single-user connection needs this. Another process may write there, so the
    // page manager is brought up to date before the list is read.
    if (ReadOnly && !MultiUser && PageManagerObject) PageManagerObject->SyncWithFile(true);
}

void TZDBDiskDatabaseData::GetTablesList(TZDBStringList& list) {
    TZDBDatabaseLock lock(*this);
    // A closed database lists nothing rather than raising.
    if (!TableListFile) return;
    for (const TZDBTableListEntry& entry : loadedTableList(20129).Entries)
        list.push_back(entry.TableName);
}

bool TZDBDiskDatabaseData::TableExists(const std::string& tableName) {
    TZDBDatabaseLock lock(*this);
    if (!TableListFile) return false;
    const auto& entries = loadedTableList(20129).Entries;
    return std::any_of(entries.begin(), entries.end(),
                       [&](const TZDBTableListEntry& e) { return plat::SameText(e.TableName, tableName); });
}

void TZDBDiskDatabaseData::changeTableList(int nilCode,
                                           const std::function<void(TZDBTableListFile&)>& change) {
    TZDBDatabaseLock lock(*this);
    TZDBTableListFile& tables = tableList(nilCode);
    // The cache is dropped first, so after any failure the next read loads the list again.
    listLoaded_ = false;
    // This is read before the guard takes the lock, because the guard raises the count. When the
    // caller already holds the lock (count 1), outermost is false and the commit is left to the
    // caller.
    const bool outermost = tablesLockCount_ == 0;
    TZDBDatabaseTablesLockGuard tablesLock(*this);
    // What other processes committed counts: the change applies to the list as it is now.
    tables.LoadList();
    try {
        change(tables);
        tables.SaveList();
        // A nested change stays pending in the system session until the caller's outer commit.
        if (outermost) PageManagerObject->Commit(SystemSessionID);
    } catch (...) {
        // A change that did not reach the file leaves nothing pending in the system session.
        try {
            // Only the outermost change drops the system session's pending pages, since a nested
            // one would also drop the caller's earlier changes. The reload makes the list in
            // memory match the file, and cleanup errors are swallowed so the original error is
            // rethrown.
            if (outermost) PageManagerObject->RemoveSessionPages(SystemSessionID);
            tables.LoadList();
        } catch (...) {
        }
        throw;
    }
}

void TZDBDiskDatabaseData::AddTableEntry(int32_t tableID, const std::string& tableName,
                                         int32_t locksStartPage, int32_t mostUpdatedStartPage,
                                         int32_t metadataStartPage) {
    changeTableList(20129, [&](TZDBTableListFile& tables) {
        tables.AddTable(tableID, tableName, locksStartPage, mostUpdatedStartPage, metadataStartPage);
    });
}

void TZDBDiskDatabaseData::DeleteTableEntry(const std::string& tableName) {
    changeTableList(20130, [&](TZDBTableListFile& tables) { tables.DeleteTable(tableName); });
}

void TZDBDiskDatabaseData::RenameTableEntry(const std::string& oldName, const std::string& newName) {
    changeTableList(20131, [&](TZDBTableListFile& tables) { tables.RenameTable(oldName, newName); });
}

TZDBTableListEntry TZDBDiskDatabaseData::FindTableEntry(const std::string& tableName) {
    TZDBDatabaseLock lock(*this);
    return loadedTableList(20129).FindTable(tableName);
}

// The list is reused only when settled both now and at the last load, with the same counter.
// Loaded at counter 7 as sole writer, it is reused while the counter reads 7 and read again at any
// other value. Without sole-writer state, listLoaded_ stays false, so every call reloads.
TZDBTableListFile& TZDBDiskDatabaseData::loadedTableList(int code) {
    TZDBTableListFile& tables = tableList(code);
    syncReader();
    // Nobody else changes the file of its only writer: the list read at the last change
    // counter, with nothing of the system session pending then or now, is still the file's.
    TZDBDiskPageManager& manager = *PageManagerObject;
    const bool settled = manager.SoleWriter() && !manager.HasPendingChanges(SystemSessionID);
    const uint32_t counter = manager.GetHeader().ChangeCounter;
    if (settled && listLoaded_ && counter == listLoadedAt_) return tables;
    // This is cleared before LoadList, so a load that throws leaves the cache invalid.
    listLoaded_ = false;
    tables.LoadList();
    listLoaded_ = settled;
    listLoadedAt_ = counter;
    return tables;
}

void TZDBDiskDatabaseData::LockDatabaseTables() {
    TZDBDatabaseLock lock(*this);
    // Nested calls only count, and just the first takes the lock in the file.
    if (tablesLockCount_ > 0) {
        ++tablesLockCount_;
        return;
    }
    if (!PageManagerObject ||
        !TryRepeatedly(*PageManagerObject, [&] { return PageManagerObject->LockDatabaseTables(); }))
        throw EZDBException(20210, "Database tables are locked");
    tablesLockCount_ = 1;
}

void TZDBDiskDatabaseData::UnlockDatabaseTables() {
    TZDBDatabaseLock lock(*this);
    if (tablesLockCount_ <= 0 || !PageManagerObject)
        throw EZDBException(20211, "Cannot unlock database tables");
    // Only the last unlock releases the file lock. The count is already 0 when that release fails
    // and raises.
    if (--tablesLockCount_ > 0) return;
    if (!PageManagerObject->UnlockDatabaseTables())
        throw EZDBException(20211, "Cannot unlock database tables");
}

// --- the rest ------------------------------------------------------------------------------

TZDBTableData* TZDBDiskDatabaseData::CreateTableData(TZDBCursor& cursor) {
    TZDBDatabaseLock lock(*this);
    // Either way the new table data is registered with AddTableData before it is returned.
    if (!TableDataFactory) return AddTableData(std::make_unique<TZDBDiskTableData>(this, cursor.TableName));
    return AddTableData(TableDataFactory(*this, cursor));
}

int32_t TZDBDiskDatabaseData::GetNextObjectID() {
    TZDBDatabaseLock lock(*this);
    if (!PageManagerObject) throw EZDBException(20129, "Pointer is nil");
    return int32_t(PageManagerObject->GetNextObjectID());
}

void TZDBDiskDatabaseData::Commit(int32_t sessionID, bool flushAfterCommit) {
    TZDBDatabaseLock lock(*this);
    if (!PageManagerObject) return;
    // Single-user sessions use no table locks.
    if (!MultiUser) {
        PageManagerObject->Commit(sessionID, flushAfterCommit);
        return;
    }
    // When the modified tables cannot be locked, nothing is committed. Transaction locks are
    // released only after a commit that did not throw.
    if (!TableLockManager->LockModifiedTables(sessionID))
        throw EZDBException(20233, "Cannot commit changes. Locks of modified tables failed");
    PageManagerObject->Commit(sessionID, flushAfterCommit);
    TableLockManager->ReleaseTransactionLocks(sessionID);
}

void TZDBDiskDatabaseData::Rollback(int32_t sessionID) {
    TZDBDatabaseLock lock(*this);
    // The transaction locks go before the base rollback.
    if (MultiUser && TableLockManager) TableLockManager->ReleaseTransactionLocks(sessionID);
    TZDBDatabaseData::Rollback(sessionID);
}

void TZDBDiskDatabaseData::FlushBuffers() {
    TZDBDatabaseLock lock(*this);
    if (PageManagerObject) PageManagerObject->DatabaseFile().FlushFileBuffers();
}

void TZDBDiskDatabaseData::TruncateFile() {
    TZDBDatabaseLock lock(*this);
    if (PageManagerObject) PageManagerObject->TruncateFile();
}

bool TZDBDiskDatabaseData::GetSkipPageCheck() {
    TZDBDatabaseLock lock(*this);
    return PageManagerObject && PageManagerObject->FreeSpaceManager().GetSkipPageCheck();
}

void TZDBDiskDatabaseData::SetSkipPageCheck(bool skip) {
    TZDBDatabaseLock lock(*this);
    if (PageManagerObject) PageManagerObject->FreeSpaceManager().SetSkipPageCheck(skip);
}

int32_t TZDBDiskDatabaseData::RandomRange(int32_t from, int32_t to) {
    auto random = [&](uint32_t n) {
        return PageManagerObject && PageManagerObject->Random ? PageManagerObject->Random(n) : RandomBelow(n);
    };
    // The difference is taken in 64 bits. For from = -2147483648 and to = 2147483647 it is
    // 4294967295, which still fits uint32 without overflow. The page manager's Random hook is used
    // when set, otherwise RandomBelow.
    if (from <= to) return from + int32_t(random(uint32_t(int64_t(to) - from)));
    return to + int32_t(random(uint32_t(int64_t(from) - to)));
}

} // namespace zdb
