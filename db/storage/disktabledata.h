#pragma once
// The table data of a table stored in a database file, shared by every cursor of every session
// of the process that has the table open: the field, index and constraint managers, the record
// and BLOB managers, the table's internal files (metadata, table header, table locks) and its
// entry in the table list. Temporary indexes live on a page manager of the table's own.
//
// Table metadata file: field, index and constraint definitions in their stream forms, then the
// u32 root page of the record page index and the u32 root page of the BLOB page index.
//
// Table header file: the last autoinc values (i32 count, then 8 bytes per field), then the u32
// modification counter and the u32 record count.
//
// In multi-user mode every read runs under a read lock of the table with the header reloaded
// first, and every change reloads the header, stores it and commits.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "db/storage/blobpages.h"
#include "db/storage/blobvalue.h"
#include "db/storage/diskdatabase.h"
#include "db/storage/internalfile.h"
#include "db/storage/keyvaluecache.h"
#include "db/storage/recordpages.h"
#include "db/storage/tabledata.h"
#include "db/storage/tablelocks.h"
#include "db/storage/tempengine.h"

namespace zdb {

class TZDBDiskTableData : public TZDBTableData, private TZDBCommitListener {
public:
    TZDBDiskTableData(TZDBDiskDatabaseData* databaseData, std::string tableName);
    ~TZDBDiskTableData() override;

    // --- structure ---
    // A new disk record manager laid out for the current fields.
    void CreateRecordManager() override;
    void SetFieldDefs(const TZDBFieldDefs& fieldDefs) override;
    // A new temporary page manager and index manager, then the definitions.
    void SetIndexDefs(const TZDBIndexDefs& indexDefs) override;
    // As the base, but kinds other than not null, check, unique and primary key raise 30040.
    void SetConstraintDefs(const TZDBConstraintDefs& constraintDefs) override;
    // The session's pages of the file, then those of the temporary indexes.
    void Commit(int32_t sessionID, bool skip) override;
    // Unless skip, the session's pages of the file go, and what the table holds in memory
    // (record count, change counter, autoinc values, index positions, temporary indexes) is
    // read again as the file has it: a statement taken back leaves no trace of itself.
    void Rollback(int32_t sessionID, bool skip) override;
    // Makes the table's files and lists it; a failure leaves the file as it was. No fields:
    // 20128.
    void CreateTable(TZDBCursor* cursor) override;
    // Opens the table exclusively and gives back every page it has; the table leaves the list.
    void DeleteTable(TZDBCursor* cursor, bool skip) override;
    // Opens the table exclusively, drops every record, BLOB value and index entry.
    void EmptyTable(TZDBCursor* cursor) override;
    // Opens and closes the table exclusively (nobody else has it open), then renames its
    // entry. Without a cursor only the in-process check is made.
    void RenameTable(const std::string& newName, TZDBCursor* cursor = nullptr) override;
    // The first cursor opens the table's files and managers. An exclusive request while
    // other cursors of the process have it open raises 20242; the table lock of the cursor
    // (exclusive 20208, open 20209) is held until RemoveCursor.
    void AddCursor(TZDBCursor* cursor) override;
    // The last cursor closes the files and frees the managers, except while this process is
    // the file's only writer: a table then stays open for its next cursor as long as the file
    // does not change (no commit), nothing is pending and it has no temporary index. An
    // exclusive or repairing cursor always opens the table afresh.
    void RemoveCursor(TZDBCursor* cursor) override;
    // A table kept open without cursors closes (before its file does).
    void CloseIfUnused();
    void RenameField(const std::string& oldName, const std::string& newName) override;
    int32_t AddIndex(const TZDBIndexDef& indexDef, TZDBCursor* cursor) override;
    // Deleting a temporary index leaves the metadata file alone.
    void DeleteIndex(int32_t indexObjectID, TZDBCursor* cursor) override;

    // --- linear record numbers: page × records per page + slot ---
    // (last record page + 1) × records per page, 1 without record pages.
    int64_t GetRecordNoBound() override;
    int64_t RecordIDToRecNo(const TZDBRecordID& recordID) override;
    TZDBRecordID RecNoToRecordID(int64_t recNo) override;
    int64_t GetChangeCounter() override;

