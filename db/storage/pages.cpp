// Pages and the page manager.
//
// GetPage(SessionID, PageNo, CheckCache, PageType):
//   1. the session's own private page of that number, when it has one;
//   2. else the shared cache's copy: with CheckCache, a copy the session may not trust
//      (IsCachedPageValid) is checked against the store and registered for the session;
//   3. else the page is read from storage and, only when the read succeeded and the type
//      is the one asked for, enters the shared cache and is registered for the session.
// The type asked for (unless ptAny) is checked on every path, cached pages included.
//
// Page objects move: shared cache -> private list (PutPage of a modified page) -> shared
// cache or freed (Commit) or freed unwritten (rollback). A shared copy that has to go while
// a session still uses it is taken out of the cache at once and freed at its last PutPage,
// so the cache never holds two pages of one number.
#include "db/storage/pages.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <sys/mman.h>

#include "db/base/errors.h"
#include "db/base/lebytes.h"
#include "db/base/memory.h"
#include "db/base/random.h"
#include "db/storage/pagecachepolicy.h"
#include "platform/kernel/valuescope.h"

namespace zdb {

namespace {

constexpr const char* PageTypeNames[] = {"Unknown Page",
                                         "Empty Page",
                                         "EAM Page",
                                         "PFS Page",
                                         "FileSystemDirectory Page",
                                         "ActiveSessionList Page",
                                         "TableList Page",
                                         "TableLocks Page",
                                         "TableMetaData Page",
                                         "TableMostUpdated Page",
                                         "TableRecord Page",
                                         "TableBlob Page",
                                         "TableIndex Page"};

uint32_t randomPageVersion() {
    return uint32_t(RandomBetween(0, 0x3FFFFFFE));
}

} // namespace

std::string PageTypeName(TZDBPageType pageType) {
    if (pageType > ptTableIndex)
        throw EZDBException::CreateFmt(30382, "Unknown Page Type: (%d)", {int(pageType)});
    return PageTypeNames[pageType];
}

uint32_t NextPageVersion(uint32_t version) {
    uint32_t v = version + 1;
    return v >= 0x7FFFFFFDu ? 0 : v;
}

// --- header ----------------------------------------------------------------------------

void TZDBPageHeader::Encode(uint8_t* d) const {
    std::memcpy(d, Magic, 4);
    PutLE32(d + OffVersion, Version);
    PutLE16(d + OffPageType, PageType);
    PutLE32(d + OffNextPageNo, uint32_t(NextPageNo));
    PutLE32(d + OffCRC, CRC);
    d[OffKindByte18] = KindByte18;
    d[OffKindByte19] = KindByte19;
    d[OffCipherId] = CipherId;
    d[OffKindByte21] = KindByte21;
    PutLE32(d + OffTableID, uint32_t(TableID));
    PutLE32(d + OffKindInt, uint32_t(KindInt));
    PutLE16(d + OffKindWord, KindWord);
    std::memset(d + OffReserved, 0, Size - OffReserved);
}

TZDBPageHeader TZDBPageHeader::Decode(const uint8_t* s) {
    TZDBPageHeader h;
    std::memcpy(h.Magic, s, 4);
    h.Version = GetLE32(s + OffVersion);
    h.PageType = GetLE16(s + OffPageType);
    h.NextPageNo = int32_t(GetLE32(s + OffNextPageNo));
    h.CRC = GetLE32(s + OffCRC);
    h.KindByte18 = s[OffKindByte18];
    h.KindByte19 = s[OffKindByte19];
    h.CipherId = s[OffCipherId];
    h.KindByte21 = s[OffKindByte21];
    h.TableID = int32_t(GetLE32(s + OffTableID));
    h.KindInt = int32_t(GetLE32(s + OffKindInt));
    h.KindWord = GetLE16(s + OffKindWord);
    return h;
}

bool TZDBPageHeader::HasMagic() const {
    return std::memcmp(Magic, "ZDBP", 4) == 0;
}

// --- page ------------------------------------------------------------------------------

TZDBPage::TZDBPage(TZDBPageManager* manager) : PageManager(manager) {}

TZDBPage::~TZDBPage() {
    try {
        FreeBuffer();
    } catch (...) {
        // A damaged block guard: nothing more can be done for it here.
    }
}

int32_t TZDBPage::GetPageSize() const {
    return PageManager->PageSize;
}
int32_t TZDBPage::GetHeaderSize() const {
    return PageManager->PageHeaderSize;
}
int32_t TZDBPage::GetDataSize() const {
    return PageManager->PageDataSize;
}
bool TZDBPage::HasHeader() const {
    return Buffer && PageManager->PageHeaderSize >= TZDBPageHeader::Size;
}
uint8_t* TZDBPage::GetData() {
    return Buffer ? Buffer + PageManager->PageHeaderSize : nullptr;
}
const uint8_t* TZDBPage::GetData() const {
    return Buffer ? Buffer + PageManager->PageHeaderSize : nullptr;
}

void TZDBPage::AllocateBuffer() {
    FreeBuffer();
    bool zero = false;
    if (uint8_t* pooled = PageManager->TakePooledBuffer(zero, BufferPool)) {
        if (!zero) std::memset(pooled, 0, size_t(PageManager->PageSize));
        Buffer = pooled;
    } else if (uint8_t* spare = PageManager->TakeSpareBuffer()) {
        std::memset(spare, 0, size_t(PageManager->PageSize));
        Buffer = spare;
    } else {
        Buffer = static_cast<uint8_t*>(MemoryManager.AllocMem(PageManager->PageSize));
    }
    OwnsBuffer = true;
    InitHeader();
}

void TZDBPage::AllocateBufferForRead() {
    FreeBuffer();
    bool zero = false;
    Buffer = PageManager->TakePooledBuffer(zero, BufferPool);
    if (!Buffer) Buffer = PageManager->TakeSpareBuffer();
    if (!Buffer) Buffer = static_cast<uint8_t*>(MemoryManager.GetMem(PageManager->PageSize));
    OwnsBuffer = true;
}

void TZDBPage::InitHeader() {
    if (HasHeader()) TZDBPageHeader{}.Encode(Buffer);
}

void TZDBPage::SetBorrowedBuffer(uint8_t* buffer) {
    FreeBuffer();
    Buffer = buffer;
    OwnsBuffer = false;
}

void TZDBPage::FreeBuffer() {
    if (Buffer && OwnsBuffer) {
        if (BufferPool != 0) {
            PageManager->ReturnPooledBuffer(Buffer, BufferPool);
        } else if (!PageManager->KeepSpareBuffer(Buffer)) {
            void* block = Buffer;
            MemoryManager.FreeMem(block);
        }
    }
    Buffer = nullptr;
    OwnsBuffer = true;
    BufferPool = 0;
}

uint32_t TZDBPage::GetVersion() const {
    return HasHeader() ? GetLE32(Buffer + TZDBPageHeader::OffVersion) : 0;
}
void TZDBPage::SetVersion(uint32_t version) {
    if (HasHeader()) PutLE32(Buffer + TZDBPageHeader::OffVersion, version);
}
TZDBPageType TZDBPage::GetPageType() const {
    return HasHeader() ? GetLE16(Buffer + TZDBPageHeader::OffPageType) : TZDBPageType(ptUnknown);
}
void TZDBPage::SetPageType(TZDBPageType pageType) {
    if (HasHeader()) PutLE16(Buffer + TZDBPageHeader::OffPageType, pageType);
}
int32_t TZDBPage::GetNextPageNo() const {
    return HasHeader() ? int32_t(GetLE32(Buffer + TZDBPageHeader::OffNextPageNo)) : -1;
}
void TZDBPage::SetNextPageNo(int32_t pageNo) {
    if (HasHeader()) PutLE32(Buffer + TZDBPageHeader::OffNextPageNo, uint32_t(pageNo));
}
uint32_t TZDBPage::GetCRC() const {
    return HasHeader() ? GetLE32(Buffer + TZDBPageHeader::OffCRC) : 0;
}
void TZDBPage::SetCRC(uint32_t crc) {
    if (HasHeader()) PutLE32(Buffer + TZDBPageHeader::OffCRC, crc);
}
uint8_t TZDBPage::GetCipherId() const {
    return HasHeader() ? Buffer[TZDBPageHeader::OffCipherId] : 0;
}
void TZDBPage::SetCipherId(uint8_t id) {
    if (HasHeader()) Buffer[TZDBPageHeader::OffCipherId] = id;
}
int32_t TZDBPage::GetTableID() const {
    return HasHeader() ? int32_t(GetLE32(Buffer + TZDBPageHeader::OffTableID)) : -1;
}
void TZDBPage::SetTableID(int32_t tableID) {
    if (HasHeader()) PutLE32(Buffer + TZDBPageHeader::OffTableID, uint32_t(tableID));
}
TZDBPageHeader TZDBPage::ReadHeader() const {
    return HasHeader() ? TZDBPageHeader::Decode(Buffer) : TZDBPageHeader{};
}
void TZDBPage::WriteHeader(const TZDBPageHeader& header) {
    if (HasHeader()) header.Encode(Buffer);
}

const TZDBSessionCacheStamp* TZDBPage::GetCacheStamp(int32_t sessionID) const {
    size_t i = size_t(int64_t(sessionID) + 2);
    if (sessionID < -2 || i >= SessionCacheStamps.size()) return nullptr;
    return &SessionCacheStamps[i];
}

void TZDBPage::SetCacheStamp(int32_t sessionID, int32_t tableKey, uint32_t stamp, uint64_t generation) {
    if (sessionID < -2) return;
    size_t i = size_t(sessionID + 2);
    if (i >= SessionCacheStamps.size()) SessionCacheStamps.resize(i + 1);
    SessionCacheStamps[i] = {tableKey, stamp, true, generation};
}

void TZDBPage::ClearCacheStamp(int32_t sessionID) {
    size_t i = size_t(int64_t(sessionID) + 2);
    if (sessionID >= -2 && i < SessionCacheStamps.size()) SessionCacheStamps[i] = {};
}

// --- controller ------------------------------------------------------------------------

void TZDBPageController::Resize(int32_t newSize) {
    if (!Page->Buffer) throw EZDBException(20038, "Invalid page buffer. Buffer is Nil");
    if (newSize < Page->GetPageSize()) throw EZDBException(20039, "Invalid page modification");
    if (!Page->OwnsBuffer || Page->BufferPool != 0) {
        // A borrowed or pooled buffer: the page takes an engine block of its own.
        auto* owned = static_cast<uint8_t*>(MemoryManager.AllocMem(newSize));
        std::memcpy(owned, Page->Buffer, size_t(Page->GetPageSize()));
        if (Page->OwnsBuffer) Page->PageManager->ReturnPooledBuffer(Page->Buffer, Page->BufferPool);
        Page->Buffer = owned;
        Page->OwnsBuffer = true;
        Page->BufferPool = 0;
        return;
    }
    MemoryManager.ReallocMemZeroed(Page->Buffer, newSize);
}

// --- page store ------------------------------------------------------------------------

bool TZDBPageStore::ReadStoredPageVersion(int32_t, uint32_t&) {
    return false;
}

void TZDBPageStore::PageChanging(const TZDBPage&) {}

int32_t TZDBPageStore::ReadPageRun(int32_t, uint8_t* const*, int32_t, int32_t) {
    return 0;
}

// --- page manager ----------------------------------------------------------------------

int32_t TZDBPageManager::CacheLimitFor(int64_t availableBytes) {
    return int32_t(std::clamp<int64_t>(availableBytes / 65536, 1, MaxCacheLimit));
}

TZDBPageManager::TZDBPageManager(int32_t pageSize, int32_t pageHeaderSize, TZDBPageStore* store)
    : CacheLimit(CacheLimitFor(MemoryManager.GetFreeMemory())), PageSize(pageSize),
      PageHeaderSize(pageHeaderSize), PageDataSize(pageSize - pageHeaderSize), Store(store),
      NewPageVersion(randomPageVersion),
      pagesCacheManager_(std::make_unique<TZDBDiskTablePagesCacheManager>()) {}

TZDBPageManager::~TZDBPageManager() {
    for (auto& e : sessions_)
        if (e) deleteAll(e->Pages);
    deleteAll(sharedCache_);
    for (uint8_t* buffer : spareBuffers_) {
        void* block = buffer;
        MemoryManager.FreeMem(block);
    }
}

uint8_t* TZDBPageManager::TakeSpareBuffer() {
    if (spareBuffers_.empty()) return nullptr;
    uint8_t* buffer = spareBuffers_.back();
    spareBuffers_.pop_back();
    return buffer;
}

TZDBPageManager::BufferPool::~BufferPool() {
    for (const auto& [at, bytes] : Blocks)
        ::munmap(at, bytes);
}

uint8_t* TZDBPageManager::TakePooledBuffer(bool& zero, uint32_t& pool) {
    pool = 0;
    zero = false;
    if (!pooled_ || PageSize <= 0) return nullptr;
    BufferPool& p = pool_;
    if (p.BufferSize != PageSize) {
        // Another page size: the buffers of the old one are not handed out again (their
        // blocks stay mapped while pages may still hold them).
        p.Free.clear();
        p.Fresh = nullptr;
        p.FreshLeft = 0;
        p.BufferSize = PageSize;
        ++p.Id;
    }
    if (!p.Free.empty()) {
        uint8_t* buffer = p.Free.back();
        p.Free.pop_back();
        pool = p.Id;
        return buffer;
    }
    if (p.FreshLeft == 0) {
        size_t pages = p.NextBlockPages;
        size_t bytes = pages * size_t(PageSize);
        void* at = nullptr;
        if (pages >= LargeBlockBytes / size_t(PageSize)) {
            // A grown pool takes whole large blocks: aligned on their size and backed by large
            // memory pages where the system has them, so that the first touch of a buffer
            // faults once a block rather than once a small memory page.
            pages = LargeBlockBytes / size_t(PageSize);
            bytes = LargeBlockBytes;
            at = mapLargeBlock();
        } else {
            at = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE,
                        -1, 0);
            if (at == MAP_FAILED) at = nullptr;
        }
        if (!at) return nullptr;
        try {
            p.Blocks.emplace_back(at, bytes);
        } catch (...) {
            ::munmap(at, bytes);
            return nullptr;
        }
        p.Fresh = static_cast<uint8_t*>(at);
        p.FreshLeft = pages;
        p.NextBlockPages = std::min<size_t>(p.NextBlockPages * 2, LargeBlockBytes / size_t(PageSize));
    }
    uint8_t* buffer = p.Fresh;
    p.Fresh += PageSize;
    --p.FreshLeft;
    ++p.Made;
    zero = true;
    pool = p.Id;
    return buffer;
}

