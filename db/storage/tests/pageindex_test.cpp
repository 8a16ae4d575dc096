// Page indexes: record pages with record counts, BLOB pages with used bytes.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "db/base/tests/support/native_code.h"
#include "db/storage/pageindex.h"
#include "db/storage/tests/support/memory_page_store.h"

using namespace zdb;
using zdbtest::codeOf;

namespace {

constexpr int32_t S1 = 1;

class PageIndexTest : public ::testing::Test {
protected:
    PageIndexTest() : store(256), pm(256, 40, &store), records(pm), blobs(pm) {
        records.RecordsPerPage = 10;
        records.CreateIndex(S1);
        blobs.CreateIndex(S1);
    }
    zdbtest::MemoryPageStore store;
    TZDBPageManager pm;
    TZDBBTreeRecordPageIndex records;
    TZDBBTreeBlobPageIndex blobs;
};

TEST_F(PageIndexTest, RecordNumbersFollowPageOrder) {
    records.IncRecordCount(S1, 90, 3);
    records.IncRecordCount(S1, 30, 2);
    records.IncRecordCount(S1, 60, 4);
    records.IncRecordCount(S1, 30, 1); // pages 30: 3, 60: 4, 90: 3
    int32_t page, inPage;
    records.GetPageByRecNo(S1, 1, page, inPage);
    EXPECT_EQ(30, page);
    EXPECT_EQ(1, inPage);
    records.GetPageByRecNo(S1, 4, page, inPage);
    EXPECT_EQ(60, page);
    EXPECT_EQ(1, inPage);
    records.GetPageByRecNo(S1, 10, page, inPage);
    EXPECT_EQ(90, page);
    EXPECT_EQ(3, inPage);
    EXPECT_EQ(20113, codeOf([&] { records.GetPageByRecNo(S1, 11, page, inPage); }));
    EXPECT_EQ(20113, codeOf([&] { records.GetPageByRecNo(S1, 0, page, inPage); }));
    EXPECT_EQ(9, records.GetRecNoOfPage(S1, 90, 2));
    EXPECT_EQ(20114, codeOf([&] { records.GetRecNoOfPage(S1, 91, 1); }));

    int32_t first, last, next, prior;
    ASSERT_TRUE(records.FirstPage(S1, first));
    ASSERT_TRUE(records.LastPage(S1, last));
    EXPECT_EQ(30, first);
    EXPECT_EQ(90, last);
    ASSERT_TRUE(records.NextPage(S1, 30, next));
    EXPECT_EQ(60, next);
    EXPECT_FALSE(records.NextPage(S1, 90, next));
    ASSERT_TRUE(records.PriorPage(S1, 60, prior));
    EXPECT_EQ(30, prior);
    EXPECT_EQ(20104, codeOf([&] { records.NextPage(S1, 31, next); }));
    EXPECT_EQ(20105, codeOf([&] { records.PriorPage(S1, 31, prior); }));

    records.CheckRecordCount(S1, 10);
    EXPECT_EQ(20292, codeOf([&] { records.CheckRecordCount(S1, 11); }));

    // A page whose last record goes leaves the index; more taken than held is refused.
    records.DecRecordCount(S1, 60, 0);
    EXPECT_FALSE(records.NextPage(S1, 30, next) && next == 60);
    EXPECT_EQ(6, records.GetRecordCount(S1));
    EXPECT_EQ(20112, codeOf([&] { records.SubtractFromCounter(S1, 30, 4, -1); }));
    EXPECT_EQ(20111, codeOf([&] { records.SubtractFromCounter(S1, 60, 1, -1); }));
    EXPECT_EQ(20106, codeOf([&] { records.IncRecordCount(S1, 90, 8); }));
    records.IncRecordCount(S1, 90, 7);
    EXPECT_EQ(2, records.CheckIntegrity(S1));
}

TEST_F(PageIndexTest, RoomAtTheBoundaries) {
    // Record pages: room while the count is below RecordsPerPage.
    EXPECT_TRUE(records.HasRoom(9, 1));
    EXPECT_FALSE(records.HasRoom(10, 1));
    records.IncRecordCount(S1, 5, 10);
    records.IncRecordCount(S1, 7, 9);
    int32_t page = -1;
    ASSERT_TRUE(records.FindPageWithRoom(S1, page));
    EXPECT_EQ(7, page);
    records.IncRecordCount(S1, 7, 1);
    EXPECT_FALSE(records.FindPageWithRoom(S1, page));

    // BLOB pages hold the data area less 2 bytes: 256 - 40 - 2 = 214.
    EXPECT_TRUE(blobs.HasRoom(200, 13));
    EXPECT_FALSE(blobs.HasRoom(200, 14));
    blobs.AddUsedSpace(S1, 12, 200);
    EXPECT_EQ(200, blobs.GetUsedSpace(S1, 12));
    EXPECT_EQ(-1, blobs.GetUsedSpace(S1, 13));
    ASSERT_TRUE(blobs.FindPageWithRoom(S1, 13, page));
    EXPECT_EQ(12, page);
    EXPECT_FALSE(blobs.FindPageWithRoom(S1, 14, page));
    EXPECT_EQ(20106, codeOf([&] { blobs.AddUsedSpace(S1, 12, 14); }));
    blobs.SubtractUsedSpace(S1, 12, 200);
    EXPECT_EQ(-1, blobs.GetUsedSpace(S1, 12));
    EXPECT_EQ(20112, codeOf([&] { blobs.AddUsedSpace(S1, 12, 5), blobs.SubtractUsedSpace(S1, 12, 6); }));
}

// Over many leaves the search looks at the last leaf (from its end) and then the first leaf
// only: a page with room in a middle leaf is not found, and the last leaf is preferred.
TEST_F(PageIndexTest, RoomIsSoughtInTheLastLeafThenTheFirst) {
    constexpr int32_t Pages = 300;
    for (int32_t p = 0; p < Pages; ++p)
        records.IncRecordCount(S1, p, 10);
    TZDBKeyPath path;
    ASSERT_TRUE(records.Last(S1, path));
    const int32_t lastLeaf = path.Leaf().EntryCount;
    ASSERT_TRUE(records.First(S1, path));
    const int32_t firstLeaf = path.Leaf().EntryCount;
    ASSERT_LT(firstLeaf + lastLeaf, Pages); // at least three leaves

    struct Case {
        std::vector<int32_t> withRoom;
        int32_t found; // -1: none
    };
    const Case cases[] = {
        {{}, -1},
        {{Pages - 1}, Pages - 1},
        {{Pages - lastLeaf}, Pages - lastLeaf},
        {{Pages - lastLeaf - 1}, -1},
        {{0}, 0},
        {{firstLeaf - 1}, firstLeaf - 1},
        {{firstLeaf}, -1},
        {{2, firstLeaf - 1, Pages - lastLeaf, Pages - 2}, Pages - 2},
        {{firstLeaf - 1, 2}, 2},
    };
    for (const Case& c : cases) {
        for (int32_t p : c.withRoom)
            records.DecRecordCount(S1, p, 9);
        int32_t page = -1;
        EXPECT_EQ(records.FindPageWithRoom(S1, page), c.found >= 0) << c.found;
        if (c.found >= 0) {
            EXPECT_EQ(page, c.found);
        }
        for (int32_t p : c.withRoom)
            records.IncRecordCount(S1, p, 1);
    }
    EXPECT_EQ(int64_t(Pages) * 10, records.GetRecordCount(S1));
}

// The path a search found serves the count that follows it, in the last leaf and in the
// first; a path naming another page than the one counted is not trusted: the page is sought.
TEST_F(PageIndexTest, CountsGoToThePageAFoundPathOrTheSearchNames) {
    constexpr int32_t Pages = 300;
    for (int32_t p = 0; p < Pages; ++p)
        records.IncRecordCount(S1, p, p == 1 ? 4 : p == Pages - 3 ? 9 : 10);
    TZDBKeyPath onOne;
    ASSERT_TRUE(records.FindPage(S1, 1, onOne));
    for (const int32_t expected : {Pages - 3, 1}) {
        TZDBKeyPath path;
        int32_t page = -1;
        ASSERT_TRUE(records.FindPageWithRoom(S1, page, &path));
        ASSERT_EQ(expected, page);
        const int32_t before = records.CounterOf(S1, page);
        records.IncRecordCount(S1, page, 1, &path);
        EXPECT_EQ(before + 1, records.CounterOf(S1, page));
    }
    EXPECT_EQ(10, records.CounterOf(S1, Pages - 3));
    EXPECT_EQ(5, records.CounterOf(S1, 1));

    // Page 1's path for other pages: a full one is refused, one with room counted, one not
    // listed listed; page 1 keeps its count.
    EXPECT_EQ(20106, codeOf([&] { records.IncRecordCount(S1, Pages - 3, 1, &onOne); }));
    records.DecRecordCount(S1, 150, 3);
    records.IncRecordCount(S1, 150, 1, &onOne);
    EXPECT_EQ(4, records.CounterOf(S1, 150));
    records.DecRecordCount(S1, 2, 0);
    records.IncRecordCount(S1, 2, 2, &onOne);
    EXPECT_EQ(2, records.CounterOf(S1, 2));
    EXPECT_EQ(5, records.CounterOf(S1, 1));
    EXPECT_EQ(Pages, records.CheckIntegrity(S1));
}

TEST_F(PageIndexTest, AMarkGoesOnUntilTheIndexChanges) {
    for (int32_t p = 0; p < 200; p += 2)
        records.IncRecordCount(S1, p, 1);
    TZDBKeyPath path;
    ASSERT_TRUE(records.FindPage(S1, 10, path));
    TZDBPageIndexMark mark;
    records.SetMark(S1, path, mark);
    EXPECT_EQ(10, mark.PageNo);
    int32_t next = -1;
    TZDBPageIndexMark other = mark;
    EXPECT_FALSE(records.NextAfterMark(S1 + 1, other, next)); // another session's view
    ASSERT_TRUE(records.NextAfterMark(S1, mark, next));
    EXPECT_EQ(12, next);
    EXPECT_EQ(12, mark.PageNo);
    records.IncRecordCount(S1, 14, 1); // a count changes, no entry
    ASSERT_TRUE(records.NextAfterMark(S1, mark, next));
    EXPECT_EQ(14, next);
    // A page listed, one no longer listed, a commit: refused, the mark kept.
    auto refused = [&](const char* what) {
        other = mark;
        EXPECT_FALSE(records.NextAfterMark(S1, mark, next)) << what;
        EXPECT_EQ(other.EntryNo, mark.EntryNo) << what;
        ASSERT_TRUE(records.FindPage(S1, mark.PageNo, path)) << what;
        records.SetMark(S1, path, mark);
    };
    records.IncRecordCount(S1, 15, 1);
    refused("listed");
    ASSERT_TRUE(records.NextAfterMark(S1, mark, next));
    EXPECT_EQ(15, next);
    records.DecRecordCount(S1, 16, 0);
    refused("no longer listed");
    ASSERT_TRUE(records.NextAfterMark(S1, mark, next));
    EXPECT_EQ(18, next);
    pm.Commit(S1);
    refused("commit");
    // To the end of each leaf, then refused: the next page is on another leaf.
    ASSERT_TRUE(records.FindPage(S1, 0, path));
    records.SetMark(S1, path, mark);
    int32_t steps = 0;
    while (records.NextAfterMark(S1, mark, next))
        ++steps;
    EXPECT_GT(steps, 2);
    EXPECT_LT(mark.PageNo, 198);
    ASSERT_TRUE(records.NextPage(S1, mark.PageNo, next));
    EXPECT_GT(next, mark.PageNo);
    // Emptied, then dropped: nothing to go on from.
    records.EmptyIndex(S1);
    EXPECT_FALSE(records.NextAfterMark(S1, mark, next));
    records.DropIndex(S1);
    EXPECT_FALSE(records.NextAfterMark(S1, mark, next));
}

TEST_F(PageIndexTest, ManyPagesAgainstAModel) {
    std::mt19937 rng(21);
    std::map<int32_t, int32_t> model;
    for (int step = 0; step < 3000; ++step) {
        int32_t page = int32_t(rng() % 700);
        auto it = model.find(page);
        if (it == model.end() || rng() % 3) {
            int32_t have = it == model.end() ? 0 : it->second;
            if (have >= 10) continue;
            records.IncRecordCount(S1, page, 1);
            model[page] = have + 1;
        } else {
            records.DecRecordCount(S1, page, it->second - 1);
            if (--it->second == 0) model.erase(it);
        }
        ASSERT_EQ(int64_t(model.size()), records.CheckIntegrity(S1)) << "step " << step;
    }
    int64_t recNo = 1;
    for (const auto& [page, count] : model) {
        ASSERT_EQ(recNo, records.GetRecNoOfPage(S1, page, 1));
        int32_t p, in;
        records.GetPageByRecNo(S1, recNo + count - 1, p, in);
        ASSERT_EQ(page, p);
        ASSERT_EQ(count, in);
        recNo += count;
    }
    records.EmptyIndex(S1);
    EXPECT_EQ(0, records.GetRecordCount(S1));
    records.DropIndex(S1);
    EXPECT_EQ(-1, records.RootPageNo);
    TZDBKeyPath path;
    EXPECT_EQ(20115, codeOf([&] { records.First(S1, path); }));
    EXPECT_EQ(20118, codeOf([&] { records.IncRecordCount(S1, 1, 1); }));
}

} // namespace
