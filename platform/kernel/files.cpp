#include "platform/kernel/files.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace plat {

namespace {

// Share mode markers, each held as a read lock by every object that has the file open
// in that way. The gate is write-locked around an open's check-and-set so that two
// processes opening at once see each other.
constexpr uint64_t kGate = ReservedLockOffset;
constexpr uint64_t kOpenedForRead = ReservedLockOffset + 1;
constexpr uint64_t kOpenedForWrite = ReservedLockOffset + 2;
constexpr uint64_t kDeniesRead = ReservedLockOffset + 3;
constexpr uint64_t kDeniesWrite = ReservedLockOffset + 4;

thread_local int tLastError = 0;
thread_local int tLastSysError = 0;

bool Fail(int code, int sysError = 0) {
    tLastError = code;
    tLastSysError = sysError;
    return false;
}

struct HeldRange {
    uint64_t owner, offset, length;
};
using FileKey = std::pair<uint64_t, uint64_t>; // device, inode

// Every range held by an object of this process, per file. Guarded by gTableLock, which
// is also held across the fcntl call of a lock so that check and take are one step.
std::mutex gTableLock;
std::map<FileKey, std::vector<HeldRange>>& Table() {
    static std::map<FileKey, std::vector<HeldRange>> table;
    return table;
}
std::atomic<uint64_t> gNextId{1};
// Serialises the share check of opens within the process.
std::mutex gOpenLock;

int Win32FromErrno(int e) {
    switch (e) {
    case ENOENT:
        return ErrorFileNotFound;
    case ENOTDIR:
    case ELOOP:
        return ErrorPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY:
        return ErrorAccessDenied;
    case EBADF:
        return ErrorInvalidHandle;
    case EMFILE:
    case ENFILE:
        return 4;
    case ENOMEM:
        return 8;
    case EEXIST:
        return ErrorFileExists;
    case EINVAL:
    case EFBIG:
    case EOVERFLOW:
        return ErrorInvalidParameter;
    case ENOSPC:
    case EDQUOT:
        return ErrorDiskFull;
    case ENAMETOOLONG:
        return 206;
    case ENOTEMPTY:
        return 145;
    case EXDEV:
        return 17;
    case EAGAIN:
        return ErrorLockViolation;
    case ENOLCK:
    case EOPNOTSUPP:
    case ENOSYS:
        return ErrorNotSupported;
    default:
        return 1117; // I/O device error
    }
}

// ENOENT means 3 when the folder itself is missing.
int OpenErrorCode(int e, const std::string& path) {
    if (e != ENOENT) return Win32FromErrno(e);
    std::string dir = ExtractFilePath(path);
    return dir.empty() || DirectoryExists(dir) ? ErrorFileNotFound : ErrorPathNotFound;
}

[[noreturn]] void Raise(int code, int sysError = 0) {
    throw EFileError(SysErrorMessage(code), code, sysError);
}

// Raises for a system call that failed with errno e.
[[noreturn]] void RaiseErrno(int e) {
    Raise(Win32FromErrno(e), e);
}

struct flock MakeLock(short type, uint64_t offset, uint64_t length) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = off_t(offset);
    fl.l_len = off_t(length); // 0: to the end of every possible file
    fl.l_pid = 0;
    return fl;
}

