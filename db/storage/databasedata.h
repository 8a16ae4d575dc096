#pragma once
// One open database as the storage engines see it: a database file, the temporary database
// "TEMP" or the in-memory database "MEMORY". It lists the connected sessions and owns the open
// table data objects; its re-entrant lock (the database lock) serialises every structural
// change to the database within the process, and the page manager runs under it.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "db/base/checks.h"
#include "db/storage/basesession.h"
#include "db/storage/metadata.h"

namespace zdb {

class TZDBCursor;
class TZDBPageManager;
class TZDBTableData;

class TZDBDatabaseData {
public:
    TZDBDatabaseData() = default;
    // Frees the table data objects, always the first listed.
    virtual ~TZDBDatabaseData();
    TZDBDatabaseData(const TZDBDatabaseData&) = delete;
    TZDBDatabaseData& operator=(const TZDBDatabaseData&) = delete;

    // The database lock: re-entrant for the thread that holds it, which checked builds know.
    void Lock() { lock_.lock(); }
    void Unlock() { lock_.unlock(); }
    TZDBOwnedMutex& GetLock() { return lock_; }

    // Under the lock: appends the session and sets its SessionID to 0.
    virtual void ConnectSession(TZDBBaseSession* session);
    // Under the lock: the session leaves the list.
    virtual void DisconnectSession(TZDBBaseSession* session);
    // True when no session is connected: the owner (the engine's list of open databases)
    // may then free this object. The count is read under the lock.
    virtual bool FreeIfUnused();
    // Under the lock: appends the name of every open table, in list order.
    virtual void GetTablesList(TZDBStringList& list);
    virtual void CreateDatabase() {}
    // The engine's new table data for the cursor's table, added to the list.
    virtual TZDBTableData* CreateTableData(TZDBCursor& cursor) = 0;
    // Under the lock: the open table data of the cursor's table (names compared ignoring
    // ASCII letter case); nullptr when none.
    virtual TZDBTableData* FindTableData(const TZDBCursor& cursor);
    // Under the lock across both: FindTableData, else CreateTableData.
    virtual TZDBTableData* GetTableData(TZDBCursor& cursor);
    // A new database-wide object ID.
    virtual int32_t GetNextObjectID() = 0;
    // Under the lock: the page manager commits the session's pages (flushAfterCommit is the
    // disk engine's).
    virtual void Commit(int32_t sessionID, bool flushAfterCommit);
    // Under the lock: the page manager drops the session's pages, then every open table
    // reloads after the rollback (also without a page manager).
    virtual void Rollback(int32_t sessionID);
    virtual void FlushBuffers() {}

    // Under the lock: whether GetTablesList names the table (ignoring letter case).
    virtual bool TableExists(const std::string& tableName);
    int32_t SessionCount();
    int32_t TableDataCount();
    TZDBTableData* GetTableDataAt(int32_t i);
    // Takes ownership of a new table data object (for CreateTableData).
    TZDBTableData* AddTableData(std::unique_ptr<TZDBTableData> tableData);
    // Frees a listed table data object (no-op when not listed).
    void FreeTableData(TZDBTableData* tableData);

    std::vector<TZDBBaseSession*> SessionList; // not owned
    std::string DatabaseFileName;              // empty for the built-in databases
    TZDBPageManager* PageManager = nullptr;    // set by a derived class that opens storage
    uint8_t ReadOnly = 0;
    uint8_t MultiUser = 0;

protected:
    std::vector<std::unique_ptr<TZDBTableData>> TableDataList;

private:
    TZDBOwnedMutex lock_;
};

// Holds a database's lock for a scope.
class TZDBDatabaseLock {
public:
    explicit TZDBDatabaseLock(TZDBDatabaseData& data) : data_(data) { data_.Lock(); }
    ~TZDBDatabaseLock() { data_.Unlock(); }
    TZDBDatabaseLock(const TZDBDatabaseLock&) = delete;
    TZDBDatabaseLock& operator=(const TZDBDatabaseLock&) = delete;

private:
    TZDBDatabaseData& data_;
};

} // namespace zdb
