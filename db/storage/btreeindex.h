#pragma once
// The B-tree record index: one index of one table, a tree of record keys whose leaf values are
// the records' 6-byte record IDs.
//
// String columns cut to their indexed length: entries whose cut keys tie are ordered by the
// whole values of their records (read through the table), then by record ID, so a value is
// found in O(log n) reads even when many values share their first bytes. Every answer that
// depends on the whole value compares full keys: uniqueness, removal of duplicate keys,
// skipping to the next key and the bounds of range scans, so two values that only share their
// first bytes are never taken for equal. The table changes a stored record only after its
// index entries (an entry naming the probe's own record is matched by its record ID).
#include <cstdint>
#include <vector>

#include "db/storage/btree.h"
#include "db/storage/indexintf.h"

namespace zdb {

class TZDBBTreeRecordIndex : public TZDBIndex {
public:
    // pageManager: the pages of this index; table: field definitions and record reads.
    TZDBBTreeRecordIndex(TZDBPageManager& pageManager, IZDBIndexTable& table);

    // Table ID written into the header of every new index page (-1 none).
    int32_t TableID = -1;

    void CreateIndex(int32_t sessionID, const TZDBIndexDef& indexDef,
                     const TZDBRecordSource* source) override;
    void DropIndex(int32_t sessionID) override;
    void EmptyIndex(int32_t sessionID) override;
    void OpenIndex(const TZDBIndexDef& indexDef) override;
    void RebuildIndex(int32_t sessionID, const TZDBRecordSource* source) override;
    void GetRecord(int32_t sessionID, TZDBNavigationRequest& request, int64_t stamp,
                   TZDBIndexPositionCache* cache) override;
    void SeekNextByKey(int32_t sessionID, TZDBNavigationRequest& request, int64_t stamp,
                       TZDBIndexPositionCache* cache) override;
    std::unique_ptr<TZDBKeyPath> CreateKeyPath() override;
    bool FindRecordKeyPath(int32_t sessionID, const TZDBRecordID& id, TZDBKeyPath& path,
                           const void* record) override;
    int CompareKeyPaths(const TZDBKeyPath* a, const TZDBKeyPath* b) override;
    int64_t GetRecNoByRecordID(int32_t sessionID, const TZDBRecordID& id, const void* record) override;
    void GetRecordByRecNo(int32_t sessionID, TZDBRecordID& id, int64_t recNo) override;
    void ExcludeDuplicateKeys(int32_t sessionID, const std::function<bool(const TZDBRecordID&)>& isSet,
                              const std::function<void(const TZDBRecordID&)>& clear,
                              int32_t distinctColumns) override;
    std::unique_ptr<TZDBIndexScanPosition> AllocPosition() override;
    // The next entry of a range scan. Its steps, in order: the scan placed when it starts
    // (placeScan: at the start bound, at its first or last entry, or at the record it went on
    // from); the end bound's position sought (prepareScanEnd); then one entry on at a time until
    // one meets the bounds or the end is passed (stepScan).
    bool FindPosition(int32_t sessionID, bool restart, TZDBIndexScanPosition* position, TZDBRecordID& id,
                      const void* record, const TZDBScanSearchCondition* endCondition,
                      const TZDBScanSearchCondition* startCondition, bool forward) override;
    int CompareRecordKeys(const void* recordA, const void* recordB, int32_t fieldCount) override;
    int ConditionBias(uint8_t comparisonType) const override;
    int64_t EstimateRecordCount(int32_t sessionID, const TZDBScanSearchCondition* a,
                                const TZDBScanSearchCondition* b, int64_t total) override;
    bool CheckUnique(int32_t sessionID, const void* record) override;
    bool CheckUniqueOnUpdate(int32_t sessionID, const void* oldRecord, const void* newRecord) override;
    void InsertEntry(int32_t sessionID, const TZDBRecordID& id, const void* record) override;
    void DeleteEntry(int32_t sessionID, const TZDBRecordID& id, const void* record) override;
    void UpdateEntry(int32_t sessionID, const TZDBRecordID& id, const void* oldRecord, const void* newRecord,
                     bool deleteOnly) override;
    int32_t EntriesPerPage() const override;
    bool FollowKeyPath(int32_t sessionID, const TZDBKeyPath& path, TZDBRecordID& id) override;

