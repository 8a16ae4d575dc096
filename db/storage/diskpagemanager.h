#pragma once
// The database file: one file of fixed-size pages behind a header.
//
// Layout (S = the database start offset, 0 unless the file carries other data in front):
//   S        76 bytes   header (signature "VID0ERUDEDUVUDUR", version, page size, pages per
//                       extent, page count, last used page, change counter, state, encrypted)
//   S + 76   280 bytes  encryption block (cipher id, enciphered check bytes, their CRC-32)
//   S + 356  20 bytes   lock area (never written after creation; its bytes are lock targets)
//   S + 376  4 bytes    next object identifier
//   S + 380  pages      page n at S + 380 + n * page size
// All integers little-endian.
//
// Lock bytes shared with every other process using the file:
//   S + 359  the database tables (create, delete, rename of tables)
//   S + 360  the database: header reads at open, commits, page allocation and release
//   S + 376  the next object identifier
//
// Commit protocol, under the database lock: the rollback journal (journal.h) takes the stored
// image of every page the commit overwrites or frees, the header and the file's length; then
// the header's state becomes 1, the pages, freed-page marks and map pages are written, and the
// header with state 2 and the change counter advanced ends the commit. The journal is left as
// it is: with the counter moved on it matches the header no more.
// A journal that still matches the header belongs to a commit that never finished: whoever
// next holds the database lock (an open, a commit, another process's read) puts it back, and
// the file is as before that commit. A connection that may not write the file reads it as put
// back instead: the journal's header and images in place of the file's, for as long as the
// file's header and the journal stay as it found them (a writer that puts the journal back or
// commits since ends that). A marked file whose journal this process may not read is refused
// (10480): only its writer's journal can tell what the file held. A file found with state 1
// and no such journal was left by a writer without one and needs repair; once set, that marker
// is kept by every later commit until the file is repaired.
//
// TZDBDiskPageManager runs under the caller's database lock (one thread at a time). It reads
// and writes through the file object of databasefile.h; as a sole writer it keeps the images
// of the pages it wrote last in the page-image cache of storedimages.h.
#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/base/cipher.h"
#include "db/storage/databasefile.h"
#include "db/storage/journal.h"
#include "db/storage/pages.h"
#include "db/storage/storedimages.h"

namespace zdb {

class TZDBDatabaseFreeSpaceManager;

constexpr char DatabaseSignature[] = "VID0ERUDEDUVUDUR";
// A write refused because the database is open read-only:
// "Database is opened in read-only mode".
constexpr int errDatabaseReadOnly = 30450;

// --- on-disk structures ----------------------------------------------------------------

struct TZDBDatabaseFileHeader {
    static constexpr int Size = 76;
    static constexpr double CurrentVersion = 5.02;
    static constexpr uint8_t StateClean = 2, StateCommitting = 1;
    static constexpr uint8_t EncryptedFlag = 255;

    char Signature[16] = {'V', 'I', 'D', '0', 'E', 'R', 'U', 'D', 'E', 'D', 'U', 'V', 'U', 'D', 'U', 'R'};
    uint16_t HeaderSize = Size;
    double Version = CurrentVersion;
    uint16_t PageSize = 0;
    uint16_t PagesPerExtent = 0;
    int32_t PageCount = 0;
    int32_t LastUsedPage = -1;
    uint32_t ChangeCounter = 0;
    uint8_t State = StateClean;
    uint8_t Encrypted = 0;

    void Encode(uint8_t* dest) const; // 76 bytes, reserved ones zero
    static TZDBDatabaseFileHeader Decode(const uint8_t* source);
    bool HasSignature() const;
};

struct TZDBEncryptionBlock {
    static constexpr int Size = 280;
    uint16_t BlockSize = Size;
    uint8_t CipherId = 0;
    uint8_t CheckBytes[256] = {};
    uint32_t CRC = 0;

    void Encode(uint8_t* dest) const;
    static TZDBEncryptionBlock Decode(const uint8_t* source);
};

struct TZDBLockArea {
    static constexpr int Size = 20;
    static constexpr int OffDatabaseTablesLock = 3, OffDatabaseLock = 4;
    uint16_t AreaSize = Size;
};

// --- the disk page manager ---------------------------------------------------------------

class TZDBDiskPageManager : public TZDBPageManager, private TZDBPageStore {
public:
    static constexpr int32_t MinPageSize = 512, MaxPageSize = 65535;

    TZDBDiskPageManager();
    ~TZDBDiskPageManager() override;