    // --- record access, in the read bracket ---
    void FreeRecordBlobs(void* recordBuffer) override;
    // A table lock that cannot be had gives grError.
    TZDBGetResult GetRecord(TZDBCursor& cursor, uint8_t getMode) override;
    bool Locate(TZDBCursor& cursor, ICursorExpression* expression) override;
    bool GotoKey(TZDBCursor& cursor, uint8_t comparisonType) override;
    int ReadByKey(TZDBCursor& cursor, const void* key, int32_t keyFieldCount, void* buffer,
                  TZDBRecordID& id) override;
    void SetRecNo(TZDBCursor& cursor, int64_t recNo) override;
    int64_t GetRecNo(TZDBCursor& cursor) override;

    // --- BLOBs ---
    // A stream of the BLOB manager's field streams takes its value over; any other stream's
    // bytes become the field's value.
    void WriteBlobStream(TZDBCursor& cursor, int32_t fieldNo, plat::TStream& stream) override;
    // Frees the field's cached value unless it is modified.
    void FreeBlob(void* recordBuffer, int32_t fieldNo) override;
    // The field's value as a plain byte stream (the compressed BLOB stream over a temporary
    // stream of its stored bytes): the stored value when the mode reads one, else empty.
    std::unique_ptr<plat::TStream> GetBlobStream(TZDBCursor& cursor, int32_t fieldNo, uint8_t mode) override;
    // The field's stored value in the form every engine hands over (blobvalue.h); NULL for none.
    void GetBlobData(TZDBCursor& cursor, int32_t fieldNo, TZDBVariant& value) override;
    // A value in that form becomes the field's new value; NULL or empty sets the field NULL.
    void SetBlobData(TZDBCursor& cursor, int32_t fieldNo, const TZDBVariant& value) override;
    void FreeBlobData(TZDBCursor& cursor, int32_t fieldNo) override;
    // The stored form: the cached bytes (nullptr for NULL) and their sizes.
    const uint8_t* GetBlobData(TZDBCursor& cursor, int32_t fieldNo, TZDBBlobData& data);
    void SetBlobData(TZDBCursor& cursor, int32_t fieldNo, const void* bytes, const TZDBBlobData& data);

    // --- record changes: a change that fails outside a transaction leaves nothing pending ---
    // 20135 / 20136 without record manager / record buffer.
    bool InsertRecord(TZDBCursor& cursor) override;
    // 20137 without record manager. The cursor stands before the next record afterwards, or
    // on the record that was its neighbour when the deleted one was first or last.
    bool DeleteRecord(TZDBCursor& cursor) override;
    // 20138 / 20139 without record manager / record buffer.
    bool UpdateRecord(TZDBCursor& cursor) override;
    // 1-based physical numbers (page order).
    void SetPhysicalRecNo(TZDBCursor& cursor, int64_t recNo) override;
    int64_t GetPhysicalRecNo(TZDBCursor& cursor) override;
    int64_t GetRecordCount(TZDBCursor* cursor) override;
    int64_t GetLastAutoincValue(int32_t fieldNo, int32_t sessionID) override;
    void ReloadAfterRollback(int32_t sessionID) override;

    // --- non-virtual ---
    // Table locks between processes; true at once in single-user mode. Read (1) and write (4)
    // locks are counted for the session's page cache policy.
    bool LockTable(int32_t sessionID, TZDBLockType lockType, bool ignoreEdit, uint32_t delayMs,
                   int32_t tries);
    bool UnlockTable(int32_t sessionID, TZDBLockType lockType, bool ignoreMissing);
    bool LockRecord(int32_t sessionID, const TZDBRecordID& recordID, uint32_t delayMs, int32_t tries);
    bool UnlockRecord(int32_t sessionID, const TZDBRecordID& recordID);
    void LoadMetadata(int32_t sessionID);
    void SaveMetadata(int32_t sessionID);
    // Autoinc values and record counters from the table header file (20176 when it is not
    // open; 20164 for a header longer than the fields allow).
    void ReloadTableHeader(int32_t sessionID);
    // Before an insert draws its autoinc values: the header as stored, read again unless
    // this process is the file's sole writer (the header in memory is then the stored one).
    void RefreshTableHeader(int32_t sessionID);
    // 20164 when the header would not fit its buffer.
    void SaveTableHeader(int32_t sessionID);
    // The stored record size; 20142 without fields.
    int32_t GetRecordSize() const;
    // A new record page index from the table's record pages; 10512 for records as large as a
    // page.
    void RepairRecordPageIndex(int32_t sessionID);
    // Frees every BLOB field's cached value, modified or not.
    void ProcessRecordBlobs(void* recordBuffer);
    // Frees the object through its database unless cursors are listed or it is kept open;
    // whether it was freed.
    bool FreeDisposableInstance();