void* MapLargePageMemory(size_t bytes) {
    // Mapped one large page longer, then the part before the first aligned address and the
    // part after the block given back.
    const size_t span = bytes + LargeMemoryPageBytes;
    void* mapped = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return nullptr;
    const uintptr_t start = reinterpret_cast<uintptr_t>(mapped);
    const uintptr_t aligned = (start + LargeMemoryPageBytes - 1) & ~uintptr_t(LargeMemoryPageBytes - 1);
    if (aligned > start) ::munmap(mapped, aligned - start);
    const uintptr_t end = aligned + bytes;
    if (start + span > end) ::munmap(reinterpret_cast<void*>(end), start + span - end);
    void* block = reinterpret_cast<void*>(aligned);
    AdviseLargePages(block, bytes);
    return block;
}

void AdviseLargePages(void* at, size_t bytes) {
#ifdef MADV_HUGEPAGE
    (void)::madvise(at, bytes, MADV_HUGEPAGE); // a hint: without it the memory still serves
#else
    (void)at, (void)bytes;
#endif
}

void* TZDBPageManager::mapLargeBlock() {
    return MapLargePageMemory(LargeBlockBytes);
}

void TZDBPageManager::ReturnPooledBuffer(uint8_t* buffer, uint32_t pool) {
    if (!buffer || pool != pool_.Id) return;
    try {
        pool_.Free.push_back(buffer);
    } catch (...) { // not handed out again; its block goes with the manager
    }
}

