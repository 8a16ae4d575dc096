/*
 * Tracks, per session and table, the lock counts and the change stamp that decide whether the
 * session may use cached pages of its current table. Sessions sit in a vector indexed by session
 * ID + 2 and are created on first use, and each session keeps its tables in a list. Lock counts
 * bracket a lock period: its first lock and its last release forget the stamp. SetStamp records
 * the period's first stamp and generation, CommittedOwnChanges carries that generation past the
 * session's own commit, and GetCurrentStamp reports on the last table pushed.
 */
#include "db/storage/pagecachepolicy.h"

#include <algorithm>

#include "db/base/errors.h"

namespace zdb {

TZDBDTPCTableInfo& TZDBDTPCSessionInfo::TableInfo(TZDBTableKey key) {
    for (auto& t : Tables)
        if (t.TableKey == key) return t;
    Tables.emplace_back(key);
    return Tables.back();
}

const TZDBDTPCTableInfo* TZDBDTPCSessionInfo::FindTable(TZDBTableKey key) const {
    for (const auto& t : Tables)
        if (t.TableKey == key) return &t;
    return nullptr;
}

TZDBDTPCSessionInfo& TZDBDiskTablePagesCacheManager::SessionInfo(int32_t sessionID) {
    if (sessionID < -2) throw EZDBException(20186, "Invalid Session ID");
    // Session -2 takes slot 0 and session 5 takes slot 7; the vector grows to fit and each slot is
    // filled once, so later calls return the same object.
    size_t i = size_t(sessionID + 2);
    if (i >= sessions_.size()) sessions_.resize(i + 1);
    if (!sessions_[i]) sessions_[i] = std::make_unique<TZDBDTPCSessionInfo>();
    return *sessions_[i];
}

const TZDBDTPCSessionInfo* TZDBDiskTablePagesCacheManager::FindSession(int32_t sessionID) const {
    if (sessionID < -2) return nullptr;
    size_t i = size_t(sessionID + 2);
    return i < sessions_.size() ? sessions_[i].get() : nullptr;
}

namespace {

// A lock period starts without a stamp: whatever was recorded before belongs to an older
// state of the table.
void countUp(TZDBDTPCTableInfo& t, int32_t& count) {
    // The check comes before the increment, so only the first lock of a period, with both counts
    // at 0, drops the stamp.
    if (!t.Locked()) t.ForgetStamp();
    ++count;
}

void countDown(TZDBDTPCTableInfo& t, int32_t& count) {
    if (count > 0) --count;
    if (!t.Locked()) t.ForgetStamp();
}

} // namespace

void TZDBDiskTablePagesCacheManager::IncReadLocks(int32_t sessionID, TZDBTableKey key) {
    auto& t = SessionInfo(sessionID).TableInfo(key);
    countUp(t, t.ReadLockCount);
}

void TZDBDiskTablePagesCacheManager::DecReadLocks(int32_t sessionID, TZDBTableKey key) {
    auto& t = SessionInfo(sessionID).TableInfo(key);
    countDown(t, t.ReadLockCount);
}

void TZDBDiskTablePagesCacheManager::IncWriteLocks(int32_t sessionID, TZDBTableKey key) {
    auto& t = SessionInfo(sessionID).TableInfo(key);
    countUp(t, t.WriteLockCount);
}

void TZDBDiskTablePagesCacheManager::DecWriteLocks(int32_t sessionID, TZDBTableKey key) {
    auto& t = SessionInfo(sessionID).TableInfo(key);
    countDown(t, t.WriteLockCount);
}

bool TZDBDiskTablePagesCacheManager::IsStampValid(int32_t sessionID, TZDBTableKey key) const {
    const auto* s = FindSession(sessionID);
    const auto* t = s ? s->FindTable(key) : nullptr;
    return t && t->StampValid;
}

void TZDBDiskTablePagesCacheManager::SetStamp(int32_t sessionID, TZDBTableKey key, uint32_t value) {
    auto& t = SessionInfo(sessionID).TableInfo(key);
    if (!t.Locked() || t.StampValid) return;
    t.Stamp = value;
    t.StampValid = true;
    // A new generation comes from the manager-wide counter only when the table's counter has
    // moved: a period that reads 17 again, as the last generation left it, keeps that generation
    // and its validated pages.
    if (t.Generation == 0 || t.GenerationCounter != value) {
        t.Generation = ++lastGeneration_;
        t.GenerationCounter = value;
    }
}

void TZDBDiskTablePagesCacheManager::CommittedOwnChanges(int32_t sessionID, TZDBTableKey key,
                                                         uint32_t newCounter) {
    auto& t = SessionInfo(sessionID).TableInfo(key);
    // If any condition fails, the generation stays as it was, so the next period that reads a
    // different counter starts a new one.
    if (t.WriteLockCount <= 0 || !t.StampValid || t.Generation == 0 || t.GenerationCounter != t.Stamp) return;
    t.GenerationCounter = newCounter;
}

void TZDBDiskTablePagesCacheManager::PushCurrentTable(int32_t sessionID, TZDBTableKey key) {
    SessionInfo(sessionID).CurrentTables.push_back(key);
}

void TZDBDiskTablePagesCacheManager::RemoveCurrentTable(int32_t sessionID, TZDBTableKey key) {
    auto* s = const_cast<TZDBDTPCSessionInfo*>(FindSession(sessionID));
    if (!s) return;
    auto& list = s->CurrentTables;
    // Searching from the end removes the latest push of the key, so nested scopes on one table
    // unwind in order.
    auto it = std::find(list.rbegin(), list.rend(), key);
    if (it != list.rend()) list.erase(std::next(it).base());
}

bool TZDBDiskTablePagesCacheManager::GetCurrentStamp(int32_t sessionID, TZDBTableKey& key,
                                                     uint32_t& stamp) const {
    uint64_t generation = 0;
    return GetCurrentStamp(sessionID, key, stamp, generation);
}

bool TZDBDiskTablePagesCacheManager::GetCurrentStamp(int32_t sessionID, TZDBTableKey& key, uint32_t& stamp,
                                                     uint64_t& generation) const {
    const auto* s = FindSession(sessionID);
    if (!s || s->CurrentTables.empty()) return false;
    // Only the top entry counts; an earlier current table is not consulted.
    const auto* t = s->FindTable(s->CurrentTables.back());
    if (!t || !t->Locked() || !t->StampValid) return false;
    key = t->TableKey;
    stamp = t->Stamp;
    generation = t->Generation;
    return true;
}

} // namespace zdb
