#pragma once
// The database file object: one open file with positioned reads and writes and locks on byte
// ranges, the errors of each failed operation raised as the engine's numbered exceptions.
//
// Locks follow the Win32 rules the locking protocol of the database file is built on (see
// diskpagemanager.h for the bytes): a lock is held per file object, and a second lock on a held byte
// fails, even from the same object. On a file system that keeps no byte-range locks the object
// keeps its own record instead (LockingUnavailable), so that sessions of one process still
// never share a byte.
//
// Reads are positioned reads into the caller's buffer: a page costs one system call, whatever
// the system keeps of the file in memory, and the process holds no more of the file than the
// page cache above it keeps (pages.h). The object takes over no signal of its host program.
//
// Used by the disk page manager (diskpagemanager.h), which owns one and runs it under its database lock;
// the lock record is guarded by a mutex of its own, so lock calls from other threads are safe.
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace plat {
class File;
}

namespace zdb {

// A database file with positioned I/O and single-byte locks. Every operation but create and
// open needs an open file (30376), create and open a closed one (30377).
class TZDBDatabaseFile {
public:
    TZDBDatabaseFile();
    ~TZDBDatabaseFile();
    TZDBDatabaseFile(const TZDBDatabaseFile&) = delete;
    TZDBDatabaseFile& operator=(const TZDBDatabaseFile&) = delete;

    std::string FileName;
    uint8_t AccessMode = 1; // 0 read only, 1 read and write
    uint8_t ShareMode = 0;  // 0 exclusive, 1 shared for reading and writing, 2 shared for reading
    // Set once a lock request failed because the file system keeps no byte-range locks;
    // from then on the locks are kept by this object alone: a request succeeds unless this
    // object already holds the bytes, so that sessions of the process still never share one.
    bool LockingUnavailable = false;
    // Non-zero: every system lock request fails with this Win32 code (a file system without
    // byte-range locks, for tests).
    int InjectedLockError = 0;

    // Creates an empty file for reading and writing, unshared. An existing file is replaced,
    // but never while another object (this process or another) has it open: that raises
    // 30361 with the sharing-violation code 32. A blank name raises 30374.
    void CreateFile(const std::string& fileName);
    // Opens an existing file (30364); AccessMode/ShareMode values outside their range raise
    // 30366/30367.
    void OpenFile(const std::string& fileName, uint8_t accessMode, uint8_t shareMode);
    // Closes the file; a close the system reports as failed raises 30365 (the file is closed
    // all the same).
    void CloseFile();
    bool Opened() const { return file_ != nullptr; }
    int Handle() const; // -1 when closed

    bool Seek(int64_t position);
    void SetPosition(int64_t position, int errorCode = 30372);
    int64_t GetPosition();
    int64_t GetSize();
    void SetSize(int64_t size);
    // Grows the file to Size bytes with the disk space reserved, so that a full disk shows
    // here rather than when the new pages are written (30370 with the disk-full code).
    void Extend(int64_t size);
    void FlushFileBuffers();

    // Reads Count bytes at Position; false when they cannot all be read.
    bool ReadBuffer(void* buffer, int64_t position, int64_t count);
    // Reads Count bytes at Position into the buffers one after the other (Sizes[i] bytes into
    // Buffers[i]) with one system call where it can; false when they cannot all be read.
    bool ReadBuffers(uint8_t* const* buffers, const int32_t* sizes, int32_t count, int64_t position);
    // Same, raising ErrorCode on failure.
    void ReadBufferChecked(void* buffer, int errorCode, int64_t position, int64_t count);
    // Writes Count bytes at Position, raising ErrorCode on failure.
    void WriteBuffer(const void* buffer, int errorCode, int64_t position, int64_t count);

    // Locks held by this object; a second lock on a held byte fails, as does one held by any
    // other object. Results as described at LockingUnavailable.
    bool LockByte(int64_t count, int64_t position);
    bool UnlockByte(int64_t count, int64_t position);
    // Whether any object holds a lock on the bytes; never takes or drops a lock.
    bool IsByteLocked(int64_t position);
    bool IsRegionLocked(int64_t count, int64_t position);

    // Raises errorCode as a read past the file's end does when length, the file's size, is short
    // of needed.
    void CheckHolds(int64_t length, int64_t needed, int errorCode);

    // Whether Win32 error Code means that the file system keeps no byte-range locks.
    static bool IsLockingUnavailableError(int code);

private:
    void checkOpen(const char* operation) const;
    void checkClosed(const char* operation) const;
    [[noreturn]] void raiseIO(int errorCode, const char* what, int64_t position, int64_t count, int sysCode);
    bool systemLock(bool lock, int64_t count, int64_t position);

    std::unique_ptr<plat::File> file_;
    int64_t position_ = 0;
    std::mutex heldLock_;
    std::set<std::pair<int64_t, int64_t>> held_; // (position, count) while LockingUnavailable
};

} // namespace zdb
