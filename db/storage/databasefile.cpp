// The database file object: positioned I/O and byte-range locks over plat::File.
#include "db/storage/databasefile.h"

#include <fcntl.h>
#include <sys/uio.h>

#include <cerrno>
#include <mutex>

#include "db/base/errors.h"
#include "platform/kernel/files.h"
#include "platform/kernel/strings.h"

namespace zdb {

TZDBDatabaseFile::TZDBDatabaseFile() = default;
TZDBDatabaseFile::~TZDBDatabaseFile() = default;

// Raises 30376 naming the operation when no file is open; every public member but Handle starts
// with this check or checkClosed.
void TZDBDatabaseFile::checkOpen(const char* operation) const {
    if (!file_)
        throw EZDBException::CreateFmt(30376, "Cannot perform this operation (%s) on a closed file",
                                       {operation});
}

void TZDBDatabaseFile::checkClosed(const char* operation) const {
    if (file_)
        throw EZDBException::CreateFmt(30377, "Cannot perform this operation (%s) on a opened file",
                                       {operation});
}

// Raises 30374 for a name that is blank after trimming, and 30361 when the old file cannot be
// deleted or the new one cannot be created. The file is opened read-write with no sharing, which
// is why AccessMode and ShareMode are set to 1 and 0. file_ is set only after a successful open,
// so a failure leaves the object closed.
void TZDBDatabaseFile::CreateFile(const std::string& fileName) {
    checkClosed("CreateFile");
    if (plat::Trim(fileName).empty()) throw EZDBException(30374, "Cannot create file with blank FileName");
    auto fail = [&](int code) {
        return EZDBException::CreateFmt(30361, "Cannot create file: '%s' Error code: %d. ErrorMessage: %s",
                                        {fileName, code, plat::SysErrorMessage(code)});
    };
    // An old file goes first (whatever its permissions), but never while somebody has it
    // open: deleting it would leave them working on a file nobody can reach any more.
    if (plat::FileExists(fileName) && !plat::DeleteFile(fileName)) throw fail(plat::GetLastError());
    int error = 0;
    auto f = plat::File::TryOpen(fileName, plat::AccessReadWrite, plat::ShareNone,
                                 plat::FileCreate::CreateAlways, error);
    if (!f) throw fail(error);
    file_ = std::move(f);
    FileName = fileName;
    AccessMode = 1;
    ShareMode = 0;
    position_ = 0;
}

void TZDBDatabaseFile::OpenFile(const std::string& fileName, uint8_t accessMode, uint8_t shareMode) {
    checkClosed("OpenFile");
    // accessMode 0 opens read-only and 1 read-write. shareMode 0 shares nothing, 1 shares reading
    // and writing, and 2 shares reading only, so shareMode 2 maps to plat::ShareRead.
    if (accessMode > 1) throw EZDBException::CreateFmt(30366, "Unknown Access mode: '%d'", {int(accessMode)});
    if (shareMode > 2) throw EZDBException::CreateFmt(30367, "Unknown Share mode: '%d'", {int(shareMode)});
    const plat::FileAccess access = accessMode == 0 ? plat::AccessRead : plat::AccessReadWrite;
    const plat::FileShare share =
        shareMode == 0 ? plat::ShareNone : (shareMode == 1 ? plat::ShareReadWrite : plat::ShareRead);
    int error = 0;
    auto f = plat::File::TryOpen(fileName, access, share, plat::FileCreate::OpenExisting, error);
    if (!f)
        throw EZDBException::CreateFmt(30364, "Cannot open file:'%s' Error code: %d. ErrorMessage: %s",
                                       {fileName, error, plat::SysErrorMessage(error)});
    file_ = std::move(f);
    FileName = fileName;
    AccessMode = accessMode;
    ShareMode = shareMode;
    position_ = 0;
}

void TZDBDatabaseFile::CloseFile() {
    checkOpen("CloseFile");
    // file_ is moved out first, so the object counts as closed even when Close raises.
    std::unique_ptr<plat::File> file = std::move(file_);
    position_ = 0;
    {
        std::lock_guard<std::mutex> g(heldLock_);
        // The own record of held ranges is cleared because closing the handle releases every
        // system lock anyway.
        held_.clear();
    }
    try {
        file->Close(); // gives every lock of this object back
    } catch (const plat::EFileError& e) {
        throw EZDBException::CreateFmt(30365, "Cannot close file:'%s' Error code: %d. ErrorMessage: %s",
                                       {FileName, e.Code, plat::SysErrorMessage(e.Code)});
    }
}

int TZDBDatabaseFile::Handle() const {
    return file_ ? file_->Handle() : -1;
}

// Only records the position; reads and writes pass explicit offsets, so no system call is made
// here. A negative position leaves position_ unchanged.
bool TZDBDatabaseFile::Seek(int64_t position) {
    checkOpen("Seek");
    if (position < 0) return false;
    position_ = position;
    return true;
}

void TZDBDatabaseFile::SetPosition(int64_t position, int errorCode) {
    checkOpen("SetPosition");
    if (!Seek(position)) {
        int64_t size = -1;
        // If the size query fails, the message reports FileSize = -1 instead of raising a second
        // error.
        try {
            size = int64_t(file_->Size());
        } catch (const plat::EFileError&) {
        }
        throw EZDBException::CreateFmt(errorCode,
                                       "Cannot Set File Position to %d. FileName='%s'. FilePosition = %d, "
                                       "FileSize = %d",
                                       {position, FileName, position_, size});
    }
}

int64_t TZDBDatabaseFile::GetPosition() {
    checkOpen("GetPosition");
    return position_;
}

int64_t TZDBDatabaseFile::GetSize() {
    checkOpen("GetSize");
    try {
        return int64_t(file_->Size());
    } catch (const plat::EFileError& e) {
        throw EZDBException::CreateFmt(30371,
                                       "Cannot Get File Size for file: '%s'. ErrorCode:%d. ErrorMessage: %s",
                                       {FileName, e.Code, e.Message});
    }
}

void TZDBDatabaseFile::SetSize(int64_t size) {
    checkOpen("SetSize");
    try {
        if (size < 0)
            throw plat::EFileError(plat::SysErrorMessage(plat::ErrorInvalidParameter),
                                   plat::ErrorInvalidParameter);
        file_->Truncate(uint64_t(size));
        position_ = size;
    } catch (const plat::EFileError& e) {
        throw EZDBException::CreateFmt(
            30370, "Cannot Truncate File '%s' to %d bytes. ErrorCode:%d. ErrorMessage: %s",
            {FileName, size, e.Code, e.Message});
    }
}

// Only grows the file. posix_fallocate returns its error number instead of setting errno. For
// example, with old = 4096 and size = 8192, it reserves 4096 bytes starting at offset 4096.
void TZDBDatabaseFile::Extend(int64_t size) {
    const int64_t old = GetSize();
    if (size <= old) return;
    const int e = ::posix_fallocate(file_->Handle(), old, size - old);
    if (e == 0) return;
    // Out-of-space, quota and too-large errors undo the partial reservation and raise 30370. EFBIG
    // is reported as an invalid parameter and the other two as disk full. Any other failure falls
    // through to SetSize.
    if (e == ENOSPC || e == EDQUOT || e == EFBIG) {
        try {
            file_->Truncate(uint64_t(old)); // whatever was reserved goes again
        } catch (const plat::EFileError&) {
        }
        const int code = e == EFBIG ? plat::ErrorInvalidParameter : plat::ErrorDiskFull;
        throw EZDBException::CreateFmt(
            30370, "Cannot Truncate File '%s' to %d bytes. ErrorCode:%d. ErrorMessage: %s",
            {FileName, size, code, plat::SysErrorMessage(code)});
    }
    SetSize(size); // a file system that cannot reserve space grows the file as it is
}

void TZDBDatabaseFile::FlushFileBuffers() {
    checkOpen("FlushFileBuffers");
    try {
        file_->Flush();
    } catch (const plat::EFileError& e) {
        throw EZDBException::CreateFmt(
            30379, "Cannot flush file buffers for file: '%s'. ErrorCode:%d. ErrorMessage: %s",
            {FileName, e.Code, e.Message});
    }
}

namespace {
// Code of the last failed read on this thread. ReadBuffer leaves it for ReadBufferChecked's
// message, and being thread-local keeps concurrent readers from overwriting each other's code.
thread_local int tLastIOError = 0;
}

// Reports failure by returning false, never by raising an EFileError. A short read counts as a
// failure with ErrorHandleEof, but position_ still advances by the bytes actually read.
bool TZDBDatabaseFile::ReadBuffer(void* buffer, int64_t position, int64_t count) {
    checkOpen("ReadBuffer");
    if (position < 0 || count < 0) {
        tLastIOError = plat::ErrorInvalidParameter;
        return false;
    }
    try {
        size_t n = file_->ReadAt(uint64_t(position), buffer, size_t(count));
        position_ = position + int64_t(n);
        if (int64_t(n) != count) {
            tLastIOError = plat::ErrorHandleEof;
            return false;
        }
        return true;
    } catch (const plat::EFileError& e) {
        tLastIOError = e.Code;
        return false;
    }
}

bool TZDBDatabaseFile::ReadBuffers(uint8_t* const* buffers, const int32_t* sizes, int32_t count,
                                   int64_t position) {
    checkOpen("ReadBuffer");
    constexpr int32_t MaxParts = 64;
    // Up to 64 buffers can be read in one scatter call. A larger count fails with
    // ErrorInvalidParameter.
    if (position < 0 || count < 0 || count > MaxParts) {
        tLastIOError = plat::ErrorInvalidParameter;
        return false;
    }
    iovec parts[MaxParts];
    for (int32_t i = 0; i < count; ++i)
        parts[i] = iovec{buffers[i], size_t(sizes[i])};
    // A short read goes on from where it stopped.
    int32_t first = 0;
    while (first < count) {
        const ssize_t n = ::preadv(file_->Handle(), parts + first, count - first, off_t(position));
        // An interrupted call is retried unchanged.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Zero bytes before all buffers are filled means the file ended early.
            tLastIOError = n == 0 ? plat::ErrorHandleEof : errno;
            return false;
        }
        position += n;
        position_ = position;
        // Skips the buffers that were filled and trims the partly filled one. For example, with
        // sizes 100 and 200 and n = 150, the first buffer is done and the second continues at
        // offset 50 with 150 bytes left.
        for (size_t left = size_t(n); left > 0 && first < count;) {
            if (left >= parts[first].iov_len) {
                left -= parts[first].iov_len;
                ++first;
            } else {
                parts[first].iov_base = static_cast<uint8_t*>(parts[first].iov_base) + left;
                parts[first].iov_len -= left;
                left = 0;
            }
        }
    }
    return true;
}

