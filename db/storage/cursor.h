#pragma once
// The engine's view of one open table for one user: the current record, the visible fields
// (projection), the active index, a key range, filters and a position. Everything above the
// storage engine reads and writes tables through its operations; the local engine's cursor
// implements the abstract ones.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/base/containers.h"
#include "db/base/scanconditions.h"
#include "db/base/variant.h"
#include "db/storage/basesession.h"
#include "db/storage/metadata.h"
#include "db/storage/recordbitmap.h"
#include "db/storage/recordmanager.h"
#include "platform/kernel/stream.h"

namespace zdb {

class TZDBCursor;

// A filter, Locate or range expression bound to a cursor, as the storage engine uses it. The
// query engine implements it over its expression (binding it through the cursor's fields);
// the scan-condition part lets record access hand predicates to indexes.
class ICursorExpression : public IScanExpression {
public:
    // Binds the expression's fields to the cursor's fields and its current record.
    virtual void BindToCursor(TZDBCursor* cursor) = 0;
    // Points the expression's fields (of the given outer flag) at another record buffer.
    virtual void SetRecordBuffer(const void* buffer, bool outer) = 0;
    // The expression's value for the bound record, as a boolean.
    virtual bool GetBooleanValue() = 0;
    // True when no predicate is left in the expression.
    virtual bool IsEmptyCondition() const = 0;
};

// Search options of Locate.
enum : uint8_t { loCaseInsensitive = 1, loPartialKey = 2 };

// Open modes of OpenBlob.
enum : uint8_t { bmRead = 0, bmWrite = 1, bmReadWrite = 2 };

// The cursor's position: two flags and the record reference.
struct TZDBCursorPosition {
    uint8_t Bof = 1;
    uint8_t Eof = 0;
    TZDBRecordID RecordID;
};

class TZDBCursor {
public:
    explicit TZDBCursor(TZDBBaseSession* session) : Session(session) {}
    virtual ~TZDBCursor();
    TZDBCursor(const TZDBCursor&) = delete;
    TZDBCursor& operator=(const TZDBCursor&) = delete;

    // --- table definition ---
    // Creates the table from the cursor's name and definitions, replacing one of that name.
    virtual void CreateTable() = 0;
    // Removes the table; a missing table raises.
    virtual void DeleteTable() = 0;
    virtual void EmptyTable() = 0;
    // A taken name or the same name raises.
    virtual void RenameTable(const std::string& newName) = 0;
    // TableFieldDefs, FieldDefs (all visible), RecordSize and RecordBufferSize from the table.
    virtual void LoadFieldDefs() = 0;
    // Attaches the cursor to its table; definitions and the record bitmap exist afterwards.
    virtual void OpenTable() = 0;
    // Frees the open BLOB streams and detaches the cursor.
    virtual void CloseTable() = 0;
    // The table's in-process lock; callers pair them around multi-step work.
    virtual void LockTableData() = 0;
    virtual void UnlockTableData() = 0;
    // The table's file lock of the given type; true at once for tables without file locks.
    // The lock is tried `tries` times, delayMs div 2 plus a random part below delayMs div 2
    // apart; this one call is the whole wait. ignoreEdit lets a transaction write lock pass
    // another session's edit lock.
    virtual bool LockTable(uint8_t lockType, int32_t tries, bool ignoreEdit, uint32_t delayMs) = 0;
    virtual bool UnlockTable(uint8_t lockType) = 0;
    // Renames a visible field: "Field '%s' not found" (30345), "Cannot rename field '%s'.
    // Field '%s' already exists" (30346).
    virtual void RenameField(const std::string& oldName, const std::string& newName);
    // The cursor's copy of the table's index definitions.
    virtual TZDBIndexDefs& GetIndexDefs();
    virtual void AddIndex(const TZDBIndexDef& indexDef) = 0;
    virtual void DeleteIndex(const std::string& indexName) = 0;
    virtual void DeleteAllIndexes() = 0;
    // Name of an index over those fields, made when none exists.
    virtual std::string FindIndexByFields(const TZDBStringList& names, const TZDBStringList& orders,
                                          const TZDBStringList& cases) = 0;
    virtual bool IndexExists(const std::string& indexName) = 0;

