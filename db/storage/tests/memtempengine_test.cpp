// The memory and temporary engines' storage: the behaviour both share runs on both.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <type_traits>
#include <memory>
#include <ostream>
#include <string>
#include <unistd.h>
#include <vector>

#include "db/base/errors.h"
#include "db/base/lebytes.h"
#include "db/base/streams.h"
#include "db/base/tests/support/native_code.h"
#include "db/storage/memoryengine.h"
#include "db/storage/tempengine.h"
#include "tests/support/tempfolder.h"

using namespace zdb;

namespace {

// Record size shared by every record-manager test; the scan and read buffers are sized to it.
constexpr int32_t RecSize = 16;

// Builds a 16-byte record whose first four bytes hold v in native byte order and whose other
// twelve repeat v's low byte, so a record read back identifies its value and a wrong offset shows
// up as mismatched bytes.
std::vector<uint8_t> rec(int32_t v) {
    std::vector<uint8_t> r(RecSize, uint8_t(v));
    std::memcpy(r.data(), &v, sizeof v);
    return r;
}
// Reads back the value rec put in the first four bytes; the inverse of rec for any int32_t.
int32_t valueOf(const std::vector<uint8_t>& r) {
    int32_t v;
    std::memcpy(&v, r.data(), sizeof v);
    return v;
}

using zdbtest::codeOf;

// Temporary files go to a folder of the test's own, so that they can be counted.
using TempFolderFixture = ot::testsupport::TempFolderAsTmpDir;

// One engine under test: a display name for the parameter and a factory that builds a fresh record
// manager for each test.
struct EngineCase {
    std::string name;
    std::function<std::unique_ptr<TZDBBaseRecordManager>()> make;
};
void PrintTo(const EngineCase& c, std::ostream* os) {
    *os << c.name;
}

// Runs the same record-manager tests on both engines. tmp is declared before rm, so the temporary
// folder exists before the manager is made and, since members are destroyed in reverse order,
// outlives it while its spill file goes away.
class RecordManagerOnBothEngines : public ::testing::TestWithParam<EngineCase> {
protected:
    TempFolderFixture tmp;
    std::unique_ptr<TZDBBaseRecordManager> rm = GetParam().make();

