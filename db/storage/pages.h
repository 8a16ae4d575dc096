#pragma once
// Pages and the page cache.
//
// All storage of the engine is cut into fixed-size pages. A page image is a 40-byte header
// (little-endian, layout below) followed by the data area; the memory and temporary engines
// use pages without a header (header size 0).
//
// TZDBPageManager keeps one shared cache of clean pages per database and, per session, a
// private list of the pages that session changed and has not committed yet. Other sessions
// never see a private list: they keep reading the stored page until the owner commits, and
// Commit writes the private pages (and only then) and hands them to the shared cache.
// The lists of both are TZDBSortedPageList (pagelist.h).
// Where the pages live is decided by a derived manager (overriding AllocatePage, FreePage,
// ReadPage and WritePage) or by a TZDBPageStore handed to the base manager.
//
// The manager takes no lock of its own: callers hold the database lock (Guard, which checked
// builds check at the entry of every operation that reads or changes the lists).
//
// Every GetPage/AddPage result is given back with exactly one PutPage; TZDBPageRef does that
// on every path, exceptions included.
#include <array>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "db/base/checks.h"
#include "db/storage/pagelist.h"

namespace zdb {

class TZDBPage;
class TZDBPageManager;
class TZDBSortedPageList;
class TZDBDiskTablePagesCacheManager;

// The size of a large memory page.
constexpr size_t LargeMemoryPageBytes = size_t(2) << 20;
// Anonymous memory of bytes (a multiple of LargeMemoryPageBytes), aligned on that size and
// asked to be backed by large memory pages; nullptr when it cannot be mapped. Released with
// munmap.
void* MapLargePageMemory(size_t bytes);
// Asks for large memory pages behind [at, at + bytes) (a hint).
void AdviseLargePages(void* at, size_t bytes);
class TZDBStream;

// --- page types and header -------------------------------------------------------------

using TZDBPageType = uint16_t;
enum : TZDBPageType {
    ptUnknown = 0,
    ptEmpty = 1,
    ptEAM = 2,
    ptPFS = 3,
    ptFileSystemDirectory = 4,
    ptActiveSessionList = 5,
    ptTableList = 6,
    ptTableLocks = 7,
    ptTableMetaData = 8,
    ptTableMostUpdated = 9,
    ptTableRecord = 10,
    ptTableBlob = 11,
    ptTableIndex = 12,
    ptAny = 255, // as the wanted type of GetPage: a page of any type
};

// "Unknown Page", "Empty Page", ... "TableIndex Page"; a type above 12 raises 30382.
std::string PageTypeName(TZDBPageType pageType);

// Version of a freed or unreadable page.
constexpr uint32_t PageVersionInvalid = 0x7FFFFFFFu;
// Stored versions run 0 .. 0x7FFFFFFC: one more, with 0x7FFFFFFD wrapping to 0.
uint32_t NextPageVersion(uint32_t version);

// The 40-byte page header.
//   0  4  magic "ZDBP"          18 1  kind byte         26 4  kind integer (-1 none)
//   4  4  version (u32)         19 1  kind byte         30 2  kind word
//   8  2  page type (u16)       20 1  cipher id         32 8  reserved (zero)
//  10  4  next page (-1 none)   21 1  kind byte
//  14  4  CRC-32 of the plain data area (encrypted databases)
//  22  4  table ID of the owning table (-1 none)
struct TZDBPageHeader {
    static constexpr int Size = 40;
    static constexpr int OffVersion = 4, OffPageType = 8, OffNextPageNo = 10, OffCRC = 14, OffKindByte18 = 18,
                         OffKindByte19 = 19, OffCipherId = 20, OffKindByte21 = 21, OffTableID = 22,
                         OffKindInt = 26, OffKindWord = 30, OffReserved = 32;

    char Magic[4] = {'Z', 'D', 'B', 'P'};
    uint32_t Version = 0;
    TZDBPageType PageType = ptUnknown;
    int32_t NextPageNo = -1;
    uint32_t CRC = 0;
    uint8_t KindByte18 = 0, KindByte19 = 0;
    uint8_t CipherId = 0;
    uint8_t KindByte21 = 0;
    int32_t TableID = -1;
    int32_t KindInt = -1;
    uint16_t KindWord = 0;

