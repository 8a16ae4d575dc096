#include "db/storage/recordpages.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <map>
#include <set>

#include "db/base/errors.h"
#include "db/base/lebytes.h"
#include "db/storage/diskpagemanager.h"
#include "db/storage/fieldmanager.h"
#include "db/storage/freespace.h"
#include "platform/kernel/strings.h"

namespace zdb {

int32_t RecordsPerPageFor(int32_t pageDataSize, int32_t storedRecordSize) {
    if (storedRecordSize < 1 || pageDataSize < 2) return 0;
    double n = std::trunc(double(pageDataSize - 1) / (double(storedRecordSize) + 0.125));
    return n < 1 ? 0 : int32_t(n);
}

// --- record page view -------------------------------------------------------------------

TZDBSmallRecordPage::TZDBSmallRecordPage(TZDBPage& page, int32_t recordsPerPage, int32_t recordSize)
    : page_(page), data_(page.GetData()), r_(recordSize), n_(recordsPerPage), b_((recordsPerPage + 7) / 8) {
    if (n_ < 0 || r_ < 0 || !data_ || int64_t(b_) + int64_t(n_) * r_ > page.GetDataSize())
        throw EZDBException(20140, "Invalid number of records on page");
}

bool TZDBSmallRecordPage::IsOccupied(int32_t slot) const {
    return slot >= 0 && slot < n_ && (data_[slot >> 3] >> (slot & 7)) & 1;
}

void TZDBSmallRecordPage::setBit(int32_t slot, bool value) {
    uint8_t mask = uint8_t(1u << (slot & 7));
    if (value)
        data_[slot >> 3] |= mask;
    else
        data_[slot >> 3] &= uint8_t(~mask);
}

bool TZDBSmallRecordPage::FindFreeSlot(int32_t& slot) const {
    for (int32_t i = 0; i < n_; ++i) {
        if ((i & 7) == 0 && data_[i >> 3] == 0xFF) {
            i += 7;
            continue;
        }
        if (!IsOccupied(i)) {
            slot = i;
            return true;
        }
    }
    return false;
}

int64_t TZDBSmallRecordPage::GetRecordCount() const {
    int64_t count = 0;
    for (int32_t i = 0; i < n_ / 8; ++i)
        count += std::popcount(data_[i]);
    for (int32_t i = n_ & ~7; i < n_; ++i)
        count += IsOccupied(i) ? 1 : 0;
    return count;
}

int32_t TZDBSmallRecordPage::occupiedFrom(int32_t from) const {
    for (int32_t i = from < 0 ? 0 : from; i < n_; ++i) {
        if ((i & 7) == 0 && data_[i >> 3] == 0) {
            i += 7;
            continue;
        }
        if (IsOccupied(i)) return i;
    }
    return -1;
}

int32_t TZDBSmallRecordPage::occupiedDownFrom(int32_t from) const {
    for (int32_t i = from >= n_ ? n_ - 1 : from; i >= 0; --i)
        if (IsOccupied(i)) return i;
    return -1;
}

void TZDBSmallRecordPage::AddRecord(const void* stored, TZDBRecordID& id) {
    int32_t slot;
    if (!FindFreeSlot(slot)) throw EZDBException(20141, "Cannot add record to page. Page is full");
    changing();
    setBit(slot, true);
    std::memcpy(slotPtr(slot), stored, size_t(r_));
    id = {page_.PageNo, uint16_t(slot)};
}

bool TZDBSmallRecordPage::UpdateRecord(const void* stored, const TZDBRecordID& id) {
    if (!IsOccupied(id.Slot)) return false;
    changing();
    std::memcpy(slotPtr(id.Slot), stored, size_t(r_));
    return true;
}

bool TZDBSmallRecordPage::DeleteRecord(const TZDBRecordID& id) {
    if (!IsOccupied(id.Slot)) return false;
    changing();
    setBit(id.Slot, false);
    return true;
}

bool TZDBSmallRecordPage::ReadRecord(const TZDBRecordID& id, void* stored) const {
    if (!IsOccupied(id.Slot)) return false;
    std::memcpy(stored, slotPtr(id.Slot), size_t(r_));
    return true;
}

void TZDBSmallRecordPage::GetFirstRecord(TZDBRecordID& id) const {
    int32_t slot = occupiedFrom(0);
    if (slot < 0)
        throw EZDBException::CreateFmt(20143, "Record not found. PageNo=%d, PageRecordCount=%d",
                                       {page_.PageNo, GetRecordCount()});
    id = {page_.PageNo, uint16_t(slot)};
}

void TZDBSmallRecordPage::GetLastRecord(TZDBRecordID& id) const {
    int32_t slot = occupiedDownFrom(n_ - 1);
    if (slot < 0) throw EZDBException(20144, "Record not found");
    id = {page_.PageNo, uint16_t(slot)};
}

bool TZDBSmallRecordPage::GetNextRecord(TZDBRecordID& id) const {
    int32_t slot = occupiedFrom(int32_t(id.Slot) + 1);
    if (slot < 0) return false;
    id = {page_.PageNo, uint16_t(slot)};
    return true;
}

bool TZDBSmallRecordPage::GetPriorRecord(TZDBRecordID& id) const {
    int32_t slot = occupiedDownFrom(int32_t(id.Slot) - 1);
    if (slot < 0) return false;
    id = {page_.PageNo, uint16_t(slot)};
    return true;
}

void TZDBSmallRecordPage::GetRecordByIndex(int32_t k, TZDBRecordID& id) const {
    if (k >= 0)
        for (int32_t slot = occupiedFrom(0); slot >= 0; slot = occupiedFrom(slot + 1))
            if (k-- == 0) {
                id = {page_.PageNo, uint16_t(slot)};
                return;
            }
    throw EZDBException(20146, "Record not found");
}

int32_t TZDBSmallRecordPage::GetRecordIndex(const TZDBRecordID& id) const {
    int32_t end = int32_t(id.Slot) < n_ ? int32_t(id.Slot) : n_;
    int32_t count = 0;
    int32_t i = 0;
    for (; i + 8 <= end; i += 8)
        count += std::popcount(data_[i >> 3]);
    for (; i < end; ++i)
        count += IsOccupied(i) ? 1 : 0;
    return count;
}

// --- disk record manager ------------------------------------------------------------------

TZDBDiskRecordManager::TZDBDiskRecordManager(TZDBPageManager& pageManager, TZDBBaseFieldManager& fieldManager,
                                             int32_t tableID)
    : TableID(tableID), pageManager_(pageManager),
      diskPageManager_(dynamic_cast<TZDBDiskPageManager*>(&pageManager)), fieldManager_(fieldManager),
      pageIndex_(pageManager) {
    pageIndex_.TableID = tableID;
}

void TZDBDiskRecordManager::SetRecordLayout(int32_t memoryRecordSize, int32_t storedRecordSize, int32_t) {
    int32_t n = RecordsPerPageFor(pageManager_.PageDataSize, storedRecordSize);
    if (n == 0 || memoryRecordSize < storedRecordSize)
        throw EZDBException(20174,
                            "Cannot create table. Record is too large to fit in current database page. "
                            "Please increase page size of database file or decrease record size");
    memoryRecordSize_ = memoryRecordSize;
    storedRecordSize_ = storedRecordSize;
    recordsPerPage_ = n;
    buffer_.assign(size_t(storedRecordSize), 0);
    pageIndex_.RecordsPerPage = n;
    pageIndex_.TableID = TableID;
    RecordCount = 0;
    ModificationCounter = 0;
}

void TZDBDiskRecordManager::needLayout() const {
    if (recordsPerPage_ < 1) throw EZDBException(20140, "Invalid number of records on page");
}

void TZDBDiskRecordManager::LoadMostUpdated(const void* buffer, int32_t bufferSize, int32_t& position) {
    if (position < 0 || int64_t(position) + MostUpdatedSize > bufferSize)
        throw EZDBException(20164, "Invalid table header data");
    const auto* p = static_cast<const uint8_t*>(buffer) + position;
    ModificationCounter = GetLE32(p);
    RecordCount = int64_t(int32_t(GetLE32(p + 4)));
    position += MostUpdatedSize;
}

void TZDBDiskRecordManager::SaveMostUpdated(void* buffer, int32_t bufferSize, int32_t& position) const {
    if (position < 0 || int64_t(position) + MostUpdatedSize > bufferSize)
        throw EZDBException(20164, "Invalid table header data");
    auto* p = static_cast<uint8_t*>(buffer) + position;
    PutLE32(p, ModificationCounter);
    PutLE32(p + 4, uint32_t(uint64_t(RecordCount)));
    position += MostUpdatedSize;
}

void TZDBDiskRecordManager::LoadRecordPageIndexRoot(plat::TStream& stream) {
    uint8_t b[4];
    stream.ReadBuffer(b, 4);
    pageIndex_.SetRootPageNo(int32_t(GetLE32(b)));
}

void TZDBDiskRecordManager::SaveRecordPageIndexRoot(plat::TStream& stream) const {
    uint8_t b[4];
    PutLE32(b, uint32_t(pageIndex_.RootPageNo));
    stream.WriteBuffer(b, 4);
}

void TZDBDiskRecordManager::CreateRecordPageIndex() {
    pageIndex_.CreateIndex(-2);
}

void TZDBDiskRecordManager::DropRecords(int32_t sessionID) {
    ZDB_CHECK_HELD(pageManager_.Guard);
    EmptyRecords(sessionID);
    pageIndex_.DropIndex(sessionID);
}

bool TZDBDiskRecordManager::IsValidRecordPage(const TZDBPage& page) const {
    if (diskPageManager_ && diskPageManager_->IsOpen()) {
        if (diskPageManager_->FreeSpaceManager().GetSkipPageCheck()) return true;
        if (diskPageManager_->GetHeader().Version < 2.99) return true;
    }
    return page.GetVersion() <= 0x7FFFFFFDu && page.GetPageType() == ptTableRecord &&
           page.GetTableID() == TableID;
}

TZDBPageRef TZDBDiskRecordManager::recordPage(int32_t sessionID, int32_t pageNo) {
    return pageManager_.GetPageRef(sessionID, pageNo, true, ptTableRecord);
}

TZDBPageRef TZDBDiskRecordManager::listedPage(int32_t sessionID, int32_t pageNo, int code) {
    TZDBPageRef page = recordPage(sessionID, pageNo);
    if (!IsValidRecordPage(*page))
        throw EZDBException::CreateFmt(code, "Record page index names a page of another table. PageNo: %d",
                                       {pageNo});
    return page;
}

TZDBPageRef TZDBDiskRecordManager::currentPage(int32_t sessionID, int32_t pageNo, bool glance) {
    TZDBPageRef page;
    try {
        page = glance ? pageManager_.GlancePageRef(sessionID, pageNo, ptAny)
                      : pageManager_.GetPageRef(sessionID, pageNo, true, ptAny);
    } catch (const EZDBException& e) {
        // A page number outside the file, a map page or a page that cannot be read: the
        // record is gone. Anything else (a page in use elsewhere) is the caller's business.
        if (e.NativeErrorCode == 20064 || e.NativeErrorCode == 20154 || e.NativeErrorCode == 30430 ||
            e.NativeErrorCode == 30434)
            return {};
        throw;
    }
    if (!IsValidRecordPage(*page)) return {};
    return page;
}

// --- changes ------------------------------------------------------------------------------

void TZDBDiskRecordManager::EmptyRecords(int32_t sessionID) {
    ZDB_CHECK_HELD(pageManager_.Guard);
    int32_t pageNo;
    if (pageIndex_.RootPageNo >= 0) {
        if (pageIndex_.FirstPage(sessionID, pageNo)) {
            do
                pageManager_.AddSessionPageNo(sessionID, pageNo);
            while (pageIndex_.NextPage(sessionID, pageNo, pageNo));
        }
        pageIndex_.EmptyIndex(sessionID);
    }
    RecordCount = 0;
    ModificationCounter = 0;
}

bool TZDBDiskRecordManager::InsertRecord(int32_t sessionID, const void* memoryRecord,
                                         TZDBRecordID& recordID) {
    ZDB_CHECK_HELD(pageManager_.Guard);
    needLayout();
    fieldManager_.ConvertRecordFromMemory(memoryRecord, buffer_.data());
    TZDBPageRef page;
    int32_t pageNo;
    TZDBKeyPath listed; // the found page's index entry, which its count goes to
    while (pageIndex_.FindPageWithRoom(sessionID, pageNo, &listed)) {
        page = listedPage(sessionID, pageNo, 20141);
        TZDBSmallRecordPage view(*page, recordsPerPage_, storedRecordSize_);
        int32_t slot;
        if (view.FindFreeSlot(slot)) break;
        // The index counted fewer records than the page holds (a page written by a commit
        // whose count never followed): the index and the table's count take the page's word,
        // and another page is looked for.
        const int32_t held = int32_t(view.GetRecordCount());
        page.Release();
        RecordCount += held - std::max(pageIndex_.CounterOf(sessionID, pageNo), 0);
        pageIndex_.DecRecordCount(sessionID, pageNo, held);
    }
    if (!page) {
        page = pageManager_.AddPageRef(sessionID, ptTableRecord);
        page->SetTableID(TableID);
        listed.Clear();
    }
    TZDBSmallRecordPage view(*page, recordsPerPage_, storedRecordSize_);
    TZDBRecordID id;
    view.AddRecord(buffer_.data(), id);
    pageIndex_.IncRecordCount(sessionID, page->PageNo, 1, &listed);
    ++RecordCount;
    ++ModificationCounter;
    page.Release();
    recordID = id;
    return true;
}

bool TZDBDiskRecordManager::UpdateRecord(int32_t sessionID, const void* memoryRecord,
                                         const TZDBRecordID& recordID) {
    ZDB_CHECK_HELD(pageManager_.Guard);
    needLayout();
    TZDBPageRef page = recordPage(sessionID, recordID.PageNo);
    if (!IsValidRecordPage(*page)) return false;
    fieldManager_.ConvertRecordFromMemory(memoryRecord, buffer_.data());
    TZDBSmallRecordPage view(*page, recordsPerPage_, storedRecordSize_);
    if (!view.UpdateRecord(buffer_.data(), recordID)) return false;
    ++ModificationCounter;
    page.Release();
    return true;
}

bool TZDBDiskRecordManager::DeleteRecord(int32_t sessionID, const TZDBRecordID& recordID) {
    ZDB_CHECK_HELD(pageManager_.Guard);
    needLayout();
    TZDBPageRef page = recordPage(sessionID, recordID.PageNo);
    if (!IsValidRecordPage(*page)) return false;
    TZDBSmallRecordPage view(*page, recordsPerPage_, storedRecordSize_);
    if (!view.DeleteRecord(recordID)) return false;
    --RecordCount;
    ++ModificationCounter;
    int32_t left = int32_t(view.GetRecordCount());
    int32_t pageNo = page->PageNo;
    page.Release();
    if (left == 0) pageManager_.AddSessionPageNo(sessionID, pageNo);
    pageIndex_.DecRecordCount(sessionID, pageNo, left);
    return true;
}

// --- navigation ---------------------------------------------------------------------------

bool TZDBDiskRecordManager::seekNeighbour(int32_t sessionID, int32_t pageNo, bool forward,
                                          TZDBKeyPath& path) {
    if (pageIndex_.RootPageNo < 0) return false;
    TZDBBTree tree(pageManager_, pageIndex_.KeyRef(), pageIndex_.RootPageNo);
    uint8_t key[4];
    PutLE32(key, uint32_t(pageNo));
    return tree.Seek(sessionID, forward, path, forward ? bcGreater : bcLess, key);
}

bool TZDBDiskRecordManager::neighbourPage(int32_t sessionID, int32_t pageNo, bool forward, int32_t& result) {
    TZDBKeyPath path;
    if (!seekNeighbour(sessionID, pageNo, forward, path)) return false;
    result = pageIndex_.GetPageNo(sessionID, path);
    return true;
}

void TZDBDiskRecordManager::finish(TZDBNavigationRequest& request, TZDBSmallRecordPage& view,
                                   const TZDBRecordID& id, int code) {
    if (request.RecordBuffer) {
        // Converted straight from the page, which the caller holds.
        const uint8_t* stored = view.StoredRecord(id);
        if (!stored) throw EZDBException(code, "Record not found");
        fieldManager_.ConvertRecordToMemory(stored, request.RecordBuffer);
    }
    request.RecordID = id;
    request.Bof = request.Eof = false;
    request.Result = grOK;
}

void TZDBDiskRecordManager::fetchFirst(int32_t sessionID, TZDBNavigationRequest& request) {
    int32_t pageNo;
    if (!pageIndex_.FirstPage(sessionID, pageNo)) {
        request.Result = grEOF;
        return;
    }
    TZDBPageRef page = listedPage(sessionID, pageNo, 20146);
    TZDBSmallRecordPage view(*page, recordsPerPage_, storedRecordSize_);
    TZDBRecordID id;
    view.GetFirstRecord(id);
    finish(request, view, id, 20146);
}

void TZDBDiskRecordManager::fetchLast(int32_t sessionID, TZDBNavigationRequest& request) {
    int32_t pageNo;
    if (!pageIndex_.LastPage(sessionID, pageNo)) {
        request.Result = grBOF;
        return;
    }
    TZDBPageRef page = listedPage(sessionID, pageNo, 20148);
    TZDBSmallRecordPage view(*page, recordsPerPage_, storedRecordSize_);
    TZDBRecordID id;
    view.GetLastRecord(id);
    finish(request, view, id, 20148);
}

void TZDBDiskRecordManager::GetRecord(int32_t sessionID, TZDBNavigationRequest& request) {
    ZDB_CHECK_HELD(pageManager_.Guard);
    if (RecordCount == 0) {
        request.Result = grEOF;
        return;
    }
    needLayout();
    const uint8_t mode = request.GetMode;
    if (request.Bof) {
        if (mode == gmNext)
            fetchFirst(sessionID, request);
        else
            request.Result = mode == gmPrior ? grBOF : grError;
        return;
    }
    if (request.Eof) {
        if (mode == gmPrior)
            fetchLast(sessionID, request);
        else
            request.Result = mode == gmNext ? grEOF : grError;
        return;
    }
    const TZDBRecordID current = request.RecordID;
    TZDBPageRef page = currentPage(sessionID, current.PageNo, request.Glance && mode == gmCurrent);
    if (mode == gmNext) {
        request.Result = grEOF;
        TZDBRecordID id = current;
        if (page) {
            TZDBSmallRecordPage view(*page, recordsPerPage_, storedRecordSize_);
            if (view.GetNextRecord(id)) return finish(request, view, id, 20145);
            page.Release();
        }
        // The page after the current one, also when that one has been freed or reused since:
        // the walk goes on from where it stood.
        int32_t nextNo;
        if (!nextPage(sessionID, current.PageNo, nextNo)) return;
        TZDBPageRef next = listedPage(sessionID, nextNo, 20146);
        TZDBSmallRecordPage nextView(*next, recordsPerPage_, storedRecordSize_);
        nextView.GetFirstRecord(id);
        return finish(request, nextView, id, 20146);
    }
    if (mode == gmPrior) {
        request.Result = grBOF;
        TZDBRecordID id = current;
        if (page) {
            TZDBSmallRecordPage view(*page, recordsPerPage_, storedRecordSize_);
            if (view.GetPriorRecord(id)) return finish(request, view, id, 20147);
            page.Release();
        }
        // The page before the current one, as for the next record.
        int32_t priorNo;
        if (!neighbourPage(sessionID, current.PageNo, false, priorNo)) return;
        TZDBPageRef prior = listedPage(sessionID, priorNo, 20148);
        TZDBSmallRecordPage priorView(*prior, recordsPerPage_, storedRecordSize_);
        priorView.GetLastRecord(id);
        return finish(request, priorView, id, 20148);
    }
    request.Result = grError;
    if (!page || mode != gmCurrent) return;
    TZDBSmallRecordPage view(*page, recordsPerPage_, storedRecordSize_);
    if (!view.IsOccupied(current.Slot)) return;
    finish(request, view, current, 20145);
}

void TZDBDiskRecordManager::StepToChosen(int32_t sessionID, TZDBNavigationRequest& request,
                                         TZDBRecordChooser& chooser) {
    ZDB_CHECK_HELD(pageManager_.Guard);
    if (request.GetMode != gmNext || !request.RecordBuffer)
        return TZDBBaseRecordManager::StepToChosen(sessionID, request, chooser);
    if (request.Bof || request.Eof || RecordCount == 0) {
        // From an end of the table: the first record as GetRecord reads it.
        GetRecord(sessionID, request);
        if (request.Result != grOK) return;
        request.Bof = request.Eof = false;
        if (chooser.Takes(request.RecordBuffer)) return;
    }
    needLayout();
    // On from the record as GetRecord would go, each page held while its records are tested.
    // Records stored as they are held in memory are tested where they lie, and only the one
    // taken is copied out. The page after a page is read from the leaf of the page index that
    // lists it, rather than by a search each time (nextPage).
    const bool inPlace = fieldManager_.StoredAsInMemory();
    // Whether the record is taken; the request names it, and holds it once taken.
    auto offer = [&](TZDBSmallRecordPage& view, const TZDBRecordID& id, int code) {
        if (const uint8_t* stored = inPlace ? view.StoredRecord(id) : nullptr) {
            request.RecordID = id;
            if (!chooser.Takes(stored)) return false;
            finish(request, view, id, code);
            return true;
        }
        finish(request, view, id, code);
        return chooser.Takes(request.RecordBuffer);
    };
    for (;;) {
        const int32_t pageNo = request.RecordID.PageNo;
        // A current page freed or reused since is passed over, as GetRecord passes it.
        if (TZDBPageRef page = currentPage(sessionID, pageNo)) {
            TZDBSmallRecordPage view(*page, recordsPerPage_, storedRecordSize_);
            for (TZDBRecordID id = request.RecordID; view.GetNextRecord(id);)
                if (offer(view, id, 20145)) return;
        }
        request.Result = grEOF;
        int32_t nextNo;
        if (!nextPage(sessionID, pageNo, nextNo)) return;
        TZDBPageRef next = listedPage(sessionID, nextNo, 20146);
        TZDBSmallRecordPage view(*next, recordsPerPage_, storedRecordSize_);
        TZDBRecordID id;
        view.GetFirstRecord(id);
        if (offer(view, id, 20146)) return;
        request.RecordID = id;
    }
}

bool TZDBDiskRecordManager::nextPage(int32_t sessionID, int32_t pageNo, int32_t& next) {
    if (walk_.PageNo == pageNo && pageIndex_.NextAfterMark(sessionID, walk_, next)) return true;
    TZDBKeyPath path;
    if (!seekNeighbour(sessionID, pageNo, true, path)) return false;
    pageIndex_.SetMark(sessionID, path, walk_);
    next = walk_.PageNo;
    return true;
}

int64_t TZDBDiskRecordManager::GetRecordPosition(int32_t, const TZDBRecordID&) {
    return RecordCount / 2;
}

// --- record numbers -----------------------------------------------------------------------

void TZDBDiskRecordManager::RecNoToRecordID(int32_t sessionID, TZDBRecordID& id, int64_t recNo) {
    ZDB_CHECK_HELD(pageManager_.Guard);
    needLayout();
    int32_t pageNo, inPage;
    pageIndex_.GetPageByRecNo(sessionID, recNo, pageNo, inPage);
    TZDBPageRef page = listedPage(sessionID, pageNo, 20114);
    TZDBSmallRecordPage view(*page, recordsPerPage_, storedRecordSize_);
    view.GetRecordByIndex(inPage - 1, id);
}

int64_t TZDBDiskRecordManager::RecordIDToRecNo(int32_t sessionID, const TZDBRecordID& id) {
    ZDB_CHECK_HELD(pageManager_.Guard);
    needLayout();
    TZDBPageRef page = recordPage(sessionID, id.PageNo);
    TZDBSmallRecordPage view(*page, recordsPerPage_, storedRecordSize_);
    int32_t index = view.GetRecordIndex(id);
    page.Release();
    return pageIndex_.GetRecNoOfPage(sessionID, id.PageNo, index + 1);
}

// --- repair -------------------------------------------------------------------------------

int32_t TZDBDiskRecordManager::RebuildRecordPageIndex(int32_t sessionID) {
    ZDB_CHECK_HELD(pageManager_.Guard);
    needLayout();
    RepairNotes.clear();
    const int32_t total = pageManager_.GetTotalPageCount();
    // The records the old index counts on each page, as far as it can still be read. In a file
    // closed cleanly every page it names was written: one that no longer reads as this table's
    // (overwritten, zeroed) lost its records. After a commit cut short (with no journal to undo
    // it) the index may name a page that commit never wrote, whose records were never committed.
    std::map<int32_t, int64_t> listed;
    const bool cutShort =
        diskPageManager_ && diskPageManager_->GetHeader().State != TZDBDatabaseFileHeader::StateClean;
    if (!cutShort && pageIndex_.RootPageNo >= 0) {
        try {
            TZDBKeyPath path;
            int32_t entries = 0;
            for (bool more = pageIndex_.First(sessionID, path); more && entries < total;
                 more = pageIndex_.Next(sessionID, path), ++entries)
                listed[pageIndex_.GetPageNo(sessionID, path)] += pageIndex_.GetCounter(sessionID, path);
        } catch (const std::exception&) {
            // An index that cannot be read whole names nothing for sure.
            listed.clear();
        }
    }
    std::map<int32_t, int32_t> found;
    std::set<int32_t> told; // pages a note already names
    pageIndex_.SetRootPageNo(-1);
    pageIndex_.CreateIndex(sessionID);
    RecordCount = 0;
    for (int32_t pageNo = 1; pageNo < total; ++pageNo) {
        const size_t notes = RepairNotes.size();
        const int32_t count = storedRecordCount(sessionID, pageNo);
        if (RepairNotes.size() > notes) told.insert(pageNo);
        if (count < 0) continue;
        found[pageNo] = count;
        if (count == 0) {
            // A page of the table that holds nothing goes back to free space.
            pageManager_.AddSessionPageNo(sessionID, pageNo);
            continue;
        }
        pageIndex_.IncRecordCount(sessionID, pageNo, count);
        RecordCount += count;
    }
    for (const auto& [pageNo, count] : listed) {
        const auto kept = found.find(pageNo);
        const int64_t missing = count - (kept == found.end() ? 0 : kept->second);
        if (missing > 0 && !told.count(pageNo))
            RepairNotes.push_back(plat::Format("record page %d no longer reads as the table's (%d records)",
                                               {pageNo, missing}));
    }
    return 0;
}

int32_t TZDBDiskRecordManager::storedRecordCount(int32_t sessionID, int32_t pageNo) {
    if (diskPageManager_) {
        // Only pages in use whose plain header names this table are read whole: free
        // pages and the system's own pages may not even decipher.
        if (pageNo < 1 || pageNo >= pageManager_.GetTotalPageCount() || diskPageManager_->IsMapPage(pageNo) ||
            !diskPageManager_->FreeSpaceManager().IsPageUsed(pageNo))
            return -1;
        uint8_t raw[TZDBPageHeader::Size];
        diskPageManager_->ReadPagePart(raw, pageNo, TZDBPageHeader::Size, 0);
        TZDBPageHeader h = TZDBPageHeader::Decode(raw);
        if (h.TableID != TableID || h.PageType != ptTableRecord) return -1;
    }
    TZDBPageRef page = readablePage(sessionID, pageNo);
    if (!page || page->GetTableID() != TableID || page->GetPageType() != ptTableRecord ||
        !IsValidRecordPage(*page))
        return -1;
    TZDBSmallRecordPage view(*page, recordsPerPage_, storedRecordSize_);
    return int32_t(view.GetRecordCount());
}

TZDBPageRef TZDBDiskRecordManager::readablePage(int32_t sessionID, int32_t pageNo) {
    try {
        return pageManager_.GetPageRef(sessionID, pageNo, true, ptAny);
    } catch (const EZDBException& e) {
        if (e.NativeErrorCode == 20154) return {};
        // A page that does not decipher (cut while it was written by an older version): its
        // records are lost, and the repair says so.
        if (e.NativeErrorCode == 30446) {
            RepairNotes.push_back(
                plat::Format("record page %d cannot be read: %s", {pageNo, std::string(e.what())}));
            return {};
        }
        throw;
    }
}

std::vector<TZDBRecordID> TZDBDiskRecordManager::ScanRecords(int32_t sessionID) {
    ZDB_CHECK_HELD(pageManager_.Guard);
    needLayout();
    RepairNotes.clear();
    std::vector<TZDBRecordID> ids;
    if (!diskPageManager_) return ids;
    const int32_t total = pageManager_.GetTotalPageCount();
    for (int32_t pageNo = 1; pageNo < total; ++pageNo) {
        if (diskPageManager_->IsMapPage(pageNo)) continue;
        // The plain header says whose page it is before the page is read whole.
        uint8_t raw[TZDBPageHeader::Size];
        diskPageManager_->ReadPagePart(raw, pageNo, TZDBPageHeader::Size, 0);
        const TZDBPageHeader h = TZDBPageHeader::Decode(raw);
        if (!h.HasMagic() || h.TableID != TableID || h.PageType != ptTableRecord || h.Version > 0x7FFFFFFDu)
            continue;
        TZDBPageRef page = readablePage(sessionID, pageNo);
        if (!page) continue;
        TZDBSmallRecordPage view(*page, recordsPerPage_, storedRecordSize_);
        TZDBRecordID id{pageNo, 0};
        for (bool more = view.IsOccupied(0) || view.GetNextRecord(id); more; more = view.GetNextRecord(id))
            ids.push_back(id);
    }
    return ids;
}

void TZDBDiskRecordManager::CheckRecordCount(int32_t sessionID) {
    ZDB_CHECK_HELD(pageManager_.Guard);
    pageIndex_.CheckRecordCount(sessionID, RecordCount);
    // A writer stopped inside a commit can leave the index naming a page that was never
    // written, or counts its page does not hold.
    needLayout();
    TZDBKeyPath path;
    if (pageIndex_.RootPageNo < 0 || !pageIndex_.First(sessionID, path)) return;
    do {
        const int32_t pageNo = pageIndex_.GetPageNo(sessionID, path);
        const int32_t listed = pageIndex_.GetCounter(sessionID, path);
        if (storedRecordCount(sessionID, pageNo) != listed)
            throw EZDBException::CreateFmt(20292,
                                           "Invalid table RecordPageIndex. PageNo=%d, "
                                           "RecordPageIndex.RecordCount=%d",
                                           {pageNo, listed});
    } while (pageIndex_.Next(sessionID, path));
}

} // namespace zdb
