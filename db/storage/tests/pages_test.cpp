// Pages and the page manager over a store in memory.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "db/base/memory.h"
#include "db/base/tests/support/native_code.h"
#include "db/storage/pages.h"
#include "db/storage/tests/support/memory_page_store.h"

using namespace zdb;
using zdbtest::codeOf;
using zdbtest::messageOf;

namespace {

constexpr int32_t PageSize = 256;
constexpr int32_t A = 1, B = 2; // two sessions

uint8_t markOf(TZDBPage* p) {
    return p->GetData()[0];
}

// Ten stored record pages 0..9, the first data byte of page n being n.
class PageManagerTest : public ::testing::TestWithParam<bool> {
protected:
    PageManagerTest() : store(PageSize), pm(PageSize, 40, &store) {
        for (int n = 0; n < 10; ++n)
            store.Put(n, ptTableRecord, uint8_t(n));
        pm.CacheLimit = 100;
        pm.MultiUser = GetParam();
        store.ResetCounts();
    }
    // Gets the page, puts its first data byte to Mark and gives it back.
    void change(int32_t session, int32_t pageNo, uint8_t mark) {
        TZDBPageRef p = pm.GetPageRef(session, pageNo, true, ptTableRecord);
        p->GetData()[0] = mark;
        p->Modified = true;
    }
    uint8_t read(int32_t session, int32_t pageNo) {
        return markOf(pm.GetPageRef(session, pageNo, true, ptAny).Get());
    }

    zdbtest::MemoryPageStore store;
    TZDBPageManager pm;
};

INSTANTIATE_TEST_SUITE_P(Mode, PageManagerTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "MultiUser" : "SingleUser"; });

} // namespace

TEST(PageHeader, InitialHeaderBytesVersionsAndTypeNames) {
    uint8_t b[40];
    TZDBPageHeader{}.Encode(b);
    const uint8_t expected[40] = {'Z',  'D',  'B', 'P', 0, 0, 0, 0, 0,    0,    0xFF, 0xFF, 0xFF, 0xFF,
                                  0,    0,    0,   0,   0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                  0xFF, 0xFF, 0,   0,   0, 0, 0, 0, 0,    0,    0,    0};
    EXPECT_EQ(0, memcmp(b, expected, 40));

    TZDBPageHeader h;
    h.Version = 0x01020304;
    h.PageType = ptTableIndex;
    h.NextPageNo = 77;
    h.CRC = 0xA1B2C3D4;
    h.CipherId = 5;
    h.TableID = 12;
    h.KindInt = -7;
    h.KindWord = 0x1234;
    h.Encode(b);
    EXPECT_EQ(b[4], 0x04);
    EXPECT_EQ(b[8], 12);
    EXPECT_EQ(b[20], 5);
    TZDBPageHeader d = TZDBPageHeader::Decode(b);
    EXPECT_TRUE(d.HasMagic());
    EXPECT_EQ(d.Version, h.Version);
    EXPECT_EQ(d.NextPageNo, 77);
    EXPECT_EQ(d.CRC, h.CRC);
    EXPECT_EQ(d.TableID, 12);
    EXPECT_EQ(d.KindInt, -7);
    EXPECT_EQ(d.KindWord, 0x1234);

    EXPECT_EQ(NextPageVersion(5), 6u);
    EXPECT_EQ(NextPageVersion(0x7FFFFFFBu), 0x7FFFFFFCu);
    EXPECT_EQ(NextPageVersion(0x7FFFFFFCu), 0u);

    EXPECT_EQ(PageTypeName(ptUnknown), "Unknown Page");
    EXPECT_EQ(PageTypeName(ptTableRecord), "TableRecord Page");
    EXPECT_EQ(PageTypeName(ptTableIndex), "TableIndex Page");
    EXPECT_EQ(codeOf([] { PageTypeName(13); }), 30382);
}

TEST(PageManagerLimits, CacheLimitFollowsAvailableMemory) {
    struct Case {
        int64_t available;
        int32_t limit;
    } cases[] = {{32ll << 20, 512}, {64ll << 20, 1000}, {16ll << 30, 1000}, {int64_t(1) << 62, 1000}, {0, 1}};
    for (auto c : cases)
        EXPECT_EQ(TZDBPageManager::CacheLimitFor(c.available), c.limit) << c.available;
}

TEST(PageController, ResizeChecksAndOwnsTheBuffer) {
    zdbtest::MemoryPageStore store(PageSize);
    TZDBPageManager pm(PageSize, 40, &store);
    TZDBPage page(&pm);
    TZDBPageController c(&page);
    EXPECT_EQ(codeOf([&] { c.Resize(PageSize * 2); }), 20038);
    std::vector<uint8_t> kept(PageSize, 0x5A);
    page.SetBorrowedBuffer(kept.data());
    EXPECT_EQ(codeOf([&] { c.Resize(PageSize - 1); }), 20039);
    c.Resize(PageSize * 2);
    EXPECT_TRUE(page.OwnsBuffer);
    EXPECT_NE(page.Buffer, kept.data());
    EXPECT_EQ(page.Buffer[PageSize - 1], 0x5A);
    EXPECT_EQ(MemoryManager.GetMemSize(page.Buffer), PageSize * 2);
    c.Resize(PageSize * 3);
    EXPECT_EQ(page.Buffer[PageSize - 1], 0x5A);
    EXPECT_EQ(page.Buffer[PageSize * 3 - 1], 0);
    EXPECT_EQ(c.GetDataSize(), PageSize - 40);
}