bool TZDBPageManager::KeepSpareBuffer(uint8_t* buffer) {
    // A buffer grown past the page size (a controller's Resize) is not a page buffer.
    if (spareBuffers_.size() >= MaxSpareBuffers || MemoryManager.GetMemSize(buffer) != PageSize) return false;
    if (spareBuffers_.capacity() == 0) spareBuffers_.reserve(MaxSpareBuffers);
    spareBuffers_.push_back(buffer);
    return true;
}

void TZDBPageManager::deleteAll(TZDBSortedPageList& list) {
    std::vector<TZDBPage*> pages;
    pages.reserve(size_t(list.Count()));
    for (int i = 0; i < list.Count(); ++i)
        pages.push_back(list.Items(i));
    list.Clear();
    for (TZDBPage* p : pages)
        delete p;
}

TZDBPageManager::SessionEntry* TZDBPageManager::findEntry(int32_t sessionID) const {
    if (sessionID < -2) return nullptr;
    size_t i = size_t(sessionID + 2);
    return i < sessions_.size() ? sessions_[i].get() : nullptr;
}

TZDBPageManager::SessionEntry& TZDBPageManager::entryFor(int32_t sessionID) {
    if (sessionID == -1 || sessionID < -2) throw EZDBException(20186, "Invalid Session ID");
    size_t i = size_t(sessionID + 2);
    if (i >= sessions_.size()) sessions_.resize(i + 1);
    if (!sessions_[i]) sessions_[i] = std::make_unique<SessionEntry>(sessionID);
    return *sessions_[i];
}

