// The per-session cache policy, alone and inside two page managers sharing one store (two
// processes on one database file).
#include <gtest/gtest.h>

#include "db/base/tests/support/native_code.h"
#include "db/storage/pagecachepolicy.h"
#include "db/storage/pages.h"
#include "db/storage/tests/support/memory_page_store.h"

using namespace zdb;
using zdbtest::codeOf;

namespace {

constexpr int32_t PageSize = 256;
constexpr int32_t S = 3;                   // the session under test
constexpr TZDBTableKey T1 = 101, T2 = 102; // two tables

bool currentStamp(const TZDBDiskTablePagesCacheManager& m, int32_t session, TZDBTableKey& key,
                  uint32_t& stamp) {
    return m.GetCurrentStamp(session, key, stamp);
}

} // namespace

TEST(PagesCachePolicy, StampsLiveForOneLockPeriod) {
    TZDBDiskTablePagesCacheManager m;
    TZDBTableKey key = 0;
    uint32_t stamp = 0;

    m.SetStamp(S, T1, 7); // not locked: nothing recorded
    EXPECT_FALSE(m.IsStampValid(S, T1));
    m.IncReadLocks(S, T1);
    EXPECT_FALSE(currentStamp(m, S, key, stamp)); // no current table
    TZDBCurrentTableScope scope(m, S, T1);
    EXPECT_FALSE(currentStamp(m, S, key, stamp)); // no stamp yet
    m.SetStamp(S, T1, 7);
    m.SetStamp(S, T1, 8); // the first value stays
    ASSERT_TRUE(currentStamp(m, S, key, stamp));
    EXPECT_EQ(key, T1);
    EXPECT_EQ(stamp, 7u);

    m.IncWriteLocks(S, T1);
    m.DecReadLocks(S, T1);
    m.DecReadLocks(S, T1); // already 0: stays 0
    EXPECT_TRUE(m.IsStampValid(S, T1));
    m.DecWriteLocks(S, T1);
    EXPECT_FALSE(m.IsStampValid(S, T1));
    EXPECT_EQ(m.FindSession(S)->FindTable(T1)->Stamp, 0xFFFFFFFFu);
    EXPECT_FALSE(currentStamp(m, S, key, stamp));

    m.IncReadLocks(S, T1);
    m.SetStamp(S, T1, 9);
    ASSERT_TRUE(currentStamp(m, S, key, stamp));
    EXPECT_EQ(stamp, 9u);
    EXPECT_EQ(m.FindSession(S)->FindTable(T1)->ReadLockCount, 1);
    EXPECT_FALSE(m.IsStampValid(S + 1, T1)); // other sessions are apart
    EXPECT_EQ(codeOf([&] { m.IncReadLocks(-3, T1); }), 20186);
}

TEST(PagesCachePolicy, CurrentTableIsTheLastPushed) {
    TZDBDiskTablePagesCacheManager m;
    for (TZDBTableKey t : {T1, T2}) {
        m.IncReadLocks(S, t);
        m.SetStamp(S, t, uint32_t(t));
    }
    TZDBTableKey key = 0;
    uint32_t stamp = 0;
    m.PushCurrentTable(S, T1);
    {
        TZDBCurrentTableScope inner(m, S, T2);
        ASSERT_TRUE(m.GetCurrentStamp(S, key, stamp));
        EXPECT_EQ(key, T2);
        m.PushCurrentTable(S, T1);
        m.RemoveCurrentTable(S, T2); // the last entry of that table, wherever it is
        ASSERT_TRUE(m.GetCurrentStamp(S, key, stamp));
        EXPECT_EQ(key, T1);
        m.PushCurrentTable(S, T2);
    }
    EXPECT_EQ(m.FindSession(S)->CurrentTables, (std::vector<TZDBTableKey>{T1, T1}));
    m.RemoveCurrentTable(S, T1);
    m.RemoveCurrentTable(S, T1);
    m.RemoveCurrentTable(S, T1); // absent: nothing happens
    EXPECT_FALSE(m.GetCurrentStamp(S, key, stamp));
}

