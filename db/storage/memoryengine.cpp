/*
 * Keeps a memory table's storage entirely in process memory. TZDBMemoryPageManager lends out
 * fixed-size page buffers that it owns and tracks which page numbers are in use in a bit array; it
 * can write all of this to a stream and read it back. TZDBMemoryRecordManager stores records back
 * to back in one byte array, indexed by entry, with a bitmap whose set bits mark entries that are
 * deleted or never filled. A record ID carries the entry in PageNo and slot 0. First and Last
 * bound the present entries, and every navigation and lookup is clipped to them, while NoDeletions
 * lets record numbers map straight to entries until the first deletion.
 */
#include "db/storage/memoryengine.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "db/base/errors.h"
#include "db/base/lebytes.h"
#include "db/base/streams.h"

namespace zdb {

// --- page manager --------------------------------------------------------------------------

TZDBMemoryPageManager::TZDBMemoryPageManager() : TZDBPageManager(MemoryPageSize, 0, nullptr) {}

TZDBMemoryPageManager::~TZDBMemoryPageManager() = default;

// A number is in use only when it is below Capacity and its bit is set; negative numbers are
// rejected before the bit lookup.
bool TZDBMemoryPageManager::IsAllocated(int32_t pageNo) const {
    return pageNo >= 0 && pageNo < Capacity && used_.GetBit(pageNo);
}

// Returns the buffer the manager owns for a page number, making buffers on demand. Each buffer is
// a separate allocation held by a unique_ptr, so growing the vector never moves a buffer that a
// page has already borrowed.
uint8_t* TZDBMemoryPageManager::bufferFor(int32_t pageNo) {
    // Grow only when the number is beyond the blocks made so far.
    if (size_t(pageNo) >= buffers_.size()) {
        // Grows by at least GrowthStepValue buffers at once: with no buffers, page 0 and a step of
        // 50, buffers 0 to 49 are made.
        size_t target = std::max(size_t(pageNo) + 1, buffers_.size() + size_t(GrowthStepValue));
        while (buffers_.size() < target)
            buffers_.push_back(std::make_unique<uint8_t[]>(size_t(MemoryPageSize))); // zeroed
    }
    return buffers_[size_t(pageNo)].get();
}

// Reuses the lowest clear bit when there is one. Otherwise it takes the number after HighestPageNo
// and, when that reaches Capacity, widens the bit array by one growth step.
void TZDBMemoryPageManager::AllocatePage(TZDBPage& page) {
    int32_t pageNo = -1;
    if (Capacity == 0 || !used_.FindFirst(false, pageNo)) {
        // An empty manager starts at page 0; with Capacity 50 and HighestPageNo 49 the next number
        // is 50, which adds 50 more bits.
        pageNo = Capacity == 0 ? 0 : HighestPageNo + 1;
        if (pageNo >= Capacity) {
            Capacity += GrowthStepValue;
            used_.SetSize(Capacity);
        }
    }
    ++AllocatedCount;
    // Guards against handing out a number the bits still mark as in use.
    if (used_.GetBit(pageNo)) throw EZDBException(20037, "Not released page is allocated");
    used_.SetBit(pageNo, true);
    HighestPageNo = std::max(HighestPageNo, pageNo);
    uint8_t* buffer = bufferFor(pageNo);
    // A reused buffer still holds the bytes of the page freed before it, so every new page is
    // zeroed here.
    std::memset(buffer, 0, size_t(MemoryPageSize));
    page.PageNo = pageNo;
    page.SetBorrowedBuffer(buffer);
}

// Only clears the bit. The buffer stays and is zeroed on its next allocation, and HighestPageNo is
// not lowered, so GetTotalPageCount keeps counting the page.
void TZDBMemoryPageManager::FreePage(int32_t pageNo) {
    if (!IsAllocated(pageNo)) throw EZDBException(20037, "Not released page is allocated");
    --AllocatedCount;
    used_.SetBit(pageNo, false);
}

bool TZDBMemoryPageManager::ReadPage(TZDBPage& page) {
    if (!IsAllocated(page.PageNo)) throw EZDBException(10392, "Not released page is allocated");
    uint8_t* buffer = bufferFor(page.PageNo);
    // Pages read from this manager borrow its buffer, so later edits land directly in the stored
    // bytes.
    if (page.Buffer != buffer) page.SetBorrowedBuffer(buffer);
    page.Loaded = true;
    return true;
}

void TZDBMemoryPageManager::WritePage(TZDBPage& page) {
    if (!IsAllocated(page.PageNo)) throw EZDBException(10393, "Not released page is allocated");
    uint8_t* buffer = bufferFor(page.PageNo);
    // Copies only when the page holds a buffer of its own; a borrowed buffer already is the stored
    // page.
    if (page.Buffer && page.Buffer != buffer) std::memcpy(buffer, page.Buffer, size_t(MemoryPageSize));
}

bool TZDBMemoryPageManager::ReadStoredPageVersion(int32_t, uint32_t& version) {
    version = 0;
    return false;
}

// Writes the header fields one at a time so that each gets its own error code, 10362 to 10367,
// then the bit array and every page below Capacity; bufferFor makes any missing buffer,
// zero-filled.
void TZDBMemoryPageManager::SaveToStream(TZDBStream& stream) {
    uint8_t head[20];
    PutLE32(head, uint32_t(Capacity));
    PutLE32(head + 4, uint32_t(HighestPageNo));
    PutLE32(head + 8, uint32_t(GrowthStepValue));
    PutLE16(head + 12, uint16_t(PageSize));
    PutLE16(head + 14, uint16_t(PageHeaderSize));
    PutLE32(head + 16, uint32_t(AllocatedCount));
    static constexpr int sizes[6] = {4, 4, 4, 2, 2, 4};
    int offset = 0;
    for (int i = 0; i < 6; ++i) {
        WriteStreamChecked(head + offset, sizes[i], stream, 10362 + i);
        offset += sizes[i];
    }
    used_.SaveToStream(stream);
    for (int32_t pageNo = 0; pageNo < Capacity; ++pageNo)
        WriteStreamChecked(bufferFor(pageNo), MemoryPageSize, stream, 10368);
}

void TZDBMemoryPageManager::LoadFromStream(TZDBStream& stream) {
    uint8_t head[20];
    static constexpr int sizes[6] = {4, 4, 4, 2, 2, 4};
    int offset = 0;
    for (int i = 0; i < 6; ++i) {
        ReadStreamChecked(head + offset, sizes[i], stream, 10369 + i);
        offset += sizes[i];
    }
    // Header values are read as signed 32-bit and widened to 64 bits, so a negative or huge field
    // is caught by the range checks instead of wrapping.
    const int64_t capacity = int32_t(GetLE32(head));
    const int64_t highest = int32_t(GetLE32(head + 4));
    const int64_t growthStep = int32_t(GetLE32(head + 8));
    const int32_t pageSize = GetLE16(head + 12);
    const int32_t headerSize = GetLE16(head + 14);
    const int64_t allocated = int32_t(GetLE32(head + 16));
    auto refuse = [&](const char* what) {
        throw EZDBException(10375, std::string("Invalid memory pages stream: ") + what);
    };
    if (pageSize != MemoryPageSize || headerSize != 0) refuse("page size");
    // The highest page number must be at least -1 and below the capacity, where a capacity of 0
    // counts as 1; the allocated count cannot exceed the capacity.
    if (capacity < 0 || growthStep < 1 || highest < -1 || highest >= std::max<int64_t>(capacity, 1) ||
        allocated < 0 || allocated > capacity)
        refuse("counts");
    // The bits and the pages must be in the stream before any memory is taken for them.
    const int64_t bitsBytes = 8 + (capacity + 7) / 8;
    // Checked against the bytes left before any bit or page memory is reserved, so a damaged
    // capacity cannot force a large allocation. A capacity of 50 needs at least 8 + 7 + 50 × 4096
    // = 204815 bytes.
    const int64_t rest = stream.GetSize() - stream.GetPosition();
    if (rest < bitsBytes + capacity * MemoryPageSize) refuse("short stream");
    uint8_t bitsHead[4];
    const int64_t bitsAt = stream.GetPosition();
    // Reads the bit array's leading count, then seeks back so that the array's own loader reads it
    // whole; the count must match the capacity in the header.
    ReadStreamChecked(bitsHead, 4, stream, 10401);
    if (int32_t(GetLE32(bitsHead)) != capacity) refuse("bits");
    SeekStreamChecked(stream, 10401, bitsAt);
    TZDBBitsArray used;
    used.LoadFromStream(stream);
    // The set bits must match the allocated count, and none may lie above the highest page number.
    if (used.SetCount() != allocated) refuse("allocated count");
    int32_t lastUsed = -1;
    for (int32_t i = int32_t(capacity) - 1; i >= 0 && lastUsed < 0; --i)
        if (used.GetBit(i)) lastUsed = i;
    if (lastUsed > highest) refuse("highest page");
    // The pages go into a temporary first, so a failing read throws before any buffer or field of
    // the manager has changed.
    std::vector<uint8_t> pages(size_t(capacity) * MemoryPageSize);
    ReadStreamChecked(pages.data(), int64_t(pages.size()), stream, 10375);

    // Everything read: the manager takes it over. Buffers are copied into, never replaced,
    // so that pages holding them stay valid.
    for (int32_t pageNo = 0; pageNo < int32_t(capacity); ++pageNo)
        std::memcpy(bufferFor(pageNo), pages.data() + size_t(pageNo) * MemoryPageSize, MemoryPageSize);
    // Buffers beyond the loaded capacity are zeroed rather than freed, which keeps any borrowed
    // pointer to them valid.
    for (size_t i = size_t(capacity); i < buffers_.size(); ++i)
        std::memset(buffers_[i].get(), 0, MemoryPageSize);
    // Shrinking to 0 before resizing clears every old bit, so only the loaded bits end up set.
    used_.SetSize(0);
    used_.SetSize(int32_t(capacity));
    for (int32_t i = 0; i <= lastUsed; ++i)
        if (used.GetBit(i)) used_.SetBit(i, true);
    Capacity = int32_t(capacity);
    HighestPageNo = int32_t(highest);
    GrowthStepValue = int32_t(growthStep);
    AllocatedCount = int32_t(allocated);
}

// --- record manager ------------------------------------------------------------------------

TZDBMemoryRecordManager::TZDBMemoryRecordManager(int32_t recordSize, int32_t growthStep)
    : RecordSize(recordSize), GrowthStepValue(std::max(growthStep, 1)) {
    // presentCount_[v] is the number of clear bits in byte v, which is the number of present
    // entries among those eight: 0xFF gives 0, 0x05 gives 6. It lets record-number conversion skip
    // eight entries at a time.
    if (recordSize <= 0) throw EZDBException(10011, "Invalid record size = " + std::to_string(recordSize));
    for (int v = 0; v < 256; ++v) {
        int clear = 0;
        for (int b = 0; b < 8; ++b)
            clear += ((v >> b) & 1) == 0;
        presentCount_[v] = uint8_t(clear);
    }
}

// Entry e lives in bit e & 7 of byte e >> 3; a set bit marks the entry as deleted or never filled.
void TZDBMemoryRecordManager::setDeleted(int64_t entry, bool value) {
    uint8_t& byte = deleted_[size_t(entry >> 3)];
    uint8_t mask = uint8_t(1u << (entry & 7));
    byte = value ? uint8_t(byte | mask) : uint8_t(byte & ~mask);
}

bool TZDBMemoryRecordManager::IsPresent(int64_t entry) const {
    // An entry outside First..Last is never present, even when its bit is clear.
    return RecordCount > 0 && entry >= First && entry <= Last && !deleted(entry);
}

uint8_t* TZDBMemoryRecordManager::RecordAt(int64_t entry) {
    // The pointer aims into records_, which InsertRecord reallocates when it grows the capacity.
    return IsPresent(entry) ? records_.data() + size_t(entry) * size_t(RecordSize) : nullptr;
}

// Copies both arrays whole, so its cost grows with the capacity, not with what changes afterwards.
TZDBMemoryRecordManager::State TZDBMemoryRecordManager::SaveState() const {
    return State{records_, deleted_, RecordCount, Capacity, First, Last, NoDeletions};
}

void TZDBMemoryRecordManager::RestoreState(State state) {
    records_ = std::move(state.Records);
    deleted_ = std::move(state.Deleted);
    RecordCount = state.RecordCount;
    Capacity = state.Capacity;
    First = state.First;
    Last = state.Last;
    NoDeletions = state.NoDeletions;
    // A restore counts as a change, so readers who compare the counter see the rollback.
    ++ModificationCounter;
}

void TZDBMemoryRecordManager::EmptyRecords(int32_t) {
    records_.clear();
    records_.shrink_to_fit();
    deleted_.clear();
    deleted_.shrink_to_fit();
    Capacity = 0;
    RecordCount = 0;
    First = Last = 0;
    // Any nonzero NoDeletions means record number n is entry n - 1; setting 255 restores that
    // mapping after the table is emptied.
    NoDeletions = 255;
    ++ModificationCounter;
}

bool TZDBMemoryRecordManager::InsertRecord(int32_t, const void* memoryRecord, TZDBRecordID& recordID) {
    if (!memoryRecord) throw EZDBException(10018, "Nil pointer occured");
    // Always appends after Last, so holes left by deletions are not refilled; a table whose
    // records are all gone starts again at entry 0.
    int64_t entry = RecordCount == 0 ? 0 : int64_t(Last) + 1;
    if (entry > INT32_MAX - 1) throw EZDBException(10011, "Too many records in a memory table");
    if (entry >= Capacity) {
        // Sizes in 64 bits: capacity × record size may exceed 2 GiB.
        int64_t newCapacity = std::min<int64_t>(int64_t(Capacity) + GrowthStepValue, INT32_MAX);
        // Growth is capped at INT32_MAX entries. With Capacity 0 and a step of 1000, room for 1000
        // records of RecordSize bytes is added, along with 125 bitmap bytes.
        records_.resize(size_t(newCapacity) * size_t(RecordSize));
        deleted_.resize(size_t((newCapacity + 7) / 8), 0xFF); // no record yet = not present
        Capacity = int32_t(newCapacity);
    }
    std::memcpy(records_.data() + size_t(entry) * size_t(RecordSize), memoryRecord, size_t(RecordSize));
    setDeleted(entry, false);
    if (RecordCount == 0)
        First = Last = int32_t(entry);
    else {
        First = std::min(First, int32_t(entry));
        Last = std::max(Last, int32_t(entry));
    }
    ++RecordCount;
    ++ModificationCounter;
    recordID = TZDBRecordID{int32_t(entry), 0};
    return true;
}

bool TZDBMemoryRecordManager::UpdateRecord(int32_t, const void* memoryRecord, const TZDBRecordID& recordID) {
    int64_t entry = recordID.PageNo;
    // Overwrites the bytes in place, so the record keeps its entry and its ID stays valid.
    if (RecordCount == 0 || entry < First || entry > Last || !memoryRecord) return false;
    std::memcpy(records_.data() + size_t(entry) * size_t(RecordSize), memoryRecord, size_t(RecordSize));
    ++ModificationCounter;
    return true;
}

bool TZDBMemoryRecordManager::DeleteRecord(int32_t, const TZDBRecordID& recordID) {
    int64_t entry = recordID.PageNo;
    if (!IsPresent(entry)) return false;
    setDeleted(entry, true);
    --RecordCount;
    // When the deleted entry was at an end, First or Last moves inward to the nearest present
    // entry: deleting entry 4 of entries 0 to 4 leaves Last at 3.
    if (RecordCount == 0)
        First = Last = 0;
    else {
        if (entry == First)
            while (First < Last && deleted(First))
                ++First;
        if (entry == Last)
            while (Last > First && deleted(Last))
                --Last;
    }
    // From the first deletion on, record numbers must be found by counting present bits instead of
    // as entry + 1.
    NoDeletions = 0;
    ++ModificationCounter;
    return true;
}

// Moves request.RecordID as GetMode and the Bof/Eof flags direct, and copies the record into
// RecordBuffer when one is given; on failure only Result is set.
void TZDBMemoryRecordManager::GetRecord(int32_t, TZDBNavigationRequest& request) {
    auto fail = [&](TZDBGetResult r) { request.Result = r; };
    if (RecordCount == 0) return fail(grEOF);
    int64_t entry = request.RecordID.PageNo;
    // From BOF only gmNext is valid, and it lands on First; from EOF only gmPrior is valid, and it
    // lands on Last.
    if (request.Bof) {
        if (request.GetMode == gmPrior) return fail(grBOF);
        if (request.GetMode != gmNext) return fail(grError);
        entry = First;
        request.Bof = false;
    } else if (request.Eof) {
        if (request.GetMode == gmNext) return fail(grEOF);
        if (request.GetMode != gmPrior) return fail(grError);
        entry = Last;
        request.Eof = false;
    } else if (request.GetMode == gmCurrent) {
        if (!IsPresent(entry)) return fail(grError);
    } else if (request.GetMode == gmNext) {
        // Starts at the entry after the current one, or at First if that lies further on, and
        // skips deleted entries; running past Last reports EOF.
        if (entry >= int64_t(Capacity) - 1 || entry >= Last) return fail(grEOF);
        entry = std::max<int64_t>(entry + 1, First);
        while (entry <= Last && deleted(entry))
            ++entry;
        if (entry > Last) return fail(grEOF);
    } else {
        // The mirror of gmNext: stepping back from First or from entry 0 reports BOF.
        if (entry < 1 || entry <= First) return fail(grBOF);
        entry = std::min<int64_t>(entry - 1, Last);
        while (entry >= First && deleted(entry))
            --entry;
        if (entry < First) return fail(grBOF);
    }
    request.RecordID = TZDBRecordID{int32_t(entry), 0};
    // A missing buffer only moves.
    if (request.RecordBuffer)
        std::memcpy(request.RecordBuffer, records_.data() + size_t(entry) * size_t(RecordSize),
                    size_t(RecordSize));
    request.Result = grOK;
}

int TZDBMemoryRecordManager::CompareRecordIDs(const TZDBRecordID& a, const TZDBRecordID& b) {
    // Slots are always 0 in this engine, so only the entry decides the order.
    return a.PageNo < b.PageNo ? -1 : (a.PageNo > b.PageNo ? 1 : 0);
}

int64_t TZDBMemoryRecordManager::GetRecordPosition(int32_t, const TZDBRecordID& recordID) {
    int64_t entry = recordID.PageNo;
    if (RecordCount == 0 || entry < First || entry > Last) return -1;
    if (RecordCount == 1) return 1;
    // An estimate, not a count: the entry's offset from First is scaled over the span. With First
    // 0, Last 9, 10 records and entry 5, 0.5 × 9 = 4.5 rounds to 5, giving position 6.
    double pos = std::round(double(entry - First) / double(RecordCount) * double(Last - First)) + 1;
    return std::clamp<int64_t>(int64_t(pos), 1, RecordCount);
}

int64_t TZDBMemoryRecordManager::EntryToRecNo(int64_t entry) const {
    if (entry < 0 || entry >= Capacity || !IsPresent(entry)) return -1;
    // Without deletions, every entry from 0 to Last is present, so the number is the entry plus
    // one.
    if (NoDeletions) return entry + 1;
    int64_t count = 0;
    // Counts present entries in the whole bytes before the entry's byte by table, then bit by bit
    // up to and including the entry. For entry 10 with only entry 1 deleted, byte 0 gives 7 and
    // entries 8 to 10 add 3, so the result is 10.
    int64_t wholeBytes = entry >> 3;
    for (int64_t i = 0; i < wholeBytes; ++i)
        count += presentCount_[deleted_[size_t(i)]];
    for (int64_t e = wholeBytes << 3; e <= entry; ++e)
        count += !deleted(e);
    return count;
}

int64_t TZDBMemoryRecordManager::RecNoToEntry(int64_t recNo) const {
    if (recNo < 1 || recNo > RecordCount) return -1;
    if (NoDeletions) return recNo - 1;
    // Whole bytes while they stay below the number, then bit by bit to the n-th present entry.
    int64_t sum = 0;
    size_t i = 0;
    // For record number 8 with byte 0 holding 7 present entries, byte 0 is skipped (sum 7). Byte 1
    // would reach 15, which stops the loop, and the bit scan returns entry 8 as the eighth present
    // entry.
    while (i < deleted_.size() && sum + presentCount_[deleted_[i]] < recNo)
        sum += presentCount_[deleted_[i++]];
    for (int64_t e = int64_t(i) << 3; e < Capacity; ++e)
        if (!deleted(e) && ++sum == recNo) return e;
    return -1;
}

} // namespace zdb
