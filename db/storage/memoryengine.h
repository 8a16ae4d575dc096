#pragma once
// The memory engine's storage: records of a table in one growing array with a deleted
// bitmap, and index pages in memory. Nothing is written to a file.
#include <cstdint>
#include <memory>
#include <vector>

#include "db/base/containers.h"
#include "db/storage/pages.h"
#include "db/storage/recordmanager.h"

namespace zdb {

// Headerless 4096-byte pages whose buffers the manager keeps (stable addresses, zeroed,
// never freed before the manager) and lends to the pages.
class TZDBMemoryPageManager : public TZDBPageManager {
public:
    static constexpr int32_t MemoryPageSize = 4096;
    static constexpr int32_t GrowthStep = 50;

    TZDBMemoryPageManager();
    ~TZDBMemoryPageManager() override;

    int32_t GetTotalPageCount() override { return HighestPageNo + 1; }
    // The lowest free number, else the next after the highest; "Not released page is
    // allocated" (20037) when the bits say the number is taken.
    void AllocatePage(TZDBPage& page) override;
    void FreePage(int32_t pageNo) override;
    // A page not allocated raises 10392 / 10393 "Not released page is allocated".
    bool ReadPage(TZDBPage& page) override;
    void WritePage(TZDBPage& page) override;
    // Pages carry no version: a cached page is always valid.
    bool ReadStoredPageVersion(int32_t pageNo, uint32_t& version) override;

    // u32 capacity, u32 highest page number, u32 growth step, u16 page size, u16 page header
    // size, u32 allocated count, the bits of the pages in use, then capacity × 4096 bytes of
    // pages. Write errors 10362-10368, read errors 10369-10375 in that order. A stream that is
    // short or does not describe a consistent manager is refused (10375) and the manager stays
    // as it was; page buffers lent out stay valid.
    void SaveToStream(TZDBStream& stream) override;
    void LoadFromStream(TZDBStream& stream) override;

    bool IsAllocated(int32_t pageNo) const;
    int32_t AllocatedCount = 0;
    int32_t HighestPageNo = -1;
    int32_t Capacity = 0;
    int32_t GrowthStepValue = GrowthStep;

private:
    uint8_t* bufferFor(int32_t pageNo);

    TZDBBitsArray used_;
    std::vector<std::unique_ptr<uint8_t[]>> buffers_;
};

// The records of a memory table. Record ID: (entry index, 0).
class TZDBMemoryRecordManager : public TZDBBaseRecordManager {
public:
    // Record size 0 raises "Invalid record size = 0" (10011).
    TZDBMemoryRecordManager(int32_t recordSize, int32_t growthStep);

    void EmptyRecords(int32_t sessionID) override;
    bool InsertRecord(int32_t sessionID, const void* memoryRecord, TZDBRecordID& recordID) override;
    bool UpdateRecord(int32_t sessionID, const void* memoryRecord, const TZDBRecordID& recordID) override;
    // After the last entry was deleted, Last names the new last entry (the table moves its
    // cursor there).
    bool DeleteRecord(int32_t sessionID, const TZDBRecordID& recordID) override;
    void GetRecord(int32_t sessionID, TZDBNavigationRequest& request) override;
    int CompareRecordIDs(const TZDBRecordID& a, const TZDBRecordID& b) override;
    // 1..RecordCount, -1 for an empty table or an entry outside first..last.
    int64_t GetRecordPosition(int32_t sessionID, const TZDBRecordID& recordID) override;

    // 1-based number of a present entry among present entries; -1 when none.
    int64_t EntryToRecNo(int64_t entry) const;
    // The entry of the 1-based record number; -1 when there is none.
    int64_t RecNoToEntry(int64_t recNo) const;
    bool IsPresent(int64_t entry) const;
    // The stored record of an entry; nullptr when absent.
    uint8_t* RecordAt(int64_t entry);

    // Everything the records are (not the layout): a copy taken before a transaction's first
    // change and put back when it rolls back. The modification counter is not part of it: a
    // restore counts as one more change.
    struct State {
        std::vector<uint8_t> Records, Deleted;
        int64_t RecordCount = 0;
        int32_t Capacity = 0, First = 0, Last = 0;
        uint8_t NoDeletions = 255;
    };
    State SaveState() const;
    void RestoreState(State state);

    int64_t RecordCount = 0;
    uint32_t ModificationCounter = 0;
    int32_t RecordSize;
    int32_t Capacity = 0;
    int32_t GrowthStepValue;
    int32_t First = 0, Last = 0;
    uint8_t NoDeletions = 255;

private:
    bool deleted(int64_t entry) const { return (deleted_[size_t(entry >> 3)] >> (entry & 7)) & 1; }
    void setDeleted(int64_t entry, bool value);

    std::vector<uint8_t> records_;
    std::vector<uint8_t> deleted_;
    uint8_t presentCount_[256];
};

} // namespace zdb