// A's change stays private until A commits; then every session sees the new page, and
// the shared cache holds one copy of it.
TEST_P(PageManagerTest, ChangesArePrivateUntilCommit) {
    EXPECT_EQ(read(B, 7), 7); // B caches the stored page
    change(A, 7, 70);
    EXPECT_EQ(read(A, 7), 70);
    EXPECT_EQ(read(B, 7), 7);
    EXPECT_EQ(store.Mark(7), 7);
    EXPECT_EQ(store.Writes, 0);
    EXPECT_TRUE(pm.HasPendingChanges(A));
    EXPECT_FALSE(pm.HasPendingChanges(B));

    pm.Commit(A);
    EXPECT_EQ(store.Mark(7), 70);
    EXPECT_EQ(read(B, 7), 70);
    EXPECT_EQ(read(A, 7), 70);
    EXPECT_FALSE(pm.HasPendingChanges(A));
    int copies = 0;
    for (int i = 0; i < pm.SharedCache().Count(); ++i)
        copies += pm.SharedCache().Items(i)->PageNo == 7;
    EXPECT_EQ(copies, 1);
}

TEST_P(PageManagerTest, CommitWritesInPageOrderThenFrees) {
    change(A, 5, 50);
    change(A, 2, 20);
    change(A, 8, 80);
    pm.AddSessionPageNo(A, 3);
    pm.AddSessionPageNo(A, 3); // given up twice, freed once
    uint32_t before = pm.GetPageRef(A, 5, false, ptAny)->GetVersion();
    pm.Commit(A);
    EXPECT_EQ(store.Log, (std::vector<std::string>{"W2", "W5", "W8", "F3"}));
    EXPECT_EQ(pm.GetPageRef(A, 5, false, ptAny)->GetVersion(), NextPageVersion(before));
    pm.Commit(A); // nothing left
    EXPECT_EQ(store.Writes, 3);
}

// A write that fails leaves the pages given up allocated and the unwritten changes
// pending; a later commit finishes the work.
TEST_P(PageManagerTest, FailedWriteFreesNothing) {
    change(A, 2, 20);
    change(A, 5, 50);
    change(A, 8, 80);
    pm.AddSessionPageNo(A, 3);
    store.WritesBeforeFailure = 1;
    EXPECT_EQ(codeOf([&] { pm.Commit(A); }), 10469);
    EXPECT_EQ(store.Log, (std::vector<std::string>{"W2"}));
    EXPECT_TRUE(store.Used[3]);
    EXPECT_EQ(pm.SessionPages(A)->Count(), 2);
    EXPECT_EQ(read(B, 2), 20);
    EXPECT_EQ(read(B, 5), 5);

    store.WritesBeforeFailure = -1;
    pm.Commit(A);
    EXPECT_EQ(store.Log, (std::vector<std::string>{"W2", "W5", "W8", "F3"}));
    EXPECT_FALSE(pm.HasPendingChanges(A));
}

TEST_P(PageManagerTest, RollbackDropsChangesAndGivesBackNewPages) {
    change(A, 4, 40);
    int32_t n1, n2;
    {
        TZDBPageRef p1 = pm.AddPageRef(A, ptTableIndex);
        TZDBPageRef p2 = pm.AddPageRef(A, ptTableIndex);
        n1 = p1->PageNo;
        n2 = p2->PageNo;
        EXPECT_TRUE(p1->Modified);
        EXPECT_EQ(p1->GetPageType(), ptTableIndex);
        EXPECT_LE(p1->GetVersion(), 0x3FFFFFFEu);
    }
    EXPECT_EQ(n1, 10);
    EXPECT_EQ(n2, 11);
    pm.AddSessionPageNo(A, 6);
    pm.RemoveSessionPages(A);
    EXPECT_EQ(store.Writes, 0);
    EXPECT_FALSE(store.Used[10]);
    EXPECT_FALSE(store.Used[11]);
    EXPECT_TRUE(store.Used[6]);
    EXPECT_EQ(read(A, 4), 4);
    EXPECT_FALSE(pm.HasPendingChanges(A));
    pm.Commit(A);
    EXPECT_EQ(store.Frees, 2);
}

TEST_P(PageManagerTest, NewPagesReachStoreAtCommit) {
    int32_t n;
    {
        TZDBPageRef p = pm.AddPageRef(A, ptTableBlob);
        n = p->PageNo;
        p->GetData()[0] = 99;
    }
    EXPECT_EQ(store.Mark(n), 0);
    EXPECT_EQ(read(B, n), 0); // B sees the stored (empty) image
    pm.Commit(A);
    EXPECT_EQ(store.Mark(n), 99);
    EXPECT_EQ(read(B, n), 99);
    EXPECT_EQ(pm.GetPageRef(B, n, true, ptTableBlob)->GetPageType(), ptTableBlob);
}