    // Appends records with values from..to-1 and returns their IDs in insertion order; a failed
    // insert is recorded but does not stop the loop.
    std::vector<TZDBRecordID> insert(int from, int to) {
        std::vector<TZDBRecordID> ids;
        for (int v = from; v < to; ++v) {
            TZDBRecordID id;
            auto r = rec(v);
            EXPECT_TRUE(rm->InsertRecord(0, r.data(), id));
            ids.push_back(id);
        }
        return ids;
    }
    // Values in physical order, forward from Bof.
    std::vector<int32_t> scan(bool backward = false) {
        // Starts from Bof for a forward walk or Eof for a backward one, then calls GetRecord until
        // the result is no longer grOK; the walk must end on grBOF or grEOF, not on an error.
        std::vector<int32_t> out;
        std::vector<uint8_t> buf(RecSize);
        TZDBNavigationRequest req;
        req.RecordBuffer = buf.data();
        (backward ? req.Eof : req.Bof) = true;
        req.GetMode = backward ? gmPrior : gmNext;
        for (rm->GetRecord(0, req); req.Result == grOK; rm->GetRecord(0, req))
            out.push_back(valueOf(buf));
        EXPECT_EQ(req.Result, backward ? grBOF : grEOF);
        return out;
    }
};

// Checks that an empty manager reports grEOF at once, and that records come back in insertion
// order forwards and reversed backwards.
TEST_P(RecordManagerOnBothEngines, InsertedRecordsReadBackInOrderBothWays) {
    TZDBNavigationRequest req;
    rm->GetRecord(0, req);
    EXPECT_EQ(req.Result, grEOF); // empty
    // 2500 records pass the memory engine's growth step of 1000 twice and the temporary engine's
    // memory limit of 1000, so part of them are read from the spill file.
    auto ids = insert(0, 2500);   // several growth steps, and beyond the temporary engine's memory
    std::vector<int32_t> expect;
    for (int v = 0; v < 2500; ++v)
        expect.push_back(v);
    EXPECT_EQ(scan(), expect);
    std::reverse(expect.begin(), expect.end());
    EXPECT_EQ(scan(true), expect);

    std::vector<uint8_t> buf(RecSize);
    // gmCurrent reads the record named by RecordID rather than moving; ids[1234] must yield
    // exactly rec(1234).
    req = {};
    req.GetMode = gmCurrent;
    req.RecordID = ids[1234];
    req.RecordBuffer = buf.data();
    rm->GetRecord(0, req);
    ASSERT_EQ(req.Result, grOK);
    EXPECT_EQ(buf, rec(1234));
    // Record positions are 1-based: the first inserted record is position 1. IDs of later records
    // compare greater.
    EXPECT_EQ(rm->GetRecordPosition(0, ids[0]), 1);
    EXPECT_LT(rm->CompareRecordIDs(ids[3], ids[4]), 0);
    EXPECT_EQ(rm->CompareRecordIDs(ids[4], ids[4]), 0);
}

// Without a record buffer GetRecord only moves: the default mode steps forward from Bof, gmPrior
// steps back, and stepping back past the first record gives grBOF.
TEST_P(RecordManagerOnBothEngines, AMissingBufferOnlyMovesAndCurrentPastTheEndIsAnError) {
    auto ids = insert(0, 3);
    TZDBNavigationRequest req;
    req.Bof = true;
    rm->GetRecord(0, req); // no buffer: a move, not a crash
    ASSERT_EQ(req.Result, grOK);
    EXPECT_EQ(req.RecordID, ids[0]);
    rm->GetRecord(0, req);
    EXPECT_EQ(req.RecordID, ids[1]);
    req.GetMode = gmPrior;
    rm->GetRecord(0, req);
    EXPECT_EQ(req.RecordID, ids[0]);
    rm->GetRecord(0, req);
    EXPECT_EQ(req.Result, grBOF);

    // gmCurrent needs a real record: from Bof, or with an ID of 50 when only three records exist,
    // it gives grError instead of reading.
    req = {};
    req.Bof = true;
    req.GetMode = gmCurrent;
    rm->GetRecord(0, req);
    EXPECT_EQ(req.Result, grError);
    req = {};
    req.GetMode = gmCurrent;
    req.RecordID = TZDBRecordID{50, 0};
    rm->GetRecord(0, req);
    EXPECT_EQ(req.Result, grError);
}

// After EmptyRecords the scan is empty and the next insert takes ID {0,0} again instead of
// continuing after the 1200 old entries.
TEST_P(RecordManagerOnBothEngines, EmptyingStartsAgainFromTheFirstEntry) {
    insert(0, 1200);
    rm->EmptyRecords(-2);
    EXPECT_TRUE(scan().empty());
    auto ids = insert(7, 9);
    EXPECT_EQ(ids[0], (TZDBRecordID{0, 0}));
    EXPECT_EQ(scan(), (std::vector<int32_t>{7, 8}));
}

// The memory manager starts with room for 1000 records; the temporary one keeps at most 1000
// records in memory, so larger tests also run through its file.
INSTANTIATE_TEST_SUITE_P(
    Engines, RecordManagerOnBothEngines,
    ::testing::Values(EngineCase{"Memory",
                                 [] { return std::make_unique<TZDBMemoryRecordManager>(RecSize, 1000); }},
                      // A memory limit of 1000 records: the rest goes through the spill file.
                      EngineCase{"Temporary",
                                 [] {
                                     return std::make_unique<TZDBTemporaryRecordManager>(RecSize, false, 300,
                                                                                         10, 1000);
                                 }}),
    [](const ::testing::TestParamInfo<EngineCase>& info) { return info.param.name; });

// --- memory engine --------------------------------------------------------------------------

TEST(MemoryRecordManager, GrowthDeletesAndRecordNumbers) {
    // A manager with room for 1000 records; the 1001st insert has to grow it.
    TZDBMemoryRecordManager rm(RecSize, 1000);
    // A record size of 0 is refused at construction with the expected error code.
    EXPECT_EQ(codeOf([] { TZDBMemoryRecordManager bad(0, 1000); }), 10011);
    TZDBRecordID id;
    for (int v = 0; v < 1001; ++v)
        ASSERT_TRUE(rm.InsertRecord(0, rec(v).data(), id));
    // Capacity grows by one step of 1000: 1001 records need 2000 slots.
    EXPECT_EQ(rm.Capacity, 2000); // one reallocation
    // With no deletions record numbers are entry + 1: entry 1000 is record 1001, and back.
    EXPECT_EQ(rm.EntryToRecNo(1000), 1001);
    EXPECT_EQ(rm.RecNoToEntry(1001), 1000);

    // Delete entries around byte boundaries of the bitmap.
    for (int e : {0, 7, 8, 15, 16, 500})
        ASSERT_TRUE(rm.DeleteRecord(0, TZDBRecordID{e, 0}));
    // A second delete of an entry, or a delete beyond all entries, returns false and changes
    // nothing.
    EXPECT_FALSE(rm.DeleteRecord(0, TZDBRecordID{7, 0})); // already deleted
    EXPECT_FALSE(rm.DeleteRecord(0, TZDBRecordID{5000, 0}));
    // Six of 1001 records deleted leaves 995; with entry 0 gone the first present entry is 1.
    EXPECT_EQ(rm.RecordCount, 995);
    EXPECT_EQ(rm.First, 1);
    // Every record number names a present entry, and back.
    for (int64_t n = 1; n <= rm.RecordCount; ++n) {
        // Record numbers count only present entries, so each number 1..RecordCount must map to a
        // present entry that maps back to the same number.
        int64_t e = rm.RecNoToEntry(n);
        ASSERT_TRUE(rm.IsPresent(e)) << n;
        ASSERT_EQ(rm.EntryToRecNo(e), n);
    }
    EXPECT_EQ(rm.RecNoToEntry(1), 1);
    EXPECT_EQ(rm.RecNoToEntry(6), 6);
    // Entries 1 to 6 are numbers 1 to 6; entries 7 and 8 are deleted, so number 7 skips to entry
    // 9.
    EXPECT_EQ(rm.RecNoToEntry(7), 9); // 7 and 8 deleted
    EXPECT_EQ(rm.EntryToRecNo(9), 7);
    // A deleted entry has no record number (-1), nor does a number past RecordCount: 996 when 995
    // remain.
    EXPECT_EQ(rm.EntryToRecNo(8), -1);
    EXPECT_EQ(rm.RecNoToEntry(996), -1);

    // Deleting the last entry moves Last to the prior present entry.
    ASSERT_TRUE(rm.DeleteRecord(0, TZDBRecordID{1000, 0}));
    // Entry 1000 was the last; deleting it moves Last back to 999, the highest entry still
    // present.
    EXPECT_EQ(rm.Last, 999);
    // Deleted entries are not reused while records remain.
    ASSERT_TRUE(rm.InsertRecord(0, rec(5).data(), id));
    // The new record takes Last+1, entry 1000, rather than a hole left by deletion such as entry
    // 0.
    EXPECT_EQ(id.PageNo, 1000);
    // An update overwrites in place; outside first..last it is refused.
    ASSERT_TRUE(rm.UpdateRecord(0, rec(77).data(), TZDBRecordID{3, 0}));
    // RecordAt gives the stored bytes of an entry, here showing the update replaced entry 3's
    // record in place.
    EXPECT_EQ(std::memcmp(rm.RecordAt(3), rec(77).data(), RecSize), 0);
    // Entry 0 lies before First (1), so the update is refused.
    EXPECT_FALSE(rm.UpdateRecord(0, rec(1).data(), TZDBRecordID{0, 0}));
    // Positions stay within 1..RecordCount.
    for (int e : {1, 500, 999, 1000}) {
        // Positions are clamped into 1..RecordCount for entries at the start, middle and end
        // alike.
        int64_t p = rm.GetRecordPosition(0, TZDBRecordID{e, 0});
        EXPECT_GE(p, 1);
        EXPECT_LE(p, rm.RecordCount);
    }
}

TEST(MemoryRecordManager, DeletingEveryRecordStartsAgainAtEntryZero) {
    // A room of 4 records, so the six inserts grow the manager once.
    TZDBMemoryRecordManager rm(RecSize, 4);
    TZDBRecordID id;
    for (int v = 0; v < 6; ++v)
        rm.InsertRecord(0, rec(v).data(), id);
    // Each successful delete increments ModificationCounter once: six deletes add six.
    uint32_t counter = rm.ModificationCounter;
    for (int e = 5; e >= 0; --e)
        ASSERT_TRUE(rm.DeleteRecord(0, TZDBRecordID{e, 0}));
    EXPECT_EQ(rm.ModificationCounter, counter + 6);
    EXPECT_EQ(rm.RecordCount, 0);
    // With every record deleted the numbering starts over, so the next insert takes entry 0 and
    // record number 1.
    ASSERT_TRUE(rm.InsertRecord(0, rec(9).data(), id));
    EXPECT_EQ(id.PageNo, 0);
    EXPECT_EQ(rm.EntryToRecNo(0), 1);
    EXPECT_EQ(rm.RecNoToEntry(1), 0);
}

TEST(MemoryPageManager, PagesAreLentReusedAndCheckedForUse) {
    // Page numbers come from the manager; a page lent by it points at the manager's own buffer
    // instead of holding its own.
    TZDBMemoryPageManager pm;
    TZDBPage a(&pm), b(&pm), c(&pm);
    pm.AllocatePage(a);
    pm.AllocatePage(b);
    EXPECT_EQ(a.PageNo, 0);
    EXPECT_EQ(b.PageNo, 1);
    // A lent buffer is not owned by the page, so writes through GetData land in the manager's
    // storage directly.
    EXPECT_FALSE(a.OwnsBuffer);
    a.GetData()[10] = 42;
    pm.FreePage(0);
    // Freeing page 0 makes 0 the lowest free number again; reallocating it hands back zeroed
    // bytes, so 42 does not survive.
    pm.AllocatePage(c); // the lowest free number, zeroed
    EXPECT_EQ(c.PageNo, 0);
    EXPECT_EQ(c.GetData()[10], 0);
    c.GetData()[10] = 7;

    TZDBPage reader(&pm);
    reader.PageNo = 0;
    // Reading page 0 through another page object sees the 7 written through c, since both view the
    // same stored page.
    ASSERT_TRUE(pm.ReadPage(reader));
    EXPECT_EQ(reader.GetData()[10], 7);
    // A page with a buffer of its own is copied in.
    TZDBPage own(&pm);
    // A page with its own buffer is not shared: WritePage copies it into page 1's stored bytes,
    // which the lent page b then shows.
    own.PageNo = 1;
    own.AllocateBuffer();
    own.GetData()[0] = 9;
    pm.WritePage(own);
    EXPECT_EQ(b.GetData()[0], 9);

    // Page 5 was never allocated, so both reading and writing it raise errors instead of touching
    // memory.
    TZDBPage stray(&pm);
    stray.PageNo = 5;
    EXPECT_EQ(codeOf([&] { pm.ReadPage(stray); }), 10392);
    EXPECT_EQ(codeOf([&] { pm.WritePage(stray); }), 10393);
    // a was freed and c reused its number, so two pages are in use.
    EXPECT_EQ(pm.AllocatedCount, 2);
}

TEST(MemoryPageManager, SavedPagesLoadBackIntoAnotherManager) {
    TZDBMemoryPageManager pm;
    std::vector<std::unique_ptr<TZDBPage>> pages;
    // 60 pages go beyond the first growth step; bytes 0 and 4095 mark each page at both ends of
    // its 4096 bytes.
    for (int i = 0; i < 60; ++i) { // beyond one growth step
        pages.push_back(std::make_unique<TZDBPage>(&pm));
        pm.AllocatePage(*pages.back());
        pages.back()->GetData()[0] = uint8_t(i + 1);
        pages.back()->GetData()[4095] = uint8_t(200 - i);
    }
    // Two freed pages, one inside and the highest, check that the saved use bitmap and counts keep
    // the holes.
    pm.FreePage(7);
    pm.FreePage(59);
    TZDBMemoryStream stream;
    pm.SaveToStream(stream);
    // Size worked out for capacity 100: 28 bytes of header, a bitmap of (100 + 7) / 8 = 13 bytes,
    // and 100 pages of 4096 bytes, 409641 bytes in all; pages beyond those allocated are written
    // too.
    EXPECT_EQ(stream.GetSize(), 20 + 8 + (100 + 7) / 8 + 100 * 4096);

    TZDBMemoryPageManager loaded;
    // A page lent a buffer before the load still sees valid memory afterwards: the load fills the
    // manager's storage rather than leaving the page pointing at freed bytes.
    TZDBPage lent(&loaded); // a page holding a buffer of the manager keeps it across the load
    loaded.AllocatePage(lent);
    stream.SetPosition(0);
    loaded.LoadFromStream(stream);
    EXPECT_EQ(loaded.Capacity, 100);
    // The highest number stays 59 although page 59 was freed, and 58 of 60 pages count as
    // allocated.
    EXPECT_EQ(loaded.HighestPageNo, 59);
    EXPECT_EQ(loaded.AllocatedCount, 58);
    EXPECT_EQ(lent.GetData()[0], 1); // page 0's loaded contents
    for (int i = 0; i < 60; ++i) {
        TZDBPage p(&loaded);
        p.PageNo = i;
        // Pages 7 and 59 were free when saved, so reading them from the loaded manager raises the
        // same error as any unallocated page.
        if (i == 7 || i == 59) {
            EXPECT_EQ(codeOf([&] { loaded.ReadPage(p); }), 10392) << i;
            continue;
        }
        ASSERT_TRUE(loaded.ReadPage(p));
        EXPECT_EQ(p.GetData()[0], i + 1);
        EXPECT_EQ(p.GetData()[4095], 200 - i);
    }
    TZDBPage next(&loaded);
    // The loaded free map is used for allocation: 7 is the lowest free number.
    loaded.AllocatePage(next); // the lowest free number
    EXPECT_EQ(next.PageNo, 7);
}

TEST(MemoryPageManager, ADamagedStreamIsRefusedAndTheManagerKeepsItsPages) {
    // Three pages with one marked byte each give a small valid stream to damage.
    TZDBMemoryPageManager source;
    for (int i = 0; i < 3; ++i) {
        TZDBPage p(&source);
        source.AllocatePage(p);
        p.GetData()[1] = uint8_t(i + 10);
    }
    TZDBMemoryStream good;
    source.SaveToStream(good);
    const int64_t size = good.GetSize();
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    good.SetPosition(0);
    good.ReadBuffer(bytes.data(), size);

    struct Damage {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> apply;
    };
    // Each damage changes one header value, as its label names, or cuts the stream; the offsets
    // are 0, 4, 8, 12, 14, 16 and 20 into the header, with the use bitmap starting at 28.
    const std::vector<Damage> damages{
        {"cut in the header", [](auto& b) { b.resize(9); }},
        {"cut in the pages", [](auto& b) { b.resize(b.size() - 1); }},
        {"huge capacity", [](auto& b) { PutLE32(b.data(), 0x7FFFFFF0u); }},
        {"negative capacity", [](auto& b) { PutLE32(b.data(), 0x80000000u); }},
        {"highest beyond capacity", [](auto& b) { PutLE32(b.data() + 4, 500); }},
        {"no growth step", [](auto& b) { PutLE32(b.data() + 8, 0); }},
        {"other page size", [](auto& b) { PutLE16(b.data() + 12, 1024); }},
        {"page headers", [](auto& b) { PutLE16(b.data() + 14, 16); }},
        {"allocated count", [](auto& b) { PutLE32(b.data() + 16, 4); }},
        {"bit count", [](auto& b) { PutLE32(b.data() + 20, 0x7FFFFFFFu); }},
        {"page in use beyond the highest",
         [](auto& b) {
             // Sets a bit in the first bitmap byte for a page past the three saved, and raises the
             // allocated count to 4 so the count agrees and only the page beyond the highest is
             // wrong.
             b[28] |= 0x10;
             PutLE32(b.data() + 16, 4);
         }},
    };
    for (const Damage& d : damages) {
        // Each damage starts from a fresh copy of the good bytes, so one case never carries over
        // into the next.
        std::vector<uint8_t> damaged = bytes;
        d.apply(damaged);
        TZDBMemoryStream stream;
        if (!damaged.empty()) stream.WriteBuffer(damaged.data(), int64_t(damaged.size()));
        stream.SetPosition(0);

        // The target has one page with a marked byte; a refused load must leave capacity, count
        // and that byte as they were, so a load either takes effect whole or not at all.
        TZDBMemoryPageManager target;
        TZDBPage kept(&target);
        target.AllocatePage(kept);
        kept.GetData()[5] = 55;
        EXPECT_NE(codeOf([&] { target.LoadFromStream(stream); }), 0) << d.what;
        EXPECT_EQ(target.Capacity, TZDBMemoryPageManager::GrowthStep) << d.what;
        EXPECT_EQ(target.AllocatedCount, 1) << d.what;
        EXPECT_EQ(kept.GetData()[5], 55) << d.what;
        TZDBPage p(&target);
        p.PageNo = 0;
        ASSERT_TRUE(target.ReadPage(p)) << d.what;
        EXPECT_EQ(p.GetData()[5], 55) << d.what;
    }
}

// --- temporary engine -----------------------------------------------------------------------

TEST(TemporaryRecordManager, MemoryOnlyNeverSpillsAndUpdatesAreRefused) {
    TempFolderFixture tmp;
    // Memory only: the limit of 5 does not apply, so all 300 records stay in memory and no file
    // appears in the folder.
    TZDBTemporaryRecordManager rm(RecSize, true, 100, 10, 5);
    TZDBRecordID id;
    for (int v = 0; v < 300; ++v)
        ASSERT_TRUE(rm.InsertRecord(0, rec(v).data(), id));
    EXPECT_FALSE(rm.HasSpillFile());
    EXPECT_EQ(tmp.Names().size(), 0u);
    // Temporary records are append only: update and delete are both refused.
    EXPECT_FALSE(rm.UpdateRecord(0, rec(1).data(), TZDBRecordID{0, 0}));
    EXPECT_FALSE(rm.DeleteRecord(0, TZDBRecordID{0, 0}));
    std::vector<uint8_t> buf(RecSize);
    // ReadRecord takes a 0-based record number: 0 is the first inserted.
    ASSERT_TRUE(rm.ReadRecord(0, buf.data()));
    EXPECT_EQ(buf, rec(0));
    EXPECT_EQ(rm.RecordCount, 300);
    // A record size of 0 is refused with the temporary engine's error code.
    EXPECT_EQ(codeOf([] { TZDBTemporaryRecordManager bad(0, false, 1, 1, 1); }), 10124);
}

// The in-memory records grow in steps while they are appended, and the memory of a large table
// emptied goes to the next large one: every record written reads back after each step, up to the
// memory limit (no step boundary) and on into the spill file, round after round.
TEST(TemporaryRecordManager, RecordsSurviveEveryGrowthAndTheReuseOfEmptiedMemory) {
    TempFolderFixture tmp;
    // A memory limit of 4500 records, so rounds of 5000 spill and rounds of 70 and 4400 do not.
    TZDBTemporaryRecordManager rm(RecSize, false, 1000, 10, 4500);
    TZDBRecordID id;
    std::vector<uint8_t> buf(RecSize);
    const int counts[] = {5000, 70, 5000, 4400};
    for (int round = 0; round < 4; ++round) {
        const int count = counts[round];
        for (int v = 0; v < count; ++v)
            ASSERT_TRUE(rm.InsertRecord(0, rec(v + round * 7).data(), id));
        EXPECT_EQ(rm.HasSpillFile(), count > 4500);
        for (int v = 0; v < count; ++v) {
            ASSERT_TRUE(rm.ReadRecord(v, buf.data()));
            ASSERT_EQ(buf, rec(v + round * 7)) << round << " " << v;
        }
        // Reading one past the last record fails instead of returning stale bytes.
        EXPECT_FALSE(rm.ReadRecord(count, buf.data()));
        // Emptying gives up this round's memory and file so the next round starts empty.
        rm.EmptyRecords(-2);
    }
}

// Large record memory is mapped and grown by remapping, small memory is malloc'd, and an emptied
// table's block goes to the next table whatever its record size: records of sizes that do and do
// not divide the memory's steps, written by tables taking turns, all read back byte for byte.
TEST(TemporaryRecordManager, LargeRecordMemoryGrowsAndPassesBetweenTablesIntact) {
    TempFolderFixture tmp;
    // Bytes depend on the value, the index and index >> 8, so a pattern does not repeat at any
    // short period and a shifted copy is caught.
    auto pattern = [](int32_t size, int v) {
        std::vector<uint8_t> r(static_cast<size_t>(size));
        for (size_t i = 0; i < r.size(); ++i)
            r[i] = uint8_t(v * 31 + int(i) * 7 + int(i >> 8));
        return r;
    };
    struct Case {
        int32_t recordSize;
        int count;
    };
    // 3000 bytes: malloc'd up to 512 records, then moved to mapped memory and remapped;
    // 1 MiB + 5: mapped from the first record; 16 and 100: small records filling a block
    // another table left.
    const Case cases[] = {{3000, 1500}, {(1 << 20) + 5, 20}, {16, 9000}, {100, 70000}, {3000, 700}};
    std::vector<std::unique_ptr<TZDBTemporaryRecordManager>> tables;
    for (const Case& c : cases)
        tables.push_back(std::make_unique<TZDBTemporaryRecordManager>(c.recordSize, true, 1000, 10));
    for (int round = 0; round < 3; ++round) {
        for (size_t t = 0; t < tables.size(); ++t) {
            TZDBTemporaryRecordManager& rm = *tables[t];
            const Case& c = cases[t];
            TZDBRecordID id;
            for (int v = 0; v < c.count; ++v)
                ASSERT_TRUE(rm.InsertRecord(0, pattern(c.recordSize, v + round).data(), id));
            std::vector<uint8_t> buf(size_t(c.recordSize));
            for (int v = 0; v < c.count; ++v) {
                ASSERT_TRUE(rm.ReadRecord(v, buf.data()));
                ASSERT_EQ(buf, pattern(c.recordSize, v + round)) << c.recordSize << " " << round << " " << v;
            }
            EXPECT_FALSE(rm.ReadRecord(c.count, buf.data()));
            // Every other table keeps its records to the round's end while the next ones fill.
            if ((t + size_t(round)) % 2 == 0) rm.EmptyRecords(-2);
        }
        // Empties whatever is left so every round starts with all tables empty.
        for (size_t t = 0; t < tables.size(); ++t)
            if (tables[t]->RecordCount > 0) tables[t]->EmptyRecords(-2);
    }
    // Memory-only tables leave no files, even with over a megabyte per record.
    EXPECT_EQ(tmp.Names().size(), 0u);
}

TEST(TemporaryRecordManager, SpilledRecordsReadBackAndTheFileGoesWithTheTable) {
    TempFolderFixture tmp;
    {
        // Only 10 records fit in memory, so 15 of the 25 are written to the spill file.
        TZDBTemporaryRecordManager rm(RecSize, false, 4, 3, 10);
        TZDBRecordID id;
        for (int v = 0; v < 25; ++v) {
            ASSERT_TRUE(rm.InsertRecord(0, rec(v).data(), id));
            // IDs map to 0-based record numbers in insertion order: the v-th insert is number v.
            EXPECT_EQ(TZDBTemporaryRecordManager::IDToNumber(id), v);
        }
        EXPECT_TRUE(rm.HasSpillFile());
        EXPECT_EQ(tmp.Names().size(), 1u);
        std::vector<uint8_t> buf(RecSize);
        // Interleaved reads and appends: reads flush the write buffer first.
        for (int v : {24, 10, 9, 17, 0}) {
            // Reads from both the memory part (below 10) and the file part, in no order, with
            // records still waiting in the write buffer.
            ASSERT_TRUE(rm.ReadRecord(v, buf.data()));
            EXPECT_EQ(buf, rec(v)) << v;
        }
        ASSERT_TRUE(rm.InsertRecord(0, rec(25).data(), id));
        ASSERT_TRUE(rm.ReadRecord(25, buf.data()));
        EXPECT_EQ(buf, rec(25));
        // Numbers go up to the last appended record, 25; 26 does not exist.
        EXPECT_FALSE(rm.ReadRecord(26, buf.data()));
        // Emptying removes the spill file at once; twelve inserts pass the limit of 10 again and
        // make a new one.
        rm.EmptyRecords(-2);
        EXPECT_EQ(tmp.Names().size(), 0u);
        for (int v = 0; v < 12; ++v)
            rm.InsertRecord(0, rec(v).data(), id);
        EXPECT_EQ(tmp.Names().size(), 1u);
    }
    // Destroying the manager removes its file.
    EXPECT_EQ(tmp.Names().size(), 0u);
}

TEST(TemporaryMemoryLimit, IsComputedIn64BitsAndCapped) {
    // The limit is total / 10 / record size: 64 GiB = 68719476736, / 10 = 6871947673, which needs
    // more than 32 bits, / 100 = 68719476.
    EXPECT_EQ(TemporaryMemoryLimit(uint64_t(64) << 30, 100), int64_t((uint64_t(64) << 30) / 10 / 100));
    // A huge total is capped at INT32_MAX, and zero memory still gives a limit of 1 record.
    EXPECT_EQ(TemporaryMemoryLimit(uint64_t(1) << 62, 1), int64_t(INT32_MAX));
    EXPECT_EQ(TemporaryMemoryLimit(0, 100), 1);
    // 6871947673 / 4096 = 1677721 records for 4 KiB records.
    EXPECT_EQ(TemporaryMemoryLimit(uint64_t(64) << 30, 4096), int64_t((uint64_t(64) << 30) / 10 / 4096));
}

TEST(TemporaryPageManager, PagesBeyondTheLimitLiveInTheFile) {
    TempFolderFixture tmp;
    {
        // Two pages stay in memory; of the five allocated, pages beyond the limit go to one spill
        // file.
        TZDBTemporaryPageManager pm(false, 2);
        std::vector<std::unique_ptr<TZDBPage>> pages;
        for (int i = 0; i < 5; ++i) {
            pages.push_back(std::make_unique<TZDBPage>(&pm));
            pm.AllocatePage(*pages.back());
            EXPECT_EQ(pages.back()->PageNo, i);
            pages.back()->GetData()[100] = uint8_t(i + 1);
            // Each page is written back after marking, so the file part holds the marked bytes
            // too.
            pm.WritePage(*pages.back());
        }
        EXPECT_TRUE(pm.HasSpillFile());
        EXPECT_EQ(tmp.Names().size(), 1u);
        for (int i = 0; i < 5; ++i) {
            TZDBPage p(&pm);
            p.PageNo = i;
            ASSERT_TRUE(pm.ReadPage(p));
            EXPECT_EQ(p.GetData()[100], i + 1);
        }
        // A freed page can be neither read nor written; the codes differ from the memory
        // manager's.
        pm.FreePage(3);
        TZDBPage gone(&pm);
        gone.PageNo = 3;
        EXPECT_EQ(codeOf([&] { pm.ReadPage(gone); }), 10396);
        EXPECT_EQ(codeOf([&] { pm.WritePage(gone); }), 10397);
    }
    // Destroying the manager removes its spill file.
    EXPECT_EQ(tmp.Names().size(), 0u);

    // Memory only: the limit of 1 is not applied, so four pages make no file.
    TZDBTemporaryPageManager memoryOnly(true, 1);
    for (int i = 0; i < 4; ++i) {
        TZDBPage p(&memoryOnly);
        memoryOnly.AllocatePage(p);
    }
    EXPECT_FALSE(memoryOnly.HasSpillFile());
}

} // namespace

