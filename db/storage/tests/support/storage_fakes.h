#pragma once
// Small in-test engine: a session, a record manager holding records in a vector, an index
// that keeps its entries in a list and logs every call, a table data and a database data
// over them, and a cursor whose table operations the tests do not need.
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/base/errors.h"
#include "db/base/typeconv.h"
#include "db/storage/cursor.h"
#include "db/storage/databasedata.h"
#include "db/storage/record.h"
#include "db/storage/tabledata.h"

namespace zdbtest {

using namespace zdb;

// Reports itself inactive and without database data. Only the transaction calls change state,
// setting InTransaction to 1 on start and back to 0 on commit or rollback.
class TestSession : public TZDBBaseSession {
public:
    bool IsActive() const override { return false; }
    void SetActive(bool) override {}
    bool GetSkipPageCheck() const override { return false; }
    void SetSkipPageCheck(bool) override {}
    void CreateDatabase() override {}
    TZDBDatabaseData* GetDatabaseData() override { return nullptr; }
    bool TableExists(const std::string&) override { return false; }
    void StartTransaction() override { InTransaction = 1; }
    void Commit(bool) override { InTransaction = 0; }
    void Rollback() override { InTransaction = 0; }
};

// Record ID = {position in the vector, 0}; a deleted record leaves an empty slot.
class FakeRecordManager : public TZDBBaseRecordManager {
public:
    // Every insert and update copies exactly RecordSize bytes from the caller's buffer, so that
    // buffer must be at least this long.
    explicit FakeRecordManager(int32_t recordSize) : RecordSize(recordSize) {}

    // Drops every slot, so the next insert gets ID {0,0} again. Counter still rises, so the change
    // counter sees the emptying.
    void EmptyRecords(int32_t) override {
        Records.clear();
        ++Counter;
    }
    // Always appends and never reuses a deleted slot, so IDs stay stable. For example, the third
    // insert into an empty manager gets {2,0}.
    bool InsertRecord(int32_t, const void* record, TZDBRecordID& recordID) override {
        auto* b = static_cast<const unsigned char*>(record);
        Records.emplace_back(b, b + RecordSize);
        recordID = {int32_t(Records.size() - 1), 0};
        ++Counter;
        return true;
    }
    // An out-of-range or deleted ID returns false without touching the data or Counter.
    bool UpdateRecord(int32_t, const void* record, const TZDBRecordID& recordID) override {
        if (!holds(recordID)) return false;
        auto* b = static_cast<const unsigned char*>(record);
        Records[size_t(recordID.PageNo)].assign(b, b + RecordSize);
        ++Counter;
        return true;
    }
    // The slot is cleared rather than erased, so the IDs of later records keep pointing at the
    // same data. Deleting the same ID twice returns false the second time.
    bool DeleteRecord(int32_t, const TZDBRecordID& recordID) override {
        if (!holds(recordID)) return false;
        Records[size_t(recordID.PageNo)].clear();
        ++Counter;
        return true;
    }
    // Any mode other than gmCurrent is a step to a neighbour. A null RecordBuffer only checks that
    // the record exists and sets the result.
    void GetRecord(int32_t, TZDBNavigationRequest& request) override {
        if (request.GetMode != gmCurrent) return step(request);
        if (!holds(request.RecordID)) {
            request.Result = grError;
            return;
        }
        if (request.RecordBuffer)
            std::memcpy(request.RecordBuffer, Records[size_t(request.RecordID.PageNo)].data(),
                        size_t(RecordSize));
        request.Result = grOK;
    }
    // Physical order over the live records.
    void step(TZDBNavigationRequest& request) {
        bool forward = request.GetMode == gmNext;
        int64_t pos = request.Bof ? -1 : request.Eof ? int64_t(Records.size()) : request.RecordID.PageNo;
        for (pos += forward ? 1 : -1; pos >= 0 && pos < int64_t(Records.size()); pos += forward ? 1 : -1)
            if (!Records[size_t(pos)].empty()) {
                request.RecordID = {int32_t(pos), 0};
                request.Bof = request.Eof = false;
                request.Result = grOK;
                if (request.RecordBuffer)
                    std::memcpy(request.RecordBuffer, Records[size_t(pos)].data(), size_t(RecordSize));
                return;
            }
        request.Result = forward ? grEOF : grBOF;
        (forward ? request.Eof : request.Bof) = true;
    }
    int CompareRecordIDs(const TZDBRecordID& a, const TZDBRecordID& b) override {
        return zdb::CompareRecordIDs(a, b);
    }
    // One-based and counts deleted slots too, so slot 2 is position 3 whatever came before it.
    int64_t GetRecordPosition(int32_t, const TZDBRecordID& recordID) override { return recordID.PageNo + 1; }