// Pages in use and pages in the wrong state stop commit and rollback before anything is
// written or dropped.
TEST_P(PageManagerTest, UseAndStateErrors) {
    change(A, 1, 10);
    {
        TZDBPageRef held = pm.GetPageRef(A, 2, true, ptTableRecord); // from the shared cache
        EXPECT_EQ(codeOf([&] { pm.Commit(A); }), 20152);
        EXPECT_EQ(codeOf([&] { pm.RemoveSessionPages(A); }), 20088);
        EXPECT_EQ(codeOf([&] { pm.GetPage(B, 2, true, ptTableRecord); }), 20090);
    }
    {
        TZDBPageRef held = pm.GetPageRef(A, 1, true, ptTableRecord); // private
        EXPECT_EQ(codeOf([&] { pm.Commit(A); }), 20086);
        EXPECT_EQ(codeOf([&] { pm.RemoveSessionPages(A); }), 20088);
        EXPECT_EQ(codeOf([&] { pm.CheckNoPendingPages(); }), 20097);
        TZDBPageController(held.Get()).SetModified(false);
    }
    EXPECT_EQ(codeOf([&] { pm.Commit(A); }), 20085);
    EXPECT_EQ(codeOf([&] { pm.RemoveSessionPages(A); }), 20087);
    EXPECT_EQ(store.Writes, 0);
    pm.GetPageRef(A, 1, true, ptTableRecord)->Modified = true;
    pm.Commit(A);
    EXPECT_EQ(store.Mark(1), 10);
    EXPECT_EQ(codeOf([&] { pm.CheckNoPendingPages(); }), 0);

    EXPECT_EQ(codeOf([&] { pm.GetPage(-1, 1, true, ptAny); }), 20186);
    EXPECT_EQ(codeOf([&] { pm.AddPage(-1, ptTableRecord); }), 20186);
    EXPECT_EQ(codeOf([&] { pm.GetPage(A, -1, true, ptAny); }), 20064);
    TZDBPage* p = pm.GetPage(A, 3, true, ptAny);
    pm.PutPage(p);
    EXPECT_EQ(codeOf([&] { pm.PutPage(p); }), 20089);
    EXPECT_EQ(pm.UsedPageCount(A), 0);
}

// A page of another type than asked for, or one that cannot be read, is never handed out
// and never stays cached.
TEST_P(PageManagerTest, WrongTypeAndFailedReadsAreNotCached) {
    store.Put(12, ptTableIndex, 12);
    EXPECT_EQ(messageOf([&] { pm.GetPage(A, 12, true, ptTableRecord); }),
              "Invalid page type. Possibly data is corrupted. Expected type 10, but found 12 - Native error: "
              "20153");
    EXPECT_EQ(pm.SharedCache().Find(12), nullptr);
    EXPECT_EQ(read(A, 12), 12); // any type
    ASSERT_NE(pm.SharedCache().Find(12), nullptr);
    EXPECT_EQ(codeOf([&] { pm.GetPage(A, 12, true, ptTableRecord); }), 20153);
    EXPECT_EQ(pm.SharedCache().Find(12), nullptr);
    EXPECT_EQ(codeOf([&] { pm.GetPage(A, 12, false, ptTableIndex); }), 0);
    pm.PutPage(pm.SharedCache().Find(12));

    change(A, 4, 40); // a private page is checked too
    EXPECT_EQ(codeOf([&] { pm.GetPage(A, 4, true, ptTableIndex); }), 20153);

    store.FailReads = {3};
    for (TZDBPageType t : {ptTableRecord, ptAny}) {
        EXPECT_EQ(messageOf([&] { pm.GetPage(A, 3, true, t); }),
                  "Cannot read page. PageNo: 3 - Native error: 20154");
        EXPECT_EQ(pm.SharedCache().Find(3), nullptr);
    }
    EXPECT_EQ(codeOf([&] { pm.GetPage(A, 99, true, ptAny); }), 20154);
    store.FailReads.clear();
    EXPECT_EQ(read(A, 3), 3);
    EXPECT_EQ(pm.UsedPageCount(A), 0);
}

TEST_P(PageManagerTest, EvictsLeastRecentlyUsedUnusedPages) {
    pm.CacheLimit = 4;
    TZDBPageRef pinned = pm.GetPageRef(A, 0, true, ptAny);
    for (int n = 1; n < 10; ++n)
        read(A, n);
    read(A, 6); // 6 becomes the most recently used
    read(A, 9);
    EXPECT_EQ(pm.SharedCache().Count(), 4);
    EXPECT_NE(pm.SharedCache().Find(0), nullptr); // in use: never dropped
    EXPECT_NE(pm.SharedCache().Find(6), nullptr);
    EXPECT_NE(pm.SharedCache().Find(9), nullptr);
    EXPECT_NE(pm.SharedCache().Find(8), nullptr);
    store.ResetCounts();
    read(A, 8);
    EXPECT_EQ(store.Reads, 0);
    read(A, 1);
    EXPECT_EQ(store.Reads, 1);
    pinned.Release(); // now the most recently used
    for (int n = 2; n <= 5; ++n)
        read(A, n);
    EXPECT_EQ(pm.SharedCache().Count(), 4);
    EXPECT_EQ(pm.SharedCache().Find(0), nullptr);
    EXPECT_NE(pm.SharedCache().Find(2), nullptr);

    // Committed pages join the cache only while it has room.
    for (int n = 0; n < 10; ++n)
        change(A, n, uint8_t(100 + n));
    pm.Commit(A);
    EXPECT_LE(pm.SharedCache().Count(), 4);
    for (int n = 0; n < 10; ++n)
        EXPECT_EQ(read(B, n), 100 + n);
}