// --- tables on both engines -----------------------------------------------------------------

#include "db/base/compress.h"
#include "db/base/streams.h"
#include "db/storage/cursor.h"
#include "db/storage/memorytables.h"
#include "db/storage/record.h"
#include "db/storage/tests/support/storage_fakes.h"

namespace {

// A table engine under test: its factory, the error code CreateTable raises without fields, and
// whether it supports update and delete.
struct TableCase {
    std::string name;
    std::function<std::unique_ptr<TZDBBuiltInTableData>(TZDBDatabaseData*)> make;
    int noFieldsCode;
    bool changes; // update and delete supported
};

// Memory table named T; changes is true since the engine updates and deletes records.
TableCase memoryCase() {
    return TableCase{"Memory",
                     [](TZDBDatabaseData* db) { return std::make_unique<TZDBMemoryTableData>(db, "T"); },
                     10025, true};
}
// Temporary table with tiny memory limits (2 records, 1 page), so even these small tests run
// through its spill files.
TableCase temporaryCase() {
    return TableCase{"Temporary",
                     [](TZDBDatabaseData* db) {
                         auto t = std::make_unique<TZDBTemporaryTableData>(db, "T");
                         t->RecordMemoryLimit = 2;
                         t->PageMemoryLimit = 1;
                         return t;
                     },
                     10132, false};
}
std::string caseName(const ::testing::TestParamInfo<TableCase>& info) {
    return info.param.name;
}
void PrintTo(const TableCase& c, std::ostream* os) {
    *os << c.name;
}

// A table of the engine with a cursor on it; the fields are the cursor's.
class EngineTable : public ::testing::TestWithParam<TableCase> {
protected:
    // tmp comes first, so the engine's files go to the test's folder and are removed before it
    // goes.
    TempFolderFixture tmp;
    zdbtest::FakeDatabaseData db;
    zdbtest::TestSession session;
    zdbtest::TestCursor cursor{&session};
    std::unique_ptr<TZDBBuiltInTableData> table = GetParam().make(&db);