    // Writes the 40 bytes (reserved bytes zero).
    void Encode(uint8_t* dest) const;
    static TZDBPageHeader Decode(const uint8_t* source);
    bool HasMagic() const;
};

// --- page ------------------------------------------------------------------------------

// Per session: the table and the table's change stamp under which the session last
// validated a cached page.
struct TZDBSessionCacheStamp {
    int32_t TableKey = -1;
    uint32_t Stamp = 0xFFFFFFFFu;
    bool Valid = false;
    uint64_t Generation = 0; // the cache policy's generation of the stamp (0 none)
};

class TZDBPage {
public:
    explicit TZDBPage(TZDBPageManager* manager);
    ~TZDBPage(); // frees an owned buffer
    TZDBPage(const TZDBPage&) = delete;
    TZDBPage& operator=(const TZDBPage&) = delete;

    TZDBPageManager* PageManager;
    int32_t PageNo = -1;
    uint8_t* Buffer = nullptr;               // page size bytes from the engine memory manager
    bool OwnsBuffer = true;                  // the buffer is freed with the page
    uint32_t BufferPool = 0;                 // the manager's buffer pool the buffer came from (0 none)
    bool Modified = false;                   // holds changes not written yet
    int32_t UseCount = 0;                    // GetPage/AddPage results not given back yet
    TZDBSortedPageList* OwnerList = nullptr; // shared cache or a session's private list
    int32_t SessionID = -1;                  // the session that used the page last
    bool Loaded = false;                     // set by a read; cleared by AddPage and on the last PutPage
    bool EncryptOnWrite = true;
    bool Scanned = false; // read in a run of a scan longer than the cache keeps: let go of first
    std::vector<TZDBSessionCacheStamp> SessionCacheStamps; // index SessionID + 2

    int32_t GetPageSize() const;
    int32_t GetHeaderSize() const;
    int32_t GetDataSize() const;
    bool HasHeader() const; // a buffer with a 40-byte header
    uint8_t* GetHeader() { return Buffer; }
    uint8_t* GetData();
    const uint8_t* GetData() const;

    // A zero-filled owned buffer of page size (an old owned one is freed) with the initial
    // header when the manager's pages have one.
    void AllocateBuffer();
    // An owned buffer of page size whose bytes are left as they are (possibly another page's
    // image), for a read that overwrites all of them; an old owned buffer is freed first.
    void AllocateBufferForRead();
    // The initial header: magic, version 0, type 0, next -1, table -1, kind integer -1.
    void InitHeader();
    // Uses a buffer that somebody else keeps (an owned one is freed first).
    void SetBorrowedBuffer(uint8_t* buffer);
    void FreeBuffer();

    // Header fields. Without a header the getters give the initial values and the setters
    // change nothing.
    uint32_t GetVersion() const;
    void SetVersion(uint32_t version);
    TZDBPageType GetPageType() const;
    void SetPageType(TZDBPageType pageType);
    int32_t GetNextPageNo() const;
    void SetNextPageNo(int32_t pageNo);
    uint32_t GetCRC() const;
    void SetCRC(uint32_t crc);
    uint8_t GetCipherId() const;
    void SetCipherId(uint8_t id);
    int32_t GetTableID() const;
    void SetTableID(int32_t tableID);
    TZDBPageHeader ReadHeader() const;
    void WriteHeader(const TZDBPageHeader& header);

    // The session's cache stamp; nullptr when none was recorded.
    const TZDBSessionCacheStamp* GetCacheStamp(int32_t sessionID) const;
    void SetCacheStamp(int32_t sessionID, int32_t tableKey, uint32_t stamp, uint64_t generation = 0);
    void ClearCacheStamp(int32_t sessionID);

private:
    friend class TZDBSortedPageList;
    TZDBPage* usePrev_ = nullptr; // use order inside the shared cache
    TZDBPage* useNext_ = nullptr;
    uint32_t listIndex_ = 0; // its place in the items of a hashed list
    uint8_t useClass_ = 0;   // the retention class whose use order it is in
};

// The accessor that page kinds wrap around a page.
class TZDBPageController {
public:
    explicit TZDBPageController(TZDBPage* page = nullptr) : Page(page) {}
    TZDBPage* Page;