// Over its limit the cache lets go of record pages (down to an eighth of it), then index
// leaves, then the rest of the record pages, and B-tree nodes last: reading many more record
// pages than the cache holds, or many more leaves, leaves the nodes cached.
TEST_P(PageManagerTest, ScansOfRecordsOrLeavesKeepTheNodePages) {
    pm.CacheLimit = 16; // at most 2 record pages while leaves are cached
    for (int n = 0; n < 4; ++n)
        store.PutIndex(100 + n, false, uint8_t(n)); // nodes 100..103
    for (int n = 0; n < 40; ++n)
        store.PutIndex(200 + n, true, uint8_t(n)); // leaves 200..239
    for (int n = 300; n < 600; ++n)
        store.Put(n, ptTableRecord, uint8_t(n));
    auto readAll = [&](int from, int to) {
        for (int n = from; n < to; ++n)
            read(A, n);
    };
    readAll(100, 104);
    readAll(200, 210);
    for (int round = 0; round < 2; ++round)
        readAll(300, 600); // record pages, each read once a round
    store.ResetCounts();
    readAll(100, 104);
    readAll(200, 210);
    EXPECT_EQ(store.Reads, 0);
    EXPECT_LE(pm.SharedCache().Count(), 16);

    readAll(210, 240); // more leaves than the cache holds
    store.ResetCounts();
    readAll(100, 104);
    EXPECT_EQ(store.Reads, 0);
    readAll(200, 202); // the oldest leaves went
    EXPECT_EQ(store.Reads, 2);
}

// Record pages read in page order come in runs, one read of the store a run (the page that
// starts a run in it), each page read once and as stored; pages read out of order, and pages a
// session holds changed, are not read ahead of their use.
TEST_P(PageManagerTest, RecordPagesReadInOrderComeInRuns) {
    store.ReadsRuns = true;
    pm.CacheLimit = 8 * TZDBPageManager::ReadAheadPages;
    for (int n = 10; n < 100; ++n)
        store.Put(n, ptTableRecord, uint8_t(n));
    change(A, 40, 140); // A's own copy of page 40
    store.ResetCounts();
    for (int n = 0; n < 100; ++n)
        ASSERT_EQ(read(A, n), n == 40 ? 140 : n) << n;
    // Read alone: page 0 only. The scan steps over A's own page 40 and goes on in runs.
    EXPECT_EQ(store.Reads, 1);
    EXPECT_LE(store.RunReads, 100 / TZDBPageManager::ReadAheadPages + 2);
    for (int n = 0; n < 100; ++n)
        ASSERT_EQ(read(B, n), n) << n; // the stored page 40, read on its own
    pm.RemoveSessionPages(A);

    pm.DropSharedCache();
    store.ResetCounts();
    for (int n : {50, 7, 93, 22, 61, 3, 80})
        read(A, n);
    EXPECT_EQ(store.RunReads, 0);
    EXPECT_EQ(store.Reads, 7);
}

// A scan in page order goes on in runs past pages a list holds (where a run stopped, a table's
// index pages cached), also while rows of another table are looked up in order in between; the
// first page of each is the only one read alone. Pages a few apart with pages between that no
// list holds are read alone: a run would read the pages between too.
TEST_P(PageManagerTest, ScansGoOnInRunsPastHeldPagesAndLookUpsInOrder) {
    store.ReadsRuns = true;
    pm.CacheLimit = 16 * TZDBPageManager::ReadAheadPages;
    for (int n = 100; n < 400; ++n) {
        if (n % 10 == 5)
            store.PutIndex(n, true, uint8_t(n));
        else
            store.Put(n, ptTableRecord, uint8_t(n));
    }
    for (int n = 1000; n < 1100; ++n)
        store.Put(n, ptTableRecord, uint8_t(n));
    for (int n = 105; n < 400; n += 10)
        read(A, n); // the index pages, cached
    store.ResetCounts();
    int lookedUp = 1000;
    for (int n = 100; n < 400; ++n) {
        if (n % 10 == 5) continue;
        ASSERT_EQ(read(A, n), uint8_t(n)) << n;
        if (n % 3 == 0) {
            ASSERT_EQ(read(B, lookedUp), uint8_t(lookedUp));
            ++lookedUp;
        }
    }
    EXPECT_EQ(store.Reads, 2);
    EXPECT_LE(store.RunReads, 300 / 9 + 100 / TZDBPageManager::ReadAheadPages + 4);

    for (int k = 0; k < 40; ++k) {
        store.Put(2000 + 3 * k, ptTableRecord, uint8_t(k));
        store.PutIndex(2001 + 3 * k, true, 0);
        store.PutIndex(2002 + 3 * k, true, 0);
    }
    store.ResetCounts();
    for (int k = 0; k < 40; ++k)
        ASSERT_EQ(read(A, 2000 + 3 * k), uint8_t(k)) << k;
    EXPECT_EQ(store.Reads, 40);
    EXPECT_EQ(store.RunReads, 0);
}

