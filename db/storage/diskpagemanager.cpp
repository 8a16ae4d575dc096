// The disk page manager and the on-disk structures of the database file.
#include "db/storage/diskpagemanager.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cerrno>
#include <cstring>
#include <fcntl.h>

#include "db/base/crc32.h"
#include "db/base/errors.h"
#include "db/base/lebytes.h"
#include "db/base/memory.h"
#include "db/base/random.h"
#include "db/storage/freespace.h"
#include "platform/kernel/files.h"
#include "platform/kernel/scopeexit.h"
#include "platform/kernel/strings.h"
#include "platform/kernel/threads.h"

namespace zdb {

namespace {

const char* NotOpened = "Error - database file is not opened.";

EZDBException invalidFormat() {
    return EZDBException(20237, "Invalid database format");
}

} // namespace

// --- on-disk structures ----------------------------------------------------------------

void TZDBDatabaseFileHeader::Encode(uint8_t* d) const {
    std::memset(d, 0, Size);
    std::memcpy(d, Signature, 16);
    PutLE16(d + 16, HeaderSize);
    uint64_t bits;
    std::memcpy(&bits, &Version, 8);
    PutLE64(d + 18, bits);
    PutLE16(d + 26, PageSize);
    PutLE16(d + 28, PagesPerExtent);
    PutLE32(d + 30, uint32_t(PageCount));
    PutLE32(d + 34, uint32_t(LastUsedPage));
    PutLE32(d + 38, ChangeCounter);
    d[42] = State;
    d[43] = Encrypted;
}

TZDBDatabaseFileHeader TZDBDatabaseFileHeader::Decode(const uint8_t* s) {
    TZDBDatabaseFileHeader h;
    std::memcpy(h.Signature, s, 16);
    h.HeaderSize = GetLE16(s + 16);
    uint64_t bits = GetLE64(s + 18);
    std::memcpy(&h.Version, &bits, 8);
    h.PageSize = GetLE16(s + 26);
    h.PagesPerExtent = GetLE16(s + 28);
    h.PageCount = int32_t(GetLE32(s + 30));
    h.LastUsedPage = int32_t(GetLE32(s + 34));
    h.ChangeCounter = GetLE32(s + 38);
    h.State = s[42];
    h.Encrypted = s[43];
    return h;
}

bool TZDBDatabaseFileHeader::HasSignature() const {
    return std::memcmp(Signature, DatabaseSignature, 16) == 0;
}

void TZDBEncryptionBlock::Encode(uint8_t* d) const {
    std::memset(d, 0, Size);
    PutLE16(d, BlockSize);
    d[2] = CipherId;
    std::memcpy(d + 4, CheckBytes, 256);
    PutLE32(d + 260, CRC);
}

TZDBEncryptionBlock TZDBEncryptionBlock::Decode(const uint8_t* s) {
    TZDBEncryptionBlock b;
    b.BlockSize = GetLE16(s);
    b.CipherId = s[2];
    std::memcpy(b.CheckBytes, s + 4, 256);
    b.CRC = GetLE32(s + 260);
    return b;
}

// --- disk page manager: set-up -----------------------------------------------------------

namespace {
std::atomic<int32_t> configuredCachePages{0};
} // namespace

int32_t TZDBDiskPageManager::DiskCacheLimitFor(int64_t availableBytes, int32_t pageSize) {
    const int32_t configured = configuredCachePages.load();
    if (configured > 0) return configured;
    const int64_t page = std::max(pageSize, 1);
    const int64_t budget = std::min(DefaultDiskCacheBytes, availableBytes / 8) / page;
    return int32_t(std::max<int64_t>(budget - budget / 9, CacheLimitFor(availableBytes)));
}

void TZDBDiskPageManager::SetDiskCachePages(int32_t pages) {
    configuredCachePages.store(std::max(pages, 0));
}

TZDBDiskPageManager::TZDBDiskPageManager()
    : TZDBPageManager(4096, TZDBPageHeader::Size, nullptr), Sleep(plat::Sleep), Random(RandomBelow) {
    Store = this;
    UsePooledBuffers();
    setPageSize(4096);
    journal_.BeforeWrite = [this](int64_t offset, const uint8_t* data, int64_t size) {
        if (BeforeWrite) BeforeWrite(true, offset, data, size);
    };
}

void TZDBDiskPageManager::writeFile(const void* buffer, int errorCode, int64_t position, int64_t count) {
    settlePutBack();
    // Whatever the write leaves in the file, a kept image of the pages it touches is stale.
    if (!storedImages_.Empty()) forgetStoredImages(position, count);
    try {
        if (BeforeWrite) BeforeWrite(false, position, static_cast<const uint8_t*>(buffer), count);
        file_.WriteBuffer(buffer, errorCode, position, count);
    } catch (...) {
        ++writeFailures_;
        throw;
    }
    written_ = true;
}

int64_t TZDBDiskPageManager::checkedLength() {
    const int64_t length = file_.GetSize();
    file_.CheckHolds(length, dataOffset_ + int64_t(fileHeader_.PageCount) * PageSize, 10474);
    return length;
}

// --- stored images -------------------------------------------------------------------------

void TZDBDiskPageManager::keepStoredImage(int32_t pageNo, const uint8_t* image, bool rewritten) {
    if (SoleWriter()) storedImages_.Keep(pageNo, image, size_t(PageSize), rewritten, CacheLimit);
}

void TZDBDiskPageManager::PageChanging(const TZDBPage& page) {
    // Record and index pages only: the kinds written straight to the file (a session list, the
    // table locks) may hold other bytes in the cache than in the file. (Map pages never come
    // through the cache.)
    const TZDBPageType type = page.GetPageType();
    if (!SoleWriter() || IsEncrypted() || (type != ptTableRecord && type != ptTableIndex) ||
        storedImage(page.PageNo))
        return;
    keepStoredImage(page.PageNo, page.Buffer, true);
}

const uint8_t* TZDBDiskPageManager::storedImage(int32_t pageNo) const {
    return storedImages_.Find(pageNo);
}

void TZDBDiskPageManager::forgetStoredImages(int64_t position, int64_t count) {
    const int64_t end = position + count;
    if (count <= 0 || end <= dataOffset_) return;
    const int64_t first = (std::max(position, dataOffset_) - dataOffset_) / PageSize;
    const int64_t last = (end - 1 - dataOffset_) / PageSize;
    storedImages_.ForgetPages(first, last);
}

void TZDBDiskPageManager::forgetStoredImagesFrom(int32_t pageNo) {
    storedImages_.ForgetFrom(pageNo);
}

void TZDBDiskPageManager::forgetAllStoredImages() {
    storedImages_.Clear();
}

TZDBDiskPageManager::~TZDBDiskPageManager() {
    try {
        CloseDatabaseFile();
    } catch (...) {
    }
    closeQuietly();
}

void TZDBDiskPageManager::setPageSize(int32_t pageSize) {
    PageSize = pageSize;
    PageHeaderSize = TZDBPageHeader::Size;
    PageDataSize = pageSize - TZDBPageHeader::Size;
    scratch_.assign(size_t(pageSize), 0);
    CacheLimit = DiskCacheLimitFor(AvailableForCache(), pageSize);
}

int64_t TZDBDiskPageManager::AvailableForCache() {
    // The free memory figure saturates at 2 GiB: beyond it the unsaturated one counts (a
    // limit set for the memory manager is below the saturation).
    const int32_t free = MemoryManager.GetFreeMemory();
    if (free < INT32_MAX) return free;
    return int64_t(std::min<uint64_t>(MemoryManager.AvailablePhysical.load(), uint64_t(INT64_MAX)));
}

void TZDBDiskPageManager::resetOffsets() {
    databaseOffset_ = 0;
    encryptionBlockOffset_ = TZDBDatabaseFileHeader::Size;
    lockAreaOffset_ = encryptionBlockOffset_ + TZDBEncryptionBlock::Size;
    nextObjectIDOffset_ = lockAreaOffset_ + TZDBLockArea::Size;
    dataOffset_ = nextObjectIDOffset_ + 4;
}

TZDBDatabaseFreeSpaceManager& TZDBDiskPageManager::FreeSpaceManager() {
    if (!freeSpaceManager_) throw EZDBException(30399, NotOpened);
    return *freeSpaceManager_;
}

void TZDBDiskPageManager::SetSoleWriter(bool sole) {
    // What allocations left for the next commit reaches the file while it is still this
    // writer's alone.
    if (SoleWriter() && freeSpaceManager_) freeSpaceManager_->WritePending();
    soleWriter_ = false;
    forgetAllStoredImages();
    if (!sole || !IsOpen() || readOnly_ || MultiUser) return;
    {
        TZDBDatabaseLockGuard lock(*this, 20236);
        ReadHeader();
    }
    FreeSpaceManager().Reload();
    soleWriter_ = true;
}

void TZDBDiskPageManager::CheckWritable() const {
    if (readOnly_) throw EZDBException(errDatabaseReadOnly, "Database is opened in read-only mode");
}

void TZDBDiskPageManager::closeQuietly() {
    freeSpaceManager_.reset();
    journal_.Close();
    journalWritten_ = false;
    committing_ = false;
    putBackOwed_ = false;
    unmatchedValid_ = false;
    view_.reset();
    if (file_.Opened()) {
        try {
            if (written_) file_.FlushFileBuffers();
        } catch (...) {
        }
        try {
            file_.CloseFile();
        } catch (...) {
        }
    }
    databaseLockCount_ = 0;
    databaseLockByte_ = -1;
    soleWriter_ = false;
    forgetAllStoredImages();
    written_ = false;
    writeFailures_ = 0;
    cipher_.reset();
    cipherId_ = -1;
}

void TZDBDiskPageManager::CreateDatabaseFile(const std::string& fileName, const TZDBPassword& password,
                                             int32_t pagesPerExtent, int32_t pageSize) {
    if (IsOpen()) throw EZDBException::CreateFmt(10461, "Error - database file %s is in use.", {fileName});
    const bool encrypted = !password.Password.empty();
    if (pageSize < MinPageSize || pageSize > MaxPageSize || pagesPerExtent < 1 || pagesPerExtent > 65535 ||
        (encrypted && !GetCipherAlgorithm(password.CipherId)))
        throw invalidFormat();
    setPageSize(pageSize);
    password_ = password;
    resetOffsets();
    readOnly_ = false;
    exclusive_ = true;
    MultiUser = false;
    file_.CreateFile(fileName);
    try {
        header_ = TZDBDatabaseFileHeader{};
        header_.PageSize = uint16_t(pageSize);
        header_.PagesPerExtent = uint16_t(pagesPerExtent);
        header_.Encrypted = encrypted ? TZDBDatabaseFileHeader::EncryptedFlag : 0;
        encryptionBlock_ = TZDBEncryptionBlock{};
        lockArea_ = TZDBLockArea{};
        if (encrypted) {
            TPasswordCheck check;
            if (!MakePasswordCheck(password.CipherId, password.Password, check)) throw invalidFormat();
            encryptionBlock_.CipherId = password.CipherId;
            std::memcpy(encryptionBlock_.CheckBytes, check.Bytes, 256);
            encryptionBlock_.CRC = check.CRC;
        }
        WriteHeader();
        WriteEncryptionBlock();
        WriteLockArea();
        InitNextObjectID();
        freeSpaceManager_ = std::make_unique<TZDBDatabaseFreeSpaceManager>(*this);
    } catch (...) {
        // Half a database is of no use to anybody: the file made here goes again.
        closeQuietly();
        plat::DeleteFile(fileName);
        throw;
    }
}

int64_t TZDBDiskPageManager::findDatabaseSignature() {
    const int64_t size = file_.GetSize();
    auto headerAt = [&](int64_t pos) {
        uint8_t h[TZDBDatabaseFileHeader::Size];
        return file_.ReadBuffer(h, pos, sizeof h) && std::memcmp(h, DatabaseSignature, 16) == 0 &&
               GetLE16(h + 16) == TZDBDatabaseFileHeader::Size;
    };
    if (headerAt(0)) return 0;
    constexpr int64_t Window = 10000, Step = Window - 16;
    std::vector<uint8_t> buf(size_t(Window), 0);
    const uint8_t* sig = reinterpret_cast<const uint8_t*>(DatabaseSignature);
    for (int64_t start = 0; start < size; start += Step) {
        const int64_t n = std::min(Window, size - start);
        if (!file_.ReadBuffer(buf.data(), start, n)) break;
        auto end = buf.begin() + std::ptrdiff_t(n);
        for (auto it = buf.begin(); (it = std::search(it, end, sig, sig + 16)) != end; ++it) {
            const int64_t pos = start + (it - buf.begin());
            if (headerAt(pos)) return pos;
        }
        if (start + n >= size) break;
    }
    return -1;
}

void TZDBDiskPageManager::validateHeader(const TZDBDatabaseFileHeader& h, bool atOpen) const {
    bool ok = h.HeaderSize == TZDBDatabaseFileHeader::Size && std::isfinite(h.Version) &&
              h.PageSize >= MinPageSize && h.PagesPerExtent >= 1 && h.PageCount >= 0 &&
              h.LastUsedPage >= -1 && h.LastUsedPage < h.PageCount &&
              (h.State == TZDBDatabaseFileHeader::StateClean ||
               h.State == TZDBDatabaseFileHeader::StateCommitting) &&
              (h.Encrypted == 0 || h.Encrypted == TZDBDatabaseFileHeader::EncryptedFlag);
    if (ok && !atOpen)
        ok = h.HasSignature() && h.PageSize == PageSize && h.PagesPerExtent == header_.PagesPerExtent &&
             h.Encrypted == header_.Encrypted;
    if (!ok) throw invalidFormat();
}

void TZDBDiskPageManager::OpenDatabaseFile(const std::string& fileName, const TZDBPassword& password,
                                           bool& multiUser, bool exclusive, bool& needRepair,
                                           bool& readOnly) {
    if (IsOpen()) throw EZDBException::CreateFmt(10462, "Error - database file %s is in use.", {fileName});
    password_ = password;
    needRepair = false;

    // Can the file be written? Somebody using it in a way that excludes us makes it
    // read-only; a file nobody may write is read-only and single-user as well.
    if (!readOnly && plat::FileExists(fileName)) {
        int error = 0;
        auto probe = plat::File::TryOpen(fileName, plat::AccessReadWrite,
                                         multiUser ? plat::ShareReadWrite : plat::ShareWrite,
                                         plat::FileCreate::OpenExisting, error);
        if (!probe) {
            readOnly = true;
            if (error == plat::ErrorAccessDenied) multiUser = false;
        } else {
            try {
                uint8_t b = 0;
                if (probe->ReadAt(0, &b, 1) == 1) probe->WriteAt(0, &b, 1);
            } catch (const plat::EFileError&) {
                readOnly = true;
            }
        }
    }

    MultiUser = multiUser;
    exclusive_ = exclusive;
    uint8_t access = 1, share = 1;
    if (readOnly) {
        access = 0;
    } else if (exclusive) {
        share = 0;
        MultiUser = false;
    }
    multiUser = MultiUser;
    readOnly_ = readOnly;
    resetOffsets();
    file_.OpenFile(fileName, access, share);
    try {
        // The signature and header size never change once written, so they can be looked
        // for before the database lock (which lies behind them) is known.
        int64_t start = findDatabaseSignature();
        databaseOffset_ = start < 0 ? 0 : start;
        {
            TZDBDatabaseLockGuard lock(*this, 20230);
            uint8_t raw[TZDBDatabaseFileHeader::Size];
            file_.ReadBufferChecked(raw, 10464, databaseOffset_, sizeof raw);
            header_ = fileHeader_ = TZDBDatabaseFileHeader::Decode(raw);
        }
        if (!header_.HasSignature())
            throw EZDBException::CreateFmt(
                10470, "Invalid file format. Found signature: '%s', expected: '%s'",
                {std::string(header_.Signature, 16), std::string(DatabaseSignature)});
        validateHeader(header_, true);
        needRepair = header_.State != TZDBDatabaseFileHeader::StateClean || header_.Version < 2.99;

        setPageSize(header_.PageSize);
        encryptionBlockOffset_ = databaseOffset_ + header_.HeaderSize;
        lockAreaOffset_ = encryptionBlockOffset_ + TZDBEncryptionBlock::Size;
        ReadEncryptionBlock();
        if (encryptionBlock_.BlockSize != TZDBEncryptionBlock::Size) throw invalidFormat();
        if (IsEncrypted()) {
            if (!GetCipherAlgorithm(encryptionBlock_.CipherId)) throw invalidFormat();
            password_.CipherId = encryptionBlock_.CipherId;
            TPasswordCheck check;
            std::memcpy(check.Bytes, encryptionBlock_.CheckBytes, 256);
            check.CRC = encryptionBlock_.CRC;
            if (!VerifyPassword(password_.CipherId, password_.Password, check))
                throw EZDBException(30445, "Cannot open database because incorrect password");
        }
        ReadLockArea();
        if (lockArea_.AreaSize != TZDBLockArea::Size) throw invalidFormat();
        nextObjectIDOffset_ = lockAreaOffset_ + lockArea_.AreaSize;
        dataOffset_ = nextObjectIDOffset_ + 4;
        freeSpaceManager_ = std::make_unique<TZDBDatabaseFreeSpaceManager>(*this);
        journal_.SetPath(JournalPath());
        {
            // A commit that never finished is undone before anything is read: also one whose
            // state byte never reached the disk.
            if (BetweenOpenLocks) BetweenOpenLocks();
            TZDBDatabaseLockGuard lock(*this, 20230);
            uint8_t raw[TZDBDatabaseFileHeader::Size];
            readRawHeader(raw);
            // Other processes may have committed since the header was first read: what counts
            // is the header of now, and the file's length beside it under this same lock (a
            // commit that gives pages back at the end cuts the file once its header no longer
            // counts them).
            if (!restoreJournal(raw, true)) {
                const TZDBDatabaseFileHeader h = TZDBDatabaseFileHeader::Decode(raw);
                validateHeader(h, false);
                header_ = fileHeader_ = h;
            }
            if (file_.GetSize() < dataOffset_ + int64_t(header_.PageCount) * PageSize) throw invalidFormat();
        }
        needRepair = header_.State != TZDBDatabaseFileHeader::StateClean || header_.Version < 2.99;
        seenCounter_ = header_.ChangeCounter;
    } catch (...) {
        closeQuietly();
        throw;
    }
}

void TZDBDiskPageManager::CloseDatabaseFile() {
    ZDB_CHECK_HELD(Guard);
    if (!IsOpen()) return;
    journal_.Close();
    if (journalWritten_ && !readOnly_) {
        // The journal goes with its last user; one another process left unfinished is put back
        // first. Nobody else writes it while the database lock is held here.
        try {
            if (tryLockDatabase()) {
                plat::ScopeExit unlock([this] { UnlockDatabase(); });
                settlePutBack();
                ReadHeader();
                journal_.Remove();
            }
        } catch (...) {
        }
    }
    try {
        if (written_) file_.FlushFileBuffers();
        file_.CloseFile();
    } catch (...) {
        closeQuietly();
        throw;
    }
    closeQuietly();
}

// --- header and fixed areas ----------------------------------------------------------------

void TZDBDiskPageManager::readRawHeader(uint8_t* raw) {
    if (!IsOpen()) throw EZDBException(10459, NotOpened);
    file_.ReadBufferChecked(raw, 10464, databaseOffset_, TZDBDatabaseFileHeader::Size);
    if (!view_) return;
    // The file still holds the unfinished commit the journal read in its place belongs to: the
    // header it was found with, and that journal (a writer that put it back and was stopped in
    // a commit of its own since leaves the same header, but another journal).
    if (std::memcmp(raw, viewFound_.data(), viewFound_.size()) == 0 &&
        TZDBJournal::HasHead(JournalPath(), view_->Head)) {
        std::memcpy(raw, view_->DatabaseHeader, TZDBDatabaseFileHeader::Size);
        return;
    }
    // A writer put the journal back, and may have committed since: the file is read as it is.
    view_.reset();
    DropSharedCache();
}

bool TZDBDiskPageManager::readPages(void* buffer, int64_t position, int64_t count) {
    if (!file_.ReadBuffer(buffer, position, count)) return false;
    if (view_) view_->OverlayPages(static_cast<uint8_t*>(buffer), position, count, dataOffset_);
    return true;
}

void TZDBDiskPageManager::readPagesChecked(void* buffer, int errorCode, int64_t position, int64_t count) {
    file_.ReadBufferChecked(buffer, errorCode, position, count);
    if (view_) view_->OverlayPages(static_cast<uint8_t*>(buffer), position, count, dataOffset_);
}

void TZDBDiskPageManager::ReadHeader() {
    uint8_t raw[TZDBDatabaseFileHeader::Size];
    readRawHeader(raw);
    TZDBDatabaseFileHeader h = TZDBDatabaseFileHeader::Decode(raw);
    validateHeader(h, !freeSpaceManager_);
    header_ = fileHeader_ = h;
    // Under the database lock a marked file is no commit of a living writer: one whose writer
    // died is put back before anybody goes on.
    if (h.State != TZDBDatabaseFileHeader::StateClean && databaseLockCount_ > 0 && !committing_ &&
        freeSpaceManager_)
        restoreJournal(raw, false);
}

bool TZDBDiskPageManager::restoreJournal(const uint8_t* raw, bool anyState) {
    constexpr int Size = TZDBDatabaseFileHeader::Size, OffState = 42;
    // The header was just read through the journal read in place of the file.
    if (view_) return true;
    if (unmatchedValid_ && std::memcmp(unmatched_.data(), raw, Size) == 0) return false;
    TZDBJournal::Contents journal;
    const bool read = TZDBJournal::Read(JournalPath(), journal);
    // A marked file whose journal cannot be read may be a commit that never finished: only the
    // journal can tell, and the file is not read half-written meanwhile.
    int error = 0;
    if (!read && raw[OffState] != TZDBDatabaseFileHeader::StateClean &&
        TZDBJournal::Unreadable(JournalPath(), error))
        throw EZDBException::CreateFmt(
            10480,
            "Cannot read journal file: '%s' ErrorCode:%d. ErrorMessage: %s. The database was left in the "
            "middle of a commit: open it once from a process that may read the journal and write the "
            "database",
            {JournalPath(), error, std::string(std::strerror(error))});
    bool match = read && journal.PageSize == PageSize && journal.DatabaseOffset == databaseOffset_;
    for (int i = 0; match && i < Size; ++i)
        match = i == OffState ? (anyState || raw[i] != TZDBDatabaseFileHeader::StateClean)
                              : journal.DatabaseHeader[i] == raw[i];
    const TZDBDatabaseFileHeader before = TZDBDatabaseFileHeader::Decode(journal.DatabaseHeader);
    if (match) {
        try {
            validateHeader(before, true);
        } catch (const EZDBException&) {
            match = false;
        }
        match = match && before.PageSize == PageSize;
    }
    if (!match) {
        std::memcpy(unmatched_.data(), raw, Size);
        unmatchedValid_ = true;
        return false;
    }
    // A connection that only reads puts the file back through a handle of its own.
    TZDBDatabaseFile own;
    TZDBDatabaseFile* target = &file_;
    if (file_.AccessMode == 0) {
        try {
            own.OpenFile(file_.FileName, 1, 1);
        } catch (const EZDBException&) {
            // Nothing may be written here: the file is read as putting the journal back leaves
            // it, until a writer does.
            readThroughJournal(std::move(journal), raw);
            return true;
        }
        target = &own;
    }
    // What this manager knew of the file's bytes and length no longer holds.
    forgetAllStoredImages();
    for (size_t i = 0; i < journal.Pages.size(); ++i)
        target->WriteBuffer(journal.Images.data() + i * size_t(PageSize), 10479,
                            GetPageOffset(journal.Pages[i]), PageSize);
    if (target->GetSize() != journal.FileLength) target->SetSize(journal.FileLength);
    target->FlushFileBuffers();
    target->WriteBuffer(journal.DatabaseHeader, 10479, databaseOffset_, Size);
    target->FlushFileBuffers();
    TZDBJournal::ClearFile(JournalPath(), true);
    if (target == &own) own.CloseFile();
    header_ = fileHeader_ = before;
    unmatchedValid_ = false;
    ++journalsRestored_;
    // Pages read meanwhile may hold what the unfinished commit wrote.
    DropSharedCache();
    return true;
}

void TZDBDiskPageManager::WriteHeader() {
    if (!IsOpen()) throw EZDBException(10460, NotOpened);
    CheckWritable();
    uint8_t raw[TZDBDatabaseFileHeader::Size];
    header_.Encode(raw);
    writeFile(raw, 10462, databaseOffset_, sizeof raw);
    fileHeader_ = header_;
    written_ = true;
}

void TZDBDiskPageManager::ReadEncryptionBlock() {
    if (!IsOpen()) throw EZDBException(30436, NotOpened);
    uint8_t raw[TZDBEncryptionBlock::Size];
    file_.ReadBufferChecked(raw, 30439, encryptionBlockOffset_, sizeof raw);
    encryptionBlock_ = TZDBEncryptionBlock::Decode(raw);
}

void TZDBDiskPageManager::WriteEncryptionBlock() {
    if (!IsOpen()) throw EZDBException(30437, NotOpened);
    CheckWritable();
    uint8_t raw[TZDBEncryptionBlock::Size];
    encryptionBlock_.Encode(raw);
    writeFile(raw, 30438, encryptionBlockOffset_, sizeof raw);
    written_ = true;
}

void TZDBDiskPageManager::ReadLockArea() {
    if (!IsOpen()) throw EZDBException(30441, NotOpened);
    uint8_t raw[2];
    file_.ReadBufferChecked(raw, 30442, lockAreaOffset_, sizeof raw);
    lockArea_.AreaSize = GetLE16(raw);
}

void TZDBDiskPageManager::WriteLockArea() {
    if (!IsOpen()) throw EZDBException(30443, NotOpened);
    CheckWritable();
    uint8_t raw[TZDBLockArea::Size] = {};
    PutLE16(raw, lockArea_.AreaSize);
    writeFile(raw, 30444, lockAreaOffset_, sizeof raw);
    written_ = true;
}

int64_t TZDBDiskPageManager::GetPageOffset(int32_t pageNo) const {
    if (pageNo < 0) throw EZDBException::CreateFmt(10471, "Invalid PageNo = %d", {pageNo});
    return dataOffset_ + int64_t(pageNo) * PageSize;
}

// --- parts of pages ------------------------------------------------------------------------

void TZDBDiskPageManager::ReadPagePart(void* buffer, int32_t pageNo, int32_t count, int32_t offset) {
    if (offset < 0 || count < 0 || int64_t(offset) + count > PageSize)
        throw EZDBException::CreateFmt(10476, "Error - invalid page offset = %d, page size = %d",
                                       {int64_t(offset) + count, PageSize});
    readPagesChecked(buffer, 10474, GetPageOffset(pageNo) + offset, count);
}

void TZDBDiskPageManager::WritePagePart(const void* buffer, int32_t pageNo, int32_t count, int32_t offset) {
    CheckWritable();
    if (offset < 0 || count < 0 || int64_t(offset) + count > PageSize)
        throw EZDBException::CreateFmt(10477, "Error - invalid page offset = %d, page size = %d",
                                       {int64_t(offset) + count, PageSize});
    writeFile(buffer, 10475, GetPageOffset(pageNo) + offset, count);
    written_ = true;
}

uint32_t TZDBDiskPageManager::ReadStoredPageVersionChecked(int32_t pageNo) {
    uint8_t raw[4];
    readPagesChecked(raw, 20197, GetPageOffset(pageNo) + TZDBPageHeader::OffVersion, 4);
    return GetLE32(raw);
}

void TZDBDiskPageManager::WriteStoredPageVersion(int32_t pageNo, uint32_t version) {
    CheckWritable();
    uint8_t raw[4];
    PutLE32(raw, version);
    writeFile(raw, 20198, GetPageOffset(pageNo) + TZDBPageHeader::OffVersion, 4);
    written_ = true;
}

bool TZDBDiskPageManager::ReadStoredPageVersion(int32_t pageNo, uint32_t& version) {
    if (!IsOpen() || pageNo < 0) return false;
    uint8_t raw[4];
    if (!readPages(raw, GetPageOffset(pageNo) + TZDBPageHeader::OffVersion, 4)) return false;
    version = GetLE32(raw);
    return true;
}

// --- locks -----------------------------------------------------------------------------------

bool TZDBDiskPageManager::lockByteWithRetries(int64_t position) {
    for (int32_t i = 0; i < std::max(LockTries, 1); ++i) {
        if (i > 0 && Sleep) Sleep(LockDelayMs);
        if (file_.LockByte(1, position)) return true;
    }
    return false;
}

void TZDBDiskPageManager::LockDatabase(int errorCode) {
    ZDB_CHECK_HELD(Guard);
    if (!IsOpen()) throw EZDBException(10459, NotOpened);
    if (databaseLockCount_ > 0) {
        ++databaseLockCount_;
        return;
    }
    const int64_t byte = lockAreaOffset_ + TZDBLockArea::OffDatabaseLock;
    if (!lockByteWithRetries(byte)) throw EZDBException(errorCode, "Database is locked");
    databaseLockByte_ = byte;
    databaseLockCount_ = 1;
}

bool TZDBDiskPageManager::tryLockDatabase() {
    if (databaseLockCount_ > 0) {
        ++databaseLockCount_;
        return true;
    }
    const int64_t byte = lockAreaOffset_ + TZDBLockArea::OffDatabaseLock;
    if (!file_.LockByte(1, byte)) return false;
    databaseLockByte_ = byte;
    databaseLockCount_ = 1;
    return true;
}

void TZDBDiskPageManager::UnlockDatabase() {
    ZDB_CHECK_HELD(Guard);
    if (databaseLockCount_ <= 0) return;
    if (--databaseLockCount_ > 0) return;
    if (IsOpen() && databaseLockByte_ >= 0) file_.UnlockByte(1, databaseLockByte_);
    databaseLockByte_ = -1;
}

bool TZDBDiskPageManager::LockDatabaseTables() {
    return file_.LockByte(1, lockAreaOffset_ + TZDBLockArea::OffDatabaseTablesLock);
}

bool TZDBDiskPageManager::UnlockDatabaseTables() {
    return file_.UnlockByte(1, lockAreaOffset_ + TZDBLockArea::OffDatabaseTablesLock);
}

bool TZDBDiskPageManager::LockNextObjectID() {
    return file_.LockByte(1, nextObjectIDOffset_);
}

bool TZDBDiskPageManager::UnlockNextObjectID() {
    return file_.UnlockByte(1, nextObjectIDOffset_);
}

bool TZDBDiskPageManager::LockPageByte(int32_t pageNo, int32_t offset) {
    return file_.LockByte(1, GetPageOffset(pageNo) + offset);
}

bool TZDBDiskPageManager::UnlockPageByte(int32_t pageNo, int32_t offset) {
    return file_.UnlockByte(1, GetPageOffset(pageNo) + offset);
}

bool TZDBDiskPageManager::IsPageByteLocked(int32_t pageNo, int32_t offset) {
    return file_.IsByteLocked(GetPageOffset(pageNo) + offset);
}

bool TZDBDiskPageManager::IsPageRegionLocked(int32_t pageNo, int32_t offset, int32_t count) {
    return file_.IsRegionLocked(count, GetPageOffset(pageNo) + offset);
}

// --- size ------------------------------------------------------------------------------------

void TZDBDiskPageManager::GrowFile(int32_t count) {
    ZDB_CHECK_HELD(Guard);
    CheckWritable();
    if (count <= 0) return;
    settlePutBack();
    const int32_t newCount = header_.PageCount + count;
    const int64_t size = dataOffset_ + int64_t(newCount) * PageSize;
    // The pages exist before any header counts them. A commit would not see a cut that the
    // growth fills again, so the length is looked at here too.
    checkedLength();
    try {
        file_.Extend(size);
    } catch (...) {
        ++writeFailures_;
        throw;
    }
    header_.PageCount = newCount;
    written_ = true;
}

void TZDBDiskPageManager::ShrinkFile(int32_t count) {
    ZDB_CHECK_HELD(Guard);
    CheckWritable();
    if (count <= 0 || count > header_.PageCount) return;
    header_.PageCount -= count;
    if (header_.LastUsedPage >= header_.PageCount) header_.LastUsedPage = header_.PageCount - 1;
    // The header stops counting the pages before they go.
    WriteHeader();
    forgetStoredImagesFrom(header_.PageCount);
    file_.SetSize(dataOffset_ + int64_t(header_.PageCount) * PageSize);
}

void TZDBDiskPageManager::DropUncountedPages(int32_t count) {
    if (count < fileHeader_.PageCount || count >= header_.PageCount) return;
    header_.PageCount = count;
    if (header_.LastUsedPage >= count) header_.LastUsedPage = count - 1;
    forgetStoredImagesFrom(count);
    try {
        file_.SetSize(dataOffset_ + int64_t(count) * PageSize);
    } catch (const EZDBException&) {
        // A file longer than its header says is harmless; the next growth takes the pages again.
    }
}

void TZDBDiskPageManager::TruncateFile() {
    CheckWritable();
    FreeSpaceManager().Truncate();
}

// --- object identifiers ---------------------------------------------------------------------

uint32_t TZDBDiskPageManager::GetNextObjectID() {
    ZDB_CHECK_HELD(Guard);
    if (!IsOpen()) throw EZDBException(30399, NotOpened);
    if (!lockByteWithRetries(nextObjectIDOffset_))
        throw EZDBException(30401, "Cannot get NextObjectID. File area is Locked.");
    plat::ScopeExit unlock([this] { UnlockNextObjectID(); });
    uint8_t raw[4];
    file_.ReadBufferChecked(raw, 30400, nextObjectIDOffset_, 4);
    uint32_t value = GetLE32(raw) + 1;
    if (!readOnly_) {
        PutLE32(raw, value);
        writeFile(raw, 30404, nextObjectIDOffset_, 4);
        written_ = true;
    } else {
        // Nothing is stored: a random step keeps clear of identifiers a writer hands out
        // meanwhile, and the values of this manager never go back.
        value += Random ? Random(10000) : 0;
        value = std::max(value, lastUnstoredID_ + 1);
        lastUnstoredID_ = value;
    }
    return value;
}

void TZDBDiskPageManager::InitNextObjectID() {
    if (!IsOpen()) throw EZDBException(30399, NotOpened);
    CheckWritable();
    if (!lockByteWithRetries(nextObjectIDOffset_))
        throw EZDBException(30401, "Cannot get NextObjectID. File area is Locked.");
    plat::ScopeExit unlock([this] { UnlockNextObjectID(); });
    uint8_t raw[4] = {};
    writeFile(raw, 30406, nextObjectIDOffset_, 4);
    written_ = true;
}

// --- pages -----------------------------------------------------------------------------------

bool TZDBDiskPageManager::IsMapPage(int32_t pageNo) {
    return freeSpaceManager_ && freeSpaceManager_->IsMapPage(pageNo);
}

void TZDBDiskPageManager::CheckPageNo(int32_t pageNo) {
    TZDBDatabaseFreeSpaceManager& fsm = FreeSpaceManager();
    if (!fsm.GetSkipPageCheck()) fsm.CheckPageNo(pageNo);
    if (pageNo >= 0 && pageNo < header_.PageCount) return;
    // Another process may have grown the file since the header was read.
    const int32_t count = pageNo >= 0 ? GetTotalPageCount() : header_.PageCount;
    if (pageNo < 0 || pageNo >= count)
        throw EZDBException::CreateFmt(30430, "Page: %d cannot be addressed. TotalPageCount=%d",
                                       {pageNo, count});
}

bool TZDBDiskPageManager::ReadMapPage(int32_t pageNo, uint8_t* image) {
    return readPages(image, GetPageOffset(pageNo), PageSize);
}

void TZDBDiskPageManager::WriteMapPage(int32_t pageNo, uint8_t* image) {
    CheckWritable();
    PutLE32(image + TZDBPageHeader::OffVersion, NextPageVersion(GetLE32(image + TZDBPageHeader::OffVersion)));
    // A page whose stored bytes are known goes out in the pieces that changed.
    writeImage(image, storedImage(pageNo), GetPageOffset(pageNo), PageSize);
    keepStoredImage(pageNo, image, true);
    written_ = true;
}

TCipher* TZDBDiskPageManager::pageCipher(uint8_t cipherId) {
    if (!cipher_ || cipherId_ != cipherId) {
        cipher_.reset();
        cipherId_ = -1;
        cipher_ = MakeCipher(cipherId, password_.Password);
        if (!cipher_) return nullptr;
        cipherId_ = cipherId;
    }
    return cipher_.get();
}

void TZDBDiskPageManager::codePage(uint8_t* data, int32_t size, uint8_t cipherId, bool encrypt) {
    TCipher* c = pageCipher(cipherId);
    if (!c) throw invalidFormat();
    if (encrypt)
        c->EncryptData(data, data, size_t(size));
    else
        c->DecryptData(data, data, size_t(size));
    c->Done(); // back to the vector: the next page starts afresh
}

bool TZDBDiskPageManager::ReadPageImage(int32_t pageNo, uint8_t* image, int32_t size) {
    ZDB_CHECK_HELD(Guard);
    if (!IsOpen() || pageNo < 0 || size != PageSize) return false;
    if (!readPages(image, GetPageOffset(pageNo), size)) return false;
    decodePageImage(pageNo, image);
    return true;
}

int32_t TZDBDiskPageManager::ReadPageRun(int32_t firstPageNo, uint8_t* const* images, int32_t count,
                                         int32_t size) {
    ZDB_CHECK_HELD(Guard);
    if (!IsOpen() || firstPageNo < 0 || size != PageSize) return 0;
    // Up to the end of the file as last learned and before the next map page (the free-space
    // manager reads those itself).
    constexpr int32_t MaxRun = 32;
    std::array<int32_t, MaxRun> sizes;
    int32_t n = 0;
    while (n < std::min(count, MaxRun) && int64_t(firstPageNo) + n < header_.PageCount &&
           !IsMapPage(firstPageNo + n))
        sizes[size_t(n++)] = size;
    if (n == 0) return 0;
    const int64_t offset = GetPageOffset(firstPageNo);
    if (!file_.ReadBuffers(images, sizes.data(), n, offset)) return 0;
    for (int32_t i = 0; i < n; ++i) {
        if (view_) view_->OverlayPages(images[i], offset + int64_t(i) * size, size, dataOffset_);
        try {
            decodePageImage(firstPageNo + i, images[i]);
        } catch (const EZDBException&) {
            return i; // read again on its own when it is asked for, and refused then
        }
    }
    return n;
}

void TZDBDiskPageManager::decodePageImage(int32_t pageNo, uint8_t* image) {
    const int32_t size = PageSize;
    if (!IsEncrypted() || IsMapPage(pageNo)) return;
    // Pages written straight to the file by their kind (sessions and table-lock files)
    // are never enciphered.
    const uint16_t type = GetLE16(image + TZDBPageHeader::OffPageType);
    if (type == ptActiveSessionList || type == ptTableLocks) return;
    const uint8_t id = image[TZDBPageHeader::OffCipherId];
    auto fail = [&] {
        return EZDBException::CreateFmt(30446, "Decrypt page error. Check CRC failed. PageNo: %d", {pageNo});
    };
    if (!GetCipherAlgorithm(id)) throw fail();
    uint8_t* data = image + TZDBPageHeader::Size;
    const int32_t dataSize = size - TZDBPageHeader::Size;
    codePage(data, dataSize, id, false);
    if (CRC32Update(0, data, dataSize) != GetLE32(image + TZDBPageHeader::OffCRC)) throw fail();
}

void TZDBDiskPageManager::WritePageImage(int32_t pageNo, uint8_t* image, int32_t size, bool encrypt) {
    ZDB_CHECK_HELD(Guard);
    CheckWritable();
    const int64_t offset = GetPageOffset(pageNo);
    const uint8_t* original = committing_ ? journal_.Original(pageNo) : nullptr;
    if (size != PageSize) throw EZDBException(20039, "Invalid page modification");
    if (IsEncrypted() && !IsMapPage(pageNo)) {
        uint8_t* data = image + TZDBPageHeader::Size;
        const int32_t dataSize = size - TZDBPageHeader::Size;
        if (encrypt) {
            image[TZDBPageHeader::OffCipherId] = password_.CipherId;
            PutLE32(image + TZDBPageHeader::OffCRC, CRC32Update(0, data, dataSize));
            // Enciphered in a copy: the cached page stays plain whatever happens below.
            std::memcpy(scratch_.data(), image, size_t(size));
            codePage(scratch_.data() + TZDBPageHeader::Size, dataSize, password_.CipherId, true);
            writeImage(scratch_.data(), original, offset, size);
            keepStoredImage(pageNo, scratch_.data(), original != nullptr);
            return;
        }
        image[TZDBPageHeader::OffCipherId] = 0;
        PutLE32(image + TZDBPageHeader::OffCRC, 0);
    }
    writeImage(image, original, offset, size);
    keepStoredImage(pageNo, image, original != nullptr);
}

namespace {
// The system's page: a process killed inside a write may leave it cut at any of these.
constexpr int64_t Piece = 4096;
} // namespace

uint32_t TZDBDiskPageManager::piecesToWrite(const uint8_t* image, const uint8_t* original, int64_t offset,
                                            int32_t size) const {
    const int64_t count = (offset + size - 1) / Piece - offset / Piece + 1;
    if (!original) return uint32_t((uint64_t(1) << count) - 1);
    // Only the pieces whose bytes differ from the stored ones: the piece with the header always
    // does (the version moves on).
    uint32_t pieces = 0;
    for (int64_t i = 0; i < count; ++i) {
        const int64_t start = std::max(offset, (offset / Piece + i) * Piece) - offset;
        const int64_t end = std::min(offset + size, (offset / Piece + i + 1) * Piece) - offset;
        if (std::memcmp(image + start, original + start, size_t(end - start)) != 0)
            pieces |= uint32_t(1) << i;
    }
    return pieces;
}

void TZDBDiskPageManager::writeImage(const uint8_t* image, const uint8_t* original, int64_t offset,
                                     int32_t size) {
    // Each run of pieces to write goes out in one write, the last run first.
    const uint32_t pieces = piecesToWrite(image, original, offset, size);
    const int64_t firstPiece = offset / Piece;
    for (int last = int((offset + size - 1) / Piece - firstPiece); last >= 0;) {
        if (!((pieces >> last) & 1)) {
            --last;
            continue;
        }
        int first = last;
        while (first > 0 && ((pieces >> (first - 1)) & 1))
            --first;
        const int64_t start = std::max(offset, (firstPiece + first) * Piece);
        const int64_t end = std::min(offset + size, (firstPiece + last + 1) * Piece);
        const uint8_t* part = image + (start - offset);
        if (BeforePageWrite) BeforePageWrite(start, part, int32_t(end - start));
        writeFile(part, 10469, start, end - start);
        last = first - 1;
    }
}

int32_t TZDBDiskPageManager::AllocatePageNo() {
    ZDB_CHECK_HELD(Guard);
    CheckWritable();
    return FreeSpaceManager().AllocatePage(-1);
}

void TZDBDiskPageManager::FreePageNo(int32_t pageNo) {
    ZDB_CHECK_HELD(Guard);
    CheckWritable();
    TZDBDatabaseFreeSpaceManager& fsm = FreeSpaceManager();
    // A sole writer's page whose allocation never reached the file goes back in memory: no
    // other process ever saw it, and nothing committed names it.
    if (fsm.ReleasePending(pageNo)) return;
    TZDBDatabaseLockGuard lock(*this, 20232);
    if (!SoleWriter()) ReadHeader();
    fsm.CheckPageNo(pageNo);
    if (pageNo < 0 || pageNo >= header_.PageCount)
        throw EZDBException::CreateFmt(30430, "Page: %d cannot be addressed. TotalPageCount=%d",
                                       {pageNo, header_.PageCount});
    // Marked unreadable before it can be handed out again, so that no process keeps
    // trusting a cached copy.
    WriteStoredPageVersion(pageNo, PageVersionInvalid);
    fsm.FreePage(pageNo);
}

int32_t TZDBDiskPageManager::GetTotalPageCount() {
    if (!IsOpen() || SoleWriter()) return header_.PageCount;
    TZDBDatabaseLockGuard lock(*this, 20236);
    ReadHeader();
    return header_.PageCount;
}

void TZDBDiskPageManager::AddSessionPageNo(int32_t sessionID, int32_t pageNo) {
    CheckPageNo(pageNo);
    TZDBPageManager::AddSessionPageNo(sessionID, pageNo);
}

TZDBPage* TZDBDiskPageManager::GetPage(int32_t sessionID, int32_t pageNo, bool checkCache,
                                       TZDBPageType pageType) {
    CheckPageNo(pageNo);
    return TZDBPageManager::GetPage(sessionID, pageNo, checkCache, pageType);
}

void TZDBDiskPageManager::Commit(int32_t sessionID) {
    Commit(sessionID, false);
}

void TZDBDiskPageManager::readOriginals() {
    const std::vector<int32_t>& pages = journal_.Pages();
    for (size_t i = 0; i < pages.size();) {
        if (const uint8_t* stored = storedImage(pages[i])) {
            std::memcpy(journal_.Image(i), stored, size_t(PageSize));
            ++i;
            continue;
        }
        size_t j = i + 1;
        while (j < pages.size() && pages[j] == pages[j - 1] + 1 && !storedImage(pages[j]))
            ++j;
        file_.ReadBufferChecked(journal_.Image(i), 10474, GetPageOffset(pages[i]), int64_t(j - i) * PageSize);
        i = j;
    }
}

// One commit from its plan to its end (Commit's steps share it).
struct TZDBDiskPageManager::CommitRun {
    TZDBCommitPlan Plan;
    bool Flush = false;
    // The header in memory, with the counters of a sole writer's allocations not written yet,
    // and the one the file holds, which the journal takes.
    TZDBDatabaseFileHeader Before, Stored;
    // A file already marked was left by a writer without a journal: it stays marked until it
    // is repaired.
    bool WasClean = true;
    int64_t Length = 0;
    // The map pages those allocations changed are written (and journaled) with the commit's
    // pages; a commit that fails keeps them for the next one.
    TZDBDatabaseFreeSpaceManager::PendingMaps Pending;
    int32_t Kept = 0;  // pages after the freed end is cut
    bool Done = false; // the header that ends the commit is written
};

// Plan, journal, mark the header, write, finish: the steps below, in that order.
void TZDBDiskPageManager::Commit(int32_t sessionID, bool flush) {
    // Nothing to write, or pages still in use (refused before anything is written): the
    // base decides without touching the file.
    if (!HasPendingChanges(sessionID) || UsedPageCount(sessionID) > 0) {
        TZDBPageManager::Commit(sessionID);
        return;
    }
    CheckWritable();
    TZDBDatabaseLockGuard lock(*this, 20213);
    settlePutBack();
    // The only writer's header is the file's own.
    if (!SoleWriter()) ReadHeader();
    CommitRun run;
    run.Flush = flush;
    planCommit(sessionID, run);
    journalCommit(run);
    committing_ = true;
    try {
        markCommitting(run);
        writeCommitPages(run);
        writeCommitHeader(run);
    } catch (...) {
        committing_ = false;
        failedCommit(run);
        throw;
    }
    committing_ = false;
    finishCommit(run);
}

void TZDBDiskPageManager::keepPending(CommitRun& run) {
    FreeSpaceManager().RestorePending(run.Pending);
    header_.PageCount = run.Before.PageCount;
    header_.LastUsedPage = run.Before.LastUsedPage;
}

void TZDBDiskPageManager::planCommit(int32_t sessionID, CommitRun& run) {
    run.Length = checkedLength();
    run.Plan = PlanCommit(sessionID);
    run.Before = header_;
    run.Stored = fileHeader_;
    run.WasClean = run.Stored.State == TZDBDatabaseFileHeader::StateClean;
    TZDBDatabaseFreeSpaceManager& fsm = FreeSpaceManager();
    run.Pending = fsm.SavePending();
    try {
        fsm.PlanFrees(run.Plan.Freed);
    } catch (...) {
        keepPending(run);
        throw;
    }
    run.Kept = fsm.PageCount;
}

std::vector<int32_t> TZDBDiskPageManager::journaledPages(const CommitRun& run) {
    // What the commit overwrites: pages that held something before it, the map pages the frees
    // change and those of the end that is cut.
    std::vector<int32_t> journaled;
    for (const TZDBPage* p : run.Plan.Pages)
        if (!run.Plan.IsNew(p->PageNo)) journaled.push_back(p->PageNo);
    for (int32_t p : run.Plan.Freed)
        if (!run.Plan.IsNew(p)) journaled.push_back(p);
    for (int32_t p : FreeSpaceManager().PlannedMapPages())
        journaled.push_back(p);
    for (int32_t p = run.Kept; p < run.Before.PageCount; ++p)
        if (IsMapPage(p)) journaled.push_back(p);
    std::sort(journaled.begin(), journaled.end());
    journaled.erase(std::unique(journaled.begin(), journaled.end()), journaled.end());
    return journaled;
}

void TZDBDiskPageManager::journalCommit(CommitRun& run) {
    std::vector<int32_t> journaled = journaledPages(run);
    uint8_t raw[TZDBDatabaseFileHeader::Size];
    run.Stored.Encode(raw);
    try {
        journal_.SetPath(JournalPath());
        journal_.Prepare(raw, databaseOffset_, run.Length, PageSize, journaled);
        readOriginals();
        journal_.Write(run.Flush);
    } catch (...) {
        FreeSpaceManager().EndPlan();
        keepPending(run);
        if (MultiUser) journal_.Close();
        throw;
    }
    journalWritten_ = true;
}

void TZDBDiskPageManager::markCommitting(const CommitRun& run) {
    header_ = run.Stored;
    header_.State = TZDBDatabaseFileHeader::StateCommitting;
    WriteHeader();
}

void TZDBDiskPageManager::writeCommitPages(CommitRun& run) {
    // The pages stay the session's until the commit is done: a commit that fails leaves
    // them as they were, for another try or the rollback.
    for (TZDBPage* p : run.Plan.Pages)
        WritePage(*p);
    // Freed pages are marked unreadable before they can be handed out again, so that no
    // process keeps trusting a cached copy.
    for (int32_t p : run.Plan.Freed)
        if (p < run.Kept) WriteStoredPageVersion(p, PageVersionInvalid);
    FreeSpaceManager().WritePlannedMapPages();
    if (run.Flush) file_.FlushFileBuffers(); // the pages are on the disk before the header counts them
}

void TZDBDiskPageManager::writeCommitHeader(CommitRun& run) {
    TZDBDatabaseFreeSpaceManager& fsm = FreeSpaceManager();
    header_.PageCount = fsm.PageCount;
    header_.LastUsedPage = fsm.LastUsedPage;
    header_.ChangeCounter = run.Stored.ChangeCounter + 1;
    header_.State =
        run.WasClean ? TZDBDatabaseFileHeader::StateClean : TZDBDatabaseFileHeader::StateCommitting;
    WriteHeader();
    run.Done = true;
    for (TZDBPage* p : run.Plan.Pages)
        p->Modified = false;
    if (run.Flush) file_.FlushFileBuffers();
    // The header stops counting the cut pages before they go.
    if (run.Kept < run.Before.PageCount) {
        forgetStoredImagesFrom(run.Kept);
        file_.SetSize(dataOffset_ + int64_t(run.Kept) * PageSize);
        if (run.Flush) file_.FlushFileBuffers();
    }
}

void TZDBDiskPageManager::failedCommit(CommitRun& run) {
    ++writeFailures_;
    FreeSpaceManager().EndPlan();
    if (!run.Done) {
        // The file goes back to how it was before the commit when it can; otherwise the
        // next holder of the database lock puts the journal back.
        bool restored = false;
        try {
            uint8_t raw[TZDBDatabaseFileHeader::Size];
            readRawHeader(raw);
            restored = restoreJournal(raw, true);
        } catch (...) {
            // Another connection puts it back at its next look at the header. A sole writer,
            // which does not look, reads the file through the journal until it can.
            if (SoleWriter()) readThroughPutBack();
        }
        if (restored) keepPending(run);
    } else {
        try {
            EndCommit(run.Plan, false);
        } catch (...) {
        }
    }
    if (MultiUser) journal_.Close();
}

void TZDBDiskPageManager::readThroughPutBack() {
    TZDBJournal::Contents journal;
    uint8_t raw[TZDBDatabaseFileHeader::Size];
    if (!TZDBJournal::Read(JournalPath(), journal) || !file_.ReadBuffer(raw, databaseOffset_, sizeof raw))
        return;
    readThroughJournal(std::move(journal), raw);
    putBackOwed_ = true;
}

void TZDBDiskPageManager::readThroughJournal(TZDBJournal::Contents&& journal, const uint8_t* raw) {
    header_ = fileHeader_ = TZDBDatabaseFileHeader::Decode(journal.DatabaseHeader);
    view_ = std::make_unique<TZDBJournal::Contents>(std::move(journal));
    std::memcpy(viewFound_.data(), raw, viewFound_.size());
    unmatchedValid_ = false;
    forgetAllStoredImages();
    DropSharedCache();
}

void TZDBDiskPageManager::settlePutBack() {
    if (!putBackOwed_) return;
    TZDBDatabaseLockGuard lock(*this, 20230);
    // The file itself is put back now, rather than read through the journal.
    std::unique_ptr<TZDBJournal::Contents> view = std::move(view_);
    try {
        uint8_t raw[TZDBDatabaseFileHeader::Size];
        readRawHeader(raw);
        restoreJournal(raw, true);
    } catch (...) {
        view_ = std::move(view);
        throw;
    }
    putBackOwed_ = false;
}

void TZDBDiskPageManager::finishCommit(CommitRun& run) {
    FreeSpaceManager().EndPlan(true);
    // The journal stays: it no longer matches the header, and the next commit writes over it.
    if (MultiUser) journal_.Close();
    seenCounter_ = header_.ChangeCounter;
    ++commitCount_;
    lastCommitCounter_ = header_.ChangeCounter;
    EndCommit(run.Plan, false);
}

uint64_t TZDBDiskPageManager::SyncWithFile(bool wait, std::optional<uint32_t>* counter) {
    ZDB_CHECK_HELD(Guard);
    if (counter) counter->reset();
    if (!IsOpen() || committing_ || databaseLockCount_ > 0) return fileChanges_;
    uint8_t raw[TZDBDatabaseFileHeader::Size];
    readRawHeader(raw);
    TZDBDatabaseFileHeader h = TZDBDatabaseFileHeader::Decode(raw);
    validateHeader(h, false);
    if (h.State != TZDBDatabaseFileHeader::StateClean) {
        // A commit under way, or one whose writer died: under the database lock the first is
        // over and the second put back.
        bool locked = false;
        if (wait) {
            LockDatabase(20230);
            locked = true;
        } else {
            locked = tryLockDatabase();
        }
        if (locked) {
            plat::ScopeExit unlock([this] { UnlockDatabase(); });
            ReadHeader();
            h = header_;
        }
    } else {
        header_ = fileHeader_ = h;
    }
    if (counter && h.State == TZDBDatabaseFileHeader::StateClean) *counter = h.ChangeCounter;
    if (h.ChangeCounter != seenCounter_) {
        seenCounter_ = h.ChangeCounter;
        ++fileChanges_;
        // Every page version is checked in multi-user mode; otherwise nothing cached is trusted.
        if (!MultiUser) DropSharedCache();
    }
    return fileChanges_;
}

} // namespace zdb