// 0 or the errno of an open-file-description lock request.
int OfdSet(int fd, short type, uint64_t offset, uint64_t length, bool wait = false) {
    struct flock fl = MakeLock(type, offset, length);
    for (;;) {
        if (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return 0;
        if (errno != EINTR) return errno == EACCES ? EAGAIN : errno;
    }
}

// True when another open file description holds a lock that a write lock on the range
// would meet. Errors (no locking on this file system) read as "not held".
bool OfdHeldByOthers(int fd, uint64_t offset, uint64_t length) {
    struct flock fl = MakeLock(F_WRLCK, offset, length);
    if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
    return fl.l_type != F_UNLCK;
}

bool Overlaps(const HeldRange& r, uint64_t offset, uint64_t length) {
    return offset < r.offset + r.length && r.offset < offset + length;
}

bool ValidRange(uint64_t offset, uint64_t length) {
    return length != 0 && offset < ReservedLockOffset && length <= ReservedLockOffset - offset;
}

void CloseQuietly(int fd) {
    OfdSet(fd, F_UNLCK, 0, 0); // a forked child may still share the description
    ::close(fd);
}

// True when the open may proceed; takes this open's markers. The caller holds gOpenLock.
bool ShareCheckAndMark(int fd, bool writableFd, unsigned access, unsigned share) {
    bool gate = writableFd && OfdSet(fd, F_WRLCK, kGate, 1, true) == 0;
    bool ok = !((access & AccessRead) && OfdHeldByOthers(fd, kDeniesRead, 1)) &&
              !((access & AccessWrite) && OfdHeldByOthers(fd, kDeniesWrite, 1)) &&
              !(!(share & ShareRead) && OfdHeldByOthers(fd, kOpenedForRead, 1)) &&
              !(!(share & ShareWrite) && OfdHeldByOthers(fd, kOpenedForWrite, 1));
    if (ok) {
        // Failures here mean the file system keeps no locks: the open then goes on
        // without share modes, as on a share that has none.
        if (access & AccessRead) OfdSet(fd, F_RDLCK, kOpenedForRead, 1);
        if (access & AccessWrite) OfdSet(fd, F_RDLCK, kOpenedForWrite, 1);
        if (!(share & ShareRead)) OfdSet(fd, F_RDLCK, kDeniesRead, 1);
        if (!(share & ShareWrite)) OfdSet(fd, F_RDLCK, kDeniesWrite, 1);
    }
    if (gate) OfdSet(fd, F_UNLCK, kGate, 1);
    return ok;
}

// True when some object of this layer (any process) has the file open.
bool InUse(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    bool used = OfdHeldByOthers(fd, kOpenedForRead, 2);
    ::close(fd);
    return used;
}

} // namespace

std::string SysErrorMessage(int code) {
    switch (code) {
    case 0:
        return "The operation completed successfully.";
    case 1:
        return "Incorrect function.";
    case ErrorFileNotFound:
        return "The system cannot find the file specified.";
    case ErrorPathNotFound:
        return "The system cannot find the path specified.";
    case 4:
        return "The system cannot open the file.";
    case ErrorAccessDenied:
        return "Access is denied.";
    case ErrorInvalidHandle:
        return "The handle is invalid.";
    case 8:
        return "Not enough storage is available to process this command.";
    case 17:
        return "The system cannot move the file to a different disk drive.";
    case ErrorSharingViolation:
        return "The process cannot access the file because it is being used by another process.";
    case ErrorLockViolation:
        return "The process cannot access the file because another process has locked a portion of the file.";
    case ErrorHandleEof:
        return "Reached the end of the file.";
    case ErrorNotSupported:
        return "The request is not supported.";
    case ErrorFileExists:
        return "The file exists.";
    case ErrorInvalidParameter:
        return "The parameter is incorrect.";
    case ErrorDiskFull:
        return "There is not enough space on the disk.";
    case 145:
        return "The directory is not empty.";
    case ErrorNotLocked:
        return "The segment is already unlocked.";
    case ErrorAlreadyExists:
        return "Cannot create a file when that file already exists.";
    case 206:
        return "The filename or extension is too long.";
    case 1117:
        return "The request could not be performed because of an I/O device error.";
    default:
        return "System error " + std::to_string(code) + ".";
    }
}

int GetLastError() {
    return tLastError;
}

int GetLastSysError() {
    return tLastSysError;
}