    // Makes the table from the cursor's definitions on session 0, then loads the table's
    // definitions and a record buffer back into the cursor.
    void create(const char* name) {
        session.SessionID = 0;
        cursor.TableName = name;
        table->CreateTable(&cursor);
        cursor.LoadFrom(*table);
    }
};

class TableOnBothEngines : public EngineTable {
protected:
    void SetUp() override {
        cursor.TableFieldDefs.AddFieldDef("K", dtInteger);
        cursor.TableFieldDefs.AddFieldDef("V", dtString, 12);
        create("T");
    }
    void setK(int32_t k) {
        TZDBVariant v;
        v.SetAsInteger(k);
        cursor.SetFieldValue(v, 0, true);
    }
    // Sets K and runs the table's constraint check on the cursor's record under the table lock;
    // returns the code raised, 0 when K is free.
    int violates(int32_t k) {
        setK(k);
        return codeOf([&] {
            TZDBTableDataLock held(*table);
            table->ConstraintManager->CheckConstraints(0, cursor.CurrentRecord, true, cursor.CurrentRecordID,
                                                       false, nullptr);
        });
    }
};

TEST_P(TableOnBothEngines, RecordsIndexesAndConstraintsMoveTogether) {
    zdbtest::TestCursor empty(&session);
    empty.TableName = "E";
    auto other = GetParam().make(&db);
    // A table made from a cursor with no fields is refused with the engine's own code.
    EXPECT_EQ(codeOf([&] { other->CreateTable(&empty); }), GetParam().noFieldsCode);
    // Before the table is made, and without a record to insert: errors, nothing stored.
    const bool memory = GetParam().changes;
    // other was never made, so inserting into it or counting its records raises errors and its
    // record-number bound is 0.
    EXPECT_EQ(codeOf([&] { other->InsertRecord(cursor); }), memory ? 10010 : 10134);
    EXPECT_EQ(codeOf([&] { other->GetRecordCount(nullptr); }), memory ? 10009 : 10133);
    EXPECT_EQ(other->GetRecordNoBound(), 0);
    // With no record buffer, insert (and on the memory engine update) raises instead of storing;
    // the buffer is restored afterwards.
    void* record = cursor.CurrentRecord;
    cursor.CurrentRecord = nullptr;
    EXPECT_EQ(codeOf([&] { table->InsertRecord(cursor); }), memory ? 10018 : 10135);
    if (memory) {
        EXPECT_EQ(codeOf([&] { table->UpdateRecord(cursor); }), 10017);
    }
    cursor.CurrentRecord = record;
    EXPECT_EQ(table->GetRecordCount(nullptr), 0);

    std::vector<TZDBRecordID> ids;
    // Insertion order 5, 3, 9 differs from key order, so the later index order check tells the two
    // apart.
    for (int32_t k : {5, 3, 9}) {
        setK(k);
        ASSERT_TRUE(table->InsertRecord(cursor));
        ids.push_back(cursor.CurrentRecordID);
    }
    EXPECT_EQ(table->GetRecordCount(nullptr), 3);
    EXPECT_EQ(table->GetRecordNoBound(), 3);
    // The cursor is left on the last inserted record, physical number 3; setting number 2
    // positions it on the second insert.
    EXPECT_EQ(table->GetPhysicalRecNo(cursor), 3);
    table->SetPhysicalRecNo(cursor, 2);
    EXPECT_EQ(cursor.Position.RecordID, ids[1]);
    EXPECT_EQ(table->GetPhysicalRecNo(cursor), 2);

    // An index made on a table with records is filled from them, and then follows inserts.
    TZDBIndexDef def;
    def.Name = "ByK";
    def.Unique = FlagSet;
    def.SetColumnsFromLists({"K"}, {""}, {""});
    // The unique index is built from the three records already stored, and the constraint made
    // from it rejects existing keys.
    int32_t indexID = table->AddIndex(def, &cursor);
    TZDBConstraintDefs none;
    table->SetConstraintDefs(none);
    table->ConstraintManager->AddConstraintFromIndexDef(table->GetIndexDefs().GetIndexDef(0));
    EXPECT_EQ(violates(3), 30320);
    EXPECT_EQ(violates(4), 0);
    // K still holds 4 from the last check, so this inserts key 4.
    ASSERT_TRUE(table->InsertRecord(cursor)); // 4
    ids.push_back(cursor.CurrentRecordID);
    EXPECT_EQ(violates(4), 30320);
    {
        TZDBTableDataLock held(*table);
        TZDBIndex& index = table->IndexManager->GetIndex(indexID);
        std::vector<uint8_t> key(cursor.record);
        // Key order is 3, 4, 5, 9, so the record with key 4 is second in the index.
        EXPECT_EQ(index.GetRecNoByRecordID(0, ids[3], key.data()), 2); // 3, 4, 5, 9
    }

    int64_t counter = table->GetChangeCounter();
    setK(7);
    cursor.CurrentRecordID = ids[3];
    // Only the memory engine updates and deletes: there key 4 becomes 7 and key 3 goes, freeing 4
    // and 3 and taking 7; on the temporary engine every key stays and the count remains 4.
    EXPECT_EQ(table->UpdateRecord(cursor), GetParam().changes);
    EXPECT_EQ(violates(4), GetParam().changes ? 0 : 30320);
    EXPECT_EQ(violates(7), GetParam().changes ? 30320 : 0);
    cursor.CurrentRecordID = ids[1]; // 3
    EXPECT_EQ(table->DeleteRecord(cursor), GetParam().changes);
    EXPECT_EQ(violates(3), GetParam().changes ? 0 : 30320);
    EXPECT_EQ(table->GetRecordCount(nullptr), GetParam().changes ? 3 : 4);
    // The change counter moves only when a record actually changed.
    EXPECT_EQ(table->GetChangeCounter() != counter, GetParam().changes);

    // Emptying clears the index too, so 9 no longer violates.
    table->EmptyTable(&cursor);
    EXPECT_EQ(table->GetRecordCount(nullptr), 0);
    EXPECT_EQ(violates(9), 0);
    table->DeleteIndex(indexID, &cursor);
    EXPECT_EQ(table->GetIndexDefs().GetCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Engines, TableOnBothEngines, ::testing::Values(memoryCase(), temporaryCase()),
                         caseName);

TEST(TemporaryTable, ItsFilesAreRemovedWhenTheTableGoes) {
    TempFolderFixture tmp;
    zdbtest::FakeDatabaseData db;
    zdbtest::TestSession session;
    session.SessionID = 0;
    zdbtest::TestCursor cursor(&session);
    cursor.TableName = "Spill";
    cursor.TableFieldDefs.AddFieldDef("K", dtInteger);
    TZDBIndexDef& byK = cursor.IndexDefs.AddIndexDef();
    byK.Name = "ByK";
    byK.SetColumnsFromLists({"K"}, {""}, {""});
    {
        auto table = std::make_unique<TZDBTemporaryTableData>(&db, "Spill");
        // Limits of 10 records and 1 page make 3000 inserts spill both the records and the index
        // pages, one file each.
        table->RecordMemoryLimit = 10;
        table->PageMemoryLimit = 1;
        table->CreateTable(&cursor);
        cursor.LoadFrom(*table);
        for (int32_t k = 0; k < 3000; ++k) {
            TZDBVariant v;
            v.SetAsInteger(k);
            cursor.SetFieldValue(v, 0, true);
            ASSERT_TRUE(table->InsertRecord(cursor));
        }
        EXPECT_EQ(tmp.Names().size(), 2u); // records and index pages
    }
    // Destroying the table removes both files.
    EXPECT_EQ(tmp.Names().size(), 0u);
}

// --- BLOB values ----------------------------------------------------------------------------

std::vector<uint8_t> blobBytes(size_t size, int seed) {
    // A simple congruential generator gives noise; the seed changes both the noise and the
    // letters' starting point.
    std::vector<uint8_t> out(size);
    uint32_t x = uint32_t(seed) * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        // Runs of letters with some noise: compressible, but not trivially.
        out[i] = (i / 7) % 5 == 0 ? uint8_t(x >> 24) : uint8_t('a' + (i / 13 + size_t(seed)) % 26);
    }
    // In every 35 bytes the first 7 are noise and the other 28 letters that change every 13 bytes:
    // e.g. bytes 0 to 6 are noise, 7 to 34 letters.
    return out;
}

// A table (K integer, Z compressed BLOB in small blocks, R uncompressed memo) with a cursor.
class BlobsOnBothEngines : public EngineTable {
protected:
    // Field numbers: K is 0, Z the compressed BLOB, R the memo.
    static constexpr int32_t Z = 1, R = 2;

