#pragma once
// Page cache policy per session (multi-user databases).
//
// Another process may change a table at any time, so a page of the shared cache may be
// stale. A session may use a cached page without asking the store only while it holds a
// read or write lock on the table it works on and the page was validated under the table's
// current change stamp. The table data feeds the lock counts, the stamp (the table's
// modification counter, read when the table became locked) and the table each operation
// works on; the page manager asks GetCurrentStamp.
//
// A stamp is always paired with its table: change counters of different tables coincide,
// so a page freed by one table and reused by another must not pass as validated.
//
// The TZDBDTPC prefix reads "disk table pages cache": TZDBDTPCTableInfo is what one session
// knows of one table, TZDBDTPCSessionInfo what it knows of all the tables it has used.
#include <cstdint>
#include <memory>
#include <vector>

namespace zdb {

// The identity of a table: its table ID (never reused within a database).
using TZDBTableKey = int32_t;

class TZDBDTPCTableInfo {
public:
    explicit TZDBDTPCTableInfo(TZDBTableKey key) : TableKey(key) {}
    TZDBTableKey TableKey;
    int32_t ReadLockCount = 0;
    int32_t WriteLockCount = 0;
    bool StampValid = false;
    uint32_t Stamp = 0xFFFFFFFFu;
    // Pages validated under one generation are current while the table's change counter is
    // GenerationCounter: a later lock period that finds the same counter (or this session's
    // own commit that moved it on) keeps the generation, so those pages need no check. Kept
    // across lock periods; 0 is none.
    uint64_t Generation = 0;
    uint32_t GenerationCounter = 0;

    bool Locked() const { return ReadLockCount > 0 || WriteLockCount > 0; }
    void ForgetStamp() {
        StampValid = false;
        Stamp = 0xFFFFFFFFu;
    }
};

class TZDBDTPCSessionInfo {
public:
    std::vector<TZDBDTPCTableInfo> Tables; // appended on first use
    // The tables the session's operations work on; the last one is the current one.
    std::vector<TZDBTableKey> CurrentTables;

    TZDBDTPCTableInfo& TableInfo(TZDBTableKey key);
    const TZDBDTPCTableInfo* FindTable(TZDBTableKey key) const;
};

class TZDBDiskTablePagesCacheManager {
public:
    // After a read lock (type 1) on the table was taken or released. Decrementing a count
    // of 0 leaves it at 0; when both counts reach 0 the stamp is forgotten.
    void IncReadLocks(int32_t sessionID, TZDBTableKey key);
    void DecReadLocks(int32_t sessionID, TZDBTableKey key);
    // After a write lock (type 4) was taken or released.
    void IncWriteLocks(int32_t sessionID, TZDBTableKey key);
    void DecWriteLocks(int32_t sessionID, TZDBTableKey key);

    bool IsStampValid(int32_t sessionID, TZDBTableKey key) const;
    // Records the table's stamp while the session holds a lock on it, unless one is
    // already valid: the first value after the table became locked stays until the locks
    // end. Without a lock nothing is recorded.
    void SetStamp(int32_t sessionID, TZDBTableKey key, uint32_t value);
    // The session committed its own changes of the table while it held the table's write lock
    // under a valid stamp: nobody else changed the table meanwhile, so the pages of the stamp's
    // generation stay current at the table's new change counter.
    void CommittedOwnChanges(int32_t sessionID, TZDBTableKey key, uint32_t newCounter);

    void PushCurrentTable(int32_t sessionID, TZDBTableKey key);
    // Removes the last entry of that table.
    void RemoveCurrentTable(int32_t sessionID, TZDBTableKey key);

    // For the session's current table: true when the session holds a lock on it and its
    // stamp is valid, with that table and stamp.
    bool GetCurrentStamp(int32_t sessionID, TZDBTableKey& key, uint32_t& stamp) const;
    // The same with the stamp's generation.
    bool GetCurrentStamp(int32_t sessionID, TZDBTableKey& key, uint32_t& stamp, uint64_t& generation) const;

    // Session IDs below -2 raise 20186.
    TZDBDTPCSessionInfo& SessionInfo(int32_t sessionID);
    const TZDBDTPCSessionInfo* FindSession(int32_t sessionID) const;

private:
    std::vector<std::unique_ptr<TZDBDTPCSessionInfo>> sessions_; // index SessionID + 2
    uint64_t lastGeneration_ = 0;
};

// Makes a table the session's current one for the guard's life.
class TZDBCurrentTableScope {
public:
    TZDBCurrentTableScope(TZDBDiskTablePagesCacheManager& manager, int32_t sessionID, TZDBTableKey key)
        : manager_(manager), sessionID_(sessionID), key_(key) {
        manager_.PushCurrentTable(sessionID_, key_);
    }
    ~TZDBCurrentTableScope() { manager_.RemoveCurrentTable(sessionID_, key_); }
    TZDBCurrentTableScope(const TZDBCurrentTableScope&) = delete;
    TZDBCurrentTableScope& operator=(const TZDBCurrentTableScope&) = delete;

private:
    TZDBDiskTablePagesCacheManager& manager_;
    int32_t sessionID_;
    TZDBTableKey key_;
};

} // namespace zdb