    // Counts live records only, unlike Records.size(), which FakeTableData::GetRecordNoBound uses
    // and which includes deleted slots.
    int64_t Count() const {
        return std::count_if(Records.begin(), Records.end(), [](const auto& r) { return !r.empty(); });
    }
    // Fails for negative, past-the-end and deleted IDs alike.
    bool holds(const TZDBRecordID& id) const {
        return id.PageNo >= 0 && size_t(id.PageNo) < Records.size() && !Records[size_t(id.PageNo)].empty();
    }

    int32_t RecordSize;
    std::vector<std::vector<unsigned char>> Records;
    // Bumped by every successful change and by emptying. FakeTableData::GetChangeCounter reports
    // it.
    int64_t Counter = 0;
};

// Logs every call as "<index name>:<call>[:<record page>]"; uniqueness compares the indexed
// fields' values of the table's records (two NULLs are equal).
class FakeIndex : public TZDBIndex {
public:
    // Table and Log are references. The log vector is the owning FakeTableData's, so the index
    // must not outlive that table.
    FakeIndex(IZDBIndexTable& table, std::vector<std::string>& log) : Table(table), Log(log) {}

    // The root page number is derived from the object ID, so ObjectID 7 gives 107. The log gets a
    // create entry, then one fill entry per record the source yields.
    void CreateIndex(int32_t, const TZDBIndexDef& def, const TZDBRecordSource* source) override {
        IndexDef.Assign(def);
        IndexDef.RootPageNo = 100 + IndexDef.ObjectID;
        Log.push_back(name() + ":create");
        fill(source);
    }
    // Only takes the definition and logs. Unlike CreateIndex, it reads no records.
    void OpenIndex(const TZDBIndexDef& def) override {
        IndexDef.Assign(def);
        Log.push_back(name() + ":open");
    }
    void DropIndex(int32_t) override { Log.push_back(name() + ":drop"); }
    void EmptyIndex(int32_t) override { Log.push_back(name() + ":empty"); }
    void RebuildIndex(int32_t, const TZDBRecordSource* source) override {
        Log.push_back(name() + ":rebuild");
        fill(source);
    }

    // Navigation and key-path members throw through unused(). GetRecNoByRecordID always returns
    // -1, and EstimateRecordCount returns the total it is given, ignoring both conditions.
    void GetRecord(int32_t, TZDBNavigationRequest&, int64_t, TZDBIndexPositionCache*) override { unused(); }
    void SeekNextByKey(int32_t, TZDBNavigationRequest&, int64_t, TZDBIndexPositionCache*) override {
        unused();
    }
    std::unique_ptr<TZDBKeyPath> CreateKeyPath() override { unused(); }
    bool FindRecordKeyPath(int32_t, const TZDBRecordID&, TZDBKeyPath&, const void*) override { unused(); }
    int CompareKeyPaths(const TZDBKeyPath*, const TZDBKeyPath*) override { unused(); }
    int64_t GetRecNoByRecordID(int32_t, const TZDBRecordID&, const void*) override { return -1; }
    void GetRecordByRecNo(int32_t, TZDBRecordID&, int64_t) override { unused(); }
    void ExcludeDuplicateKeys(int32_t, const std::function<bool(const TZDBRecordID&)>&,
                              const std::function<void(const TZDBRecordID&)>&, int32_t) override {
        unused();
    }
    std::unique_ptr<TZDBIndexScanPosition> AllocPosition() override { unused(); }
    bool FindPosition(int32_t, bool, TZDBIndexScanPosition*, TZDBRecordID&, const void*,
                      const TZDBScanSearchCondition*, const TZDBScanSearchCondition*, bool) override {
        unused();
    }
    int ConditionBias(uint8_t) const override { return 0; }
    int64_t EstimateRecordCount(int32_t, const TZDBScanSearchCondition*, const TZDBScanSearchCondition*,
                                int64_t total) override {
        return total;
    }
    int32_t EntriesPerPage() const override { return 1; }
    bool FollowKeyPath(int32_t, const TZDBKeyPath&, TZDBRecordID&) override { unused(); }