    // --- records ---
    // Copies the source cursor's current value of a field (or NULL) into CurrentRecord.
    virtual void ReadField(int32_t fieldNo, bool byTable, TZDBCursor& source, int32_t sourceFieldNo) = 0;
    // Null bitmap all ones, fields zero, defaults applied on request.
    virtual void InitRecord(void* record, bool applyDefaults) = 0;
    // Gives a buffer of AllocRecord / AllocRecordBuffer back to the engine memory manager.
    virtual void FreeRecordBuffer(void*& record);
    // Records the cursor sees (filter, range, bitmap).
    virtual int64_t GetRecordCount() = 0;
    // grmCurrent, grmNext, grmPrior; the record is read into CurrentRecord.
    virtual TZDBGetResult GetRecord(uint8_t getMode) = 0;
    virtual void SetRecNo(int64_t recNo) = 0;
    // -1 when there is none.
    virtual int64_t GetRecNo() = 0;
    // Only the position flags: the next GetRecord (next or prior) reads the first (last) record.
    virtual void First() = 0;
    virtual void Last() = 0;
    virtual void Insert() = 0;
    // Edit, Cancel, Post and Delete leave their outcome in LastErrorCode (0 success).
    virtual void Edit() = 0;
    virtual void Cancel(bool inserting) = 0;
    // On insert success the buffer's bookmark area holds the new record ID.
    virtual void Post(bool inserting) = 0;
    virtual void Delete() = 0;

    // --- index, filter, search ---
    // Activates the index (SetIndexName) and clears the record bitmap.
    virtual void SwitchToIndex(const std::string& indexName) = 0;
    virtual void SetFilter(const std::string& text, bool caseInsensitive, bool partialCompare) = 0;
    virtual void DropFilter() = 0;
    // On true the cursor stands on the record.
    virtual bool Locate(const TZDBStringList& fieldNames, const std::vector<plat::Variant>& values,
                        uint8_t options) = 0;
    virtual bool FindKey(uint8_t comparisonType) = 0;
    // True when a record with field <operator> value exists; the cursor stands on it.
    virtual bool LocateByComparison(int32_t fieldNo, uint8_t operatorCode, const TZDBVariant& value) = 0;

    // --- BLOBs, autoinc, statements, constraints ---
    // A stream owned by the caller.
    virtual std::unique_ptr<plat::TStream> OpenBlob(int32_t fieldNo, uint8_t mode) = 0;
    virtual void CloseBlob(int32_t fieldNo) = 0;
    virtual void FreeBlobs(bool flag) = 0;
    virtual int64_t GetLastAutoincValue(int32_t fieldNo) = 0;
    virtual void BeginStatement() = 0;
    virtual void CommitStatement() = 0;
    virtual void RollbackStatement() = 0;
    // True when the current record satisfies every constraint (nothing raised).
    virtual bool CheckConstraints(bool inserting) = 0;

    // --- base operations ---
    // IndexName := name; IndexObjectID := its ObjectID in IndexDefs, -1 when none.
    void SetIndexName(const std::string& name);
    // Visible field data in the data-set format (record.h); 10005 for a visible number not
    // below the visible count (get), 10004 (set).
    bool GetFieldData(int32_t fieldNo, void* dest, const void* record) const;
    void SetFieldData(int32_t fieldNo, const void* source, void* record);
    // By table number (byTable) or visible number. NULL gives a null value. Bad numbers:
    // get 20191 by table, 10317 visible; set 20192 by table, 20193 visible. Setting casts a
    // copy of value (value itself never changes); a nil record means CurrentRecord.
    bool GetFieldValue(TZDBVariant& value, int32_t fieldNo, bool byTable) const;
    void SetFieldValue(const TZDBVariant& value, int32_t fieldNo, bool byTable, void* record = nullptr);
    void ClearStringFieldTails(void* record) const;
    // A zero-filled buffer of RecordSize bytes.
    void* AllocRecord() const;
    // An uninitialised buffer of RecordBufferSize bytes.
    void* AllocRecordBuffer() const;
    // Zero-fills RecordBufferSize bytes and calls InitRecord without defaults.
    void InitRecordBuffer(void* buffer);
    TZDBCursorPosition SavePosition() const { return Position; }
    void RestorePosition(const TZDBCursorPosition& position) { Position = position; }
    // Rebuilds the visible fields from table fields named in names, renamed by aliases (an
    // empty alias keeps the name; a taken name gets "_1", "_2", ...). 10321 for lists of
    // different lengths, 10322 for empty ones, 10323 "Cannot find field %s".
    void SetProjection(const TZDBStringList& names, const TZDBStringList& aliases);
    // Copies of the keys (keyBufferSize bytes each; nil for none); clears the record bitmap.
    void SetRange(const void* startKey, const void* endKey, bool startExclusive, bool endExclusive,
                  int32_t startKeyFieldCount, int32_t endKeyFieldCount);
    void CancelRange();
    // The second filter: an expression owned by the caller (nullptr drops it); bound to this
    // cursor; clears the record bitmap.
    void SetFilterExpression(ICursorExpression* expression);
    void ClearRecordBitmap();
    bool IsIndexSet() const { return IndexObjectID != -1; }
    bool IsFiltered() const { return FilterExpression || FilterExpression2 || OnFilterRecord; }
    bool IsRanged() const { return RangeStart || RangeEnd; }
    bool NeedsRecordBitmap() const { return IsFiltered() || IsRanged() || DistinctCount > 0; }
    int32_t SessionID() const { return Session ? Session->SessionID : NoSessionID; }

