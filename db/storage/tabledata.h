#pragma once
// One table of one database as the storage engines see it, shared by every cursor open on
// it: the table's field, index, constraint and record managers and the list of its cursors.
// The disk, memory and temporary engines derive from it. Every operation runs under Lock,
// which is the database's lock.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "db/base/checks.h"
#include "db/storage/constraints.h"
#include "db/storage/fieldmanager.h"
#include "db/storage/index.h"
#include "db/storage/metadata.h"
#include "db/storage/recordmanager.h"
#include "platform/kernel/stream.h"

namespace zdb {

class TZDBCursor;
class TZDBDatabaseData;
class TZDBPageManager;
class ICursorExpression;
class TZDBRecordBitmap;
class TZDBScanSearchCondition;
class TZDBRecordSearch;

// What the last search of a table did: how many records it read and which index drove it.
struct TZDBSearchStatistics {
    int64_t RecordsRead = 0;
    int32_t IndexObjectID = -1; // -1: no index drove the search
};

class TZDBTableData : public IZDBIndexTable {
public:
    TZDBTableData(TZDBDatabaseData* databaseData, std::string tableName);
    // Frees the managers (field, index, constraint, record) and the cursor list. The owning
    // database data unlists the object.
    ~TZDBTableData() override;
    TZDBTableData(const TZDBTableData&) = delete;
    TZDBTableData& operator=(const TZDBTableData&) = delete;

    // --- structure ---
    virtual void CreateRecordManager() = 0;
    // Fresh ObjectIDs (in list order), copies into the field manager, record layout.
    virtual void SetFieldDefs(const TZDBFieldDefs& fieldDefs);
    // Fresh ObjectIDs, copies into the index manager.
    virtual void SetIndexDefs(const TZDBIndexDefs& indexDefs);
    // Fresh ObjectIDs, the table name into each; kinds other than 0, 2, 3, 4 raise "Not
    // implemented yet" (30058). The constraints are then resolved and named.
    virtual void SetConstraintDefs(const TZDBConstraintDefs& constraintDefs);
    // The cursor's first-field offset and record size.
    virtual void PrepareCursor(TZDBCursor& cursor);
    // The page manager commits (drops) the session's pages unless skip.
    virtual void Commit(int32_t sessionID, bool skip);
    virtual void Rollback(int32_t sessionID, bool skip);
    virtual void CreateTable(TZDBCursor* cursor) = 0;
    // Unless skip, refused while a cursor is listed: "Cannot delete table '%s'. Table is open
    // by another dataset" (20017). The caller removes its own cursor first.
    virtual void DeleteTable(TZDBCursor* cursor, bool skip);
    // Autoinc values re-initialised, every index emptied (for the cursor's session, or the
    // system session without one).
    virtual void EmptyTable(TZDBCursor* cursor);
    // Refused while a cursor is listed: "Cannot rename table '%s'. Table is open by another
    // dataset" (10150). The cursor (if any) is the one asking; engines with file locks use it.
    virtual void RenameTable(const std::string& newName, TZDBCursor* cursor = nullptr);
    virtual void AddCursor(TZDBCursor* cursor);
    virtual void RemoveCursor(TZDBCursor* cursor);
    // "Field '%s' not found" (30343), "Cannot rename field '%s'. Field '%s' already exists"
    // (30344); renames the columns of every index too.
    virtual void RenameField(const std::string& oldName, const std::string& newName);
    // Creates and fills the index (cursor position kept); a stored index of a cursor not in
    // engine-internal mode registers its key constraint. Returns the index ObjectID.
    virtual int32_t AddIndex(const TZDBIndexDef& indexDef, TZDBCursor* cursor);
    virtual void DeleteIndex(int32_t indexObjectID, TZDBCursor* cursor);

    // --- record numbers for the record bitmaps ---
    virtual int64_t GetRecordNoBound() = 0;
    virtual int64_t RecordIDToRecNo(const TZDBRecordID& recordID) = 0;
    virtual TZDBRecordID RecNoToRecordID(int64_t recNo) = 0;
    // The table's data version: moves with every insert, update and delete.
    virtual int64_t GetChangeCounter() = 0;

