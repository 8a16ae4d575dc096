// Free-space maps: geometry, growth and shrink, and the maps' consistency with the pages
// actually handed out.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "db/base/tests/support/native_code.h"
#include "db/storage/diskpagemanager.h"
#include "db/storage/freespace.h"
#include "db/storage/tests/support/diskpagemanager_fixture.h"

using namespace zdb;
using namespace zdbtest;

namespace {

struct Database {
    Database(int32_t pageSize, int32_t perExtent) : path(dir.File("fs.zdb")), manager(NewManager()) {
        manager->CreateDatabaseFile(path, {}, perExtent, pageSize);
    }
    TZDBDatabaseFreeSpaceManager& fsm() { return manager->FreeSpaceManager(); }
    TempFolder dir;
    std::string path;
    std::unique_ptr<TZDBDiskPageManager> manager;
};

// Checks the file against the pages the test owns: the header's counters, the file size, the
// map pages' places and types, every page's bit and every extent's state.
// LongerFile allows a file longer than its header says (growth no header counted yet).
void checkMaps(const std::string& path, TZDBDatabaseFreeSpaceManager& fsm, const std::set<int32_t>& owned,
               bool longerFile = false) {
    const std::vector<uint8_t> file = ReadAll(path);
    const auto h = TZDBDatabaseFileHeader::Decode(file.data());
    const int64_t P = h.PageSize, E = h.PagesPerExtent, A = fsm.PFSInterval, C = fsm.EAMExtents;
    const int32_t n = h.PageCount;
    if (longerFile) {
        ASSERT_LE(size_t(380 + int64_t(n) * P), file.size());
    } else {
        ASSERT_EQ(size_t(380 + int64_t(n) * P), file.size());
    }
    EXPECT_EQ(owned.empty() ? -1 : *owned.rbegin(), h.LastUsedPage);
    if (n > 0) {
        EXPECT_FALSE(fsm.IsMapPage(n - 1)) << "the file ends on a map page";
    }
    if (!owned.empty()) {
        ASSERT_LT(*owned.rbegin(), n);
    }
    auto page = [&](int64_t p) { return file.data() + 380 + p * P; };
    auto type = [&](int64_t p) { return int(page(p)[8] | page(p)[9] << 8); };
    for (int64_t j = 0; j * A < n; ++j)
        ASSERT_EQ(ptPFS, type(j * A)) << j;
    for (int64_t k = 0; n > 0 && k <= (n - 1) / fsm.EAMInterval; ++k) {
        ASSERT_LT(fsm.EAMPageNo(k), n) << k;
        ASSERT_EQ(ptEAM, type(fsm.EAMPageNo(k))) << k;
    }
    auto used = [&](int64_t p) {
        if (p >= n) return false;
        return bool((page(p - p % A)[40 + (p % A) / 8] >> (p % A % 8)) & 1);
    };
    for (int32_t p = 0; p < n; ++p)
        ASSERT_EQ(fsm.IsMapPage(p) || owned.count(p) > 0, used(p)) << "page " << p;
    for (int64_t x = 0; x * E < n; ++x) {
        const int state = (page(fsm.EAMPageNo(x / C))[40 + (x % C) / 4] >> (2 * (x % 4))) & 3;
        int usedCount = 0;
        for (int64_t p = x * E; p < (x + 1) * E; ++p)
            usedCount += used(p);
        ASSERT_NE(2, state) << "extent " << x;
        if (state == 3) {
            ASSERT_EQ(E, usedCount) << "extent " << x << " marked full";
        }
        if (state == 0) {
            ASSERT_EQ(0, usedCount) << "extent " << x << " not set";
        }
    }
}

} // namespace

TEST(FreeSpace, MapPagePositions) {
    struct Case {
        int32_t pageSize, perExtent;
        std::vector<int64_t> maps, others;
    };
    const Case cases[] = {
        {8192, 8, {0, 1, 65216, 130432, 195648, 260864, 260865}, {2, 65217, 260863, 260866}},
        {512, 1, {0, 1, 1888, 3776, 3777, 5664, 7552, 7553}, {2, 1887, 1889, 3778, 5665}},
        {512, 3, {0, 1, 3776, 5664, 7552, 11328, 11329}, {2, 3777, 5665, 11330}},
    };
    for (const Case& c : cases) {
        Database db(c.pageSize, c.perExtent);
        for (int64_t p : c.maps)
            EXPECT_TRUE(db.fsm().IsMapPage(p)) << c.pageSize << "/" << c.perExtent << ": " << p;
        for (int64_t p : c.others)
            EXPECT_FALSE(db.fsm().IsMapPage(p)) << c.pageSize << "/" << c.perExtent << ": " << p;
    }
}