    // Pages the shared cache of a database file keeps (set when a file is created or
    // opened): the number configured for the process, or by default a fixed budget of
    // DefaultDiskCacheBytes, at most an eighth of the available memory and at least the base
    // limit. The budget holds the cache's pages and the images a sole writer keeps for its
    // journal (an eighth of the cache's pages, see storedimages.h): the cache takes eight ninths of
    // it. Pages beyond it are read again when needed, whole pages at their place, which the
    // system's file cache serves without a disk access while the file fits there.
    static constexpr int64_t DefaultDiskCacheBytes = int64_t(32) << 20;
    static int32_t DiskCacheLimitFor(int64_t availableBytes, int32_t pageSize);
    // The available memory the cache is sized by, in bytes.
    static int64_t AvailableForCache();
    // 0 (the default) for the budget.
    static void SetDiskCachePages(int32_t pages);

    // Lock retries: LockTries attempts, LockDelayMs apart, waiting through Sleep.
    int32_t LockTries = 4500;
    uint32_t LockDelayMs = 20;
    std::function<void(uint32_t)> Sleep;
    // Random source of the read-only object identifiers (0 .. n-1).
    std::function<uint32_t(uint32_t)> Random;
    // Called before each write of (part of) a page image to the file, with the file offset and
    // the bytes (tests stop a writer between two writes, or inside one).
    std::function<void(int64_t offset, const uint8_t* data, int32_t size)> BeforePageWrite;
    // Called before every write of this manager, to the database file or to its journal, with
    // the offset and the bytes (tests stop a writer before any one of them, or inside one).
    std::function<void(bool journal, int64_t offset, const uint8_t* data, int64_t size)> BeforeWrite;
    // Called at open between the first read of the header and the look for an unfinished
    // commit, which take the database lock apart (tests let another process commit there).
    std::function<void()> BetweenOpenLocks;

    // --- create, open, close ---
    // A new file with its header, encryption block, lock area and next object identifier 0;
    // the file stays open for reading and writing, unshared. An open manager raises 10461;
    // a page size outside 512..65535, no pages per extent or a cipher id above 7 raise 20237.
    void CreateDatabaseFile(const std::string& fileName, const TZDBPassword& password, int32_t pagesPerExtent,
                            int32_t pageSize);
    // Opens an existing database file. MultiUser and ReadOnly come in as wished and go out as
    // granted: a file that cannot be written is opened read-only (single-user when it may
    // not be written at all), an exclusive open is single-user. NeedRepair is set for a file
    // left in the middle of a commit or of a version before 2.99. A file without the
    // signature raises 10470, a header, encryption block, lock area or size that do not fit
    // 20237, a wrong password 30445 (before any page is read).
    void OpenDatabaseFile(const std::string& fileName, const TZDBPassword& password, bool& multiUser,
                          bool exclusive, bool& needRepair, bool& readOnly);
    // Closes the file (flushing it when anything was written) and deletes the journal this
    // manager wrote; nothing happens when closed.
    void CloseDatabaseFile();
    bool IsOpen() const { return file_.Opened(); }

    // --- header and fixed areas ---
    // 76 bytes at S; a header that no longer fits the open file raises 20237.
    void ReadHeader();
    void WriteHeader();
    const TZDBDatabaseFileHeader& GetHeader() const { return header_; }
    TZDBDatabaseFileHeader& Header() { return header_; }
    // Whether the page count or last used page of the header in memory are not yet the file's:
    // a sole writer's allocations wait for the next commit (or release) to write them.
    bool HeaderCountersPending() const {
        return header_.PageCount != fileHeader_.PageCount || header_.LastUsedPage != fileHeader_.LastUsedPage;
    }
    const TZDBPassword& GetPassword() const { return password_; }
    const TZDBEncryptionBlock& GetEncryptionBlock() const { return encryptionBlock_; }
    void ReadEncryptionBlock();
    void WriteEncryptionBlock();
    void ReadLockArea();
    void WriteLockArea();
    bool IsEncrypted() const { return header_.Encrypted != 0; }

    int64_t DatabaseOffset() const { return databaseOffset_; }
    int64_t DataOffset() const { return dataOffset_; }
    int64_t GetPageOffset(int32_t pageNo) const;
    TZDBDatabaseFile& DatabaseFile() { return file_; }
    TZDBDatabaseFreeSpaceManager& FreeSpaceManager();

    // --- read-only ---
    bool ReadOnly() const { return readOnly_; }
    // Refuses every later write of this manager (file, header, pages, allocations).
    void SetReadOnly(bool readOnly) { readOnly_ = readOnly; }