    void SetUp() override {
        cursor.TableFieldDefs.AddFieldDef("K", dtInteger);
        TZDBFieldDef& z = cursor.TableFieldDefs.AddFieldDef("Z", dtBlob);
        z.BlobCompressionAlgorithm = caZlib;
        z.BlobCompressionMode = 6;
        // Blocks of 16384 bytes; the sizes tested sit on, just past and far beyond this block.
        z.BlobBlockSize = 16384;
        cursor.TableFieldDefs.AddFieldDef("R", dtMemo);
        create("B");
    }
    // Writes the value through the field's stream into the cursor's record.
    void write(int32_t fieldNo, const std::vector<uint8_t>& bytes, uint8_t mode = bmWrite) {
        // SetSize(0) clears any value a read-write stream starts with, so only the given bytes are
        // written; WriteBlobStream puts the result into the cursor's record buffer.
        auto stream = table->GetBlobStream(cursor, fieldNo, mode);
        stream->SetSize(0);
        if (!bytes.empty()) stream->WriteBuffer(bytes.data(), int64_t(bytes.size()));
        table->WriteBlobStream(cursor, fieldNo, *stream);
    }
    std::vector<uint8_t> read(int32_t fieldNo) {
        auto stream = table->GetBlobStream(cursor, fieldNo, bmRead);
        // Sizes the output to the whole value and reads it from the start.
        std::vector<uint8_t> out(size_t(stream->GetSize()));
        stream->SetPosition(0);
        if (!out.empty()) stream->ReadBuffer(out.data(), int64_t(out.size()));
        return out;
    }
    void insert(int32_t k) {
        TZDBVariant v;
        v.SetAsInteger(k);
        cursor.SetFieldValue(v, 0, true);
        ASSERT_TRUE(table->InsertRecord(cursor));
    }
    // Reads the stored record of the cursor's position into its buffer.
    void reread() {
        // Clears Bof and Eof so gmCurrent reads the record at Position.RecordID.
        cursor.Position.Bof = cursor.Position.Eof = 0;
        ASSERT_EQ(table->GetRecord(cursor, gmCurrent), grOK);
    }
};

TEST_P(BlobsOnBothEngines, ValuesOfSeveralSizesReadBackAfterTheRecordIsStored) {
    // 1 and 100 bytes fit a block, 16384 fills one exactly, 16385 needs a second, and the larger
    // sizes span many.
    const std::vector<size_t> sizes{1, 100, 16384, 16385, 70001, 300000};
    std::vector<TZDBRecordID> ids;
    for (size_t i = 0; i < sizes.size(); ++i) {
        write(Z, blobBytes(sizes[i], int(i)));
        write(R, blobBytes(sizes[i] / 2 + 1, int(i) + 50));
        insert(int32_t(i));
        ids.push_back(cursor.CurrentRecordID);
        // A fresh buffer keeps the next record from sharing the previous record's BLOB references.
        cursor.InitRecord(cursor.CurrentRecord, false); // a fresh buffer for the next record
    }
    for (size_t i = 0; i < sizes.size(); ++i) {
        cursor.Position.RecordID = ids[i];
        reread();
        EXPECT_TRUE(read(Z) == blobBytes(sizes[i], int(i))) << sizes[i];
        EXPECT_TRUE(read(R) == blobBytes(sizes[i] / 2 + 1, int(i) + 50)) << sizes[i];
    }
    // Reading is not writing: an unmodified stream changes nothing.
    std::vector<uint8_t> before(cursor.record);
    // A stream opened for reading and not modified writes nothing back: the record bytes stay
    // identical.
    auto stream = table->GetBlobStream(cursor, Z, bmRead);
    table->WriteBlobStream(cursor, Z, *stream);
    EXPECT_EQ(cursor.record, before);
}

TEST_P(BlobsOnBothEngines, EmptyValuesAreNullAndNullReadsEmpty) {
    // An empty value is stored as NULL rather than as a zero-length value.
    write(Z, {});
    EXPECT_TRUE(IsFieldNull(cursor.CurrentRecord, Z));
    write(Z, blobBytes(10, 1));
    EXPECT_FALSE(IsFieldNull(cursor.CurrentRecord, Z));
    // A read-write stream truncated to nothing also leaves the field NULL.
    write(Z, {}, bmReadWrite); // cut to nothing
    EXPECT_TRUE(IsFieldNull(cursor.CurrentRecord, Z));
    insert(1);
    reread();
    EXPECT_TRUE(read(Z).empty());
    TZDBVariant value;
    // Reading a NULL value replaces the variant's integer with NULL.
    value.SetAsInteger(5);
    table->GetBlobData(cursor, Z, value);
    EXPECT_TRUE(value.IsNull());
    // A write-only stream starts empty even over a value.
    write(R, blobBytes(500, 2));
    // Even with a 500-byte value in R, a write-only stream starts at size 0.
    auto stream = table->GetBlobStream(cursor, R, bmWrite);
    EXPECT_EQ(stream->GetSize(), 0);
}

TEST_P(BlobsOnBothEngines, DataCopiesBetweenTablesOfEitherEngine) {
    std::vector<uint8_t> z = blobBytes(40000, 3), r = blobBytes(33, 4);
    write(Z, z);
    write(R, r);
    insert(1);
    // Copies from this engine's table into a new table of each engine with the same fields, so all
    // four engine pairs are covered.
    for (const TableCase& target : {memoryCase(), temporaryCase()}) {
        auto other = target.make(&db);
        zdbtest::TestCursor otherCursor(&session);
        otherCursor.TableName = "B";
        otherCursor.TableFieldDefs.Assign(cursor.TableFieldDefs);
        other->CreateTable(&otherCursor);
        otherCursor.LoadFrom(*other);
        for (int32_t field : {Z, R}) {
            TZDBVariant value;
            table->GetBlobData(cursor, field, value);
            ASSERT_FALSE(value.IsNull());
            // The value goes across as data, then the source variant's data is freed before the
            // next field.
            other->SetBlobData(otherCursor, field, value);
            table->FreeBlobData(cursor, field);
        }
        ASSERT_TRUE(other->InsertRecord(otherCursor));
        otherCursor.Position.Bof = otherCursor.Position.Eof = 0;
        ASSERT_EQ(other->GetRecord(otherCursor, gmCurrent), grOK);
        for (auto [field, expected] : {std::pair{Z, &z}, std::pair{R, &r}}) {
            auto stream = other->GetBlobStream(otherCursor, field, bmRead);
            std::vector<uint8_t> got(size_t(stream->GetSize()));
            stream->ReadBuffer(got.data(), int64_t(got.size()));
            EXPECT_TRUE(got == *expected) << target.name << " field " << field;
        }
        // A NULL value copies as NULL.
        TZDBVariant nothing(bdtBlob);
        other->SetBlobData(otherCursor, Z, nothing);
        EXPECT_TRUE(IsFieldNull(otherCursor.CurrentRecord, Z));
    }
    // A variant that is not a BLOB value is refused.
    TZDBVariant wrong;
    wrong.SetAsInteger(3);
    // An integer variant is not BLOB data and is refused.
    EXPECT_EQ(codeOf([&] { table->SetBlobData(cursor, Z, wrong); }), 20248);
}

TEST_P(BlobsOnBothEngines, BadFieldsAndDamagedReferencesAreErrors) {
    // Field 0 is the integer K and field 7 does not exist: both are not BLOB fields.
    EXPECT_EQ(codeOf([&] { table->GetBlobStream(cursor, 0, bmRead); }), 10110); // not a BLOB
    EXPECT_EQ(codeOf([&] { table->GetBlobStream(cursor, 7, bmRead); }), 10110);
    TZDBMemoryStream plain;
    plain.Modified = 1;
    // A plain memory stream, even marked modified, is not a BLOB stream of the table and is
    // refused.
    EXPECT_EQ(codeOf([&] { table->WriteBlobStream(cursor, Z, plain); }), 30482);

    write(Z, blobBytes(100, 1));
    insert(1);
    reread();
    // The field names a value that is not there.
    SetBlobRef(table->GetFieldDefs().GetFieldDef(Z), cursor.CurrentRecord, TZDBBlobRef{999999, 0});
    TZDBVariant value;
    int streamCode = codeOf([&] { table->GetBlobStream(cursor, Z, bmRead); });
    int dataCode = codeOf([&] { table->GetBlobData(cursor, Z, value); });
    if (GetParam().changes) {
        EXPECT_EQ(streamCode, 10112);
        EXPECT_EQ(dataCode, 10511);
    } else {
        EXPECT_EQ(streamCode, 10141);
        EXPECT_EQ(dataCode, 10141);
    }
    // The stored record still has its value.
    reread();
    EXPECT_TRUE(read(Z) == blobBytes(100, 1));
}

TEST_P(BlobsOnBothEngines, AFieldWithoutBlockSizeHasNoStream) {
    zdbtest::TestCursor c(&session);
    c.TableName = "Z";
    // A BLOB with block size 0 cannot give a stream; the two engines raise different codes.
    c.TableFieldDefs.AddFieldDef("Z", dtBlob).BlobBlockSize = 0;
    auto other = GetParam().make(&db);
    other->CreateTable(&c);
    c.LoadFrom(*other);
    EXPECT_EQ(codeOf([&] { other->GetBlobStream(c, 0, bmWrite); }), GetParam().changes ? 10420 : 20149);
}

INSTANTIATE_TEST_SUITE_P(Engines, BlobsOnBothEngines, ::testing::Values(memoryCase(), temporaryCase()),
                         caseName);

class MemoryBlobs : public BlobsOnBothEngines {};

TEST_P(MemoryBlobs, ValuesGoWithTheirRecordsAndEditsKeepTheStoredValueUntilPosted) {
    // BlobCount counts stored values, including values held only by the cursor's buffer.
    auto& memory = static_cast<TZDBMemoryTableData&>(*table);
    write(Z, blobBytes(1000, 1));
    // The buffer's own value is replaced, not added to: the count stays 1.
    write(Z, blobBytes(2000, 2)); // replaces the buffer's own value
    EXPECT_EQ(memory.BlobCount(), 1);
    insert(1);
    const TZDBRecordID first = cursor.CurrentRecordID;
    // The same buffer inserted again: the second record gets a copy of its own.
    insert(2);
    const TZDBRecordID second = cursor.CurrentRecordID;
    EXPECT_EQ(memory.BlobCount(), 2);

    // An edit that is cancelled leaves the stored value alone.
    cursor.Position.RecordID = first;
    reread();
    write(Z, blobBytes(3000, 3));
    // Freeing the buffer's values drops the edited 3000-byte value; the stored 2000-byte value and
    // the count stay.
    table->FreeBlobs(cursor.CurrentRecord); // the cursor's cancel
    reread();
    EXPECT_TRUE(read(Z) == blobBytes(2000, 2));
    EXPECT_EQ(memory.BlobCount(), 2);

    // A posted edit frees the old value.
    write(Z, blobBytes(4000, 4));
    cursor.CurrentRecordID = first;
    // Posting frees the record's old value as the new one takes its place, so the count stays 2.
    ASSERT_TRUE(table->UpdateRecord(cursor));
    EXPECT_EQ(memory.BlobCount(), 2);
    reread();
    EXPECT_TRUE(read(Z) == blobBytes(4000, 4));
    // Setting it NULL and posting frees it too.
    write(Z, {});
    // Posting NULL frees the stored value, dropping the count to 1.
    ASSERT_TRUE(table->UpdateRecord(cursor));
    EXPECT_EQ(memory.BlobCount(), 1);

    // Deleting a record frees its values.
    cursor.Position.RecordID = second;
    reread();
    cursor.CurrentRecordID = second;
    // Deleting the second record frees its value; none remain.
    ASSERT_TRUE(table->DeleteRecord(cursor));
    EXPECT_EQ(memory.BlobCount(), 0);

    // Emptying frees the stored values; a buffer's own value stays until it is freed.
    write(Z, blobBytes(10, 5));
    insert(3);
    write(R, blobBytes(10, 6));
    // Emptying frees record 3's value but not R, which only the buffer holds; that one goes with
    // FreeBlob.
    table->EmptyTable(&cursor);
    EXPECT_EQ(memory.BlobCount(), 1);
    table->FreeBlob(cursor.CurrentRecord, R);
    EXPECT_EQ(memory.BlobCount(), 0);

    // A buffer that refers to a value that is not there: nothing is stored, and letting go of
    // it (the value went with a record another cursor deleted) only forgets it.
    SetFieldNull(cursor.CurrentRecord, Z, false);
    SetBlobRef(table->GetFieldDefs().GetFieldDef(Z), cursor.CurrentRecord, TZDBBlobRef{999999, 0});
    EXPECT_EQ(codeOf([&] { table->InsertRecord(cursor); }), 10118);
    EXPECT_EQ(table->GetRecordCount(nullptr), 0);
    // Letting go of a missing value raises nothing: the field just becomes NULL and the count
    // stays 0.
    EXPECT_EQ(codeOf([&] { table->FreeBlob(cursor.CurrentRecord, Z); }), 0);
    EXPECT_TRUE(IsFieldNull(cursor.CurrentRecord, Z));
    EXPECT_EQ(memory.BlobCount(), 0);
    SetFieldNull(cursor.CurrentRecord, Z, false);
    SetBlobRef(table->GetFieldDefs().GetFieldDef(Z), cursor.CurrentRecord, TZDBBlobRef{999999, 0});
    // Writing a new value over a missing reference stores it normally.
    write(Z, blobBytes(10, 7)); // replacing it is fine
    EXPECT_EQ(memory.BlobCount(), 1);
}

INSTANTIATE_TEST_SUITE_P(Engine, MemoryBlobs, ::testing::Values(memoryCase()), caseName);

TEST(MemoryTable, DeletingARecordFreesItsBlobsAndKeepsTheCursorOnTheLastRecord) {
    zdbtest::FakeDatabaseData db;
    zdbtest::TestSession session;
    session.SessionID = 0;
    zdbtest::TestCursor cursor(&session);
    cursor.TableName = "B";
    cursor.TableFieldDefs.AddFieldDef("Data", dtBlob);
    TZDBMemoryTableData table(&db, "B");
    table.CreateTable(&cursor);
    cursor.LoadFrom(table);
    TZDBStoredBlob v;
    v.Data.assign(100, 7);
    // Only the first record gets a value; the buffer's field is set NULL before the other two
    // inserts.
    table.StoreBlobData(cursor.CurrentRecord, 0, v);
    ASSERT_TRUE(table.InsertRecord(cursor));
    SetFieldNull(cursor.CurrentRecord, 0, true); // the others have none
    ASSERT_TRUE(table.InsertRecord(cursor));
    ASSERT_TRUE(table.InsertRecord(cursor));
    EXPECT_EQ(table.BlobCount(), 1);
    cursor.CurrentRecordID = {0, 0};
    // Deleting entry 0 frees the only stored value.
    ASSERT_TRUE(table.DeleteRecord(cursor));
    EXPECT_EQ(table.BlobCount(), 0);
    // The cursor still names the deleted entry 0, which has no physical number.
    EXPECT_EQ(table.GetPhysicalRecNo(cursor), -1); // a deleted entry has no number
    // The bound stays 3 since entries 1 and 2 keep numbers 2 and 3.
    EXPECT_EQ(table.GetRecordNoBound(), 3);        // entries 1 and 2 keep their numbers
    // Deleting the last record leaves the cursor on the new last one.
    cursor.CurrentRecordID = {2, 0};
    // Entry 2 was the last; after the delete the cursor moves to entry 1, now both last and
    // physical number 1.
    ASSERT_TRUE(table.DeleteRecord(cursor));
    EXPECT_EQ(cursor.CurrentRecordID, (TZDBRecordID{1, 0}));
    EXPECT_EQ(table.GetRecordCount(nullptr), 1);
    EXPECT_EQ(table.GetPhysicalRecNo(cursor), 1);
}

class TemporaryBlobs : public BlobsOnBothEngines {};

TEST_P(TemporaryBlobs, ValuesAreAppendedToTheBlobStreamWhichSpillsToAFile) {
    auto& temp = static_cast<TZDBTemporaryTableData&>(*table);
    write(Z, blobBytes(100, 1));
    int64_t after1 = temp.BlobStream()->GetSize();
    // Values are appended to one stream: the replaced 100-byte value's bytes stay, so the stream
    // grows by more than 20 bytes for the second.
    write(Z, blobBytes(200, 2)); // the first value stays in the stream
    EXPECT_GT(temp.BlobStream()->GetSize(), after1 + 20);
    EXPECT_TRUE(read(Z) == blobBytes(200, 2));
    insert(1);
    EXPECT_TRUE(temp.BlobStream()->InMemory());
    // Beyond the stream's memory threshold the values move into a temporary file.
    write(R, blobBytes(size_t(TZDBTemporaryStream::DefaultThreshold) + 10, 3));
    EXPECT_FALSE(temp.BlobStream()->InMemory());
    EXPECT_TRUE(read(R) == blobBytes(size_t(TZDBTemporaryStream::DefaultThreshold) + 10, 3));
    EXPECT_TRUE(read(Z) == blobBytes(200, 2));
    // Emptying drops the stream; the next value starts a new one.
    table->EmptyTable(&cursor);
    // Emptying drops the BLOB stream; the buffer is reset since its references pointed into that
    // stream.
    EXPECT_EQ(temp.BlobStream(), nullptr);
    cursor.InitRecord(cursor.CurrentRecord, false);
    write(Z, blobBytes(50, 4));
    insert(2);
    reread();
    EXPECT_TRUE(read(Z) == blobBytes(50, 4));
}

TEST_P(TemporaryBlobs, TemporaryStorageKeepsTheBlobStreamInMemory) {
    zdbtest::TestCursor c(&session);
    c.TableName = "M";
    // With TemporaryStorage set the stream stays in memory even at twice the threshold.
    c.TemporaryStorage = 1;
    c.TableFieldDefs.AddFieldDef("R", dtMemo);
    auto other = GetParam().make(&db);
    other->CreateTable(&c);
    c.LoadFrom(*other);
    auto stream = other->GetBlobStream(c, 0, bmWrite);
    auto big = blobBytes(size_t(TZDBTemporaryStream::DefaultThreshold) * 2, 1);
    stream->WriteBuffer(big.data(), int64_t(big.size()));
    other->WriteBlobStream(c, 0, *stream);
    EXPECT_TRUE(static_cast<TZDBTemporaryTableData&>(*other).BlobStream()->InMemory());
}

INSTANTIATE_TEST_SUITE_P(Engine, TemporaryBlobs, ::testing::Values(temporaryCase()), caseName);

} // namespace