TEST(FreeSpace, GrowthStepsAllocationAndShrink) {
    Database db(8192, 8);
    TZDBDatabaseFreeSpaceManager& fsm = db.fsm();
    std::set<int32_t> owned;
    const int32_t firstFour[] = {2, 3, 4, 5};
    for (int32_t expected : firstFour) {
        EXPECT_EQ(expected, fsm.AllocatePage());
        EXPECT_EQ(6, db.manager->GetHeader().PageCount);
        owned.insert(expected);
    }
    EXPECT_EQ(6, fsm.AllocatePage()); // grows by max(6 div 10, 8)
    owned.insert(6);
    EXPECT_EQ(14, db.manager->GetHeader().PageCount);
    checkMaps(db.path, fsm, owned);

    fsm.FreePage(4);
    EXPECT_EQ(30427, codeOf([&] { fsm.FreePage(4); }));
    EXPECT_EQ(30434, codeOf([&] { fsm.FreePage(1); }));
    EXPECT_EQ(30430, codeOf([&] { fsm.FreePage(14); }));
    EXPECT_EQ(4, fsm.AllocatePage()); // the lowest free page
    for (int32_t p = 7; p < 14; ++p)
        owned.insert(fsm.AllocatePage());
    EXPECT_EQ(13, *owned.rbegin());
    checkMaps(db.path, fsm, owned);

    // Freeing the top pages: once 8 free pages end the file it loses them.
    for (int32_t p = 13; p >= 6; --p) {
        db.manager->FreePage(p);
        owned.erase(p);
    }
    EXPECT_EQ(6, db.manager->GetHeader().PageCount);
    checkMaps(db.path, fsm, owned);
    EXPECT_EQ(6, fsm.AllocatePage());
}

TEST(FreeSpace, FreedPagesAreMarkedUnreadableFirst) {
    Database db(4096, 8);
    const int32_t a = db.fsm().AllocatePage(), b = db.fsm().AllocatePage();
    db.manager->FreePage(a);
    const std::vector<uint8_t> file = ReadAll(db.path);
    EXPECT_EQ(0x7FFFFFFFu, u32At(file, 380 + size_t(a) * 4096 + 4));
    EXPECT_EQ(0u, u32At(file, 380 + size_t(b) * 4096 + 4));
    EXPECT_EQ(30430, codeOf([&] { db.manager->FreePage(100); }));
    EXPECT_EQ(30434, codeOf([&] { db.manager->FreePage(0); }));
}

class FreeSpaceWorkload : public ::testing::TestWithParam<int32_t> {};

INSTANTIATE_TEST_SUITE_P(PagesPerExtent, FreeSpaceWorkload, ::testing::Values(1, 3, 8));

// A fixed-seed mix of allocations and releases that crosses several map pages, grows and
// shrinks the file many times, and then gives everything back.
TEST_P(FreeSpaceWorkload, MapsMatchThePagesInUse) {
    Database db(512, GetParam());
    TZDBDatabaseFreeSpaceManager& fsm = db.fsm();
    std::mt19937 rng(20261212);
    std::set<int32_t> owned;
    std::vector<int32_t> list;
    auto allocate = [&] {
        const int32_t p = fsm.AllocatePage();
        ASSERT_FALSE(fsm.IsMapPage(p));
        ASSERT_TRUE(owned.insert(p).second) << "page " << p << " handed out twice";
        list.push_back(p);
    };
    auto release = [&] {
        std::uniform_int_distribution<size_t> pick(0, list.size() - 1);
        const size_t i = pick(rng);
        const int32_t p = list[i];
        list[i] = list.back();
        list.pop_back();
        owned.erase(p);
        db.manager->FreePage(p);
        ASSERT_FALSE(fsm.PageCount > 0 && fsm.IsMapPage(fsm.PageCount - 1));
    };
    // Phase: share of allocations (percent), until the number of pages owned reaches a goal.
    struct Phase {
        int allocPercent;
        size_t until;
        bool up;
    };
    const Phase phases[] = {{80, 4600, true}, {35, 2500, false}, {65, 4200, true}, {20, 0, false}};
    for (const Phase& ph : phases) {
        int steps = 0;
        while (ph.up ? owned.size() < ph.until : owned.size() > ph.until) {
            if (list.empty() || std::uniform_int_distribution<int>(0, 99)(rng) < ph.allocPercent)
                allocate();
            else
                release();
            if (HasFatalFailure()) return;
            if (++steps % 2000 == 0) checkMaps(db.path, fsm, owned);
            if (HasFatalFailure()) return;
        }
        checkMaps(db.path, fsm, owned);
        if (HasFatalFailure()) return;
    }
    EXPECT_TRUE(owned.empty());
    EXPECT_LE(db.manager->GetHeader().PageCount, 8 * GetParam() + 8);

    // The counters live in the header: a new manager carries on where this one stopped.
    db.manager->CloseDatabaseFile();
    auto r = OpenDatabase(db.path);
    for (int i = 0; i < 50; ++i)
        owned.insert(r.Manager->FreeSpaceManager().AllocatePage());
    EXPECT_EQ(50u, owned.size());
    checkMaps(db.path, r.Manager->FreeSpaceManager(), owned);
}

