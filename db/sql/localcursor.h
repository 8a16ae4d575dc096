#pragma once
// The cursor of the local engine: every cursor operation over the table data of its table,
// with the locking around data changes that a disk table shared between sessions and
// processes needs, statement-level commit and rollback, and the BLOB streams open on its
// current record.
//
// Edit, Cancel, Post and Delete leave their outcome in LastErrorCode: 0 success, -1 insert
// failed, -2 update failed, -3 delete failed, -4 the stored record no longer equals the one
// expected (edit, post), -5 the same on delete, -6 the record is gone (edit, post), -7 the
// record is gone (delete), -8 the constraint check raised (its message in LastErrorText),
// -9 edit or update of a temporary table, -10 delete on a temporary table, -12 record lock
// not obtained, -13 table lock not obtained.
//
// Locks (a disk table of a multi-user session only): Edit takes the edit lock (the
// transaction write lock inside a transaction) and the record lock and keeps both until Post
// or Cancel; Post and Delete take the write lock (the transaction write lock inside a
// transaction, kept until the session commits or rolls back). The retry waits go through the
// database's page manager Sleep, so tests can make them instant. The waits between the
// write-lock attempts of Post and Delete give the table data's lock back once; a caller that
// holds it more than once keeps it through them.
//
// BLOB streams: OpenBlob modes are bmRead (read only), bmWrite and bmReadWrite. A writable
// stream's data reaches the record through CloseBlob, or through Post, which writes every
// writable stream back before it checks and stores the record; Cancel discards them.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "db/sql/localsession.h"
#include "db/storage/cursor.h"

namespace zdb {

class TZDBDiskTableData;
class TZDBLocalBLOBStream;
class TZDBTableData;

class TZDBLocalCursor : public TZDBCursor {
public:
    explicit TZDBLocalCursor(TZDBLocalSession* session);
    // Closes the table quietly.
    ~TZDBLocalCursor() override;

    // --- table definition ---
    // A table of the name that exists is deleted first. No database: "Pointer is nil" (20151).
    void CreateTable() override;
    // "Table '%s' not found" (20132, 20133), "Table not found, table name = %s" (10027, 10073).
    void DeleteTable() override;
    void EmptyTable() override;
    // "Cannot rename table '%s' into itself" (30452), "Table %s already exists" (30451),
    // "Table '%s' not found" (20134), "Table not found, table name = %s" (10151).
    void RenameTable(const std::string& newName) override;
    void LoadFieldDefs() override;
    // "Table not found, table name = %s" (10028). A failed open keeps no lock or reference.
    void OpenTable() override;
    // Registers with the table data, then the definitions and the record bitmap.
    void AttachTableData(TZDBTableData* tableData);
    void CloseTable() override;
    void LockTableData() override;
    void UnlockTableData() override;
    bool LockTable(uint8_t lockType, int32_t tries, bool ignoreEdit, uint32_t delayMs) override;
    bool UnlockTable(uint8_t lockType) override;
    void RenameField(const std::string& oldName, const std::string& newName) override;
    TZDBIndexDefs& GetIndexDefs() override;
    void AddIndex(const TZDBIndexDef& indexDef) override;
    void DeleteIndex(const std::string& indexName) override;
    void DeleteAllIndexes() override;
    std::string FindIndexByFields(const TZDBStringList& names, const TZDBStringList& orders,
                                  const TZDBStringList& cases) override;
    bool IndexExists(const std::string& indexName) override;

    // --- records ---
    // "Invalid field number - FieldNo = %d, FieldCount = %d" (10000) for either number.
    void ReadField(int32_t fieldNo, bool byTable, TZDBCursor& source, int32_t sourceFieldNo) override;
    void InitRecord(void* record, bool applyDefaults) override;
    void FreeRecordBuffer(void*& record) override;
    int64_t GetRecordCount() override;
    // On success CurrentRecordID is the record's.
    TZDBGetResult GetRecord(uint8_t getMode) override;
    void SetRecNo(int64_t recNo) override;
    int64_t GetRecNo() override;
    void First() override;
    void Last() override;
    // Clears the outcome of the operation before (a refused Edit or Delete).
    void Insert() override;
    void Edit() override;
    void Cancel(bool inserting) override;
    void Post(bool inserting) override;
    void Delete() override;