    void SetPageNo(int32_t pageNo) { Page->PageNo = pageNo; }
    int32_t GetPageNo() const { return Page->PageNo; }
    int32_t GetPageSize() const { return Page->GetPageSize(); }
    void SetModified(bool modified) { Page->Modified = modified; }
    uint8_t* GetData() { return Page->GetData(); }
    int32_t GetDataSize() const { return Page->GetDataSize(); }
    // Gives the page a buffer of NewSize bytes (the old bytes kept, the rest zero). No
    // buffer raises 20038, a size below the page size 20039; a borrowed buffer is copied
    // into an owned one.
    void Resize(int32_t newSize);
};

// --- page store ------------------------------------------------------------------------

// Where the page images of a manager live (a database file, a test's memory). Images are
// page size bytes: header and data area.
class TZDBPageStore {
public:
    virtual ~TZDBPageStore() = default;
    virtual int32_t GetTotalPageCount() = 0;
    // A page number that was free and is now in use; -1 when there is none.
    virtual int32_t AllocatePageNo() = 0;
    // Gives the page number back; its stored version becomes PageVersionInvalid.
    virtual void FreePageNo(int32_t pageNo) = 0;
    // Fills Image with the stored page; false when it cannot be read (no exception).
    virtual bool ReadPageImage(int32_t pageNo, uint8_t* image, int32_t size) = 0;
    // Stores the image. The store may set header fields of the image (cipher id, CRC) but
    // leaves its data area as it was; Encrypt is the page's EncryptOnWrite.
    virtual void WritePageImage(int32_t pageNo, uint8_t* image, int32_t size, bool encrypt) = 0;
    // The version stored for the page, for checking a cached copy of another process's
    // page; false when the store cannot tell (the whole page is then read again).
    virtual bool ReadStoredPageVersion(int32_t pageNo, uint32_t& version);
    // Fills Images[i] with stored page FirstPageNo + i, with one read where it can, for as many
    // of the Count pages as it reads in a row: the number filled (0 when the store reads pages
    // one at a time; no exception). A store may read fewer (at the end of the file, say).
    virtual int32_t ReadPageRun(int32_t firstPageNo, uint8_t* const* images, int32_t count, int32_t size);
    // A clean page about to be changed in place (ChangePage): its buffer still holds the bytes
    // it was read or written with. Nothing by default.
    virtual void PageChanging(const TZDBPage& page);
};

// --- page manager ----------------------------------------------------------------------

class TZDBPageRef;

// Told when a session's changes reach storage (Commit) or are dropped (RemoveSessionPages).
class TZDBCommitListener {
public:
    virtual ~TZDBCommitListener() = default;
    virtual void SessionCommitted(int32_t sessionID) = 0;
    virtual void SessionRolledBack(int32_t sessionID) = 0;
};

// What one session's commit has to do, as the manager found it before anything was written.
struct TZDBCommitPlan {
    int32_t SessionID = -1;
    std::vector<TZDBPage*> Pages; // private pages to write, in write order (freed ones left out)
    std::vector<int32_t> Freed;   // pages given up, ascending, each once
    std::vector<int32_t> New;     // pages the session allocated, ascending
    // Whether the session allocated the page itself (it then holds nothing committed).
    bool IsNew(int32_t pageNo) const;
    bool IsFreed(int32_t pageNo) const;
};

class TZDBPageManager {
public:
    static constexpr int32_t MaxCacheLimit = 1000;

