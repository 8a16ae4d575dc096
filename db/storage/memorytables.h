#pragma once
// The tables of the "MEMORY" and "TEMP" databases: the table-data slots of structure, record
// changes and BLOB values over the memory and temporary record and page managers.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "db/base/variant.h"
#include "db/storage/blobvalue.h"
#include "db/storage/databasedata.h"
#include "db/storage/memoryengine.h"
#include "db/storage/tabledata.h"
#include "db/storage/tempengine.h"

namespace zdb {

class TZDBTemporaryStream;
class TZDBBlobFieldStream;

// What the memory and temporary tables share: the structure slots over the engine's own page
// manager (committed outside transactions), record inserts and counts, and the BLOB slots
// over the engine's StoreBlobData / ReadBlobData.
class TZDBBuiltInTableData : public TZDBTableData {
public:
    // The native error codes that differ between the engines.
    struct ErrorCodes {
        int NoFields;           // CreateTable without fields
        int InsertNoManager;    // InsertRecord before the table was made
        int InsertNoBuffer;     // InsertRecord without a cursor record
        int NoRecordManager;    // record counts before the table was made
        int ZeroBlockSize;      // GetBlobStream of a field whose block size is 0
        int StreamMissingValue; // GetBlobStream of a field that refers to no value
        int DataMissingValue;   // GetBlobData of a field that refers to no value
        int StreamShortRead;    // WriteBlobStream could not read the value's stored bytes
    };

    TZDBBuiltInTableData(TZDBDatabaseData* databaseData, std::string tableName, const ErrorCodes& codes);

    void SetFieldDefs(const TZDBFieldDefs& fieldDefs) override;
    int32_t AddIndex(const TZDBIndexDef& indexDef, TZDBCursor* cursor) override;
    void DeleteIndex(int32_t indexObjectID, TZDBCursor* cursor) override;
    int64_t GetRecordNoBound() override;
    bool InsertRecord(TZDBCursor& cursor) override;
    int64_t GetRecordCount(TZDBCursor* cursor) override;

    // A modified stream (as GetBlobStream made it) becomes the value of the cursor record's
    // field; an empty one sets the field NULL. An unmodified stream changes nothing.
    void WriteBlobStream(TZDBCursor& cursor, int32_t fieldNo, plat::TStream& stream) override;
    // A stream over the field's value, compressed as the field says: the value of the cursor
    // record when the mode reads and the field is not NULL, else a new empty value.
    std::unique_ptr<plat::TStream> GetBlobStream(TZDBCursor& cursor, int32_t fieldNo, uint8_t mode) override;
    // A copy of the field's value (PutBlobValue form), NULL for a NULL field.
    void GetBlobData(TZDBCursor& cursor, int32_t fieldNo, TZDBVariant& value) override;
    // The value (TakeBlobValue form) becomes the field's; NULL or empty sets the field NULL.
    void SetBlobData(TZDBCursor& cursor, int32_t fieldNo, const TZDBVariant& value) override;
    // The copy GetBlobData hands out belongs to the variant: nothing is left to free.
    void FreeBlobData(TZDBCursor&, int32_t) override {}

    // The value of a record's BLOB field. An empty value sets the field NULL.
    virtual void StoreBlobData(void* record, int32_t fieldNo, const TZDBStoredBlob& value) = 0;
    // False for a NULL field; a field that refers to no value raises missingCode.
    virtual bool ReadBlobData(const void* record, int32_t fieldNo, TZDBStoredBlob& value,
                              int missingCode) = 0;

protected:
    virtual int64_t StoredRecordCount() = 0;
    // Called under the lock before a record of the cursor's session is inserted.
    virtual void BeforeRecordChange(TZDBCursor& cursor) { (void)cursor; }
    // Called under the lock after a change outside a transaction was committed.
    virtual void AfterCommit() {}
    // Called under the lock before a record is inserted; the record may be changed.
    virtual void PrepareInsertedRecord(void* record) { (void)record; }
    // Fields, indexes, constraints, record manager and cursor layout of a new table.
    void BuildTable(TZDBCursor* cursor);
    void CommitUnlessInTransaction(TZDBCursor* cursor);
    const TZDBFieldDef& BlobField(int32_t fieldNo);

