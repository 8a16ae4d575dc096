#pragma once
// Table and record locks between sessions and processes sharing a database file.
//
// Every table has a locks file of 12 * N bytes (N session slots) whose bytes are locked, not
// read: byte t * N + s is table lock type t (0..4) of session s, byte 5 * N + s the record
// lock of session s, and 6 * N + 6 * s the record address that session locked (u32 page,
// u16 slot). The locks file's file lock serialises every check-and-set; an exclusive holder
// keeps it for as long as it holds the table.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "db/storage/internalfile.h"
#include "db/storage/recordid.h"

namespace zdb {

using TZDBLockType = uint8_t;
enum : TZDBLockType {
    ltOpen = 0,
    ltRead = 1,
    ltEdit = 2,
    ltTransactionWrite = 3,
    ltWrite = 4,
    ltRecord = 5,
    ltExclusive = 6,
};

// Whether a lock of type Wanted may be granted while another session holds Held.
bool LockTypesCompatible(TZDBLockType held, TZDBLockType wanted);
// Whether holding A grants everything B would (every type compatible with A is with B).
bool LockTypeCovers(TZDBLockType a, TZDBLockType b);

class TZDBTableLocksFile {
public:
    explicit TZDBTableLocksFile(TZDBDiskPageManager* pageManager) : PageManager(pageManager) {}

    TZDBDiskPageManager* PageManager;
    std::unique_ptr<TZDBInternalDBDirectAccessFile> LocksFile;
    int32_t SessionCount = 0;

    // A new locks file in the system session (committed with it); the object stays closed.
    int32_t CreateLocksFile(int32_t sessionCount);
    // N := the stored size div 12.
    void OpenLocksFile(int32_t startPageNo);
    // Its pages are freed at the system session's commit.
    void DeleteLocksFile();
    void CloseLocksFile() { LocksFile.reset(); }
    bool IsOpen() const { return LocksFile != nullptr; }
    // The table's key in the lock lists (10483 when closed).
    int32_t GetStartPageNo() const;

    bool LockFile();
    bool UnlockFile();
    // 20200 for a session beyond the file's slots; type 6 sets nothing (false).
    bool SetTableLock(int32_t sessionID, TZDBLockType type);
    bool ReleaseTableLock(int32_t sessionID, TZDBLockType type);
    bool IsTableLockedByOthers(int32_t sessionID, TZDBLockType type);
    // False when another session holds a type the wanted one is incompatible with; with
    // IgnoreEdit a held edit lock does not block a wanted transaction write.
    bool CanLock(int32_t sessionID, TZDBLockType type, bool ignoreEdit);
    bool SetRecordLock(int32_t sessionID, const TZDBRecordID& record);
    bool ReleaseRecordLock(int32_t sessionID);
    bool IsRecordLockedByOthers(int32_t sessionID, const TZDBRecordID& record);

private:
    TZDBInternalDBDirectAccessFile& file(int code) const;
    void checkSession(int32_t sessionID) const;
    bool othersHold(int32_t sessionID, int32_t row);
};

struct TZDBTableLockEntry {
    TZDBLockType Type = ltOpen;
    int32_t TableKey = -1;
    int32_t Count = 0;
    bool HasFileByte = false;
    bool CommitFlag = false;
    TZDBRecordID Record; // record locks
};

// The locks one session holds. Freeing a list that still holds entries is a fault the
// manager reports (20201) before it frees.
class TZDBTableLockList {
public:
    std::vector<TZDBTableLockEntry> Entries;
    int IndexOf(TZDBLockType type, int32_t tableKey) const;
    bool HoldsCovering(TZDBLockType type, int32_t tableKey) const;
};

class TZDBDatabaseTableLockManager {
public:
    static constexpr uint32_t CommitDelayMs = 900;
    static constexpr int32_t CommitTries = 100;

    // The page manager's Exclusive flag (or a single-user file) grants every lock at once.
    TZDBDatabaseTableLockManager(int32_t sessionCount, TZDBDiskPageManager* pageManager);
    ~TZDBDatabaseTableLockManager();

    int32_t SessionCount;
    TZDBDiskPageManager* PageManager;

    // Tries times, sleeping DelayMs/2 + random(DelayMs/2) between tries; false when refused.
    bool LockTable(int32_t sessionID, TZDBLockType type, bool ignoreEdit, uint32_t delayMs, int32_t tries,
                   TZDBTableLocksFile& locksFile);
    // 20202 for a lock not held (unless IgnoreMissing); 20204 when the byte cannot be released.
    bool UnlockTable(int32_t sessionID, TZDBLockType type, bool force, bool ignoreMissing,
                     TZDBTableLocksFile& locksFile);
    bool LockRecord(int32_t sessionID, TZDBTableLocksFile& locksFile, uint32_t delayMs, int32_t tries,
                    const TZDBRecordID& record);
    bool UnlockRecord(int32_t sessionID, TZDBTableLocksFile& locksFile, const TZDBRecordID& record);
    // Before a commit: a write lock on every table written inside the transaction.
    bool LockModifiedTables(int32_t sessionID);
    // After a commit and at rollback: the transaction's write locks go.
    bool ReleaseTransactionLocks(int32_t sessionID);
    // A session that leaves: every lock it still holds goes.
    void ReleaseAllLocks(int32_t sessionID);

    // A copy of the session's lock list (empty for an unknown session), taken under the
    // manager's lock: other threads may change the list as soon as it is released.
    TZDBTableLockList SessionLocks(int32_t sessionID);

private:
    using Guard = std::unique_lock<std::mutex>;
    bool grantsAll() const;
    TZDBTableLockList& list(int32_t sessionID);
    bool lockTable(Guard& guard, int32_t sessionID, TZDBLockType type, bool ignoreEdit, uint32_t delayMs,
                   int32_t tries, TZDBTableLocksFile& locksFile);
    bool unlockTable(Guard& guard, int32_t sessionID, TZDBLockType type, bool force, bool ignoreMissing,
                     TZDBTableLocksFile& locksFile);
    // Tries an action under the locks file's file lock up to the page manager's LockTries
    // times, with the manager's section released around the waits.
    bool underFileLock(Guard& guard, TZDBTableLocksFile& locksFile, const std::function<bool()>& action);
    void sleep(Guard& guard, uint32_t ms);

    std::vector<TZDBTableLockList> sessionLocks_; // index SessionID + 2
    std::mutex lock_;
};

} // namespace zdb