    // Integrity check of the tree (see TZDBBTree::CheckIntegrity); returns the entry count.
    int64_t CheckIntegrity(int32_t sessionID);
    int64_t GetEntryCount(int32_t sessionID);
    TZDBRecordKeyRef& KeyRef() { return keyRef_; }
    // The record ID at a leaf path.
    TZDBRecordID GetPathRecordID(int32_t sessionID, const TZDBKeyPath& path);

private:
    // The tree; records read to order cut keys are read in this session.
    TZDBBTree tree(int32_t sessionID);
    std::vector<uint8_t> fullKey(const void* record) const;
    void buildKeyRef();
    void checkRoot(int code) const;
    void fill(int32_t sessionID, const TZDBRecordSource* source);
    // Reads the record of an entry into the scratch buffer (20170 when it cannot be read) and
    // builds its full key.
    void readFullKey(int32_t sessionID, const TZDBRecordID& id, std::vector<uint8_t>& fullKey);
    // Whether the full key of a record meets "key <type> condition key" over the condition's
    // columns (prefix-compared when the condition is partial).
    bool meetsCondition(const std::vector<uint8_t>& fullKey, const TZDBScanSearchCondition& cond);
    // Applies a condition's column count and compare lengths to the key reference.
    void applyCondition(const TZDBScanSearchCondition& cond, const TZDBScanSearchCondition* partialFrom);
    // --- the steps of FindPosition ---
    struct ScanRun;
    bool placeScan(ScanRun& run, const TZDBRecordID& id, const void* record, bool& step);
    // A scan going on from a record: from the record's own entry, or from the start bound when
    // the record lies before it (Step then cleared: the start bound's entry is the next one).
    bool resumeAfterStart(ScanRun& run, const TZDBRecordID& id, const void* record, bool& step);
    // Sets FirstAgainstBound when the first entry is checked against the start bound in place
    // of an end position sought now.
    bool prepareScanEnd(ScanRun& run, bool& firstAgainstBound);
    // The position of the last entry within the end bound (the start bound when there is no
    // other), in the scan's direction.
    bool seekScanEnd(ScanRun& run);
    // The entry just read (its key in the run's key buffer) is not after the start bound's key.
    bool entryWithinStartKey(ScanRun& run, const uint8_t* value);
    bool stepScan(ScanRun& run, TZDBRecordID& id, bool step, bool firstAgainstBound);
    bool finishGet(int32_t sessionID, TZDBNavigationRequest& request, TZDBKeyPath& path, int64_t stamp,
                   TZDBIndexPositionCache* cache, bool entryRead = false);

    TZDBPageManager& pageManager_;
    IZDBIndexTable& table_;
    TZDBRecordKeyRef keyRef_;
    std::vector<uint8_t> scratchRecord_;
    std::vector<uint8_t> tieRecord_;
    // While one search or insert runs no record changes: the full keys of the records its
    // compares read are kept for the rest of it, so that each record is read once.
    struct RememberedKey {
        uint8_t Value[TZDBRecordID::StoredSize];
        std::vector<uint8_t> FullKey;
    };
    friend class RecordKeyMemoScope;
    std::vector<RememberedKey> keyMemo_;
    size_t keyMemoNext_ = 0, keyMemoCount_ = 0;
    int keyMemoDepth_ = 0;
    // The full key of the record an entry value names, through the memo while it is on;
    // false when the record cannot be read.
    bool recordFullKey(int32_t sessionID, const uint8_t* value, std::vector<uint8_t>& record,
                       uint8_t* fullKey);
    // The whole value of a field of the record an entry value names, from the table's cache
    // (the record read once when the cache lacks it); false when it cannot be read.
    bool wholeValueOf(int32_t sessionID, const uint8_t* value, int32_t fieldNo, TZDBWholeValue& whole);
    // The full key of an entry (its stored key and value): the stored key with the whole
    // values of its cut columns from the table's cache, or the record's full key without
    // one (20170 when the record cannot be read).
    void entryFullKey(int32_t sessionID, const uint8_t* key, const uint8_t* value,
                      std::vector<uint8_t>& fullKey);
    // Scratch keys of a navigation step (callers hold the table's lock).
    std::vector<uint8_t> priorKey_, entryKey_, recordKey_;
    // Key buffers of an insert, delete or search, handed out again to the next one (such
    // operations may nest: each takes a buffer of its own while it runs).
    class KeyBuffer {
    public:
        KeyBuffer(const TZDBBTreeRecordIndex& index, size_t size);
        ~KeyBuffer();
        KeyBuffer(KeyBuffer&& other) noexcept : index_(other.index_), bytes_(std::move(other.bytes_)) {}
        KeyBuffer& operator=(const KeyBuffer&) = delete;
        uint8_t* data() { return bytes_.data(); }

    private:
        const TZDBBTreeRecordIndex& index_;
        std::vector<uint8_t> bytes_;
    };
    mutable std::vector<std::vector<uint8_t>> spareKeys_;
    // The record's key and full key in buffers of their own.
    struct RecordKeys {
        RecordKeys(const TZDBBTreeRecordIndex& index, const void* record);
        KeyBuffer Key, Full;
    };
    KeyBuffer fullKeyBuffer(const void* record) const;
    uint8_t entryValue_[TZDBRecordID::StoredSize] = {};
    int32_t session_ = -1;
};

} // namespace zdb