// --- databases ------------------------------------------------------------------------------

namespace {

TEST(BuiltInDatabases, MakeTheirEnginesTablesAndNumberObjectsFromOne) {
    TZDBMemoryDatabaseData memory;
    TZDBTemporaryDatabaseData temp;
    zdbtest::TestSession session;
    zdbtest::TestCursor cursor(&session);
    cursor.TableName = "T";
    for (TZDBDatabaseData* db :
         {static_cast<TZDBDatabaseData*>(&memory), static_cast<TZDBDatabaseData*>(&temp)}) {
        // Object IDs start at 1 on both databases and increase by one per call.
        EXPECT_EQ(db->GetNextObjectID(), 1);
        EXPECT_EQ(db->GetNextObjectID(), 2);
        TZDBTableData* t = db->GetTableData(cursor);
        // Asking twice for a table of the same name gives the same object, and TableExists matches
        // the name regardless of case.
        EXPECT_EQ(db->GetTableData(cursor), t);
        EXPECT_EQ(t->TableName, "T");
        EXPECT_TRUE(db->TableExists("t"));
    }
    auto* m = dynamic_cast<TZDBMemoryTableData*>(memory.GetTableDataAt(0));
    auto* t = dynamic_cast<TZDBTemporaryTableData*>(temp.GetTableDataAt(0));
    ASSERT_NE(m, nullptr);
    ASSERT_NE(t, nullptr);
    // Both databases make tables of their own engine with growth steps of 1000; the temporary
    // table's write buffer is 10.
    EXPECT_EQ(m->GrowthStep, 1000);
    EXPECT_EQ(t->GrowthStep, 1000);
    EXPECT_EQ(t->WriteBufferSize, 10);
    EXPECT_STREQ(TZDBMemoryDatabaseData::Name, "MEMORY");
    EXPECT_STREQ(TZDBTemporaryDatabaseData::Name, "TEMP");
}

} // namespace