    // --- sole writer ---
    // Set once this process holds the file single-user with every session slot (nobody else
    // can change it): the header is read once more and from then on the header and the
    // free-space maps held in memory are the file's own, so size checks, commits and page
    // allocations do not read them again. Releases write them through; allocations leave them
    // to the next commit, which journals and writes them with its pages. Ending it writes what
    // allocations left.
    void SetSoleWriter(bool sole);
    bool SoleWriter() const { return soleWriter_ && !readOnly_ && !MultiUser && IsOpen(); }
    bool Exclusive() const { return exclusive_; }
    // Raises errDatabaseReadOnly when the database is open read-only.
    void CheckWritable() const;

    // --- parts of pages, straight to the file ---
    void ReadPagePart(void* buffer, int32_t pageNo, int32_t count, int32_t offset);
    void WritePagePart(const void* buffer, int32_t pageNo, int32_t count, int32_t offset);
    uint32_t ReadStoredPageVersionChecked(int32_t pageNo); // 20197
    void WriteStoredPageVersion(int32_t pageNo, uint32_t version);

    // --- locks ---
    // The database lock is counted: only the first lock takes the byte, only the last
    // unlock gives it back. A lock that cannot be had after LockTries raises ErrorCode
    // "Database is locked".
    void LockDatabase(int errorCode);
    void UnlockDatabase();
    int32_t DatabaseLockCount() const { return databaseLockCount_; }
    bool LockDatabaseTables();
    bool UnlockDatabaseTables();
    bool LockNextObjectID();
    bool UnlockNextObjectID();
    bool LockPageByte(int32_t pageNo, int32_t offset);
    bool UnlockPageByte(int32_t pageNo, int32_t offset);
    bool IsPageByteLocked(int32_t pageNo, int32_t offset);
    bool IsPageRegionLocked(int32_t pageNo, int32_t offset, int32_t count);

    // --- size ---
    // The file grows to hold Count more pages; the page count of the in-memory header
    // follows (written by the caller).
    void GrowFile(int32_t count);
    // Count pages fewer: the header is written first, then the file is cut.
    void ShrinkFile(int32_t count);
    // Cuts the free pages after the last used page.
    void TruncateFile();
    // A sole writer's growth given back before any commit counted it: the file is cut to Count
    // pages, never below the page count the file's header holds (which is not written).
    void DropUncountedPages(int32_t count);
    int32_t StoredPageCount() const { return fileHeader_.PageCount; }

    // --- object identifiers ---
    uint32_t GetNextObjectID();
    void InitNextObjectID();

    // --- map pages (free-space manager): plain images straight to the file ---
    bool ReadMapPage(int32_t pageNo, uint8_t* image);
    void WriteMapPage(int32_t pageNo, uint8_t* image); // advances the image's version
    bool IsMapPage(int32_t pageNo);
    // A map page raises 30434, a page number outside the file 30430.
    void CheckPageNo(int32_t pageNo);

    // --- page manager operations ---
    int32_t GetTotalPageCount() override;
    // The header's page count as last read or written here.
    int32_t KnownPageCount() override { return header_.PageCount; }
    void AddSessionPageNo(int32_t sessionID, int32_t pageNo) override;
    TZDBPage* GetPage(int32_t sessionID, int32_t pageNo, bool checkCache, TZDBPageType pageType) override;
    // Writes the session's pages inside the header's state protocol; nothing at all is
    // written when the session has nothing to commit.
    void Commit(int32_t sessionID) override;
    // Same; with Flush the journal, the pages and the header reach the disk in protocol order,
    // so that a power loss after the commit loses nothing of it. Its steps, in order: plan,
    // journal, mark the header (state 1), write the pages, write the header that ends it, finish
    // (a failed write puts the file back instead).
    void Commit(int32_t sessionID, bool flush);
    bool ReadStoredPageVersion(int32_t pageNo, uint32_t& version) override;

