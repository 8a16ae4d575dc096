#pragma once
// The interface of one index of a table, and what an index needs of its table.
#include <cstdint>
#include <functional>
#include <memory>

#include "db/storage/metadata.h"
#include "db/storage/recordid.h"

namespace zdb {

class TZDBKeyPath;
class TZDBKeyValueCache;
class TZDBScanSearchCondition;

// Navigation: get modes and results.
enum : uint8_t { gmCurrent = 0, gmNext = 1, gmPrior = 2 };
enum : uint8_t { grOK = 0, grBOF = 1, grEOF = 2, grError = 3 };

struct TZDBNavigationRequest {
    uint8_t GetMode = gmNext;
    int32_t IndexObjectID = -1; // -1 physical order
    TZDBRecordID RecordID;
    void* RecordBuffer = nullptr; // memory record of the table
    bool Bof = false;
    bool Eof = false;
    uint8_t Result = grOK;
    // A single look at the record (gmCurrent): a record page that has to be read is not
    // kept in the page cache.
    bool Glance = false;
};

// What an index reads of its table.
class IZDBIndexTable {
public:
    virtual ~IZDBIndexTable() = default;
    virtual const TZDBFieldDefs& GetIndexFieldDefs() const = 0;
    // Reads the record into buffer (a memory record); false when there is no such record.
    virtual bool ReadIndexRecord(int32_t sessionID, const TZDBRecordID& id, void* buffer) = 0;
    // The same read made only to order index entries: many records are looked at once each,
    // so the table may keep their pages out of its cache.
    virtual bool ReadRecordForKey(int32_t sessionID, const TZDBRecordID& id, void* buffer) {
        return ReadIndexRecord(sessionID, id, buffer);
    }
    // The table's whole values of cut key columns (keyvaluecache.h); nullptr when it keeps
    // none, and the index reads the records.
    virtual TZDBKeyValueCache* KeyValueCache() { return nullptr; }
};

// Hands every record of a table to the visitor, in physical order.
using TZDBRecordVisitor = std::function<void(const TZDBRecordID& id, const void* record)>;
using TZDBRecordSource = std::function<void(int32_t sessionID, const TZDBRecordVisitor& visitor)>;

// The state of a range scan (AllocPosition / FindPosition).
struct TZDBIndexScanPosition {
    uint8_t Direction = 0; // 1 forward
    uint8_t Started = 0;
    // The end bound's position is not sought yet: the first hit was checked against the
    // bound itself, and the next step seeks it.
    bool EndPending = false;
    std::unique_ptr<TZDBKeyPath> EndPath;
    std::unique_ptr<TZDBKeyPath> CurrentPath;
    TZDBIndexScanPosition();
    ~TZDBIndexScanPosition();
};

class TZDBIndexPositionCache;

class TZDBIndex {
public:
    virtual ~TZDBIndex() = default;

    // Takes a copy of the definition; RootPageNo in it is set by CreateIndex.
    TZDBIndexDef IndexDef;

    // Builds an empty structure and, with a source, enters every record.
    virtual void CreateIndex(int32_t sessionID, const TZDBIndexDef& indexDef,
                             const TZDBRecordSource* source) = 0;
    virtual void DropIndex(int32_t sessionID) = 0;
    virtual void EmptyIndex(int32_t sessionID) = 0;
    virtual void OpenIndex(const TZDBIndexDef& indexDef) = 0;
    virtual void RebuildIndex(int32_t sessionID, const TZDBRecordSource* source) = 0;
    virtual void GetRecord(int32_t sessionID, TZDBNavigationRequest& request, int64_t stamp,
                           TZDBIndexPositionCache* cache) = 0;
    virtual void SeekNextByKey(int32_t sessionID, TZDBNavigationRequest& request, int64_t stamp,
                               TZDBIndexPositionCache* cache) = 0;
    virtual std::unique_ptr<TZDBKeyPath> CreateKeyPath() = 0;
    virtual bool FindRecordKeyPath(int32_t sessionID, const TZDBRecordID& id, TZDBKeyPath& path,
                                   const void* record) = 0;
    virtual int CompareKeyPaths(const TZDBKeyPath* a, const TZDBKeyPath* b) = 0;
    virtual int64_t GetRecNoByRecordID(int32_t sessionID, const TZDBRecordID& id, const void* record) = 0;
    virtual void GetRecordByRecNo(int32_t sessionID, TZDBRecordID& id, int64_t recNo) = 0;
    // Of each run of equal keys (first distinctColumns columns) among the records isSet
    // accepts, the first stays and clear is called for the later ones.
    virtual void ExcludeDuplicateKeys(int32_t sessionID,
                                      const std::function<bool(const TZDBRecordID&)>& isSet,
                                      const std::function<void(const TZDBRecordID&)>& clear,
                                      int32_t distinctColumns) = 0;
    virtual std::unique_ptr<TZDBIndexScanPosition> AllocPosition() = 0;
    virtual bool FindPosition(int32_t sessionID, bool restart, TZDBIndexScanPosition* position,
                              TZDBRecordID& id, const void* record,
                              const TZDBScanSearchCondition* endCondition,
                              const TZDBScanSearchCondition* startCondition, bool forward) = 0;
    virtual int CompareRecordKeys(const void* recordA, const void* recordB, int32_t fieldCount) = 0;
    virtual int ConditionBias(uint8_t comparisonType) const = 0;
    virtual int64_t EstimateRecordCount(int32_t sessionID, const TZDBScanSearchCondition* a,
                                        const TZDBScanSearchCondition* b, int64_t total) = 0;
    virtual bool CheckUnique(int32_t sessionID, const void* record) = 0;
    virtual bool CheckUniqueOnUpdate(int32_t sessionID, const void* oldRecord, const void* newRecord) = 0;
    virtual void InsertEntry(int32_t sessionID, const TZDBRecordID& id, const void* record) = 0;
    virtual void DeleteEntry(int32_t sessionID, const TZDBRecordID& id, const void* record) = 0;
    virtual void UpdateEntry(int32_t sessionID, const TZDBRecordID& id, const void* oldRecord,
                             const void* newRecord, bool deleteOnly) = 0;
    virtual int32_t EntriesPerPage() const = 0;
    virtual bool FollowKeyPath(int32_t sessionID, const TZDBKeyPath& path, TZDBRecordID& id) = 0;
};

} // namespace zdb
