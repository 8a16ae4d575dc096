#pragma once
// The engine's own files inside a database file: chains of pages of one page type, linked
// through the page header's next-page field (-1 ends a chain).
//
// The first page's data area starts with a 10-byte header: the header size (10), the stored
// size (i32), the plain size (u32; 0 in direct-access files) and the compression algorithm
// (u8; 0 = stored plain).
//
// A transacted file is read and written whole through a session's page cache, so its
// changes commit and roll back with that session; its bytes follow the header on the first
// page and fill the next pages from data offset 0.
//
// A direct-access file is read, written and locked at byte positions straight in the file.
// Position p lies on page ceil((p + 10) / D) - 1 of the chain at data offset (p + 10) mod D
// (D = page data size); its bytes are lock targets shared with every other process.
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "db/storage/pages.h"

namespace zdb {

class TZDBDiskPageManager;

// Page index and data offset of a direct-access file position; the page count of a size.
int32_t InternalFilePageIndex(int64_t position, int32_t dataSize);
int32_t InternalFileDataOffset(int64_t position, int32_t dataSize);
int32_t InternalFilePageCount(int64_t size, int32_t dataSize);

constexpr int32_t InternalFileHeaderSize = 10;
// The most a compressed internal file may grow when unpacked, per stored byte.
constexpr int64_t MaxPackRatio = 1032;

// Tries Attempt up to the manager's LockTries times, waiting LockDelayMs between tries
// through the manager's Sleep; whether an attempt succeeded.
bool TryRepeatedly(TZDBDiskPageManager& manager, const std::function<bool()>& attempt);

class TZDBInternalDBTransactedAccessFile {
public:
    TZDBInternalDBTransactedAccessFile(TZDBPageManager* pageManager, TZDBPageType pageType)
        : PageManager(pageManager), PageType(pageType) {}

    TZDBPageManager* PageManager;
    int32_t StartPageNo = -1;
    TZDBPageType PageType;

    struct SizeInfo {
        int32_t StoredSize = 0;
        bool Loaded = false;
        uint8_t Algorithm = 0;
        uint32_t PlainSize = 0;
    };

    // One page with an empty header, in the session's cache (30383 when already created).
    void CreateFile(int32_t sessionID);
    // -1 leaves the start page unchanged.
    void OpenFile(int32_t startPageNo);
    // Every page of the chain is freed at the session's commit.
    void DeleteFile(int32_t sessionID, int32_t startPageNo);
    SizeInfo GetSize(int32_t sessionID, bool checkCache);
    uint32_t GetPlainSize(int32_t sessionID);
    // Grows or cuts the chain to the stored size and writes the header. Pages cut off are
    // freed at the session's commit.
    void SetSize(int32_t sessionID, int32_t storedSize, uint8_t algorithm, uint32_t plainSize);
    // Stores Size bytes, compressed with Algorithm (mode Mode) unless it is 0 (20187).
    void WriteFile(int32_t sessionID, const void* buffer, uint8_t mode, uint8_t algorithm, int32_t size);
    // Count bytes of the plain content: above the plain size 30387, a short chain 30388,
    // undecodable content 20189.
    void ReadFile(int32_t sessionID, void* buffer, bool checkCache, int32_t count);

private:
    void checkOpen(const char* operation) const;
    // The page numbers of the chain (a chain longer than the file, i.e. a loop, raises).
    std::vector<int32_t> chain(int32_t sessionID, bool checkCache, int32_t startPageNo);
};

class TZDBInternalDBDirectAccessFile {
public:
    TZDBInternalDBDirectAccessFile(TZDBDiskPageManager* pageManager, TZDBPageType pageType)
        : PageManager(pageManager), PageType(pageType) {}

    TZDBDiskPageManager* PageManager;
    int32_t StartPageNo = -1;
    TZDBPageType PageType;
    int32_t Size = 0;
    std::vector<int32_t> PageNumbers;

    // The chain for Size bytes, made in the system session and never enciphered; it reaches
    // the file at the system session's next commit (20157 when already created).
    void CreateFile(int32_t size);
    // Reads the chain straight from the file (20155 for a page of another type).
    void OpenFile(int32_t startPageNo);
    // Every page is freed at the system session's commit.
    void DeleteFile(int32_t startPageNo);
    // The stored size, read from the file.
    int32_t GetSize();
    // Page number and offset in the page (page header included); 20159 beyond Size.
    std::pair<int32_t, int32_t> Seek(int32_t position);
    void DirectReadBuffer(void* buffer, int32_t count, int32_t position);
    // 20158 past the stored size.
    void DirectWriteBuffer(const void* buffer, int32_t count, int32_t position);

    // The file lock: the first byte of the first page.
    bool LockFile();
    bool UnlockFile();
    bool LockByte(int32_t position);
    bool UnlockByte(int32_t position);
    bool IsByteLocked(int32_t position);
    bool IsRegionLocked(int32_t position, int32_t count);

private:
    void checkOpen(const char* operation) const;
    std::pair<int32_t, int32_t> locate(int32_t position) const;
    void checkPageType(int32_t pageNo);
    template <typename F> void walk(int32_t count, int32_t position, F&& piece);
};

// Names the start pages of the other system files; lives at page 2.
class TZDBSystemDirectory {
public:
    static constexpr int32_t DirectoryPageNo = 2;
    static constexpr uint8_t TableListID = 1, SessionsFileID = 2;

    explicit TZDBSystemDirectory(TZDBPageManager* pageManager)
        : PageManager(pageManager), DirectoryFile(pageManager, ptFileSystemDirectory) {}

    struct Entry {
        uint8_t ID = 0;
        int32_t StartPageNo = -1;
    };

    TZDBPageManager* PageManager;
    TZDBInternalDBTransactedAccessFile DirectoryFile;
    std::vector<Entry> Entries;

    // 30392 when the directory does not land on page 2.
    void CreateDirectory();
    void OpenDirectory();
    void SaveDirectory();
    void AddEntry(uint8_t id, int32_t startPageNo) { Entries.push_back({id, startPageNo}); }
    // -1 when there is none.
    int32_t FindEntry(uint8_t id) const;
};

} // namespace zdb