// Always raises errorCode with the request, the current position_, the file size (-1 when unknown)
// and the system message.
void TZDBDatabaseFile::raiseIO(int errorCode, const char* what, int64_t position, int64_t count,
                               int sysCode) {
    int64_t size = -1;
    try {
        size = int64_t(file_->Size());
    } catch (const plat::EFileError&) {
    }
    throw EZDBException::CreateFmt(
        errorCode,
        std::string(what) + " file: '%s' Position = %d, Count = %d, FilePosition = %d, FileSize = %d, "
                            "ErrorCode:%d. ErrorMessage: %s",
        {FileName, position, count, position_, size, sysCode, plat::SysErrorMessage(sysCode)});
}

void TZDBDatabaseFile::ReadBufferChecked(void* buffer, int errorCode, int64_t position, int64_t count) {
    if (ReadBuffer(buffer, position, count)) return;
    // Another process may have held the region for a moment: look, then try once more.
    if (position >= 0 && count > 0) IsRegionLocked(count, position);
    if (ReadBuffer(buffer, position, count)) return;
    // The code reported is the one left by the second attempt.
    raiseIO(errorCode, "Cannot Read from", position, count, tLastIOError);
}

// With length 100 and needed 120, the message shows Position = 100 and Count = 20, the missing
// bytes.
void TZDBDatabaseFile::CheckHolds(int64_t length, int64_t needed, int errorCode) {
    if (length < needed)
        raiseIO(errorCode, "Cannot Read from", length, needed - length, plat::ErrorHandleEof);
}