const TZDBSortedPageList* TZDBPageManager::SessionPages(int32_t sessionID) const {
    auto* e = findEntry(sessionID);
    return e ? &e->Pages : nullptr;
}

bool TZDBPageManager::HasPendingChanges(int32_t sessionID) const {
    auto* e = findEntry(sessionID);
    return e && (e->Pages.Count() > 0 || !e->NewPages.empty() || !e->FreedPages.empty());
}

int32_t TZDBPageManager::UsedPageCount(int32_t sessionID) const {
    auto* e = findEntry(sessionID);
    return e ? e->UsedPages : 0;
}

int32_t TZDBPageManager::GetTotalPageCount() {
    return Store ? Store->GetTotalPageCount() : PageCount;
}

int32_t TZDBPageManager::KnownPageCount() {
    return GetTotalPageCount();
}

bool TZDBPageManager::ExceedsPageCount(int64_t n) {
    return n > int64_t(KnownPageCount()) && n > int64_t(GetTotalPageCount());
}

bool TZDBPageManager::IsCachedPageValid(int32_t sessionID, const TZDBPage& page) {
    if (!MultiUser) return true;
    TZDBTableKey key;
    uint32_t stamp;
    uint64_t generation;
    if (!pagesCacheManager_->GetCurrentStamp(sessionID, key, stamp, generation)) return false;
    const TZDBSessionCacheStamp* s = page.GetCacheStamp(sessionID);
    if (!s || !s->Valid || s->TableKey != key) return false;
    // A page of the generation is current though the stamp moved on by the session's own commits.
    return generation != 0 ? s->Generation == generation : s->Stamp == stamp;
}

void TZDBPageManager::RegisterCachedPage(int32_t sessionID, TZDBPage& page) {
    if (!MultiUser) return;
    TZDBTableKey key;
    uint32_t stamp;
    uint64_t generation;
    if (pagesCacheManager_->GetCurrentStamp(sessionID, key, stamp, generation))
        page.SetCacheStamp(sessionID, key, stamp, generation);
    else
        page.ClearCacheStamp(sessionID);
}

void TZDBPageManager::LoadFromStream(TZDBStream&) {}
void TZDBPageManager::SaveToStream(TZDBStream&) {}

// A manager without a store must supply the storage operations itself.
void TZDBPageManager::needStore() const {
    if (!Store) throw EZDBException(30058, "Not implemented yet");
}

void TZDBPageManager::InitPageBuffer(TZDBPage& page) {
    page.AllocateBuffer();
}

void TZDBPageManager::AllocatePage(TZDBPage& page) {
    needStore();
    page.PageNo = Store->AllocatePageNo();
    if (page.PageNo != -1) InitPageBuffer(page);
}

void TZDBPageManager::FreePage(int32_t pageNo) {
    needStore();
    Store->FreePageNo(pageNo);
}

bool TZDBPageManager::ReadPage(TZDBPage& page) {
    needStore();
    // The read overwrites every byte of a new buffer; when it fails, the buffer is cleared so
    // that nothing of the page it served before stays in it.
    const bool fresh = !page.Buffer;
    if (fresh) page.AllocateBufferForRead();
    bool read = false;
    try {
        read = Store->ReadPageImage(page.PageNo, page.Buffer, PageSize);
    } catch (...) {
        if (fresh) page.AllocateBuffer();
        throw;
    }
    if (!read) {
        if (fresh) page.AllocateBuffer();
        page.SetVersion(PageVersionInvalid);
        return false;
    }
    page.Loaded = true;
    return true;
}

void TZDBPageManager::WritePage(TZDBPage& page) {
    needStore();
    page.SetVersion(NextPageVersion(page.GetVersion()));
    Store->WritePageImage(page.PageNo, page.Buffer, PageSize, page.EncryptOnWrite);
}

bool TZDBPageManager::ReadStoredPageVersion(int32_t pageNo, uint32_t& version) {
    return Store && Store->ReadStoredPageVersion(pageNo, version);
}