TEST(FreeSpace, TwoManagersShareOneMap) {
    TempFolder dir;
    const std::string path = dir.File("two.zdb");
    {
        auto m = NewManager();
        m->CreateDatabaseFile(path, {}, 2, 512);
    }
    auto a = OpenDatabase(path, {}, true);
    auto b = OpenDatabase(path, {}, true);
    std::set<int32_t> owned;
    std::mt19937 rng(7);
    for (int i = 0; i < 3000; ++i) {
        TZDBDiskPageManager& m = (rng() & 1) ? *a.Manager : *b.Manager;
        if (owned.size() > 20 && rng() % 3 == 0) {
            const int32_t p = *owned.lower_bound(int32_t(rng() % uint32_t(*owned.rbegin() + 1)));
            m.FreePage(p);
            owned.erase(p);
        } else {
            const int32_t p = m.FreeSpaceManager().AllocatePage();
            ASSERT_TRUE(owned.insert(p).second) << "page " << p << " handed out twice";
        }
    }
    checkMaps(path, a.Manager->FreeSpaceManager(), owned);
}

TEST(FreeSpace, TruncateCutsTheFreeTail) {
    Database db(512, 8);
    std::set<int32_t> owned;
    for (int i = 0; i < 40; ++i)
        owned.insert(db.fsm().AllocatePage());
    for (int32_t p = 41; p >= 20; --p) {
        db.fsm().FreePage(p);
        owned.erase(p);
    }
    db.manager->TruncateFile();
    EXPECT_EQ(20, db.manager->GetHeader().PageCount);
    checkMaps(db.path, db.fsm(), owned);
}

TEST(FreeSpace, WrongMapPageTypeIsReported) {
    Database db(512, 8);
    db.fsm().AllocatePage();
    Patch(db.path, 380 + 512 + 8, {ptTableRecord});
    EXPECT_EQ("Wrong page type. Found 'TableRecord Page', but wanted: 'EAM Page' - Native error: 30423",
              messageOf([&] { db.fsm().AllocatePage(); }));
    EXPECT_EQ(0, db.manager->DatabaseLockCount());
    EXPECT_FALSE(db.manager->DatabaseFile().IsByteLocked(360));
}

// An allocation writes its map pages and then the header, outside any commit and its journal.
// A writer killed before any one of those writes leaves a file on which allocation goes on:
// no error, no page handed out twice, none that was handed out before the kill.
TEST(FreeSpace, AllocationCutBeforeAnyOfItsWritesLeavesTheFileAllocatable) {
    struct Case {
        int32_t perExtent, allocations;
    };
    const Case cases[] = {{1, 24}, {8, 24}};
    for (const Case& c : cases) {
        SCOPED_TRACE("pages per extent " + std::to_string(c.perExtent));
        // The uncut run: the pages in the order they are handed out, and the writes it makes.
        std::vector<int32_t> sequence;
        int total = 0;
        {
            Database db(512, c.perExtent);
            db.manager->BeforeWrite = [&](bool, int64_t, const uint8_t*, int64_t) { ++total; };
            for (int i = 0; i < c.allocations; ++i)
                sequence.push_back(db.fsm().AllocatePage());
        }
        ASSERT_GT(total, 2 * c.allocations);
        for (int cut = 1; cut <= total; ++cut) {
            SCOPED_TRACE("killed before write " + std::to_string(cut));
            Database db(512, c.perExtent);
            std::vector<uint8_t> left;
            int writes = 0;
            db.manager->BeforeWrite = [&](bool, int64_t, const uint8_t*, int64_t) {
                if (++writes == cut) {
                    left = ReadAll(db.path);
                    throw EZDBException(10469, "killed");
                }
            };
            std::set<int32_t> owned;
            try {
                for (int i = 0; i < c.allocations; ++i)
                    owned.insert(db.fsm().AllocatePage());
            } catch (const EZDBException&) {
            }
            ASSERT_FALSE(left.empty());
            const int32_t cutPage = sequence[owned.size()];
            const std::string copy = db.dir.File("left.zdb");
            WriteAll(copy, left);
            auto r = OpenDatabase(copy);
            TZDBDatabaseFreeSpaceManager& fsm = r.Manager->FreeSpaceManager();
            for (int i = 0; i < 30; ++i) {
                int32_t p = -1;
                ASSERT_EQ(0, codeOf([&] { p = fsm.AllocatePage(); })) << "allocation " << i;
                ASSERT_FALSE(fsm.IsMapPage(p));
                ASSERT_TRUE(owned.insert(p).second) << "page " << p << " handed out twice";
            }
            // The page whose allocation was cut is handed out again or stays marked (unused,
            // as any page allocated for a commit that never came); the header counts it.
            const auto h = TZDBDatabaseFileHeader::Decode(ReadAll(copy).data());
            EXPECT_TRUE(owned.count(cutPage) || fsm.IsPageUsed(cutPage)) << "page " << cutPage;
            EXPECT_LE(std::max(*owned.rbegin(), cutPage), h.LastUsedPage);
            EXPECT_LT(h.LastUsedPage, h.PageCount);
            EXPECT_FALSE(fsm.IsMapPage(h.PageCount - 1)) << "the file ends on a map page";
            if (HasFailure()) return;
        }
    }
}

