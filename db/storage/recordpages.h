#pragma once
// Record pages and the disk record manager.
//
// Data area of a record page (page type 10), n slots of R bytes (R = stored record size):
//   0          B = ceil(n / 8)   occupancy bitmap, bit i = slot i, least significant bit first
//   B + i * R  R                 slot i: one stored record
// n = trunc((D - 1) / (R + 0.125)) for a data area of D bytes, the same for every page of a
// table. A slot is free exactly when its bit is clear; a freed slot keeps its bytes.
//
// The disk record manager keeps every record of one disk table on such pages, lists the
// pages with their record counts in a record page index and numbers the records 1.. in
// physical order (page number, then slot). It takes no lock: its callers hold the table's.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "db/storage/pageindex.h"
#include "db/storage/pages.h"
#include "db/storage/recordmanager.h"
#include "platform/kernel/stream.h"

namespace zdb {

class TZDBBaseFieldManager;
class TZDBDiskPageManager;

// Slots per page for a data area of D bytes and stored records of R bytes (0 when not one fits).
int32_t RecordsPerPageFor(int32_t pageDataSize, int32_t storedRecordSize);

// A view of one record page for one operation. Every record ID it gives carries the page's
// number; a slot outside the page counts as free.
class TZDBSmallRecordPage {
public:
    // 20140 "Invalid number of records on page" when the bitmap and slots do not fit.
    TZDBSmallRecordPage(TZDBPage& page, int32_t recordsPerPage, int32_t recordSize);

    bool FindFreeSlot(int32_t& slot) const;
    int64_t GetRecordCount() const;
    // Takes the lowest free slot (20141 "Cannot add record to page. Page is full").
    void AddRecord(const void* stored, TZDBRecordID& id);
    bool UpdateRecord(const void* stored, const TZDBRecordID& id);
    bool DeleteRecord(const TZDBRecordID& id);
    bool ReadRecord(const TZDBRecordID& id, void* stored) const;
    // The stored record of the slot in the page itself; nullptr when the slot is free.
    const uint8_t* StoredRecord(const TZDBRecordID& id) const {
        return IsOccupied(id.Slot) ? slotPtr(id.Slot) : nullptr;
    }
    bool IsOccupied(int32_t slot) const;
    // 20143 "Record not found. PageNo=%d, PageRecordCount=%d" on an empty page.
    void GetFirstRecord(TZDBRecordID& id) const;
    // 20144 "Record not found" on an empty page.
    void GetLastRecord(TZDBRecordID& id) const;
    bool GetNextRecord(TZDBRecordID& id) const;
    bool GetPriorRecord(TZDBRecordID& id) const;
    // The occupied slot with k occupied slots before it (20146 "Record not found" past them).
    void GetRecordByIndex(int32_t k, TZDBRecordID& id) const;
    // Occupied slots before the slot.
    int32_t GetRecordIndex(const TZDBRecordID& id) const;

    int32_t RecordsPerPage() const { return n_; }
    int32_t BitmapSize() const { return b_; }

private:
    // Before every change of the page (see TZDBPageManager::ChangePage).
    void changing() { page_.PageManager->ChangePage(page_); }
    void setBit(int32_t slot, bool value);
    uint8_t* slotPtr(int32_t slot) const { return data_ + b_ + int64_t(slot) * r_; }
    // Lowest occupied slot at or above from (-1 none); highest at or below (-1 none).
    int32_t occupiedFrom(int32_t from) const;
    int32_t occupiedDownFrom(int32_t from) const;

    TZDBPage& page_;
    uint8_t* data_;
    int32_t r_, n_, b_;
};

class TZDBDiskRecordManager : public TZDBBaseRecordManager {
public:
    // The manager of the table TableID (written into its new pages and checked on its pages).
    TZDBDiskRecordManager(TZDBPageManager& pageManager, TZDBBaseFieldManager& fieldManager, int32_t tableID);
    ~TZDBDiskRecordManager() override = default;
    TZDBDiskRecordManager(const TZDBDiskRecordManager&) = delete;
    TZDBDiskRecordManager& operator=(const TZDBDiskRecordManager&) = delete;

    int64_t RecordCount = 0;
    // The table's data version: +1 for every insert, update and delete that took place.
    uint32_t ModificationCounter = 0;
    int32_t TableID;

    // Keeps the sizes and computes the slots per page; a record that leaves no slot raises
    // 20174. RecordCount and the counter become 0.
    void SetRecordLayout(int32_t memoryRecordSize, int32_t storedRecordSize, int32_t fieldCount);
    int32_t GetRecordsPerPage() const { return recordsPerPage_; }
    int32_t GetStoredRecordSize() const { return storedRecordSize_; }
    int32_t GetMemoryRecordSize() const { return memoryRecordSize_; }

    // The manager's part of the table header: u32 modification counter, u32 record count (the
    // low 32 bits; loading sign-extends). Position advances; 20164 "Invalid table header data"
    // when the 8 bytes do not fit the buffer.
    static constexpr int32_t MostUpdatedSize = 8;
    void LoadMostUpdated(const void* buffer, int32_t bufferSize, int32_t& position);
    void SaveMostUpdated(void* buffer, int32_t bufferSize, int32_t& position) const;