    // PageHeaderSize is 40 or 0. Store may be nullptr when a derived manager supplies
    // AllocatePage, FreePage, ReadPage and WritePage itself; the base versions of these
    // raise 30058 without a store.
    TZDBPageManager(int32_t pageSize, int32_t pageHeaderSize, TZDBPageStore* store = nullptr);
    // Frees every page, committed or not; call CheckNoPendingPages first to refuse losing
    // changes.
    virtual ~TZDBPageManager();
    TZDBPageManager(const TZDBPageManager&) = delete;
    TZDBPageManager& operator=(const TZDBPageManager&) = delete;

    // min(1000, available bytes / 65536), at least 1.
    static int32_t CacheLimitFor(int64_t availableBytes);

    int32_t CacheLimit;     // largest number of pages the shared cache keeps
    int32_t PageSize;       // bytes of a page image
    int32_t PageHeaderSize; // 40, or 0 for headerless pages
    int32_t PageDataSize;   // PageSize - PageHeaderSize
    int32_t PageCount = 0;  // the page count of managers without a store
    bool MultiUser = false; // other processes may change the stored pages
    TZDBPageStore* Store;
    // Version of a page made by AddPage: random in 0 .. 0x3FFFFFFE.
    std::function<uint32_t()> NewPageVersion;
    // The lock every caller holds (the database lock), set by the database or table that owns
    // the manager; nullptr for a manager used on its own by one thread.
    const TZDBOwnedMutex* Guard = nullptr;

    // The per-session cache policy consulted in multi-user mode.
    TZDBDiskTablePagesCacheManager& PagesCacheManager() { return *pagesCacheManager_; }

    // --- overridable operations ---
    virtual int32_t GetTotalPageCount();
    // The page count as last learned, without asking the store; it may lag behind another
    // process's changes. By default the store is asked.
    virtual int32_t KnownPageCount();
    // Whether N is more than the page count: the count last learned answers when it already
    // covers N, else the store is asked (another process may have grown the file). For bounds
    // on chains and sizes read from pages.
    bool ExceedsPageCount(int64_t n);
    // Whether the session may use a cached page without checking the store: always in
    // single-user mode; in multi-user mode when the session works on a table under a
    // stamp and the page was validated for it under that same table and stamp.
    virtual bool IsCachedPageValid(int32_t sessionID, const TZDBPage& page);
    // Multi-user mode: records the session's current table and stamp in the page.
    virtual void RegisterCachedPage(int32_t sessionID, TZDBPage& page);
    virtual void LoadFromStream(TZDBStream& stream);
    virtual void SaveToStream(TZDBStream& stream);
    // A new page number with an initialised buffer; the base asks the store.
    virtual void AllocatePage(TZDBPage& page);
    virtual void FreePage(int32_t pageNo);
    // Fills the page's buffer from storage (allocating it first when needed); false when
    // the page cannot be read, its header version then being PageVersionInvalid.
    virtual bool ReadPage(TZDBPage& page);
    // Writes the buffer; the base advances the header version and stores the image.
    virtual void WritePage(TZDBPage& page);
    // A page the session no longer needs: given back to free space at its commit.
    virtual void AddSessionPageNo(int32_t sessionID, int32_t pageNo);
    // The page, counted as used by the session: its own private page of that number, else
    // the shared cache's copy (checked against storage when CheckCache is set and the
    // session may not trust it), else the page read from storage into the shared cache.
    // SessionID -1 raises 20186, a negative page number 20064, a page used by another
    // session 20090, a page of another type than the one asked for (unless ptAny) 20153,
    // a page that cannot be read 20154; a page that failed to read or had the wrong type
    // is never kept in the shared cache.
    virtual TZDBPage* GetPage(int32_t sessionID, int32_t pageNo, bool checkCache, TZDBPageType pageType);
    // Writes the session's private pages in page order and hands them to the shared cache,
    // then gives its freed pages back to free space. A page of the session still in use
    // raises 20152 (shared) or 20086 (private), an unmodified private page 20085; these
    // are checked before anything is written.
    virtual void Commit(int32_t sessionID);
    // The stored version of a page (multi-user checks); false when it cannot be told.
    virtual bool ReadStoredPageVersion(int32_t pageNo, uint32_t& version);