std::unique_ptr<File> File::TryOpen(const std::string& path, FileAccess access, FileShare share,
                                    FileCreate create, int& error, bool deleteOnClose) {
    error = 0;
    auto fail = [&](int code, int sysError = 0) {
        error = code;
        Fail(code, sysError);
        return std::unique_ptr<File>();
    };
    if (path.empty()) return fail(ErrorPathNotFound);
    if ((access & AccessReadWrite) == 0 || (access & ~unsigned(AccessReadWrite)) ||
        (share & ~unsigned(ShareReadWrite)))
        return fail(ErrorInvalidParameter);
    if (create == FileCreate::TruncateExisting && !(access & AccessWrite)) return fail(ErrorInvalidParameter);
    int flags = O_CLOEXEC;
    switch (create) {
    case FileCreate::OpenExisting:
    case FileCreate::TruncateExisting:
        break;
    case FileCreate::CreateNew:
        flags |= O_CREAT | O_EXCL;
        break;
    case FileCreate::CreateAlways:
    case FileCreate::OpenAlways:
        flags |= O_CREAT;
        break;
    }
    bool writable = true;
    int fd = ::open(path.c_str(), flags | O_RDWR, 0666);
    if (fd < 0 && !(access & AccessWrite) &&
        (errno == EACCES || errno == EPERM || errno == EROFS || errno == ETXTBSY)) {
        writable = false;
        fd = ::open(path.c_str(), flags | O_RDONLY, 0666);
    }
    if (fd < 0) {
        const int e = errno; // before OpenErrorCode looks at the folder
        return fail(OpenErrorCode(e, path), e);
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        const int e = S_ISDIR(st.st_mode) ? EISDIR : errno;
        ::close(fd);
        return fail(ErrorAccessDenied, e);
    }
    {
        std::lock_guard<std::mutex> g(gOpenLock);
        if (!ShareCheckAndMark(fd, writable, access, share)) {
            CloseQuietly(fd);
            return fail(ErrorSharingViolation);
        }
    }
    if ((create == FileCreate::CreateAlways || create == FileCreate::TruncateExisting) && st.st_size != 0 &&
        ::ftruncate(fd, 0) != 0) {
        const int e = errno;
        CloseQuietly(fd);
        return fail(Win32FromErrno(e), e);
    }
    std::unique_ptr<File> f(new File());
    f->fd_ = fd;
    f->path_ = path;
    f->access_ = access;
    f->writableFd_ = writable;
    f->deleteOnClose_ = deleteOnClose;
    f->id_ = gNextId.fetch_add(1);
    f->dev_ = uint64_t(st.st_dev);
    f->ino_ = uint64_t(st.st_ino);
    return f;
}

std::unique_ptr<File> File::Open(const std::string& path, FileAccess access, FileShare share,
                                 FileCreate create, bool deleteOnClose) {
    int error = 0;
    auto f = TryOpen(path, access, share, create, error, deleteOnClose);
    if (!f) Raise(error, tLastSysError);
    return f;
}

std::unique_ptr<File> File::CreateTemp(const std::string& prefix) {
    std::string name = GetTempFileName(prefix);
    int error = 0;
    auto f = TryOpen(name, AccessReadWrite, ShareNone, FileCreate::OpenExisting, error, true);
    if (!f) {
        const int e = tLastSysError;
        ::unlink(name.c_str());
        Raise(error, e);
    }
    return f;
}

File::~File() {
    closeNow();
}

void File::Close() {
    if (const int e = closeNow()) RaiseErrno(e);
}

int File::closeNow() {
    if (fd_ < 0) return 0;
    OfdSet(fd_, F_UNLCK, 0, 0); // a forked child may still share the description
    // The descriptor is gone after close() whatever it answers; EINTR is no failure.
    const int e = ::close(fd_) == 0 || errno == EINTR ? 0 : errno;
    fd_ = -1;
    {
        std::lock_guard<std::mutex> g(gTableLock);
        auto it = Table().find({dev_, ino_});
        if (it != Table().end()) {
            std::erase_if(it->second, [&](const HeldRange& r) { return r.owner == id_; });
            if (it->second.empty()) Table().erase(it);
        }
    }
    if (deleteOnClose_) ::unlink(path_.c_str());
    return e;
}

