// Free-space maps of a database file.
//
// Every operation runs under the database lock, starts from the header read afresh from the
// file, reads each map page it needs at most once, and at its end writes the map pages it
// changed and then the header. An operation that fails writes nothing of its own (a file
// grown on the way stays larger than its header says, which is harmless). Allocations are no
// part of any commit and its journal: one cut between its map pages and the header leaves a
// page marked used beyond the header's last used page, which the next allocation at the end
// takes again. A sole writer's allocations are the exception: they write nothing, and the
// next commit journals and writes their map pages and counters (or the next release writes
// them as its own).
#include "db/storage/freespace.h"

#include <algorithm>
#include <cstring>

#include "db/base/errors.h"
#include "db/base/lebytes.h"
#include "db/storage/diskpagemanager.h"
#include "db/storage/pages.h"

namespace zdb {

namespace {

constexpr int HeaderSize = TZDBPageHeader::Size;

} // namespace

TZDBDatabaseFreeSpaceManager::TZDBDatabaseFreeSpaceManager(TZDBDiskPageManager& pageManager)
    : PageManager(pageManager), PagesPerExtent(pageManager.GetHeader().PagesPerExtent),
      PFSInterval(int64_t(8) * pageManager.PageDataSize), EAMExtents(int64_t(4) * pageManager.PageDataSize),
      EAMInterval(EAMExtents * PagesPerExtent), LastUsedPage(pageManager.GetHeader().LastUsedPage),
      PageCount(pageManager.GetHeader().PageCount) {}

int64_t TZDBDatabaseFreeSpaceManager::EAMPageNo(int64_t index) const {
    const int64_t p = index * EAMInterval;
    return p % PFSInterval == 0 ? p + 1 : p;
}

bool TZDBDatabaseFreeSpaceManager::IsMapPage(int64_t p) const {
    if (p < 0) return false;
    if (p % PFSInterval == 0 || p % EAMInterval == 0) return true;
    return (p - 1) % PFSInterval == 0 && (p - 1) % EAMInterval == 0;
}

void TZDBDatabaseFreeSpaceManager::CheckPageNo(int32_t pageNo) const {
    if (IsMapPage(pageNo))
        throw EZDBException::CreateFmt(30434, "Cannot delete PFS or EAM page. PageNo=%d", {pageNo});
}

int32_t TZDBDatabaseFreeSpaceManager::GrowthStep() const {
    return PageCount == 0 ? 6 : std::max<int32_t>(PageCount / 10, PagesPerExtent);
}

int32_t TZDBDatabaseFreeSpaceManager::nextNonMapPage(int64_t pageNo) const {
    while (IsMapPage(pageNo))
        ++pageNo;
    return int32_t(pageNo);
}

// --- header and map pages -------------------------------------------------------------------

void TZDBDatabaseFreeSpaceManager::loadFromHeader(bool read) {
    if (!(kept_ && PageManager.SoleWriter())) {
        dropMapPages();
        if (read) PageManager.ReadHeader();
    }
    kept_ = false;
    LastUsedPage = loadedLast_ = PageManager.GetHeader().LastUsedPage;
    PageCount = loadedCount_ = PageManager.GetHeader().PageCount;
}

void TZDBDatabaseFreeSpaceManager::endOperation(bool succeeded) {
    kept_ = succeeded && PageManager.SoleWriter();
    if (!kept_) {
        dropMapPages();
        pendingAllocated_.clear();
    }
}

void TZDBDatabaseFreeSpaceManager::Reload() {
    ZDB_CHECK_HELD(PageManager.Guard);
    kept_ = false;
    dropMapPages();
    pendingAllocated_.clear();
}

void TZDBDatabaseFreeSpaceManager::dropMapPages() {
    pages_.clear();
    knownFree_.clear();
}

void TZDBDatabaseFreeSpaceManager::noteFree(int64_t pageNo) {
    if (knownFree_.size() < KnownFreeLimit) knownFree_.insert(int32_t(pageNo));
}

void TZDBDatabaseFreeSpaceManager::saveToHeader() {
    flushMapPages();
    TZDBDatabaseFileHeader& h = PageManager.Header();
    if (loadedLast_ == LastUsedPage && loadedCount_ == PageCount && !PageManager.HeaderCountersPending())
        return;
    h.LastUsedPage = LastUsedPage;
    h.PageCount = PageCount;
    PageManager.WriteHeader();
    loadedLast_ = LastUsedPage;
    loadedCount_ = PageCount;
}

TZDBDatabaseFreeSpaceManager::MapPage&
TZDBDatabaseFreeSpaceManager::mapPage(int64_t pageNo, uint16_t pageType, int wrongTypeCode) {
    auto it = pages_.find(pageNo);
    if (it == pages_.end()) {
        MapPage m;
        m.Image.assign(size_t(PageManager.PageSize), 0);
        if (pageNo >= PageCount || !PageManager.ReadMapPage(int32_t(pageNo), m.Image.data()))
            TZDBPageHeader{}.Encode(m.Image.data()); // unreadable: an unknown page
        it = pages_.emplace(pageNo, std::move(m)).first;
    }
    const TZDBPageHeader h = TZDBPageHeader::Decode(it->second.Image.data());
    if (!h.HasMagic() || h.PageType != pageType) {
        const TZDBPageType found = h.HasMagic() ? h.PageType : TZDBPageType(ptUnknown);
        pages_.erase(it);
        throw EZDBException::CreateFmt(wrongTypeCode, "Wrong page type. Found '%s', but wanted: '%s'",
                                       {PageTypeName(found), PageTypeName(pageType)});
    }
    return it->second;
}

TZDBDatabaseFreeSpaceManager::MapPage& TZDBDatabaseFreeSpaceManager::newMapPage(int64_t pageNo,
                                                                                uint16_t pageType) {
    MapPage m;
    m.Image.assign(size_t(PageManager.PageSize), 0);
    TZDBPageHeader h;
    h.PageType = pageType;
    h.Encode(m.Image.data());
    m.Image[HeaderSize] = 1;
    m.Modified = true;
    return pages_[pageNo] = std::move(m);
}

void TZDBDatabaseFreeSpaceManager::flushMapPages() {
    for (auto& [pageNo, m] : pages_)
        if (m.Modified) {
            PageManager.WriteMapPage(int32_t(pageNo), m.Image.data());
            m.Modified = false;
        }
    pendingAllocated_.clear();
}

// --- bits and extent states -----------------------------------------------------------------

bool TZDBDatabaseFreeSpaceManager::pfsBit(int64_t pageNo) {
    const int64_t i = pageNo % PFSInterval;
    const uint8_t* data = mapPage(pageNo - i, ptPFS, 30424).Image.data() + HeaderSize;
    return (data[i / 8] >> (i % 8)) & 1;
}

void TZDBDatabaseFreeSpaceManager::setPFSBit(int32_t pageNo, bool used, bool strict) {
    if (pageNo < 0 || pageNo >= PageCount)
        throw EZDBException::CreateFmt(30430, "Page: %d cannot be addressed. TotalPageCount=%d",
                                       {pageNo, PageCount});
    const int64_t i = pageNo % PFSInterval;
    MapPage& m = mapPage(pageNo - i, ptPFS, 30424);
    uint8_t& byte = m.Image[size_t(HeaderSize + i / 8)];
    const uint8_t bit = uint8_t(1u << (i % 8));
    if (used == bool(byte & bit)) {
        if (!strict) return;
        if (used) throw EZDBException::CreateFmt(30425, "Page: %d already used", {pageNo});
        throw EZDBException::CreateFmt(30427, "Page: %d already free", {pageNo});
    }
    byte = used ? uint8_t(byte | bit) : uint8_t(byte & ~bit);
    m.Modified = true;
}

void TZDBDatabaseFreeSpaceManager::setExtentState(int64_t extent, int state) {
    MapPage& m = mapPage(EAMPageNo(extent / EAMExtents), ptEAM, 30428);
    const int64_t x = extent % EAMExtents;
    uint8_t& byte = m.Image[size_t(HeaderSize + x / 4)];
    const int shift = int(2 * (x % 4));
    const uint8_t updated = uint8_t((byte & ~(3u << shift)) | (unsigned(state) << shift));
    if (updated != byte) {
        byte = updated;
        m.Modified = true;
    }
}

void TZDBDatabaseFreeSpaceManager::updateExtentState(int32_t pageNo) {
    if (pageNo < 0 || pageNo >= PageCount)
        throw EZDBException::CreateFmt(30431, "Page: %d cannot be addressed. TotalPageCount=%d",
                                       {pageNo, PageCount});
    const int64_t extent = pageNo / PagesPerExtent;
    mapPage(EAMPageNo(extent / EAMExtents), ptEAM, 30428);
    int used = 0, free = 0;
    for (int64_t p = extent * PagesPerExtent; p < (extent + 1) * PagesPerExtent && !(used && free); ++p) {
        const int64_t pfs = p - p % PFSInterval;
        if (p >= PageCount || pfs > LastUsedPage || !pfsBit(p))
            ++free;
        else
            ++used;
    }
    setExtentState(extent, used && !free ? 3 : (used + free > 0 ? 1 : 0));
}

int TZDBDatabaseFreeSpaceManager::ExtentState(int64_t extent) {
    TZDBDatabaseLockGuard lock(PageManager, 20231);
    loadFromHeader();
    const int64_t x = extent % EAMExtents;
    const int64_t eam = EAMPageNo(extent / EAMExtents);
    if (extent < 0 || eam >= PageCount) {
        endOperation(true);
        return 0;
    }
    int state = 0;
    try {
        state = (mapPage(eam, ptEAM, 30428).Image[size_t(HeaderSize + x / 4)] >> (2 * (x % 4))) & 3;
    } catch (...) {
        endOperation(false);
        throw;
    }
    endOperation(true);
    return state;
}

bool TZDBDatabaseFreeSpaceManager::IsPageUsed(int32_t pageNo) {
    TZDBDatabaseLockGuard lock(PageManager, 20231);
    loadFromHeader();
    bool used = false;
    try {
        used = pageNo >= 0 && pageNo < PageCount && pfsBit(pageNo);
    } catch (...) {
        endOperation(false);
        throw;
    }
    endOperation(true);
    return used;
}

// --- allocation ---------------------------------------------------------------------------

int32_t TZDBDatabaseFreeSpaceManager::AllocatePage(int32_t) {
    ZDB_CHECK_HELD(PageManager.Guard);
    if (kept_ && PageManager.SoleWriter()) {
        // Nobody else reads or changes the file: no lock, and nothing written but its growth.
        int32_t pageNo = -1;
        try {
            loadFromHeader(false);
            pageNo = findFreePage();
            if (pageNo == -1) pageNo = allocateNewPage();
            if (pageNo > LastUsedPage) LastUsedPage = pageNo;
            PageManager.Header().LastUsedPage = LastUsedPage;
            loadedLast_ = LastUsedPage;
            loadedCount_ = PageCount;
            pendingAllocated_.push_back(pageNo);
        } catch (...) {
            // The marks of earlier allocations stay; a failed growth changed nothing.
            kept_ = true;
            throw;
        }
        kept_ = true;
        return pageNo;
    }
    TZDBDatabaseLockGuard lock(PageManager, 20231);
    try {
        loadFromHeader();
        int32_t pageNo = findFreePage();
        if (pageNo == -1) pageNo = allocateNewPage();
        if (pageNo > LastUsedPage) LastUsedPage = pageNo;
        saveToHeader();
        endOperation(true);
        return pageNo;
    } catch (...) {
        endOperation(false);
        throw;
    }
}

int32_t TZDBDatabaseFreeSpaceManager::findFreePage() {
    if (LastUsedPage == -1) return -1;
    const int64_t last = std::max<int64_t>(PageCount - 1, 0) / EAMInterval;
    // A page the map wrongly called free is marked used and the search goes on: each such step
    // marks one more page, so the search ends.
    int32_t pageNo;
    do
        pageNo = searchEAMPage(last);
    while (pageNo == TakenPage);
    for (int64_t k = 0; pageNo == -1 && k < last; ++k) {
        do
            pageNo = searchEAMPage(k);
        while (pageNo == TakenPage);
    }
    return pageNo;
}

bool TZDBDatabaseFreeSpaceManager::storedPageInUse(int64_t pageNo) {
    // Only a page the file holds can be in use; one past its end was never written. A freed
    // page carries the invalid version, a page of the file's grown end no magic.
    if (pageNo < 0 || pageNo >= PageCount) return false;
    if (knownFree_.erase(int32_t(pageNo))) return false;
    uint8_t head[TZDBPageHeader::OffVersion + 4];
    try {
        PageManager.ReadPagePart(head, int32_t(pageNo), int32_t(sizeof head), 0);
    } catch (const EZDBException&) {
        return false;
    }
    return std::memcmp(head, "ZDBP", 4) == 0 &&
           GetLE32(head + TZDBPageHeader::OffVersion) < PageVersionInvalid - 2;
}

int32_t TZDBDatabaseFreeSpaceManager::searchEAMPage(int64_t index) {
    const int64_t eam = EAMPageNo(index);
    if (eam >= PageCount) return -1;
    const uint8_t* data = mapPage(eam, ptEAM, 30423).Image.data() + HeaderSize;
    const int64_t dataSize = PageManager.PageDataSize;
    int64_t extent = -1;
    for (int64_t b = 0; b < dataSize && extent < 0; ++b) {
        if (data[b] == 255) continue;
        for (int s = 0; s < 4; ++s)
            if (((data[b] >> (2 * s)) & 3) < 2) {
                extent = index * EAMExtents + b * 4 + s;
                break;
            }
    }
    if (extent < 0) return -1;

    const int64_t first = extent * PagesPerExtent / PFSInterval;
    int64_t last = ((extent + 1) * PagesPerExtent - 1) / PFSInterval;
    while (last >= first && PFSPageNo(last) >= PageCount)
        --last;
    if (PFSPageNo(first) >= PageCount || last < first) return -1;
    int64_t found = -1;
    for (int64_t j = first; j <= last; ++j) {
        const uint8_t* pfs = mapPage(PFSPageNo(j), ptPFS, 30423).Image.data() + HeaderSize;
        for (int64_t b = 0; b < dataSize; ++b) {
            if (pfs[b] == 255) continue;
            int bit = 0;
            while ((pfs[b] >> bit) & 1)
                ++bit;
            found = PFSPageNo(j) + 8 * b + bit;
            break;
        }
    }
    if (found < 0 || found >= PageCount) return -1;
    setPFSBit(int32_t(found), true);
    updateExtentState(int32_t(found));
    // A damaged map may call a map page or a live page free: handing it out would write a new
    // page over it. It stays marked used (at worst a free page is lost to allocation).
    if (IsMapPage(found) || storedPageInUse(found)) return TakenPage;
    return int32_t(found);
}

int32_t TZDBDatabaseFreeSpaceManager::allocateNewPage() {
    const int64_t oldLastPFS = PageCount == 0 ? -1 : (PageCount - 1) / PFSInterval;
    const int64_t oldLastEAM = PageCount == 0 ? -1 : (PageCount - 1) / EAMInterval;
    int32_t candidate = nextNonMapPage(int64_t(LastUsedPage) + 1);
    // A last used page that lags behind the pages in use (a damaged header) would hand out a
    // live page: those are passed over and marked used.
    while (candidate < PageCount && storedPageInUse(candidate)) {
        setPFSBit(candidate, true, false);
        updateExtentState(candidate);
        candidate = nextNonMapPage(int64_t(candidate) + 1);
    }
    int32_t grow = GrowthStep();
    if (int64_t(PageCount) + grow <= candidate) grow = candidate - PageCount + 1;
    // The file never ends on a map page.
    while (IsMapPage(int64_t(PageCount) + grow - 1))
        ++grow;
    const int32_t oldCount = PageCount;
    PageManager.GrowFile(grow);
    PageCount = PageManager.GetHeader().PageCount;
    for (int64_t p = std::max<int64_t>(oldCount, candidate + 1); p < PageCount; ++p)
        if (!IsMapPage(p)) noteFree(p);

    const int64_t newLastPFS = (PageCount - 1) / PFSInterval;
    const int64_t newLastEAM = (PageCount - 1) / EAMInterval;
    for (int64_t j = oldLastPFS + 1; j <= newLastPFS; ++j)
        newMapPage(PFSPageNo(j), ptPFS);
    for (int64_t k = oldLastEAM + 1; k <= newLastEAM; ++k)
        newMapPage(EAMPageNo(k), ptEAM);
    LastUsedPage = nextNonMapPage(candidate);
    // A map page left behind by an earlier shrink may still be marked: marking is
    // idempotent for map pages.
    for (int64_t k = oldLastEAM + 1; k <= newLastEAM; ++k)
        setPFSBit(int32_t(EAMPageNo(k)), true, false);
    for (int64_t j = oldLastPFS + 1; j <= newLastPFS; ++j)
        updateExtentState(int32_t(PFSPageNo(j)));
    for (int64_t k = oldLastEAM + 1; k <= newLastEAM; ++k)
        updateExtentState(int32_t(EAMPageNo(k)));
    // The page after the header's last used one may be marked already: an allocation that
    // wrote its map pages but not the header (its writer died between the two) left it, and
    // nothing committed refers to it.
    setPFSBit(LastUsedPage, true, false);
    updateExtentState(LastUsedPage);
    return LastUsedPage;
}

bool TZDBDatabaseFreeSpaceManager::HasPending() const {
    return PageManager.HeaderCountersPending() ||
           std::any_of(pages_.begin(), pages_.end(), [](const auto& m) { return m.second.Modified; });
}

TZDBDatabaseFreeSpaceManager::PendingMaps TZDBDatabaseFreeSpaceManager::SavePending() const {
    PendingMaps pending;
    pending.Kept = kept_ && PageManager.SoleWriter();
    if (!pending.Kept) return pending;
    for (const auto& [pageNo, m] : pages_)
        if (m.Modified) pending.Pages.emplace_back(pageNo, m.Image);
    pending.Allocated = pendingAllocated_;
    return pending;
}

void TZDBDatabaseFreeSpaceManager::RestorePending(PendingMaps& pending) {
    if (!pending.Kept || !PageManager.SoleWriter()) return;
    for (auto& [pageNo, image] : pending.Pages) {
        MapPage& m = pages_[pageNo];
        m.Image = std::move(image);
        m.Modified = true;
    }
    pending.Pages.clear();
    pendingAllocated_ = std::move(pending.Allocated);
    kept_ = true;
}

bool TZDBDatabaseFreeSpaceManager::ReleasePending(int32_t pageNo) {
    ZDB_CHECK_HELD(PageManager.Guard);
    if (!kept_ || !PageManager.SoleWriter()) return false;
    auto it = std::find(pendingAllocated_.begin(), pendingAllocated_.end(), pageNo);
    if (it == pendingAllocated_.end()) return false;
    loadFromHeader(false);
    try {
        setPFSBit(pageNo, false);
        updateExtentState(pageNo);
        noteFree(pageNo);
        LastUsedPage = findLastUsedPage();
    } catch (...) {
        // Only a damaged map page fails here: the other waiting allocations stay.
        kept_ = true;
        throw;
    }
    PageManager.Header().LastUsedPage = LastUsedPage;
    loadedLast_ = LastUsedPage;
    pendingAllocated_.erase(it);
    // Growth that no header counted yet goes again as a release would cut it; the pages the
    // file's header counts stay for a release or commit to cut.
    const int32_t grow = GrowthStep();
    const int32_t unused = PageCount - 1 - LastUsedPage;
    if (unused >= grow) {
        const int32_t target = std::max(PageCount - unused / grow * grow, PageManager.StoredPageCount());
        if (target < PageCount) {
            planning_ = true;
            try {
                shrinkTo(target);
            } catch (...) {
                planning_ = false;
                throw;
            }
            planning_ = false;
            PageManager.DropUncountedPages(PageCount);
            PageCount = loadedCount_ = PageManager.GetHeader().PageCount;
        }
    }
    kept_ = true;
    return true;
}

void TZDBDatabaseFreeSpaceManager::WritePending() {
    ZDB_CHECK_HELD(PageManager.Guard);
    if (!kept_ || !PageManager.SoleWriter() || !HasPending()) return;
    TZDBDatabaseLockGuard lock(PageManager, 20231);
    try {
        loadFromHeader(false);
        saveToHeader();
        endOperation(true);
    } catch (...) {
        endOperation(false);
        throw;
    }
}

// --- release ------------------------------------------------------------------------------

void TZDBDatabaseFreeSpaceManager::freeOne(int32_t pageNo) {
    CheckPageNo(pageNo);
    setPFSBit(pageNo, false);
    updateExtentState(pageNo);
    noteFree(pageNo);
    LastUsedPage = findLastUsedPage();
    const int32_t grow = GrowthStep();
    const int32_t unused = PageCount - 1 - LastUsedPage;
    if (unused >= grow) shrinkTo(PageCount - unused / grow * grow);
}

void TZDBDatabaseFreeSpaceManager::FreePage(int32_t pageNo) {
    ZDB_CHECK_HELD(PageManager.Guard);
    TZDBDatabaseLockGuard lock(PageManager, 20232);
    try {
        loadFromHeader();
        freeOne(pageNo);
        saveToHeader();
        endOperation(true);
    } catch (...) {
        endOperation(false);
        throw;
    }
}

void TZDBDatabaseFreeSpaceManager::PlanFrees(const std::vector<int32_t>& pages) {
    ZDB_CHECK_HELD(PageManager.Guard);
    loadFromHeader(false);
    planning_ = true;
    try {
        for (int32_t pageNo : pages) {
            if (pageNo < 0 || pageNo >= PageCount)
                throw EZDBException::CreateFmt(30430, "Page: %d cannot be addressed. TotalPageCount=%d",
                                               {pageNo, PageCount});
            freeOne(pageNo);
        }
    } catch (...) {
        EndPlan();
        throw;
    }
}

std::vector<int32_t> TZDBDatabaseFreeSpaceManager::PlannedMapPages() const {
    std::vector<int32_t> changed;
    for (const auto& [pageNo, m] : pages_)
        if (m.Modified && pageNo < PageCount) changed.push_back(int32_t(pageNo));
    return changed;
}

void TZDBDatabaseFreeSpaceManager::WritePlannedMapPages() {
    flushMapPages();
}

void TZDBDatabaseFreeSpaceManager::EndPlan(bool written) {
    ZDB_CHECK_HELD(PageManager.Guard);
    planning_ = false;
    endOperation(written &&
                 std::none_of(pages_.begin(), pages_.end(), [](const auto& m) { return m.second.Modified; }));
    loadedLast_ = LastUsedPage;
    loadedCount_ = PageCount;
}

void TZDBDatabaseFreeSpaceManager::Truncate() {
    ZDB_CHECK_HELD(PageManager.Guard);
    TZDBDatabaseLockGuard lock(PageManager, 20232);
    try {
        loadFromHeader();
        if (PageCount - 1 - LastUsedPage > 0) shrinkTo(LastUsedPage + 1);
        saveToHeader();
        endOperation(true);
    } catch (...) {
        endOperation(false);
        throw;
    }
}

void TZDBDatabaseFreeSpaceManager::shrinkTo(int32_t newCount) {
    // Never end on a map page: a PFS page without its EAM page (or an EAM page alone) at
    // the end would be taken for a complete map and break every later allocation.
    while (newCount > 0 && newCount - 1 > LastUsedPage && IsMapPage(newCount - 1))
        --newCount;
    if (newCount >= PageCount) return;
    const int32_t oldCount = PageCount;
    PageCount = newCount;
    forgetPagesFrom(newCount, oldCount);
    if (planning_) return;
    // The maps that stay are written first, then the header stops counting the pages, then
    // they go.
    flushMapPages();
    PageManager.Header().LastUsedPage = LastUsedPage;
    PageManager.Header().PageCount = oldCount;
    PageManager.ShrinkFile(oldCount - newCount);
    PageCount = loadedCount_ = PageManager.GetHeader().PageCount;
    loadedLast_ = PageManager.GetHeader().LastUsedPage;
}

void TZDBDatabaseFreeSpaceManager::forgetPagesFrom(int32_t newCount, int32_t oldCount) {
    // Map pages of the gone pages are dropped unwritten.
    for (auto it = pages_.begin(); it != pages_.end();)
        it = it->first >= newCount ? pages_.erase(it) : std::next(it);
    knownFree_.erase(knownFree_.lower_bound(newCount), knownFree_.end());
    // Map pages among the gone pages are no longer in use where their bit survives.
    for (int64_t k = newCount / EAMInterval; EAMPageNo(k) < oldCount; ++k) {
        const int64_t eam = EAMPageNo(k);
        if (eam < newCount) continue;
        const int64_t pfs = eam - eam % PFSInterval;
        if (pfs >= newCount) continue;
        const int64_t i = eam - pfs;
        MapPage& m = mapPage(pfs, ptPFS, 30424);
        uint8_t& byte = m.Image[size_t(HeaderSize + i / 8)];
        if (byte & (1u << (i % 8))) {
            byte = uint8_t(byte & ~(1u << (i % 8)));
            m.Modified = true;
        }
    }
    // Extents that lie beyond the end are unset again; the one across the end is counted
    // anew.
    const int64_t lastExtent = (int64_t(oldCount) - 1) / PagesPerExtent;
    int64_t extent = newCount / PagesPerExtent;
    if (newCount % PagesPerExtent != 0) {
        updateExtentState(newCount - 1);
        ++extent;
    }
    for (; extent <= lastExtent; ++extent)
        if (EAMPageNo(extent / EAMExtents) < newCount) setExtentState(extent, 0);
}

int32_t TZDBDatabaseFreeSpaceManager::findLastUsedPage() {
    if (PageCount <= 0) return -1;
    const int64_t dataSize = PageManager.PageDataSize;
    for (int64_t j = (PageCount - 1) / PFSInterval; j >= 0; --j) {
        const uint8_t* data = mapPage(PFSPageNo(j), ptPFS, 30424).Image.data() + HeaderSize;
        for (int64_t b = dataSize - 1; b >= 0; --b) {
            if (!data[b]) continue;
            for (int bit = 7; bit >= 0; --bit) {
                const int64_t p = PFSPageNo(j) + 8 * b + bit;
                if (((data[b] >> bit) & 1) && p < PageCount && !IsMapPage(p)) return int32_t(p);
            }
        }
    }
    return -1;
}

} // namespace zdb