void TZDBPageManager::AddSessionPageNo(int32_t sessionID, int32_t pageNo) {
    ZDB_CHECK_HELD(Guard);
    entryFor(sessionID).FreedPages.push_back(pageNo);
}

void TZDBPageManager::checkPageType(const TZDBPage& page, TZDBPageType pageType) const {
    if (PageHeaderSize < 1 || pageType == ptAny || !page.Buffer) return;
    TZDBPageType found = page.GetPageType();
    if (found != pageType)
        throw EZDBException::CreateFmt(
            20153, "Invalid page type. Possibly data is corrupted. Expected type %d, but found %d",
            {int(pageType), int(found)});
}

void TZDBPageManager::readNewPage(TZDBPage& page, TZDBPageType pageType) {
    if (!ReadPage(page)) throw EZDBException::CreateFmt(20154, "Cannot read page. PageNo: %d", {page.PageNo});
    checkPageType(page, pageType);
}

void TZDBPageManager::RefreshPage(TZDBPage& page) {
    if (!MultiUser) return;
    uint32_t stored = 0;
    bool known = ReadStoredPageVersion(page.PageNo, stored);
    if (known && (stored == PageVersionInvalid || stored == page.GetVersion())) {
        page.SetVersion(stored);
        return;
    }
    ++changeEpoch_;
    try {
        if (!ReadPage(page))
            throw EZDBException::CreateFmt(20154, "Cannot read page. PageNo: %d", {page.PageNo});
    } catch (...) {
        // The buffer may hold a part of the image: the copy must not stay cached.
        if (page.OwnerList == &sharedCache_ && page.UseCount == 0) {
            sharedCache_.Delete(page.PageNo);
            delete &page;
        }
        throw;
    }
}

TZDBPage* TZDBPageManager::GetPage(int32_t sessionID, int32_t pageNo, bool checkCache,
                                   TZDBPageType pageType) {
    ZDB_CHECK_HELD(Guard);
    SessionEntry& entry = entryFor(sessionID);
    if (pageNo < 0) throw EZDBException(20064, "Invalid page number");
    TZDBPage* page = entry.Pages.Find(pageNo);
    if (page) {
        checkPageType(*page, pageType);
    } else if ((page = sharedCache_.Find(pageNo)) != nullptr) {
        if (page->UseCount > 0 && page->SessionID != sessionID)
            throw EZDBException(20090, "Page is used by other session");
        // A page this session already holds is what it works on: it is not reread.
        if (checkCache && page->UseCount == 0 && !IsCachedPageValid(sessionID, *page)) {
            const uint32_t seen = page->GetVersion();
            RefreshPage(*page);
            // Found as it was while the session works on no table, the page keeps the stamp it
            // was validated under: its bytes are those that stamp vouches for.
            TZDBTableKey key;
            uint32_t stamp;
            if (page->GetVersion() != seen || pagesCacheManager_->GetCurrentStamp(sessionID, key, stamp))
                RegisterCachedPage(sessionID, *page);
        }
        try {
            checkPageType(*page, pageType);
        } catch (...) {
            if (page->UseCount == 0) {
                sharedCache_.Delete(pageNo);
                delete page;
            }
            throw;
        }
    } else {
        const bool keep = !(glance_ && !MultiUser);
        // A page that continues a scan in page order comes with the pages after it.
        ReadStream* stream = keep && readsRuns() ? streamContinuedBy(sessionID, pageNo) : nullptr;
        if (stream) page = readRun(sessionID, pageNo, pageType, *stream);
        if (!page) page = readAlone(sessionID, pageNo, pageType, keep, stream);
    }
    if (page->UseCount > 0 && page->SessionID != sessionID)
        throw EZDBException(20090, "Page is used by other session");
    page->SessionID = sessionID;
    if (page->UseCount++ == 0) ++entry.UsedPages;
    return page;
}

TZDBPage* TZDBPageManager::readAlone(int32_t sessionID, int32_t pageNo, TZDBPageType pageType, bool keep,
                                     ReadStream* stream) {
    // A full cache lets go of a page first, whose object and buffer take the page read.
    std::unique_ptr<TZDBPage> fresh(keep && sharedCache_.Count() >= CacheLimit ? recycleVictim() : nullptr);
    if (!fresh) fresh = std::make_unique<TZDBPage>(this);
    fresh->PageNo = pageNo;
    fresh->SessionID = sessionID;
    readNewPage(*fresh, pageType);
    // Outside every list when not kept: the last PutPage frees it.
    if (!keep) return fresh.release();
    TZDBPage* page = fresh.get();
    sharedCache_.Add(fresh.release());
    RegisterCachedPage(sessionID, *page);
    if (RetentionClassOf(*page) != TZDBRetentionClass::Passing) return page;
    if (!stream) {
        beginStream(pageNo);
    } else {
        stream->Last = pageNo;
        stream->LastUse = ++streamClock_;
    }
    return page;
}

bool TZDBPageManager::readsRuns() const {
    return Store && PageHeaderSize > 0 && CacheLimit >= 8 * ReadAheadPages;
}

bool TZDBPageManager::held(const SessionEntry* entry, int32_t pageNo) const {
    return sharedCache_.Find(pageNo) || (entry && entry->Pages.Find(pageNo));
}