    ErrorCodes Codes;
};

class TZDBMemoryTableData : public TZDBBuiltInTableData {
public:
    TZDBMemoryTableData(TZDBDatabaseData* databaseData, std::string tableName, int32_t growthStep = 1000);
    // Empties the table, deletes its indexes and commits the page manager.
    ~TZDBMemoryTableData() override;

    void CreateRecordManager() override;
    void SetIndexDefs(const TZDBIndexDefs& indexDefs) override;
    // No fields: "Error creating table - no fields were specified" (10025).
    void CreateTable(TZDBCursor* cursor) override;
    void EmptyTable(TZDBCursor* cursor) override;
    void AddCursor(TZDBCursor* cursor) override;

    // Record numbers are entry indexes, so after deletions the bound is the last entry + 1
    // (the record count when nothing was deleted).
    int64_t GetRecordNoBound() override;
    int64_t RecordIDToRecNo(const TZDBRecordID& recordID) override { return recordID.PageNo; }
    TZDBRecordID RecNoToRecordID(int64_t recNo) override { return TZDBRecordID{int32_t(recNo), 0}; }
    int64_t GetChangeCounter() override;

    bool DeleteRecord(TZDBCursor& cursor) override;
    bool UpdateRecord(TZDBCursor& cursor) override;
    void SetPhysicalRecNo(TZDBCursor& cursor, int64_t recNo) override;
    int64_t GetPhysicalRecNo(TZDBCursor& cursor) override;

    // Values written to a record buffer are the buffer's own until the record is inserted or
    // updated; from then on they belong to the stored record and are freed when it is deleted,
    // updated with another value or the table is emptied. Replacing a buffer's own value frees
    // it; the stored record's value stays until the change is posted.
    void StoreBlobData(void* record, int32_t fieldNo, const TZDBStoredBlob& value) override;
    bool ReadBlobData(const void* record, int32_t fieldNo, TZDBStoredBlob& value, int missingCode) override;
    // Frees a value the buffer owns (a stored record's value stays with the record) and sets
    // the field NULL; a field that refers to no value raises 10118 "Nil pointer occured".
    void FreeBlob(void* recordBuffer, int32_t fieldNo) override;
    int32_t BlobCount() const { return int32_t(blobs_.size()); }

    // A transaction's changes to the table: the first record change (or emptying) a session
    // makes inside a transaction keeps the table's state from before it. The session's
    // rollback puts that state back (records, counts, index pages, autoinc values, BLOB
    // values); its commit writes its pages and forgets the state. Adding or deleting an index
    // changes the table's structure, which a rollback cannot undo: the state kept so far is
    // forgotten then, so the changes made before it stay and a rollback undoes those after.
    void CommitTransaction(int32_t sessionID);
    void ReloadAfterRollback(int32_t sessionID) override;
    bool HoldsTransactionState() const { return transaction_ != nullptr; }
    int32_t AddIndex(const TZDBIndexDef& indexDef, TZDBCursor* cursor) override;
    void DeleteIndex(int32_t indexObjectID, TZDBCursor* cursor) override;

    TZDBMemoryRecordManager& Records();

    TZDBMemoryPageManager MemoryPages;
    int32_t GrowthStep;

protected:
    int64_t StoredRecordCount() override { return Records().RecordCount; }
    void PrepareInsertedRecord(void* record) override;
    void BeforeRecordChange(TZDBCursor& cursor) override;
    void AfterCommit() override;

private:
    struct BlobEntry {
        TZDBStoredBlob Value;
        bool Stored = false; // belongs to a stored record
    };
    struct TransactionState;
    // Keeps the table's state when the cursor's session is inside a transaction and no state
    // is kept yet.
    void keepTransactionState(const TZDBCursor* cursor);
    void restoreTransactionState(TransactionState& state);
    // The state kept so far is forgotten: the changes made up to now stay.
    void keepChangesSoFar();
    // The entry a non-NULL field refers to; errorCode when there is none.
    BlobEntry& entryOf(const void* record, int32_t fieldNo, int errorCode);
    uint32_t addEntry(TZDBStoredBlob value, bool stored);
    // Every BLOB value of the record is made the stored record's: values of other stored
    // records are copied, the record's own values are taken over.
    void adoptRecordBlobs(void* record, const void* oldRecord);
    // Frees the values of a stored record that is going away, and sets the fields NULL.
    void dropStoredBlobs(void* record, const void* keep);
    // Sets NULL every BLOB field of a record buffer whose value is gone.
    void forgetMissingBlobs(void* record);