    // Compares the first fieldCount index columns, capped at the index's column count. Each
    // column's field is looked up by name in the table's index field defs, its value is read at
    // MemoryOffset with its null flag, and the first non-zero result decides.
    int CompareRecordKeys(const void* a, const void* b, int32_t fieldCount) override {
        const TZDBFieldDefs& fields = Table.GetIndexFieldDefs();
        for (int32_t c = 0; c < fieldCount && c < IndexDef.GetColumnCount(); ++c) {
            int32_t no = fields.IndexOfName(IndexDef.GetColumn(c).FieldName);
            const TZDBFieldDef& f = fields.GetFieldDef(no);
            int r = CompareCodeToInteger(CompareValuesSized(
                static_cast<const unsigned char*>(a) + f.MemoryOffset, f.MemoryDataSize, f.BaseDataType,
                IsFieldNull(a, no), static_cast<const unsigned char*>(b) + f.MemoryOffset, f.MemoryDataSize,
                f.BaseDataType, IsFieldNull(b, no), false, -1));
            if (r != 0) return r;
        }
        return 0;
    }
    bool CheckUnique(int32_t, const void* record) override;
    // An unchanged key is always accepted, so a record does not clash with its own stored copy. A
    // changed key gets the full scan of CheckUnique.
    bool CheckUniqueOnUpdate(int32_t sessionID, const void* oldRecord, const void* newRecord) override {
        if (CompareRecordKeys(oldRecord, newRecord, IndexDef.GetColumnCount()) == 0) return true;
        return CheckUnique(sessionID, newRecord);
    }

    // Entries carry the record's slot, so index "ByA" inserting record 3 logs "ByA:insert:3".
    void InsertEntry(int32_t, const TZDBRecordID& id, const void*) override {
        Log.push_back(name() + ":insert:" + std::to_string(id.PageNo));
    }
    void DeleteEntry(int32_t, const TZDBRecordID& id, const void*) override {
        Log.push_back(name() + ":delete:" + std::to_string(id.PageNo));
    }
    void UpdateEntry(int32_t, const TZDBRecordID& id, const void*, const void*, bool) override {
        Log.push_back(name() + ":update:" + std::to_string(id.PageNo));
    }

    // Runs the source with a callback that logs each record it reports. A null source logs
    // nothing.
    void fill(const TZDBRecordSource* source) {
        if (source)
            (*source)(0, [&](const TZDBRecordID& id, const void*) {
                Log.push_back(name() + ":fill:" + std::to_string(id.PageNo));
            });
    }
    std::string name() const { return IndexDef.Name; }
    // Engine members these tests do not reach throw, so a stray call ends in an exception rather
    // than a made-up result.
    [[noreturn]] static void unused() { throw EZDBException(99999, "not used by these tests"); }
    IZDBIndexTable& Table;
    std::vector<std::string>& Log;
};

class FakeTableData : public TZDBTableData {
public:
    // The index factory ignores the page manager and captures this, so every FakeIndex writes into
    // this table's Log. No record manager exists yet, which is why GetChangeCounter and
    // GetRecordCount check for null.
    FakeTableData(TZDBDatabaseData* db, std::string name) : TZDBTableData(db, std::move(name)) {
        FieldManager = std::make_unique<TZDBBaseFieldManager>(this);
        IndexManager = std::make_unique<TZDBBaseIndexManager>(
            this, nullptr,
            [this](TZDBPageManager*, IZDBIndexTable& t) { return std::make_unique<FakeIndex>(t, Log); });
        ConstraintManager = std::make_unique<TZDBBaseConstraintManager>(this);
    }

    // Fields, then the record manager sized for them.
    void Define(const TZDBFieldDefs& fields) {
        SetFieldDefs(fields);
        CreateRecordManager();
    }
    // The static_cast holds only while CreateRecordManager is the override below.
    FakeRecordManager& Records() { return static_cast<FakeRecordManager&>(*RecordManager); }

    void CreateRecordManager() override {
        RecordManager = std::make_unique<FakeRecordManager>(FieldManager->GetMemoryRecordSize());
    }
    void CreateTable(TZDBCursor*) override {}
    // Record numbers here are zero-based slot indexes, and the bound includes deleted slots.
    // FakeRecordManager::GetRecordPosition, by contrast, is one-based.
    int64_t GetRecordNoBound() override { return int64_t(Records().Records.size()); }
    int64_t RecordIDToRecNo(const TZDBRecordID& id) override { return id.PageNo; }
    TZDBRecordID RecNoToRecordID(int64_t recNo) override { return {int32_t(recNo), 0}; }
    int64_t GetChangeCounter() override { return RecordManager ? Records().Counter : 0; }