TZDBPageManager::ReadStream* TZDBPageManager::streamContinuedBy(int32_t sessionID, int32_t pageNo) {
    for (ReadStream& s : streams_) {
        if (s.LastUse == 0 || pageNo <= s.Last || pageNo - s.Last > 1 + MaxOrderGap) continue;
        // A scan that reads runs already may step over one page no list holds (a page where a
        // run stopped, let go of since).
        const SessionEntry* entry = findEntry(sessionID);
        int32_t notHeld = 0;
        for (int32_t n = s.Last + 1; n < pageNo; ++n)
            if (!held(entry, n)) ++notHeld;
        if (notHeld == 0 || (notHeld == 1 && s.RunPages > 0)) return &s;
    }
    return nullptr;
}

void TZDBPageManager::beginStream(int32_t pageNo) {
    auto older = [](const ReadStream& a, const ReadStream& b) {
        const bool aRan = a.RunPages > 0, bRan = b.RunPages > 0;
        return aRan != bRan ? bRan : a.LastUse < b.LastUse;
    };
    ReadStream& s = *std::min_element(streams_.begin(), streams_.end(), older);
    s = ReadStream{pageNo, 0, ++streamClock_};
}

TZDBPage* TZDBPageManager::readRun(int32_t sessionID, int32_t pageNo, TZDBPageType pageType,
                                   ReadStream& stream) {
    // The page and those after it that no list holds; a page alone is read as such.
    const SessionEntry* entry = findEntry(sessionID);
    int32_t count = 1;
    for (; count < ReadAheadPages; ++count) {
        const int32_t n = pageNo + count;
        if (n < 0 || held(entry, n)) break;
    }
    if (count < 2) return nullptr;
    std::array<std::unique_ptr<TZDBPage>, ReadAheadPages> pages;
    std::array<uint8_t*, ReadAheadPages> images;
    for (int32_t i = 0; i < count; ++i) {
        const int32_t n = pageNo + i;
        auto& page = pages[size_t(i)];
        page.reset(sharedCache_.Count() + i >= CacheLimit ? recycleVictim() : nullptr);
        if (!page) page = std::make_unique<TZDBPage>(this);
        page->PageNo = n;
        page->SessionID = sessionID;
        if (!page->Buffer) page->AllocateBufferForRead();
        images[size_t(i)] = page->Buffer;
    }
    int32_t read = 0;
    try {
        read = Store->ReadPageRun(pageNo, images.data(), count, PageSize);
        if (read > 0) checkPageType(*pages[0], pageType);
    } catch (...) {
        read = 0;
    }
    if (read == 0) return nullptr;
    TZDBPage* asked = pages[0].get();
    const bool scanned = stream.RunPages >= ScanKeptPages(CacheLimit);
    for (int32_t i = 0; i < read; ++i) {
        TZDBPage* page = pages[size_t(i)].release();
        page->Loaded = true;
        page->Scanned = scanned;
        sharedCache_.Add(page);
        RegisterCachedPage(sessionID, *page);
    }
    stream.Last = pageNo + read - 1;
    stream.RunPages += read;
    stream.LastUse = ++streamClock_;
    return asked;
}

TZDBPage* TZDBPageManager::AddPage(int32_t sessionID, TZDBPageType pageType) {
    ZDB_CHECK_HELD(Guard);
    SessionEntry& entry = entryFor(sessionID);
    auto fresh = std::make_unique<TZDBPage>(this);
    AllocatePage(*fresh);
    if (fresh->PageNo == -1) throw EZDBException(20064, "Invalid page number");
    if (entry.Pages.Find(fresh->PageNo))
        throw EZDBException::CreateFmt(20084, "TSortedPageList.Add - element already exists, key = %d",
                                       {fresh->PageNo});
    TZDBPage* page = fresh.get();
    page->SessionID = sessionID;
    page->Modified = true;
    page->Loaded = false;
    if (PageHeaderSize > 0) {
        page->SetPageType(pageType);
        page->SetVersion(NewPageVersion() % 0x3FFFFFFFu);
    }
    entry.NewPages.push_back(page->PageNo);
    dropShared(page->PageNo);
    entry.Pages.Add(fresh.release());
    page->UseCount = 1;
    ++entry.UsedPages;
    return page;
}

void TZDBPageManager::dropShared(int32_t pageNo) {
    TZDBPage* old = sharedCache_.Find(pageNo);
    if (!old) return;
    sharedCache_.Delete(pageNo);
    if (old->UseCount == 0) delete old;
}

void TZDBPageManager::toShared(TZDBPage* page) {
    dropShared(page->PageNo);
    if (sharedCache_.Count() < CacheLimit)
        sharedCache_.Add(page);
    else
        delete page;
}

void TZDBPageManager::PutPage(TZDBPage* page) {
    if (!page) return;
    ZDB_CHECK_HELD(Guard);
    ZDB_CHECK(page->PageManager == this);
    if (page->UseCount <= 0)
        throw EZDBException::CreateFmt(20089, "Page is not in use. PageNo: %d", {page->PageNo});
    if (--page->UseCount > 0) return;
    page->Loaded = false;
    if (SessionEntry* e = findEntry(page->SessionID); e && e->UsedPages > 0) --e->UsedPages;
    if (!page->OwnerList) { // taken out of the cache while it was used
        SessionEntry* owner = page->Modified ? &entryFor(page->SessionID) : nullptr;
        if (owner && !owner->Pages.Find(page->PageNo))
            owner->Pages.Add(page); // its changes stay the session's
        else
            delete page;
        return;
    }
    if (page->OwnerList != &sharedCache_) return;
    if (page->Modified) {
        SessionEntry& owner = entryFor(page->SessionID);
        sharedCache_.Delete(page->PageNo);
        page->Scanned = false;
        owner.Pages.Add(page);
        return;
    }
    sharedCache_.Touch(page);
    if (sharedCache_.Count() > CacheLimit) evict();
}