    // A new page of the session, counted as used and Modified.
    TZDBPage* AddPage(int32_t sessionID, TZDBPageType pageType);
    // Marks a used page Modified before its buffer is changed: the store sees a clean page
    // first (PageChanging), while the buffer still holds its stored bytes. Every change of a
    // page the store may journal comes after this call, never before it.
    void ChangePage(TZDBPage& page) {
        if (page.Modified) return;
        if (Store) Store->PageChanging(page);
        page.Modified = true;
    }
    // Gives a page back (every GetPage/AddPage result exactly once). A modified page
    // becomes private to the session that used it; the shared cache is brought back to
    // its limit by dropping unused pages, least recently used first.
    void PutPage(TZDBPage* page);
    // Rollback: the session's private pages are dropped unwritten and the pages it
    // allocated are given back. A private page not modified raises 20087, a page of the
    // session still in use 20088 (nothing is dropped then).
    void RemoveSessionPages(int32_t sessionID);
    // 20097 when some session still has uncommitted pages.
    void CheckNoPendingPages() const;
    // Listeners are told after a commit has written the session's pages and once a
    // rollback has dropped them; they must not change the manager.
    void AddCommitListener(TZDBCommitListener* listener);
    void RemoveCommitListener(TZDBCommitListener* listener);

    // GetPage / AddPage behind a guard that puts the page back.
    TZDBPageRef GetPageRef(int32_t sessionID, int32_t pageNo, bool checkCache, TZDBPageType pageType);
    TZDBPageRef AddPageRef(int32_t sessionID, TZDBPageType pageType);
    // GetPageRef for a single glance at a page: in single-user mode a page that has to be read
    // is not kept in the shared cache (so it pushes no cached page out) and is freed when it
    // is put back. The session's own and cached pages are used as GetPage uses them.
    TZDBPageRef GlancePageRef(int32_t sessionID, int32_t pageNo, TZDBPageType pageType);

    // --- state ---
    const TZDBSortedPageList& SharedCache() const { return sharedCache_; }
    // The session's private pages; nullptr before the session named itself.
    const TZDBSortedPageList* SessionPages(int32_t sessionID) const;
    // Private, allocated or freed pages waiting for the session's commit or rollback.
    bool HasPendingChanges(int32_t sessionID) const;
    // Pages the session has got and not put back yet.
    int32_t UsedPageCount(int32_t sessionID) const;

    // Drops every page of the shared cache (one still in use goes when it is put back): the
    // stored pages changed under it.
    void DropSharedCache();
    // Moves on whenever the pages a session sees may have changed other than through its own
    // work since: a commit, a rollback, a page read again as another process left it, the
    // shared cache dropped.
    uint64_t ChangeEpoch() const { return changeEpoch_; }

    // Page-size buffers of pages let go, kept for the next pages made or read: a scan over
    // more pages than the cache holds lets go of one page for each page it reads. A spare
    // holds the bytes of the page it served; it is zero-filled before it serves a new page.
    static constexpr size_t MaxSpareBuffers = 16;
    // A spare buffer, or nullptr when none is kept.
    uint8_t* TakeSpareBuffer();
    // Keeps an owned buffer of page size; false (the caller frees it) when enough are kept.
    bool KeepSpareBuffer(uint8_t* buffer);
    size_t SpareBufferCount() const { return spareBuffers_.size(); }