// A scan longer than the cache keeps what its runs read first (half the cache) and reads the
// rest into pages of its own it has used: every other cached page stays, and the next scan of
// the same pages finds its first ones cached.
TEST_P(PageManagerTest, LongScansKeepTheirFirstPagesAndLetTheirLaterOnesGoFirst) {
    store.ReadsRuns = true;
    pm.CacheLimit = 16 * TZDBPageManager::ReadAheadPages;
    const int kept = TZDBPageManager::ScanKeptPages(pm.CacheLimit);
    for (int n = 0; n < 20; ++n) {
        store.PutIndex(500 + n, true, uint8_t(n));
        store.Put(3000 + 10 * n, ptTableRecord, uint8_t(n));
    }
    for (int n = 1000; n < 2000; ++n)
        store.Put(n, ptTableRecord, uint8_t(n));
    for (int n = 0; n < 20; ++n) {
        read(A, 500 + n);
        read(A, 3000 + 10 * n);
    }
    for (int n = 1000; n < 2000; ++n)
        ASSERT_EQ(read(A, n), uint8_t(n)) << n;
    EXPECT_LE(pm.SharedCache().Count(), pm.CacheLimit);
    for (int n = 0; n < 20; ++n) {
        EXPECT_NE(pm.SharedCache().Find(500 + n), nullptr) << n;
        EXPECT_NE(pm.SharedCache().Find(3000 + 10 * n), nullptr) << n;
    }
    for (int n = 1000; n < 1000 + kept; ++n)
        ASSERT_NE(pm.SharedCache().Find(n), nullptr) << n;
    EXPECT_EQ(pm.SharedCache().Find(1000 + 2 * kept), nullptr);

    store.ResetCounts();
    for (int n = 1000; n < 1000 + kept; ++n)
        ASSERT_EQ(read(A, n), uint8_t(n)) << n;
    EXPECT_EQ(store.Reads + store.RunReads, 0);
    EXPECT_EQ(pm.UsedPageCount(A), 0);
}

// The page that starts a run is checked as a page read alone: of another type than asked for
// it is refused and the run is not kept; one whose read fails is read on its own and refused
// with the error of that read.
TEST_P(PageManagerTest, PageStartingARunIsCheckedAsOneReadAlone) {
    store.ReadsRuns = true;
    pm.CacheLimit = 8 * TZDBPageManager::ReadAheadPages;
    constexpr int run = TZDBPageManager::ReadAheadPages;
    for (int n = 100; n < 200; ++n)
        store.Put(n, ptTableRecord, uint8_t(n));
    // Page 100 is read alone, then runs start at 101 + k * run.
    const int wrongType = 101 + run;
    store.PutIndex(wrongType, true, uint8_t(wrongType));
    for (int n = 100; n < wrongType; ++n)
        ASSERT_EQ(read(A, n), n) << n;
    store.ResetCounts();
    EXPECT_EQ(codeOf([&] { pm.GetPage(A, wrongType, true, ptTableRecord); }), 20153);
    EXPECT_EQ(store.RunReads, 1); // it started a run
    EXPECT_EQ(store.Reads, 1);    // and was read again alone
    EXPECT_EQ(pm.SharedCache().Find(wrongType), nullptr);
    EXPECT_EQ(pm.SharedCache().Find(wrongType + 1), nullptr);
    // The scan steps over the page refused and goes on in runs.
    const int failing = wrongType + 1 + run;
    for (int n = wrongType + 1; n < failing; ++n)
        ASSERT_EQ(read(A, n), n) << n;
    store.FailReads = {failing};
    store.ResetCounts();
    EXPECT_EQ(codeOf([&] { pm.GetPage(A, failing, true, ptTableRecord); }), 20154);
    EXPECT_EQ(store.RunReads, 1);
    EXPECT_EQ(store.Reads, 1);
    EXPECT_EQ(pm.SharedCache().Find(failing), nullptr);
    store.FailReads.clear();
    EXPECT_EQ(read(A, failing), uint8_t(failing));
    EXPECT_EQ(pm.UsedPageCount(A), 0);
}

// A record page read in order into a cache that holds no other page it could let go of first
// stays the page handed out while the pages after it are read ahead.
TEST_P(PageManagerTest, PageReadStaysWhileThePagesAfterItAreReadAhead) {
    store.ReadsRuns = true;
    pm.CacheLimit = 8 * TZDBPageManager::ReadAheadPages;
    for (int n = 999; n < 1100; ++n)
        store.Put(n, ptTableRecord, uint8_t(n));
    for (int n = 0; n < pm.CacheLimit + 4; ++n)
        store.PutIndex(2000 + n, false, uint8_t(n));
    read(A, 999);
    for (int n = 0; n < pm.CacheLimit + 4; ++n)
        read(A, 2000 + n); // node pages fill the cache; 999 went first
    ASSERT_EQ(pm.SharedCache().Find(999), nullptr);
    TZDBPageRef held = pm.GetPageRef(A, 1000, true, ptTableRecord);
    EXPECT_EQ(held->PageNo, 1000);
    EXPECT_EQ(markOf(held.Get()), uint8_t(1000));
    EXPECT_EQ(pm.SharedCache().Find(1000), held.Get());
    EXPECT_NE(pm.SharedCache().Find(1001), nullptr);
    EXPECT_LE(pm.SharedCache().Count(), pm.CacheLimit + 1);
}