    TZDBDiskRecordManager& Records();
    bool IsOpen() const { return MostUpdatedFile != nullptr; }
    // The whole values of the table's cut key columns, for its indexes.
    TZDBKeyValueCache* KeyValueCache() override { return &keyValues_; }

    uint8_t RepairFlag = 0;
    int32_t TableID = -1;
    std::unique_ptr<TZDBTableLocksFile> TableLocksFile;
    std::unique_ptr<TZDBInternalDBTransactedAccessFile> MetadataFile;
    std::unique_ptr<TZDBInternalDBTransactedAccessFile> MostUpdatedFile;
    std::unique_ptr<TZDBDiskBlobManager> BlobManager;
    std::unique_ptr<TZDBTemporaryPageManager> TempPageManager;
    uint8_t Exclusive = 0;
    uint8_t InDDL = 0;
    uint32_t CachedVersion = 0xFFFFFFFFu;

private:
    TZDBDiskDatabaseData& disk() const;
    TZDBDiskPageManager& diskPages() const;
    bool multiUser() const;
    // Single-user, and no other process can change the file.
    bool soleWriter() const;
    // Whether the table stays open when the cursor, its last, leaves.
    bool keepsOpen(const TZDBCursor& cursor) const;
    // Whether a table kept open serves the cursor as it is.
    bool reopensAsKept(const TZDBCursor& cursor) const;
    bool keptOpen_ = false;
    uint32_t keptAtChange_ = 0; // the file's change counter when the last cursor left
    // The table's files and managers for the first cursor.
    void openTable(TZDBCursor& cursor);
    // Frees the managers and closes the files.
    void closeTable();
    // A failed change of the table's structure: the system session's pending pages are
    // dropped and the table list read again (quietly: an error is already on its way).
    void dropSystemChanges();
    // Runs a read under the table's read lock with the header reloaded (directly in
    // single-user mode); locked is called when the lock cannot be had.
    template <class Read, class Locked> auto readBracket(TZDBCursor& cursor, Read&& read, Locked&& locked);
    template <class Read> auto readBracket(TZDBCursor& cursor, int lockedCode, Read&& read);
    // Multi-user: the header reloaded (unless the caller already did) and stale temporary
    // indexes rebuilt before a change.
    void prepareChange(int32_t sessionID, bool reloadHeader);
    // Header stored, and committed outside a transaction.
    void finishChange(TZDBCursor& cursor);
    // A failed change outside a transaction: the session's pages are dropped and the table
    // reloads as after a rollback.
    void dropFailedChange(TZDBCursor& cursor);
    // The record's bit in the cursor's bitmap follows whether the cursor takes it.
    void updateBitmap(TZDBCursor& cursor, const TZDBRecordID& id, const void* record);
    bool readStored(int32_t sessionID, const TZDBRecordID& id, std::vector<uint8_t>& record);
    int32_t headerBufferSize() const;

    // The header file read into memory (autoinc values and record counters); with CheckCache
    // its pages are checked against the file.
    void readTableHeader(int32_t sessionID, bool checkCache);
    // Multi-user: the database change counter at which the header held in memory is the
    // stored one (none while a change works on it, or when it was read through a session's
    // own changes). While the file's counter stays there, nothing of the table changed.
    std::optional<uint32_t> headerAt_;

    // A connection that does not write alone, at each read: the file checked for another
    // process's commits (the header reloaded when there were any) and unfinished ones.
    void syncWithFile(int32_t sessionID);
    // Multi-user: the temporary indexes another process's commits made stale are rebuilt
    // before a read goes through them.
    void refreshTemporaryIndexes(int32_t sessionID);

    int32_t activeSession_ = 0; // the session of the operation running under the lock
    TZDBKeyValueCache keyValues_;
    TZDBPageManager* listenedTo_ = nullptr; // the page manager that tells keyValues_ of commits
    void listen(TZDBPageManager* manager);
    void SessionCommitted(int32_t sessionID) override;
    void SessionRolledBack(int32_t sessionID) override;
    uint64_t fileChanges_ = 0; // the page manager's count of changed files at the last reload
};

} // namespace zdb