size_t File::ReadAt(uint64_t pos, void* buf, size_t len) {
    if (pos > uint64_t(INT64_MAX)) Raise(ErrorInvalidParameter);
    size_t done = 0;
    while (done < len) {
        ssize_t n = ::pread(fd_, static_cast<char*>(buf) + done, len - done, off_t(pos + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            RaiseErrno(errno);
        }
        if (n == 0) break;
        done += size_t(n);
    }
    return done;
}

size_t File::WriteAt(uint64_t pos, const void* buf, size_t len) {
    if (ReadOnly()) Raise(ErrorAccessDenied);
    if (pos > uint64_t(INT64_MAX)) Raise(ErrorInvalidParameter);
    size_t done = 0;
    while (done < len) {
        ssize_t n = ::pwrite(fd_, static_cast<const char*>(buf) + done, len - done, off_t(pos + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            RaiseErrno(errno);
        }
        if (n == 0) Raise(ErrorDiskFull, ENOSPC);
        done += size_t(n);
    }
    return done;
}

void File::ReadExact(uint64_t pos, void* buf, size_t len) {
    if (ReadAt(pos, buf, len) != len) Raise(ErrorHandleEof);
}

uint64_t File::Size() const {
    struct stat st {};
    if (fstat(fd_, &st) != 0) RaiseErrno(errno);
    return uint64_t(st.st_size);
}

void File::Truncate(uint64_t size) {
    if (ReadOnly()) Raise(ErrorAccessDenied);
    if (size > uint64_t(INT64_MAX)) Raise(ErrorInvalidParameter);
    if (::ftruncate(fd_, off_t(size)) != 0) RaiseErrno(errno);
}

void File::Flush() {
    if (::fsync(fd_) != 0 && errno != EINVAL) RaiseErrno(errno);
}

void File::DataSync() {
    if (::fdatasync(fd_) != 0) RaiseErrno(errno);
}

bool File::LockFile(uint64_t offset, uint64_t length) {
    if (!ValidRange(offset, length)) return Fail(ErrorInvalidParameter);
    std::lock_guard<std::mutex> g(gTableLock);
    auto& held = Table()[{dev_, ino_}];
    for (const HeldRange& r : held)
        if (Overlaps(r, offset, length)) return Fail(ErrorLockViolation);
    int e;
    if (writableFd_) {
        e = OfdSet(fd_, F_WRLCK, offset, length);
    } else {
        // A read-only descriptor can only take a shared lock. It is taken first and kept
        // only when no other description holds any lock on the range: of two objects that
        // ask at once neither can miss the other, so at most one keeps the bytes.
        e = OfdSet(fd_, F_RDLCK, offset, length);
        if (e == 0 && OfdHeldByOthers(fd_, offset, length)) {
            OfdSet(fd_, F_UNLCK, offset, length);
            e = EAGAIN;
        }
    }
    if (e != 0) {
        if (held.empty()) Table().erase({dev_, ino_});
        return Fail(Win32FromErrno(e), e);
    }
    held.push_back({id_, offset, length});
    return true;
}

bool File::UnlockFile(uint64_t offset, uint64_t length) {
    std::lock_guard<std::mutex> g(gTableLock);
    auto it = Table().find({dev_, ino_});
    if (it == Table().end()) return Fail(ErrorNotLocked);
    auto& held = it->second;
    for (size_t i = 0; i < held.size(); ++i) {
        const HeldRange& r = held[i];
        if (r.owner != id_ || r.offset != offset || r.length != length) continue;
        int e = OfdSet(fd_, F_UNLCK, offset, length);
        if (e != 0) return Fail(Win32FromErrno(e), e);
        held.erase(held.begin() + std::ptrdiff_t(i));
        if (held.empty()) Table().erase(it);
        return true;
    }
    return Fail(ErrorNotLocked);
}

bool File::IsLocked(uint64_t offset, uint64_t length) const {
    if (!ValidRange(offset, length)) return Fail(ErrorInvalidParameter);
    std::lock_guard<std::mutex> g(gTableLock);
    auto it = Table().find({dev_, ino_});
    if (it != Table().end())
        for (const HeldRange& r : it->second)
            if (Overlaps(r, offset, length)) return true;
    return OfdHeldByOthers(fd_, offset, length);
}

bool FileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirectoryExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ForceDirectories(const std::string& path) {
    if (path.empty()) return Fail(ErrorPathNotFound);
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    if (DirectoryExists(p)) return true;
    std::string parent = ExtractFilePath(p);
    if (!parent.empty() && parent != p && !ForceDirectories(parent)) return false;
    if (::mkdir(p.c_str(), 0777) != 0 && errno != EEXIST) {
        const int e = errno;
        return Fail(Win32FromErrno(e), e);
    }
    return DirectoryExists(p) || Fail(ErrorAlreadyExists);
}

bool DeleteFile(const std::string& path) {
    if (InUse(path)) return Fail(ErrorSharingViolation);
    if (::unlink(path.c_str()) != 0) {
        const int e = errno;
        return Fail(OpenErrorCode(e, path), e);
    }
    return true;
}

namespace {

std::atomic<unsigned> gRefusals{0};

// Renames from to to unless to exists, while the folder of to is locked (flock) against every
// other rename of this kind; a folder that cannot be locked (one this process may not read) is
// renamed into all the same.
bool RenameHoldingTheFolder(const std::string& from, const std::string& to) {
    const std::string folder = ExtractFilePath(to);
    const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0)
        while (::flock(dir, LOCK_EX) != 0 && errno == EINTR) {
        }
    bool done = false;
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) {
        Fail(ErrorAlreadyExists, EEXIST);
    } else if (::rename(from.c_str(), to.c_str()) != 0) {
        const int e = errno;
        Fail(OpenErrorCode(e, from), e);
    } else {
        done = true;
    }
    if (dir >= 0) ::close(dir); // and the lock goes with it
    return done;
}

} // namespace