void TZDBDatabaseFile::WriteBuffer(const void* buffer, int errorCode, int64_t position, int64_t count) {
    checkOpen("WriteBuffer");
    // A negative position raises errorCode here, before any write.
    SetPosition(position, errorCode);
    if (count < 0) raiseIO(errorCode, "Cannot Write to", position, count, plat::ErrorInvalidParameter);
    try {
        size_t n = file_->WriteAt(uint64_t(position), buffer, size_t(count));
        position_ = position + int64_t(n);
    } catch (const plat::EFileError& e) {
        raiseIO(errorCode, "Cannot Write to", position, count, e.Code);
    }
}

// True for failures meaning that byte-range locking cannot be used on this file, as opposed to a
// lock held elsewhere. Such a failure switches this object to its own record of held ranges.
bool TZDBDatabaseFile::IsLockingUnavailableError(int code) {
    switch (code) {
    case 6:    // invalid handle
    case 29:   // write fault
    case 30:   // read fault
    case 31:   // general failure
    case 50:   // not supported: the file system keeps no byte-range locks
    case 53:   // network path not found
    case 57:   // network adapter hardware error
    case 59:   // unexpected network error
    case 64:   // network name no longer available
    case 65:   // network access denied
    case 67:   // network name not found
    case 1117: // I/O device error
        return true;
    default:
        return false;
    }
}