    // Cursor navigation and blob access return neutral values, except FreeBlob, which logs the
    // field number it was asked to free.
    TZDBGetResult GetRecord(TZDBCursor&, uint8_t) override { return grError; }
    bool Locate(TZDBCursor&, ICursorExpression*) override { return false; }
    bool GotoKey(TZDBCursor&, uint8_t) override { return false; }
    void SetRecNo(TZDBCursor&, int64_t) override {}
    int64_t GetRecNo(TZDBCursor&) override { return -1; }
    int64_t GetCursorRecordCount(TZDBCursor&) override { return Records().Count(); }
    void WriteBlobStream(TZDBCursor&, int32_t, plat::TStream&) override {}
    void FreeBlob(void*, int32_t fieldNo) override { Log.push_back("freeblob:" + std::to_string(fieldNo)); }
    std::unique_ptr<plat::TStream> GetBlobStream(TZDBCursor&, int32_t, uint8_t) override { return nullptr; }
    void GetBlobData(TZDBCursor&, int32_t, TZDBVariant&) override {}
    void SetBlobData(TZDBCursor&, int32_t, const TZDBVariant&) override {}
    void FreeBlobData(TZDBCursor&, int32_t) override {}

    // Records and indexes move together, as an engine's record changes do.
    bool InsertRecord(TZDBCursor& cursor) override {
        TZDBRecordID id;
        if (!RecordManager->InsertRecord(cursor.SessionID(), cursor.CurrentRecord, id)) return false;
        IndexManager->InsertIntoAllIndexes(cursor.SessionID(), cursor.CurrentRecord, id);
        cursor.CurrentRecordID = id;
        return true;
    }
    // The old bytes are copied first because the record manager overwrites the slot in place, and
    // the index update needs the old keys. at() throws on a bad ID before anything changes.
    bool UpdateRecord(TZDBCursor& cursor) override {
        std::vector<unsigned char> old = Records().Records.at(size_t(cursor.CurrentRecordID.PageNo));
        if (!RecordManager->UpdateRecord(cursor.SessionID(), cursor.CurrentRecord, cursor.CurrentRecordID))
            return false;
        IndexManager->UpdateAllIndexes(cursor.SessionID(), old.data(), cursor.CurrentRecord,
                                       cursor.CurrentRecordID, false);
        return true;
    }
    // Index entries are removed first, keyed by the cursor's current record bytes, so those bytes
    // must hold the stored record's values.
    bool DeleteRecord(TZDBCursor& cursor) override {
        IndexManager->DeleteFromAllIndexes(cursor.SessionID(), cursor.CurrentRecord, cursor.CurrentRecordID);
        return RecordManager->DeleteRecord(cursor.SessionID(), cursor.CurrentRecordID);
    }
    void SetPhysicalRecNo(TZDBCursor&, int64_t) override {}
    int64_t GetPhysicalRecNo(TZDBCursor&) override { return -1; }
    int64_t GetRecordCount(TZDBCursor*) override { return RecordManager ? Records().Count() : 0; }

    // Shared by this table's FakeIndex objects, and appended to by FreeBlob.
    std::vector<std::string> Log;
};

// Non-unique, non-primary indexes always pass. Otherwise every live record is compared, so a
// record already stored matches itself. The cast assumes Table is a FakeTableData.
inline bool FakeIndex::CheckUnique(int32_t, const void* record) {
    if (!IndexDef.IsUnique() && !IndexDef.IsPrimary()) return true;
    for (const auto& r : static_cast<FakeTableData&>(Table).Records().Records)
        if (!r.empty() && CompareRecordKeys(r.data(), record, IndexDef.GetColumnCount()) == 0) return false;
    return true;
}

class FakeDatabaseData : public TZDBDatabaseData {
public:
    // Created counts the tables made, so tests can check that each name is made once.
    TZDBTableData* CreateTableData(TZDBCursor& cursor) override {
        ++Created;
        return AddTableData(std::make_unique<FakeTableData>(this, cursor.TableName));
    }
    // Hands out 1, 2, 3 and so on, and each call uses one ID up.
    int32_t GetNextObjectID() override { return NextObjectID++; }

    int32_t NextObjectID = 1;
    int Created = 0;
};

// A cursor whose engine operations these tests never call.
class TestCursor : public TZDBCursor {
public:
    // Insert and the lock calls succeed quietly. Every other engine member throws through no().
    explicit TestCursor(TZDBBaseSession* session) : TZDBCursor(session) {}