namespace {

// Process P and another process Q sharing one store; session S of P reads, session S of Q
// writes. Pages 0..5 belong to table T1.
class TwoProcesses : public ::testing::Test {
protected:
    TwoProcesses() : store(PageSize), p(PageSize, 40, &store), q(PageSize, 40, &store) {
        for (int n = 0; n < 6; ++n)
            store.Put(n, ptTableRecord, uint8_t(n), 1000 + n);
        p.MultiUser = q.MultiUser = true;
        store.ResetCounts();
    }
    // A read bracket of session S in P on table Key whose change stamp is Stamp.
    uint8_t readLocked(int32_t pageNo, TZDBTableKey key, uint32_t stamp, bool checkCache = true) {
        auto& policy = p.PagesCacheManager();
        policy.IncReadLocks(S, key);
        policy.SetStamp(S, key, stamp);
        TZDBCurrentTableScope scope(policy, S, key);
        uint8_t mark = p.GetPageRef(S, pageNo, checkCache, ptTableRecord)->GetData()[0];
        policy.DecReadLocks(S, key);
        return mark;
    }
    void commitInQ(int32_t pageNo, uint8_t mark) {
        {
            TZDBPageRef page = q.GetPageRef(S, pageNo, true, ptTableRecord);
            page->GetData()[0] = mark;
            page->Modified = true;
        }
        q.Commit(S);
    }

    zdbtest::MemoryPageStore store;
    TZDBPageManager p, q;
};

} // namespace

TEST_F(TwoProcesses, PagesValidatedUnderTheSameStampAreNotCheckedAgain) {
    EXPECT_EQ(readLocked(2, T1, 50), 2);
    EXPECT_EQ(store.Reads, 1);
    store.ResetCounts();
    EXPECT_EQ(readLocked(2, T1, 50), 2); // the table did not change
    EXPECT_EQ(store.Reads + store.VersionReads, 0);

    commitInQ(2, 20); // the table changes: its stamp moves on
    store.ResetCounts();
    EXPECT_EQ(readLocked(2, T1, 51), 20);
    EXPECT_EQ(store.VersionReads, 1);
    EXPECT_EQ(store.Reads, 1);
    store.ResetCounts();
    EXPECT_EQ(readLocked(2, T1, 51), 20);
    EXPECT_EQ(store.Reads + store.VersionReads, 0);
}

TEST_F(TwoProcesses, WithoutACurrentTableEveryUseComparesTheVersion) {
    auto plainRead = [&](int32_t n, bool check = true) {
        return p.GetPageRef(S, n, check, ptAny)->GetData()[0];
    };
    EXPECT_EQ(plainRead(4), 4);
    store.ResetCounts();
    EXPECT_EQ(plainRead(4), 4);
    EXPECT_EQ(store.VersionReads, 1);
    EXPECT_EQ(store.Reads, 0);
    commitInQ(4, 40);
    store.ResetCounts();
    EXPECT_EQ(plainRead(4, false), 4); // no check asked for: the cached copy
    EXPECT_EQ(plainRead(4), 40);
    EXPECT_EQ(store.Reads, 1);
}

// Change stamps of different tables coincide: a page validated for table T1 under stamp 5
// is checked again when the session works on T2 under stamp 5, and another process that
// freed it from T1 and reused it for T2 is seen.
TEST_F(TwoProcesses, StampOfAnotherTableDoesNotValidate) {
    EXPECT_EQ(readLocked(3, T1, 5), 3);
    {
        q.AddSessionPageNo(S, 3);
        q.Commit(S);
        TZDBPageRef reused = q.AddPageRef(S, ptTableRecord);
        ASSERT_EQ(reused->PageNo, 3);
        reused->GetData()[0] = 33;
        reused.Release();
        q.Commit(S);
    }
    store.ResetCounts();
    EXPECT_EQ(readLocked(3, T2, 5), 33);
    EXPECT_EQ(store.VersionReads, 1);
    EXPECT_EQ(store.Reads, 1);
}

// A page freed by the other process keeps its cached contents but takes the freed
// version, so that no later check trusts it.
TEST_F(TwoProcesses, FreedPageTakesTheInvalidVersion) {
    EXPECT_EQ(readLocked(1, T1, 5), 1);
    q.AddSessionPageNo(S, 1);
    q.Commit(S);
    {
        auto& policy = p.PagesCacheManager();
        policy.IncReadLocks(S, T1);
        policy.SetStamp(S, T1, 6);
        TZDBCurrentTableScope scope(policy, S, T1);
        EXPECT_EQ(p.GetPageRef(S, 1, true, ptAny)->GetVersion(), PageVersionInvalid);
        policy.DecReadLocks(S, T1);
    }
}