    std::unordered_map<uint32_t, BlobEntry> blobs_;
    uint32_t nextBlob_ = 1;
    std::unique_ptr<TransactionState> transaction_;
    // The autoinc values as of the last commit: values are handed out before the record
    // that takes them reaches the table, so a transaction's first change comes too late to
    // see the values from before it.
    std::vector<int64_t> committedAutoinc_;
};

class TZDBTemporaryTableData : public TZDBBuiltInTableData {
public:
    TZDBTemporaryTableData(TZDBDatabaseData* databaseData, std::string tableName, int32_t growthStep = 1000,
                           int32_t writeBufferSize = 10);
    ~TZDBTemporaryTableData() override;

    void CreateRecordManager() override;
    void SetIndexDefs(const TZDBIndexDefs& indexDefs) override;
    // No fields: "Error creating table - no fields were specified" (10132).
    void CreateTable(TZDBCursor* cursor) override;
    // The BLOB values go too; the next BLOB write starts a new BLOB stream.
    void EmptyTable(TZDBCursor* cursor) override;

    int64_t RecordIDToRecNo(const TZDBRecordID& recordID) override;
    TZDBRecordID RecNoToRecordID(int64_t recNo) override;
    int64_t GetChangeCounter() override;

    // Not supported: false, nothing changes.
    bool DeleteRecord(TZDBCursor&) override { return false; }
    bool UpdateRecord(TZDBCursor&) override { return false; }
    void SetPhysicalRecNo(TZDBCursor& cursor, int64_t recNo) override;
    int64_t GetPhysicalRecNo(TZDBCursor& cursor) override;

    // Appends the value to the table's BLOB stream (a 20-byte header {u32 block count, i64
    // uncompressed size, i64 stored size}, then the bytes) and stores its position in the
    // field; an empty value sets the field NULL. Values are never removed from the stream.
    void StoreBlobData(void* record, int32_t fieldNo, const TZDBStoredBlob& value) override;
    // False for a NULL field; without a BLOB stream missingCode, a damaged reference 10141 /
    // 10142.
    bool ReadBlobData(const void* record, int32_t fieldNo, TZDBStoredBlob& value, int missingCode) override;
    TZDBTemporaryStream* BlobStream() const { return blobStream_.get(); }

    TZDBTemporaryRecordManager& Records();

    std::unique_ptr<TZDBTemporaryPageManager> TemporaryPages;
    int32_t GrowthStep;
    int32_t WriteBufferSize;
    // Memory limits for tests; < 0: a share of the available physical memory.
    int64_t RecordMemoryLimit = -1;
    int64_t PageMemoryLimit = -1;

protected:
    int64_t StoredRecordCount() override { return Records().RecordCount; }

private:
    uint32_t changes_ = 0;
    std::unique_ptr<TZDBTemporaryStream> blobStream_;
};

// Makes a database's tables (name given).
using TZDBTableDataMaker =
    std::function<std::unique_ptr<TZDBTableData>(TZDBDatabaseData*, const std::string&)>;

// A database without a file: tables made by the maker, object IDs from 1 under the
// database lock.
class TZDBBuiltInDatabaseData : public TZDBDatabaseData {
public:
    explicit TZDBBuiltInDatabaseData(TZDBTableDataMaker maker) : maker_(std::move(maker)) {}
    TZDBTableData* CreateTableData(TZDBCursor& cursor) override;
    int32_t GetNextObjectID() override;
    // The base, then every memory table commits the session's transaction.
    void Commit(int32_t sessionID, bool flushAfterCommit) override;

private:
    TZDBTableDataMaker maker_;
    int32_t objectIDs_ = 0;
};

// The process's in-memory database: memory tables with a growth step of 1000 records.
class TZDBMemoryDatabaseData : public TZDBBuiltInDatabaseData {
public:
    static constexpr const char* Name = "MEMORY";
    TZDBMemoryDatabaseData();
    using TZDBBuiltInDatabaseData::TZDBBuiltInDatabaseData;
};

// The process-wide temporary database: temporary tables with a growth step of 1000 records
// and a write buffer of 10.
class TZDBTemporaryDatabaseData : public TZDBBuiltInDatabaseData {
public:
    static constexpr const char* Name = "TEMP";
    TZDBTemporaryDatabaseData();
    using TZDBBuiltInDatabaseData::TZDBBuiltInDatabaseData;
};

} // namespace zdb