    // --- the journal ---
    std::string JournalPath() const { return TZDBJournal::PathFor(file_.FileName); }
    // How many unfinished commits this manager put back from their journal.
    int32_t JournalsRestored() const { return journalsRestored_; }
    // How many times, since the file was made or opened here, a write to it, its growth or a
    // commit failed (a full disk, a file size limit): a copy written into it that met one is
    // not whole, whatever else it logged.
    int32_t WriteFailures() const { return writeFailures_; }
    // Whether this manager, which may not write the file, reads it through the journal of an
    // unfinished commit (see the head of this file).
    bool ReadsThroughJournal() const { return view_ != nullptr; }
    // For a connection that does not write alone (multi-user, or read-only beside a writer),
    // at each read lock: a commit another process left unfinished is put back (or, while its
    // writer lives, waited for when Wait is set), and when another process committed since the
    // last call the shared cache is dropped. The result counts the times the file was found
    // changed: a table whose figure differs reloads its header. With Counter, the change
    // counter of the clean header this call read, or none when it read nothing (inside a
    // commit or the database lock) or the header stayed marked.
    uint64_t SyncWithFile(bool wait, std::optional<uint32_t>* counter = nullptr);
    // The commits this manager finished, and the change counter the last of them wrote.
    uint64_t CommitCount() const { return commitCount_; }
    uint32_t LastCommitCounter() const { return lastCommitCounter_; }

private:
    // TZDBPageStore
    int32_t AllocatePageNo() override;
    void FreePageNo(int32_t pageNo) override;
    bool ReadPageImage(int32_t pageNo, uint8_t* image, int32_t size) override;
    int32_t ReadPageRun(int32_t firstPageNo, uint8_t* const* images, int32_t count, int32_t size) override;
    // A page image just read made plain: deciphered and its CRC checked (30446) on an encrypted
    // database, except the pages that are never enciphered.
    void decodePageImage(int32_t pageNo, uint8_t* image);
    void WritePageImage(int32_t pageNo, uint8_t* image, int32_t size, bool encrypt) override;
    // A sole writer keeps the bytes of a clean page about to change as its stored image (see
    // keepStoredImage).
    void PageChanging(const TZDBPage& page) override;

    // Every write of the manager to the database file.
    void writeFile(const void* buffer, int errorCode, int64_t position, int64_t count);
    // Puts back the journal of a commit that never finished, when it matches the header just
    // read (Raw); AnyState looks past the state byte (at open, after a power loss). Whether it did.
    bool restoreJournal(const uint8_t* raw, bool anyState);
    // The header's bytes at S, as the file holds them or through the journal read in its place.
    void readRawHeader(uint8_t* raw);
    // Reads of the file's pages, through the journal read in place of the file.
    bool readPages(void* buffer, int64_t position, int64_t count);
    void readPagesChecked(void* buffer, int errorCode, int64_t position, int64_t count);
    // Puts the stored images of the journal's pages into it: from the images kept in memory
    // where there is one, else read from the file.
    void readOriginals();
    // --- the steps of a commit, in order ---
    struct CommitRun;
    // Plan: the session's pages and frees, the headers before it, the map pages waiting.
    void planCommit(int32_t sessionID, CommitRun& run);
    // Journal: the stored images of every page the commit overwrites, the header and length.
    void journalCommit(CommitRun& run);
    std::vector<int32_t> journaledPages(const CommitRun& run);
    // Mark the header: state 1 on the file.
    void markCommitting(const CommitRun& run);
    // Write: the pages, the freed-page marks and the map pages.
    void writeCommitPages(CommitRun& run);
    // The header with the counters and state 2 (a marked file stays marked), then the cut end.
    void writeCommitHeader(CommitRun& run);
    // Finish: the pages join the shared cache, the counters move on.
    void finishCommit(CommitRun& run);
    // A write that failed: the file put back from the journal when it can, or the commit ended
    // when its header was written.
    void failedCommit(CommitRun& run);
    // A sole writer's failed commit whose put-back failed as well (the file could not be written
    // either) left part of it in the file: the file is read through the journal until it is put
    // back, which is done before this manager changes the file again (and while that fails, so
    // does the change).
    void readThroughPutBack();
    void settlePutBack();
    // Reads the file through Journal from now on, as putting it back leaves it; Raw is the
    // header the file holds.
    void readThroughJournal(TZDBJournal::Contents&& journal, const uint8_t* raw);
    // The map pages and header counters of allocations not written wait for the next commit.
    void keepPending(CommitRun& run);
    // --- stored images (sole writer) ---
    // The exact bytes the file holds for a page this manager wrote last, kept so that the next
    // commit's journal need not read back what it overwrites. Only a sole writer keeps them
    // (nobody else changes the file); every other write to a page's bytes forgets its image,
    // and a cut file forgets those of the pages gone.
    // Rewritten: the page held something this commit overwrote (its journal took it), or it
    // is a map page; such pages are likely written again and their images are kept longer.
    // A clean page of the cache holds the file's bytes too, on a file that is not enciphered, as
    // long as this manager writes alone (a single-user open that may write lets no other process
    // write the file): the page about to change is kept then, as a page written over.
    void keepStoredImage(int32_t pageNo, const uint8_t* image, bool rewritten);
    const uint8_t* storedImage(int32_t pageNo) const;
    void forgetStoredImages(int64_t position, int64_t count);
    void forgetStoredImagesFrom(int32_t pageNo);
    void forgetAllStoredImages();
    // The 4 KiB pieces of the file (bit i = the i-th piece the image touches) that a page write
    // sends: with Original (the stored image, when the commit's journal holds it) those that
    // differ from it, else every piece.
    uint32_t piecesToWrite(const uint8_t* image, const uint8_t* original, int64_t offset, int32_t size) const;
    void setPageSize(int32_t pageSize);
    void resetOffsets();
    void validateHeader(const TZDBDatabaseFileHeader& h, bool atOpen) const;
    int64_t findDatabaseSignature();
    bool lockByteWithRetries(int64_t position);
    // The database lock at one try; false when another holder has it.
    bool tryLockDatabase();
    void closeQuietly();
    TCipher* pageCipher(uint8_t cipherId);
    void codePage(uint8_t* data, int32_t size, uint8_t cipherId, bool encrypt);

