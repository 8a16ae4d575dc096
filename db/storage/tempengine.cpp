#include "db/storage/tempengine.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include <sys/mman.h>

#include "db/base/errors.h"
#include "platform/kernel/files.h"
#include "platform/kernel/threads.h"

namespace zdb {

namespace {
// Largest single allocation the engine asks for, and the largest count an int32 holds.
constexpr int64_t MaxAllocationBytes = int64_t(1) << 40;
} // namespace

int64_t TemporaryMemoryLimit(uint64_t availableBytes, int32_t unitSize) {
    if (unitSize <= 0) return 1;
    int64_t limit =
        int64_t(std::min<uint64_t>(availableBytes / 10 / uint64_t(unitSize), uint64_t(INT32_MAX)));
    limit = std::min(limit, MaxAllocationBytes / unitSize);
    return std::max<int64_t>(limit, 1);
}

// --- record manager ------------------------------------------------------------------------

TZDBTemporaryRecordManager::TZDBTemporaryRecordManager(int32_t recordSize, bool memoryOnly,
                                                       int32_t growthStep, int32_t writeBufferSize,
                                                       int64_t memoryLimit)
    : RecordSize(recordSize), GrowthStep(std::max(growthStep, 1)), MemoryOnly(memoryOnly),
      writeCapacity_(std::max(writeBufferSize, 1)) {
    if (recordSize <= 0) throw EZDBException(10124, "Invalid record size = " + std::to_string(recordSize));
    MemoryLimit = memoryLimit >= 0 ? std::max<int64_t>(memoryLimit, 1)
                                   : TemporaryMemoryLimit(plat::AvailablePhysicalMemory(), recordSize);
    writeBuffer_.resize(size_t(writeCapacity_) * size_t(RecordSize));
}

TZDBTemporaryRecordManager::~TZDBTemporaryRecordManager() {
    releaseMemory();
}

int64_t TZDBTemporaryRecordManager::IDToNumber(const TZDBRecordID& id) {
    return int64_t(uint32_t(id.PageNo)) | (int64_t(id.Slot) << 32);
}

TZDBRecordID TZDBTemporaryRecordManager::NumberToID(int64_t n) {
    return TZDBRecordID{int32_t(uint32_t(uint64_t(n) & 0xFFFFFFFFu)), uint16_t(uint64_t(n) >> 32)};
}

void TZDBTemporaryRecordManager::EmptyRecords(int32_t) {
    RecordCount = 0;
    inMemory_ = 0;
    buffered_ = 0;
    releaseMemory();
    spill_.reset(); // the temporary file is deleted on close
}

namespace {

// Record memory of MappedBytes and more is mapped on its own, in whole multiples of that size,
// aligned and advised for large memory pages: a large result grows by remapping its pages
// instead of copying them, and its first writes fault once per large page rather than once per
// small one. Smaller blocks are malloc'd. The byte count given back decides which it was.
constexpr size_t MappedBytes = LargeMemoryPageBytes;

size_t recordBytesFor(size_t needed) {
    return needed < MappedBytes ? needed : (needed + MappedBytes - 1) / MappedBytes * MappedBytes;
}

void freeRecordMemory(uint8_t* memory, size_t bytes) {
    if (!memory) return;
    if (bytes >= MappedBytes)
        ::munmap(memory, bytes);
    else
        std::free(memory);
}

// Memory of bytes (from recordBytesFor) holding the first used bytes of memory (of oldBytes),
// which is released or moved; nullptr (memory kept) when the system refuses.
uint8_t* growRecordMemory(uint8_t* memory, size_t oldBytes, size_t bytes, size_t used) {
    if (bytes < MappedBytes) return static_cast<uint8_t*>(std::realloc(memory, bytes));
    if (memory && oldBytes >= MappedBytes) {
        void* moved = ::mremap(memory, oldBytes, bytes, MREMAP_MAYMOVE);
        if (moved == MAP_FAILED) return nullptr;
        AdviseLargePages(moved, bytes);
        return static_cast<uint8_t*>(moved);
    }
    auto* mapped = static_cast<uint8_t*>(MapLargePageMemory(bytes));
    if (!mapped) return nullptr;
    if (used > 0) std::memcpy(mapped, memory, used);
    freeRecordMemory(memory, oldBytes);
    return mapped;
}

// One block of record memory kept from a temporary table that went for the next large one, so
// that statement after statement fills memory that is already mapped rather than faulting in
// and zeroing fresh pages.
struct SpareRecordMemory {
    static constexpr size_t MinBytes = size_t(64) << 10; // smaller tables use malloc as it is
    static constexpr size_t MaxBytes = size_t(32) << 20;
    std::mutex lock;
    uint8_t* block = nullptr;
    size_t bytes = 0;