// The system's lock or unlock; once it proved unavailable, this object's own record of the
// bytes it holds stands in for it.
bool TZDBDatabaseFile::systemLock(bool lock, int64_t count, int64_t position) {
    if (!LockingUnavailable) {
        bool ok = false;
        // A nonzero InjectedLockError skips the system call and is treated as the system's error
        // code.
        int error = InjectedLockError;
        if (error == 0) {
            ok = lock ? file_->LockFile(uint64_t(position), uint64_t(count))
                      : file_->UnlockFile(uint64_t(position), uint64_t(count));
            error = ok ? 0 : plat::GetLastError();
        }
        if (ok) return true;
        // Any other error means the range is held elsewhere, so the lock is refused.
        if (!IsLockingUnavailableError(error)) return false;
        LockingUnavailable = true;
    }
    std::lock_guard<std::mutex> g(heldLock_);
    if (!lock) {
        // Only an entry with exactly this position and count is removed, and unlocking reports
        // success even when none matched.
        held_.erase({position, count});
        return true;
    }
    for (const auto& [at, n] : held_)
        if (at < position + count && position < at + n) return false;
    held_.insert({position, count});
    return true;
}

bool TZDBDatabaseFile::LockByte(int64_t count, int64_t position) {
    checkOpen("LockByte");
    // An empty or negative request is refused without touching any lock.
    if (count <= 0 || position < 0) return false;
    return systemLock(true, count, position);
}

bool TZDBDatabaseFile::UnlockByte(int64_t count, int64_t position) {
    checkOpen("UnlockByte");
    if (count <= 0 || position < 0) return false;
    return systemLock(false, count, position);
}

bool TZDBDatabaseFile::IsByteLocked(int64_t position) {
    checkOpen("IsByteLocked");
    return IsRegionLocked(1, position);
}

bool TZDBDatabaseFile::IsRegionLocked(int64_t count, int64_t position) {
    checkOpen("IsRegionLocked");
    if (position < 0 || count <= 0) return false;
    // While system locking works, the system is asked. After the switch, only this object's own
    // record is consulted.
    if (!LockingUnavailable) return file_->IsLocked(uint64_t(position), uint64_t(count));
    std::lock_guard<std::mutex> g(heldLock_);
    for (const auto& [at, n] : held_)
        if (at < position + count && position < at + n) return true;
    return false;
}

} // namespace zdb