    TZDBDatabaseFile file_;
    TZDBDatabaseFileHeader header_;
    TZDBDatabaseFileHeader fileHeader_; // the header as the file holds it (last read or written)
    TZDBEncryptionBlock encryptionBlock_;
    TZDBLockArea lockArea_;
    TZDBPassword password_;
    std::unique_ptr<TZDBDatabaseFreeSpaceManager> freeSpaceManager_;
    int32_t databaseLockCount_ = 0;
    int64_t databaseLockByte_ = -1; // the byte the outermost database lock took
    bool exclusive_ = false;
    bool readOnly_ = false;
    bool soleWriter_ = false;
    bool written_ = false;
    int32_t writeFailures_ = 0;
    uint32_t lastUnstoredID_ = 0; // read-only: the last object identifier handed out
    int64_t databaseOffset_ = 0, encryptionBlockOffset_ = 76, lockAreaOffset_ = 356,
            nextObjectIDOffset_ = 376, dataOffset_ = 380;
    // A keyed cipher per database: every page starts from the same vector, so one prepared
    // cipher restarted after each page codes exactly as a fresh one would.
    std::unique_ptr<TCipher> cipher_;
    int cipherId_ = -1;
    std::vector<uint8_t> scratch_;
    void writeImage(const uint8_t* image, const uint8_t* original, int64_t offset, int32_t size);

    // The file's length, asked of the file. A file shorter than the pages its header counts was
    // cut by another program: that raises the read error of a page past its end (10474) rather
    // than letting writes past the cut leave a hole where committed pages were.
    int64_t checkedLength();

    // Sole writer: the images the file holds for the pages this manager wrote last.
    TZDBStoredImages storedImages_{&Guard};

    TZDBJournal journal_;
    bool committing_ = false;     // between the journal's write and the commit's last write
    bool putBackOwed_ = false;    // see settlePutBack
    bool journalWritten_ = false; // this manager made the journal file
    int32_t journalsRestored_ = 0;
    // The journal of an unfinished commit read in place of the file by a manager that may not
    // write it, and the file's header it was found with.
    std::unique_ptr<TZDBJournal::Contents> view_;
    std::array<uint8_t, TZDBDatabaseFileHeader::Size> viewFound_{};
    // The header of a file left with state 1 whose journal did not match: not looked at again.
    std::array<uint8_t, TZDBDatabaseFileHeader::Size> unmatched_{};
    bool unmatchedValid_ = false;
    uint32_t seenCounter_ = 0; // SyncWithFile: the change counter last seen
    uint64_t commitCount_ = 0;
    uint32_t lastCommitCounter_ = 0;
    uint64_t fileChanges_ = 0;
};

// Holds the database lock of a manager for a scope.
class TZDBDatabaseLockGuard {
public:
    TZDBDatabaseLockGuard(TZDBDiskPageManager& manager, int errorCode) : manager_(manager) {
        manager_.LockDatabase(errorCode);
    }
    ~TZDBDatabaseLockGuard() {
        try {
            manager_.UnlockDatabase();
        } catch (...) {
        }
    }
    TZDBDatabaseLockGuard(const TZDBDatabaseLockGuard&) = delete;
    TZDBDatabaseLockGuard& operator=(const TZDBDatabaseLockGuard&) = delete;

private:
    TZDBDiskPageManager& manager_;
};

} // namespace zdb