// A glance uses the session's own and cached pages as GetPage does; in single-user mode a page
// it has to read stays out of the shared cache, so it pushes no cached page out.
TEST_P(PageManagerTest, GlancesKeepReadPagesOutOfTheCacheInSingleUserMode) {
    const bool multiUser = GetParam();
    pm.CacheLimit = 2;
    read(A, 0);
    read(A, 1);
    for (int n = 5; n < 8; ++n)
        EXPECT_EQ(markOf(pm.GlancePageRef(A, n, ptTableRecord).Get()), n);
    EXPECT_EQ(store.Reads, 5);
    EXPECT_EQ(pm.UsedPageCount(A), 0);
    EXPECT_EQ(pm.SharedCache().Find(5) != nullptr, false); // evicted or never cached
    EXPECT_EQ(pm.SharedCache().Find(7) != nullptr, multiUser);
    EXPECT_EQ(pm.SharedCache().Find(0) != nullptr, !multiUser);

    // Held while the same page is got the ordinary way: two copies, each given back once.
    {
        TZDBPageRef glance = pm.GlancePageRef(A, 3, ptAny);
        EXPECT_EQ(read(A, 3), 3);
        EXPECT_EQ(markOf(glance.Get()), 3);
    }
    EXPECT_NE(pm.SharedCache().Find(3), nullptr);
    store.ResetCounts();
    EXPECT_EQ(markOf(pm.GlancePageRef(A, 3, ptAny).Get()), 3);
    EXPECT_EQ(store.Reads, 0);

    change(A, 4, 40);
    EXPECT_EQ(markOf(pm.GlancePageRef(A, 4, ptAny).Get()), 40);
    EXPECT_EQ(markOf(pm.GlancePageRef(B, 4, ptAny).Get()), 4);

    store.Put(12, ptTableIndex, 12);
    EXPECT_EQ(codeOf([&] { pm.GlancePageRef(A, 12, ptTableRecord); }), 20153);
    store.FailReads = {9};
    EXPECT_EQ(codeOf([&] { pm.GlancePageRef(A, 9, ptAny); }), 20154);
    EXPECT_EQ(pm.UsedPageCount(A), 0);
    EXPECT_EQ(pm.UsedPageCount(B), 0);
    pm.Commit(A);
    EXPECT_EQ(read(B, 4), 40);
}

// Guards give every page back when an operation fails half-way, so the session can still
// commit or roll back.
TEST_P(PageManagerTest, GuardsPutPagesBackOnErrors) {
    auto failingStatement = [&] {
        TZDBPageRef a = pm.GetPageRef(A, 1, true, ptTableRecord);
        TZDBPageRef n = pm.AddPageRef(A, ptTableRecord);
        a->GetData()[0] = 11;
        a->Modified = true;
        pm.GetPageRef(A, 3, true, ptTableIndex); // wrong type
    };
    EXPECT_EQ(codeOf(failingStatement), 20153);
    EXPECT_EQ(pm.UsedPageCount(A), 0);
    pm.RemoveSessionPages(A);
    EXPECT_EQ(read(A, 1), 1);
    EXPECT_THROW(
        {
            TZDBPageRef a = pm.GetPageRef(A, 1, true, ptTableRecord);
            a->GetData()[0] = 12;
            a->Modified = true;
            throw std::runtime_error("statement failed");
        },
        std::runtime_error);
    EXPECT_EQ(pm.UsedPageCount(A), 0);
    pm.Commit(A);
    EXPECT_EQ(store.Mark(1), 12);

    TZDBPageRef r = pm.GetPageRef(A, 2, true, ptAny);
    TZDBPageRef moved = std::move(r);
    EXPECT_FALSE(r);
    EXPECT_EQ(pm.UsedPageCount(A), 1);
    TZDBPage* raw = moved.Detach();
    EXPECT_EQ(pm.UsedPageCount(A), 1);
    pm.PutPage(raw);
    EXPECT_EQ(pm.UsedPageCount(A), 0);
}

// A page allocated anew replaces a cached copy of the old page of that number; a cached
// copy that a session still uses leaves the cache at once and goes at its last PutPage.
TEST_P(PageManagerTest, AllocationAndCommitReplaceStaleCopies) {
    store.Used[3] = false; // page 3 is free in the store but still readable
    EXPECT_EQ(read(B, 3), 3);
    TZDBPageRef n = pm.AddPageRef(A, ptTableBlob);
    ASSERT_EQ(n->PageNo, 3);
    EXPECT_EQ(pm.SharedCache().Find(3), nullptr);
    n.Release();

    change(A, 5, 55);
    TZDBPageRef held = pm.GetPageRef(B, 5, true, ptAny); // the stored page
    pm.Commit(A);
    EXPECT_EQ(markOf(held.Get()), 5);
    EXPECT_NE(pm.SharedCache().Find(5), held.Get());
    held.Release();
    EXPECT_EQ(read(B, 5), 55);
    EXPECT_EQ(read(B, 3), 0);
}