// A sole writer's allocations write nothing: the next commit journals and writes their map pages
// and counters with its own pages. A writer killed before any write of that commit leaves, once
// the file is opened again, the maps of the commit before; one that finishes leaves maps that
// count exactly the pages it wrote. Pages given back before any commit leave no trace.
TEST(FreeSpace, SoleWriterAllocationsAreWrittenByTheNextCommit) {
    for (int32_t perExtent : {1, 8}) {
        SCOPED_TRACE("pages per extent " + std::to_string(perExtent));
        TempFolder dir;
        const std::string path = dir.File("sole.zdb"), journal = TZDBJournal::PathFor(path);
        NewManager()->CreateDatabaseFile(path, {}, perExtent, 512);
        auto r = OpenDatabase(path);
        TZDBDiskPageManager& m = *r.Manager;
        m.SetSoleWriter(true);
        ASSERT_TRUE(m.SoleWriter());
        std::set<int32_t> owned;
        auto add = [&](int count) {
            for (int i = 0; i < count; ++i) {
                TZDBPageRef p = m.AddPageRef(0, ptTableRecord);
                p->GetData()[0] = uint8_t(i + 1);
                ASSERT_TRUE(owned.insert(p->PageNo).second) << "page " << p->PageNo << " handed out twice";
            }
        };
        add(5);
        m.Commit(0);
        checkMaps(path, m.FreeSpaceManager(), owned);
        if (HasFatalFailure()) return;
        const std::set<int32_t> committed = owned;
        const std::vector<uint8_t> before = ReadAll(path);

        // Pages taken and given back again before any commit.
        int writes = 0;
        m.BeforeWrite = [&](bool, int64_t, const uint8_t*, int64_t) { ++writes; };
        add(30);
        EXPECT_EQ(0, writes) << "allocations wrote";
        m.RemoveSessionPages(0);
        EXPECT_EQ(0, writes) << "giving back waiting allocations wrote";
        const std::vector<uint8_t> after = ReadAll(path);
        ASSERT_LE(before.size(), after.size());
        EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin())) << "the counted pages changed";
        owned = committed;

        // Enough pages for several growth steps, then a commit killed before each of its writes.
        add(40);
        if (HasFatalFailure()) return;
        EXPECT_EQ(0, writes) << "allocations wrote";
        std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> killed;
        m.BeforeWrite = [&](bool, int64_t, const uint8_t*, int64_t) {
            killed.emplace_back(ReadAll(path), ReadAll(journal));
        };
        m.Commit(0);
        m.BeforeWrite = {};
        checkMaps(path, m.FreeSpaceManager(), owned);
        ASSERT_GT(killed.size(), 3u);
        for (size_t k = 0; k < killed.size(); ++k) {
            SCOPED_TRACE("killed before write " + std::to_string(k + 1));
            const std::string copy = dir.File("killed.zdb");
            WriteAll(copy, killed[k].first);
            WriteAll(TZDBJournal::PathFor(copy), killed[k].second);
            auto c = OpenDatabase(copy);
            EXPECT_FALSE(c.NeedRepair);
            checkMaps(copy, c.Manager->FreeSpaceManager(), committed, true);
            if (HasFatalFailure()) return;
        }
        // The writer carries on from its own maps, and a new one from the file's.
        add(3);
        m.Commit(0);
        m.CloseDatabaseFile();
        auto again = OpenDatabase(path);
        for (int i = 0; i < 10; ++i)
            ASSERT_TRUE(owned.insert(again.Manager->FreeSpaceManager().AllocatePage()).second);
        checkMaps(path, again.Manager->FreeSpaceManager(), owned);
    }
}
