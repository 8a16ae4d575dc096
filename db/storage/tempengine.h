#pragma once
// The temporary engine's storage: append-only records kept in memory up to a share of the
// available physical memory and in a temporary file beyond it, and index pages kept the same
// way. The temporary files are deleted when closed.
#include <cstdint>
#include <memory>
#include <vector>

#include "db/base/containers.h"
#include "db/storage/memoryengine.h"
#include "db/storage/pages.h"
#include "db/storage/recordmanager.h"

namespace plat {
class File;
}

namespace zdb {

// The share of the available physical memory the engine keeps in memory, in units of
// unitSize bytes: (available div 10) div unitSize, at least 1 and capped so that the
// count and count × unitSize stay within what one allocation may hold.
int64_t TemporaryMemoryLimit(uint64_t availableBytes, int32_t unitSize);

// Append-only records. Record ID: the 0-based record number in the six bytes.
class TZDBTemporaryRecordManager : public TZDBBaseRecordManager {
public:
    // Record size 0 raises "Invalid record size = 0" (10124). memoryLimit < 0: computed from
    // the available physical memory, once.
    TZDBTemporaryRecordManager(int32_t recordSize, bool memoryOnly, int32_t growthStep,
                               int32_t writeBufferSize, int64_t memoryLimit = -1);
    ~TZDBTemporaryRecordManager() override;
    TZDBTemporaryRecordManager(const TZDBTemporaryRecordManager&) = delete;
    TZDBTemporaryRecordManager& operator=(const TZDBTemporaryRecordManager&) = delete;

    void EmptyRecords(int32_t sessionID) override;
    bool InsertRecord(int32_t sessionID, const void* memoryRecord, TZDBRecordID& recordID) override;
    // Not supported: false.
    bool UpdateRecord(int32_t, const void*, const TZDBRecordID&) override { return false; }
    bool DeleteRecord(int32_t, const TZDBRecordID&) override { return false; }
    void GetRecord(int32_t sessionID, TZDBNavigationRequest& request) override;
    int CompareRecordIDs(const TZDBRecordID& a, const TZDBRecordID& b) override;
    int64_t GetRecordPosition(int32_t sessionID, const TZDBRecordID& recordID) override;

    // Copies record n into buffer; false when there is no such record.
    bool ReadRecord(int64_t n, void* buffer);
    bool HasSpillFile() const { return spill_ != nullptr; }

    static int64_t IDToNumber(const TZDBRecordID& id);
    static TZDBRecordID NumberToID(int64_t n);

    int64_t RecordCount = 0;
    int32_t RecordSize;
    int64_t MemoryLimit; // records kept in memory
    int32_t GrowthStep;
    bool MemoryOnly;

private:
    void flushWriteBuffer();
    void growMemory();
    void releaseMemory();

    // Records in memory × record size (malloc'd, or mapped when large), never zero-filled:
    // every byte up to inMemory_ records is written by InsertRecord before it is read.
    uint8_t* memory_ = nullptr;
    size_t memoryBytes_ = 0; // as allocated (it tells how the memory is released)
    int64_t capacity_ = 0;   // records the memory holds
    int64_t inMemory_ = 0;
    std::vector<uint8_t> writeBuffer_;
    int32_t writeCapacity_;
    int32_t buffered_ = 0;
    std::unique_ptr<plat::File> spill_;
};

// 4096-byte headerless pages: below the memory limit in an inner memory page manager, at or
// above it in a temporary file.
class TZDBTemporaryPageManager : public TZDBPageManager {
public:
    // memoryLimitPages < 0: computed from the available physical memory, once.
    explicit TZDBTemporaryPageManager(bool memoryOnly, int64_t memoryLimitPages = -1);
    ~TZDBTemporaryPageManager() override;

    int32_t GetTotalPageCount() override { return PageCountValue; }
    void AllocatePage(TZDBPage& page) override;
    void FreePage(int32_t pageNo) override;
    // A page not allocated raises 10396 / 10397 "Not released page is allocated".
    bool ReadPage(TZDBPage& page) override;
    void WritePage(TZDBPage& page) override;
    bool ReadStoredPageVersion(int32_t pageNo, uint32_t& version) override;

    bool HasSpillFile() const { return spill_ != nullptr; }

    int64_t MemoryLimitPages;
    int32_t PageCountValue = 0;
    int32_t AllocatedCount = 0;
    bool MemoryOnly;

private:
    bool inMemory(int32_t pageNo) const { return MemoryOnly || pageNo < MemoryLimitPages; }

    TZDBMemoryPageManager inner_;
    TZDBBitsArray used_;
    std::unique_ptr<plat::File> spill_;
};

} // namespace zdb
