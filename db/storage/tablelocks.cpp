/*
 * Keeps table locks between sessions, and between processes that share one database, through a
 * per-table locks file. Each session has a lock byte per lock type, the locks file holds those
 * bytes, and the file's own whole-file lock serialises every check-and-set on them.
 * TZDBDatabaseTableLockManager keeps each session's list of held entries, with counts, under its
 * mutex. It touches the file only for the first lock on a table that no lock the session already
 * holds covers, and it hands bytes down to covered locks when the covering one goes. The table's
 * key is the locks file's start page number.
 */
#include "db/storage/tablelocks.h"

#include <algorithm>

#include "db/base/errors.h"
#include "db/storage/basesession.h"
#include "db/storage/diskpagemanager.h"

namespace zdb {

namespace {

// Row: type held by another session; column: type wanted.
constexpr uint8_t Compatible[7][7] = {
    {1, 1, 1, 1, 1, 1, 0}, {1, 1, 1, 1, 0, 1, 0}, {1, 1, 1, 0, 1, 1, 0}, {1, 1, 0, 0, 0, 1, 0},
    {1, 0, 1, 0, 0, 1, 0}, {1, 1, 1, 1, 1, 1, 0}, {0, 0, 0, 0, 0, 0, 0},
};

} // namespace

// Row is the type another session holds, column the type wanted. Any type past ltExclusive is
// outside the table and counts as incompatible with everything.
bool LockTypesCompatible(TZDBLockType held, TZDBLockType wanted) {
    return held <= ltExclusive && wanted <= ltExclusive && Compatible[held][wanted] != 0;
}

// a covers b when, for every wanted type, a admits it no more often than b does, so anything b
// keeps out, a keeps out too. A type past ltExclusive neither covers nor is covered.
bool LockTypeCovers(TZDBLockType a, TZDBLockType b) {
    if (a > ltExclusive || b > ltExclusive) return false;
    for (int w = 0; w <= ltExclusive; ++w)
        if (Compatible[a][w] > Compatible[b][w]) return false;
    return true;
}

// --- locks file --------------------------------------------------------------------------

TZDBInternalDBDirectAccessFile& TZDBTableLocksFile::file(int code) const {
    // Each caller passes its own error code, so the code tells which operation found no open file.
    if (!LocksFile) throw EZDBException(code, "Nil pointer occured");
    return *LocksFile;
}

// The file is created and not kept open; the returned start page is the key that OpenLocksFile and
// the lock lists use for this table.
int32_t TZDBTableLocksFile::CreateLocksFile(int32_t sessionCount) {
    TZDBInternalDBDirectAccessFile created(PageManager, ptTableLocks);
    created.CreateFile(12 * sessionCount);
    return created.StartPageNo;
}

// With 4 sessions the file was created at 48 bytes, so 48 / 12 gives SessionCount 4, whatever
// count this process was started with.
void TZDBTableLocksFile::OpenLocksFile(int32_t startPageNo) {
    auto opened = std::make_unique<TZDBInternalDBDirectAccessFile>(PageManager, ptTableLocks);
    opened->OpenFile(startPageNo);
    // Every process counts the slots from the stored size, as the file was created.
    SessionCount = opened->GetSize() / 12;
    LocksFile = std::move(opened);
}

void TZDBTableLocksFile::DeleteLocksFile() {
    // When no file is open nothing is deleted; the pointer is cleared either way.
    if (LocksFile) LocksFile->DeleteFile(-1);
    LocksFile.reset();
}

int32_t TZDBTableLocksFile::GetStartPageNo() const {
    return file(10483).StartPageNo;
}

bool TZDBTableLocksFile::LockFile() {
    return file(10489).LockFile();
}

bool TZDBTableLocksFile::UnlockFile() {
    return file(10490).UnlockFile();
}

// A session number outside the file's slot count has no byte to take, so it is refused before any
// offset is computed.
void TZDBTableLocksFile::checkSession(int32_t sessionID) const {
    if (sessionID < 0 || sessionID >= SessionCount)
        throw EZDBException(
            20200,
            "Cannot set table lock. Try to repair database or to increase number of allowed connections");
}

// The open-file check runs before the session check, so a missing file reports 10491 first. Lock
// bytes form one row of SessionCount bytes per type; with SessionCount 4, session 1 taking type 2
// locks byte 2*4+1 = 9.
bool TZDBTableLocksFile::SetTableLock(int32_t sessionID, TZDBLockType type) {
    auto& f = file(10491);
    checkSession(sessionID);
    // Types at or past ltRecord have no row here and are refused without touching the file.
    if (type >= ltRecord) return false;
    return f.LockByte(type * SessionCount + sessionID);
}

bool TZDBTableLocksFile::ReleaseTableLock(int32_t sessionID, TZDBLockType type) {
    auto& f = file(10492);
    checkSession(sessionID);
    if (type >= ltRecord) return false;
    return f.UnlockByte(type * SessionCount + sessionID);
}

// Tests every byte of the row except the session's own: with SessionCount 4, session 1 and row 2,
// that is byte 8 (length 1) and bytes 10 to 11 (length 4-1-1 = 2).
bool TZDBTableLocksFile::othersHold(int32_t sessionID, int32_t row) {
    auto& f = file(10493);
    const int32_t base = row * SessionCount;
    return f.IsRegionLocked(base, sessionID) ||
           f.IsRegionLocked(base + sessionID + 1, SessionCount - sessionID - 1);
}

bool TZDBTableLocksFile::IsTableLockedByOthers(int32_t sessionID, TZDBLockType type) {
    checkSession(sessionID);
    if (type >= ltRecord) return false;
    return othersHold(sessionID, type);
}

// Refuses when another session holds any type that is incompatible with the wanted one. A type
// past ltExclusive always counts as incompatible, so other sessions' bytes in its row are tested
// too.
bool TZDBTableLocksFile::CanLock(int32_t sessionID, TZDBLockType type, bool ignoreEdit) {
    checkSession(sessionID);
    for (TZDBLockType held = ltOpen; held <= ltRecord; ++held) {
        if (LockTypesCompatible(held, type)) continue;
        // With ignoreEdit, another session's edit lock does not stop a transaction-write.
        if (ignoreEdit && held == ltEdit && type == ltTransactionWrite) continue;
        if (othersHold(sessionID, held)) return false;
    }
    return true;
}

// Stores the record's ID after the six rows of lock bytes, in slots 6 bytes apart: with
// SessionCount 4, session 1 writes at 6*4+6*1 = 30. The last slot ends at 12*SessionCount, which
// is the file's size.
bool TZDBTableLocksFile::SetRecordLock(int32_t sessionID, const TZDBRecordID& record) {
    auto& f = file(10494);
    checkSession(sessionID);
    if (!f.LockByte(5 * SessionCount + sessionID)) return false;
    uint8_t raw[TZDBRecordID::StoredSize];
    record.Encode(raw);
    f.DirectWriteBuffer(raw, TZDBRecordID::StoredSize, 6 * SessionCount + 6 * sessionID);
    return true;
}

// Only the byte is released; the stale ID stays, but readers ignore IDs of sessions whose byte is
// free.
bool TZDBTableLocksFile::ReleaseRecordLock(int32_t sessionID) {
    auto& f = file(10494);
    checkSession(sessionID);
    return f.UnlockByte(5 * SessionCount + sessionID);
}

// The cheap row test comes first; only if another session holds a record byte are the stored IDs
// of those sessions read and compared.
bool TZDBTableLocksFile::IsRecordLockedByOthers(int32_t sessionID, const TZDBRecordID& record) {
    auto& f = file(10494);
    checkSession(sessionID);
    if (!othersHold(sessionID, ltRecord)) return false;
    for (int32_t i = 0; i < SessionCount; ++i) {
        if (i == sessionID || !f.IsByteLocked(5 * SessionCount + i)) continue;
        uint8_t raw[TZDBRecordID::StoredSize];
        f.DirectReadBuffer(raw, TZDBRecordID::StoredSize, 6 * SessionCount + 6 * i);
        if (TZDBRecordID::Decode(raw) == record) return true;
    }
    return false;
}

// --- lock lists --------------------------------------------------------------------------

int TZDBTableLockList::IndexOf(TZDBLockType type, int32_t tableKey) const {
    // Linear search; the first entry matching both type and table wins.
    for (size_t i = 0; i < Entries.size(); ++i)
        if (Entries[i].Type == type && Entries[i].TableKey == tableKey) return int(i);
    return -1;
}

// Record entries never count as covering, whatever their type order.
bool TZDBTableLockList::HoldsCovering(TZDBLockType type, int32_t tableKey) const {
    // Only a lock on the same table covers: a lock on another table protects nothing here.
    return std::any_of(Entries.begin(), Entries.end(), [&](const TZDBTableLockEntry& e) {
        return e.TableKey == tableKey && e.Type != ltRecord && LockTypeCovers(e.Type, type);
    });
}

// --- manager -----------------------------------------------------------------------------

TZDBDatabaseTableLockManager::TZDBDatabaseTableLockManager(int32_t sessionCount,
                                                           TZDBDiskPageManager* pageManager)
    : SessionCount(sessionCount), PageManager(pageManager),
      sessionLocks_(size_t(std::max(sessionCount, 0)) + 2) {}

TZDBDatabaseTableLockManager::~TZDBDatabaseTableLockManager() = default;

// In an exclusively opened or single-user database every request succeeds at once, and nothing is
// recorded in the lists or the file.
bool TZDBDatabaseTableLockManager::grantsAll() const {
    return PageManager->Exclusive() || !PageManager->MultiUser;
}

// The list index is sessionID+2; the vector grows on demand for an ID beyond the size given at
// construction.
TZDBTableLockList& TZDBDatabaseTableLockManager::list(int32_t sessionID) {
    if (sessionID < SystemSessionID) throw EZDBException(20186, "Invalid Session ID");
    const auto index = size_t(sessionID + 2);
    if (index >= sessionLocks_.size()) sessionLocks_.resize(index + 1);
    return sessionLocks_[index];
}

// The list is returned by value, so the caller gets a copy taken under the mutex.
TZDBTableLockList TZDBDatabaseTableLockManager::SessionLocks(int32_t sessionID) {
    Guard guard(lock_);
    return list(sessionID);
}

// The mutex is released while sleeping so other threads can lock and unlock meanwhile. State read
// before the call may have changed when it returns.
void TZDBDatabaseTableLockManager::sleep(Guard& guard, uint32_t ms) {
    guard.unlock();
    if (PageManager->Sleep) PageManager->Sleep(ms);
    guard.lock();
}

// Tries the file lock PageManager->LockTries times, at least once, sleeping between tries. It
// unlocks the file even when the action throws, and returns false if the file lock was never
// obtained.
bool TZDBDatabaseTableLockManager::underFileLock(Guard& guard, TZDBTableLocksFile& locksFile,
                                                 const std::function<bool()>& action) {
    // An exclusive holder already has the file lock.
    for (const auto& locks : sessionLocks_)
        if (locks.IndexOf(ltExclusive, locksFile.GetStartPageNo()) >= 0) {
            const auto& e = locks.Entries[size_t(locks.IndexOf(ltExclusive, locksFile.GetStartPageNo()))];
            if (e.HasFileByte) return action();
        }
    for (int32_t i = 0; i < std::max(PageManager->LockTries, 1); ++i) {
        if (i > 0) sleep(guard, PageManager->LockDelayMs);
        if (locksFile.LockFile()) {
            bool done = false;
            try {
                done = action();
            } catch (...) {
                locksFile.UnlockFile();
                throw;
            }
            locksFile.UnlockFile();
            return done;
        }
    }
    return false;
}

bool TZDBDatabaseTableLockManager::LockTable(int32_t sessionID, TZDBLockType type, bool ignoreEdit,
                                             uint32_t delayMs, int32_t tries, TZDBTableLocksFile& locksFile) {
    Guard guard(lock_);
    return lockTable(guard, sessionID, type, ignoreEdit, delayMs, tries, locksFile);
}

// Three cases are handled in turn. A repeat of a type already held only raises its count, except
// that a second edit lock is refused. A type covered by a held lock is recorded without a file
// byte. Otherwise the session retries for the file lock and the compatibility check.
bool TZDBDatabaseTableLockManager::lockTable(Guard& guard, int32_t sessionID, TZDBLockType type,
                                             bool ignoreEdit, uint32_t delayMs, int32_t tries,
                                             TZDBTableLocksFile& locksFile) {
    if (grantsAll()) return true;
    const int32_t key = locksFile.GetStartPageNo();
    {
        TZDBTableLockList& locks = list(sessionID);
        const int held = locks.IndexOf(type, key);
        if (held >= 0) {
            if (type == ltEdit) return false;
            ++locks.Entries[size_t(held)].Count;
            return true;
        }
        if (locks.HoldsCovering(type, key)) {
            locks.Entries.push_back({type, key, 1, false, ignoreEdit, {}});
            return true;
        }
    }
    bool granted = false;
    for (int32_t i = 0; i < tries && !granted; ++i) {
        if (i > 0) {
            // The wait is half the delay plus a random part up to that half: with delayMs 100,
            // between 50 and 100 ms, so competing sessions do not retry in step.
            const uint32_t half = delayMs / 2;
            sleep(guard, half + (half > 0 && PageManager->Random ? PageManager->Random(half) : 0));
        }
        if (!locksFile.LockFile()) continue;
        if (locksFile.CanLock(sessionID, type, ignoreEdit)) {
            // An exclusive lock sets no byte; holding the whole locks file is the lock.
            if (type != ltExclusive && !locksFile.SetTableLock(sessionID, type)) {
                locksFile.UnlockFile();
                throw EZDBException(20203, "Cannot set table lock");
            }
            granted = true;
        } else {
            locksFile.UnlockFile();
        }
    }
    if (!granted) return false;
    list(sessionID).Entries.push_back({type, key, 1, true, ignoreEdit, {}});
    // An exclusive holder keeps the whole locks file until it lets the table go.
    if (type != ltExclusive) locksFile.UnlockFile();
    return true;
}

bool TZDBDatabaseTableLockManager::UnlockTable(int32_t sessionID, TZDBLockType type, bool force,
                                               bool ignoreMissing, TZDBTableLocksFile& locksFile) {
    Guard guard(lock_);
    return unlockTable(guard, sessionID, type, force, ignoreMissing, locksFile);
}

// A counted entry only drops its count unless force is given. When the removed entry owned a file
// byte, covered entries of the same table first take bytes of their own, so their protection
// survives. Then the byte or the exclusive file lock is given up. On any failure the removed entry
// goes back into the list, at its end.
bool TZDBDatabaseTableLockManager::unlockTable(Guard& guard, int32_t sessionID, TZDBLockType type, bool force,
                                               bool ignoreMissing, TZDBTableLocksFile& locksFile) {
    if (grantsAll()) return true;
    const int32_t key = locksFile.GetStartPageNo();
    TZDBTableLockList& locks = list(sessionID);
    const int index = locks.IndexOf(type, key);
    if (index < 0) {
        if (ignoreMissing) return true;
        throw EZDBException(20202, "Cannot remove table lock. Lock not found");
    }
    TZDBTableLockEntry& entry = locks.Entries[size_t(index)];
    if (--entry.Count > 0 && !force) return true;
    const TZDBTableLockEntry removed = entry;
    locks.Entries.erase(locks.Entries.begin() + index);
    // A covered entry never owned a byte, so the file is left alone.
    if (!removed.HasFileByte) return true;

    const bool exclusive = removed.Type == ltExclusive;
    // Locks it covered keep their protection with bytes of their own.
    auto giveBytes = [&] {
        for (TZDBTableLockEntry& e : list(sessionID).Entries) {
            if (e.TableKey != key || e.HasFileByte || !LockTypeCovers(removed.Type, e.Type) ||
                e.Type == ltExclusive)
                continue;
            const bool set = e.Type == ltRecord ? locksFile.SetRecordLock(sessionID, e.Record)
                                                : locksFile.SetTableLock(sessionID, e.Type);
            if (!set) throw EZDBException(20203, "Cannot set table lock");
            e.HasFileByte = true;
        }
        return true;
    };
    bool released = false;
    try {
        if (exclusive) {
            // The exclusive holder still has the file lock, so the bytes are set directly before
            // it is released.
            giveBytes();
            released = locksFile.UnlockFile();
        } else {
            const bool covered = std::any_of(locks.Entries.begin(), locks.Entries.end(), [&](const auto& e) {
                return e.TableKey == key && !e.HasFileByte && LockTypeCovers(removed.Type, e.Type);
            });
            if (covered && !underFileLock(guard, locksFile, giveBytes))
                throw EZDBException(20203, "Cannot set table lock");
            released = underFileLock(guard, locksFile,
                                     [&] { return locksFile.ReleaseTableLock(sessionID, removed.Type); });
        }
    } catch (...) {
        list(sessionID).Entries.push_back(removed);
        throw;
    }
    if (!released) {
        list(sessionID).Entries.push_back(removed);
        throw EZDBException(20204, "Cannot unlock table");
    }
    return true;
}

// A session holds one record lock per table; a second request returns false. Under the session's
// own exclusive lock (with its byte), or under a transaction-write whose CommitFlag is clear, the
// record lock is recorded without touching the file.
bool TZDBDatabaseTableLockManager::LockRecord(int32_t sessionID, TZDBTableLocksFile& locksFile,
                                              uint32_t delayMs, int32_t tries, const TZDBRecordID& record) {
    Guard guard(lock_);
    if (grantsAll()) return true;
    const int32_t key = locksFile.GetStartPageNo();
    {
        TZDBTableLockList& locks = list(sessionID);
        if (locks.IndexOf(ltRecord, key) >= 0) return false;
        const bool unshared = std::any_of(locks.Entries.begin(), locks.Entries.end(), [&](const auto& e) {
            return e.TableKey == key && ((e.Type == ltExclusive && e.HasFileByte) ||
                                         (e.Type == ltTransactionWrite && !e.CommitFlag));
        });
        if (unshared) {
            locks.Entries.push_back({ltRecord, key, 1, false, false, record});
            return true;
        }
    }
    bool granted = false;
    for (int32_t i = 0; i < tries && !granted; ++i) {
        if (i > 0) sleep(guard, delayMs);
        if (!locksFile.LockFile()) continue;
        try {
            if (!locksFile.IsRecordLockedByOthers(sessionID, record)) {
                if (!locksFile.SetRecordLock(sessionID, record))
                    throw EZDBException(20205, "Cannot lock record");
                granted = true;
            }
        } catch (...) {
            locksFile.UnlockFile();
            throw;
        }
        locksFile.UnlockFile();
    }
    if (!granted) return false;
    list(sessionID).Entries.push_back({ltRecord, key, 1, true, false, record});
    return true;
}

// The record argument is not used; the session's single record entry for the table is removed. The
// result is false when there is none.
bool TZDBDatabaseTableLockManager::UnlockRecord(int32_t sessionID, TZDBTableLocksFile& locksFile,
                                                const TZDBRecordID& record) {
    (void)record;
    Guard guard(lock_);
    if (grantsAll()) return true;
    const int32_t key = locksFile.GetStartPageNo();
    TZDBTableLockList& locks = list(sessionID);
    const int index = locks.IndexOf(ltRecord, key);
    if (index < 0) return false;
    const TZDBTableLockEntry removed = locks.Entries[size_t(index)];
    locks.Entries.erase(locks.Entries.begin() + index);
    if (!removed.HasFileByte) return true;
    if (!underFileLock(guard, locksFile, [&] { return locksFile.ReleaseRecordLock(sessionID); })) {
        list(sessionID).Entries.push_back(removed);
        throw EZDBException(20206, "Cannot unlock record");
    }
    return true;
}

// Takes a write lock, with edit locks ignored and the commit timing, on every table the session
// holds a transaction-write on but no write. It is all or nothing: after a failure every write
// lock the session holds is force-released, including ones it held before the call. The method
// then returns false, or throws if any write lock survived.
bool TZDBDatabaseTableLockManager::LockModifiedTables(int32_t sessionID) {
    Guard guard(lock_);
    if (grantsAll()) return true;
    std::vector<int32_t> keys;
    for (const TZDBTableLockEntry& e : list(sessionID).Entries)
        if (e.Type == ltTransactionWrite && list(sessionID).IndexOf(ltWrite, e.TableKey) < 0 &&
            std::find(keys.begin(), keys.end(), e.TableKey) == keys.end())
            keys.push_back(e.TableKey);
    bool granted = true;
    for (int32_t key : keys) {
        TZDBTableLocksFile locksFile(PageManager);
        locksFile.OpenLocksFile(key);
        if (!lockTable(guard, sessionID, ltWrite, true, CommitDelayMs, CommitTries, locksFile)) {
            granted = false;
            break;
        }
    }
    if (granted) return true;
    std::vector<int32_t> written;
    for (const TZDBTableLockEntry& e : list(sessionID).Entries)
        if (e.Type == ltWrite) written.push_back(e.TableKey);
    for (int32_t key : written) {
        TZDBTableLocksFile locksFile(PageManager);
        locksFile.OpenLocksFile(key);
        unlockTable(guard, sessionID, ltWrite, true, true, locksFile);
    }
    for (const TZDBTableLockEntry& e : list(sessionID).Entries)
        if (e.Type == ltWrite) throw EZDBException(20234, "Some table locks still exist");
    return false;
}

// Before the transaction locks go, each table with a record lock but no exclusive or edit lock
// gets an edit lock, so the record lock stays covered. If any edit lock is refused, nothing is
// released and the result is false.
bool TZDBDatabaseTableLockManager::ReleaseTransactionLocks(int32_t sessionID) {
    Guard guard(lock_);
    if (grantsAll()) return true;
    bool ok = true;
    std::vector<int32_t> recordTables;
    for (const TZDBTableLockEntry& e : list(sessionID).Entries)
        if (e.Type == ltRecord) recordTables.push_back(e.TableKey);
    for (int32_t key : recordTables) {
        const TZDBTableLockList& locks = list(sessionID);
        if (locks.IndexOf(ltExclusive, key) >= 0 || locks.IndexOf(ltEdit, key) >= 0) continue;
        TZDBTableLocksFile locksFile(PageManager);
        locksFile.OpenLocksFile(key);
        if (!lockTable(guard, sessionID, ltEdit, true, CommitDelayMs, CommitTries, locksFile)) ok = false;
    }
    if (!ok) return false;
    std::vector<std::pair<TZDBLockType, int32_t>> transaction;
    for (const TZDBTableLockEntry& e : list(sessionID).Entries)
        if (e.Type == ltTransactionWrite || e.Type == ltWrite) transaction.emplace_back(e.Type, e.TableKey);
    for (auto [type, key] : transaction) {
        TZDBTableLocksFile locksFile(PageManager);
        locksFile.OpenLocksFile(key);
        unlockTable(guard, sessionID, type, true, true, locksFile);
    }
    return true;
}

void TZDBDatabaseTableLockManager::ReleaseAllLocks(int32_t sessionID) {
    Guard guard(lock_);
    if (grantsAll()) {
        list(sessionID).Entries.clear();
        return;
    }
    // Record locks and shared types first, the exclusive locks that cover them last.
    for (int pass = 0; pass < 2; ++pass) {
        // The loop works on a copy because unlocking removes entries from the live list.
        std::vector<TZDBTableLockEntry> entries = list(sessionID).Entries;
        for (const TZDBTableLockEntry& e : entries) {
            // Releasing the exclusive locks last means the entries they covered are already gone,
            // so no bytes are handed down to locks that are about to go anyway.
            if ((e.Type == ltExclusive) != (pass == 1)) continue;
            try {
                TZDBTableLocksFile locksFile(PageManager);
                locksFile.OpenLocksFile(e.TableKey);
                TZDBTableLockList& locks = list(sessionID);
                if (e.Type == ltRecord) {
                    const int i = locks.IndexOf(ltRecord, e.TableKey);
                    if (i < 0) continue;
                    const bool byte = locks.Entries[size_t(i)].HasFileByte;
                    locks.Entries.erase(locks.Entries.begin() + i);
                    if (byte)
                        underFileLock(guard, locksFile,
                                      [&] { return locksFile.ReleaseRecordLock(sessionID); });
                } else {
                    unlockTable(guard, sessionID, e.Type, true, true, locksFile);
                }
            } catch (...) {
                // The byte goes with the slot's process at the latest.
            }
        }
    }
    // Entries whose release threw are dropped from the list as well.
    list(sessionID).Entries.clear();
}

} // namespace zdb