    // --- index, filter, search ---
    void SwitchToIndex(const std::string& indexName) override;
    // The old filter stays when the text does not parse.
    void SetFilter(const std::string& text, bool caseInsensitive, bool partialCompare) override;
    void DropFilter() override;
    bool Locate(const TZDBStringList& fieldNames, const std::vector<plat::Variant>& values,
                uint8_t options) override;
    bool FindKey(uint8_t comparisonType) override;
    // The record of the active index with the whole key (key a record buffer holding the first
    // keyFieldCount index fields) read into buffer, the cursor left where it is: 1 read, 0 none,
    // -1 when the cursor's filters or range decide (FindKey serves it then).
    int ReadByKey(const void* key, int32_t keyFieldCount, void* buffer);
    bool LocateByComparison(int32_t fieldNo, uint8_t operatorCode, const TZDBVariant& value) override;

    // --- BLOBs (table field numbers), autoinc, statements, constraints ---
    // "Invalid field number - FieldNo = %d, FieldCount = %d" (10110) for a field that is no
    // BLOB; "BLOB field already opened. FieldNo = %d, FieldName = %s" (10115) when a writable
    // stream would meet another stream of the field.
    std::unique_ptr<plat::TStream> OpenBlob(int32_t fieldNo, uint8_t mode) override;
    // Writable streams of the field are written back; every stream of it is let go.
    void CloseBlob(int32_t fieldNo) override;
    // Lets go of every stream (onlyWritable clear) or of the writable ones, unwritten.
    void FreeBlobs(bool onlyWritable) override;
    int64_t GetLastAutoincValue(int32_t fieldNo) override;
    void BeginStatement() override;
    void CommitStatement() override;
    void RollbackStatement() override;
    bool CheckConstraints(bool inserting) override;

    // A stream going away leaves the list (called by the stream).
    void ForgetBlobStream(TZDBLocalBLOBStream* stream);
    int32_t OpenBlobCount() const { return int32_t(OpenBlobs.size()); }

    // The record ID in a data-set buffer's bookmark area (the flag byte follows it).
    TZDBRecordID GetBookmark(const void* buffer) const;
    void SetBookmark(void* buffer, const TZDBRecordID& id, uint8_t flag) const;

    bool IsDiskTable() const;
    bool IsTemporaryTable() const;

    TZDBLocalSession* LocalSession; // not owned
    TZDBDatabaseData* DatabaseData = nullptr;
    TZDBTableData* TableData = nullptr; // attached, not owned
    uint8_t StatementActive = 0;
    uint8_t ReadOnly = 0;                        // defaults are not applied to new records
    std::vector<TZDBLocalBLOBStream*> OpenBlobs; // owned by the callers

    // Lock retries (values of the protocol; tests may lower the counts).
    int32_t EditLockTries = 900;
    int32_t PostLockAttempts = 2250;
    int32_t DeleteLockAttempts = 900;
    int32_t RecordLockTries = 15;

private:
    uint8_t statementSavedFlag_ = 0; // the session's skip-commit flag before the statement
    TZDBTableData& table(int code, const char* message = "Nil pointer occured") const;
    TZDBDiskTableData* lockingTable() const;
    TZDBDatabaseData& database(int code);
    // Runs an operation on the named table's data, opened for it when this cursor is not;
    // a disk table data made only for the call is freed afterwards.
    template <class Op> void withTableData(int notFoundCode, int noDataCode, Op&& op);
    void freeDisposable(TZDBTableData* tableData);
    // A BLOB of the stored record at the cursor, for a cursor without a record buffer.
    std::unique_ptr<plat::TStream> openStoredBlob(int32_t fieldNo, uint8_t mode);
    void refreshIndexDefs();
    void sleep(uint32_t ms);
    bool lockTable(uint8_t type, uint32_t delayMs, int32_t tries, bool ignoreEdit = true);
    void unlockTable(uint8_t type, bool ignoreMissing);
    // Write lock attempts with the table data's lock given back and a sleep between them.
    bool acquireWriteLock(uint8_t type, int32_t attempts, uint32_t sleepMs);
    // Reads the stored record of CurrentRecordID into CurrentRecord; false when it is gone.
    bool rereadCurrent();
    void write(bool inserting);
    void deleteRecord();
    // Writes back the writable streams (all fields).
    void closeWritableBlobs();
    void letGo(TZDBLocalBLOBStream* stream);
};

} // namespace zdb