    // --- navigation and search (record access) ---
    virtual void FreeRecordBlobs(void* recordBuffer) { (void)recordBuffer; }
    // Moves the cursor (current, next, prior) in its order: the active index, else physical
    // order; a filtered or ranged cursor passes over the records it does not take.
    virtual TZDBGetResult GetRecord(TZDBCursor& cursor, uint8_t getMode);
    // The first record of the cursor's subset (in its order) for which the expression holds;
    // the cursor stays where it was when there is none. "Nil pointer occured" (10272).
    virtual bool Locate(TZDBCursor& cursor, ICursorExpression* expression);
    // The first record whose key (active index) compares with the cursor's key buffer as
    // comparisonType asks; the caller fetches it. Without an active index 20258.
    virtual bool GotoKey(TZDBCursor& cursor, uint8_t comparisonType);
    // The record whose whole key in the cursor's active index equals key's first keyFieldCount
    // key fields (key a memory record), read into buffer without moving the cursor: 1 read, 0
    // no such record, -1 not answered here, for a cursor whose filters, range or subset choose
    // its records (the caller goes through GotoKey then). id takes the record's ID.
    virtual int ReadByKey(TZDBCursor& cursor, const void* key, int32_t keyFieldCount, void* buffer,
                          TZDBRecordID& id);
    // 1-based; clamped to the record count; nothing without records.
    virtual void SetRecNo(TZDBCursor& cursor, int64_t recNo);
    // 1-based; -1 at BOF/EOF or without records.
    virtual int64_t GetRecNo(TZDBCursor& cursor);
    // The records of the cursor's subset (filters, range), else the table's record count.
    virtual int64_t GetCursorRecordCount(TZDBCursor& cursor);

    // The cursor's step without the filtered re-read of GetRecord.
    TZDBGetResult FetchRecord(TZDBCursor& cursor, uint8_t getMode);
    // Whether the record lies inside the cursor's range and passes its filters.
    bool RecordMatches(TZDBCursor& cursor, const void* record);
    // The next (forward) or prior record of the cursor's subset after its current record (from
    // the first / last with fromEnd) that also passes the expression and the key condition.
    // With collect, every such record is marked in it by physical record number instead, and
    // the result is whether any was; with candidatesOnly as well, a driving index marks the
    // records its entries let through without reading them (the caller tests each). The
    // cheapest usable index drives the search; the records found never depend on which one
    // (LastSearch tells which drove it).
    bool FindRecord(TZDBCursor& cursor, ICursorExpression* expression,
                    const TZDBScanSearchCondition* keyCondition, bool forward, bool fromEnd,
                    TZDBRecordID& found, TZDBRecordBitmap* collect = nullptr, bool candidatesOnly = false);
    // The cursor's bitmap cleared, sized to the record-number bound and filled with its subset.
    void RebuildRecordBitmap(TZDBCursor& cursor);
    // Whether an index would drive the search of the cursor's subset (false: every record is
    // read and tested, in physical order).
    bool SubsetSearchUsesIndex(TZDBCursor& cursor);
    // Merges the index conditions per index (grouped by index, in order of first appearance;
    // the expression conditions follow): a bound implied by another goes, a >= and a <= on
    // equal keys become one =. False when the conditions of one index contradict each other.
    bool MergeConditions(TZDBScanSearchConditionArray& conditions);
    // Filled by every FindRecord.
    TZDBSearchStatistics LastSearch;

    // --- BLOBs ---
    virtual void WriteBlobStream(TZDBCursor& cursor, int32_t fieldNo, plat::TStream& stream) = 0;
    virtual void FreeBlob(void* recordBuffer, int32_t fieldNo) {
        (void)recordBuffer;
        (void)fieldNo;
    }
    // FreeBlob for every BLOB field, in field order.
    virtual void FreeBlobs(void* recordBuffer);
    virtual std::unique_ptr<plat::TStream> GetBlobStream(TZDBCursor& cursor, int32_t fieldNo,
                                                         uint8_t mode) = 0;
    virtual void GetBlobData(TZDBCursor& cursor, int32_t fieldNo, TZDBVariant& value) = 0;
    virtual void SetBlobData(TZDBCursor& cursor, int32_t fieldNo, const TZDBVariant& value) = 0;
    virtual void FreeBlobData(TZDBCursor& cursor, int32_t fieldNo) = 0;

    // --- record changes ---
    virtual bool InsertRecord(TZDBCursor& cursor) = 0;
    virtual bool DeleteRecord(TZDBCursor& cursor) = 0;
    virtual bool UpdateRecord(TZDBCursor& cursor) = 0;
    virtual void SetPhysicalRecNo(TZDBCursor& cursor, int64_t recNo) = 0;
    virtual int64_t GetPhysicalRecNo(TZDBCursor& cursor) = 0;
    // The table's record count; cursor may be nil (HasDuplicateKey asks without one).
    virtual int64_t GetRecordCount(TZDBCursor* cursor) = 0;
    // The last value the field's sequence handed out (0 for a field without one).
    virtual int64_t GetLastAutoincValue(int32_t fieldNo, int32_t sessionID);
    // The cached index positions of the session's cursors are reset.
    virtual void ReloadAfterRollback(int32_t sessionID);