// A scan through a small cache hands the buffers of the pages it lets go to the pages it reads
// next; a buffer that served another page never shows that page's bytes: a new page is all
// zero past its header, and a failed read leaves nothing of the page before.
TEST_P(PageManagerTest, ReusedBuffersCarryNothingOfTheirLastPage) {
    pm.CacheLimit = 1;
    for (int n = 0; n < 10; ++n)
        std::memset(store.Images[size_t(n)].data() + TZDBPageHeader::Size, 0xA0 + n,
                    PageSize - TZDBPageHeader::Size);
    for (int n = 0; n < 10; ++n)
        EXPECT_EQ(read(A, n), 0xA0 + n);
    // The page let go of hands its buffer to the page read next (as it is, or through the
    // spares), so no more buffers are kept than the spares allow.
    EXPECT_LE(pm.SpareBufferCount(), TZDBPageManager::MaxSpareBuffers);
    const auto zeroFrom = [](const TZDBPage& p, int32_t from) {
        for (int32_t i = from; i < PageSize; ++i)
            if (p.Buffer[i] != 0) return false;
        return true;
    };

    TZDBPageRef fresh = pm.AddPageRef(A, ptTableRecord);
    EXPECT_TRUE(zeroFrom(*fresh, TZDBPageHeader::Size));
    fresh.Release();
    pm.RemoveSessionPages(A);

    store.FailReads = {4}; // the store damages the first half of the buffer
    TZDBPage failed(&pm);
    failed.PageNo = 4;
    EXPECT_FALSE(pm.ReadPage(failed));
    EXPECT_EQ(failed.GetVersion(), PageVersionInvalid);
    EXPECT_TRUE(zeroFrom(failed, PageSize / 2));
}

// The same with buffers from the manager's pool, which hands out again every buffer let go:
// a recycled buffer never shows the page it served, and a page grown past the page size
// leaves the pool with its bytes.
TEST(PooledPageBuffers, ReusedBuffersCarryNothingAndGrownPagesLeaveThePool) {
    struct PooledManager : TZDBPageManager {
        explicit PooledManager(TZDBPageStore* store) : TZDBPageManager(::PageSize, 40, store) {
            UsePooledBuffers();
        }
    };
    zdbtest::MemoryPageStore store(PageSize);
    for (int n = 0; n < 10; ++n) {
        store.Put(n, ptTableRecord, uint8_t(n));
        std::memset(store.Images[size_t(n)].data() + TZDBPageHeader::Size, 0xA0 + n,
                    PageSize - TZDBPageHeader::Size);
    }
    PooledManager pm(&store);
    pm.CacheLimit = 1;
    const auto zeroFrom = [](const TZDBPage& p, int32_t from) {
        for (int32_t i = from; i < PageSize; ++i)
            if (p.Buffer[i] != 0) return false;
        return true;
    };
    for (int round = 0; round < 2; ++round)
        for (int n = 0; n < 10; ++n)
            EXPECT_EQ(pm.GetPageRef(A, n, true, ptAny)->GetData()[0], 0xA0 + n) << n;

    TZDBPageRef fresh = pm.AddPageRef(A, ptTableRecord);
    EXPECT_NE(fresh->BufferPool, 0u);
    EXPECT_TRUE(zeroFrom(*fresh, TZDBPageHeader::Size));
    fresh->GetData()[0] = 0x5A;
    TZDBPageController(fresh.Get()).Resize(2 * PageSize);
    EXPECT_EQ(fresh->BufferPool, 0u);
    EXPECT_EQ(fresh->GetData()[0], 0x5A);
    EXPECT_EQ(MemoryManager.GetMemSize(fresh->Buffer), 2 * PageSize);
    for (int32_t i = PageSize; i < 2 * PageSize; ++i)
        ASSERT_EQ(fresh->Buffer[i], 0) << i;
    fresh.Release();
    pm.RemoveSessionPages(A);

    store.FailReads = {4};
    TZDBPage failed(&pm);
    failed.PageNo = 4;
    EXPECT_FALSE(pm.ReadPage(failed));
    EXPECT_EQ(failed.GetVersion(), PageVersionInvalid);
    EXPECT_TRUE(zeroFrom(failed, PageSize / 2));
}

// Reading many more pages than the cache holds takes no more buffers than the cache keeps and
// the pages in use: each page pushed out of the cache gives its buffer to the next one read.
TEST(PooledPageBuffers, ReadingMorePagesThanTheCacheHoldsReusesItsBuffers) {
    struct PooledManager : TZDBPageManager {
        explicit PooledManager(TZDBPageStore* store) : TZDBPageManager(::PageSize, 40, store) {
            UsePooledBuffers();
        }
    };
    zdbtest::MemoryPageStore store(PageSize);
    for (int n = 0; n < 600; ++n)
        store.Put(n, ptTableRecord, uint8_t(n));
    PooledManager pm(&store);
    pm.CacheLimit = 16;
    for (int round = 0; round < 2; ++round)
        for (int n = 0; n < 600; ++n) {
            TZDBPageRef p = pm.GetPageRef(A, (n * 7) % 600, true, ptTableRecord);
            TZDBPageRef next = pm.GetPageRef(A, (n * 7 + 1) % 600, true, ptTableRecord);
            ASSERT_EQ(p->PageNo, (n * 7) % 600);
        }
    EXPECT_LE(pm.SharedCache().Count(), 16);
    EXPECT_LE(pm.PooledBuffersMade(), 16u + 2u);
}

