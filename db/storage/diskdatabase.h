#pragma once
// The database data of one database file: creates the file with its system files, opens it
// when the first session connects and closes it when the last one leaves, hands out session
// slots and object IDs, keeps the table list and runs commits and rollbacks through the page
// manager and the table lock manager.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "db/base/cipher.h"
#include "db/storage/databasedata.h"
#include "db/storage/diskpagemanager.h"
#include "db/storage/internalfile.h"
#include "db/storage/systemfiles.h"
#include "db/storage/tablelocks.h"

namespace zdb {

class TZDBDiskDatabaseData : public TZDBDatabaseData {
public:
    static constexpr int32_t DefaultPageSize = 4096, DefaultPagesPerExtent = 8, DefaultMaxConnections = 500;

    TZDBDiskDatabaseData() = default;
    ~TZDBDiskDatabaseData() override;

    // Settings for a new file; after opening, the file's own.
    TZDBPassword Password;
    int32_t MaxConnections = DefaultMaxConnections;
    int32_t PageSize = DefaultPageSize;
    int32_t PagesPerExtent = DefaultPagesPerExtent;
    bool AllSessionsLocked = false;
    bool NeedRepair = false;
    // What repairing opens of tables could not keep (a page that cannot be read, a header
    // rebuilt), one line each, for the repair's log; the repair empties it.
    std::string RepairLog;
    // Set with a note that says records were lost (not only rebuilt).
    bool RepairLostRecords = false;
    void NoteRepair(const std::string& line, bool recordsLost = false) {
        RepairLog += line + "\r\n";
        RepairLostRecords = RepairLostRecords || recordsLost;
    }

    // Set on the page manager made at create and open (tests make lock retries quick).
    std::function<void(TZDBDiskPageManager&)> ConfigurePageManager;
    // Makes the table data for a cursor's table; without a factory the disk table data.
    std::function<std::unique_ptr<TZDBTableData>(TZDBDiskDatabaseData&, TZDBCursor&)> TableDataFactory;

    // --- database data operations ---
    // Opens the file for the first session (with the session's MultiUser and Exclusive
    // wishes; the session's MultiUser then tells what was granted, NeedRepair here whether the
    // file needs repair). Multi-user: the session gets a free slot; single-user: 0, and the
    // database is read-only when another process uses it. A session whose mode differs from
    // the open file's raises 20235.
    void ConnectSession(TZDBBaseSession* session) override;
    // A session inside a transaction is rolled back (its own Rollback) before its slot goes;
    // the file closes with the last session.
    void DisconnectSession(TZDBBaseSession* session) override;
    // The table list's names, as committed by every process.
    void GetTablesList(TZDBStringList& list) override;
    bool TableExists(const std::string& tableName) override;
    // A new file with its system directory (page 2), sessions file and table list; the
    // object stays closed.
    void CreateDatabase() override;
    TZDBTableData* CreateTableData(TZDBCursor& cursor) override;
    int32_t GetNextObjectID() override;
    // Multi-user: the tables written inside the transaction are write-locked first (20233
    // when refused, nothing committed) and the transaction locks go afterwards.
    void Commit(int32_t sessionID, bool flushAfterCommit) override;
    void Rollback(int32_t sessionID) override;
    void FlushBuffers() override;

    // --- table list: reloaded under the database-tables lock before every change, saved in
    // the system session, which is committed when the caller does not hold the tables lock.
    void AddTableEntry(int32_t tableID, const std::string& tableName, int32_t locksStartPage,
                       int32_t mostUpdatedStartPage, int32_t metadataStartPage);
    void DeleteTableEntry(const std::string& tableName);
    void RenameTableEntry(const std::string& oldName, const std::string& newName);
    TZDBTableListEntry FindTableEntry(const std::string& tableName);

    // The database-tables lock, counted within this object (20210 / 20211).
    void LockDatabaseTables();
    void UnlockDatabaseTables();

    void TruncateFile();
    const TZDBPassword& GetPassword() const { return Password; }
    bool GetSkipPageCheck();
    void SetSkipPageCheck(bool skip);
    // From + random(To - From), or To + random(From - To) when From > To.
    int32_t RandomRange(int32_t from, int32_t to);

    bool IsOpen() const { return PageManagerObject != nullptr; }
    TZDBDiskPageManager* DiskPageManager() { return PageManagerObject.get(); }

    std::unique_ptr<TZDBDiskPageManager> PageManagerObject;
    std::unique_ptr<TZDBSystemDirectory> SystemDirectory;
    std::unique_ptr<TZDBActiveSessionsFile> SessionsFile;
    std::unique_ptr<TZDBTableListFile> TableListFile;
    std::unique_ptr<TZDBDatabaseTableLockManager> TableLockManager;

private:
    // A read-only connection beside a writer: the tables list is read as the writer last
    // committed it.
    void syncReader();
    void openFile(bool multiUser, bool exclusive);
    void closeFile();
    std::unique_ptr<TZDBDiskPageManager> newPageManager();
    TZDBTableListFile& tableList(int code);
    // The table list as the file holds it now (read again unless it cannot have changed).
    TZDBTableListFile& loadedTableList(int code);
    bool listLoaded_ = false;   // the list was read with nothing pending, at listLoadedAt_
    uint32_t listLoadedAt_ = 0; // the file's change counter then
    // Runs a table-list change: reload, change, save (and commit when not nested).
    void changeTableList(int nilCode, const std::function<void(TZDBTableListFile&)>& change);

    int32_t tablesLockCount_ = 0;
    bool allSessionsTried_ = false;
    uint8_t wantedReadOnly_ = 0;
};

// Holds the database-tables lock for a scope (when take is set). Release gives it back and
// raises when that fails; the destructor gives it back quietly (an error is already on its way).
class TZDBDatabaseTablesLockGuard {
public:
    explicit TZDBDatabaseTablesLockGuard(TZDBDiskDatabaseData& data, bool take = true)
        : data_(data), held_(take) {
        if (take) data_.LockDatabaseTables();
    }
    ~TZDBDatabaseTablesLockGuard() {
        if (!held_) return;
        try {
            data_.UnlockDatabaseTables();
        } catch (...) {
        }
    }
    TZDBDatabaseTablesLockGuard(const TZDBDatabaseTablesLockGuard&) = delete;
    TZDBDatabaseTablesLockGuard& operator=(const TZDBDatabaseTablesLockGuard&) = delete;
    void Release() {
        if (!held_) return;
        held_ = false;
        data_.UnlockDatabaseTables();
    }

private:
    TZDBDiskDatabaseData& data_;
    bool held_;
};

} // namespace zdb