    // --- what the table's indexes read of it ---
    const TZDBFieldDefs& GetIndexFieldDefs() const override { return FieldManager->FieldDefs; }
    // The record manager's current-record read.
    bool ReadIndexRecord(int32_t sessionID, const TZDBRecordID& id, void* buffer) override;
    bool ReadRecordForKey(int32_t sessionID, const TZDBRecordID& id, void* buffer) override;

    // --- non-virtual ---
    void Lock();
    void Unlock();
    // The lock Lock takes (the database lock; nullptr without a database): the lock the
    // managers the table owns run under.
    TZDBOwnedMutex* GetLock() const;
    // ObjectID := a fresh database object ID, for every definition in list order.
    void AssignObjectIDs(TZDBMetaObjectDefs& defs);
    // The memory record size; "Error creating table - no fields were specified" (10131)
    // without fields.
    int32_t CheckFieldsSpecified() const;
    // Deletes the first definition's index while there is one.
    void DeleteAllIndexes(TZDBCursor* cursor);
    void EmptyIndexes(int32_t sessionID);
    // Under Lock, cursor position kept: the name of an index over exactly these columns,
    // made (temporary) when none exists; the session's pages are then committed.
    std::string FindOrCreateIndex(TZDBCursor& cursor, const TZDBStringList& names,
                                  const TZDBStringList& orders, const TZDBStringList& cases);
    bool IndexExists(const TZDBStringList& names, const TZDBStringList& orders, const TZDBStringList& cases,
                     TZDBCursor& cursor);
    // False for an empty table; else whether the index holds another record with the key.
    bool HasDuplicateKey(const void* recordBuffer, int32_t indexObjectID, int32_t sessionID,
                         const void* oldRecordBuffer, bool isUpdate);
    int32_t CursorCount() const { return int32_t(Cursors.size()); }
    TZDBFieldDefs& GetFieldDefs() { return FieldManager->FieldDefs; }
    TZDBIndexDefs& GetIndexDefs() { return IndexManager->IndexDefs; }
    TZDBConstraintDefs& GetConstraintDefs() { return ConstraintManager->ConstraintDefs; }

    TZDBDatabaseData* DatabaseData; // not owned
    std::string TableName;
    TZDBPageManager* PageManager = nullptr; // the engine's, not owned
    std::unique_ptr<TZDBBaseFieldManager> FieldManager;
    std::unique_ptr<TZDBBaseConstraintManager> ConstraintManager;
    std::unique_ptr<TZDBBaseIndexManager> IndexManager;
    std::unique_ptr<TZDBBaseRecordManager> RecordManager;
    std::vector<TZDBCursor*> Cursors; // not owned
    uint8_t Flag = 0;

private:
    friend class TZDBRecordSearch;
    // The cursor's OnFilterRecord callback (true without one), reading record as the cursor's.
    bool filterCallbackTakes(TZDBCursor& cursor, const void* record);
    // One step of a navigation request in the cursor's order (its active index unless the
    // request names none, or physical order).
    void stepRecord(TZDBCursor& cursor, TZDBNavigationRequest& request);
    void ensureRecordBitmap(TZDBCursor& cursor);
    // A filtered cursor in physical order whose bitmap is not current steps without building
    // it, every record read once: when no index serves its subset, by reading the records in
    // order and testing each; else by reading and testing the index's candidates in order.
    bool stepsWithoutBitmap(TZDBCursor& cursor);
    TZDBGetResult scanToMatch(TZDBCursor& cursor, bool forward);
    TZDBGetResult stepToCandidate(TZDBCursor& cursor, bool forward);
};

// Holds a table's lock (its database's lock) for a scope.
class TZDBTableDataLock {
public:
    explicit TZDBTableDataLock(TZDBTableData& data) : data_(data) { data_.Lock(); }
    ~TZDBTableDataLock() { data_.Unlock(); }
    TZDBTableDataLock(const TZDBTableDataLock&) = delete;
    TZDBTableDataLock& operator=(const TZDBTableDataLock&) = delete;

private:
    TZDBTableData& data_;
};

} // namespace zdb
