/*
 * Stores byte files in the database's pages as singly linked chains of pages, whose first page
 * starts with a header holding the header size, stored size, plain size and compression algorithm.
 * The transacted file works through session page references: it rewrites its whole content at
 * once, optionally compressed, resizing the chain to fit and registering cut-off pages with the
 * session. The direct-access file reads, writes and locks single bytes through the page manager on
 * the system session, using the page list that CreateFile or OpenFile builds and the shared
 * position helpers below. The system directory keeps, in a transacted file at a fixed page,
 * five-byte entries that map an ID byte to a start page. Both file kinds mark a closed file with a
 * negative StartPageNo.
 */
#include "db/storage/internalfile.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "db/base/compress.h"
#include "db/base/errors.h"
#include "db/base/lebytes.h"
#include "db/storage/basesession.h"
#include "db/storage/diskpagemanager.h"

namespace zdb {

// Page index of a file position, counting the header: with p = position plus the header size and
// data size D, it is ceil(p / D) - 1. With D = 100, p from 1 to 100 falls on page 0 and p = 101
// starts page 1, so p = 100 is page 0's last byte in file order.
int32_t InternalFilePageIndex(int64_t position, int32_t dataSize) {
    const int64_t p = position + InternalFileHeaderSize;
    return int32_t((p + dataSize - 1) / dataSize - 1);
}

// Pairs with InternalFilePageIndex: p modulo the data size, so a p that is a whole multiple of the
// data size lands at offset 0 of the page it ends.
int32_t InternalFileDataOffset(int64_t position, int32_t dataSize) {
    return int32_t((position + InternalFileHeaderSize) % dataSize);
}

// Pages needed for size bytes plus the header, one more than the end position's page index; with a
// data size of 100, p = 100 needs one page and p = 101 needs two.
int32_t InternalFilePageCount(int64_t size, int32_t dataSize) {
    return InternalFilePageIndex(size, dataSize) + 1;
}

// Runs attempt at least once and at most LockTries times, stopping at the first true. It waits
// LockDelayMs between attempts, never before the first, and only when the manager has a Sleep.
bool TryRepeatedly(TZDBDiskPageManager& manager, const std::function<bool()>& attempt) {
    for (int32_t i = 0; i < std::max(manager.LockTries, 1); ++i) {
        if (i > 0 && manager.Sleep) manager.Sleep(manager.LockDelayMs);
        if (attempt()) return true;
    }
    return false;
}

namespace {

// Byte 0 holds the header size, bytes 1-4 the stored (possibly compressed) size, bytes 5-8 the
// plain size, both little-endian, and byte 9 the algorithm, 0 for none.
void writeFileHeader(uint8_t* data, int32_t storedSize, uint32_t plainSize, uint8_t algorithm) {
    data[0] = InternalFileHeaderSize;
    PutLE32(data + 1, uint32_t(storedSize));
    PutLE32(data + 5, plainSize);
    data[9] = algorithm;
}

} // namespace

// --- transacted file ---------------------------------------------------------------------

void TZDBInternalDBTransactedAccessFile::checkOpen(const char* operation) const {
    if (StartPageNo < 0)
        throw EZDBException::CreateFmt(30389, "Cannot perform this operation (%s) on closed internal file",
                                       {operation});
}

void TZDBInternalDBTransactedAccessFile::CreateFile(int32_t sessionID) {
    // An open file is refused (30383), not replaced.
    if (StartPageNo >= 0)
        throw EZDBException::CreateFmt(
            30383, "Cannot create Internal file. File already exists. StartPageNo=%d", {StartPageNo});
    // A new file is a single page with an empty, unpacked header.
    TZDBPageRef page = PageManager->AddPageRef(sessionID, PageType);
    writeFileHeader(page->GetData(), 0, 0, 0);
    StartPageNo = page->PageNo;
}

void TZDBInternalDBTransactedAccessFile::OpenFile(int32_t startPageNo) {
    // -1 keeps the current start page; nothing is read or checked here, so a damaged page shows up
    // on the first GetSize or ReadFile.
    if (startPageNo != -1) StartPageNo = startPageNo;
}

// Follows next-page numbers from startPageNo to -1. A chain longer than the page manager can hold,
// such as one that loops, is refused (30388) instead of running forever.
std::vector<int32_t> TZDBInternalDBTransactedAccessFile::chain(int32_t sessionID, bool checkCache,
                                                               int32_t startPageNo) {
    std::vector<int32_t> pages;
    for (int32_t pageNo = startPageNo; pageNo != -1;) {
        if (!pages.empty() && PageManager->ExceedsPageCount(int64_t(pages.size()) + 1))
            throw EZDBException::CreateFmt(30388, "Internal file chain at page %d does not end",
                                           {startPageNo});
        pages.push_back(pageNo);
        TZDBPageRef page = PageManager->GetPageRef(sessionID, pageNo, checkCache, PageType);
        pageNo = page->GetNextPageNo();
    }
    return pages;
}

void TZDBInternalDBTransactedAccessFile::DeleteFile(int32_t sessionID, int32_t startPageNo) {
    // -1 means the file's own start page; with neither, nothing happens.
    if (startPageNo == -1) startPageNo = StartPageNo;
    if (startPageNo < 0) return;
    // Every page of the chain is registered with the session, as SetSize does with the pages it
    // cuts off. The file is closed afterwards even when another start page was given.
    for (int32_t pageNo : chain(sessionID, true, startPageNo))
        PageManager->AddSessionPageNo(sessionID, pageNo);
    StartPageNo = -1;
}

TZDBInternalDBTransactedAccessFile::SizeInfo TZDBInternalDBTransactedAccessFile::GetSize(int32_t sessionID,
                                                                                         bool checkCache) {
    checkOpen("GetSize");
    TZDBPageRef page = PageManager->GetPageRef(sessionID, StartPageNo, checkCache, PageType);
    const uint8_t* data = page->GetData();
    SizeInfo info;
    info.StoredSize = int32_t(GetLE32(data + 1));
    info.PlainSize = GetLE32(data + 5);
    info.Algorithm = data[9];
    info.Loaded = page->Loaded;
    page.Release();
    // Callers allocate the plain size before reading: a size the file cannot hold is refused
    // here, before anybody takes memory for it.
    const int64_t pageData = PageManager->PageDataSize;
    // Pages for the stored bytes plus header, rounded up; a one-page size is never checked against
    // the page count.
    const int64_t pagesNeeded = (int64_t(info.StoredSize) + InternalFileHeaderSize + pageData - 1) / pageData;
    const bool packed = info.Algorithm != 0;
    // A packed file may expand to at most (stored size + 1) × MaxPackRatio plain bytes; an
    // unpacked file's two sizes must be equal.
    const int64_t plainLimit =
        packed ? int64_t(info.StoredSize) * MaxPackRatio + MaxPackRatio : info.StoredSize;
    if (info.StoredSize < 0 || (pagesNeeded > 1 && PageManager->ExceedsPageCount(pagesNeeded)) ||
        int64_t(info.PlainSize) > plainLimit || (!packed && int64_t(info.PlainSize) != info.StoredSize))
        throw EZDBException::CreateFmt(30389, "Invalid internal file size %d at page %d",
                                       {int64_t(info.PlainSize), StartPageNo});
    return info;
}

uint32_t TZDBInternalDBTransactedAccessFile::GetPlainSize(int32_t sessionID) {
    return GetSize(sessionID, true).PlainSize;
}

// Makes the chain exactly as long as storedSize plus the header needs, then rewrites the header.
// The data bytes are left alone for WriteFile to fill.
void TZDBInternalDBTransactedAccessFile::SetSize(int32_t sessionID, int32_t storedSize, uint8_t algorithm,
                                                 uint32_t plainSize) {
    checkOpen("SetSize");
    if (storedSize < 0) throw EZDBException::CreateFmt(30389, "Invalid internal file size %d", {storedSize});
    const int32_t data = PageManager->PageDataSize;
    std::vector<int32_t> pages = chain(sessionID, true, StartPageNo);
    const auto wanted = size_t(InternalFilePageCount(storedSize, data));
    if (wanted > pages.size()) {
        // Pages are appended one at a time after the current last page, which gets the new page's
        // number. The added page's reference is released before the previous page is fetched.
        int32_t last = pages.back();
        while (pages.size() < wanted) {
            TZDBPageRef added = PageManager->AddPageRef(sessionID, PageType);
            const int32_t pageNo = added->PageNo;
            added.Release();
            TZDBPageRef prev = PageManager->GetPageRef(sessionID, last, true, PageType);
            prev->SetNextPageNo(pageNo);
            prev->Modified = true;
            pages.push_back(pageNo);
            last = pageNo;
        }
    } else if (wanted < pages.size()) {
        // Shrinking ends the chain at the last page kept.
        TZDBPageRef lastKept = PageManager->GetPageRef(sessionID, pages[wanted - 1], true, PageType);
        lastKept->SetNextPageNo(-1);
        lastKept->Modified = true;
        lastKept.Release();
        // The pages cut off go back to free space with the session's commit.
        for (size_t i = wanted; i < pages.size(); ++i)
            PageManager->AddSessionPageNo(sessionID, pages[i]);
    }
    // The header is written only once the chain has its new length.
    TZDBPageRef first = PageManager->GetPageRef(sessionID, StartPageNo, true, PageType);
    writeFileHeader(first->GetData(), storedSize, plainSize, algorithm);
    first->Modified = true;
}

// Replaces the whole content. With a nonzero algorithm and a non-empty buffer, the bytes are
// compressed first; the header then records the compressed size as stored and size as plain.
void TZDBInternalDBTransactedAccessFile::WriteFile(int32_t sessionID, const void* buffer, uint8_t mode,
                                                   uint8_t algorithm, int32_t size) {
    checkOpen("WriteFile");
    const uint8_t* stored = static_cast<const uint8_t*>(buffer);
    int32_t storedSize = size;
    HeapBlock packed;
    if (algorithm != 0 && size > 0) {
        int outSize = 0;
        if (!CompressBuffer(algorithm, mode, buffer, outSize, packed, size))
            throw EZDBException(20187, "Table file compression error");
        stored = packed.get();
        storedSize = outSize;
    }
    // Resizing comes first so that the chain has room for every stored byte.
    SetSize(sessionID, storedSize, algorithm, uint32_t(size));
    int32_t done = 0;
    // The first page's data starts after the file header and later pages' data from their start;
    // each page takes at most its data size.
    for (int32_t pageNo = StartPageNo, index = 0; pageNo != -1 && done < storedSize; ++index) {
        TZDBPageRef page = PageManager->GetPageRef(sessionID, pageNo, true, PageType);
        const int32_t offset = index == 0 ? InternalFileHeaderSize : 0;
        const int32_t n = std::min(storedSize - done, page->GetDataSize() - offset);
        std::memcpy(page->GetData() + offset, stored + done, size_t(n));
        page->Modified = true;
        done += n;
        pageNo = page->GetNextPageNo();
    }
}

void TZDBInternalDBTransactedAccessFile::ReadFile(int32_t sessionID, void* buffer, bool checkCache,
                                                  int32_t count) {
    checkOpen("ReadFile");
    const SizeInfo info = GetSize(sessionID, checkCache);
    // A negative count, or one past the plain size, is refused (30387); a count of 0 reads
    // nothing.
    if (count < 0 || uint32_t(count) > info.PlainSize)
        throw EZDBException::CreateFmt(30387, "Cannot Read internal file. FileSize=%d. ReadSize=%d",
                                       {int64_t(info.PlainSize), count});
    if (count == 0) return;
    const bool packed = info.Algorithm != 0;
    std::vector<uint8_t> temp;
    uint8_t* target = static_cast<uint8_t*>(buffer);
    // A packed file is read whole and decompressed even when fewer bytes are wanted. An unpacked
    // one reads only count bytes, straight into buffer.
    const int32_t expected = packed ? info.StoredSize : count;
    if (packed) {
        temp.resize(size_t(std::max(expected, 0)));
        target = temp.data();
    }
    int32_t done = 0;
    std::unordered_set<int32_t> visited; // a chain that comes back to a page is damaged
    for (int32_t pageNo = StartPageNo, index = 0;
         pageNo != -1 && done < expected && visited.insert(pageNo).second; ++index) {
        TZDBPageRef page = PageManager->GetPageRef(sessionID, pageNo, checkCache, PageType);
        const int32_t offset = index == 0 ? InternalFileHeaderSize : 0;
        const int32_t n = std::min(expected - done, page->GetDataSize() - offset);
        std::memcpy(target + done, page->GetData() + offset, size_t(n));
        done += n;
        pageNo = page->GetNextPageNo();
    }
    // Running out of pages, or reaching a visited page, before expected bytes are read is refused
    // (30388).
    if (done < expected)
        throw EZDBException::CreateFmt(
            30388, "Cannot Read % bytes from internal file. FileSize=%d. ReadSize=%d, Count=%d",
            {int64_t(info.PlainSize), done, count});
    if (packed) {
        int outSize = int(info.PlainSize);
        HeapBlock plain;
        // Decompression must yield exactly the recorded plain size; only the first count bytes are
        // copied out.
        if (!DecompressBuffer(info.Algorithm, temp.data(), expected, outSize, plain) ||
            outSize != int(info.PlainSize))
            throw EZDBException(20189, "Table file decompression error. Probably table is corrupted");
        std::memcpy(buffer, plain.get(), size_t(count));
    }
}

// --- direct-access file ------------------------------------------------------------------

void TZDBInternalDBDirectAccessFile::checkOpen(const char* operation) const {
    if (StartPageNo < 0)
        throw EZDBException::CreateFmt(20156, "Cannot perform this operation (%s) on closed internal file",
                                       {operation});
}

// Builds the whole chain for size bytes at once on the system session, each page marked not to be
// encrypted on write. Only the first page gets a header, holding size as stored size, with plain
// size and algorithm 0.
void TZDBInternalDBDirectAccessFile::CreateFile(int32_t size) {
    if (StartPageNo >= 0)
        throw EZDBException::CreateFmt(
            20157, "Cannot create Internal file. File already exists. StartPageNo=%d", {StartPageNo});
    if (size < 0) throw EZDBException::CreateFmt(20157, "Invalid internal file size %d", {size});
    const int32_t count = InternalFilePageCount(size, PageManager->PageDataSize);
    std::vector<int32_t> pages;
    TZDBPageRef previous;
    for (int32_t i = 0; i < count; ++i) {
        TZDBPageRef page = PageManager->AddPageRef(SystemSessionID, PageType);
        page->EncryptOnWrite = false;
        if (i == 0) writeFileHeader(page->GetData(), size, 0, 0);
        // Each page is linked from the one before, whose reference is kept until the next page
        // exists.
        if (previous) {
            previous->SetNextPageNo(page->PageNo);
            previous.Release();
        }
        pages.push_back(page->PageNo);
        previous = std::move(page);
    }
    previous.Release();
    // PageNumbers is the list locate maps positions into, so it must match the chain.
    StartPageNo = pages.front();
    PageNumbers = std::move(pages);
    Size = size;
}

// Reads just the two type bytes of the page header and refuses (20155) a page of another type.
void TZDBInternalDBDirectAccessFile::checkPageType(int32_t pageNo) {
    uint8_t raw[2];
    PageManager->ReadPagePart(raw, pageNo, 2, TZDBPageHeader::OffPageType);
    const TZDBPageType found = GetLE16(raw);
    if (found != PageType)
        throw EZDBException::CreateFmt(20155, "Invalid PageType found: %d but wanted: %d",
                                       {int(found), int(PageType)});
}

// Fills PageNumbers from the chain, checking each page. Any failure closes the file and empties
// the list before the exception goes on.
void TZDBInternalDBDirectAccessFile::OpenFile(int32_t startPageNo) {
    StartPageNo = startPageNo;
    PageNumbers.clear();
    try {
        checkPageType(startPageNo);
        Size = GetSize();
        const int32_t data = PageManager->PageDataSize;
        const int32_t total = PageManager->GetTotalPageCount();
        // The size must fit in all the database's pages, less the header.
        if (Size < 0 || int64_t(Size) > int64_t(total) * data - InternalFileHeaderSize)
            throw EZDBException::CreateFmt(20159, "Invalid internal file size %d", {Size});
        const int32_t wanted = InternalFilePageCount(Size, data);
        int32_t pageNo = startPageNo;
        // Stops once the pages the size needs are listed, so a longer chain's tail is not read.
        // Page numbers outside the database, and more pages than the database has (a loop), are
        // refused.
        while (pageNo != -1 && int32_t(PageNumbers.size()) < wanted) {
            if (pageNo < 0 || pageNo >= total || int32_t(PageNumbers.size()) >= total)
                throw EZDBException::CreateFmt(20155, "Invalid page %d in internal file chain", {pageNo});
            checkPageType(pageNo);
            PageNumbers.push_back(pageNo);
            uint8_t raw[4];
            PageManager->ReadPagePart(raw, pageNo, 4, TZDBPageHeader::OffNextPageNo);
            const auto next = int32_t(GetLE32(raw));
            // A chain of a single page takes its whole data area as the size, data size minus
            // header, whatever the header said.
            if (PageNumbers.size() == 1 && next == -1) Size = data - InternalFileHeaderSize;
            pageNo = next;
        }
        // Fewer pages than the size needs means the chain ended early (20159).
        if (int32_t(PageNumbers.size()) < InternalFilePageCount(Size, data))
            throw EZDBException::CreateFmt(20159, "Internal file at page %d is shorter than its size %d",
                                           {startPageNo, Size});
    } catch (...) {
        StartPageNo = -1;
        PageNumbers.clear();
        throw;
    }
}

// A start page other than the open one, or an empty page list, is opened first, so the checked
// page list is what gets freed on the system session. The file is then closed with size 0.
void TZDBInternalDBDirectAccessFile::DeleteFile(int32_t startPageNo) {
    if (startPageNo == -1) startPageNo = StartPageNo;
    if (startPageNo < 0) return;
    if (startPageNo != StartPageNo || PageNumbers.empty()) OpenFile(startPageNo);
    for (int32_t pageNo : PageNumbers)
        PageManager->AddSessionPageNo(SystemSessionID, pageNo);
    StartPageNo = -1;
    PageNumbers.clear();
    Size = 0;
}

// Reads header bytes 1-4 straight from the first page, past its page header, so the result is what
// is on the page rather than Size.
int32_t TZDBInternalDBDirectAccessFile::GetSize() {
    checkOpen("GetSize");
    uint8_t raw[4];
    PageManager->ReadPagePart(raw, StartPageNo, 4, TZDBPageHeader::Size + 1);
    return int32_t(GetLE32(raw));
}

// Returns the page number and a byte offset counted from the page's start, past its page header. A
// position whose page is not listed is refused (20159).
std::pair<int32_t, int32_t> TZDBInternalDBDirectAccessFile::locate(int32_t position) const {
    const int32_t data = PageManager->PageDataSize;
    const auto index = size_t(InternalFilePageIndex(position, data));
    if (position < 0 || index >= PageNumbers.size())
        throw EZDBException::CreateFmt(20159, "Seek position bigger then file size. FileSize=%d. Position=%d",
                                       {Size, position});
    return {PageNumbers[index], TZDBPageHeader::Size + InternalFileDataOffset(position, data)};
}

// A position equal to Size, one past the last byte, passes here and is mapped if its page is
// listed.
std::pair<int32_t, int32_t> TZDBInternalDBDirectAccessFile::Seek(int32_t position) {
    if (position > Size || position < 0)
        throw EZDBException::CreateFmt(20159, "Seek position bigger then file size. FileSize=%d. Position=%d",
                                       {Size, position});
    return locate(position);
}

// Splits count bytes from position into runs that stay in one page and hands each run to piece as
// page, offset in page, bytes done and length. A run at data offset 0 is one byte, since the next
// file byte is on the following page. With data size 100, p = 98..102 becomes a run ending page 0,
// its offset-0 byte alone, then page 1 from offset 1.
template <typename F> void TZDBInternalDBDirectAccessFile::walk(int32_t count, int32_t position, F&& piece) {
    int32_t done = 0;
    int32_t checkedPage = -1;
    while (done < count) {
        auto [pageNo, offset] = Seek(position + done);
        // Offsets 1 .. D-1 of a page come first, then its offset 0.
        const int32_t n =
            offset == TZDBPageHeader::Size ? 1 : std::min(count - done, PageManager->PageSize - offset);
        // Each page's type is checked once, when the walk reaches it.
        if (pageNo != checkedPage) {
            checkPageType(pageNo);
            checkedPage = pageNo;
        }
        piece(pageNo, offset, done, n);
        done += n;
    }
}

void TZDBInternalDBDirectAccessFile::DirectReadBuffer(void* buffer, int32_t count, int32_t position) {
    checkOpen("DirectReadBuffer");
    if (count <= 0) return;
    // A range past Size is refused (20159) before anything is read.
    if (int64_t(position) + count > Size)
        throw EZDBException::CreateFmt(20159, "Seek position bigger then file size. FileSize=%d. Position=%d",
                                       {Size, int64_t(position) + count});
    auto* out = static_cast<uint8_t*>(buffer);
    walk(count, position, [&](int32_t pageNo, int32_t offset, int32_t done, int32_t n) {
        PageManager->ReadPagePart(out + done, pageNo, n, offset);
    });
}

void TZDBInternalDBDirectAccessFile::DirectWriteBuffer(const void* buffer, int32_t count, int32_t position) {
    checkOpen("DirectWriteBuffer");
    if (count <= 0) return;
    const int32_t size = GetSize();
    // Both the size on the first page and the Size held since opening bound the write (20158).
    if (int64_t(position) + count > size || int64_t(position) + count > Size)
        throw EZDBException::CreateFmt(20158,
                                       "Cannot write after end of file. FileSize=%d. Position=%d, Count=%d",
                                       {size, position, count});
    const auto* in = static_cast<const uint8_t*>(buffer);
    walk(count, position, [&](int32_t pageNo, int32_t offset, int32_t done, int32_t n) {
        PageManager->WritePagePart(in + done, pageNo, n, offset);
    });
}

bool TZDBInternalDBDirectAccessFile::LockFile() {
    checkOpen("LockFile");
    // Locks the first page's byte at offset 0 instead of a mapped file position.
    return PageManager->LockPageByte(StartPageNo, 0);
}

bool TZDBInternalDBDirectAccessFile::UnlockFile() {
    checkOpen("UnlockFile");
    return PageManager->UnlockPageByte(StartPageNo, 0);
}

bool TZDBInternalDBDirectAccessFile::LockByte(int32_t position) {
    checkOpen("LockByte");
    // Seek maps the position, so Size itself can be locked when its page is listed.
    auto [pageNo, offset] = Seek(position);
    return PageManager->LockPageByte(pageNo, offset);
}

bool TZDBInternalDBDirectAccessFile::UnlockByte(int32_t position) {
    checkOpen("UnlockByte");
    auto [pageNo, offset] = Seek(position);
    return PageManager->UnlockPageByte(pageNo, offset);
}

bool TZDBInternalDBDirectAccessFile::IsByteLocked(int32_t position) {
    checkOpen("IsByteLocked");
    auto [pageNo, offset] = Seek(position);
    return PageManager->IsPageByteLocked(pageNo, offset);
}

// True at the first locked run, using the same per-page runs as walk; page types are not checked
// here.
bool TZDBInternalDBDirectAccessFile::IsRegionLocked(int32_t position, int32_t count) {
    checkOpen("IsRegionLocked");
    if (count <= 0) return false;
    int32_t done = 0;
    while (done < count) {
        auto [pageNo, offset] = Seek(position + done);
        const int32_t n =
            offset == TZDBPageHeader::Size ? 1 : std::min(count - done, PageManager->PageSize - offset);
        if (PageManager->IsPageRegionLocked(pageNo, offset, n)) return true;
        done += n;
    }
    return false;
}

// --- system directory ------------------------------------------------------------------

void TZDBSystemDirectory::CreateDirectory() {
    DirectoryFile.CreateFile(SystemSessionID);
    // The new file must land on DirectoryPageNo; otherwise 30392 is thrown after its page has been
    // added.
    if (DirectoryFile.StartPageNo != DirectoryPageNo)
        throw EZDBException::CreateFmt(
            30392, "Error Creating SystemDirectory. SystemDirectoryPageNo=%d. Real PageNo=%d.",
            {DirectoryFile.StartPageNo, DirectoryPageNo});
}

void TZDBSystemDirectory::OpenDirectory() {
    DirectoryFile.OpenFile(DirectoryPageNo);
    const uint32_t size = DirectoryFile.GetPlainSize(SystemSessionID);
    // Entries are 5 bytes: an ID byte, then a little-endian start page. Trailing bytes short of an
    // entry are not read, so a plain size of 12 gives 2 entries.
    const uint32_t count = size / 5;
    std::vector<uint8_t> raw(size_t(count) * 5);
    DirectoryFile.ReadFile(SystemSessionID, raw.data(), true, int32_t(raw.size()));
    Entries.clear();
    for (uint32_t i = 0; i < count; ++i)
        Entries.push_back({raw[i * 5], int32_t(GetLE32(&raw[i * 5 + 1]))});
}

void TZDBSystemDirectory::SaveDirectory() {
    std::vector<uint8_t> raw(Entries.size() * 5);
    for (size_t i = 0; i < Entries.size(); ++i) {
        raw[i * 5] = Entries[i].ID;
        PutLE32(&raw[i * 5 + 1], uint32_t(Entries[i].StartPageNo));
    }
    // All entries are written in the same 5-byte form, uncompressed, replacing the file's content.
    DirectoryFile.WriteFile(SystemSessionID, raw.data(), 0, 0, int32_t(raw.size()));
}

// Start page of the first entry with that ID, or -1 when none has it.
int32_t TZDBSystemDirectory::FindEntry(uint8_t id) const {
    for (const Entry& e : Entries)
        if (e.ID == id) return e.StartPageNo;
    return -1;
}

} // namespace zdb
