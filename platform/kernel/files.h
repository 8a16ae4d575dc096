#pragma once
// Files with Win32 semantics: share modes, byte-range locks held per open file object,
// delete-on-close temporary files.
//
// Locks are open-file-description locks plus an in-process table of the ranges each
// object holds, so a lock conflicts with every other object (this process or another)
// and with the object's own earlier locks. Share modes are kept as read locks on
// marker bytes from ReservedLockOffset on, which every opener holds; a process that
// dies loses its locks and markers with it. Only processes that use this layer see
// the share modes: other programs can still open the file.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/kernel/exception.h"

namespace plat {

enum FileAccess : unsigned { AccessRead = 1, AccessWrite = 2, AccessReadWrite = 3 };
enum FileShare : unsigned { ShareNone = 0, ShareRead = 1, ShareWrite = 2, ShareReadWrite = 3 };
enum class FileCreate { OpenExisting, CreateNew, CreateAlways, OpenAlways, TruncateExisting };

// Win32 error numbers this layer reports.
enum : int {
    ErrorFileNotFound = 2,
    ErrorPathNotFound = 3,
    ErrorAccessDenied = 5,
    ErrorInvalidHandle = 6,
    ErrorSharingViolation = 32,
    ErrorLockViolation = 33,
    ErrorHandleEof = 38,
    ErrorNotSupported = 50, // the file system keeps no byte-range locks
    ErrorFileExists = 80,
    ErrorInvalidParameter = 87,
    ErrorDiskFull = 112,
    ErrorNotLocked = 158,
    ErrorAlreadyExists = 183,
};

// Raised by the file object; Code is the Win32 error number the situation would give,
// Message the system's text for it (SysErrorMessage), SysError the errno of the failed
// system call behind it (0 when this layer refused by itself).
class EFileError : public Exception {
public:
    EFileError(std::string msg, int code, int sysError = 0)
        : Exception(std::move(msg)), Code(code), SysError(sysError) {}
    int Code;
    int SysError;
};

// The system's text for a Win32 error number ("Access is denied." for 5).
std::string SysErrorMessage(int code);
// The Win32 error number of the calling thread's last failed call of this layer.
int GetLastError();
// The errno behind that failure: 0 when this layer refused by itself (a sharing
// violation, a bad parameter). Callers that report the system's own number use it.
int GetLastSysError();

// Byte-range locks must end at or below this offset; the bytes above hold the share
// mode markers.
constexpr uint64_t ReservedLockOffset = uint64_t(1) << 62;

class File {
public:
    // Opens or creates; raises EFileError. A second open fails with 32 when its access
    // or share mode clashes with an open object's (either process). The descriptor is
    // opened O_CLOEXEC, and read-write whenever the file permits it even for AccessRead,
    // so that read-only objects can take exclusive locks. Where only reading is
    // permitted, a read-only object locks with a shared lock and keeps it only when,
    // once taken, nobody else holds the range: of two such objects in different
    // processes at most one keeps a byte. CreateAlways and TruncateExisting empty
    // the file only after the share check passed. deleteOnClose removes the file when
    // the object is destroyed.
    static std::unique_ptr<File> Open(const std::string& path, FileAccess access, FileShare share,
                                      FileCreate create, bool deleteOnClose = false);
    // Same, returning nullptr and the Win32 error code instead of raising.
    static std::unique_ptr<File> TryOpen(const std::string& path, FileAccess access, FileShare share,
                                         FileCreate create, int& error, bool deleteOnClose = false);
    // A new empty temporary file named with the prefix in TempFolder(), opened for
    // reading and writing with no sharing, deleted on close.
    static std::unique_ptr<File> CreateTemp(const std::string& prefix = "ZEZ");
    ~File(); // releases every lock this object holds, then closes (and deletes)
    // Same, now: raises EFileError when the system reports a failed close. The object is
    // closed either way; a second Close does nothing.
    void Close();

    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Positioned I/O; return the bytes transferred (a short read at end of file).
    // Raise EFileError (5 when writing through a read-only object).
    size_t ReadAt(uint64_t pos, void* buf, size_t len);
    size_t WriteAt(uint64_t pos, const void* buf, size_t len);
    // Reads exactly len bytes or raises (code 38).
    void ReadExact(uint64_t pos, void* buf, size_t len);
    uint64_t Size() const;
    void Truncate(uint64_t size); // sets the size (grows or shrinks)
    // Flush: the data and the metadata reach the disk (fsync; a file that cannot be
    // synced, EINVAL, counts as done). DataSync: the data and what reading it back needs
    // (fdatasync), raising on every failure.
    void Flush();
    void DataSync();
    const std::string& Path() const { return path_; }
    bool ReadOnly() const { return !(access_ & AccessWrite); }