    // Page buffers of a manager that pools them (UsePooledBuffers): carved from blocks of many
    // pages mapped at once, where one allocation a page costs a fault for each first touch (the
    // first blocks are faulted in when mapped; once grown, the pool maps aligned blocks backed
    // by large memory pages, one fault a block); a buffer let go goes back to the pool. Take gives nullptr
    // when the manager does not pool or no block can be mapped, and tells whether the buffer is all zero;
    // Pool is the pool it came from (a buffer of a pool since dropped is not taken back).
    uint8_t* TakePooledBuffer(bool& zero, uint32_t& pool);
    void ReturnPooledBuffer(uint8_t* buffer, uint32_t pool);
    // The buffers the pool has handed out for the first time: the most pages held at once,
    // not the pages read.
    size_t PooledBuffersMade() const { return pool_.Made; }

protected:
    // The session's commit: the checks that come before any write (20152, 20085, 20086), then
    // its private pages (record and BLOB pages first, then page order), freed and new pages.
    // Nothing to do when the session has no entry.
    TZDBCommitPlan PlanCommit(int32_t sessionID);
    // Writes the plan's pages; when a write fails, the pages written so far go to the shared
    // cache and the rest stay private.
    void WriteCommitPages(TZDBCommitPlan& plan);
    // After the writes: the written pages join the shared cache, the freed pages leave every
    // list (given back to free space first when FreePages is set) and the session's lists are
    // cleared.
    void EndCommit(TZDBCommitPlan& plan, bool freePages);
    // Allocates the page's buffer and writes the initial header.
    void InitPageBuffer(TZDBPage& page);
    // Multi-user check of a cached page against the store: reread when the stored version
    // differs. A failed reread drops the page from the shared cache and raises.
    void RefreshPage(TZDBPage& page);

public:
    // Pages a scan in page order reads with one read of the store (see readRun).
    static constexpr int32_t ReadAheadPages = 32;
    // Pages a scan in page order may step over, when every one of them is held by a list (the
    // page where a run stopped, a table's index page already cached), and still go on in runs.
    static constexpr int32_t MaxOrderGap = 4;
    // The pages a scan in page order reads in runs before the pages it reads go first when the
    // cache lets go of pages (cacheretention.h): half the cache. What a long scan read first
    // stays cached for the next scan of the same pages, and the rest of it takes the place of
    // its own pages already used instead of every other page.
    static constexpr int32_t ScanKeptPages(int32_t cacheLimit) { return cacheLimit / 2; }

private:
    // Passing pages read in page order: the last page read. A statement may look rows of one
    // table up in order while it scans another, or scan two in turn: a few are followed.
    struct ReadStream {
        int32_t Last = -2;    // the last page read
        int64_t RunPages = 0; // the pages its runs read since it began
        uint64_t LastUse = 0; // 0: none yet
    };
    static constexpr size_t ReadStreams = 4;
    // PageNo read alone for the session, joining the shared cache when keep is set; a passing
    // page kept moves the stream it continues on, or begins one.
    TZDBPage* readAlone(int32_t sessionID, int32_t pageNo, TZDBPageType pageType, bool keep,
                        ReadStream* stream);
    // Whether this manager reads runs at all (a store, page headers, room in the cache).
    bool readsRuns() const;
    // The stream a read of pageNo continues: pageNo comes after its last page, MaxOrderGap pages
    // on at most, and a list holds every page between (all but one, once it has read a run).
    // nullptr when none does.
    ReadStream* streamContinuedBy(int32_t sessionID, int32_t pageNo);
    // Passing page pageNo was read alone: it begins a stream, in place of the one used longest
    // ago among those that have read no run yet (pages looked up here and there do not end a
    // scan), or of the one used longest ago.
    void beginStream(int32_t pageNo);
    // PageNo, missing from every list, continues stream: it and the pages after it that no list
    // holds (up to ReadAheadPages) come with one read of the store and join the shared cache,
    // registered for the session; Scanned once the stream's runs read ScanKeptPages. The page
    // asked for, as it joined; nullptr when the page after it is held (it is a page alone), or
    // the run did not give it, or gave it of another type than pageType: the caller then reads
    // it alone, and refuses it there.
    TZDBPage* readRun(int32_t sessionID, int32_t pageNo, TZDBPageType pageType, ReadStream& stream);

    struct SessionEntry {
        explicit SessionEntry(int32_t id) : SessionID(id) {}
        int32_t SessionID;
        TZDBSortedPageList Pages;
        std::vector<int32_t> NewPages;
        std::vector<int32_t> FreedPages;
        int32_t UsedPages = 0;
    };