    std::string TableName;
    std::string IndexName;
    int32_t IndexObjectID = -1;
    TZDBBaseSession* Session;      // not owned
    void* CurrentRecord = nullptr; // the data-set layer's buffer, not owned
    TZDBFieldDefs TableFieldDefs;
    TZDBFieldDefs FieldDefs; // visible copies; TableFieldNo is the table position
    TZDBIndexDefs IndexDefs;
    TZDBConstraintDefs ConstraintDefs;
    std::unique_ptr<TZDBRecordBitmap> RecordBitmap;
    // How a filtered cursor in physical order steps, decided at its first step after its
    // subset changed: -1 not decided yet, 1 by reading the records in order and testing each
    // (no index serves its conditions), 0 through its record bitmap.
    int8_t SubsetByRecordScan = -1;
    std::vector<uint8_t> ScanRecord; // the record tested by such a step
    // Physical order through an index (SubsetByRecordScan 0) before the bitmap is built: the
    // records the index lets through, unread; each step reads the next of them and tests it.
    std::unique_ptr<TZDBRecordBitmap> CandidateBitmap;
    std::unique_ptr<TZDBIndexPositionCache> IndexPositionCache;
    int32_t RecordSize = 0;       // memory record
    int32_t RecordBufferSize = 0; // data-set record buffer (larger)
    int32_t FirstFieldOffset = 0;

    std::unique_ptr<ICursorExpression> FilterExpression; // from SetFilter, owned
    ICursorExpression* FilterExpression2 = nullptr;      // from SetFilterExpression, not owned
    std::function<bool(TZDBCursor&)> OnFilterRecord;     // per candidate record

    void* RangeStart = nullptr; // engine memory blocks of RecordSize bytes, owned
    void* RangeEnd = nullptr;
    uint8_t RangeStartExclusive = 0;
    uint8_t RangeEndExclusive = 0;
    int32_t RangeStartKeyFieldCount = 0;
    int32_t RangeEndKeyFieldCount = 0;
    void* KeyBuffer = nullptr; // FindKey's key, not owned
    int32_t KeyFieldCount = 0;
    int32_t DistinctCount = 0;

    TZDBCursorPosition Position;
    TZDBRecordID CurrentRecordID; // record-lock target of Edit, Post, Delete, Cancel
    void* OldRecord = nullptr;    // values when editing began, not owned
    int32_t BookmarkOffset = 0;   // 6-byte record ID and flag byte in a data-set buffer
    int32_t LastErrorCode = 0;
    std::string LastErrorText;

    // Open modes the engines read.
    uint8_t Exclusive = 0;        // the table is wanted exclusively
    uint8_t TemporaryStorage = 0; // temporary streams stay in memory
    uint8_t EngineInternal = 0;   // index DDL leaves the constraints alone
    uint8_t RepairFlag = 0;       // the table is opened for repair
    uint8_t TableLockHeld = 0;    // the cursor holds its table's open lock
    uint8_t DesignMode = 0;       // the components run inside a form designer
    // A disk table's record is read with its BLOB values (a data set's cursor: its records are
    // shown, and their values read, after the read is over, when another cursor or process may
    // have changed the record).
    uint8_t BlobsWithRecord = 0;

protected:
    const TZDBFieldDef& visibleField(int32_t fieldNo, int code) const;
    void freeRange();
};

// Holds a cursor's table lock (LockTableData) for a scope and lets it go on every way out; a
// failing unlock is not raised from the destructor.
class TZDBCursorTableLock {
public:
    explicit TZDBCursorTableLock(TZDBCursor& cursor) : cursor_(cursor) { cursor_.LockTableData(); }
    ~TZDBCursorTableLock() {
        try {
            cursor_.UnlockTableData();
        } catch (...) {
        }
    }
    TZDBCursorTableLock(const TZDBCursorTableLock&) = delete;
    TZDBCursorTableLock& operator=(const TZDBCursorTableLock&) = delete;

private:
    TZDBCursor& cursor_;
};

} // namespace zdb