// A pool that grows past its first blocks (into blocks of many megabytes for small pages) hands
// out buffers that are all zero and never overlap, at page sizes that divide such a block and
// page sizes that do not; buffers given back are handed out again before any new memory.
TEST(PooledPageBuffers, GrownPoolHandsOutZeroBuffersThatNeverOverlap) {
    struct SizedManager : TZDBPageManager {
        explicit SizedManager(int32_t size) : TZDBPageManager(size, 40, nullptr) { UsePooledBuffers(); }
    };
    for (int32_t size : {512, 4096, 5000, 8192, 65535}) {
        SCOPED_TRACE(size);
        SizedManager pm(size);
        const size_t count = 3 * ((size_t(2) << 20) / size_t(size)) + 64;
        std::vector<std::pair<uint8_t*, uint32_t>> taken;
        for (size_t i = 0; i < count; ++i) {
            bool zero = false;
            uint32_t pool = 0;
            uint8_t* buffer = pm.TakePooledBuffer(zero, pool);
            ASSERT_NE(buffer, nullptr) << i;
            ASSERT_TRUE(zero) << i;
            ASSERT_NE(pool, 0u);
            for (int32_t b = 0; b < size; ++b)
                ASSERT_EQ(buffer[b], 0) << i << " at " << b;
            std::memset(buffer, int(i % 251) + 1, size_t(size));
            taken.emplace_back(buffer, pool);
        }
        for (size_t i = 0; i < count; ++i) {
            ASSERT_EQ(taken[i].first[0], uint8_t(i % 251 + 1)) << i;
            ASSERT_EQ(taken[i].first[size - 1], uint8_t(i % 251 + 1)) << i;
        }
        std::set<uint8_t*> given;
        for (const auto& [buffer, pool] : taken) {
            given.insert(buffer);
            pm.ReturnPooledBuffer(buffer, pool);
        }
        for (size_t i = 0; i < count; ++i) {
            bool zero = true;
            uint32_t pool = 0;
            uint8_t* again = pm.TakePooledBuffer(zero, pool);
            EXPECT_FALSE(zero);
            ASSERT_EQ(given.count(again), 1u) << i;
        }
    }
}

namespace {

// A manager that keeps its own headerless pages and lends their buffers, as the memory
// engines do.
class LendingManager : public TZDBPageManager {
public:
    LendingManager() : TZDBPageManager(64, 0) {}
    std::vector<std::vector<uint8_t>> blocks;
    int writes = 0;

    void AllocatePage(TZDBPage& page) override {
        blocks.emplace_back(64, uint8_t(0));
        page.PageNo = int32_t(blocks.size() - 1);
        page.SetBorrowedBuffer(blocks.back().data());
    }
    void FreePage(int32_t) override {}
    bool ReadPage(TZDBPage& page) override {
        if (size_t(page.PageNo) >= blocks.size()) return false;
        page.SetBorrowedBuffer(blocks[size_t(page.PageNo)].data());
        page.Loaded = true;
        return true;
    }
    void WritePage(TZDBPage&) override { ++writes; }
};

} // namespace

TEST(DerivedPageManager, HeaderlessLentPagesGoThroughTheSameCache) {
    LendingManager pm;
    pm.CacheLimit = 1;
    for (int i = 0; i < 3; ++i) {
        TZDBPageRef p = pm.AddPageRef(0, ptTableIndex);
        EXPECT_EQ(p->GetPageType(), ptUnknown); // no header to hold it
        EXPECT_EQ(p->GetDataSize(), 64);
        p->GetData()[0] = uint8_t(10 + i);
    }
    pm.Commit(0);
    EXPECT_EQ(pm.writes, 3);
    for (int n = 0; n < 3; ++n)
        EXPECT_EQ(pm.GetPageRef(0, n, true, ptTableIndex)->GetData()[0], 10 + n);
    EXPECT_EQ(pm.SharedCache().Count(), 1); // evicted pages leave the lent buffers alone
    EXPECT_EQ(pm.blocks[0][0], 10);
    EXPECT_EQ(codeOf([&] { pm.GetPage(0, 5, true, ptAny); }), 20154);
}

TEST(DerivedPageManager, StorageOperationsNeedAStoreOrAnOverride) {
    TZDBPageManager pm(PageSize, 40);
    TZDBPage page(&pm);
    page.PageNo = 1;
    EXPECT_EQ(codeOf([&] { pm.AllocatePage(page); }), 30058);
    EXPECT_EQ(codeOf([&] { pm.ReadPage(page); }), 30058);
    EXPECT_EQ(codeOf([&] { pm.WritePage(page); }), 30058);
    EXPECT_EQ(codeOf([&] { pm.FreePage(1); }), 30058);
    EXPECT_EQ(codeOf([&] { pm.AddPage(0, ptTableRecord); }), 30058);
    EXPECT_EQ(pm.UsedPageCount(0), 0);
}