    // u32 root page of the record page index in the table's metadata stream.
    void LoadRecordPageIndexRoot(plat::TStream& stream);
    void SaveRecordPageIndexRoot(plat::TStream& stream) const;
    // An empty record page index for the system session (table creation).
    void CreateRecordPageIndex();
    // EmptyRecords, then the record page index is dropped.
    void DropRecords(int32_t sessionID);

    // 1-based physical record numbers (20113 past the end).
    void RecNoToRecordID(int32_t sessionID, TZDBRecordID& id, int64_t recNo);
    int64_t RecordIDToRecNo(int32_t sessionID, const TZDBRecordID& id);

    // A new record page index from the table's pages found in the file (pages in use, of this
    // table, with records); RecordCount becomes their sum. Returns 0.
    int32_t RebuildRecordPageIndex(int32_t sessionID);
    // 20292 when the record page index and RecordCount disagree.
    // Throws 20292 when the header's count, the index's counts or the pages disagree.
    void CheckRecordCount(int32_t sessionID);

    // Every record of the table the file's pages hold, found page by page without the record
    // page index (for a repair that cannot trust it); pages that cannot be read are named in
    // RepairNotes.
    std::vector<TZDBRecordID> ScanRecords(int32_t sessionID);
    // What the last rebuild or scan could not read.
    std::vector<std::string> RepairNotes;

    TZDBBTreeRecordPageIndex& RecordPageIndex() { return pageIndex_; }
    // Whether the page may be read as one of this table's record pages.
    bool IsValidRecordPage(const TZDBPage& page) const;

    // --- record manager interface ---
    void EmptyRecords(int32_t sessionID) override;
    // Stores the record on a page with room; a page the index lists as having room but that
    // is full has its count corrected and another page is taken. A failure raises its own
    // error (it is not turned into false).
    bool InsertRecord(int32_t sessionID, const void* memoryRecord, TZDBRecordID& recordID) override;
    bool UpdateRecord(int32_t sessionID, const void* memoryRecord, const TZDBRecordID& recordID) override;
    bool DeleteRecord(int32_t sessionID, const TZDBRecordID& recordID) override;
    // A step from a record whose page has been freed or reused since (by another cursor or
    // process) goes on from that page's place in the table: to the first record of the next
    // listed page, or the last of the prior one.
    void GetRecord(int32_t sessionID, TZDBNavigationRequest& request) override;
    // Forward steps read on through the page of the last record while it holds more; each
    // page change is a GetRecord step.
    void StepToChosen(int32_t sessionID, TZDBNavigationRequest& request, TZDBRecordChooser& chooser) override;
    int CompareRecordIDs(const TZDBRecordID& a, const TZDBRecordID& b) override {
        return zdb::CompareRecordIDs(a, b);
    }
    // RecordCount div 2, whatever the record.
    int64_t GetRecordPosition(int32_t sessionID, const TZDBRecordID& recordID) override;

private:
    void needLayout() const;
    TZDBPageRef recordPage(int32_t sessionID, int32_t pageNo);
    // A page the record page index lists; one that is no record page of this table is damage
    // and raises Code (walks would otherwise go round through it).
    TZDBPageRef listedPage(int32_t sessionID, int32_t pageNo, int code);
    // Records on a page of this table as stored, or -1 when the page is not one.
    int32_t storedRecordCount(int32_t sessionID, int32_t pageNo);
    // The page, or an empty reference when it cannot be read (noted when it does not decipher).
    TZDBPageRef readablePage(int32_t sessionID, int32_t pageNo);
    // The page as a valid record page of this table, or an empty reference when it was freed,
    // reused or cannot be read.
    TZDBPageRef currentPage(int32_t sessionID, int32_t pageNo, bool glance = false);
    // The listed page after / before pageNo (pageNo itself need not be listed).
    bool neighbourPage(int32_t sessionID, int32_t pageNo, bool forward, int32_t& result);
    // Path to the entry of that page; false when there is none.
    bool seekNeighbour(int32_t sessionID, int32_t pageNo, bool forward, TZDBKeyPath& path);
    // The listed page after pageNo, as neighbourPage finds it, but from the walk's mark when
    // the walk last reached pageNo; the mark then names the page found.
    bool nextPage(int32_t sessionID, int32_t pageNo, int32_t& next);
    void fetchFirst(int32_t sessionID, TZDBNavigationRequest& request);
    void fetchLast(int32_t sessionID, TZDBNavigationRequest& request);
    void finish(TZDBNavigationRequest& request, TZDBSmallRecordPage& view, const TZDBRecordID& id, int code);

    TZDBPageManager& pageManager_;
    TZDBDiskPageManager* diskPageManager_; // the same manager when it is a database file's
    TZDBBaseFieldManager& fieldManager_;
    TZDBBTreeRecordPageIndex pageIndex_;
    int32_t memoryRecordSize_ = 0, storedRecordSize_ = 0, recordsPerPage_ = 0;
    std::vector<uint8_t> buffer_; // one stored record, reused by every operation
    TZDBPageIndexMark walk_;      // the page the last walk forward reached (nextPage)
};

} // namespace zdb