void SimulateFileSystemRefusals(unsigned refusals) {
    gRefusals = refusals;
}

bool RenameFile(const std::string& from, const std::string& to) {
    if (InUse(from)) return Fail(ErrorSharingViolation);
    const unsigned refused = gRefusals;
    int e = EINVAL;
    if (!(refused & RefuseNoReplaceRename)) {
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
        e = errno;
    }
    if (e == EEXIST) return Fail(ErrorAlreadyExists, e);
    if (e != EINVAL && e != ENOSYS) return Fail(OpenErrorCode(e, from), e);
    // A file system without no-replace renames: link and unlink refuse to overwrite too.
    e = EPERM;
    if (!(refused & RefuseLink)) {
        if (::link(from.c_str(), to.c_str()) == 0) {
            ::unlink(from.c_str());
            return true;
        }
        e = errno;
    }
    if (e == EEXIST) return Fail(ErrorAlreadyExists, e);
    // Nor links: a plain rename, which replaces, with the place held.
    return RenameHoldingTheFolder(from, to);
}

std::string TempFolder() {
    const char* t = std::getenv("TMPDIR");
    return IncludeTrailingPathDelimiter(t && *t ? t : "/tmp");
}

std::string GetTempFileName(const std::string& prefix) {
    std::string name = TempFolder() + prefix + "XXXXXX.tmp";
    int fd = ::mkostemps(name.data(), 4, O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        Raise(OpenErrorCode(e, name), e);
    }
    ::close(fd);
    return name;
}

std::string ExeFolder() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "./";
    return ExtractFilePath(std::string(buf, size_t(n)));
}

std::string IncludeTrailingPathDelimiter(const std::string& path) {
    return !path.empty() && path.back() == '/' ? path : path + '/';
}

std::string ExtractFilePath(const std::string& path) {
    size_t p = path.rfind('/');
    return p == std::string::npos ? std::string() : path.substr(0, p + 1);
}

std::string ExtractFileName(const std::string& path) {
    size_t p = path.rfind('/');
    return p == std::string::npos ? path : path.substr(p + 1);
}

std::string ExtractFileExt(const std::string& path) {
    size_t p = path.find_last_of("./");
    return p != std::string::npos && path[p] == '.' ? path.substr(p) : std::string();
}

std::string ChangeFileExt(const std::string& path, const std::string& ext) {
    size_t p = path.find_last_of("./");
    size_t end = p != std::string::npos && path[p] == '.' ? p : path.size();
    return path.substr(0, end) + ext;
}

} // namespace plat