    void CreateTable() override { no(); }
    void DeleteTable() override { no(); }
    void EmptyTable() override { no(); }
    void RenameTable(const std::string&) override { no(); }
    void LoadFieldDefs() override { no(); }
    void OpenTable() override { no(); }
    void CloseTable() override { no(); }
    void LockTableData() override { no(); }
    void UnlockTableData() override { no(); }
    bool LockTable(uint8_t, int32_t, bool, uint32_t) override { return true; }
    bool UnlockTable(uint8_t) override { return true; }
    void AddIndex(const TZDBIndexDef&) override { no(); }
    void DeleteIndex(const std::string&) override { no(); }
    void DeleteAllIndexes() override { no(); }
    std::string FindIndexByFields(const TZDBStringList&, const TZDBStringList&,
                                  const TZDBStringList&) override {
        no();
    }
    bool IndexExists(const std::string&) override { no(); }
    void ReadField(int32_t, bool, TZDBCursor&, int32_t) override { no(); }
    void InitRecord(void* record, bool) override { zdb::InitRecord(TableFieldDefs, record); }
    int64_t GetRecordCount() override { no(); }
    TZDBGetResult GetRecord(uint8_t) override { no(); }
    void SetRecNo(int64_t) override { no(); }
    int64_t GetRecNo() override { no(); }
    void First() override { no(); }
    void Last() override { no(); }
    void Insert() override {}
    void Edit() override { no(); }
    void Cancel(bool) override { no(); }
    void Post(bool) override { no(); }
    void Delete() override { no(); }
    void SwitchToIndex(const std::string&) override { no(); }
    void SetFilter(const std::string&, bool, bool) override { no(); }
    void DropFilter() override { no(); }
    bool Locate(const TZDBStringList&, const std::vector<plat::Variant>&, uint8_t) override { no(); }
    bool FindKey(uint8_t) override { no(); }
    bool LocateByComparison(int32_t, uint8_t, const TZDBVariant&) override { no(); }
    std::unique_ptr<plat::TStream> OpenBlob(int32_t, uint8_t) override { no(); }
    void CloseBlob(int32_t) override { no(); }
    void FreeBlobs(bool) override { no(); }
    int64_t GetLastAutoincValue(int32_t) override { no(); }
    void BeginStatement() override { no(); }
    void CommitStatement() override { no(); }
    void RollbackStatement() override { no(); }
    bool CheckConstraints(bool) override { no(); }

    // Takes the table's definitions, as an opening cursor does.
    void LoadFrom(TZDBTableData& table) {
        TableName = table.TableName;
        TableFieldDefs.Assign(table.GetFieldDefs());
        FieldDefs.Assign(table.GetFieldDefs());
        for (int32_t i = 0; i < FieldDefs.GetCount(); ++i)
            FieldDefs.GetFieldDef(i).TableFieldNo = i;
        IndexDefs.Assign(table.GetIndexDefs());
        table.PrepareCursor(*this);
        RecordBufferSize = RecordSize + 16;
        record.assign(size_t(RecordSize), 0);
        CurrentRecord = record.data();
        InitRecord(CurrentRecord, false);
    }

    [[noreturn]] static void no() { throw EZDBException(99999, "not used by these tests"); }
    std::vector<unsigned char> record;
};

// A filter that gives no index conditions: a test over the record it is bound to.
class RecordPredicate : public ICursorExpression {
public:
    explicit RecordPredicate(std::function<bool(const uint8_t* record)> test) : test_(std::move(test)) {}
    void CollectScanConditions(TZDBScanSearchConditionArray&, const IScanIndexDefs&,
                               TZDBBaseSession*) override {}
    bool ExtendScanCondition(TZDBScanSearchCondition&, const IScanIndexDef&, TZDBBaseSession*) override {
        return false;
    }
    void RemoveScanConditionNodes(TZDBScanSearchConditionArray&, int32_t, int32_t) override {}
    void AddOperand(TZDBExprNode*) override {}
    void BindToCursor(TZDBCursor*) override {}
    void SetRecordBuffer(const void* buffer, bool) override { record_ = static_cast<const uint8_t*>(buffer); }
    bool GetBooleanValue() override { return test_(record_); }
    bool IsEmptyCondition() const override { return false; }

    // An INTEGER field's value in a record (NULL or not).
    static int32_t IntAt(const uint8_t* record, int32_t offset) {
        int32_t v;
        std::memcpy(&v, record + offset, 4);
        return v;
    }

private:
    std::function<bool(const uint8_t*)> test_;
    const uint8_t* record_ = nullptr;
};

} // namespace zdbtest