TZDBPage* TZDBPageManager::nextVictim(bool forRead) const {
    // Scanned pages, then passing pages above their floor, then leaves, then the other passing
    // pages, then path pages (cacheretention.h); least recently used first, never a page in
    // use. A page let go of for a page about to be read counts that page as a passing one (most
    // pages read are).
    using C = TZDBRetentionClass;
    static constexpr std::pair<C, bool> Order[] = {
        {C::Scanned, false}, {C::Passing, true}, {C::Leaf, false}, {C::Passing, false}, {C::Path, false}};
    for (const auto& [c, aboveFloor] : Order) {
        if (aboveFloor && sharedCache_.ClassCount(c) + (forRead ? 1 : 0) <= PassingFloor(CacheLimit))
            continue;
        for (TZDBPage* p = sharedCache_.FindLeastRecentlyUsed(c); p; p = TZDBSortedPageList::FindNewer(p))
            if (p->UseCount == 0) return p;
    }
    return nullptr;
}

void TZDBPageManager::evict() {
    while (sharedCache_.Count() > CacheLimit) {
        TZDBPage* victim = nextVictim(false);
        if (!victim) return;
        sharedCache_.Delete(victim->PageNo);
        delete victim;
    }
}

TZDBPage* TZDBPageManager::recycleVictim() {
    TZDBPage* page = nextVictim(true);
    if (!page) return nullptr;
    sharedCache_.Delete(page->PageNo);
    // Only a pooled buffer of the current page size serves again as it is.
    if (!page->OwnsBuffer || page->BufferPool == 0 || page->BufferPool != pool_.Id ||
        pool_.BufferSize != PageSize)
        page->FreeBuffer();
    page->PageNo = -1;
    page->Modified = false;
    page->Scanned = false;
    page->UseCount = 0;
    page->SessionID = -1;
    page->Loaded = false;
    page->EncryptOnWrite = true;
    page->SessionCacheStamps.clear();
    return page;
}

bool TZDBCommitPlan::IsNew(int32_t pageNo) const {
    return std::binary_search(New.begin(), New.end(), pageNo);
}

bool TZDBCommitPlan::IsFreed(int32_t pageNo) const {
    return std::binary_search(Freed.begin(), Freed.end(), pageNo);
}

TZDBCommitPlan TZDBPageManager::PlanCommit(int32_t sessionID) {
    ZDB_CHECK_HELD(Guard);
    TZDBCommitPlan plan;
    SessionEntry* entry = findEntry(sessionID);
    if (!entry) return plan;
    plan.SessionID = sessionID;

    // Nothing is written while any page of the session is still in use.
    int usedPrivate = 0;
    for (int i = 0; i < entry->Pages.Count(); ++i)
        if (entry->Pages.Items(i)->UseCount > 0) ++usedPrivate;
    if (entry->UsedPages > usedPrivate) throw EZDBException(20152, "Some session pages are not released");
    for (int i = 0; i < entry->Pages.Count(); ++i) {
        TZDBPage* p = entry->Pages.Items(i);
        if (!p->Modified) throw EZDBException(20085, "Invalid dirty page");
        if (p->UseCount > 0) throw EZDBException(20086, "Cannot write used page");
    }

    plan.Freed = entry->FreedPages;
    std::sort(plan.Freed.begin(), plan.Freed.end());
    plan.Freed.erase(std::unique(plan.Freed.begin(), plan.Freed.end()), plan.Freed.end());
    plan.New = entry->NewPages;
    std::sort(plan.New.begin(), plan.New.end());

    // Record and BLOB pages go first: a writer stopped partway (where nothing puts the file
    // back) leaves page indexes and record counts that lag behind the rows, never ones that
    // name a row whose page was not written.
    plan.Pages.reserve(size_t(entry->Pages.Count()));
    for (int i = 0; i < entry->Pages.Count(); ++i)
        if (!plan.IsFreed(entry->Pages.Items(i)->PageNo)) plan.Pages.push_back(entry->Pages.Items(i));
    std::stable_partition(plan.Pages.begin(), plan.Pages.end(), [](const TZDBPage* p) {
        return p->GetPageType() == ptTableRecord || p->GetPageType() == ptTableBlob;
    });
    return plan;
}

void TZDBPageManager::WriteCommitPages(TZDBCommitPlan& plan) {
    SessionEntry& entry = entryFor(plan.SessionID);
    try {
        for (TZDBPage* p : plan.Pages) {
            WritePage(*p);
            p->Modified = false;
        }
    } catch (...) {
        // The pages written so far are clean: they leave the private list.
        std::vector<TZDBPage*> written;
        for (TZDBPage* p : plan.Pages)
            if (!p->Modified) written.push_back(p);
        for (TZDBPage* p : written) {
            entry.Pages.Delete(p->PageNo);
            toShared(p);
        }
        std::erase_if(plan.Pages, [](const TZDBPage* p) { return !p->Modified; });
        throw;
    }
}

