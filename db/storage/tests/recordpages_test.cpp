// Record pages and the disk record manager.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "db/base/lebytes.h"
#include "db/base/streams.h"
#include "db/base/tests/support/native_code.h"
#include "db/storage/fieldmanager.h"
#include "db/storage/record.h"
#include "db/storage/recordpages.h"
#include "db/storage/tests/support/diskpagemanager_fixture.h"
#include "db/storage/tests/support/memory_page_store.h"

using namespace zdb;
using zdbtest::codeOf;

namespace {

constexpr int32_t S1 = 1;
constexpr int32_t Table = 77;

// A table of an integer ID and a bytes field of PadSize bytes.
struct RecordTable {
    RecordTable(TZDBPageManager& pm, int32_t padSize) : rm(pm, fm, Table) {
        TZDBFieldDefs defs;
        defs.AddFieldDef("ID", dtInteger);
        defs.AddFieldDef("PAD", dtBytes, padSize);
        fm.SetFieldDefs(defs);
        rm.SetRecordLayout(fm.GetMemoryRecordSize(), fm.GetRecordSize(), 2);
        rm.CreateRecordPageIndex();
        pm.Commit(-2);
        record.assign(size_t(fm.GetMemoryRecordSize()), 0);
    }
    TZDBRecordID Insert(int32_t id) {
        InitRecord(fm.FieldDefs, record.data());
        SetFieldNull(record.data(), 0, false);
        PutLE32(record.data() + fm.FieldDefs.GetFieldDef(0).MemoryOffset, uint32_t(id));
        TZDBRecordID rid;
        EXPECT_TRUE(rm.InsertRecord(S1, record.data(), rid));
        return rid;
    }
    int32_t IdOf(const void* r) const {
        return int32_t(GetLE32(static_cast<const uint8_t*>(r) + fm.FieldDefs.GetFieldDef(0).MemoryOffset));
    }
    int32_t IdOf(const std::vector<uint8_t>& r) const { return IdOf(r.data()); }
    // Physical order forward (or backward) from the table's end.
    std::vector<int32_t> Scan(bool forward) {
        std::vector<int32_t> ids;
        std::vector<uint8_t> buf(record.size());
        TZDBNavigationRequest r;
        r.GetMode = forward ? gmNext : gmPrior;
        (forward ? r.Bof : r.Eof) = true;
        r.RecordBuffer = buf.data();
        for (;;) {
            rm.GetRecord(S1, r);
            if (r.Result != grOK) break;
            ids.push_back(IdOf(buf));
        }
        return ids;
    }
    TZDBBaseFieldManager fm;
    TZDBDiskRecordManager rm;
    std::vector<uint8_t> record;
};

// Takes every Every-th record by ID (none for 0) and notes the IDs offered. The request it is
// given must name each record offered; records offered other than in its buffer are counted.
struct CollectingChooser final : TZDBRecordChooser {
    const RecordTable& t;
    const std::vector<TZDBRecordID>& ids;
    const TZDBNavigationRequest& q;
    int every;
    std::vector<int32_t> offered;
    int offeredInPlace = 0;
    CollectingChooser(const RecordTable& table, const std::vector<TZDBRecordID>& i,
                      const TZDBNavigationRequest& r, int e)
        : t(table), ids(i), q(r), every(e) {}
    bool Takes(const void* record) override {
        offered.push_back(t.IdOf(record));
        EXPECT_EQ(q.RecordID, ids[size_t(offered.back())]);
        if (record != q.RecordBuffer) ++offeredInPlace;
        return every > 0 && offered.back() % every == 0;
    }
};

// A walk of StepToChosen from before the first record (gmNext) or after the last (gmPrior), its
// records read into buf.
struct ChosenWalk {
    ChosenWalk(const RecordTable& t, const std::vector<TZDBRecordID>& ids, int every, uint8_t mode = gmNext)
        : buf(t.record.size()), chooser(t, ids, q, every) {
        q.GetMode = mode;
        q.Bof = mode == gmNext;
        q.Eof = mode == gmPrior;
        q.RecordBuffer = buf.data();
    }
    ChosenWalk(const ChosenWalk&) = delete;
    ChosenWalk& operator=(const ChosenWalk&) = delete;
    std::vector<uint8_t> buf;
    TZDBNavigationRequest q;
    CollectingChooser chooser; // offered and taken through q
};

class RecordPagesTest : public ::testing::Test {
protected:
    RecordPagesTest() : store(512), pm(512, 40, &store) {}
    int UsedPages() const { return int(std::count(store.Used.begin(), store.Used.end(), true)); }
    zdbtest::MemoryPageStore store;
    TZDBPageManager pm;
};

TEST(RecordPageLayout, SlotsPerPage) {
    struct Case {
        int32_t D, R, n;
    } cases[] = {{4056, 100, 40}, {4056, 4055, 0}, {4056, 4054, 1},
                 {4056, 1, 3604}, {472, 60, 7},    {472, 0, 0}};
    for (const Case& c : cases)
        EXPECT_EQ(c.n, RecordsPerPageFor(c.D, c.R)) << c.D << " " << c.R;

    // Page 4096: 40 slots of 100 bytes after a 5-byte bitmap end at byte 4005.
    zdbtest::MemoryPageStore store(4096);
    TZDBPageManager pm(4096, 40, &store);
    TZDBPageRef page = pm.AddPageRef(S1, ptTableRecord);
    TZDBSmallRecordPage view(*page, 40, 100);
    EXPECT_EQ(5, view.BitmapSize());
    std::vector<uint8_t> rec(100, 0xAB);
    TZDBRecordID id;
    for (int i = 0; i < 40; ++i)
        view.AddRecord(rec.data(), id);
    EXPECT_EQ(39, id.Slot);
    EXPECT_EQ(0xAB, page->GetData()[4004]);
    EXPECT_EQ(0, page->GetData()[4005]);
    EXPECT_EQ(20141, codeOf([&] { view.AddRecord(rec.data(), id); }));
    EXPECT_EQ(20140, codeOf([&] { TZDBSmallRecordPage(*page, 41, 100); }));
}

TEST(RecordPageLayout, TooLargeRecordRefused) {
    zdbtest::MemoryPageStore store(512);
    TZDBPageManager pm(512, 40, &store);
    TZDBBaseFieldManager fm;
    TZDBDiskRecordManager rm(pm, fm, Table);
    EXPECT_EQ(20174, codeOf([&] { rm.SetRecordLayout(600, 471, 1); }));
    rm.SetRecordLayout(600, 470, 1);
    EXPECT_EQ(1, rm.GetRecordsPerPage());
}

TEST(RecordPageLayout, ViewNavigation) {
    zdbtest::MemoryPageStore store(512);
    TZDBPageManager pm(512, 40, &store);
    TZDBPageRef page = pm.AddPageRef(S1, ptTableRecord);
    TZDBSmallRecordPage view(*page, 20, 4);
    TZDBRecordID id;
    EXPECT_EQ(20143, codeOf([&] { view.GetFirstRecord(id); }));
    EXPECT_EQ(20144, codeOf([&] { view.GetLastRecord(id); }));
    uint8_t rec[4] = {1, 2, 3, 4};
    for (int i = 0; i < 20; ++i)
        view.AddRecord(rec, id);
    for (uint16_t s : {0, 1, 2, 5, 9, 10, 19})
        EXPECT_TRUE(view.DeleteRecord({page->PageNo, s}));
    EXPECT_FALSE(view.DeleteRecord({page->PageNo, 0}));
    EXPECT_FALSE(view.DeleteRecord({page->PageNo, 20})); // outside the page
    EXPECT_FALSE(view.ReadRecord({page->PageNo, 400}, rec));
    EXPECT_EQ(13, view.GetRecordCount());
    view.GetFirstRecord(id);
    EXPECT_EQ(3, id.Slot);
    view.GetLastRecord(id);
    EXPECT_EQ(18, id.Slot);
    id.Slot = 5;
    ASSERT_TRUE(view.GetNextRecord(id));
    EXPECT_EQ(6, id.Slot);
    id.Slot = 11;
    ASSERT_TRUE(view.GetPriorRecord(id));
    EXPECT_EQ(8, id.Slot);
    id.Slot = 3;
    EXPECT_FALSE(view.GetPriorRecord(id));
    view.GetRecordByIndex(4, id); // 3 4 6 7 [8]
    EXPECT_EQ(8, id.Slot);
    EXPECT_EQ(4, view.GetRecordIndex(id));
    EXPECT_EQ(20146, codeOf([&] { view.GetRecordByIndex(13, id); }));
    int32_t slot;
    ASSERT_TRUE(view.FindFreeSlot(slot));
    EXPECT_EQ(0, slot);
}

// Every size class, across many pages: inserts, reads in both directions, updates.
TEST_F(RecordPagesTest, SizeClassesAcrossPages) {
    for (int32_t pad : {1, 60, 200, 465}) {
        RecordTable t(pm, pad);
        const int32_t n = t.rm.GetRecordsPerPage();
        const int count = n * 5 + 3;
        std::vector<TZDBRecordID> ids;
        for (int i = 0; i < count; ++i)
            ids.push_back(t.Insert(i));
        EXPECT_EQ(count, t.rm.RecordCount);
        EXPECT_EQ(uint32_t(count), t.rm.ModificationCounter);
        std::vector<int32_t> expect(static_cast<size_t>(count), 0);
        for (int i = 0; i < count; ++i)
            expect[size_t(i)] = i;
        EXPECT_EQ(expect, t.Scan(true)) << pad;
        std::reverse(expect.begin(), expect.end());
        EXPECT_EQ(expect, t.Scan(false)) << pad;
        // No page takes more than n records.
        std::map<int32_t, int> perPage;
        for (auto& id : ids)
            ++perPage[id.PageNo];
        EXPECT_EQ(size_t((count + n - 1) / n), perPage.size()) << pad;
        for (auto& [p, c] : perPage)
            EXPECT_LE(c, n);
        t.rm.CheckRecordCount(S1);

        // Update and read back by record ID.
        std::vector<uint8_t> buf(t.record.size());
        PutLE32(t.record.data() + t.fm.FieldDefs.GetFieldDef(0).MemoryOffset, 9999);
        ASSERT_TRUE(t.rm.UpdateRecord(S1, t.record.data(), ids[7]));
        TZDBNavigationRequest r;
        r.GetMode = gmCurrent;
        r.RecordID = ids[7];
        r.RecordBuffer = buf.data();
        t.rm.GetRecord(S1, r);
        ASSERT_EQ(grOK, r.Result);
        EXPECT_EQ(9999, t.IdOf(buf));
        pm.Commit(S1);
    }
}

TEST_F(RecordPagesTest, DeletesFreePagesAndRecordNumbersFollow) {
    RecordTable t(pm, 60); // 7 per page
    const int32_t n = t.rm.GetRecordsPerPage();
    ASSERT_EQ(7, n);
    std::vector<TZDBRecordID> ids;
    for (int i = 0; i < 21; ++i)
        ids.push_back(t.Insert(i));
    pm.Commit(S1);
    const int used = UsedPages();

    // Record numbers are physical.
    for (int i = 0; i < 21; ++i) {
        EXPECT_EQ(i + 1, t.rm.RecordIDToRecNo(S1, ids[size_t(i)]));
        TZDBRecordID id;
        t.rm.RecNoToRecordID(S1, id, i + 1);
        EXPECT_EQ(ids[size_t(i)], id);
    }
    TZDBRecordID id;
    EXPECT_EQ(20113, codeOf([&] { t.rm.RecNoToRecordID(S1, id, 22); }));

    // Empty the middle page and thin the others.
    for (int i = 7; i < 14; ++i)
        ASSERT_TRUE(t.rm.DeleteRecord(S1, ids[size_t(i)]));
    ASSERT_TRUE(t.rm.DeleteRecord(S1, ids[0]));
    ASSERT_TRUE(t.rm.DeleteRecord(S1, ids[20]));
    EXPECT_FALSE(t.rm.DeleteRecord(S1, ids[20])); // already free
    EXPECT_FALSE(t.rm.UpdateRecord(S1, t.record.data(), ids[20]));
    pm.Commit(S1);
    EXPECT_EQ(used - 1, UsedPages());
    EXPECT_EQ(12, t.rm.RecordCount);
    t.rm.CheckRecordCount(S1);
    EXPECT_EQ((std::vector<int32_t>{1, 2, 3, 4, 5, 6, 14, 15, 16, 17, 18, 19}), t.Scan(true));
    EXPECT_EQ(7, t.rm.RecordIDToRecNo(S1, ids[14]));
    t.rm.RecNoToRecordID(S1, id, 11);
    EXPECT_EQ(ids[18], id);
    EXPECT_EQ(6, t.rm.GetRecordPosition(S1, id));

    // The next insert fills the holes before a new page is taken.
    for (int i = 0; i < 2; ++i)
        t.Insert(100 + i);
    pm.Commit(S1);
    EXPECT_EQ(used - 1, UsedPages());

    // Empty: every page goes.
    t.rm.EmptyRecords(S1);
    pm.Commit(S1);
    EXPECT_EQ(0, t.rm.RecordCount);
    EXPECT_TRUE(t.Scan(true).empty());
    t.Insert(1);
    EXPECT_EQ(1, t.rm.RecordCount);
    t.rm.DropRecords(S1);
    pm.Commit(S1);
    EXPECT_EQ(0, UsedPages());
}

TEST_F(RecordPagesTest, NavigationModesAndFreedPages) {
    RecordTable t(pm, 60);
    TZDBNavigationRequest r;
    r.Bof = true;
    t.rm.GetRecord(S1, r);
    EXPECT_EQ(grEOF, r.Result); // empty table, any mode
    std::vector<TZDBRecordID> ids;
    for (int i = 0; i < 21; ++i) // three pages of 7
        ids.push_back(t.Insert(i));
    pm.Commit(S1);

    struct Case {
        bool bof, eof;
        int at;
        uint8_t mode;
        uint8_t result;
        int landsOn; // -1: record ID unchanged
    } cases[] = {
        {true, false, 0, gmNext, grOK, 0},        {true, false, 0, gmPrior, grBOF, -1},
        {true, false, 0, gmCurrent, grError, -1}, {false, true, 0, gmPrior, grOK, 20},
        {false, true, 0, gmNext, grEOF, -1},      {false, true, 0, gmCurrent, grError, -1},
        {false, false, 6, gmNext, grOK, 7},       {false, false, 7, gmPrior, grOK, 6},
        {false, false, 20, gmNext, grEOF, -1},    {false, false, 0, gmPrior, grBOF, -1},
        {false, false, 5, gmCurrent, grOK, 5},
    };
    for (const Case& c : cases) {
        TZDBNavigationRequest q;
        q.Bof = c.bof;
        q.Eof = c.eof;
        q.GetMode = c.mode;
        q.RecordID = ids[size_t(c.at)];
        t.rm.GetRecord(S1, q); // nil buffer: moves only
        EXPECT_EQ(c.result, q.Result) << int(c.mode) << " " << c.at;
        EXPECT_EQ(c.landsOn < 0 ? ids[size_t(c.at)] : ids[size_t(c.landsOn)], q.RecordID) << c.at;
    }

    // The current record's page is freed (another cursor deleted all its records): a step goes
    // on from where the page was, next to the first record after it, prior to the last before
    // it; current gives an error.
    TZDBRecordID onFreed = ids[10];
    for (int i = 7; i < 14; ++i)
        ASSERT_TRUE(t.rm.DeleteRecord(S1, ids[size_t(i)]));
    pm.Commit(S1);
    std::vector<uint8_t> buf(t.record.size());
    for (uint8_t mode : {gmNext, gmPrior, gmCurrent}) {
        TZDBNavigationRequest q;
        q.GetMode = mode;
        q.RecordID = onFreed;
        q.RecordBuffer = buf.data();
        t.rm.GetRecord(S1, q);
        if (mode == gmCurrent) {
            EXPECT_EQ(grError, q.Result);
        } else {
            const int landsOn = mode == gmNext ? 14 : 6;
            EXPECT_EQ(grOK, q.Result);
            EXPECT_EQ(ids[size_t(landsOn)], q.RecordID);
            EXPECT_EQ(landsOn, t.IdOf(buf));
        }
    }
    // A record ID naming another table's page or a slot outside the page is no record.
    TZDBNavigationRequest q;
    q.GetMode = gmCurrent;
    q.RecordID = {ids[15].PageNo, 500};
    t.rm.GetRecord(S1, q);
    EXPECT_EQ(grError, q.Result);
    TZDBPageRef other = pm.AddPageRef(S1, ptTableRecord);
    other->SetTableID(Table + 1);
    other->GetData()[0] = 0xFF;
    int32_t otherNo = other->PageNo;
    other.Release();
    EXPECT_FALSE(t.rm.DeleteRecord(S1, {otherNo, 0}));
    q.RecordID = {otherNo, 0};
    t.rm.GetRecord(S1, q);
    EXPECT_EQ(grError, q.Result);
    pm.Commit(S1);
}

TEST_F(RecordPagesTest, NavigationAcrossAPageEmptiedInTheSameSession) {
    RecordTable t(pm, 60);
    std::vector<TZDBRecordID> ids;
    for (int i = 0; i < 21; ++i)
        ids.push_back(t.Insert(i));
    for (int i = 7; i < 14; ++i)
        ASSERT_TRUE(t.rm.DeleteRecord(S1, ids[size_t(i)]));
    // Not committed: the emptied page is still a record page of the table, but no longer listed.
    TZDBNavigationRequest q;
    q.GetMode = gmNext;
    q.RecordID = ids[9];
    t.rm.GetRecord(S1, q);
    EXPECT_EQ(grOK, q.Result);
    EXPECT_EQ(ids[14], q.RecordID);
    q.GetMode = gmPrior;
    q.RecordID = ids[9];
    t.rm.GetRecord(S1, q);
    EXPECT_EQ(grOK, q.Result);
    EXPECT_EQ(ids[6], q.RecordID);
    pm.Commit(S1);
}

// A scan to the records a chooser takes, page held between the steps, is offered every record
// single steps read, in the same order, and stops where they would: from the start, from the
// middle of a page and from a record on a page emptied since (on from the page after it).
TEST_F(RecordPagesTest, StepsToChosenRecordsAsSingleStepsWould) {
    RecordTable t(pm, 60); // 7 per page
    std::vector<TZDBRecordID> ids;
    for (int i = 0; i < 35; ++i)
        ids.push_back(t.Insert(i));
    for (int i : {0, 5, 6, 14, 15, 16, 17, 18, 19, 20, 26, 34})
        ASSERT_TRUE(t.rm.DeleteRecord(S1, ids[size_t(i)]));
    pm.Commit(S1);
    const std::vector<int32_t> all = t.Scan(true);

    // Records stored as they are held are offered where they lie on their page while the page
    // is held; the request names the record offered, and the one taken is in the buffer.
    ASSERT_TRUE(t.fm.StoredAsInMemory());
    struct Start {
        int at; // -1: before the first record
        std::vector<int32_t> expected;
    };
    std::vector<int32_t> fromEight, afterGone;
    for (int32_t id : all) {
        if (id > 8) fromEight.push_back(id);
        if (id > 20) afterGone.push_back(id);
    }
    // 15: its page (14 to 20) is gone, and the steps go on after it.
    const Start starts[] = {{-1, all}, {8, fromEight}, {15, afterGone}};
    for (const Start& start : starts) {
        for (int every : {4, 1, 0}) {
            for (bool held : {true, false}) {
                ChosenWalk walk(t, ids, every);
                auto& buf = walk.buf;
                auto& q = walk.q;
                auto& chooser = walk.chooser;
                std::vector<int32_t> taken;
                q.Bof = start.at < 0;
                if (start.at >= 0) q.RecordID = ids[size_t(start.at)];
                for (;;) {
                    if (held)
                        t.rm.StepToChosen(S1, q, chooser);
                    else
                        t.rm.TZDBBaseRecordManager::StepToChosen(S1, q, chooser);
                    if (q.Result != grOK) break;
                    EXPECT_EQ(q.RecordID, ids[size_t(t.IdOf(buf))]);
                    taken.push_back(t.IdOf(buf));
                }
                const std::string what =
                    std::to_string(start.at) + "/" + std::to_string(every) + "/" + std::to_string(held);
                EXPECT_EQ(start.expected, chooser.offered) << what;
                std::vector<int32_t> expectedTaken;
                for (int32_t id : start.expected)
                    if (every > 0 && id % every == 0) expectedTaken.push_back(id);
                EXPECT_EQ(expectedTaken, taken) << what;
                EXPECT_EQ(grEOF, q.Result) << what;
                if (!held) {
                    EXPECT_EQ(0, chooser.offeredInPlace) << what;
                }
                if (held && every != 1 && start.expected.size() > 8) {
                    EXPECT_GT(chooser.offeredInPlace, 0) << what;
                }
            }
        }
    }
    // Backward scans step as GetRecord does.
    ChosenWalk back(t, ids, 0, gmPrior);
    t.rm.StepToChosen(S1, back.q, back.chooser);
    EXPECT_EQ(grBOF, back.q.Result);
    EXPECT_EQ(t.Scan(false), back.chooser.offered);
}

TEST_F(RecordPagesTest, StepsToChosenRecordsOverManyPageIndexLeaves) {
    // Enough pages that the page index has several leaves, and pages emptied among them: a scan
    // that goes on from page to page within one step finds every record a scan by single steps
    // finds, in the same order.
    RecordTable t(pm, 60); // 7 per page
    std::vector<TZDBRecordID> ids;
    for (int i = 0; i < 2000; ++i)
        ids.push_back(t.Insert(i));
    for (int i = 700; i < 1400; ++i)
        ASSERT_TRUE(t.rm.DeleteRecord(S1, ids[size_t(i)]));
    pm.Commit(S1);
    const std::vector<int32_t> all = t.Scan(true);
    ASSERT_EQ(1300u, all.size());
    for (int every : {0, 97}) {
        ChosenWalk walk(t, ids, every);
        do
            t.rm.StepToChosen(S1, walk.q, walk.chooser);
        while (walk.q.Result == grOK);
        EXPECT_EQ(all, walk.chooser.offered) << every;
        EXPECT_EQ(grEOF, walk.q.Result);
    }
}

TEST_F(RecordPagesTest, StepsGoOnAsTheTableChangesBetweenThem) {
    // One record a step while other work changes the table between the steps: records deleted
    // (pages emptied, so page-index entries go and leaves shrink), records added (new pages, so
    // leaves split) and commits (freed pages used again, index leaves among them). Each step
    // lands on the first record after the one before in page and slot order, as the table
    // stands then.
    RecordTable t(pm, 60); // 7 per page
    std::vector<TZDBRecordID> ids;
    auto key = [](const TZDBRecordID& id) { return std::pair(id.PageNo, int32_t(id.Slot)); };
    std::map<std::pair<int32_t, int32_t>, int32_t> present; // (page, slot) -> ID
    auto insert = [&] {
        const int32_t id = int32_t(ids.size());
        ids.push_back(t.Insert(id));
        present[key(ids.back())] = id;
    };
    for (int i = 0; i < 1500; ++i)
        insert();
    pm.Commit(S1);
    std::mt19937 rng(5);
    ChosenWalk walk(t, ids, 1);
    auto& buf = walk.buf;
    auto& q = walk.q;
    auto& chooser = walk.chooser;
    std::pair<int32_t, int32_t> at{-1, -1};
    for (int step = 0; step < 1200; ++step) {
        t.rm.StepToChosen(S1, q, chooser);
        const auto expected = present.upper_bound(at);
        if (expected == present.end()) {
            ASSERT_EQ(grEOF, q.Result) << step;
            break;
        }
        ASSERT_EQ(grOK, q.Result) << step;
        ASSERT_EQ(expected->first, key(q.RecordID)) << step;
        ASSERT_EQ(expected->second, t.IdOf(buf)) << step;
        at = expected->first;
        for (int change = int(rng() % 4); change > 0; --change) {
            const uint32_t what = rng() % 10;
            if (what < 5 && !present.empty()) {
                // Mostly runs of records just ahead, so that whole pages empty.
                auto victim = present.upper_bound(at);
                if (victim == present.end() || what == 0)
                    victim = std::next(present.begin(), rng() % present.size());
                for (int n = int(rng() % 9); n >= 0 && victim != present.end(); --n) {
                    ASSERT_TRUE(t.rm.DeleteRecord(S1, ids[size_t(victim->second)]));
                    victim = present.erase(victim);
                }
            } else if (what < 9) {
                for (int n = int(rng() % 12); n >= 0; --n)
                    insert();
            } else {
                pm.Commit(S1);
            }
        }
    }
    EXPECT_GT(chooser.offered.size(), 1000u);
}

TEST(RecordManagerState, RecordIDsCompareSignedAndHeaderRoundTrips) {
    zdbtest::MemoryPageStore store(512);
    TZDBPageManager pm(512, 40, &store);
    TZDBBaseFieldManager fm;
    TZDBDiskRecordManager rm(pm, fm, Table);
    EXPECT_EQ(-1, rm.CompareRecordIDs({int32_t(0x80000000u), 0}, {5, 0}));
    EXPECT_EQ(1, rm.CompareRecordIDs({5, 2}, {5, 1}));
    EXPECT_EQ(0, rm.CompareRecordIDs({5, 2}, {5, 2}));

    uint8_t buf[12] = {};
    int32_t pos = 2;
    rm.ModificationCounter = 0xFFFFFFFEu;
    rm.RecordCount = 0x1FFFFFFFFll; // only the low 32 bits are kept
    rm.SaveMostUpdated(buf, sizeof buf, pos);
    EXPECT_EQ(10, pos);
    pos = 2;
    rm.LoadMostUpdated(buf, sizeof buf, pos);
    EXPECT_EQ(-1, rm.RecordCount);
    EXPECT_EQ(0xFFFFFFFEu, rm.ModificationCounter);
    pos = 6;
    EXPECT_EQ(20164, codeOf([&] { rm.LoadMostUpdated(buf, sizeof buf, pos); }));

    // Without a record page index an insert raises the index's own error.
    TZDBFieldDefs defs;
    defs.AddFieldDef("ID", dtInteger);
    fm.SetFieldDefs(defs);
    rm.SetRecordLayout(fm.GetMemoryRecordSize(), fm.GetRecordSize(), 1);
    std::vector<uint8_t> record(size_t(fm.GetMemoryRecordSize()), 0);
    TZDBRecordID id;
    EXPECT_NE(0, codeOf([&] { rm.InsertRecord(S1, record.data(), id); }));
    EXPECT_EQ(0, rm.RecordCount);

    // The index root travels in the metadata stream.
    rm.CreateRecordPageIndex();
    TZDBMemoryStream stream;
    rm.SaveRecordPageIndexRoot(stream);
    const int32_t root = rm.RecordPageIndex().RootPageNo;
    rm.RecordPageIndex().SetRootPageNo(-1);
    stream.SetPosition(0);
    rm.LoadRecordPageIndexRoot(stream);
    EXPECT_EQ(root, rm.RecordPageIndex().RootPageNo);
    pm.Commit(-2);
    EXPECT_TRUE(rm.InsertRecord(S1, record.data(), id));
    pm.Commit(S1);
}

// Rebuilding the record page index from an encrypted database file, whose free and system pages
// do not decipher.
TEST(RecordManagerFile, RebuildFromFile) {
    zdbtest::TempFolder folder;
    std::string path = folder.File("t.zdb");
    TZDBPassword password;
    password.Password = "secret";
    password.CipherId = 0;
    {
        auto m = zdbtest::NewManager();
        m->CreateDatabaseFile(path, password, 8, 1024);
        m->CloseDatabaseFile();
    }
    auto db = zdbtest::OpenDatabase(path, password);
    TZDBDiskPageManager& pm = *db.Manager;
    RecordTable t(pm, 60);
    RecordTable other(pm, 60);
    other.rm.TableID = Table + 1;
    std::vector<TZDBRecordID> ids;
    for (int i = 0; i < 60; ++i) {
        ids.push_back(t.Insert(i));
        other.Insert(i);
    }
    for (int i = 10; i < 40; ++i)
        ASSERT_TRUE(t.rm.DeleteRecord(S1, ids[size_t(i)]));
    pm.Commit(S1);
    std::vector<int32_t> before = t.Scan(true);

    t.rm.RebuildRecordPageIndex(S1);
    pm.Commit(S1);
    EXPECT_EQ(30, t.rm.RecordCount);
    t.rm.CheckRecordCount(S1);
    EXPECT_EQ(before, t.Scan(true));
    t.rm.RecordCount = 29;
    EXPECT_EQ(20292, codeOf([&] { t.rm.CheckRecordCount(S1); }));
}

} // namespace