    // Win32 LockFile/UnlockFile: exclusive locks on byte ranges, held by this object.
    // A lock overlapping any lock held by any object (this one included, any process)
    // fails with 33. Unlock must name exactly a range this object holds, else 158.
    // Zero lengths and ranges past ReservedLockOffset fail with 87. Failures leave the
    // Win32 code in GetLastError().
    bool LockFile(uint64_t offset, uint64_t length);
    bool UnlockFile(uint64_t offset, uint64_t length);
    bool LockByte(uint64_t offset) { return LockFile(offset, 1); }
    bool UnlockByte(uint64_t offset) { return UnlockFile(offset, 1); }
    // True when any byte of the range is locked by any object (this one included).
    // Only looks: never takes or releases a lock.
    bool IsLocked(uint64_t offset, uint64_t length) const;

    int Handle() const { return fd_; }

private:
    File() = default;
    int closeNow(); // 0 or the errno of close()
    int fd_ = -1;
    std::string path_;
    unsigned access_ = 0;
    bool writableFd_ = false; // the descriptor was opened read-write
    bool deleteOnClose_ = false;
    uint64_t id_ = 0; // key of this object in the in-process lock table
    uint64_t dev_ = 0, ino_ = 0;
};

bool FileExists(const std::string& path);
bool DirectoryExists(const std::string& path);
bool ForceDirectories(const std::string& path);
// Fail (GetLastError() 32) while any object of this layer has the file open, as
// Win32 does for files opened without delete sharing.
bool DeleteFile(const std::string& path);
// Fails when `to` exists (183) or `from` is open (32). On a file system that has neither
// renames that do not replace nor hard links (exFAT or FAT, through FUSE for one), `to` is
// looked for and `from` renamed there while this process holds the folder of `to` locked: every
// such rename of this layer into the folder waits for it, so none replaces a file another put
// there meanwhile.
bool RenameFile(const std::string& from, const std::string& to);
// For tests: the calls RenameFile makes first are refused as such a file system refuses them,
// the rename that does not replace with EINVAL and the hard link with EPERM (flags of
// FileSystemRefusal; 0 gives the file system its own answers again).
enum FileSystemRefusal : unsigned { RefuseNoReplaceRename = 1, RefuseLink = 2 };
void SimulateFileSystemRefusals(unsigned refusals);
// The temp folder with a trailing '/': $TMPDIR, else /tmp/.
std::string TempFolder();
// Creates a new empty file named prefix + six unique characters + ".tmp" in
// TempFolder() and returns its path; raises EFileError.
std::string GetTempFileName(const std::string& prefix);
// The folder of the running executable, with a trailing '/'.
std::string ExeFolder();
std::string IncludeTrailingPathDelimiter(const std::string& path);
std::string ExtractFilePath(const std::string& path); // up to and including the last '/'
std::string ExtractFileName(const std::string& path);
std::string ExtractFileExt(const std::string& path); // ".ext" or ""
std::string ChangeFileExt(const std::string& path, const std::string& ext);

} // namespace plat