void TZDBPageManager::EndCommit(TZDBCommitPlan& plan, bool freePages) {
    SessionEntry& entry = entryFor(plan.SessionID);
    ++changeEpoch_;
    notify(plan.SessionID, true);
    // Hand the written pages to the shared cache, in place of any older copy.
    std::vector<TZDBPage*> pages;
    pages.reserve(size_t(entry.Pages.Count()));
    for (int i = 0; i < entry.Pages.Count(); ++i)
        pages.push_back(entry.Pages.Items(i));
    entry.Pages.Clear();
    plan.Pages.clear();
    for (TZDBPage* p : pages) {
        if (plan.IsFreed(p->PageNo)) {
            delete p;
        } else {
            // What the session wrote is what the file holds now: the page is valid under the
            // session's current stamp.
            RegisterCachedPage(plan.SessionID, *p);
            toShared(p);
        }
    }

    // Then the pages the session gave up go back to free space.
    size_t freedDone = 0;
    try {
        for (; freedDone < plan.Freed.size(); ++freedDone) {
            if (freePages) FreePage(plan.Freed[freedDone]);
            dropShared(plan.Freed[freedDone]);
        }
    } catch (...) {
        entry.FreedPages.assign(plan.Freed.begin() + std::ptrdiff_t(freedDone), plan.Freed.end());
        entry.NewPages.clear();
        throw;
    }
    entry.FreedPages.clear();
    entry.NewPages.clear();
}

void TZDBPageManager::Commit(int32_t sessionID) {
    TZDBCommitPlan plan = PlanCommit(sessionID);
    if (plan.SessionID == -1) return;
    // The changed pages reach storage before any page is given back, so the stored state
    // never refers to a page that is already free.
    WriteCommitPages(plan);
    EndCommit(plan, true);
}

void TZDBPageManager::DropSharedCache() {
    ZDB_CHECK_HELD(Guard);
    ++changeEpoch_;
    std::vector<int32_t> numbers;
    numbers.reserve(size_t(sharedCache_.Count()));
    for (int i = 0; i < sharedCache_.Count(); ++i)
        numbers.push_back(sharedCache_.Items(i)->PageNo);
    for (int32_t n : numbers)
        dropShared(n);
}

void TZDBPageManager::RemoveSessionPages(int32_t sessionID) {
    ZDB_CHECK_HELD(Guard);
    SessionEntry* entry = findEntry(sessionID);
    if (!entry) return;
    for (int i = 0; i < entry->Pages.Count(); ++i) {
        TZDBPage* p = entry->Pages.Items(i);
        if (!p->Modified) throw EZDBException(20087, "Invalid index page");
        if (p->UseCount > 0) throw EZDBException(20088, "Cannot remove used page");
    }
    // A page still used from the shared cache may carry changes that would otherwise
    // become private after the rollback.
    if (entry->UsedPages > 0) throw EZDBException(20088, "Cannot remove used page");

    ++changeEpoch_;
    deleteAll(entry->Pages);
    notify(sessionID, false);
    std::vector<int32_t> allocated;
    allocated.swap(entry->NewPages);
    entry->FreedPages.clear();
    for (size_t i = 0; i < allocated.size(); ++i) {
        try {
            FreePage(allocated[i]);
        } catch (...) {
            entry->NewPages.assign(allocated.begin() + std::ptrdiff_t(i), allocated.end());
            throw;
        }
        dropShared(allocated[i]);
    }
}

void TZDBPageManager::AddCommitListener(TZDBCommitListener* listener) {
    if (listener &&
        std::find(commitListeners_.begin(), commitListeners_.end(), listener) == commitListeners_.end())
        commitListeners_.push_back(listener);
}

void TZDBPageManager::RemoveCommitListener(TZDBCommitListener* listener) {
    std::erase(commitListeners_, listener);
}

void TZDBPageManager::notify(int32_t sessionID, bool committed) {
    for (TZDBCommitListener* l : commitListeners_) {
        if (committed)
            l->SessionCommitted(sessionID);
        else
            l->SessionRolledBack(sessionID);
    }
}

void TZDBPageManager::CheckNoPendingPages() const {
    for (const auto& e : sessions_)
        if (e && e->Pages.Count() > 0) throw EZDBException(20097, "Cannot free not commited pages");
}

TZDBPageRef TZDBPageManager::GetPageRef(int32_t sessionID, int32_t pageNo, bool checkCache,
                                        TZDBPageType pageType) {
    return TZDBPageRef(*this, GetPage(sessionID, pageNo, checkCache, pageType));
}

TZDBPageRef TZDBPageManager::GlancePageRef(int32_t sessionID, int32_t pageNo, TZDBPageType pageType) {
    plat::ValueScope glance(glance_, true);
    return GetPageRef(sessionID, pageNo, true, pageType);
}

TZDBPageRef TZDBPageManager::AddPageRef(int32_t sessionID, TZDBPageType pageType) {
    return TZDBPageRef(*this, AddPage(sessionID, pageType));
}

// --- page guard ------------------------------------------------------------------------

TZDBPageRef& TZDBPageRef::operator=(TZDBPageRef&& other) noexcept {
    if (this != &other) {
        reset();
        manager_ = other.manager_;
        page_ = other.page_;
        other.page_ = nullptr;
    }
    return *this;
}

TZDBPageRef::~TZDBPageRef() {
    reset();
}

void TZDBPageRef::reset() noexcept {
    if (!page_) return;
    try {
        manager_->PutPage(page_);
    } catch (...) {
        // Unwinding already; a damaged page has nothing more to give back.
    }
    page_ = nullptr;
}

void TZDBPageRef::Release() {
    TZDBPage* p = page_;
    page_ = nullptr;
    if (p) manager_->PutPage(p);
}

TZDBPage* TZDBPageRef::Detach() {
    TZDBPage* p = page_;
    page_ = nullptr;
    return p;
}

} // namespace zdb
