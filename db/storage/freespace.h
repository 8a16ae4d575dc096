#pragma once
// Free space of a database file: which pages are in use.
//
// Two kinds of map pages live among the ordinary pages (P = page size, D = P - 40 bytes of
// data, E = pages per extent):
//   PFS pages (type 3): one bit per page, least significant first, 1 = used. PFS page j is
//     page j * A and maps pages j * A .. j * A + A - 1, A = 8 * D.
//   EAM pages (type 2): two bits per extent of E pages: 0 not set yet, 1 at least one page
//     free, 3 all used. EAM page k covers C = 4 * D extents, that is B = C * E pages, and is
//     page k * B, or k * B + 1 when k * B is also a PFS page.
// Map pages are read and written straight to the file, outside the page cache and any
// transaction, and are never enciphered. Every allocation and release re-reads the header's
// page count and last used page under the database lock and writes them back, so that all
// processes sharing the file agree. When the page manager is the file's sole writer the
// header in memory and the map pages read once are the file's own: they are kept and only
// written through, and an allocation writes nothing at all: its map pages and counters wait in
// memory for the next commit, which journals and writes them with its own pages, so that a
// writer killed anywhere leaves the maps of its last commit.
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

namespace zdb {

class TZDBDiskPageManager;

class TZDBDatabaseFreeSpaceManager {
public:
    // Takes the geometry and the counters from the manager's header.
    explicit TZDBDatabaseFreeSpaceManager(TZDBDiskPageManager& pageManager);

    TZDBDiskPageManager& PageManager;
    const int32_t PagesPerExtent; // E
    const int64_t PFSInterval;    // A
    const int64_t EAMExtents;     // C
    const int64_t EAMInterval;    // B
    int32_t LastUsedPage = -1;
    int32_t PageCount = 0;

    // A free page, now marked used; the file grows when there is none. The hint is unused.
    // A sole writer's allocation only grows the file: the marks wait for the next commit.
    int32_t AllocatePage(int32_t hint = -1);

    // --- a sole writer's allocations not written yet ---
    // The map pages they changed, as kept in memory.
    struct PendingMaps {
        bool Kept = false; // the maps in memory were the file's own (a sole writer's)
        std::vector<std::pair<int64_t, std::vector<uint8_t>>> Pages;
        std::vector<int32_t> Allocated;
    };
    bool HasPending() const;
    // A copy of them, taken before a commit plans its frees and writes them.
    PendingMaps SavePending() const;
    // After a commit that failed and left the file as it was: they wait again (the header's
    // counters are the caller's).
    void RestorePending(PendingMaps& pending);
    // Writes them and the header's counters now, under the database lock.
    void WritePending();
    // Gives back a page whose allocation is still waiting, in memory only: nothing of it ever
    // reached the file. False for any other page.
    bool ReleasePending(int32_t pageNo);
    // Marks the page free; the file shrinks when enough pages at its end are free.
    void FreePage(int32_t pageNo);

    // --- the frees of a commit, worked out before anything is written ---
    // Frees the pages in memory, from the header the caller holds (read under the database
    // lock): the map pages change, the page count and last used page move, the end may be cut.
    // Raises as FreePage does (30427 for a page already free), before anything is written.
    void PlanFrees(const std::vector<int32_t>& pages);
    // The map pages the plan changed that stay in the file, ascending.
    std::vector<int32_t> PlannedMapPages() const;
    // Writes those map pages; the caller writes LastUsedPage and PageCount into the header and
    // then cuts the file to PageCount pages.
    void WritePlannedMapPages();
    // Forgets the plan (map pages not written are dropped). Written says the plan's map pages
    // and counters reached the file and the header: a sole writer then keeps them for the next
    // operation.
    void EndPlan(bool written = false);
    bool IsMapPage(int64_t pageNo) const;
    // A map page raises 30434.
    void CheckPageNo(int32_t pageNo) const;
    // Cuts the free pages after the last used page.
    void Truncate();
    // Whether the map marks the page used (pages outside the file are not).
    bool IsPageUsed(int32_t pageNo);
    // The 2-bit state the map holds for an extent.
    int ExtentState(int64_t extent);
    bool GetSkipPageCheck() const { return skipPageCheck_; }
    // Forgets the map pages kept in memory: the next operation reads them again.
    void Reload();
    void SetSkipPageCheck(bool value) { skipPageCheck_ = value; }

    // The growth step for the current page count.
    int32_t GrowthStep() const;
    int64_t PFSPageNo(int64_t index) const { return index * PFSInterval; }
    int64_t EAMPageNo(int64_t index) const;

private:
    struct MapPage {
        std::vector<uint8_t> Image;
        bool Modified = false;
    };

    void loadFromHeader(bool read = true);
    void saveToHeader();
    // The end of an operation: map pages are kept for the next one only for a sole writer,
    // and only after a success.
    void endOperation(bool succeeded);
    // Map pages touched by one operation, written at its end.
    MapPage& mapPage(int64_t pageNo, uint16_t pageType, int wrongTypeCode);
    MapPage& newMapPage(int64_t pageNo, uint16_t pageType);
    void flushMapPages();
    int32_t findFreePage();
    // A free page of the EAM page's extents, marked used; -1 when there is none, TakenPage when
    // the page found was not free after all (marked used now; the caller searches again).
    int32_t searchEAMPage(int64_t index);
    static constexpr int32_t TakenPage = -2;
    // Whether the stored page carries the magic and a live version: in use, whatever the map says.
    // A page this process freed or grew the file by, while its map pages stay in memory, is
    // known free without a read.
    bool storedPageInUse(int64_t pageNo);
    void noteFree(int64_t pageNo);
    // Forgets the map pages held in memory, and with them what is known free.
    void dropMapPages();
    int32_t allocateNewPage();
    int32_t findLastUsedPage();
    void setPFSBit(int32_t pageNo, bool used, bool strict = true);
    void updateExtentState(int32_t pageNo);
    void setExtentState(int64_t extent, int state);
    bool pfsBit(int64_t pageNo);
    int32_t nextNonMapPage(int64_t pageNo) const;
    // Cuts the file to NewCount pages, or fewer so that it does not end on a map page.
    void shrinkTo(int32_t newCount);
    // After a shrink: map bits and extent states of the pages that are gone.
    void forgetPagesFrom(int32_t newCount, int32_t oldCount);

    void freeOne(int32_t pageNo);

    bool skipPageCheck_ = false;
    bool kept_ = false;     // the map pages and counters of the last operation are still current
    bool planning_ = false; // a shrink only moves PageCount: the caller writes and cuts
    int32_t loadedLast_ = -1, loadedCount_ = 0; // the header's counters as last read or written
    std::map<int64_t, MapPage> pages_;
    // A sole writer's pages handed out since its map pages were last written.
    std::vector<int32_t> pendingAllocated_;
    // Pages this process freed or grew the file by since the map pages were last read; bounded,
    // a page beyond the bound is read when it is handed out.
    std::set<int32_t> knownFree_;
    static constexpr std::size_t KnownFreeLimit = 65536;
};

} // namespace zdb