    // A block of at least needed bytes, or nullptr.
    uint8_t* take(size_t needed, size_t& got) {
        if (needed < MinBytes) return nullptr;
        std::lock_guard<std::mutex> hold(lock);
        if (!block || bytes < needed) return nullptr;
        got = bytes;
        bytes = 0;
        return std::exchange(block, nullptr);
    }
    // Keeps the larger of the block given and the one kept; frees the other.
    void give(uint8_t* given, size_t givenBytes) {
        if (givenBytes >= MinBytes && givenBytes <= MaxBytes) {
            std::lock_guard<std::mutex> hold(lock);
            if (givenBytes > bytes) {
                std::swap(given, block);
                std::swap(givenBytes, bytes);
            }
        }
        freeRecordMemory(given, givenBytes);
    }
};

SpareRecordMemory& spareRecordMemory() {
    static SpareRecordMemory* spare = new SpareRecordMemory; // outlives every table
    return *spare;
}

} // namespace

void TZDBTemporaryRecordManager::growMemory() {
    // Small result sets are the common case: start at 16 records; then double, so that a large
    // result is moved only a few times (realloc of a large block remaps its pages rather than
    // copying them, and pages not yet written take no memory).
    int64_t capacity = std::max<int64_t>(16, capacity_ * 2);
    if (!MemoryOnly) capacity = std::min(capacity, MemoryLimit);
    const size_t needed = size_t(capacity) * size_t(RecordSize);
    const size_t used = size_t(inMemory_) * size_t(RecordSize);
    size_t got = 0;
    if (uint8_t* spare = spareRecordMemory().take(needed, got)) {
        if (used > 0) std::memcpy(spare, memory_, used);
        freeRecordMemory(memory_, memoryBytes_);
        memory_ = spare;
        memoryBytes_ = got;
        capacity_ = int64_t(got / size_t(RecordSize));
        return;
    }
    const size_t bytes = recordBytesFor(needed);
    uint8_t* grown = growRecordMemory(memory_, memoryBytes_, bytes, used);
    if (!grown) throw std::bad_alloc();
    memory_ = grown;
    memoryBytes_ = bytes;
    capacity_ = int64_t(bytes / size_t(RecordSize));
}

void TZDBTemporaryRecordManager::releaseMemory() {
    spareRecordMemory().give(std::exchange(memory_, nullptr), std::exchange(memoryBytes_, 0));
    capacity_ = 0;
}

void TZDBTemporaryRecordManager::flushWriteBuffer() {
    if (buffered_ == 0) return;
    if (buffered_ > writeCapacity_)
        throw EZDBException(10126, "Invalid record count = " + std::to_string(buffered_) + ". Limit is " +
                                       std::to_string(writeCapacity_));
    uint64_t pos = uint64_t(RecordCount - inMemory_ - buffered_) * uint64_t(RecordSize);
    size_t bytes = size_t(buffered_) * size_t(RecordSize);
    if (spill_->WriteAt(pos, writeBuffer_.data(), bytes) != bytes)
        throw EZDBException(10125, "Error writing to stream");
    buffered_ = 0;
}

bool TZDBTemporaryRecordManager::InsertRecord(int32_t, const void* memoryRecord, TZDBRecordID& recordID) {
    if (!memoryRecord) throw EZDBException(10135, "Nil pointer occured");
    bool spill = !MemoryOnly && inMemory_ >= MemoryLimit;
    if (spill) {
        if (!spill_) spill_ = plat::File::CreateTemp("ZEZ");
        // The buffer is written out only when full (same file positions as record by record).
        if (buffered_ == writeCapacity_) flushWriteBuffer();
        std::memcpy(writeBuffer_.data() + size_t(buffered_) * size_t(RecordSize), memoryRecord,
                    size_t(RecordSize));
        ++buffered_;
    } else {
        if (inMemory_ >= capacity_) growMemory();
        std::memcpy(memory_ + size_t(inMemory_) * size_t(RecordSize), memoryRecord, size_t(RecordSize));
        ++inMemory_;
    }
    recordID = NumberToID(RecordCount);
    ++RecordCount;
    return true;
}

bool TZDBTemporaryRecordManager::ReadRecord(int64_t n, void* buffer) {
    if (n < 0 || n >= RecordCount) return false;
    if (n < inMemory_) {
        std::memcpy(buffer, memory_ + size_t(n) * size_t(RecordSize), size_t(RecordSize));
        return true;
    }
    flushWriteBuffer();
    if (!spill_) return false;
    size_t bytes = size_t(RecordSize);
    if (spill_->ReadAt(uint64_t(n - inMemory_) * uint64_t(RecordSize), buffer, bytes) != bytes)
        throw EZDBException(10130, "Cannot read from stream");
    return true;
}

void TZDBTemporaryRecordManager::GetRecord(int32_t, TZDBNavigationRequest& request) {
    if (RecordCount == 0) {
        request.Result = grEOF;
        return;
    }
    int64_t n = IDToNumber(request.RecordID);
    if (request.Bof) {
        if (request.GetMode != gmNext) {
            request.Result = request.GetMode == gmPrior ? grBOF : grError;
            return;
        }
        n = 0;
        request.Bof = false;
    } else if (request.Eof) {
        if (request.GetMode != gmPrior) {
            request.Result = request.GetMode == gmNext ? grEOF : grError;
            return;
        }
        n = RecordCount - 1;
        request.Eof = false;
    } else if (request.GetMode == gmNext) {
        if (n >= RecordCount - 1) {
            request.Result = grEOF;
            return;
        }
        ++n;
    } else if (request.GetMode == gmPrior) {
        if (n <= 0) {
            request.Result = grBOF;
            return;
        }
        n = std::min(n - 1, RecordCount - 1);
    } else if (n >= RecordCount) {
        request.Result = grError;
        return;
    }
    // A missing buffer only moves.
    if (request.RecordBuffer && !ReadRecord(n, request.RecordBuffer)) {
        request.Result = grError;
        return;
    }
    request.RecordID = NumberToID(n);
    request.Result = grOK;
}

int TZDBTemporaryRecordManager::CompareRecordIDs(const TZDBRecordID& a, const TZDBRecordID& b) {
    int64_t x = IDToNumber(a), y = IDToNumber(b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

int64_t TZDBTemporaryRecordManager::GetRecordPosition(int32_t, const TZDBRecordID& recordID) {
    int64_t n = IDToNumber(recordID);
    return n < RecordCount ? n + 1 : -1;
}

// --- page manager --------------------------------------------------------------------------

TZDBTemporaryPageManager::TZDBTemporaryPageManager(bool memoryOnly, int64_t memoryLimitPages)
    : TZDBPageManager(TZDBMemoryPageManager::MemoryPageSize, 0, nullptr),
      MemoryLimitPages(memoryLimitPages >= 0 ? memoryLimitPages
                                             : TemporaryMemoryLimit(plat::AvailablePhysicalMemory(),
                                                                    TZDBMemoryPageManager::MemoryPageSize)),
      MemoryOnly(memoryOnly) {}

TZDBTemporaryPageManager::~TZDBTemporaryPageManager() = default;

void TZDBTemporaryPageManager::AllocatePage(TZDBPage& page) {
    int32_t pageNo = PageCountValue;
    if (inMemory(pageNo)) {
        inner_.AllocatePage(page);
        // The inner manager reuses freed numbers below the limit; ours follow it.
        pageNo = page.PageNo;
    } else {
        if (!spill_) spill_ = plat::File::CreateTemp("ZEZ");
        page.PageNo = pageNo;
        page.AllocateBuffer();
        uint64_t needed = uint64_t(pageNo + 1) * uint64_t(PageSize);
        if (spill_->Size() < needed) spill_->Truncate(needed + needed / 2);
    }
    PageCountValue = std::max(PageCountValue, pageNo + 1);
    if (used_.Bits() < PageCountValue) used_.SetSize(PageCountValue);
    if (used_.GetBit(pageNo)) throw EZDBException(20037, "Not released page is allocated");
    used_.SetBit(pageNo, true);
    ++AllocatedCount;
}

void TZDBTemporaryPageManager::FreePage(int32_t pageNo) {
    if (pageNo < 0 || pageNo >= PageCountValue || !used_.GetBit(pageNo))
        throw EZDBException(20037, "Not released page is allocated");
    --AllocatedCount;
    used_.SetBit(pageNo, false);
    if (inMemory(pageNo)) inner_.FreePage(pageNo);
}

bool TZDBTemporaryPageManager::ReadPage(TZDBPage& page) {
    if (page.PageNo < 0 || page.PageNo >= PageCountValue || !used_.GetBit(page.PageNo))
        throw EZDBException(10396, "Not released page is allocated");
    if (inMemory(page.PageNo)) return inner_.ReadPage(page);
    if (!spill_) throw EZDBException(30482, "Invalid pointer");
    if (!page.Buffer || !page.OwnsBuffer) page.AllocateBuffer();
    spill_->ReadExact(uint64_t(page.PageNo) * uint64_t(PageSize), page.Buffer, size_t(PageSize));
    page.Loaded = true;
    return true;
}

void TZDBTemporaryPageManager::WritePage(TZDBPage& page) {
    if (page.PageNo < 0 || page.PageNo >= PageCountValue || !used_.GetBit(page.PageNo))
        throw EZDBException(10397, "Not released page is allocated");
    if (inMemory(page.PageNo)) return inner_.WritePage(page);
    if (!spill_) throw EZDBException(30482, "Invalid pointer");
    if (spill_->WriteAt(uint64_t(page.PageNo) * uint64_t(PageSize), page.Buffer, size_t(PageSize)) !=
        size_t(PageSize))
        throw EZDBException(10397, "Cannot write to stream");
}

bool TZDBTemporaryPageManager::ReadStoredPageVersion(int32_t, uint32_t& version) {
    version = 0;
    return false;
}

} // namespace zdb