    SessionEntry& entryFor(int32_t sessionID);
    SessionEntry* findEntry(int32_t sessionID) const;
    // Whether the shared cache or the session's own list (entry, when it has one) holds the page.
    bool held(const SessionEntry* entry, int32_t pageNo) const;
    void checkPageType(const TZDBPage& page, TZDBPageType pageType) const;
    void readNewPage(TZDBPage& page, TZDBPageType pageType);
    // Drops the shared copy of a page: freed now, or when its last user puts it back.
    void dropShared(int32_t pageNo);
    // A clean page joins the shared cache in place of an older copy, or is freed when the
    // cache is full.
    void toShared(TZDBPage* page);
    // The next page to let go of when the cache is over its limit, or (ForRead) full before a
    // page is read (cacheretention.h); nullptr when every page is in use.
    TZDBPage* nextVictim(bool forRead) const;
    void evict();
    // A page let go of for a page about to be read, cleared for it and taken out of the cache
    // (its buffer kept when it can serve again); nullptr when there is none.
    TZDBPage* recycleVictim();
    static void deleteAll(TZDBSortedPageList& list);
    void needStore() const;

    TZDBSortedPageList sharedCache_{true, true};
    bool glance_ = false; // GlancePageRef: a page read now stays out of the shared cache
    std::vector<std::unique_ptr<SessionEntry>> sessions_; // index SessionID + 2
    std::vector<TZDBCommitListener*> commitListeners_;
    void notify(int32_t sessionID, bool committed);
    std::unique_ptr<TZDBDiskTablePagesCacheManager> pagesCacheManager_;
    std::vector<uint8_t*> spareBuffers_;

protected:
    // Page buffers from now on come from the pool.
    void UsePooledBuffers() { pooled_ = true; }

private:
    struct BufferPool {
        BufferPool() = default;
        BufferPool(const BufferPool&) = delete;
        BufferPool& operator=(const BufferPool&) = delete;
        ~BufferPool();
        uint32_t Id = 0;        // 0 before the first block
        int32_t BufferSize = 0; // the page size its buffers have
        std::vector<std::pair<void*, size_t>> Blocks;
        std::vector<uint8_t*> Free; // let go, holding the bytes of their last page
        uint8_t* Fresh = nullptr;   // never handed out (zero), FreshLeft of them
        size_t FreshLeft = 0;
        size_t NextBlockPages = 8;
        size_t Made = 0; // buffers handed out fresh
    };
    // The block size a grown pool maps at a time (the size of a large memory page).
    static constexpr size_t LargeBlockBytes = LargeMemoryPageBytes;
    // An aligned block of LargeBlockBytes, asked to be backed by large memory pages; nullptr
    // when it cannot be mapped.
    static void* mapLargeBlock();
    bool pooled_ = false;
    BufferPool pool_;
    std::array<ReadStream, ReadStreams> streams_{}; // see streamContinuedBy
    uint64_t streamClock_ = 0;
    uint64_t changeEpoch_ = 0;
};

// A used page that is put back when the guard ends.
class TZDBPageRef {
public:
    TZDBPageRef() = default;
    TZDBPageRef(TZDBPageManager& manager, TZDBPage* page) : manager_(&manager), page_(page) {}
    TZDBPageRef(TZDBPageRef&& other) noexcept : manager_(other.manager_), page_(other.page_) {
        other.page_ = nullptr;
    }
    TZDBPageRef& operator=(TZDBPageRef&& other) noexcept;
    TZDBPageRef(const TZDBPageRef&) = delete;
    TZDBPageRef& operator=(const TZDBPageRef&) = delete;
    ~TZDBPageRef();

    TZDBPage* Get() const { return page_; }
    TZDBPage* operator->() const { return page_; }
    TZDBPage& operator*() const { return *page_; }
    explicit operator bool() const { return page_ != nullptr; }
    // Puts the page back now (errors are raised here, not lost).
    void Release();
    // Leaves the page used; the caller puts it back.
    TZDBPage* Detach();

private:
    void reset() noexcept;
    TZDBPageManager* manager_ = nullptr;
    TZDBPage* page_ = nullptr;
};

} // namespace zdb