// A check that has to read the page again and fails drops the cached copy.
TEST_F(TwoProcesses, FailedRereadIsNotKept) {
    EXPECT_EQ(readLocked(5, T1, 5), 5);
    commitInQ(5, 55);
    store.FailReads = {5};
    EXPECT_EQ(codeOf([&] { readLocked(5, T1, 6); }), 20154);
    EXPECT_EQ(p.SharedCache().Find(5), nullptr);
    EXPECT_EQ(p.UsedPageCount(S), 0);
    store.FailReads.clear();
    p.PagesCacheManager().DecReadLocks(S, T1); // the bracket above was left by the error
    EXPECT_EQ(readLocked(5, T1, 7), 55);
}

// The session's own commit under its write lock moves the table's stamp on without making
// the pages it trusted suspect; a commit under a mere read lock carries nothing, and a change
// by the other process is still seen.
TEST_F(TwoProcesses, OwnCommitKeepsThePagesItTrusted) {
    auto& policy = p.PagesCacheManager();
    EXPECT_EQ(readLocked(2, T1, 50), 2);
    {
        policy.IncWriteLocks(S, T1);
        policy.SetStamp(S, T1, 50);
        TZDBCurrentTableScope scope(policy, S, T1);
        {
            TZDBPageRef page = p.GetPageRef(S, 3, true, ptTableRecord);
            page->GetData()[0] = 30;
            page->Modified = true;
        }
        p.Commit(S);
        policy.CommittedOwnChanges(S, T1, 51);
        policy.DecWriteLocks(S, T1);
    }
    store.ResetCounts();
    EXPECT_EQ(readLocked(2, T1, 51), 2);
    EXPECT_EQ(readLocked(3, T1, 51), 30);
    EXPECT_EQ(store.Reads + store.VersionReads, 0);

    policy.IncReadLocks(S, T1);
    policy.SetStamp(S, T1, 51);
    policy.CommittedOwnChanges(S, T1, 52);
    policy.DecReadLocks(S, T1);
    commitInQ(2, 22); // the other process's change takes the table to 52
    store.ResetCounts();
    EXPECT_EQ(readLocked(2, T1, 52), 22);
    EXPECT_EQ(store.VersionReads, 1);
    EXPECT_EQ(store.Reads, 1);
}

// A page this session's own commit wrote, a new one included, is what the file holds: it
// stays trusted under the stamp it was written under. A check made while the session works on
// no table leaves a page found unchanged with the stamp it was validated under; one found
// changed is read again and trusted under no stamp.
TEST_F(TwoProcesses, OwnWritesAndUnchangedPagesStayTrusted) {
    auto& policy = p.PagesCacheManager();
    int32_t added = -1;
    {
        policy.IncWriteLocks(S, T1);
        policy.SetStamp(S, T1, 50);
        TZDBCurrentTableScope scope(policy, S, T1);
        TZDBPageRef page = p.AddPageRef(S, ptTableRecord);
        added = page->PageNo;
        page->GetData()[0] = 77;
        page.Release();
        p.Commit(S);
        policy.CommittedOwnChanges(S, T1, 51);
        policy.DecWriteLocks(S, T1);
    }
    store.ResetCounts();
    EXPECT_EQ(readLocked(added, T1, 51), 77);
    EXPECT_EQ(store.Reads + store.VersionReads, 0);

    auto plainRead = [&](int32_t n) { return p.GetPageRef(S, n, true, ptAny)->GetData()[0]; };
    EXPECT_EQ(readLocked(2, T1, 51), 2);
    store.ResetCounts();
    EXPECT_EQ(plainRead(2), 2);
    EXPECT_EQ(store.VersionReads, 1);
    store.ResetCounts();
    EXPECT_EQ(readLocked(2, T1, 51), 2);
    EXPECT_EQ(store.Reads + store.VersionReads, 0);

    commitInQ(2, 22); // the table moves to 52
    EXPECT_EQ(plainRead(2), 22);
    store.ResetCounts();
    EXPECT_EQ(readLocked(2, T1, 52), 22);
    EXPECT_EQ(store.VersionReads, 1);
}
